// SPDX-License-Identifier: MIT
// The second binary coder format: golden streams, round trips, and decoding of damaged and crafted input.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnString.h>
#include "CoderTestSupport.h"
#include "Shared/BinaryCoder2.h"
#include "Shared/BinaryCoder2Format.h"
#include "Shared/TnCast.h"

using namespace coder_test;
using tn::Retained;
namespace binary2 = tn::binary2;

namespace {

const bool s_testClassesRegistered = tn::test::addSetUpStep(registerTestClasses);

Retained<TnTypeRef> makeRecord() {
    TestRecord* record = newTestRecord();
    record->i = 1;
    record->b = 1;
    record->f = 1.5f;
    record->d = 1.0;
    const uint8_t raw[] = {0xDE, 0xAD};
    record->raw = TnDataCreateWithBytes(raw, sizeof raw);
    record->floats[0] = 1.0f;
    record->floats[1] = -2.0f;
    record->floatCount = 2;
    const uint8_t one = 1, two = 2;
    record->kids[0] = TnDataCreateWithBytes(&one, 1);
    record->kids[1] = nullptr;
    record->kids[2] = TnDataCreateWithBytes(&two, 1);
    record->kidCount = 3;
    return adoptObject(record);
}

Retained<TnTypeRef> makeString() {
    return adoptObject(TnStringCreateWithCString("A\u00E9\u20AC\U0001D11E"));
}

struct GoldenCase {
    const char* name;
    std::function<Retained<TnTypeRef>()> make;
    // Float arrays are written but cannot be read back by key, so a stream with one re-encodes without it.
    bool reencodesWhole;
};

const GoldenCase kGoldenCases[] = {
    {"null_root", [] { return Retained<TnTypeRef>(); }, true},
    {"numbers", makeNumbers, true},
    {"record", makeRecord, false},
    {"string", makeString, true},
    {"dictionary", makeDictionary, true},
};

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, EncoderWritesTheHandDerivedBytes) {
    auto object = GetParam().make();
    EXPECT_EQ(hex(withGoldenUUID(encode(object.get()))), hex(readGolden(GetParam().name)));
}

// Decoding and encoding again gives the same bytes: every kind, value and type ID survived.
TEST_P(Golden, DecodeThenEncodeIsStable) {
    if (!GetParam().reencodesWhole)
        GTEST_SKIP() << "holds a float array";
    const Bytes golden = readGolden(GetParam().name);
    auto decoded = decode(golden);
    EXPECT_EQ(hex(withGoldenUUID(encode(decoded.get()))), hex(golden));
}

// Every prefix decodes to none or to part of the object, and never reads past its end (ASan).
TEST_P(Golden, EveryTruncationDecodesSafely) {
    const Bytes golden = readGolden(GetParam().name);
    auto whole = decode(golden);
    for (size_t cut = 0; cut < golden.size(); ++cut) {
        auto partial = decode(Bytes(golden.begin(), golden.begin() + cut));
        if (cut < binary2::kMinimumStreamLength) {
            EXPECT_FALSE(partial) << cut;
        }
        // An array keeps a prefix of its elements, each equal to the whole stream's.
        if (TnGetTypeID(partial.get()) == TnArrayGetTypeID()) {
            auto* array = tn::as<TnArrayRef>(partial.get());
            auto* full = tn::as<TnArrayRef>(whole.get());
            ASSERT_LE(TnArrayGetCount(array), TnArrayGetCount(full));
            for (uint32_t i = 0; i < TnArrayGetCount(array); ++i) {
                TnNumberRef got = tn::as<TnNumberRef>(TnArrayGetValueAtIndex(array, i));
                TnNumberRef want = tn::as<TnNumberRef>(TnArrayGetValueAtIndex(full, i));
                EXPECT_TRUE(TnEqual(got, want)) << "cut " << cut << " element " << i;
                EXPECT_EQ(TnNumberGetNumberType(got), TnNumberGetNumberType(want));
            }
        }
    }
}

TEST_P(Golden, EveryFlippedByteDecodesSafely) {
    const Bytes golden = readGolden(GetParam().name);
    for (size_t at = 0; at < golden.size(); ++at) {
        for (std::byte mask : {std::byte{0xFF}, std::byte{0x01}, std::byte{0x80}}) {
            Bytes damaged = golden;
            damaged[at] ^= mask;
            auto decoded = decode(damaged);
            (void)encode(decoded.get()); // whatever came out is a well-formed graph
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, Golden, ::testing::ValuesIn(kGoldenCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(BinaryCoder2, RecordDecodesEveryReadableField) {
    auto decoded = decode(readGolden("record"));
    const TestRecord* record = asTestRecord(decoded.get());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->present, 0xFu);
    EXPECT_EQ(record->i, 1);
    EXPECT_EQ(record->b, 1);
    EXPECT_EQ(record->f, 1.5f);
    EXPECT_EQ(record->d, 1.0);
    EXPECT_EQ(hex(bytesOf(record->raw)), "DEAD");
    ASSERT_EQ(record->kidCount, 3u);
    EXPECT_EQ(hex(bytesOf(tn::as<TnDataRef>(record->kids[0]))), "01");
    EXPECT_EQ(record->kids[1], nullptr);
    EXPECT_EQ(hex(bytesOf(tn::as<TnDataRef>(record->kids[2]))), "02");
}

// Paths join the open keys and the key with ".", by whether a key is open, not by whether the text so far
// is empty: empty keys keep their dots.
TEST(BinaryCoder2, EmptyKeysKeepTheirDotsInPaths) {
    auto object = Retained<TnStringRef>::adopt(TnStringCreateWithCString("x"));
    struct Case {
        std::function<void(tn::BinaryCoder2&)> write;
        std::vector<std::pair<std::string, int32_t>> paths;
    };
    const Case cases[] = {
        {[&](tn::BinaryCoder2& c) {
             c.encodeIntForKey(nullptr, 1, "");
             c.beginEncodingObject(nullptr, object.get(), "o");
             c.beginEncodingObject(nullptr, object.get(), "");
             c.encodeIntForKey(nullptr, 3, "k");
             c.encodeIntForKey(nullptr, 4, "");
             c.endEncodingObject(nullptr, object.get(), "");
             c.encodeIntForKey(nullptr, 2, "x");
             c.endEncodingObject(nullptr, object.get(), "o");
         },
         {{"", 1}, {"o..k", 3}, {"o..", 4}, {"o.x", 2}}},
        // An open empty key leaves the path empty but still joins with a dot.
        {[&](tn::BinaryCoder2& c) {
             c.beginEncodingObject(nullptr, object.get(), "");
             c.encodeIntForKey(nullptr, 5, "k");
             c.encodeIntForKey(nullptr, 6, "");
             c.endEncodingObject(nullptr, object.get(), "");
         },
         {{".k", 5}, {".", 6}}},
    };
    for (const Case& test : cases) {
        tn::BinaryCoder2 coder;
        ASSERT_TRUE(coder.beginEncoding(nullptr));
        test.write(coder);
        const binary2::ByteSpan stream = coder.encodedBytes();
        auto index = binary2::StreamIndex::build(stream);
        ASSERT_TRUE(index);
        for (const auto& [path, value] : test.paths) {
            const binary2::EntryInfo* entry = index->find(path);
            ASSERT_NE(entry, nullptr) << '"' << path << '"';
            EXPECT_EQ(binary2::readIntegerEntry(stream, *entry), value) << '"' << path << '"';
        }
    }
}

TEST(BinaryCoder2, NoneRootIsMagicAndUUIDOnly) {
    const Bytes stream = encode(nullptr);
    EXPECT_EQ(stream.size(), 48u);
    EXPECT_FALSE(decode(stream));
}

// ---- Crafted streams, built entry by entry.

const TestRecord* decodedRecord(const Retained<TnTypeRef>& decoded) {
    return asTestRecord(decoded.get());
}

// Offset of the first byte after the key path text of the entry with that path.
size_t afterPath(const Bytes& stream, std::string_view path) {
    const Bytes needle = parseGolden("\"" + std::string(path) + "\"");
    for (size_t i = 0; i + needle.size() <= stream.size(); ++i) {
        if (memcmp(stream.data() + i, needle.data(), needle.size()) == 0 &&
            binary2::readUInt32(stream, i - 4) == needle.size())
            return i + needle.size();
    }
    ADD_FAILURE() << "no entry " << path;
    return 0;
}

void putUInt32(Bytes& stream, size_t offset, uint32_t value) {
    Bytes be;
    binary2::appendUInt32(be, value);
    std::copy(be.begin(), be.end(), stream.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Lengths and counts beyond the input fail their own field only; nothing is allocated for them.
struct OversizeCase {
    const char* name;
    std::function<void(Bytes&)> damage;
    bool rawPresent;
    bool kidsPresent;
};

const OversizeCase kOversizeCases[] = {
    {"BytesLengthAllOnes", [](Bytes& s) { putUInt32(s, afterPath(s, "rootObject.raw") + 8, 0xFFFFFFFF); },
     false, true},
    {"BytesLengthTopBit", [](Bytes& s) { putUInt32(s, afterPath(s, "rootObject.raw") + 8, 0x80000000); },
     false, true},
    {"BytesLengthOnePastEnd",
     [](Bytes& s) {
         const size_t field = afterPath(s, "rootObject.raw") + 8;
         putUInt32(s, field, static_cast<uint32_t>(s.size() - field - 4 + 1));
     },
     false, true},
    {"ObjectArrayCountAllOnes",
     [](Bytes& s) { putUInt32(s, afterPath(s, "rootObject.kids") + 8, 0xFFFFFFFF); }, true, false},
    // 2^29 slots of 8 bytes wrap a 32-bit allocation size to 0.
    {"ObjectArrayCountWrapsAllocation",
     [](Bytes& s) { putUInt32(s, afterPath(s, "rootObject.kids") + 8, 0x20000000); }, true, false},
    {"PathLengthAllOnes", [](Bytes& s) { putUInt32(s, afterPath(s, "rootObject.raw") - 14 - 4, 0xFFFFFFFF); },
     false, true},
    {"EntryUUIDLengthAllOnes",
     [](Bytes& s) { putUInt32(s, afterPath(s, "rootObject.kids") - 15 - 4 - 36 - 4, 0xFFFFFFFF); }, true,
     false},
};

class Oversize : public ::testing::TestWithParam<OversizeCase> {};

TEST_P(Oversize, FailsOnlyTheDamagedField) {
    Bytes stream = readGolden("record");
    GetParam().damage(stream);
    auto decoded = decode(stream);
    const TestRecord* record = decodedRecord(decoded);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->present, 0xFu);
    EXPECT_EQ(record->raw != nullptr, GetParam().rawPresent);
    EXPECT_EQ(record->kidsPresent, GetParam().kidsPresent);
}

INSTANTIATE_TEST_SUITE_P(Fields, Oversize, ::testing::ValuesIn(kOversizeCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(BinaryCoder2, StreamHeaderDamageGivesNone) {
    for (uint32_t uuidLength : {0xFFFFFFFFu, 0x80000000u, 37u, 257u}) {
        Bytes stream = readGolden("record");
        putUInt32(stream, 8, uuidLength);
        EXPECT_FALSE(decode(stream)) << uuidLength;
    }
}

// A stream's object-array counts together may not exceed its length: a few bytes cannot demand billions
// of lookups.
TEST(BinaryCoder2, ObjectArrayCountsAreBoundedByTheStreamLength) {
    StreamBuilder s;
    s.object("rootObject", 6).array("rootObject.objects", 0xFFFFFFFF);
    EXPECT_EQ(TnArrayGetCount(tn::as<TnArrayRef>(decode(s.bytes).get())), 0u);

    StreamBuilder many;
    many.object("rootObject", 6).array("rootObject.objects", 2);
    many.number("rootObject.objects.0").number("rootObject.objects.1");
    auto decoded = decode(many.bytes);
    EXPECT_EQ(TnArrayGetCount(tn::as<TnArrayRef>(decoded.get())), 2u);
}

// ---- Class identification.

class UnknownTypeID : public ::testing::TestWithParam<int32_t> {};

TEST_P(UnknownTypeID, DecodesAsNoneAndKeepsItsSibling) {
    StreamBuilder s;
    s.object("rootObject", 6).array("rootObject.objects", 2);
    s.object("rootObject.objects.0", GetParam()).integer("rootObject.objects.0.i", 1);
    s.number("rootObject.objects.1");
    auto decoded = decode(s.bytes);
    auto* array = tn::as<TnArrayRef>(decoded.get());
    ASSERT_EQ(TnArrayGetCount(array), 1u);
    EXPECT_EQ(TnNumberGetInt32(tn::as<TnNumberRef>(TnArrayGetValueAtIndex(array, 0))), 7);
}

// Negative IDs other than -1, the unassigned 5, 10 and 19, the coder (no createWithCoder), the end of the
// table and beyond.
INSTANTIATE_TEST_SUITE_P(IDs, UnknownTypeID,
                         ::testing::Values(-2, INT32_MIN, 5, 10, 19, 4, 4095, 4096, INT32_MAX, -1));

class UnknownEntryCode : public ::testing::TestWithParam<uint32_t> {};

TEST_P(UnknownEntryCode, ElementIsAbsentAndItsSiblingDecodes) {
    StreamBuilder s;
    s.object("rootObject", 6).array("rootObject.objects", 2);
    s.header("rootObject.objects.0", GetParam(), 23);
    s.number("rootObject.objects.1");
    auto decoded = decode(s.bytes);
    EXPECT_EQ(TnArrayGetCount(tn::as<TnArrayRef>(decoded.get())), 1u);
}

INSTANTIATE_TEST_SUITE_P(Codes, UnknownEntryCode, ::testing::Values(0u, 1u, 3u, 6u, 7u, 10u, 0xFFFFFFFFu));

// ---- Keyed reads.

// A primitive or array entry under an object's key is no object, and must not stay open as a key:
// otherwise every later field of the record would be looked up under it.
TEST(BinaryCoder2, NonObjectEntryUnderObjectKeyLeavesLaterFieldsReadable) {
    for (uint32_t code : {3u, 6u, 7u}) {
        StreamBuilder s;
        s.object("rootObject", kTestRecordTypeID);
        s.header("rootObject.child", code, code == 3 ? 23 : -1);
        binary2::appendUInt32(s.bytes, 0);
        s.array("rootObject.kids", 1).number("rootObject.kids.0");
        auto decoded = decode(s.bytes);
        const TestRecord* record = decodedRecord(decoded);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->child, nullptr);
        EXPECT_TRUE(record->kidsPresent) << code;
        EXPECT_EQ(record->kidCount, 1u) << code;
    }
}

// The payload of an entry of another kind is not reinterpreted.
TEST(BinaryCoder2, EntryOfAnotherKindReadsAsAbsent) {
    StreamBuilder s;
    s.object("rootObject", kTestRecordTypeID);
    s.raw("rootObject.i", {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{5}});
    s.integer("rootObject.b", 1);
    s.integer("rootObject.f", 0x3FC00000);
    s.raw("rootObject.d", Bytes(8, std::byte{0x3F}));
    s.integer("rootObject.raw", 2);
    s.integer("rootObject.kids", 0);
    auto decoded = decode(s.bytes);
    const TestRecord* record = decodedRecord(decoded);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->present, 0u);
    EXPECT_EQ(record->raw, nullptr);
    EXPECT_FALSE(record->kidsPresent);
}

TEST(BinaryCoder2, LaterEntryWithTheSamePathIsRead) {
    StreamBuilder s;
    s.object("rootObject", kTestRecordTypeID).integer("rootObject.i", 1).integer("rootObject.i", 2);
    auto decoded = decode(s.bytes);
    ASSERT_NE(decodedRecord(decoded), nullptr);
    EXPECT_EQ(decodedRecord(decoded)->i, 2);
}

TEST(BinaryCoder2, LookupsAreByFullPathNotBareKey) {
    StreamBuilder s;
    s.object("rootObject", kTestRecordTypeID).integer("rootObject.i", 5);
    s.object("rootObject.child", kTestRecordTypeID);
    auto decoded = decode(s.bytes);
    const TestRecord* record = decodedRecord(decoded);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->i, 5);
    const TestRecord* child = asTestRecord(record->child);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->present, 0u);
}

// ---- The index against a plain map from full path to the last entry with it.

// Streams of objects and integers under random paths: depth-first trees (the layout writers produce),
// and the same trees disturbed in the ways crafted or foreign streams may be (repeated paths, keys with
// dots, fields after their object has closed, elements out of order, objects with many fields).
struct IndexCase {
    const char* name;
    int disturbance;
};

class IndexAgreement : public ::testing::TestWithParam<IndexCase> {};

struct CraftedEntry {
    std::string path;
    bool object;
};

void writeTree(std::mt19937& random, const std::string& path, int depth, std::vector<CraftedEntry>& out) {
    out.push_back({path, true});
    const int children = depth == 0 ? 0 : static_cast<int>(random() % 5);
    const bool array = random() % 2 == 0;
    for (int c = 0; c < children; ++c) {
        const std::string key = array ? std::to_string(c) : std::string(1, static_cast<char>('a' + c));
        if (random() % 3 == 0)
            writeTree(random, path + "." + key, depth - 1, out);
        else
            out.push_back({path + "." + key, false});
    }
}

std::vector<CraftedEntry> craftedEntries(std::mt19937& random, int disturbance) {
    std::vector<CraftedEntry> entries;
    writeTree(random, "rootObject", 4, entries);
    switch (disturbance) {
    case 1: // a path repeated later
        entries.push_back(entries[random() % entries.size()]);
        break;
    case 2: // a key holding a dot
        entries.push_back({"rootObject.x.y", false});
        break;
    case 3: // a field written after its object has closed
        entries.push_back({entries[random() % entries.size()].path + ".late", false});
        break;
    case 4: // elements out of order
        entries.push_back({"rootObject.arr", true});
        entries.push_back({"rootObject.arr.2", false});
        entries.push_back({"rootObject.arr.0", false});
        break;
    case 5: // an object with more fields than are told apart one by one
        entries.push_back({"rootObject.wide", true});
        for (int i = 0; i < 40; ++i)
            entries.push_back({"rootObject.wide.f" + std::to_string(i), false});
        break;
    default:
        break;
    }
    return entries;
}

void checkIndexAgreement(int disturbance) {
    std::mt19937 random(12345);
    for (int round = 0; round < 200; ++round) {
        const std::vector<CraftedEntry> entries = craftedEntries(random, disturbance);
        StreamBuilder s;
        std::map<std::string, uint32_t> lastOffset; // full path -> header offset of its last entry
        for (const CraftedEntry& entry : entries) {
            lastOffset[entry.path] = static_cast<uint32_t>(s.bytes.size());
            if (entry.object)
                s.object(entry.path, 7);
            else
                s.integer(entry.path, 1);
        }
        auto index = binary2::StreamIndex::build(s.bytes);
        ASSERT_TRUE(index);
        EXPECT_EQ(index->size(), lastOffset.size());
        // By full path, then by every split of each path into an open path and the key (with its dots)
        // under it, in stream order and in reverse.
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<std::pair<std::string, uint32_t>> order(lastOffset.begin(), lastOffset.end());
            if (pass == 1)
                std::reverse(order.begin(), order.end());
            for (const auto& [path, offset] : order) {
                const binary2::EntryInfo* byPath = index->find(path);
                ASSERT_NE(byPath, nullptr) << path;
                EXPECT_EQ(byPath->headerOffset, offset) << path;
                for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1)) {
                    const binary2::EntryInfo* parent = index->find(path.substr(0, dot));
                    if (!parent)
                        continue;
                    const binary2::EntryInfo* child =
                        index->find(index->nodeOf(parent), path.substr(dot + 1));
                    ASSERT_NE(child, nullptr) << path << " split at " << dot;
                    EXPECT_EQ(child->headerOffset, offset) << path << " split at " << dot;
                }
                EXPECT_EQ(index->find(path + ".absent"), nullptr);
                EXPECT_EQ(index->find(index->nodeOf(byPath), "absent"), nullptr);
            }
        }
        // As a decoder walks: under each object, every key that occurs anywhere, whatever entry the
        // previous lookup left next in line.
        const std::vector<std::string> keys = {"a", "b", "c",    "d",   "0",     "1",
                                               "2", "3", "late", "x.y", "absent"};
        std::function<void(binary2::PathNode, const std::string&)> walk = [&](binary2::PathNode node,
                                                                              const std::string& path) {
            for (const std::string& key : keys) {
                const std::string full = path + "." + key;
                const auto expected = lastOffset.find(full);
                const binary2::EntryInfo* found = index->find(node, key);
                if (expected == lastOffset.end()) {
                    EXPECT_EQ(found, nullptr) << full;
                    continue;
                }
                ASSERT_NE(found, nullptr) << full;
                EXPECT_EQ(found->headerOffset, expected->second) << full;
                if (found->code == 2)
                    walk(index->nodeOf(found), full);
            }
        };
        const binary2::EntryInfo* root = index->find(binary2::kEmptyPath, "rootObject");
        ASSERT_NE(root, nullptr);
        walk(index->nodeOf(root), "rootObject");
    }
}

// Every lookup, with the hash serving reads out of stream order and with the binary search that takes
// over for keys colliding past the probe bound.
TEST_P(IndexAgreement, EveryLookupFindsTheLastEntryWithItsFullPath) {
    for (const bool ordered : {false, true}) {
        SCOPED_TRACE(ordered ? "binary search" : "hash table");
        binary2::useOrderedLookupsForTesting(ordered);
        checkIndexAgreement(GetParam().disturbance);
    }
    binary2::useOrderedLookupsForTesting(false);
}

INSTANTIATE_TEST_SUITE_P(BinaryCoder2, IndexAgreement,
                         ::testing::Values(IndexCase{"DepthFirst", 0}, IndexCase{"RepeatedPath", 1},
                                           IndexCase{"DottedKey", 2}, IndexCase{"FieldAfterClose", 3},
                                           IndexCase{"ElementsOutOfOrder", 4}, IndexCase{"WideObject", 5}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- UUIDs.

// Entries carry the stream's UUID byte for byte: a zero byte inside it is part of it.
TEST(BinaryCoder2, UUIDsCompareOverTheirRawBytes) {
    const std::string uuid("AB\0CD", 5);
    StreamBuilder s(uuid);
    s.object("rootObject", kTestRecordTypeID).integer("rootObject.i", 9);
    StreamBuilder cut(std::string("AB"));
    cut.integer("rootObject.d", 1);
    s.bytes.insert(s.bytes.end(), cut.bytes.begin() + 12 + 2, cut.bytes.end());
    auto decoded = decode(s.bytes);
    const TestRecord* record = decodedRecord(decoded);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->present, 1u);
    EXPECT_EQ(record->i, 9);
}

// A stream this encoder wrote earlier, carried as data in a later stream, stays data.
TEST(BinaryCoder2, NestedStreamFromTheSameEncoderIsNotIndexed) {
    auto encoder = Retained<TnCoderRef>::adopt(TnCoderCreateEncoder(kTnCoderFormatBinary2));
    const uint8_t text[] = {'i', 'n', 'n', 'e', 'r'};
    auto innerData = Retained<TnDataRef>::adopt(TnDataCreateWithBytes(text, sizeof text));
    TnCoderSetRootObject(encoder.get(), innerData.get());
    auto inner = Retained<TnDataRef>::adopt(TnCoderCopyEncodedData(encoder.get()));
    TnCoderSetRootObject(encoder.get(), inner.get());
    auto outer = Retained<TnDataRef>::adopt(TnCoderCopyEncodedData(encoder.get()));

    auto decoded = adoptObject(TnCoderCopyDecodedObjectFromData(outer.get()));
    auto* data = tn::as<TnDataRef>(decoded.get());
    EXPECT_EQ(hex(bytesOf(data)), hex(bytesOf(inner.get())));
}

// ---- Nesting.

// Arrays nested depth deep, innermost empty. Released from the outside in, one level at a time, so that
// tearing the chain down does not recurse either.
class ArrayChain {
  public:
    explicit ArrayChain(size_t depth) {
        for (size_t i = 0; i < depth; ++i)
            m_arrays.push_back(Retained<TnArrayRef>::adopt(TnArrayCreate()));
        for (size_t i = 0; i + 1 < depth; ++i)
            TnArrayAppendValue(m_arrays[i].get(), m_arrays[i + 1].get());
    }
    ~ArrayChain() {
        for (auto& array : m_arrays)
            TnArrayRemoveAllValues(array.get());
    }
    TnArrayRef root() const { return m_arrays.front().get(); }

  private:
    std::vector<Retained<TnArrayRef>> m_arrays;
};

size_t chainDepth(TnTypeRef object) {
    size_t depth = 0;
    while (TnGetTypeID(object) == TnArrayGetTypeID()) {
        ++depth;
        auto* array = tn::as<TnArrayRef>(object);
        object = TnArrayGetCount(array) ? TnArrayGetValueAtIndex(array, 0) : nullptr;
    }
    return depth;
}

TEST(BinaryCoder2, NestingWithinTheLimitRoundTrips) {
    ArrayChain chain(tn::kMaximumCoderNesting);
    auto decoded = decode(encode(chain.root()));
    EXPECT_EQ(chainDepth(decoded.get()), tn::kMaximumCoderNesting);
}

TEST(BinaryCoder2, EncodingTooDeepOrCyclicGraphFailsCleanly) {
    ArrayChain deep(100000);
    EXPECT_TRUE(encode(deep.root()).empty());

    auto cyclic = Retained<TnArrayRef>::adopt(TnArrayCreate());
    TnArrayAppendValue(cyclic.get(), cyclic.get());
    EXPECT_TRUE(encode(cyclic.get()).empty());
    TnArrayRemoveAllValues(cyclic.get());

    // The same object twice side by side is no cycle.
    auto shared = Retained<TnArrayRef>::adopt(TnArrayCreate());
    auto twice = Retained<TnArrayRef>::adopt(TnArrayCreate());
    TnArrayAppendValue(twice.get(), shared.get());
    TnArrayAppendValue(twice.get(), shared.get());
    EXPECT_EQ(TnArrayGetCount(tn::as<TnArrayRef>(decode(encode(twice.get())).get())), 2u);
}

// A crafted stream nested deeper than the limit decodes to the part within it.
TEST(BinaryCoder2, DecodingStopsAtTheNestingLimit) {
    const size_t depth = tn::kMaximumCoderNesting + 100;
    StreamBuilder s;
    std::string path = "rootObject";
    for (size_t i = 0; i < depth; ++i) {
        s.object(path, 6);
        path += ".objects";
        s.array(path, 1);
        path += ".0";
    }
    auto decoded = decode(s.bytes);
    EXPECT_EQ(chainDepth(decoded.get()), tn::kMaximumCoderNesting);
}

// ---- Cost of crafted streams.

// Dense headers whose paths all run to the end of the stream (each holding the next ones), with
// near-miss UUIDs between them: the index stays linear in the input.
TEST(BinaryCoder2, CraftedOverlappingHeadersIndexInLinearTime) {
    const std::string uuid(binary2::kMaximumUUIDLength, 'A');
    const std::string nearMiss = uuid.substr(1) + "B";
    Bytes stream;
    binary2::appendStreamHeader(stream, uuid);
    std::vector<size_t> pathLengthFields;
    constexpr size_t kTarget = 4 << 20;
    while (stream.size() < kTarget) {
        binary2::appendRaw(stream, binary2::kMarker, sizeof binary2::kMarker);
        binary2::appendUInt32(stream, static_cast<uint32_t>(uuid.size()));
        binary2::appendText(stream, uuid);
        pathLengthFields.push_back(stream.size());
        binary2::appendUInt32(stream, 0);
        binary2::appendRaw(stream, binary2::kMarker, sizeof binary2::kMarker);
        binary2::appendUInt32(stream, static_cast<uint32_t>(nearMiss.size()));
        binary2::appendText(stream, nearMiss);
    }
    binary2::appendUInt32(stream, 2);
    binary2::appendInt32(stream, 6);
    for (size_t field : pathLengthFields)
        putUInt32(stream, field, static_cast<uint32_t>(stream.size() - 8 - (field + 4)));
    const auto start = std::chrono::steady_clock::now();
    auto index = binary2::StreamIndex::build(stream);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(index);
    EXPECT_GE(index->size(), 1u);
    // Indexing every one of these headers with its path would compare gigabytes; a linear scan takes
    // milliseconds.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// ---- Reading in place.

// A class whose decoding grows the very data it is decoded from, between two of its reads: the stream
// is read in place, and must stay readable (and the same) however the data changes meanwhile.
TnDataRef s_growingInput = nullptr;
int32_t s_readBefore = 0;
int32_t s_readAfter = 0;

TnTypeRef growingCreateWithCoder(TnCoderRef coder) {
    s_readBefore = TnCoderDecodeIntForKey(coder, TnConstStringCreateWithCString("before"));
    const std::vector<uint8_t> filler(1 << 20, 0xEE);
    TnDataAppendBytes(s_growingInput, filler.data(), static_cast<uint32_t>(filler.size()));
    s_readAfter = TnCoderDecodeIntForKey(coder, TnConstStringCreateWithCString("after"));
    return TnNumberCreateWithInt32(s_readBefore + s_readAfter);
}

TnRuntimeClassDefinition s_growingClass = {
    0,       "GrowingRecord", sizeof(TnRuntimeBase),  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,         growingCreateWithCoder, nullptr};

TEST(BinaryCoder2, DataGrownDuringItsOwnDecodeStaysReadable) {
    static const TnTypeID s_growingID = TnRuntimeRegisterClass(&s_growingClass);
    ASSERT_NE(s_growingID, kTnTypeIDNone);
    StreamBuilder s;
    s.object("rootObject", s_growingID).integer("rootObject.before", 20).integer("rootObject.after", 22);
    auto data = dataOf(s.bytes);
    s_growingInput = data.get();
    for (int round = 0; round < 2; ++round) { // the second decode pins the grown buffer
        auto coder = Retained<TnCoderRef>::adopt(TnCoderCreateWithData(data.get()));
        auto object = adoptObject(TnCoderCopyDecodedObject(coder.get()));
        EXPECT_EQ(s_readBefore, 20);
        EXPECT_EQ(s_readAfter, 22);
        ASSERT_NE(object.get(), nullptr);
        EXPECT_EQ(TnNumberGetInt32(tn::as<TnNumberRef>(object.get())), 42);
    }
    // The appended bytes are all there after the stream.
    EXPECT_EQ(TnDataGetLength(data.get()), s.bytes.size() + 2 * (1u << 20));
    s_growingInput = nullptr;
}

// ---- Mapped data.

class MappedDataDecoding : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/coder_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_file = m_dir + "/file";
        m_fifo = m_dir + "/fifo";
        FILE* f = fopen(m_file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("contents", f);
        fclose(f);
        ASSERT_EQ(mkfifo(m_fifo.c_str(), 0600), 0);
    }
    void TearDown() override {
        unlink(m_file.c_str());
        unlink(m_fifo.c_str());
        rmdir(m_dir.c_str());
    }
    // A stream of mapped data for the path, as a string object under "filename".
    static Bytes streamFor(const std::string& path) {
        StreamBuilder s;
        s.object("rootObject", 3).object("rootObject.filename", 1);
        const std::u16string wide(path.begin(), path.end());
        Bytes utf16;
        for (char16_t unit : wide) {
            utf16.push_back(static_cast<std::byte>(unit >> 8));
            utf16.push_back(static_cast<std::byte>(unit & 0xFF));
        }
        utf16.push_back(std::byte{0});
        return s.raw("rootObject.filename.bytes", utf16).bytes;
    }
    std::string m_dir, m_file, m_fifo;
};

TEST_F(MappedDataDecoding, PeerStreamsNeverOpenFiles) {
    for (const std::string& path : {m_file, m_fifo}) {
        auto data = dataOf(streamFor(path));
        EXPECT_EQ(tn::copyDecodedObjectFromPeerData(data.get()), nullptr) << path;
    }
}

TEST_F(MappedDataDecoding, ApplicationStreamsMapOnlyRegularFiles) {
    if (!Retained<TnStringRef>::adopt(TnStringCreateWithCString("probe")))
        GTEST_SKIP() << "strings are not in this build yet";
    auto fifo = decode(streamFor(m_fifo)); // would block on open if it were opened
    EXPECT_FALSE(fifo);
    auto file = decode(streamFor(m_file));
    ASSERT_TRUE(file);
    EXPECT_EQ(TnDataGetLength(tn::as<TnDataRef>(file.get())), 8u);
}

} // namespace
