// SPDX-License-Identifier: MIT
// Frames cut from received bytes: every header format, every split of an arrival, malformed headers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/Protocol.h>

using Networking::FrameScanStatus;
using Networking::Protocol;
using Networking::SocketData;

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order, so a frame can be written as a header followed by its payload and a
// bad header can be given bytes behind it.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Written by hand from the header layouts; nothing here comes from the encoder.
struct GoldenFrame {
    // Becomes the gtest parameter name of the row, so it has to be unique within the table and
    // limited to letters, digits and underscores.
    const char* name;
    // The frame as it travels, from the first header byte to the last byte of payload or trailer.
    // Its size is therefore also the total length that the parsed header must report.
    Bytes bytes;
    Protocol::Format format;
    // Stays 0 in the Format1 rows, whose 12 header bytes hold a length, a type and a notification
    // and nothing else.
    uint32_t processID;
    uint32_t type;
    // In Format1WithTrailer this is 3 and the payload also has 3 bytes, but the two are unrelated:
    // the payload size comes from the total length.
    uint32_t notification;
    // Non-zero in Format3 rows alone; the other two layouts have no room for it and must read back
    // as 0.
    uint64_t sendTime;
    std::string payload;
};

// Header fields are big-endian: 00 00 30 39 is process 12345. The length field counts the whole
// frame, so Format3Post has 0x25 = 32 header bytes + 5, Format2Word1 has 0x1B = 24 + 3, and
// Format1WithTrailer has 0x13 = 12 + 3 + 4 trailer bytes. Other tests pick rows 0 and 1 by index,
// so new rows belong at the end.
const std::vector<GoldenFrame>& goldenFrames() {
    static const std::vector<GoldenFrame> frames = {
        {"Format3Empty",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x30, 0x39,
          0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x65, 0x43, 0x21, 0x00},
         Protocol::Format::Format3,
         12345,
         2,
         2,
         0x65432100,
         ""},
        {"Format3Post",
         concat({{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x25, 0x00, 0x00, 0x00,
                  0x03, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
                  0x00, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
                 {'h', 'e', 'l', 'l', 'o'}}),
         Protocol::Format::Format3, 0x7F000001, 4, 1, 0x0102030405060708, "hello"},
        {"Format3RateLimitBegin",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x07,
          0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         Protocol::Format::Format3,
         7,
         5,
         0,
         0,
         ""},
        {"Format2Word1",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x1B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
          0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 'a',  'b',  'c'},
         Protocol::Format::Format2,
         256,
         4,
         5,
         0,
         "abc"},
        {"Format2Word2",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x19, 0x00, 0x00, 0x00, 0x02, 0x00,
          0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 'z'},
         Protocol::Format::Format2,
         9,
         3,
         4,
         0,
         "z"},
        {"Format1WithTrailer",
         {0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 'x', 'y', 'z', 'T', 'T',
          'T', 'T'},
         Protocol::Format::Format1,
         0,
         4,
         3,
         0,
         "xyz"},
        {"Format1Empty",
         {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0xEE, 0xEE, 0xEE, 0xEE},
         Protocol::Format::Format1,
         0,
         6,
         0,
         0,
         ""},
    };
    return frames;
}

// Feeds the half-open range from..to as one arrival. An empty range is a legal arrival and must be
// accepted, because the split test starts with one. A failed ASSERT here returns from this helper
// and marks the test failed, but the calling test carries on.
void append(SocketData& received, const Bytes& bytes, size_t from, size_t to) {
    ASSERT_TRUE(received.appendData(bytes.data() + from, to - from));
}

// Compares a parsed frame with its row field by field. The null check is an ASSERT because the
// lines after it dereference the frame.
void expectFrame(const std::unique_ptr<Protocol>& frame, const GoldenFrame& golden) {
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->format(), golden.format);
    // Total length and payload length differ by more than the header in Format1: the row with a
    // trailer has 19 bytes in total and a payload of 3.
    EXPECT_EQ(frame->header().totalLength, golden.bytes.size());
    EXPECT_EQ(frame->header().processID, golden.processID);
    EXPECT_EQ(frame->type(), golden.type);
    EXPECT_EQ(frame->notification(), golden.notification);
    EXPECT_EQ(frame->header().sendTime, golden.sendTime);
    EXPECT_EQ(frame->GetDataLength(), golden.payload.size());
    const auto payload = frame->payload();
    // The string is built from pointer and size, so the comparison needs no terminator behind the
    // payload and would notice a wrong length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.data()), payload.size()), golden.payload);
}

class GoldenFrameTest : public testing::TestWithParam<GoldenFrame> {};

// Each split point, header included, yields nothing until the last byte and then the frame once.
TEST_P(GoldenFrameTest, EverySplitIntoTwoArrivalsYieldsTheFrameOnce) {
    const GoldenFrame& golden = GetParam();
    // The end is inclusive: split 0 makes the first arrival empty, and a split at the full size
    // delivers the frame in one piece. A 32-byte frame is thus tried at 33 positions.
    for (size_t split = 0; split <= golden.bytes.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        // A new buffer for each split, so bytes left behind by one position cannot help or spoil
        // the next.
        SocketData received;
        append(received, golden.bytes, 0, split);
        // At the last position the frame is already complete. Asking for it here would take it out
        // of the buffer and leave nothing for the check below.
        if (split < golden.bytes.size()) {
            EXPECT_EQ(Protocol::Create(received), nullptr);
            // Create returns null both for a frame that is still incomplete and for a malformed
            // one. The buffered length tells them apart: it is unchanged when waiting and 0 after
            // a malformed header.
            EXPECT_EQ(received.length(), split) << "an incomplete frame keeps its bytes";
            append(received, golden.bytes, split, golden.bytes.size());
        }
        expectFrame(Protocol::Create(received), golden);
        // The frame was removed when it was returned, so a second call finds nothing, and no byte
        // of it may remain, a Format1 trailer included.
        EXPECT_EQ(Protocol::Create(received), nullptr);
        EXPECT_EQ(received.length(), 0u);
    }
}

TEST_P(GoldenFrameTest, OneByteArrivalsYieldTheFrameOnce) {
    const GoldenFrame& golden = GetParam();
    SocketData received;
    int frames = 0;
    for (size_t i = 0; i < golden.bytes.size(); ++i) {
        append(received, golden.bytes, i, i + 1);
        // A loop instead of a single call, so that a frame handed out twice is counted twice and
        // fails the count at the end.
        while (auto frame = Protocol::Create(received)) {
            // At index i the buffer has received i + 1 bytes, so a frame is due when that equals
            // the full size and not before.
            EXPECT_EQ(i + 1, golden.bytes.size()) << "frame returned before its last byte";
            expectFrame(frame, golden);
            ++frames;
        }
    }
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(received.length(), 0u);
}

// Runs the layouts in the other direction: the fields of a row go through the encoder and must
// give the bytes that were written by hand.
TEST_P(GoldenFrameTest, EncoderWritesTheSameHeader) {
    const GoldenFrame& golden = GetParam();
    // The total length is left unset. The encoder has to work it out from the format and the
    // payload size it is given: for Format1WithTrailer 3 payload bytes must give 0x13 = 19.
    Protocol::Header header;
    header.format = golden.format;
    header.processID = golden.processID;
    header.type = golden.type;
    header.notification = golden.notification;
    header.sendTime = golden.sendTime;
    // Sized for the largest header, so one buffer serves the three formats; the returned size says
    // how much of it was written.
    std::array<std::byte, Protocol::kMaximumHeaderSize> out{};
    const size_t size =
        Networking::encodeFrameHeader(out, header, static_cast<uint32_t>(golden.payload.size()));
    // An ASSERT, because this size is used next to cut the expected header out of the golden
    // bytes.
    ASSERT_EQ(size, Networking::frameHeaderSize(golden.format));
    // The header part of the row, without payload or trailer. It is a copy because byte 11, the
    // low byte of the big-endian format word at offsets 8 to 11, has to change from 2 to 1 for
    // Format2Word2.
    Bytes expected(golden.bytes.begin(), golden.bytes.begin() + static_cast<ptrdiff_t>(size));
    // Format 2 is written with format word 1 only; a reader also accepts 2.
    if (golden.format == Protocol::Format::Format2)
        expected[11] = 0x01;
    EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(out.data()),
                    reinterpret_cast<const uint8_t*>(out.data()) + size),
              expected);
}

INSTANTIATE_TEST_SUITE_P(Frames, GoldenFrameTest, testing::ValuesIn(goldenFrames()),
                         [](const testing::TestParamInfo<GoldenFrame>& row) { return row.param.name; });

// The rows together make one arrival of 188 bytes. Each frame starts where the length of the one
// before it ends, so a single miscounted length spoils the rest. Format1WithTrailer is followed by
// another frame for that reason: if its four trailer bytes stayed behind, they would be read as
// the next length.
TEST(Frame, SeveralFramesInOneArrivalAreAllTakenInOrder) {
    Bytes all;
    for (const GoldenFrame& golden : goldenFrames())
        all.insert(all.end(), golden.bytes.begin(), golden.bytes.end());
    SocketData received;
    append(received, all, 0, all.size());
    for (const GoldenFrame& golden : goldenFrames()) {
        SCOPED_TRACE(golden.name);
        expectFrame(Protocol::Create(received), golden);
    }
    EXPECT_EQ(Protocol::Create(received), nullptr);
    EXPECT_EQ(received.length(), 0u);
}

struct HeaderCase {
    const char* name;
    Bytes bytes;
    // Either Malformed or Incomplete in this table. The test treats anything other than Malformed
    // as a header that waits for more bytes.
    FrameScanStatus expected;
};

// Headers judged on arrival of the header alone (no payload behind them).
const std::vector<HeaderCase>& headerCases() {
    // The rows sit on both sides of the limits. A total length of 0x10000000 is accepted and
    // waits, one more is malformed. The lower limits are missed by one: 31 for Format3, 23 for
    // Format2 and 15 for Format1, which needs 12 header and 4 trailer bytes. Twelve bytes are
    // enough to reject an unknown format word, while eleven still wait for it. Row 0 must stay
    // malformed, as another test uses it as its bad frame.
    static const std::vector<HeaderCase> cases = {
        {"TypeSeven",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
          0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0,    0,    0,    0,    0,    0,    0,    0},
         FrameScanStatus::Malformed},
        {"NotificationSix",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
          0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06, 0,    0,    0,    0,    0,    0,    0,    0},
         FrameScanStatus::Malformed},
        {"LengthOneOverTheCap",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
          0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0,    0,    0,    0,    0,    0,    0,    0},
         FrameScanStatus::Malformed},
        {"LengthAtTheCapWaits",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
          0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0,    0,    0,    0,    0,    0,    0,    0},
         FrameScanStatus::Incomplete},
        {"LengthZero",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
          0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0,    0,    0,    0,    0,    0,    0,    0},
         FrameScanStatus::Malformed},
        {"Format3LengthShorterThanHeader",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
          0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0,    0,    0,    0,    0,    0,    0,    0},
         FrameScanStatus::Malformed},
        {"Format2LengthShorterThanHeader",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x01,
          0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01},
         FrameScanStatus::Malformed},
        {"UnknownFormatWord",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x04},
         FrameScanStatus::Malformed},
        {"FormatWordZero",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00},
         FrameScanStatus::Malformed},
        {"Format1LengthBelowSixteen",
         {0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01},
         FrameScanStatus::Malformed},
        {"Format1TypeSeven",
         {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01},
         FrameScanStatus::Malformed},
        {"Format1HeaderWaits",
         {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x05},
         FrameScanStatus::Incomplete},
        {"MarkerWithoutFormatWordWaits",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00},
         FrameScanStatus::Incomplete},
        {"ThreeBytesWait", {0xFF, 0xFF, 0xFF}, FrameScanStatus::Incomplete},
    };
    return cases;
}

class FrameHeaderTest : public testing::TestWithParam<HeaderCase> {};

// A malformed header throws away everything received so far (the bytes behind it too), at once; the
// next arrival is read as the start of a frame.
TEST_P(FrameHeaderTest, HeaderIsJudgedAsSoonAsItIsThere) {
    const HeaderCase& header = GetParam();
    const auto bytes = std::as_bytes(std::span(header.bytes));
    // The scan is checked by itself first, so a wrong verdict can be told from a wrong reaction of
    // Create to it.
    EXPECT_EQ(Networking::scanFrame(bytes).status, header.expected);

    SocketData received;
    if (header.expected == FrameScanStatus::Malformed) {
        // These bytes come in the same arrival as the bad header and must vanish with it, although
        // they were never examined as a frame.
        const Bytes trailing = {0xAB, 0xCD, 0xEF};
        append(received, concat({header.bytes, trailing}), 0, header.bytes.size() + trailing.size());
        EXPECT_EQ(Protocol::Create(received), nullptr);
        EXPECT_EQ(received.length(), 0u);
        // A frame with a payload and no zero field, so the check shows that reading starts exactly
        // at its first byte. One leftover byte from the bad arrival would shift the marker.
        const GoldenFrame& next = goldenFrames()[1];
        append(received, next.bytes, 0, next.bytes.size());
        expectFrame(Protocol::Create(received), next);
    } else {
        append(received, header.bytes, 0, header.bytes.size());
        EXPECT_EQ(Protocol::Create(received), nullptr);
        // A waiting header stays in the buffer whole, to be completed by later arrivals.
        EXPECT_EQ(received.length(), header.bytes.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameHeaderTest, testing::ValuesIn(headerCases()),
                         [](const testing::TestParamInfo<HeaderCase>& row) { return row.param.name; });

// A bad frame behind good ones costs only what came after the good ones were taken.
TEST(Frame, GoodFramesBeforeAMalformedOneAreKept) {
    const GoldenFrame& good = goldenFrames()[0];
    // The TypeSeven header, which claims 0x1000 = 4096 bytes that never come. Were it not
    // rejected, the buffer would wait for them and hold back what follows.
    const Bytes bad = headerCases()[0].bytes;
    const Bytes all = concat({good.bytes, good.bytes, bad, good.bytes});
    SocketData received;
    append(received, all, 0, all.size());
    expectFrame(Protocol::Create(received), good);
    expectFrame(Protocol::Create(received), good);
    // This call meets the bad header and drops it together with the good frame behind it, which is
    // why the buffer is empty although four frames went in and two came out.
    EXPECT_EQ(Protocol::Create(received), nullptr);
    EXPECT_EQ(received.length(), 0u);
}

// The second argument is the total length. The same 100 bytes remain from 132 - 32, 124 - 24 and
// 116 - 12 - 4, the last 4 being the Format1 trailer. The cap applies to the total, so the largest
// Format3 payload is the cap less 32.
TEST(Frame, PayloadLengthsPerFormat) {
    EXPECT_EQ(Networking::framePayloadLength(Protocol::Format::Format3, 32), 0u);
    EXPECT_EQ(Networking::framePayloadLength(Protocol::Format::Format3, 132), 100u);
    EXPECT_EQ(Networking::framePayloadLength(Protocol::Format::Format2, 124), 100u);
    EXPECT_EQ(Networking::framePayloadLength(Protocol::Format::Format1, 116), 100u);
    EXPECT_EQ(Networking::maximumPayloadLength(Protocol::Format::Format3), 0x10000000u - 32u);
}

// Value 7 has a name although a frame of that type is malformed. Beyond the names the result is an
// empty string, not null, and the largest 32-bit value must be caught by the same range check.
TEST(Frame, NamesOfTypesAndNotifications) {
    EXPECT_STREQ(Networking::protocolTypeName(4), "kProtocolTypePost");
    EXPECT_STREQ(Networking::protocolTypeName(7), "kProtocolTypeMax");
    EXPECT_STREQ(Networking::protocolTypeName(8), "");
    EXPECT_STREQ(Networking::protocolNotificationName(5), "kProtocolNotificationDeviceClose");
    EXPECT_STREQ(Networking::protocolNotificationName(0xFFFFFFFF), "");
}

} // namespace

// The identity payload as a peer writes it by hand: role and pid little-endian, then two NUL-padded
// 1024-byte texts. Short payloads lose texts, never the connection's role.
TEST(Frame, IdentityPayloadsReadAsPeersWriteThem) {
    using Networking::IdentityDecodeStatus;
    using Networking::IdentityRole;
    // Builds a payload from its first 8 bytes and two texts, then cuts it to cutTo bytes; SIZE_MAX
    // leaves it whole. The texts must not exceed their field, since the copies below do not check
    // and a long one would run into the next field or past the end.
    auto payload = [](Bytes head, std::string uniqueID, std::string name, size_t cutTo) {
        Bytes bytes = std::move(head);
        // Growing the vector fills it with zeros, which gives both fields their NUL padding.
        bytes.resize(8 + 2 * Networking::Protocol::kIdentityTextSize);
        std::copy(uniqueID.begin(), uniqueID.end(), bytes.begin() + 8);
        std::copy(name.begin(), name.end(), bytes.begin() + 8 + Networking::Protocol::kIdentityTextSize);
        bytes.resize(std::min(cutTo, bytes.size()));
        return bytes;
    };
    // Fills a field to its last byte, so there is no NUL to stop at and the reader has to stop at
    // the field's end.
    const std::string fullField(Networking::Protocol::kIdentityTextSize, 'u');
    struct Row {
        const char* what;
        Bytes bytes;
        IdentityDecodeStatus status;
        Networking::Identity expected;
    };
    // The pid bytes 39 30 are 0x3039 = 12345. The cut at 11 leaves 8 + 3 bytes, so the identifier
    // is "abc" and the name empty. Seven bytes are one too few for role and pid. A role of 0, 0,
    // 0, 1 is 0x01000000, which a reader of the first byte alone would take for Unknown.
    const Row rows[] = {
        {"client",
         payload({1, 0, 0, 0, 0x39, 0x30, 0, 0}, "id", "tnd", SIZE_MAX),
         IdentityDecodeStatus::Decoded,
         {IdentityRole::Client, 12345, "id", "tnd"}},
        {"texts that fill their fields",
         payload({2, 0, 0, 0, 1, 0, 0, 0}, fullField, fullField, SIZE_MAX),
         IdentityDecodeStatus::Decoded,
         {IdentityRole::Device, 1, fullField, fullField}},
        {"cut inside the unique identifier",
         payload({0, 0, 0, 0, 7, 0, 0, 0}, "abcdef", "name", 11),
         IdentityDecodeStatus::Decoded,
         {IdentityRole::Unknown, 7, "abc", ""}},
        {"role and pid only",
         {2, 0, 0, 0, 7, 0, 0, 0},
         IdentityDecodeStatus::Decoded,
         {IdentityRole::Device, 7, "", ""}},
        {"no pid", {1, 0, 0, 0, 7, 0, 0}, IdentityDecodeStatus::TooShort, {}},
        {"role past device",
         payload({3, 0, 0, 0, 7, 0, 0, 0}, "id", "x", SIZE_MAX),
         IdentityDecodeStatus::UnknownRole,
         {}},
        {"role in the high byte",
         payload({0, 0, 0, 1, 7, 0, 0, 0}, "id", "x", SIZE_MAX),
         IdentityDecodeStatus::UnknownRole,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new object for each row: rows that fail expect a default Identity, so a refused
        // payload must leave no partly read fields behind.
        Networking::Identity decoded;
        EXPECT_EQ(Networking::decodeIdentity(std::as_bytes(std::span(row.bytes)), decoded), row.status);
        EXPECT_EQ(decoded, row.expected);
    }
    // Written texts stop at their first NUL and at the field's end, so the reader gets back what fits.
    const auto written =
        Networking::encodeIdentity({IdentityRole::Client, 9, std::string("ab\0cd", 5),
                                    std::string(Networking::Protocol::kIdentityTextSize + 10, 'n')});
    // The written size is fixed, however short the texts are.
    ASSERT_EQ(written.size(), Networking::Protocol::kIdentityPayloadSize);
    Networking::Identity decoded;
    ASSERT_EQ(Networking::decodeIdentity(written, decoded), IdentityDecodeStatus::Decoded);
    // The identifier was given as five characters with a NUL after "ab", so the rest is lost. The
    // name was ten characters too long and comes back cut to the field size.
    EXPECT_EQ(decoded, (Networking::Identity{IdentityRole::Client, 9, "ab",
                                             std::string(Networking::Protocol::kIdentityTextSize, 'n')}));
}
