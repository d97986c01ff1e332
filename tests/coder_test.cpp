// SPDX-License-Identifier: MIT
// The coder framework: creating coders, whole-stream encoding and decoding, keyed fields, core types.
#include <cstdio>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnString.h>
#include "CoderTestSupport.h"
#include "Shared/TnCast.h"
#include "Shared/TnRuntimeInternal.h"

using namespace coder_test;
using tn::Retained;

namespace {

// Drives the public coder functions from both ends: objects are encoded and decoded again, and
// hand-built streams are fed to the decoder to pin how it treats malformed or incomplete fields.
// Streams travel as Bytes, which dataOf wraps for the decoder, while encode and decode cover whole
// round trips. A stream carries a UUID of its own, so byte comparisons first put a fixed one in
// its place with withGoldenUUID. The record class used for the keyed round trip registers itself
// on first use; the classes of the support header are registered by the set-up step that this
// initializer adds.
const bool s_testClassesRegistered = tn::test::addSetUpStep(registerTestClasses);

// ---- A record written and read only through the public keyed operations, with string keys.

struct PublicRecord {
    TnRuntimeBase base;
    TnInteger i;
    TnBool b;
    float f;
    double d;
    TnTypeRef child;
};

// Filled in by the first newPublicRecord call and read by publicRecordCreateWithCoder, so a record
// can be decoded only after one has been made in the same process.
TnTypeID s_publicRecordTypeID = kTnTypeIDNone;

// Callers pass the result straight into another call and never release it, so this has to keep
// handing out constant strings; ordinary +1 strings would leak here.
TnStringRef key(const char* text) {
    return TnConstStringCreateWithCString(text);
}

// The record owns one reference to its child, either handed over from newPublicRecord or copied
// out of a coder. newPublicRecord leaves the field unset, so a childless record relies on new
// instances starting zeroed.
void publicRecordTerm(TnTypeRef obj) {
    TnRelease(static_cast<const PublicRecord*>(obj)->child);
}

// Uses a different keyed write for each field. The float array, the bytes and the children are not
// read back by publicRecordCreateWithCoder, so a round trip also shows that unread entries do not
// disturb the others.
void publicRecordEncode(TnTypeRef obj, TnCoderRef coder) {
    auto* record = static_cast<const PublicRecord*>(obj);
    const float floats[] = {0.5f, 0.25f};
    const uint8_t bytes[] = {1, 2, 3};
    TnCoderEncodeIntForKey(coder, record->i, key("i"));
    TnCoderEncodeBoolForKey(coder, record->b, key("b"));
    TnCoderEncodeFloatForKey(coder, record->f, key("f"));
    TnCoderEncodeDoubleForKey(coder, record->d, key("d"));
    TnCoderEncodeFloatArrayForKey(coder, floats, 2, key("floats"));
    TnCoderEncodeBytesOfSizeForKey(coder, bytes, sizeof bytes, key("bytes"));
    TnCoderEncodeObjectForKey(coder, record->child, key("child"));
    // The address of the single child field serves as an array of length one, and a childless
    // record passes count 0. A record with a child writes it twice, as child and as the first of
    // children.
    TnCoderEncodeObjectArrayForKey(coder, &record->child, record->child ? 1 : 0, key("children"));
}

TnTypeRef publicRecordCreateWithCoder(TnCoderRef coder) {
    auto* record = tn::as<PublicRecord*>(TnRuntimeCreateInstanceWithTypeID(s_publicRecordTypeID));
    record->i = TnCoderDecodeIntForKey(coder, key("i"));
    record->b = TnCoderDecodeBoolForKey(coder, key("b"));
    record->f = TnCoderDecodeFloatForKey(coder, key("f"));
    record->d = TnCoderDecodeDoubleForKey(coder, key("d"));
    // The decoded child arrives with a reference of its own, so it is stored without a retain and
    // publicRecordTerm gives it up.
    record->child = TnCoderCopyDecodedObjectForKey(coder, key("child"));
    return record;
}

// The entries are positional, so callbacks must keep their slots: term is seventh, encode eleventh
// and creation from a coder twelfth. The slots where s_valueClass puts compare and hash stay
// empty, so the tests compare records field by field.
TnRuntimeClassDefinition s_publicRecordClass = {
    0,       "PublicRecordRef", sizeof(PublicRecord), nullptr,
    nullptr, nullptr,           publicRecordTerm,     nullptr,
    nullptr, nullptr,           publicRecordEncode,   publicRecordCreateWithCoder,
    nullptr};

// Returns a +1 record that the caller must adopt or store in an owning field such as child.
PublicRecord* newPublicRecord(TnInteger i) {
    // The guard keeps the class to one registration, so that all records of a run share one type
    // ID.
    if (s_publicRecordTypeID == kTnTypeIDNone)
        s_publicRecordTypeID = TnRuntimeRegisterClass(&s_publicRecordClass);
    auto* record = tn::as<PublicRecord*>(TnRuntimeCreateInstanceWithTypeID(s_publicRecordTypeID));
    record->i = i;
    record->b = 1;
    record->f = -0.75f;
    // This value loses digits in a float, so the exact comparison after a round trip fails if a
    // double is ever narrowed on the way.
    record->d = 6.02214076e23;
    return record;
}

// ---- Creating coders.

TEST(TnCoder, TypeIDIsFour) {
    EXPECT_EQ(TnCoderGetTypeID(), 4);
}

TEST(TnCoder, EncoderFormats) {
    tn::AutoreleasePool pool;
    auto binary2 = Retained<TnCoderRef>::adopt(TnCoderCreateEncoder(kTnCoderFormatBinary2));
    EXPECT_EQ(TnGetTypeID(binary2.get()), 4);
    // The explicit constructor and the one-call helper must refuse the same unknown formats. The
    // pool above takes the autoreleased numbers passed to the helper.
    for (TnCoderFormat refused : {1u, 7u, 0xFFFFFFFFu}) {
        EXPECT_EQ(TnCoderCreateEncoder(refused), nullptr) << refused;
        EXPECT_EQ(TnCoderCopyEncodedDataWithRootObjectAndType(TnNumberWithInt32(1), refused), nullptr);
    }
}

struct ProbeCase {
    const char* name;
    Bytes bytes;
    bool accepted;
};

// Copies as many chars as the view covers, zeros included, so the view's length decides the size
// of the result.
Bytes textBytes(std::string_view text) {
    Bytes out;
    for (char c : text)
        out.push_back(static_cast<std::byte>(c));
    return out;
}

// Acceptance depends on the magic and a minimum size, not on a complete stream: the sixteen-byte
// row passes although a stream without entries already takes 48 bytes. A decoder can thus be
// created for data that holds no object.
const ProbeCase kProbeCases[] = {
    {"Empty", {}, false},
    {"JSON", textBytes("{\"rootObject\": 1, \"padding\": true}"), false},
    {"MagicOnly", textBytes("TnCB2000"), false},
    {"FifteenBytes", textBytes("TnCB2000\0\0\0\0abc"), false},
    {"SixteenBytes", textBytes(std::string_view("TnCB2000\0\0\0\0abcd", 16)), true},
    {"OtherMagic", textBytes("TnCB1000 and more than sixteen bytes"), false},
};

class Probe : public ::testing::TestWithParam<ProbeCase> {};

// The probe and the constructor are held to the same flag, so a caller may trust a positive probe
// to yield a coder and a negative one to yield none.
TEST_P(Probe, AcceptsOnlyTheBinaryFormats) {
    auto data = dataOf(GetParam().bytes);
    EXPECT_EQ(TnCoderCanDecodeData(data.get()), GetParam().accepted);
    auto coder = Retained<TnCoderRef>::adopt(TnCoderCreateWithData(data.get()));
    EXPECT_EQ(coder.get() != nullptr, GetParam().accepted);
}

// Row names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Data, Probe, ::testing::ValuesIn(kProbeCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TnCoder, ProbeRefusesNoneAndOtherObjects) {
    EXPECT_FALSE(TnCoderCanDecodeData(nullptr));
    EXPECT_EQ(TnCoderCreateWithData(nullptr), nullptr);
    tn::AutoreleasePool pool;
    // A number passed as data has to be told apart by its runtime type. The cast goes through
    // TnTypeRef because the two reference types are unrelated.
    EXPECT_FALSE(TnCoderCanDecodeData(tn::as<TnDataRef>(static_cast<TnTypeRef>(TnNumberWithInt32(1)))));
}

TEST(TnCoder, DecoderRetainsItsDataWithoutCopying) {
    auto data = dataOf(readGolden("record"));
    // The count is compared with its earlier value and not with a fixed number, so the test does
    // not depend on how many references dataOf leaves.
    const uint32_t before = tn::runtimeBase(data.get())->_refCount;
    auto coder = Retained<TnCoderRef>::adopt(TnCoderCreateWithData(data.get()));
    EXPECT_EQ(tn::runtimeBase(data.get())->_refCount, before + 1);
    // Assigning an empty holder destroys the coder, which must give back the one reference it took
    // on the data.
    coder = Retained<TnCoderRef>();
    EXPECT_EQ(tn::runtimeBase(data.get())->_refCount, before);
}

// ---- Whole streams.

TEST(TnCoder, EncoderCanBeUsedAgainWithAFreshStream) {
    auto encoder = Retained<TnCoderRef>::adopt(TnCoderCreateEncoder(kTnCoderFormatBinary2));
    auto record = adoptObject(newPublicRecord(42));
    TnCoderSetRootObject(encoder.get(), record.get());
    auto first = Retained<TnDataRef>::adopt(TnCoderCopyEncodedData(encoder.get()));
    auto second = Retained<TnDataRef>::adopt(TnCoderCopyEncodedData(encoder.get()));
    const Bytes a = bytesOf(first.get()), b = bytesOf(second.get());
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NE(hex(a), hex(b)) << "each stream has its own UUID";
    // With the same UUID put into both streams they must match byte for byte, so encoding a second
    // time neither repeats nor drops entries.
    EXPECT_EQ(hex(withGoldenUUID(a)), hex(withGoldenUUID(b)));
    // Setting another root releases the previous one.
    TnCoderSetRootObject(encoder.get(), nullptr);
    // With no root only the header is left: 8 bytes of magic, 4 of length and 36 of UUID make 48.
    EXPECT_EQ(bytesOf(Retained<TnDataRef>::adopt(TnCoderCopyEncodedData(encoder.get())).get()).size(), 48u);
}

TEST(TnCoder, PublicKeyedOperationsRoundTrip) {
    auto record = adoptObject(newPublicRecord(-7));
    auto* outer = tn::as<PublicRecord*>(record.get());
    // The +1 reference moves into the outer record and is released by its term, so it must not be
    // adopted here as well.
    outer->child = newPublicRecord(8);
    auto decoded = decode(encode(record.get()));
    ASSERT_EQ(TnGetTypeID(decoded.get()), s_publicRecordTypeID);
    auto* got = static_cast<const PublicRecord*>(decoded.get());
    EXPECT_EQ(got->i, -7);
    EXPECT_EQ(got->b, 1);
    EXPECT_EQ(got->f, -0.75f);
    EXPECT_EQ(got->d, 6.02214076e23);
    ASSERT_EQ(TnGetTypeID(got->child), s_publicRecordTypeID);
    // Both records use the key "i", yet -7 and 8 come back apart, because nested keys are
    // qualified by the path of their object.
    EXPECT_EQ(static_cast<const PublicRecord*>(got->child)->i, 8);
}

// After a whole-stream decode the index stays, so keys given as full paths reach every entry.
class KeyedReads : public ::testing::Test {
  protected:
    void SetUp() override {
        m_data = dataOf(readGolden("record"));
        m_coder = Retained<TnCoderRef>::adopt(TnCoderCreateWithData(m_data.get()));
        ASSERT_TRUE(m_coder);
        // The whole-stream decode has to come before any keyed read in these tests, since it
        // builds the index they search. The root is held as well, although the reads go through
        // the coder alone.
        m_root = adoptObject(TnCoderCopyDecodedObject(m_coder.get()));
        ASSERT_TRUE(m_root);
    }
    TnCoderRef coder() const { return m_coder.get(); }
    // Declared first and therefore destroyed last: root, coder and data let go of their references
    // before the pool drains.
    tn::AutoreleasePool m_pool;
    Retained<TnDataRef> m_data;
    Retained<TnCoderRef> m_coder;
    Retained<TnTypeRef> m_root;
};

TEST_F(KeyedReads, PresentFieldsGiveTheirValues) {
    EXPECT_EQ(TnCoderDecodeIntForKey(coder(), key("rootObject.i")), 1);
    EXPECT_EQ(TnCoderDecodeBoolForKey(coder(), key("rootObject.b")), 1);
    EXPECT_EQ(TnCoderDecodeFloatForKey(coder(), key("rootObject.f")), 1.5f);
    EXPECT_EQ(TnCoderDecodeDoubleForKey(coder(), key("rootObject.d")), 1.0);
    TnUInteger length = 0;
    // The returned buffer belongs to the caller. TnRuntimeDeallocate takes the address of the
    // pointer, not the pointer itself.
    void* bytes = TnCoderDecodeBytesForKey(coder(), key("rootObject.raw"), &length);
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(memcmp(bytes, "\xDE\xAD", 2), 0);
    TnRuntimeDeallocate(&bytes);
    TnUInteger count = 0;
    // The caller owns both the array and a reference to each element in it, so the elements are
    // released before the buffer is freed.
    TnTypeRef* kids = TnCoderCopyDecodedObjectArrayForKey(coder(), key("rootObject.kids"), &count);
    ASSERT_EQ(count, 3u);
    EXPECT_NE(kids[0], nullptr);
    // A none element keeps its place and counts towards the length, so indices still match those
    // of the encoded array.
    EXPECT_EQ(kids[1], nullptr);
    EXPECT_NE(kids[2], nullptr);
    for (TnUInteger k = 0; k < count; ++k)
        TnRelease(kids[k]);
    TnRuntimeDeallocate(&kids);
}

TEST_F(KeyedReads, AbsentFieldsGiveNeutralResults) {
    // Three ways to miss: an unknown field, a field name without its path, and the none element in
    // the middle of kids.
    for (const char* missing : {"rootObject.missing", "i", "rootObject.kids.1"}) {
        EXPECT_EQ(TnCoderDecodeIntForKey(coder(), key(missing)), 0);
        EXPECT_EQ(TnCoderDecodeBoolForKey(coder(), key(missing)), 0);
        EXPECT_EQ(TnCoderDecodeFloatForKey(coder(), key(missing)), 0.0f);
        EXPECT_EQ(TnCoderDecodeDoubleForKey(coder(), key(missing)), 0.0);
        // An absent field must leave the out parameter alone, so 99 survives. A field that is
        // present but empty sets it to 0 instead, which lets callers tell the two apart.
        TnUInteger untouched = 99;
        EXPECT_EQ(TnCoderDecodeBytesForKey(coder(), key(missing), &untouched), nullptr);
        EXPECT_EQ(TnCoderCopyDecodedObjectArrayForKey(coder(), key(missing), &untouched), nullptr);
        EXPECT_EQ(untouched, 99u);
        EXPECT_EQ(TnCoderCopyDecodedObjectForKey(coder(), key(missing)), nullptr);
    }
    // A float array is written but has no keyed read; of another kind, it reads as absent.
    EXPECT_EQ(TnCoderDecodeFloatForKey(coder(), key("rootObject.floats")), 0.0f);
}

TEST(TnCoder, NoneCoderGivesNeutralResults) {
    EXPECT_EQ(TnCoderCopyEncodedData(nullptr), nullptr);
    EXPECT_EQ(TnCoderCopyDecodedObject(nullptr), nullptr);
    TnCoderSetRootObject(nullptr, nullptr);
    TnCoderEncodeIntForKey(nullptr, 1, key("x"));
    TnCoderEncodeObjectForKey(nullptr, nullptr, key("x"));
    EXPECT_EQ(TnCoderDecodeIntForKey(nullptr, key("x")), 0);
    EXPECT_EQ(TnCoderCopyDecodedObjectForKey(nullptr, key("x")), nullptr);
    // The sentinel 5 shows that a none coder behaves like an absent field and does not write the
    // length.
    TnUInteger length = 5;
    EXPECT_EQ(TnCoderDecodeBytesForKey(nullptr, key("x"), &length), nullptr);
    EXPECT_EQ(TnCoderCopyDecodedObjectArrayForKey(nullptr, key("x"), &length), nullptr);
    EXPECT_EQ(length, 5u);
}

TEST(TnCoder, ForeignPointerIsWrittenAsNone) {
    // The first word is no valid object header, so the root has to be recognised as foreign and
    // left out, which gives the 48 bytes of a stream without entries.
    const uint64_t notAnObject[2] = {0x1234, 0};
    auto data = Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(notAnObject));
    EXPECT_EQ(TnDataGetLength(data.get()), 48u);
}

TEST(TnCoder, ZeroLengthBytesGiveNoneWithLengthZero) {
    auto empty = Retained<TnStringRef>::adopt(TnStringCreate());
    auto data = dataOf(encode(empty.get()));
    auto coder = Retained<TnCoderRef>::adopt(TnCoderCreateWithData(data.get()));
    auto decoded = adoptObject(TnCoderCopyDecodedObject(coder.get()));
    EXPECT_EQ(TnStringGetLength(tn::as<TnStringRef>(decoded.get())), 0u);
    // Starts at 99 so that the 0 checked below must have been written by the read. The entry
    // exists with length zero, hence a none pointer together with a written length.
    TnUInteger length = 99;
    EXPECT_EQ(TnCoderDecodeBytesForKey(coder.get(), key("rootObject.bytes"), &length), nullptr);
    EXPECT_EQ(length, 0u);
}

TEST(TnCoder, ClassWithoutEncodeIsAnnouncedAndDecodesWithoutFields) {
    auto object = adoptObject(TnRuntimeCreateInstanceWithTypeID(s_fieldlessClass.typeID));
    const Bytes stream = encode(object.get());
    StreamBuilder expected;
    // The expected stream holds the root's announcement with its type ID and no field entries,
    // which is enough for the decoder to create an instance.
    expected.object("rootObject", s_fieldlessClass.typeID);
    EXPECT_EQ(hex(withGoldenUUID(stream)), hex(expected.bytes));
    EXPECT_EQ(TnGetTypeID(decode(stream).get()), s_fieldlessClass.typeID);
}

TEST(TnCoder, ConstantStringIsWrittenAsItsOwnClassAndReadAsAString) {
    TnStringRef constant = TnConstStringCreateWithCString("k");
    const Bytes stream = encode(constant);
    // The root entry's type ID field, right after "rootObject" and code 2.
    const size_t typeIDOffset = 12 + 36 + 4 + 4 + 36 + 4 + 10 + 4;
    // The offset adds up to 110: 48 bytes of stream header, then the entry's 4-byte tag, 4-byte
    // length, 36-byte UUID, 4-byte key length, 10 bytes of "rootObject" and the 4-byte code. The
    // ID written there is 0, while decoding gives an ordinary string.
    EXPECT_EQ(tn::binary2::readInt32(stream, typeIDOffset), 0);
    auto decoded = decode(stream);
    EXPECT_EQ(TnGetTypeID(decoded.get()), TnStringGetTypeID());
    EXPECT_TRUE(TnEqual(decoded.get(), constant));
}

TEST(TnCoder, AutoreleasedVariantsLiveUntilThePoolDrains) {
    tn::AutoreleasePool pool;
    // The Get variants return objects that the pool owns, so nothing is adopted or released here
    // and the results must not be used beyond the pool's scope.
    TnDataRef data = TnCoderGetEncodedDataForRootObject(TnNumberWithDouble(2.5));
    ASSERT_NE(data, nullptr);
    EXPECT_NE(TnCoderGetEncodedDataForRootObjectWithType(TnNumberWithDouble(2.5), kTnCoderFormatBinary2),
              nullptr);
    auto* number = tn::as<TnNumberRef>(TnCoderGetDecodedObjectFromData(data));
    EXPECT_EQ(TnNumberGetDouble(number), 2.5);
    EXPECT_EQ(TnNumberGetNumberType(number), kTnNumberTypeDouble);
}

TEST(TnCoder, DecoderFromFile) {
    EXPECT_EQ(TnCoderCreateDecoderWithFilename(nullptr), nullptr);
    EXPECT_EQ(TnCoderCreateDecoderWithFilename(key("/nonexistent/stream")), nullptr);
    // Must be a writable array, since mkstemp replaces the six X characters with the name it
    // chose.
    char path[] = "/tmp/coder_stream_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const Bytes stream = readGolden("numbers");
    ASSERT_EQ(write(fd, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    close(fd);
    auto pathString = Retained<TnStringRef>::adopt(TnStringCreateWithCString(path));
    auto coder = Retained<TnCoderRef>::adopt(TnCoderCreateDecoderWithFilename(pathString.get()));
    // Removing the file before the check cleans up even if no coder was made, and it proves that
    // decoding no longer needs the path.
    unlink(path);
    ASSERT_TRUE(coder);
    auto decoded = adoptObject(TnCoderCopyDecodedObject(coder.get()));
    EXPECT_EQ(TnArrayGetCount(tn::as<TnArrayRef>(decoded.get())), 11u);
    // A decoder decodes again.
    auto again = adoptObject(TnCoderCopyDecodedObject(coder.get()));
    EXPECT_EQ(TnArrayGetCount(tn::as<TnArrayRef>(again.get())), 11u);
}

// ---- The core types' decoding rules, on crafted streams.

Bytes le32(uint32_t value) {
    // Lowest byte first, as number payloads are stored: 11 becomes 0B 00 00 00. The lengths in the
    // stream's own framing run the other way, highest byte first.
    return {std::byte(value & 0xFF), std::byte((value >> 8) & 0xFF), std::byte((value >> 16) & 0xFF),
            std::byte(value >> 24)};
}

struct CoreCase {
    const char* name;
    std::function<void(StreamBuilder&)> build;
    // What the root decodes to: -1 for none, otherwise its type ID, with an element count for collections.
    TnTypeID typeID;
    // Compared for arrays and dictionaries alone; in the other rows the 0 is a filler.
    uint32_t count;
};

// A full-sized number payload, so that the rows with a bad type fail because of the type and not
// the data.
const Bytes kEightBytes(8, std::byte{1});

// Each number row spoils a single field. The other rows show where a class has a default and where
// it gives up: strings and arrays without content decode as empty, whereas data and mapped data
// decode as none.
const CoreCase kCoreCases[] = {
    {"NumberTypeTooShort",
     [](StreamBuilder& s) {
         s.object("rootObject", 23)
             .raw("rootObject.type", {std::byte{4}, std::byte{0}, std::byte{0}})
             .raw("rootObject.data", kEightBytes);
     },
     -1, 0},
    {"NumberTypeEleven",
     [](StreamBuilder& s) {
         s.object("rootObject", 23).raw("rootObject.type", le32(11)).raw("rootObject.data", kEightBytes);
     },
     -1, 0},
    // Read unsigned: a kind with the top bit set is out of range, not negative.
    {"NumberTypeTopBitSet",
     [](StreamBuilder& s) {
         s.object("rootObject", 23)
             .raw("rootObject.type", le32(0x80000000))
             .raw("rootObject.data", kEightBytes);
     },
     -1, 0},
    {"NumberDataSevenBytes",
     [](StreamBuilder& s) {
         s.object("rootObject", 23)
             .raw("rootObject.type", le32(4))
             .raw("rootObject.data", Bytes(7, std::byte{1}));
     },
     -1, 0},
    {"DataWithoutBytes", [](StreamBuilder& s) { s.object("rootObject", 2); }, -1, 0},
    {"DataWithZeroBytes", [](StreamBuilder& s) { s.object("rootObject", 2).raw("rootObject.bytes", {}); }, -1,
     0},
    {"StringWithoutBytesIsEmpty", [](StreamBuilder& s) { s.object("rootObject", 1); }, 1, 0},
    {"ConstantStringIdIsAString", [](StreamBuilder& s) { s.object("rootObject", 0); }, 1, 0},
    {"ArrayWithoutObjectsIsEmpty", [](StreamBuilder& s) { s.object("rootObject", 6); }, 6, 0},
    {"DictionaryCountsDiffer",
     [](StreamBuilder& s) {
         // One key against two values: the whole dictionary is refused, not cut down to the pair
         // that would fit.
         s.object("rootObject", 7).array("rootObject.MapKeys", 1).array("rootObject.MapValues", 2);
         s.object("rootObject.MapKeys.0", 1);
         s.number("rootObject.MapValues.0").number("rootObject.MapValues.1");
     },
     -1, 0},
    {"DictionarySkipsPairsWithAnAbsentHalf",
     [](StreamBuilder& s) {
         // Both arrays announce two elements, but only the first value follows, so pair 1 has a
         // key without a value and the count is 1.
         s.object("rootObject", 7).array("rootObject.MapKeys", 2).array("rootObject.MapValues", 2);
         s.object("rootObject.MapKeys.0", 1).object("rootObject.MapKeys.1", 1);
         // The string b as two bytes, high byte first, and a closing zero byte. It keeps key 1
         // different from the empty key 0; with equal keys the count would be 1 even if the
         // incomplete pair were stored.
         s.raw("rootObject.MapKeys.1.bytes", {std::byte{0}, std::byte{'b'}, std::byte{0}});
         s.number("rootObject.MapValues.0");
     },
     7, 1},
    {"MappedDataWithoutFilename", [](StreamBuilder& s) { s.object("rootObject", 3); }, -1, 0},
};

class CoreDecoding : public ::testing::TestWithParam<CoreCase> {};

TEST_P(CoreDecoding, FollowsTheClassRules) {
    StreamBuilder s;
    GetParam().build(s);
    auto decoded = decode(s.bytes);
    if (GetParam().typeID == kTnTypeIDNone) {
        EXPECT_FALSE(decoded);
        return;
    }
    // Has to be fatal, because the casts below rely on the decoded object really being of the
    // expected class.
    ASSERT_EQ(TnGetTypeID(decoded.get()), GetParam().typeID);
    if (GetParam().typeID == TnArrayGetTypeID()) {
        EXPECT_EQ(TnArrayGetCount(tn::as<TnArrayRef>(decoded.get())), GetParam().count);
    }
    if (GetParam().typeID == TnDictionaryGetTypeID()) {
        EXPECT_EQ(TnDictionaryGetCount(tn::as<TnDictionaryRef>(decoded.get())), GetParam().count);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, CoreDecoding, ::testing::ValuesIn(kCoreCases),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
