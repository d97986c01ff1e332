// SPDX-License-Identifier: MIT
// The first binary coder format: golden streams, round trips, and decoding of damaged and crafted input.
#include <functional>

#include <gtest/gtest.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnString.h>
#include "CoderTestSupport.h"
#include "Shared/BinaryCoder2Format.h"
#include "Shared/TnCast.h"

using namespace coder_test;
using tn::Retained;

namespace {

// ---- A record with a value of every code, registered as the first class after the library's own.
// ---- A float array cannot be read back, so it is written last, after every field the reader wants.

struct Sample {
    TnRuntimeBase base;
    int32_t i;
    uint8_t b;
    float f;
    double d;
    TnDataRef raw;
    TnTypeRef child;
    TnTypeRef kids[4];
    uint32_t kidCount;
    bool kidsPresent;
    float floats[2];
    uint32_t floatCount;
    unsigned present; // which of i, b, f, d were read (bits 0 to 3)
};

constexpr TnTypeID kSampleTypeID = 26;

void sampleTerm(TnTypeRef obj) {
    auto* sample = tn::as<Sample*>(obj);
    TnRelease(sample->raw);
    TnRelease(sample->child);
    for (uint32_t k = 0; k < sample->kidCount; ++k)
        TnRelease(sample->kids[k]);
}

void sampleEncode(TnTypeRef obj, TnCoderRef coder) {
    auto* sample = static_cast<const Sample*>(obj);
    auto key = [](const char* text) { return TnConstStringCreateWithCString(text); };
    TnCoderEncodeIntForKey(coder, sample->i, key("i"));
    TnCoderEncodeBoolForKey(coder, sample->b, key("b"));
    TnCoderEncodeFloatForKey(coder, sample->f, key("f"));
    TnCoderEncodeDoubleForKey(coder, sample->d, key("d"));
    const uint32_t rawLength = TnDataGetLength(sample->raw);
    TnCoderEncodeBytesOfSizeForKey(coder, rawLength ? TnDataGetBytes(sample->raw) : nullptr, rawLength,
                                   key("raw"));
    TnCoderEncodeObjectForKey(coder, sample->child, key("child"));
    TnCoderEncodeObjectArrayForKey(coder, sample->kids, sample->kidCount, key("kids"));
    TnCoderEncodeFloatArrayForKey(coder, sample->floats, sample->floatCount, key("floats"));
}

TnTypeRef sampleCreateWithCoder(TnCoderRef coder) {
    auto* sample = tn::as<Sample*>(TnRuntimeCreateInstanceWithTypeID(kSampleTypeID));
    tn::Coder* impl = tn::coderImplementation(coder);
    if (impl->decodeIntForKey(coder, &sample->i, "i"))
        sample->present |= 1;
    if (impl->decodeBoolForKey(coder, &sample->b, "b"))
        sample->present |= 2;
    if (impl->decodeFloatForKey(coder, &sample->f, "f"))
        sample->present |= 4;
    if (impl->decodeDoubleForKey(coder, &sample->d, "d"))
        sample->present |= 8;
    void* raw = nullptr;
    uint32_t rawLength = 0;
    if (tn::decodeBytesForKey(coder, "raw", &raw, &rawLength) && raw)
        sample->raw = TnDataCreateWithBytes(raw, rawLength);
    TnRuntimeDeallocate(&raw);
    sample->child = tn::copyDecodedObjectForKey(coder, "child");
    TnTypeRef* kids = nullptr;
    uint32_t kidCount = 0;
    sample->kidsPresent = tn::decodeObjectArrayForKey(coder, "kids", &kids, &kidCount);
    for (uint32_t k = 0; kids && k < kidCount; ++k) {
        if (k < 4)
            sample->kids[sample->kidCount++] = kids[k];
        else
            TnRelease(kids[k]);
    }
    TnRuntimeDeallocate(&kids);
    return sample;
}

TnRuntimeClassDefinition s_sampleClass = {
    0,       "SampleRef",  sizeof(Sample),        nullptr, nullptr, nullptr, sampleTerm, nullptr, nullptr,
    nullptr, sampleEncode, sampleCreateWithCoder, nullptr};

const bool s_sampleClassRegistered =
    tn::test::addSetUpStep([] { ASSERT_EQ(TnRuntimeRegisterClass(&s_sampleClass), kSampleTypeID); });

const Sample* asSample(TnTypeRef obj) {
    return TnGetTypeID(obj) == kSampleTypeID ? static_cast<const Sample*>(obj) : nullptr;
}

Bytes golden(const char* name) {
    return readGolden(name, "binary_coder1");
}

Bytes encode1(TnTypeRef root) {
    auto data =
        Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObjectAndType(root, kTnCoderFormatBinary1));
    return data ? bytesOf(data.get()) : Bytes();
}

Retained<TnTypeRef> makeSample() {
    auto* sample = tn::as<Sample*>(TnRuntimeCreateInstanceWithTypeID(kSampleTypeID));
    sample->i = 1;
    sample->b = 1;
    sample->f = 1.5f;
    sample->d = 1.0;
    const uint8_t raw[] = {0xDE, 0xAD};
    sample->raw = TnDataCreateWithBytes(raw, sizeof raw);
    sample->child = TnStringCreateWithCString("Hi");
    const uint8_t one = 1, two = 2;
    sample->kids[0] = TnDataCreateWithBytes(&one, 1);
    sample->kids[2] = TnDataCreateWithBytes(&two, 1);
    sample->kidCount = 3;
    sample->floats[0] = 1.0f;
    sample->floats[1] = -2.0f;
    sample->floatCount = 2;
    return adoptObject(sample);
}

struct GoldenCase {
    const char* name;
    std::function<Retained<TnTypeRef>()> make;
    bool decodes;        // the probe accepts the stream
    bool reencodesWhole; // a float array is written but not read back
};

const GoldenCase kGoldenCases[] = {
    {"null_root", [] { return Retained<TnTypeRef>(); }, false, true},
    {"record", makeSample, true, false},
    {"numbers", makeNumbers, true, true},
    {"dictionary", makeDictionary, true, true},
};

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, EncoderWritesTheHandDerivedBytes) {
    auto object = GetParam().make();
    auto encoder = Retained<TnCoderRef>::adopt(TnCoderCreateEncoder(kTnCoderFormatBinary1));
    TnCoderSetRootObject(encoder.get(), object.get());
    // The same encoder twice: each run starts a fresh buffer.
    for (int run = 0; run < 2; ++run) {
        auto data = Retained<TnDataRef>::adopt(TnCoderCopyEncodedData(encoder.get()));
        ASSERT_TRUE(data);
        EXPECT_EQ(hex(bytesOf(data.get())), hex(golden(GetParam().name))) << "run " << run;
    }
}

TEST_P(Golden, DecodeThenEncodeIsStable) {
    const Bytes stream = golden(GetParam().name);
    auto data = dataOf(stream);
    EXPECT_EQ(TnCoderCanDecodeData(data.get()), GetParam().decodes);
    auto decoded = decode(stream);
    EXPECT_EQ(decoded.get() != nullptr, GetParam().decodes);
    if (GetParam().reencodesWhole) {
        EXPECT_EQ(hex(encode1(decoded.get())), hex(stream));
    }
}

// Every prefix decodes to none or to part of the object, and never reads past its end (ASan).
TEST_P(Golden, EveryTruncationDecodesSafely) {
    const Bytes stream = golden(GetParam().name);
    for (size_t cut = 0; cut < stream.size(); ++cut) {
        auto partial = decode(Bytes(stream.begin(), stream.begin() + cut));
        if (cut < 16) {
            EXPECT_FALSE(partial) << cut;
        }
        (void)encode1(partial.get()); // whatever came out is a well-formed graph
    }
}

TEST_P(Golden, EveryFlippedByteDecodesSafely) {
    const Bytes stream = golden(GetParam().name);
    for (size_t at = 0; at < stream.size(); ++at) {
        for (std::byte mask : {std::byte{0xFF}, std::byte{0x01}, std::byte{0x80}}) {
            Bytes damaged = stream;
            damaged[at] ^= mask;
            auto decoded = decode(damaged);
            (void)encode1(decoded.get());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, Golden, ::testing::ValuesIn(kGoldenCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(BinaryCoder1, RecordDecodesEveryReadableField) {
    auto data = dataOf(golden("record"));
    auto coder = Retained<TnCoderRef>::adopt(TnCoderCreateWithData(data.get()));
    ASSERT_TRUE(coder);
    // A decoder decodes again from the first value.
    for (int run = 0; run < 2; ++run) {
        auto decoded = adoptObject(TnCoderCopyDecodedObject(coder.get()));
        const Sample* sample = asSample(decoded.get());
        ASSERT_NE(sample, nullptr) << "run " << run;
        EXPECT_EQ(sample->present, 0xFu);
        EXPECT_EQ(sample->i, 1);
        EXPECT_EQ(sample->b, 1);
        EXPECT_EQ(sample->f, 1.5f);
        EXPECT_EQ(sample->d, 1.0);
        EXPECT_EQ(hex(bytesOf(sample->raw)), "DEAD");
        EXPECT_STREQ(TnStringGetCString(tn::as<TnStringRef>(sample->child)), "Hi");
        ASSERT_EQ(sample->kidCount, 3u);
        EXPECT_EQ(hex(bytesOf(tn::as<TnDataRef>(sample->kids[0]))), "01");
        EXPECT_EQ(sample->kids[1], nullptr);
        EXPECT_EQ(hex(bytesOf(tn::as<TnDataRef>(sample->kids[2]))), "02");
    }
}

// ---- The probe: the magic, then a header whose code is known and whose type ID names a class.

struct ProbeCase {
    const char* name;
    const char* text;
    bool accepted;
};

const ProbeCase kProbeCases[] = {
    {"Sample", "\"KSCB1000\" 00000002 0000001A", true},
    {"NumberAnyCode", "\"KSCB1000\" 00000009 00000017", true},
    {"FifteenBytes", "\"KSCB1000\" 00000002 000000", false},
    {"OtherMagic", "\"KSCB2000\" 00000002 0000001A", false},
    {"CodeZero", "\"KSCB1000\" 00000000 00000017", false},
    {"CodeTen", "\"KSCB1000\" 0000000A 00000017", false},
    {"NoneRoot", "\"KSCB1000\" 00000001 FFFFFFFF", false},
    {"NegativeTypeID", "\"KSCB1000\" 00000002 FFFFFFFE", false},
    {"LowestTypeID", "\"KSCB1000\" 00000002 80000000", false},
    {"UnassignedTypeID", "\"KSCB1000\" 00000002 00000005", false},
    {"TypeIDAtRegisteredCount", "\"KSCB1000\" 00000002 0000001B", false},
    {"HighestTypeID", "\"KSCB1000\" 00000002 7FFFFFFF", false},
};

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, AcceptsOnlyAnObjectOfARegisteredClass) {
    auto data = dataOf(parseGolden(GetParam().text));
    EXPECT_EQ(TnCoderCanDecodeData(data.get()), GetParam().accepted);
    auto coder = Retained<TnCoderRef>::adopt(TnCoderCreateWithData(data.get()));
    EXPECT_EQ(coder.get() != nullptr, GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Data, Probe, ::testing::ValuesIn(kProbeCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Crafted streams.

// The sample's values up to and including raw, then what the case puts in the place of child and kids.
const char* const kSampleHead = R"(
    "KSCB1000" 00000002 0000001A
    00000003 FFFFFFFF 00000001  00000004 FFFFFFFF 01  00000005 FFFFFFFF 0000C03F
    00000009 FFFFFFFF 000000000000F03F  00000006 FFFFFFFF 00000002 DEAD
)";
// An object array of one data object 07.
const char* const kOneKid = "00000007 FFFFFFFF 00000001 00000002 00000002 00000006 FFFFFFFF 00000001 07";

const Sample* decodedSample(const Retained<TnTypeRef>& decoded) {
    return asSample(decoded.get());
}

// A child that names no class decodes as none. A child header without fields leaves the stream aligned,
// so the array after it still decodes.
struct ChildCase {
    const char* name;
    const char* childHeader;
};

const ChildCase kChildCases[] = {
    {"MinusTwo", "00000002 FFFFFFFE"},
    {"Lowest", "00000002 80000000"},
    {"Unassigned", "00000002 00000013"},
    {"AtRegisteredCount", "00000002 0000001B"},
    {"Highest", "00000002 7FFFFFFF"},
    // Only an object value is an object: a none header with a class, or a value of another code.
    {"NoneWithAClass", "00000001 00000017"},
    {"OtherCodeWithAClass", "00000009 00000017"},
};

class Child : public ::testing::TestWithParam<ChildCase> {};

TEST_P(Child, DecodesAsNoneAndTheNextValueStillDecodes) {
    auto decoded = decode(parseGolden(std::string(kSampleHead) + GetParam().childHeader + " " + kOneKid));
    const Sample* sample = decodedSample(decoded);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->child, nullptr);
    ASSERT_EQ(sample->kidCount, 1u);
    EXPECT_EQ(hex(bytesOf(tn::as<TnDataRef>(sample->kids[0]))), "07");
}

INSTANTIATE_TEST_SUITE_P(Headers, Child, ::testing::ValuesIn(kChildCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Lengths and counts beyond what remains fail their own value; nothing is allocated for them and every
// read stays inside the data.
struct OversizeCase {
    const char* name;
    const char* tail; // after the sample's head
    bool rawPresent;
    bool kidsPresent;
};

const OversizeCase kOversizeCases[] = {
    {"BytesLengthAllOnes", "00000006 FFFFFFFF FFFFFFFF DEAD", false, false},
    {"BytesLengthOnePastEnd", "00000006 FFFFFFFF 00000003 DEAD", false, false},
    {"ObjectArrayCountAllOnes", "00000001 FFFFFFFF 00000007 FFFFFFFF FFFFFFFF", true, false},
    // 2^29 slots of 8 bytes wrap a 32-bit allocation size to 0.
    {"ObjectArrayCountWrapsAllocation", "00000001 FFFFFFFF 00000007 FFFFFFFF 20000000", true, false},
    // Two elements announced, room for one header only.
    {"ObjectArrayCountPastEnd", "00000001 FFFFFFFF 00000007 FFFFFFFF 00000002 00000001 FFFFFFFF", true,
     false},
    {"ObjectArrayCountFits", "00000001 FFFFFFFF 00000007 FFFFFFFF 00000001 00000001 FFFFFFFF", true, true},
};

class Oversize : public ::testing::TestWithParam<OversizeCase> {};

TEST_P(Oversize, FailsOnlyTheDamagedValue) {
    std::string text = kSampleHead;
    // The head ends with raw; cases that damage raw replace it.
    if (GetParam().rawPresent)
        text += GetParam().tail;
    else
        text = text.substr(0, text.rfind("00000006")) + GetParam().tail;
    auto decoded = decode(parseGolden(text));
    const Sample* sample = decodedSample(decoded);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->present, 0xFu);
    EXPECT_EQ(sample->raw != nullptr, GetParam().rawPresent);
    EXPECT_EQ(sample->kidsPresent, GetParam().kidsPresent);
}

INSTANTIATE_TEST_SUITE_P(Values, Oversize, ::testing::ValuesIn(kOversizeCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Skipped bytes still take their place: a read that asks for the length only moves past the payload.
TEST(BinaryCoder1, LengthOnlyReadMovesPastThePayload) {
    auto data =
        dataOf(parseGolden(R"("KSCB1000" 00000006 FFFFFFFF 00000002 DEAD 00000003 FFFFFFFF 00000007)"));
    auto coder = Retained<TnCoderRef>::adopt(TnCoderCreateEncoder(kTnCoderFormatBinary1));
    tn::Coder* impl = tn::coderImplementation(coder.get());
    impl->setData(data.get());
    ASSERT_TRUE(impl->beginDecoding(coder.get()));
    uint32_t length = 0;
    EXPECT_TRUE(impl->decodeBytesForKey(coder.get(), nullptr, &length, ""));
    EXPECT_EQ(length, 2u);
    int32_t value = 0;
    EXPECT_TRUE(impl->decodeIntForKey(coder.get(), &value, ""));
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(impl->decodeIntForKey(coder.get(), &value, "")); // at the end
}

// Arrays nested far deeper than any record stop at the decoder's depth limit instead of the stack's.
TEST(BinaryCoder1, DeepNestingStopsAtTheDepthLimit) {
    std::string text = "\"KSCB1000\"";
    for (int level = 0; level < 5000; ++level)
        text += " 00000002 00000006 00000007 FFFFFFFF 00000001";
    auto decoded = decode(parseGolden(text));
    ASSERT_TRUE(decoded);
    size_t depth = 0;
    for (TnTypeRef level = decoded.get(); level; ++depth) {
        auto* array = tn::as<TnArrayRef>(level);
        level = TnArrayGetCount(array) ? TnArrayGetValueAtIndex(array, 0) : nullptr;
    }
    EXPECT_EQ(depth, tn::kMaximumCoderNesting);
}

// The counts of all arrays together cannot exceed the headers the stream has room for. Here every array
// of a chain announces as many elements as the rest of the stream could hold on its own: the first takes
// nearly the whole allowance, and each array after it is refused its elements.
TEST(BinaryCoder1, ObjectArrayCountsAreBoundedByTheStreamLength) {
    constexpr size_t kLevels = 100;
    constexpr size_t kLevelSize = 20; // object header, object-array header, count
    constexpr size_t kLength = 8 + kLevels * kLevelSize;
    Bytes stream = parseGolden("\"KSCB1000\"");
    for (size_t level = 0; level < kLevels; ++level) {
        stream.resize(stream.size() + 8);
        tn::binary2::appendUInt32(stream, 7);
        tn::binary2::appendInt32(stream, -1);
        tn::binary2::appendUInt32(stream, static_cast<uint32_t>((kLength - stream.size() - 4) / 8));
        const Bytes object = parseGolden("00000002 00000006");
        std::copy(object.begin(), object.end(), stream.end() - 20);
    }
    ASSERT_EQ(stream.size(), kLength);
    auto decoded = decode(stream);
    ASSERT_TRUE(decoded);
    auto* root = tn::as<TnArrayRef>(decoded.get());
    // Read as a chain it would nest 100 deep. Refused their elements, the arrays come out one after
    // another as the root's elements; only the next to last asks for no more than is left (2 of 3), and
    // holds the last.
    ASSERT_EQ(TnArrayGetCount(root), kLevels - 2);
    for (uint32_t i = 0; i < TnArrayGetCount(root); ++i) {
        auto* child = tn::as<TnArrayRef>(TnArrayGetValueAtIndex(root, i));
        EXPECT_EQ(TnArrayGetCount(child), i + 1 == TnArrayGetCount(root) ? 1u : 0u) << i;
    }
}

} // namespace
