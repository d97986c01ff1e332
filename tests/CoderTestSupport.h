// SPDX-License-Identifier: MIT
// Test helpers for the coder: golden streams in their hand-written notation, and a record class.
#pragma once

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/AutoreleasePool.h"
#include "Shared/BinaryCoder2Format.h"
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnCoderInternal.h"
#include "TestEnvironment.h"

namespace coder_test {

using Bytes = std::vector<std::byte>;

// The UUID written into every golden stream.
inline constexpr std::string_view kGoldenUUID = "0123ABCD-4567-89EF-0123-456789ABCDEF";
// withGoldenUUID reads the stream's UUID as plain text from bytes 12 to 47, so this must stay in
// step with where appendStreamHeader puts it.
inline constexpr size_t kStreamUUIDOffset = 12;
inline constexpr size_t kUUIDTextLength = 36;

// Parses the notation of tests/data/binary_coder*/README: hex byte pairs, "ASCII text", {UUID}, # comments.
inline Bytes parseGolden(std::string_view text) {
    Bytes out;
    // Takes either case: 'c' becomes 'C' - 'A' + 10 = 12. Both characters of a pair must be hex
    // digits.
    auto hexValue = [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    };
    // The loop has no increment of its own, because each branch moves i past what it consumed.
    // Quotes and comments are recognised before hex digits, so the letters A to F inside them are
    // not read as bytes.
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n')
                ++i;
        } else if (c == '"') {
            // There are no escapes: the text runs to the next double quote, and a '#' or a brace
            // inside it is literal.
            const size_t end = text.find('"', i + 1);
            for (size_t j = i + 1; j < end; ++j)
                out.push_back(static_cast<std::byte>(text[j]));
            i = end + 1;
        } else if (text.substr(i, 6) == "{UUID}") {
            // Adds just the 36 characters, with no length or terminator; a golden that needs a
            // length field spells it out in hex.
            for (char u : kGoldenUUID)
                out.push_back(static_cast<std::byte>(u));
            i += 6;
        } else if (std::isxdigit(static_cast<unsigned char>(c))) {
            // The first digit is the high half: "CA" gives 12 * 16 + 10 = 202, the byte 0xCA.
            out.push_back(static_cast<std::byte>(hexValue(c) * 16 + hexValue(text[i + 1])));
            i += 2;
        } else {
            // Anything else, such as blanks and line ends, merely separates items.
            ++i;
        }
    }
    return out;
}

// A golden stream of tests/data/<folder>, one folder per format.
inline Bytes readGolden(const std::string& name, const std::string& folder = "binary_coder2") {
    const char* dir = std::getenv("TN_TEST_DATA");
    std::ifstream file(std::string(dir ? dir : "tests/data") + "/" + folder + "/" + name + ".hex");
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void. A missing file
    // records a failure and then yields empty bytes.
    EXPECT_TRUE(file.good()) << "missing golden " << name;
    std::stringstream content;
    content << file.rdbuf();
    return parseGolden(content.str());
}

// Returns a copy, so the result stays valid after the data object is released. Empty data gives an
// empty vector.
inline Bytes bytesOf(TnDataRef data) {
    const uint32_t length = TnDataGetLength(data);
    const auto* first = static_cast<const std::byte*>(length ? TnDataGetBytes(data) : nullptr);
    return first ? Bytes(first, first + length) : Bytes();
}

// The empty case has its own creation call, because data() of an empty vector may be null.
inline tn::Retained<TnDataRef> dataOf(const Bytes& bytes) {
    return bytes.empty() ? tn::Retained<TnDataRef>::adopt(TnDataCreate())
                         : tn::Retained<TnDataRef>::adopt(TnDataCreateWithBytes(bytes.data(), bytes.size()));
}

// Accepts the 8-4-4-4-12 layout with upper-case digits only; the same UUID in lower case is
// rejected.
inline bool isCanonicalUUID(std::string_view text) {
    if (text.size() != kUUIDTextLength)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (hyphen ? c != '-' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// The stream with its own UUID (checked to be a canonical one) replaced by the golden UUID wherever it
// occurs, so that an encoder's output can be compared with a golden stream.
inline Bytes withGoldenUUID(Bytes stream) {
    if (stream.size() < kStreamUUIDOffset + kUUIDTextLength) {
        ADD_FAILURE() << "stream too short for a UUID";
        return stream;
    }
    // This has to be a copy: the loop below overwrites the bytes at offset 12, and a view of them
    // would then hold the golden UUID and miss the later occurrences.
    const std::string uuid(reinterpret_cast<const char*>(stream.data()) + kStreamUUIDOffset, kUUIDTextLength);
    EXPECT_TRUE(isCanonicalUUID(uuid)) << uuid;
    // Tries each byte offset, as entries have no fixed alignment. Both UUIDs are 36 characters
    // long, so replacing one leaves all lengths and positions in the stream unchanged.
    for (size_t i = 0; i + kUUIDTextLength <= stream.size(); ++i) {
        if (memcmp(stream.data() + i, uuid.data(), kUUIDTextLength) == 0)
            memcpy(stream.data() + i, kGoldenUUID.data(), kUUIDTextLength);
    }
    return stream;
}

inline std::string hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::byte b : bytes) {
        out.push_back(kDigits[std::to_integer<int>(b) >> 4]);
        out.push_back(kDigits[std::to_integer<int>(b) & 15]);
    }
    return out;
}

// Crafted streams, built entry by entry with the format's writer.
struct StreamBuilder {
    std::string uuid = std::string(kGoldenUUID);
    Bytes bytes;
    // The default member initialisers run before this body, so uuid is already set when the header
    // is written.
    StreamBuilder() { tn::binary2::appendStreamHeader(bytes, uuid); }
    explicit StreamBuilder(std::string streamUUID) : uuid(std::move(streamUUID)) {
        tn::binary2::appendStreamHeader(bytes, uuid);
    }
    // The code is a plain number, so a test can also write one that EntryCode does not name. Every
    // entry repeats the builder's uuid, and returning the builder lets calls be chained.
    StreamBuilder& header(std::string_view path, uint32_t code, int32_t typeID) {
        tn::binary2::appendEntryHeader(bytes, uuid, path, static_cast<tn::binary2::EntryCode>(code), typeID);
        return *this;
    }
    // Writes the entry header alone; the object's fields follow as entries with their own paths.
    StreamBuilder& object(std::string_view path, int32_t typeID) { return header(path, 2, typeID); }
    StreamBuilder& integer(std::string_view path, int32_t value) {
        header(path, 3, -1);
        tn::binary2::appendInt32(bytes, value);
        return *this;
    }
    StreamBuilder& raw(std::string_view path, const Bytes& payload) {
        header(path, 6, -1);
        tn::binary2::appendUInt32(bytes, static_cast<uint32_t>(payload.size()));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return *this;
    }
    // Writes only the count. The caller adds the elements, and nothing here checks that their
    // number agrees with it.
    StreamBuilder& array(std::string_view path, uint32_t count) {
        header(path, 7, -1);
        tn::binary2::appendUInt32(bytes, count);
        return *this;
    }
    // A number 7 as the element at path (type Int32).
    StreamBuilder& number(const std::string& path) {
        object(path, 23);
        // The payloads are laid out lowest byte first. The type is 4 (kTnNumberTypeInt32) in four
        // bytes, while the value takes eight bytes although its type is 32 bits wide.
        raw(path + ".type", {std::byte{4}, std::byte{0}, std::byte{0}, std::byte{0}});
        return raw(path + ".data", Bytes{std::byte{7}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0},
                                         std::byte{0}, std::byte{0}, std::byte{0}});
    }
};

// ---- A record class with a field of every kind, registered by the tests as the first class after the
// ---- library's own (type ID 26). It encodes through the coder's internal keyed operations.

struct TestRecord {
    // Must stay the first member: the runtime finds its header at the start of every instance.
    TnRuntimeBase base;
    int32_t i;
    uint8_t b;
    float f;
    double d;
    // An owned reference or null, released by testRecordTerm, as are child and the first kidCount
    // entries of kids.
    TnDataRef raw;
    float floats[4];
    // At most 4, because encoding reads this many elements of floats.
    uint32_t floatCount;
    TnTypeRef child;
    TnTypeRef kids[4];
    uint32_t kidCount;
    // The result of decoding "kids", kept because a kidCount of 0 alone does not tell whether the
    // decode succeeded.
    bool kidsPresent;
    // Which of i, b, f, d were present when decoded (bits 0 to 3).
    unsigned present;
};

// Depends on registration order: another class registered earlier would shift it, and
// registerTestClasses would then fail.
inline constexpr TnTypeID kTestRecordTypeID = 26;

// Also works on a partly filled record, since instances start zero-filled and TnRelease ignores
// null.
inline void testRecordTerm(TnTypeRef obj) {
    auto* record = tn::as<TestRecord*>(obj);
    TnRelease(record->raw);
    TnRelease(record->child);
    for (uint32_t k = 0; k < record->kidCount; ++k)
        TnRelease(record->kids[k]);
}

inline void testRecordEncode(TnTypeRef obj, TnCoderRef coder) {
    auto* record = static_cast<const TestRecord*>(obj);
    tn::Coder* impl = tn::coderImplementation(coder);
    impl->encodeIntForKey(coder, record->i, "i");
    impl->encodeBoolForKey(coder, record->b, "b");
    impl->encodeFloatForKey(coder, record->f, "f");
    impl->encodeDoubleForKey(coder, record->d, "d");
    const uint32_t rawLength = TnDataGetLength(record->raw);
    tn::encodeBytesForKey(coder, rawLength ? TnDataGetBytes(record->raw) : nullptr, rawLength, "raw");
    impl->encodeFloatArrayForKey(coder, record->floats, record->floatCount, "floats");
    tn::encodeObjectForKey(coder, record->child, "child");
    tn::encodeObjectArrayForKey(coder, record->kids, record->kidCount, "kids");
}

// Keys must match those in testRecordEncode. A field that is not decoded keeps the zero of the new
// instance.
inline TnTypeRef testRecordCreateWithCoder(TnCoderRef coder) {
    auto* record = tn::as<TestRecord*>(TnRuntimeCreateInstanceWithTypeID(kTestRecordTypeID));
    tn::Coder* impl = tn::coderImplementation(coder);
    // The bits tell a decoded 0 from a missing value: with only i and f found, present is 1 | 4 =
    // 5.
    if (impl->decodeIntForKey(coder, &record->i, "i"))
        record->present |= 1;
    if (impl->decodeBoolForKey(coder, &record->b, "b"))
        record->present |= 2;
    if (impl->decodeFloatForKey(coder, &record->f, "f"))
        record->present |= 4;
    if (impl->decodeDoubleForKey(coder, &record->d, "d"))
        record->present |= 8;
    void* raw = nullptr;
    uint32_t rawLength = 0;
    if (tn::decodeBytesForKey(coder, "raw", &raw, &rawLength) && raw)
        record->raw = TnDataCreateWithBytes(raw, rawLength);
    // Runs whether or not the decode succeeded, so the buffer is freed on both paths.
    TnRuntimeDeallocate(&raw);
    // The reference is already +1, so it is stored without a retain.
    record->child = tn::copyDecodedObjectForKey(coder, "child");
    TnTypeRef* kids = nullptr;
    uint32_t kidCount = 0;
    record->kidsPresent = tn::decodeObjectArrayForKey(coder, "kids", &kids, &kidCount);
    // The decoded array carries one reference per element. The first four move into the record and
    // the rest are released: of six kids, 0 to 3 are kept, 4 and 5 dropped.
    for (uint32_t k = 0; k < kidCount; ++k) {
        if (k < 4 && kids)
            record->kids[record->kidCount++] = kids[k];
        else if (kids)
            TnRelease(kids[k]);
    }
    // Frees the array alone; its references were moved or released above.
    TnRuntimeDeallocate(&kids);
    return record;
}

// Writable, because registration stores the type ID in it, and inline, so that all translation
// units share one record.
inline TnRuntimeClassDefinition s_testRecordClass = {
    0,       "TestRecordRef", sizeof(TestRecord), nullptr,
    nullptr, nullptr,         testRecordTerm,     nullptr,
    nullptr, nullptr,         testRecordEncode,   testRecordCreateWithCoder,
    nullptr};

// A class that is announced by its header but writes no fields, and builds an instance from none.
struct Fieldless {
    TnRuntimeBase base;
};
// Declared ahead because the record names this function and the function reads the record's
// typeID.
inline TnTypeRef fieldlessCreateWithCoder(TnCoderRef);
inline TnRuntimeClassDefinition s_fieldlessClass = {
    0,       "FieldlessRef", sizeof(Fieldless),        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,        fieldlessCreateWithCoder, nullptr};
inline TnTypeRef fieldlessCreateWithCoder(TnCoderRef) {
    // The ID is valid only after registerTestClasses has run.
    return TnRuntimeCreateInstanceWithTypeID(s_fieldlessClass.typeID);
}

inline tn::Retained<TnTypeRef> adoptObject(TnTypeRef object) {
    return tn::Retained<TnTypeRef>::adopt(object);
}

// Golden trees shared by the binary formats: a number of every kind, and a dictionary holding every
// core type.
inline tn::Retained<TnTypeRef> makeNumbers() {
    // Holds the autoreleased numbers until return. The array is a +1 reference outside the pool,
    // so it outlives it.
    tn::AutoreleasePool pool;
    auto array = tn::Retained<TnArrayRef>::adopt(TnArrayCreate());
    // Listed in the order of the type values 0 to 10. Changing a value or the order changes the
    // encoded stream, so the goldens would have to follow.
    const TnNumberRef numbers[] = {
        TnNumberWithInt8(-1),         TnNumberWithUInt8(200),         TnNumberWithInt16(-300),
        TnNumberWithUInt16(65535),    TnNumberWithInt32(-2),          TnNumberWithUInt32(4294967295u),
        TnNumberWithInt64(INT64_MIN), TnNumberWithUInt64(UINT64_MAX), TnNumberWithFloat(1.5f),
        TnNumberWithDouble(-0.1),     TnNumberWithBoolean(1),
    };
    for (TnNumberRef number : numbers)
        TnArrayAppendValue(array.get(), number);
    // leak hands the +1 to the new handle without touching the count.
    return adoptObject(array.leak());
}

inline tn::Retained<TnTypeRef> makeDictionary() {
    tn::AutoreleasePool pool;
    const uint8_t cafe[] = {0xCA, 0xFE};
    auto values = tn::Retained<TnArrayRef>::adopt(TnArrayCreate());
    TnArrayAppendValue(values.get(), TnNumberWithInt32(5));
    // The literal must reach the call as UTF-8 (bytes C3 A9); invalid UTF-8 would give an empty
    // string.
    TnArrayAppendValue(values.get(), TnStringWithCString("\u00E9"));
    TnArrayAppendValue(values.get(), TnDataWithBytes(cafe, sizeof cafe));
    TnArrayAppendValue(values.get(), TnDictionary());
    auto dictionary = tn::Retained<TnDictionaryRef>::adopt(TnDictionaryCreate());
    TnDictionarySetObjectForKey(dictionary.get(), values.get(), TnStringWithCString("k"));
    return adoptObject(dictionary.leak());
}

// Registers the test classes: a set-up step of the programs that use them
// (tn::test::addSetUpStep(registerTestClasses)).
inline void registerTestClasses() {
    // The record class goes first to receive ID 26. Run this once per process: registering again
    // would give a new ID and fail here.
    ASSERT_EQ(TnRuntimeRegisterClass(&s_testRecordClass), kTestRecordTypeID);
    ASSERT_NE(TnRuntimeRegisterClass(&s_fieldlessClass), kTnTypeIDNone);
}

// The caller owns the +1 result, whose fields are all zero.
inline TestRecord* newTestRecord() {
    return tn::as<TestRecord*>(TnRuntimeCreateInstanceWithTypeID(kTestRecordTypeID));
}

// Borrowed from obj, so it is valid only while obj lives; null for an object of another type.
inline const TestRecord* asTestRecord(TnTypeRef obj) {
    return TnGetTypeID(obj) == kTestRecordTypeID ? static_cast<const TestRecord*>(obj) : nullptr;
}

inline tn::Retained<TnTypeRef> decode(const Bytes& bytes) {
    auto data = dataOf(bytes);
    return tn::Retained<TnTypeRef>::adopt(TnCoderCopyDecodedObjectFromData(data.get()));
}

// When no data is produced the result is empty bytes, so a test sees a failed encoding as an empty
// stream.
inline Bytes encode(TnTypeRef root) {
    auto data = tn::Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(root));
    return data ? bytesOf(data.get()) : Bytes();
}

} // namespace coder_test
