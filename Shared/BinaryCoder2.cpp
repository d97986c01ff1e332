// SPDX-License-Identifier: MIT
// BinaryCoder2: the coder implementation of the second binary format, the default and the wire format.
#include "Shared/BinaryCoder2.h"

#include <charconv>
#include <cstring>

#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnRuntime.h>
#include "Shared/Platform.h"
#include "Shared/TnCast.h"
#include "Shared/TnDataInternal.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnRuntimeInternal.h"

namespace tn {

namespace {

using binary2::EntryCode;

// Room for a small record without regrowing; larger streams double from here.
constexpr size_t kInitialOutputCapacity = 4096;

// The platform's canonical UUID text: 36 upper-case hexadecimal digits and hyphens, 8-4-4-4-12.
std::string freshUUIDText() {
    char text[37] = {};
    (void)TenvarDevice::CreateUniqueIdentifier(text, sizeof text); // 37 bytes always hold one
    return std::string(text, 36);
}

// Element keys of an object array: the index as an unsigned decimal number.
struct IndexKey {
    explicit IndexKey(uint32_t index) {
        auto result = std::to_chars(m_text, m_text + sizeof(m_text) - 1, index);
        *result.ptr = '\0';
    }
    const char* c_str() const { return m_text; }

  private:
    char m_text[11]; // 4294967295 and its terminator
};

std::string_view keyOf(const char* key) {
    return key ? std::string_view(key) : std::string_view();
}

} // namespace

// The UUID is made when a stream begins: an encoder takes a fresh one, a decoder the stream's own.
BinaryCoder2::BinaryCoder2() = default;

BinaryCoder2::~BinaryCoder2() {
    releaseInput();
    m_coderUUID.clear();
    m_keyStack.clear();
}

// ---- Key stack.

void BinaryCoder2::pushKey(std::string_view key) {
    TN_LOG_RUNTIME("PUSH: %.*s\n", static_cast<int>(key.size()), key.data());
    if (!m_keyStack.empty())
        m_keyPath.push_back('.');
    m_keyStack.push_back(m_keyPath.size());
    m_keyPath.append(key);
}

void BinaryCoder2::popKey() {
    if (m_keyStack.empty())
        return;
    TN_LOG_RUNTIME("POP: %s\n", m_keyPath.c_str() + m_keyStack.back());
    const size_t keyStart = m_keyStack.back();
    m_keyStack.pop_back();
    // Drop the key and the dot that joined it to the path before it.
    m_keyPath.resize(m_keyStack.empty() ? 0 : keyStart - 1);
}

void BinaryCoder2::openNode(const binary2::EntryInfo* entry, const char* key) {
    TN_LOG_RUNTIME("PUSH: %s\n", key ? key : "");
    m_openNodes.push_back(m_keyMap->nodeOf(entry));
}

void BinaryCoder2::closeNode(const char* key) {
    if (m_openNodes.empty())
        return;
    TN_LOG_RUNTIME("POP: %s\n", key ? key : "");
    m_openNodes.pop_back();
}

const std::string& BinaryCoder2::keyPathFor(std::string_view key) {
    m_scratchPath.assign(m_keyPath);
    if (!m_keyStack.empty())
        m_scratchPath.push_back('.');
    m_scratchPath.append(key);
    return m_scratchPath;
}

// ---- Encoding.

bool BinaryCoder2::beginEncoding(TnCoderRef) {
    // A fresh UUID for every stream: a stream this encoder wrote earlier, carried as bytes inside this
    // one, must not have its entries taken for this stream's.
    m_coderUUID = freshUUIDText();
    m_keyStack.clear();
    m_keyPath.clear();
    m_output.reset(kInitialOutputCapacity);
    binary2::appendStreamHeader(m_output, m_coderUUID);
    return true;
}

void BinaryCoder2::endEncoding(TnCoderRef) {
    // The buffer becomes the data's own; a stream that outgrew what the format can address (or memory)
    // gives no data rather than a cut one.
    if (m_output.failed())
        TN_LOG_ERROR("BinaryCoder2 - the stream does not fit in %u bytes or in memory\n", UINT32_MAX);
    adoptData(m_output.takeData());
}

TnDataRef BinaryCoder2::copyEncodedData(TnCoderRef) {
    return takeData();
}

void BinaryCoder2::encodeObjectHeader(EntryCode code, int32_t typeID, std::string_view key) {
    // Object and object-array entries have pushed their key already, so their path is the open path;
    // every other entry's is the open path, ".", and its key (the key alone outside the root).
    const bool opensKey = code == EntryCode::Object || code == EntryCode::ObjectArray;
    if (::tn::logWouldWrite(kTnLogLevelRuntime)) {
        const std::string& path = opensKey ? m_keyPath : keyPathFor(key);
        TnLogWithLevel(kTnLogLevelRuntime, "Encoding object header { coderUUID=%s, keyPath: %s\n",
                       m_coderUUID.c_str(), path.c_str());
    }
    if (opensKey)
        binary2::appendEntryHeader(m_output, m_coderUUID, m_keyPath, false, {}, code, typeID);
    else
        binary2::appendEntryHeader(m_output, m_coderUUID, m_keyPath, !m_keyStack.empty(), key, code, typeID);
}

bool BinaryCoder2::beginEncodingObject(TnCoderRef, TnTypeRef object, const char* key) {
    if (!object)
        return false;
    pushKey(keyOf(key));
    encodeObjectHeader(EntryCode::Object, __TnRuntimeGetTypeID(object), keyOf(key));
    return true;
}

void BinaryCoder2::endEncodingObject(TnCoderRef, TnTypeRef, const char*) {
    popKey();
}

void BinaryCoder2::encodeBytesForKey(TnCoderRef, const void* bytes, uint32_t length, const char* key) {
    if (!bytes)
        length = 0;
    encodeObjectHeader(EntryCode::Bytes, binary2::kNoTypeID, keyOf(key));
    binary2::appendUInt32(m_output, length);
    binary2::appendRaw(m_output, bytes, length);
}

void BinaryCoder2::encodeIntForKey(TnCoderRef, int32_t value, const char* key) {
    encodeObjectHeader(EntryCode::Integer, binary2::kNoTypeID, keyOf(key));
    binary2::appendInt32(m_output, value);
}

void BinaryCoder2::encodeBoolForKey(TnCoderRef, uint8_t value, const char* key) {
    encodeObjectHeader(EntryCode::Boolean, binary2::kNoTypeID, keyOf(key));
    const auto byte = static_cast<std::byte>(value);
    binary2::appendRaw(m_output, &byte, 1);
}

void BinaryCoder2::encodeDoubleForKey(TnCoderRef, double value, const char* key) {
    encodeObjectHeader(EntryCode::Double, binary2::kNoTypeID, keyOf(key));
    binary2::appendDouble(m_output, value);
}

void BinaryCoder2::encodeFloatForKey(TnCoderRef, float value, const char* key) {
    encodeObjectHeader(EntryCode::Float, binary2::kNoTypeID, keyOf(key));
    binary2::appendFloat(m_output, value);
}

void BinaryCoder2::encodeFloatArrayForKey(TnCoderRef, const float* values, uint32_t count, const char* key) {
    if (!values)
        count = 0;
    encodeObjectHeader(EntryCode::FloatArray, binary2::kNoTypeID, keyOf(key));
    binary2::appendUInt32(m_output, count);
    for (uint32_t i = 0; i < count; ++i)
        binary2::appendFloat(m_output, values[i]);
}

void BinaryCoder2::encodeObjectArrayForKey(TnCoderRef coder, const TnTypeRef* objects, uint32_t count,
                                           const char* key) {
    if (!objects)
        count = 0;
    pushKey(keyOf(key));
    encodeObjectHeader(EntryCode::ObjectArray, binary2::kNoTypeID, keyOf(key));
    binary2::appendUInt32(m_output, count);
    for (uint32_t i = 0; i < count; ++i)
        encodeObjectForKey(coder, objects[i], IndexKey(i).c_str());
    popKey();
}

// ---- Decoding.

bool BinaryCoder2::canDecodeBytes(binary2::ByteSpan bytes) {
    return bytes.size() >= binary2::kMinimumStreamLength && binary2::hasMagic(bytes);
}

bool BinaryCoder2::canDecodeData(TnDataRef data) {
    if (!tn::dynamicCast<TnDataRef>(data))
        return false;
    const uint32_t length = TnDataGetLength(data);
    if (length < binary2::kMinimumStreamLength)
        return false;
    const void* bytes = TnDataGetBytes(data);
    return bytes && canDecodeBytes({static_cast<const std::byte*>(bytes), length});
}

void BinaryCoder2::releaseInput() {
    m_keyMap.reset();
    m_input = {};
    m_inputCopy.clear();
    if (m_pinned) {
        unpinDataBytes(m_pinned.get());
        m_pinned = {};
    }
}

bool BinaryCoder2::indexInput() {
    m_keyStack.clear();
    m_keyPath.clear();
    m_openNodes.clear();
    m_position = 0;
    m_keyMap = binary2::StreamIndex::build(m_input);
    if (!m_keyMap)
        return false;
    const binary2::ByteSpan uuid = m_keyMap->uuid();
    m_coderUUID.assign(reinterpret_cast<const char*>(uuid.data()), uuid.size());
    m_slotBudget = m_input.size();
    TN_LOG_RUNTIME("%s\n", "setupKeyObjectOffsets");
    return true;
}

bool BinaryCoder2::loadStream(binary2::ByteSpan bytes) {
    releaseInput();
    m_inputCopy.assign(bytes.begin(), bytes.end());
    m_input = m_inputCopy;
    return indexInput();
}

bool BinaryCoder2::beginDecoding(TnCoderRef) {
    TnDataRef input = data();
    if (!tn::dynamicCast<TnDataRef>(input))
        return false;
    // Plain data is read in place, pinned so that its buffer outlives any change made to it during the
    // decode. Mapped data re-reads its bytes (and replaces their buffer) on every request, so it is read
    // from one snapshot.
    const void* bytes = nullptr;
    uint32_t length = 0;
    if (pinDataBytes(input, &bytes, &length)) {
        releaseInput();
        m_pinned = Retained<TnDataRef>::retain(input);
        m_input = {static_cast<const std::byte*>(bytes), length};
        return indexInput();
    }
    length = TnDataGetLength(input);
    bytes = length ? TnDataGetBytes(input) : nullptr;
    if (!bytes)
        return false;
    return loadStream({static_cast<const std::byte*>(bytes), length});
}

// The index stays until the next decode (or the coder's end), so full paths still reach every entry.
void BinaryCoder2::endDecoding(TnCoderRef) {}

const binary2::EntryInfo* BinaryCoder2::getAndSetupBinaryObjectForKey(std::string_view key) {
    if (!m_keyMap)
        return nullptr;
    const binary2::EntryInfo* entry =
        m_keyMap->find(m_openNodes.empty() ? binary2::kEmptyPath : m_openNodes.back(), key);
    if (!entry)
        return nullptr;
    m_position = entry->dataOffset;
    TN_LOG_RUNTIME("getAndSetupBinaryObjectForKey: { coderUUID=%s, key=%.*s, keyPath=%.*s }\n",
                   m_coderUUID.c_str(), static_cast<int>(key.size()), key.data(),
                   static_cast<int>(entry->keyPath.size()), entry->keyPath.data());
    return entry;
}

int32_t BinaryCoder2::beginDecodingObject(TnCoderRef, const char* key) {
    const binary2::EntryInfo* entry = getAndSetupBinaryObjectForKey(keyOf(key));
    // Only an object entry opens the key: any other entry under an object's key is no object, and must not
    // leave its key open (every later field of the enclosing record would then be looked up under it).
    if (!entry || entry->code != static_cast<uint32_t>(EntryCode::Object) ||
        entry->typeID == binary2::kNoTypeID)
        return binary2::kNoTypeID;
    openNode(entry, key);
    return entry->typeID;
}

void BinaryCoder2::endDecodingObject(TnCoderRef, TnTypeRef, const char* key) {
    closeNode(key);
}

bool BinaryCoder2::decodeIntForKey(TnCoderRef, int32_t* value, const char* key) {
    const binary2::EntryInfo* entry = getAndSetupBinaryObjectForKey(keyOf(key));
    auto decoded = entry ? binary2::readIntegerEntry(m_input, *entry) : std::nullopt;
    if (!decoded)
        return false;
    if (value)
        *value = *decoded;
    return true;
}

bool BinaryCoder2::decodeBoolForKey(TnCoderRef, uint8_t* value, const char* key) {
    const binary2::EntryInfo* entry = getAndSetupBinaryObjectForKey(keyOf(key));
    auto decoded = entry ? binary2::readBooleanEntry(m_input, *entry) : std::nullopt;
    if (!decoded)
        return false;
    if (value)
        *value = *decoded;
    return true;
}

bool BinaryCoder2::decodeFloatForKey(TnCoderRef, float* value, const char* key) {
    const binary2::EntryInfo* entry = getAndSetupBinaryObjectForKey(keyOf(key));
    auto decoded = entry ? binary2::readFloatEntry(m_input, *entry) : std::nullopt;
    if (!decoded)
        return false;
    if (value)
        *value = *decoded;
    return true;
}

bool BinaryCoder2::decodeDoubleForKey(TnCoderRef, double* value, const char* key) {
    const binary2::EntryInfo* entry = getAndSetupBinaryObjectForKey(keyOf(key));
    auto decoded = entry ? binary2::readDoubleEntry(m_input, *entry) : std::nullopt;
    if (!decoded)
        return false;
    if (value)
        *value = *decoded;
    return true;
}

bool BinaryCoder2::decodeBytesForKey(TnCoderRef coder, void** bytes, uint32_t* length, const char* key) {
    // The length is checked against the bytes that remain before anything is allocated.
    const void* lent = nullptr;
    uint32_t size = 0;
    if (!lendBytesForKey(coder, &lent, &size, key))
        return false;
    if (bytes && size > 0) {
        void* buffer = TnRuntimeAllocate(size);
        if (!buffer)
            return false;
        memcpy(buffer, lent, size);
        *bytes = buffer;
    }
    if (length)
        *length = size;
    return true;
}

bool BinaryCoder2::lendBytesForKey(TnCoderRef, const void** bytes, uint32_t* length, const char* key) {
    const binary2::EntryInfo* entry = getAndSetupBinaryObjectForKey(keyOf(key));
    auto payload = entry ? binary2::readBytesEntry(m_input, *entry) : std::nullopt;
    if (!payload)
        return false;
    if (bytes)
        *bytes = payload->data();
    if (length)
        *length = static_cast<uint32_t>(payload->size());
    return true;
}

bool BinaryCoder2::decodeObjectArrayElements(TnCoderRef coder, const char* key, ObjectArraySink& sink) {
    const binary2::EntryInfo* entry = getAndSetupBinaryObjectForKey(keyOf(key));
    auto decodedCount = entry ? binary2::readObjectArrayCount(m_input, *entry) : std::nullopt;
    // Absent elements have no entry, so a count may exceed the entries present; but the counts of one
    // stream together may not exceed its length, which keeps slots and lookups linear in the input.
    if (!decodedCount || *decodedCount > m_slotBudget)
        return false;
    const uint32_t n = *decodedCount;
    m_slotBudget -= n;
    if (!sink.begin(n))
        return false;
    if (n == 0)
        return true;
    openNode(entry, key);
    for (uint32_t i = 0; i < n; ++i)
        sink.element(copyDecodedObjectForKey(coder, IndexKey(i).c_str()));
    closeNode(key);
    return true;
}

bool BinaryCoder2::decodeObjectArrayForKey(TnCoderRef coder, TnTypeRef** objects, uint32_t* count,
                                           const char* key) {
    // The elements land in slots from the runtime allocator, which the caller takes over.
    class Slots final : public ObjectArraySink {
      public:
        ~Slots() {
            for (uint32_t i = 0; i < m_filled; ++i)
                TnRelease(m_slots[i]);
            TnRuntimeDeallocate(&m_slots);
        }
        bool begin(uint32_t count) override {
            m_count = count;
            // A count reported without its buffer would send callers walking a null array: allocation
            // failure fails the read.
            if (count > 0)
                m_slots = static_cast<TnTypeRef*>(TnRuntimeCalloc(count, sizeof(TnTypeRef)));
            return count == 0 || m_slots;
        }
        void element(TnTypeRef object) override { m_slots[m_filled++] = object; }
        uint32_t count() const { return m_count; }
        TnTypeRef* take() {
            m_filled = 0;
            TnTypeRef* slots = m_slots;
            m_slots = nullptr;
            return slots;
        }

      private:
        TnTypeRef* m_slots = nullptr;
        uint32_t m_count = 0;
        uint32_t m_filled = 0;
    };
    Slots slots;
    if (!decodeObjectArrayElements(coder, key, slots))
        return false;
    // A count of 0 leaves the caller's buffer untouched; without one, the elements are released here.
    if (objects && slots.count() > 0)
        *objects = slots.take();
    if (count)
        *count = slots.count();
    return true;
}

} // namespace tn
