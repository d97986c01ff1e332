// SPDX-License-Identifier: MIT
// The coded forms of the core value types: the encode and createWithCoder operations of their classes.
#include "Shared/TnCoreCoding.h"

#include <bit>
#include <sys/stat.h>
#include <vector>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnArrayInternal.h"
#include "Shared/TnCast.h"
#include "Shared/TnCoderInternal.h"
#include "Shared/TnDataInternal.h"
#include "Shared/TnRuntimeInternal.h"

namespace tn {

namespace {

// String: "bytes", the text as UTF-16 big-endian code units and one zero byte; nothing for empty text.
constexpr const char* kStringBytesKey = "bytes";
// Number: "type" then "data", both raw little-endian bytes.
constexpr const char* kNumberTypeKey = "type";
constexpr const char* kNumberDataKey = "data";
constexpr uint32_t kNumberTypeSize = 4;
constexpr uint32_t kNumberDataSize = 8;
// Data: "bytes", raw.
constexpr const char* kDataBytesKey = "bytes";
// Mapped data: "filename", the path as a string object.
constexpr const char* kMappedDataFilenameKey = "filename";
// Array: "objects", the elements in order.
constexpr const char* kArrayObjectsKey = "objects";
// Dictionary: "MapKeys" then "MapValues", in the map's enumeration order.
constexpr const char* kDictionaryKeysKey = "MapKeys";
constexpr const char* kDictionaryValuesKey = "MapValues";

template <typename Unsigned> void storeLittleEndian(uint8_t* bytes, Unsigned value) {
    for (size_t i = 0; i < sizeof(Unsigned); ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <typename Unsigned> Unsigned loadLittleEndian(const uint8_t* bytes) {
    Unsigned value = 0;
    for (size_t i = 0; i < sizeof(Unsigned); ++i)
        value |= static_cast<Unsigned>(bytes[i]) << (8 * i);
    return value;
}

// A decoded object array: count new references (null slots for absent elements), released at scope end.
class DecodedObjects {
  public:
    DecodedObjects(TnCoderRef coder, const char* key) {
        m_found = decodeObjectArrayForKey(coder, key, &m_objects, &m_count);
    }
    ~DecodedObjects() {
        for (uint32_t i = 0; m_objects && i < m_count; ++i)
            TnRelease(m_objects[i]);
        TnRuntimeDeallocate(&m_objects);
    }
    DecodedObjects(const DecodedObjects&) = delete;
    DecodedObjects& operator=(const DecodedObjects&) = delete;
    bool found() const { return m_found; }
    uint32_t count() const { return m_objects ? m_count : 0; }
    TnTypeRef at(uint32_t index) const { return m_objects[index]; }

  private:
    TnTypeRef* m_objects = nullptr;
    uint32_t m_count = 0;
    bool m_found = false;
};

// The value field of a number as it is stored: a 64-bit integer (signed kinds sign-extended), 0 or 1 for
// a boolean, the IEEE-754 double for float and double numbers (a float widened).
uint64_t storedBits(TnNumberRef number) {
    switch (TnNumberGetNumberType(number)) {
    case kTnNumberTypeFloat:
    case kTnNumberTypeDouble:
        return std::bit_cast<uint64_t>(TnNumberGetDouble(number));
    case kTnNumberTypeBoolean:
        return TnNumberGetBoolean(number) ? 1 : 0;
    case kTnNumberTypeUInt8:
    case kTnNumberTypeUInt16:
    case kTnNumberTypeUInt32:
    case kTnNumberTypeUInt64:
        return TnNumberGetUInt64(number);
    default:
        return static_cast<uint64_t>(TnNumberGetInt64(number));
    }
}

TnNumberRef numberFromStoredBits(uint32_t type, uint64_t bits) {
    switch (type) {
    case kTnNumberTypeInt8:
        return TnNumberCreateWithInt8(static_cast<int8_t>(bits));
    case kTnNumberTypeUInt8:
        return TnNumberCreateWithUInt8(static_cast<uint8_t>(bits));
    case kTnNumberTypeInt16:
        return TnNumberCreateWithInt16(static_cast<int16_t>(bits));
    case kTnNumberTypeUInt16:
        return TnNumberCreateWithUInt16(static_cast<uint16_t>(bits));
    case kTnNumberTypeInt32:
        return TnNumberCreateWithInt32(static_cast<int32_t>(bits));
    case kTnNumberTypeUInt32:
        return TnNumberCreateWithUInt32(static_cast<uint32_t>(bits));
    case kTnNumberTypeInt64:
        return TnNumberCreateWithInt64(static_cast<int64_t>(bits));
    case kTnNumberTypeUInt64:
        return TnNumberCreateWithUInt64(bits);
    case kTnNumberTypeFloat:
        return TnNumberCreateWithFloat(static_cast<float>(std::bit_cast<double>(bits)));
    case kTnNumberTypeDouble:
        return TnNumberCreateWithDouble(std::bit_cast<double>(bits));
    case kTnNumberTypeBoolean:
        return TnNumberCreateWithBoolean(static_cast<TnBool>(bits & 0xFF));
    default:
        return nullptr;
    }
}

bool isRegularFile(const char* path) {
    struct stat status;
    return path && stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

void stringEncode(TnTypeRef object, TnCoderRef coder) {
    auto string = tn::dynamicCast<TnStringRef>(object);
    if (!string)
        return;
    const uint32_t length = TnStringGetLength(string);
    const TnUniChar* units = length ? TnStringGetCharacters(string) : nullptr;
    std::vector<uint8_t> bytes;
    if (units) {
        bytes.reserve(2 * static_cast<size_t>(length) + 1);
        for (uint32_t i = 0; i < length; ++i) {
            bytes.push_back(static_cast<uint8_t>(units[i] >> 8));
            bytes.push_back(static_cast<uint8_t>(units[i] & 0xFF));
        }
        bytes.push_back(0);
    }
    encodeBytesForKey(coder, bytes.data(), static_cast<uint32_t>(bytes.size()), kStringBytesKey);
}

TnTypeRef stringCreateWithCoder(TnCoderRef coder) {
    DecodedBytes bytes(coder, kStringBytesKey);
    if (!bytes.found() || bytes.length() == 0)
        return TnStringCreate();
    // The final odd byte is the terminator, not part of the text.
    return TnStringCreateWithBytes(bytes.bytes(), bytes.length() & ~1u, kTnStringEncodingUTF16BE);
}

void numberEncode(TnTypeRef object, TnCoderRef coder) {
    auto number = tn::dynamicCast<TnNumberRef>(object);
    if (!number)
        return;
    uint8_t type[kNumberTypeSize];
    uint8_t data[kNumberDataSize];
    storeLittleEndian(type, static_cast<uint32_t>(TnNumberGetNumberType(number)));
    storeLittleEndian(data, storedBits(number));
    encodeBytesForKey(coder, type, sizeof type, kNumberTypeKey);
    encodeBytesForKey(coder, data, sizeof data, kNumberDataKey);
}

TnTypeRef numberCreateWithCoder(TnCoderRef coder) {
    DecodedBytes type(coder, kNumberTypeKey);
    if (!type.found() || type.length() != kNumberTypeSize)
        return nullptr;
    DecodedBytes data(coder, kNumberDataKey);
    if (!data.found() || data.length() != kNumberDataSize)
        return nullptr;
    // Unsigned, so that a kind with its top bit set is out of range rather than negative.
    return numberFromStoredBits(loadLittleEndian<uint32_t>(type.bytes()),
                                loadLittleEndian<uint64_t>(data.bytes()));
}

void dataEncode(TnTypeRef object, TnCoderRef coder) {
    auto data = tn::dynamicCast<TnDataRef>(object);
    if (!data)
        return;
    const uint32_t length = TnDataGetLength(data);
    encodeBytesForKey(coder, length ? TnDataGetBytes(data) : nullptr, length, kDataBytesKey);
}

TnTypeRef dataCreateWithCoder(TnCoderRef coder) {
    DecodedBytes bytes(coder, kDataBytesKey);
    if (!bytes.found() || bytes.length() == 0)
        return nullptr;
    return TnDataCreateWithBytes(bytes.bytes(), bytes.length());
}

void mappedDataEncode(TnTypeRef object, TnCoderRef coder) {
    TnMappedDataRef mapped = asMappedData(object);
    const char* path = mapped ? mappedDataPath(mapped) : nullptr;
    if (!path)
        return;
    auto filename = Retained<TnStringRef>::adopt(TnStringCreateWithCString(path));
    encodeObjectForKey(coder, filename.get(), kMappedDataFilenameKey);
}

TnTypeRef mappedDataCreateWithCoder(TnCoderRef coder) {
    auto filename = Retained<TnTypeRef>::adopt(copyDecodedObjectForKey(coder, kMappedDataFilenameKey));
    auto path = tn::dynamicCast<TnStringRef>(filename.get());
    if (!path)
        return nullptr;
    // A path named by another process's stream is never opened: it could name a FIFO (blocking this
    // thread), a device or a private file. From the application's own streams only regular files map.
    if (coderStreamOrigin(coder) != StreamOrigin::Application || !isRegularFile(TnStringGetCString(path)))
        return nullptr;
    return TnDataCreateWithMappedFileAtPath(path);
}

void arrayEncode(TnTypeRef object, TnCoderRef coder) {
    auto array = tn::dynamicCast<TnArrayRef>(object);
    if (!array)
        return;
    const uint32_t count = TnArrayGetCount(array);
    std::vector<TnTypeRef> elements(count);
    for (uint32_t i = 0; i < count; ++i)
        elements[i] = TnArrayGetValueAtIndex(array, i);
    encodeObjectArrayForKey(coder, elements.data(), count, kArrayObjectsKey);
}

TnTypeRef arrayCreateWithCoder(TnCoderRef coder) {
    // The elements go straight into the array, which is sized once for all of them.
    class ArrayFiller final : public ObjectArraySink {
      public:
        explicit ArrayFiller(TnArrayRef array) : m_array(array) {}
        bool begin(uint32_t count) override { return arrayReserve(m_array, count); }
        void element(TnTypeRef object) override {
            if (object)
                arrayAppendAdopted(m_array, object);
        }

      private:
        TnArrayRef m_array;
    };
    auto array = Retained<TnArrayRef>::adopt(TnArrayCreate());
    if (!array)
        return nullptr;
    ArrayFiller filler(array.get());
    (void)decodeObjectArrayElements(coder, kArrayObjectsKey, filler);
    return array.leak();
}

void dictionaryEncode(TnTypeRef object, TnCoderRef coder) {
    auto dictionary = tn::dynamicCast<TnDictionaryRef>(object);
    if (!dictionary)
        return;
    auto keys = Retained<TnArrayRef>::adopt(TnDictionaryCopyAllKeys(dictionary));
    auto values = Retained<TnArrayRef>::adopt(TnDictionaryCopyAllValues(dictionary));
    const uint32_t count = TnArrayGetCount(keys.get());
    if (TnArrayGetCount(values.get()) != count)
        return;
    std::vector<TnTypeRef> keyObjects(count);
    std::vector<TnTypeRef> valueObjects(count);
    for (uint32_t i = 0; i < count; ++i) {
        keyObjects[i] = TnArrayGetValueAtIndex(keys.get(), i);
        valueObjects[i] = TnArrayGetValueAtIndex(values.get(), i);
    }
    encodeObjectArrayForKey(coder, keyObjects.data(), count, kDictionaryKeysKey);
    encodeObjectArrayForKey(coder, valueObjects.data(), count, kDictionaryValuesKey);
}

TnTypeRef dictionaryCreateWithCoder(TnCoderRef coder) {
    auto dictionary = Retained<TnDictionaryRef>::adopt(TnDictionaryCreate());
    if (!dictionary)
        return nullptr;
    DecodedObjects keys(coder, kDictionaryKeysKey);
    DecodedObjects values(coder, kDictionaryValuesKey);
    // Keys and values pair up by position; counts that differ mean the stream is malformed.
    if (keys.count() != values.count())
        return nullptr;
    for (uint32_t i = 0; i < keys.count(); ++i) {
        if (keys.at(i) && values.at(i))
            TnDictionarySetObjectForKey(dictionary.get(), values.at(i), keys.at(i));
    }
    return dictionary.leak();
}

} // namespace tn
