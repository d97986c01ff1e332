// SPDX-License-Identifier: MIT
// EDID base blocks: identification fields and texts of good blocks, refusal of bad ones.
#include "Shared/Edid.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/EdidBytes.h"

namespace {

using tn::EdidError;
using tn::parseEdid;
using tn::test::edidBlock;
using tn::test::EdidFields;

// Sums bytes 0 to 126 modulo 256 and sets byte 127 so that all 128 add up to 0: a sum of 0x30
// gives 0xD0, and a sum of 0 gives 0x100, which the cast cuts to 0. The block must hold at least
// 128 bytes; it is taken by value, so the caller's copy stays as it was.
std::vector<uint8_t> withChecksum(std::vector<uint8_t> block) {
    uint8_t sum = 0;
    for (size_t i = 0; i < 127; ++i)
        sum = static_cast<uint8_t>(sum + block[i]);
    block[127] = static_cast<uint8_t>(0x100 - sum);
    return block;
}

TEST(Edid, ReadsTheIdentificationFieldsAndTexts) {
    EdidFields fields;
    fields.manufacturer = "DEL";
    fields.productCode = 0xA0B1;
    fields.serialNumber = 0x01020304;
    fields.week = 42;
    fields.yearsSince1990 = 33;
    fields.monitorName = "DELL U2720Q";
    fields.serialText = "CN0ABC123";
    const auto result = parseEdid(edidBlock(fields));
    ASSERT_TRUE(result.info);
    EXPECT_EQ(result.info->manufacturer, "DEL");
    EXPECT_EQ(result.info->productCode, 0xA0B1);
    EXPECT_EQ(result.info->serialNumber, 0x01020304u);
    EXPECT_EQ(result.info->week, 42);
    // 1990 + 33; week 42 is an ordinary week, so the year is not flagged as a model year.
    EXPECT_EQ(result.info->year, 2023);
    EXPECT_FALSE(result.info->modelYear);
    EXPECT_EQ(result.info->monitorName, "DELL U2720Q");
    EXPECT_EQ(result.info->serialText, "CN0ABC123");
}

TEST(Edid, TheExampleTestbedBlockNamesItsPanel) {
    // The EDID of the example testbed, read from its description.
    std::ifstream testbed(std::string(TN_SOURCE_DIR) + "/tests/data/hardware/colour-sensor.umockdev");
    std::string line, hex;
    // The prefix has 8 characters, so substr(8) leaves the hex digits. If several lines match, the
    // last one wins.
    while (std::getline(testbed, line))
        if (line.rfind("H: edid=", 0) == 0)
            hex = line.substr(8);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    // Also catches a testbed that did not open or has no such line, as both leave no bytes.
    ASSERT_EQ(bytes.size(), 128u);
    const auto result = parseEdid(bytes);
    ASSERT_TRUE(result.info);
    EXPECT_EQ(result.info->manufacturer, "PRB");
    EXPECT_EQ(result.info->productCode, 0x1234);
    EXPECT_EQ(result.info->year, 2020);
    EXPECT_EQ(result.info->monitorName, "Probe Panel");
    EXPECT_FALSE(result.info->serialText);
}

struct TextCase {
    const char* name;
    std::vector<uint8_t> text; // the 13 bytes of the descriptor's text field
    std::optional<std::string> expected;
};

class EdidTexts : public testing::TestWithParam<TextCase> {};

// The descriptor starts at byte 72, with its tag at 75 and its text at 77 to 89, so a row longer
// than 13 bytes would run into the next descriptor. These edits make the stored checksum stale,
// hence withChecksum before parsing.
TEST_P(EdidTexts, AreCutAtTheLineFeedAndKeptPrintable) {
    std::vector<uint8_t> block = edidBlock(tn::test::withName(""));
    block[72 + 3] = 0xFC;
    std::copy(GetParam().text.begin(), GetParam().text.end(), block.begin() + 72 + 5);
    const auto result = parseEdid(withChecksum(block));
    ASSERT_TRUE(result.info);
    EXPECT_EQ(result.info->monitorName, GetParam().expected);
}

// The masked row turns 0x07, 0xC3 and 0xA9 into one question mark each, so a two-byte UTF-8 letter
// gives two. EmptyName expects a name that is present but empty, not a missing one.
INSTANTIATE_TEST_SUITE_P(
    Rows, EdidTexts,
    testing::Values(
        TextCase{"FullThirteen",
                 {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M'},
                 "ABCDEFGHIJKLM"},
        TextCase{"LineFeedEnds", {'X', '\n', 'Y', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, "X"},
        TextCase{"TrailingSpacesGo", {'X', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, "X"},
        TextCase{
            "ControlAndHighBytesMasked", {'A', 0x07, 0xC3, 0xA9, 'B', '\n', 0, 0, 0, 0, 0, 0, 0}, "A???B"},
        TextCase{"EmptyName", {'\n', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, ""}),
    [](const testing::TestParamInfo<TextCase>& row) { return row.param.name; });

struct BadCase {
    const char* name;
    std::vector<uint8_t> bytes;
    EdidError error;
};

// Leaves the checksum stale, so the parser refuses the block for its sum unless withChecksum
// repairs it. The value must differ from the byte already there.
std::vector<uint8_t> corrupted(size_t offset, uint8_t value) {
    auto block = edidBlock();
    block[offset] = value;
    return block;
}

class EdidRefuses : public testing::TestWithParam<BadCase> {};

TEST_P(EdidRefuses, BlocksThatAreNotWhole) {
    const auto result = parseEdid(GetParam().bytes);
    EXPECT_FALSE(result.info);
    EXPECT_EQ(result.error, GetParam().error);
}

// BadHeader has its checksum repaired, so only the header is wrong. AllZero sums to 0 and would
// pass the checksum, so the header check has to refuse it.
INSTANTIATE_TEST_SUITE_P(
    Rows, EdidRefuses,
    testing::Values(BadCase{"Empty", {}, EdidError::TooShort},
                    BadCase{"Truncated", tn::test::edidPrefix(127), EdidError::TooShort},
                    BadCase{"HeaderOnly", tn::test::edidPrefix(8), EdidError::TooShort},
                    BadCase{"BadHeader", withChecksum(corrupted(7, 0x01)), EdidError::BadHeader},
                    BadCase{"BadChecksum", corrupted(127, 0x00), EdidError::BadChecksum},
                    BadCase{"FlippedNameByte", corrupted(80, 'Z'), EdidError::BadChecksum},
                    BadCase{"AllZero", std::vector<uint8_t>(128, 0), EdidError::BadHeader}),
    [](const testing::TestParamInfo<BadCase>& row) { return row.param.name; });

// The 128 added bytes of 0xAB sum to 0x80 modulo 256, so a checksum taken over the whole buffer
// would fail.
TEST(Edid, ReadsOnlyTheBaseBlockOfALongerBuffer) {
    auto bytes = edidBlock();
    bytes.resize(256, 0xAB); // an extension block that is not checked here
    const auto result = parseEdid(bytes);
    ASSERT_TRUE(result.info);
    EXPECT_EQ(result.info->monitorName, "Probe Panel");
}

TEST(Edid, ModelYearAndLettersOutOfRange) {
    auto block = edidBlock();
    block[16] = 0xFF; // the year is a model year
    block[8] = 0x00;  // letters 0, 0, 0 name nothing
    block[9] = 0x00;
    const auto result = parseEdid(withChecksum(block));
    ASSERT_TRUE(result.info);
    EXPECT_TRUE(result.info->modelYear);
    // The 0xFF marker is not passed on as a week number; the week reads 0 instead.
    EXPECT_EQ(result.info->week, 0);
    EXPECT_EQ(result.info->manufacturer, "");
}

} // namespace
