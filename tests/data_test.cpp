// SPDX-License-Identifier: MIT
// Data objects: ranges and overflow, growth and mutation, equality by bytes, bad input.
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnRuntime.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Shared/Retained.h"

namespace {

using Data = tn::Retained<TnDataRef>;
using Bytes = std::vector<uint8_t>;

class DataEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { TnRuntimeInitialize(); }
};
const auto* const s_environment = ::testing::AddGlobalTestEnvironment(new DataEnvironment);

Data dataWith(const Bytes& bytes) {
    return Data::adopt(TnDataCreateWithBytes(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

Bytes contents(TnDataRef data) {
    const auto* bytes = static_cast<const uint8_t*>(TnDataGetBytes(data));
    const uint32_t length = TnDataGetLength(data);
    return bytes ? Bytes(bytes, bytes + length) : Bytes{};
}

// ---- Ranges: copies give the range or null, resets zero it or do nothing; none may wrap.

struct RangeCase {
    const char* name;
    uint32_t location;
    uint32_t length;
    Bytes copied; // empty: the copy is null
};

const Bytes kFive = {1, 2, 3, 4, 5};

const RangeCase kRanges[] = {
    {"LastThree", 2, 3, {3, 4, 5}},
    {"Whole", 0, 5, kFive},
    {"FirstByte", 0, 1, {1}},
    {"PastTheEnd", 3, 3, {}},
    {"ZeroLength", 2, 0, {}},
    {"EmptyAtTheEnd", 5, 0, {}},
    {"LocationPastTheEnd", 6, 1, {}},
    // location + length wraps to 1 in 32 bits, which a 32-bit check would pass.
    {"LocationWraps", UINT32_MAX, 2, {}},
    {"LengthWraps", 1, UINT32_MAX, {}},
    {"BothAtTheLimit", UINT32_MAX, UINT32_MAX, {}},
};

class DataRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(DataRange, CopiesOnlyRangesInside) {
    const RangeCase& c = GetParam();
    Data data = dataWith(kFive);
    for (auto copyRange : {TnDataCopyWithRange, TnDataGetCopyInRange}) {
        Data copy = Data::adopt(copyRange(data.get(), c.location, c.length));
        if (c.copied.empty()) {
            EXPECT_FALSE(copy);
        } else {
            ASSERT_TRUE(copy);
            EXPECT_EQ(c.copied, contents(copy.get()));
            EXPECT_NE(TnDataGetBytes(data.get()), TnDataGetBytes(copy.get()));
        }
    }
    EXPECT_EQ(kFive, contents(data.get()));
}

TEST_P(DataRange, ResetsOnlyRangesInside) {
    const RangeCase& c = GetParam();
    Data data = dataWith(kFive);
    TnDataResetBytesInRange(data.get(), c.location, c.length);
    Bytes expected = kFive;
    if (!c.copied.empty())
        std::fill_n(expected.begin() + c.location, c.length, 0);
    EXPECT_EQ(expected, contents(data.get()));
}

INSTANTIATE_TEST_SUITE_P(FiveBytes, DataRange, ::testing::ValuesIn(kRanges),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Lengths that cannot be reached fail without change: no wrap, no endless doubling.

struct RefusedGrowthCase {
    const char* name;
    std::function<void(TnDataRef)> change;
};

const uint8_t kSmall[4] = {9, 9, 9, 9};

const RefusedGrowthCase kRefusedGrowth[] = {
    // 5 + (2^32 - 3) wraps to 2, which would shorten the data instead.
    {"IncreaseLengthWraps", [](TnDataRef d) { TnDataIncreaseLengthBy(d, UINT32_MAX - 2); }},
    {"IncreaseLengthByMaximum", [](TnDataRef d) { TnDataIncreaseLengthBy(d, UINT32_MAX); }},
    // Doubling 5 reaches 5 * 2^30 > 2^32 - 1 before the length: refused, not looped forever.
    {"SetLengthMaximum", [](TnDataRef d) { TnDataSetLength(d, UINT32_MAX); }},
    {"SetLengthJustAbove2To32Over5", [](TnDataRef d) { TnDataSetLength(d, 0xCCCCCCCDu); }},
    // The count is checked before a byte is read, so the short source is never overrun.
    {"AppendBytesWraps", [](TnDataRef d) { TnDataAppendBytes(d, kSmall, UINT32_MAX - 1); }},
};

class DataRefusedGrowth : public ::testing::TestWithParam<RefusedGrowthCase> {};

TEST_P(DataRefusedGrowth, LeavesTheDataAsItWas) {
    Data data = dataWith(kFive);
    const void* before = TnDataGetBytes(data.get());
    GetParam().change(data.get());
    EXPECT_EQ(before, TnDataGetBytes(data.get()));
    EXPECT_EQ(kFive, contents(data.get()));
}

INSTANTIATE_TEST_SUITE_P(Overflow, DataRefusedGrowth, ::testing::ValuesIn(kRefusedGrowth),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Mutation.

TEST(TnData, CreateStartsEmptyWithZeroedBuffer) {
    Data data = Data::adopt(TnDataCreate());
    ASSERT_TRUE(data);
    EXPECT_EQ(0u, TnDataGetLength(data.get()));
    const auto* bytes = static_cast<const uint8_t*>(TnDataGetBytes(data.get()));
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ(Bytes(256, 0), Bytes(bytes, bytes + 256));
    EXPECT_EQ(nullptr, TnDataCreateWithBytes(kSmall, 0));
    EXPECT_EQ(nullptr, TnDataCreateWithBytes(nullptr, 4));
}

TEST(TnData, AppendGrowsAndKeepsEveryByte) {
    Data data = Data::adopt(TnDataCreate());
    Bytes expected;
    for (int i = 0; i < 300; ++i)
        expected.push_back(static_cast<uint8_t>(i * 7));
    TnDataAppendBytes(data.get(), expected.data(), 100);
    TnDataAppendBytes(data.get(), expected.data() + 100, 200);
    EXPECT_EQ(expected, contents(data.get()));

    Data tail = dataWith({0xAA, 0xBB});
    TnDataAppendData(data.get(), tail.get());
    expected.insert(expected.end(), {0xAA, 0xBB});
    EXPECT_EQ(expected, contents(data.get()));

    TnDataAppendBytes(data.get(), nullptr, 3); // no bytes: nothing
    TnDataAppendBytes(data.get(), kSmall, 0);
    EXPECT_EQ(expected, contents(data.get()));
}

// Appending an object's own bytes must survive the reallocation the append causes.
TEST(TnData, AppendsItsOwnBytesAcrossGrowth) {
    Data data = dataWith({1, 2, 3, 4});
    TnDataAppendData(data.get(), data.get());
    EXPECT_EQ(Bytes({1, 2, 3, 4, 1, 2, 3, 4}), contents(data.get()));

    const auto* own = static_cast<const uint8_t*>(TnDataGetBytes(data.get()));
    TnDataAppendBytes(data.get(), own + 2, 3); // capacity 8 is full: this append moves the buffer
    EXPECT_EQ(Bytes({1, 2, 3, 4, 1, 2, 3, 4, 3, 4, 1}), contents(data.get()));
}

TEST(TnData, LengthChangesExposeZeroes) {
    Data data = dataWith({1, 2, 3, 4, 5});
    TnDataSetLength(data.get(), 2);
    EXPECT_EQ(Bytes({1, 2}), contents(data.get()));
    TnDataIncreaseLengthBy(data.get(), 2); // the old 3 and 4 do not come back
    EXPECT_EQ(Bytes({1, 2, 0, 0}), contents(data.get()));
    TnDataSetLength(data.get(), 1000); // grows the buffer
    const Bytes grown = contents(data.get());
    ASSERT_EQ(1000u, grown.size());
    EXPECT_EQ(Bytes(998, 0), Bytes(grown.begin() + 2, grown.end()));
    TnDataSetLength(data.get(), 0);
    EXPECT_EQ(0u, TnDataGetLength(data.get()));
}

// ---- Equality by bytes: data objects are values.

struct EqualityCase {
    const char* name;
    Bytes first;
    Bytes second;
    int expected;
};

const EqualityCase kEqualities[] = {
    {"SameBytes", {1, 171, 255}, {1, 171, 255}, 0},
    {"FirstDifferingByteDecides", {1, 2, 3}, {1, 2, 4}, -1},
    {"HighBytesAreUnsigned", {0x80}, {0x7F}, 1},
    {"PrefixOrdersFirst", {1, 2}, {1, 2, 3}, -1},
    {"EqualBeyondTheHashedPrefix", Bytes(200, 7), Bytes(200, 7), 0},
    // Equal hashes (the first 80 bytes) do not make equal data.
    {"DifferentBeyondTheHashedPrefix", Bytes(100, 7),
     [] {
         Bytes b(100, 7);
         b[99] = 8;
         return b;
     }(),
     -1},
};

class DataEquality : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(DataEquality, ComparesByBytes) {
    const EqualityCase& c = GetParam();
    Data a = dataWith(c.first);
    Data b = dataWith(c.second);
    EXPECT_EQ(c.expected, TnCompareObjects(a.get(), b.get()));
    EXPECT_EQ(-c.expected, TnCompareObjects(b.get(), a.get()));
    EXPECT_EQ(c.expected == 0, TnEqual(a.get(), b.get()) != 0);
    if (c.expected == 0) {
        EXPECT_EQ(TnHash(a.get()), TnHash(b.get()));
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, DataEquality, ::testing::ValuesIn(kEqualities),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TnData, CopiesAreEqualIndependentObjects) {
    Data original = dataWith({1, 171, 255});
    Data copy = Data::adopt(static_cast<TnDataRef>(const_cast<void*>(TnCopy(original.get()))));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(TnEqual(original.get(), copy.get()));
    TnDataAppendBytes(copy.get(), kSmall, 1);
    EXPECT_EQ(Bytes({1, 171, 255}), contents(original.get()));

    // An empty object copies as an empty object, not as null.
    Data empty = Data::adopt(TnDataCreate());
    Data emptyCopy = Data::adopt(static_cast<TnDataRef>(const_cast<void*>(TnCopy(empty.get()))));
    ASSERT_TRUE(emptyCopy);
    EXPECT_NE(empty.get(), emptyCopy.get());
    EXPECT_TRUE(TnEqual(empty.get(), emptyCopy.get()));
    EXPECT_EQ(TnHashBytes(kFive.data(), 5), TnHash(dataWith(kFive).get()));
}

// ---- Bad input.

TEST(TnData, BadInputGivesNeutralResults) {
    const long foreign[8] = {};
    auto number = tn::Retained<TnNumberRef>::adopt(TnNumberCreateWithInt32(5));
    for (TnTypeRef bad : {static_cast<TnTypeRef>(nullptr), static_cast<TnTypeRef>(foreign),
                          static_cast<TnTypeRef>(number.get())}) {
        auto d = static_cast<TnDataRef>(const_cast<void*>(bad));
        EXPECT_EQ(nullptr, TnDataGetBytes(d));
        EXPECT_EQ(0u, TnDataGetLength(d));
        EXPECT_EQ(nullptr, TnDataCopyWithRange(d, 0, 1));
        EXPECT_FALSE(TnDataWriteToFilename(d, nullptr));
        TnDataSetLength(d, 10);
        TnDataIncreaseLengthBy(d, 10);
        TnDataAppendBytes(d, kSmall, sizeof kSmall);
        TnDataAppendData(d, d);
        TnDataResetBytesInRange(d, 0, 1);
        EXPECT_EQ(nullptr, TnDataCreateWithContentsAtPath(static_cast<TnStringRef>(const_cast<void*>(bad))));
        EXPECT_EQ(nullptr,
                  TnDataCreateWithMappedFileAtPath(static_cast<TnStringRef>(const_cast<void*>(bad))));
    }
    EXPECT_EQ(5, TnNumberGetInt32(number.get())); // a number passed as data is left alone

    Data data = dataWith(kFive);
    TnDataAppendData(data.get(), reinterpret_cast<TnDataRef>(number.get()));
    EXPECT_EQ(kFive, contents(data.get()));
    EXPECT_EQ(2, TnDataGetTypeID());
    // The class's compare refuses a partner that is not data.
    TnRuntimeClassDefinition* definition = TnRuntimeGetClassDefinitionFromObject(data.get());
    ASSERT_NE(nullptr, definition);
    EXPECT_EQ(-1, definition->compare(data.get(), number.get()));
}

TEST(TnData, AutoreleasedTwinsLiveUntilThePoolDrains) {
    TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
    TnDataRef empty = TnData();
    TnDataRef bytes = TnDataWithBytes(kSmall, sizeof kSmall);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(Bytes(4, 9), contents(bytes));
    TnRelease(pool); // LeakSanitizer reports the twins if the pool did not own them
}

} // namespace
