// SPDX-License-Identifier: MIT
// BinaryCoder: the coder implementation of the first binary format, positional values without keys.
#include "Shared/BinaryCoder.h"

#include <cstring>

#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnRuntime.h>
#include "Shared/BinaryCoder2Format.h"
#include "Shared/TnCast.h"
#include "Shared/TnRuntimeInternal.h"

namespace tn {

namespace {

// "KSCB1000", no terminator, at offset 0 of every stream.
constexpr std::byte kMagic[8] = {std::byte{'K'}, std::byte{'S'}, std::byte{'C'}, std::byte{'B'},
                                 std::byte{'1'}, std::byte{'0'}, std::byte{'0'}, std::byte{'0'}};
constexpr size_t kMinimumStreamLength = 16;
constexpr size_t kHeaderSize = 8;

// Value type codes. The same numbers as the second format's entries, plus 1 for a none object.
enum Code : uint32_t {
    kCodeNoObject = 1,
    kCodeObject = 2,
    kCodeInteger = 3,
    kCodeBoolean = 4,
    kCodeFloat = 5,
    kCodeBytes = 6,
    kCodeObjectArray = 7,
    kCodeFloatArray = 8,
    kCodeDouble = 9,
};

constexpr int32_t kNoTypeID = -1;

// A type ID that names a class with a record in the runtime's table. Anything else (a negative ID, one
// at or above the registered count, a slot without a record) is no such class.
bool namesRegisteredClass(int32_t typeID) {
    return typeID >= 0 && _TnRuntimeGetClassDefinition(typeID) != nullptr;
}

} // namespace

BinaryCoder::~BinaryCoder() {
    m_position = 0;
}

// ---- Encoding.

bool BinaryCoder::beginEncoding(TnCoderRef) {
    m_position = 0;
    m_output.assign(std::begin(kMagic), std::end(kMagic));
    return true;
}

void BinaryCoder::endEncoding(TnCoderRef) {
    adoptData(TnDataCreateWithBytes(m_output.data(), static_cast<uint32_t>(m_output.size())));
}

void BinaryCoder::encodeObjectHeader(uint32_t code, int32_t typeID) {
    binary2::appendUInt32(m_output, code);
    binary2::appendInt32(m_output, typeID);
}

bool BinaryCoder::beginEncodingObject(TnCoderRef, TnTypeRef object, const char*) {
    // A none object still takes its place in the sequence, so that the values after it stay aligned.
    if (object)
        encodeObjectHeader(kCodeObject, __TnRuntimeGetTypeID(object));
    else
        encodeObjectHeader(kCodeNoObject, kNoTypeID);
    return true;
}

void BinaryCoder::endEncodingObject(TnCoderRef, TnTypeRef, const char*) {}

void BinaryCoder::encodeBytesForKey(TnCoderRef, const void* bytes, uint32_t length, const char*) {
    if (!bytes)
        length = 0;
    encodeObjectHeader(kCodeBytes, kNoTypeID);
    binary2::appendUInt32(m_output, length);
    binary2::appendRaw(m_output, bytes, length);
}

void BinaryCoder::encodeIntForKey(TnCoderRef, int32_t value, const char*) {
    encodeObjectHeader(kCodeInteger, kNoTypeID);
    binary2::appendInt32(m_output, value);
}

void BinaryCoder::encodeBoolForKey(TnCoderRef, uint8_t value, const char*) {
    encodeObjectHeader(kCodeBoolean, kNoTypeID);
    m_output.push_back(static_cast<std::byte>(value));
}

void BinaryCoder::encodeDoubleForKey(TnCoderRef, double value, const char*) {
    encodeObjectHeader(kCodeDouble, kNoTypeID);
    binary2::appendDouble(m_output, value);
}

void BinaryCoder::encodeFloatForKey(TnCoderRef, float value, const char*) {
    encodeObjectHeader(kCodeFloat, kNoTypeID);
    binary2::appendFloat(m_output, value);
}

void BinaryCoder::encodeFloatArrayForKey(TnCoderRef, const float* values, uint32_t count, const char*) {
    if (!values)
        count = 0;
    encodeObjectHeader(kCodeFloatArray, kNoTypeID);
    binary2::appendUInt32(m_output, count);
    for (uint32_t i = 0; i < count; ++i)
        binary2::appendFloat(m_output, values[i]);
}

void BinaryCoder::encodeObjectArrayForKey(TnCoderRef coder, const TnTypeRef* objects, uint32_t count,
                                          const char*) {
    if (!objects)
        count = 0;
    encodeObjectHeader(kCodeObjectArray, kNoTypeID);
    binary2::appendUInt32(m_output, count);
    for (uint32_t i = 0; i < count; ++i)
        encodeObjectForKey(coder, objects[i], "");
}

// ---- Decoding.

bool BinaryCoder::canDecodeBytes(std::span<const std::byte> bytes) {
    if (bytes.size() < kMinimumStreamLength || memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0)
        return false;
    const uint32_t code = *binary2::readUInt32(bytes, sizeof(kMagic));
    const int32_t typeID = *binary2::readInt32(bytes, sizeof(kMagic) + 4);
    return code >= kCodeNoObject && code <= kCodeDouble && namesRegisteredClass(typeID);
}

bool BinaryCoder::canDecodeData(TnDataRef data) {
    if (!tn::dynamicCast<TnDataRef>(data))
        return false;
    const uint32_t length = TnDataGetLength(data);
    if (length < kMinimumStreamLength)
        return false;
    const void* bytes = TnDataGetBytes(data);
    return bytes && canDecodeBytes({static_cast<const std::byte*>(bytes), length});
}

bool BinaryCoder::beginDecoding(TnCoderRef) {
    m_position = 0;
    m_input.clear();
    TnDataRef input = data();
    if (!tn::dynamicCast<TnDataRef>(input))
        return false;
    // One snapshot per decode: mapped data re-reads (and replaces) its buffer on every request.
    const uint32_t length = TnDataGetLength(input);
    const void* bytes = length >= sizeof(kMagic) ? TnDataGetBytes(input) : nullptr;
    if (!bytes || memcmp(bytes, kMagic, sizeof(kMagic)) != 0)
        return false;
    const auto* first = static_cast<const std::byte*>(bytes);
    m_input.assign(first, first + length);
    m_position = sizeof(kMagic);
    m_slotBudget = (m_input.size() - sizeof(kMagic)) / kHeaderSize;
    return true;
}

void BinaryCoder::endDecoding(TnCoderRef) {}

bool BinaryCoder::readBytes(void* destination, size_t size) {
    if (!destination || size > remaining())
        return false;
    if (size > 0)
        memcpy(destination, m_input.data() + m_position, size);
    m_position += static_cast<uint32_t>(size);
    return true;
}

bool BinaryCoder::skipBytes(size_t size) {
    if (size > remaining())
        return false;
    m_position += static_cast<uint32_t>(size);
    return true;
}

bool BinaryCoder::decodeObjectHeader(Header& header) {
    if (remaining() < kHeaderSize)
        return false;
    header.code = *binary2::readUInt32(m_input, m_position);
    header.typeID = *binary2::readInt32(m_input, m_position + 4);
    m_position += kHeaderSize;
    return true;
}

int32_t BinaryCoder::beginDecodingObject(TnCoderRef, const char*) {
    Header header;
    if (!decodeObjectHeader(header))
        return kNoTypeID;
    // Only an object value names a class; a none object, and any other value where an object belongs,
    // is no object.
    return header.code == kCodeObject ? header.typeID : kNoTypeID;
}

void BinaryCoder::endDecodingObject(TnCoderRef, TnTypeRef, const char*) {}

bool BinaryCoder::decodeIntForKey(TnCoderRef, int32_t* value, const char*) {
    Header header;
    if (!decodeObjectHeader(header) || remaining() < 4)
        return false;
    const int32_t decoded = *binary2::readInt32(m_input, m_position);
    m_position += 4;
    if (value)
        *value = decoded;
    return true;
}

bool BinaryCoder::decodeBoolForKey(TnCoderRef, uint8_t* value, const char*) {
    Header header;
    uint8_t decoded = 0;
    if (!decodeObjectHeader(header) || !readBytes(&decoded, 1))
        return false;
    if (value)
        *value = decoded;
    return true;
}

bool BinaryCoder::decodeFloatForKey(TnCoderRef, float* value, const char*) {
    Header header;
    if (!decodeObjectHeader(header) || remaining() < 4)
        return false;
    const float decoded = *binary2::readFloat(m_input, m_position);
    m_position += 4;
    if (value)
        *value = decoded;
    return true;
}

bool BinaryCoder::decodeDoubleForKey(TnCoderRef, double* value, const char*) {
    Header header;
    if (!decodeObjectHeader(header) || remaining() < 8)
        return false;
    const double decoded = *binary2::readDouble(m_input, m_position);
    m_position += 8;
    if (value)
        *value = decoded;
    return true;
}

bool BinaryCoder::decodeBytesForKey(TnCoderRef, void** bytes, uint32_t* length, const char*) {
    Header header;
    if (!decodeObjectHeader(header) || remaining() < 4)
        return false;
    const uint32_t n = *binary2::readUInt32(m_input, m_position);
    m_position += 4;
    // The length is checked against what remains before anything is allocated.
    if (n > remaining())
        return false;
    if (bytes && n > 0) {
        void* buffer = TnRuntimeCalloc(n, 1);
        if (!buffer)
            return false;
        (void)readBytes(buffer, n); // cannot fail: n was checked against what remains
        *bytes = buffer;
    } else {
        // Unread bytes still take their place: the next value starts after them.
        (void)skipBytes(n); // cannot fail, as above
    }
    if (length)
        *length = n;
    return true;
}

bool BinaryCoder::decodeObjectArrayForKey(TnCoderRef coder, TnTypeRef** objects, uint32_t* count,
                                          const char*) {
    Header header;
    if (!decodeObjectHeader(header) || remaining() < 4)
        return false;
    const uint32_t n = *binary2::readUInt32(m_input, m_position);
    m_position += 4;
    // Each element is at least a header; a count that the rest of the stream (or the stream as a whole,
    // with the elements of every array counted together) cannot hold is not allocated for.
    if (n > remaining() / kHeaderSize || n > m_slotBudget)
        return false;
    m_slotBudget -= n;
    if (n == 0) {
        if (count)
            *count = 0;
        return true;
    }
    auto* slots = static_cast<TnTypeRef*>(TnRuntimeCalloc(n, sizeof(TnTypeRef)));
    if (!slots)
        return false;
    for (uint32_t i = 0; i < n; ++i)
        slots[i] = copyDecodedObjectForKey(coder, "");
    if (objects) {
        *objects = slots;
    } else {
        // The elements were read all the same, so that the values after the array stay aligned.
        for (uint32_t i = 0; i < n; ++i)
            TnRelease(slots[i]);
        TnRuntimeDeallocate(&slots);
    }
    if (count)
        *count = n;
    return true;
}

std::unique_ptr<Coder> makeBinaryCoder() {
    return std::make_unique<BinaryCoder>();
}

} // namespace tn
