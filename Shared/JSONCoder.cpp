// SPDX-License-Identifier: MIT
// JSONCoder: the write-only coder implementation that turns an object graph into indented JSON text.
#include "Shared/JSONCoder.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <strings.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnFileUtilities.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnRuntimeInternal.h"

namespace tn {

namespace {

constexpr const char* kRootObjectKey = "rootObject";
constexpr const char* kClassHeaderKey = "__tnheader";
constexpr const char* kTypeIDKey = "TnTypeID";
constexpr const char* kClassNameKey = "TnClassName";

JSONValue emptyContainer(uint32_t type) {
    JSONValue value;
    value.type = type;
    value.isNull = false;
    return value;
}

JSONValue realValue(double real) {
    JSONValue value = emptyContainer(JSONValue::kTypeReal);
    value.real = real;
    return value;
}

// A float as the double of its shortest decimal text: the writer then writes 0.1f as 0.1, which reads
// back as the same float, where the float widened bit for bit would be 0.10000000149011612.
JSONValue floatValue(float real) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, real);
    double widened = static_cast<double>(real);
    if (std::isfinite(real))
        std::from_chars(text, written.ptr, widened);
    return realValue(widened);
}

// The JSON value of a number. Booleans stay booleans; integers that fit 32 bits are integers, and wider
// ones are reals, which keep their value where a 32-bit integer would wrap it.
JSONValue numberValue(TnNumberRef number) {
    JSONValue value = emptyContainer(JSONValue::kTypeInteger);
    if (TnNumberGetNumberType(number) == kTnNumberTypeBoolean) {
        value.type = JSONValue::kTypeBoolean;
        value.boolean = TnNumberGetBoolean(number) == 1;
        return value;
    }
    if (TnNumberIsInteger(number)) {
        const bool fits = TnNumberIsUnsigned(number) ? TnNumberGetUInt64(number) <= INT32_MAX
                                                     : TnNumberGetInt64(number) >= INT32_MIN &&
                                                           TnNumberGetInt64(number) <= INT32_MAX;
        if (fits) {
            value.integer = TnNumberGetInteger(number);
            return value;
        }
    }
    if (TnNumberGetNumberType(number) == kTnNumberTypeFloat)
        return floatValue(TnNumberGetFloat(number));
    return realValue(TnNumberGetDouble(number));
}

// The bytes as Base64 text (a CR LF after every 72 characters), or nothing when they cannot be encoded.
bool base64Text(const void* bytes, uint32_t length, std::string& text) {
    uint32_t size = TnDEstimateBas64EncodedDataSize(length);
    if (length > 0 && size == 0)
        return false;
    text.resize(size);
    if (!TnDBase64EncodeData(bytes, length, text.data(), &size))
        return false;
    text.resize(size);
    return true;
}

} // namespace

JSONCoder::~JSONCoder() {
    m_root.reset();
    m_current = nullptr;
}

// ---- The tree.

JSONValue* JSONCoder::addValueAndSetAsCurrent(const JSONValue& value, const char* key, bool makeCurrent) {
    // Only the first value of a run can be the root: a field of some object that happens to be named
    // "rootObject" is a member like any other.
    if (m_expectingRoot && m_root && key && strcasecmp(key, kRootObjectKey) == 0) {
        m_expectingRoot = false;
        m_root->type = value.type;
        m_root->isNull = value.type == JSONValue::kTypeNull;
        const bool container =
            value.type == JSONValue::kTypeDictionary || value.type == JSONValue::kTypeArray;
        m_current = container ? m_root.get() : nullptr;
        return m_root.get();
    }
    m_expectingRoot = false;
    if (!m_current)
        return nullptr;
    JSONValue* stored = m_current->addObjectForKey(value, key);
    if (makeCurrent)
        m_current = stored;
    return stored;
}

void JSONCoder::addMember(const JSONValue& value, const char* key) {
    m_expectingRoot = false;
    if (m_current)
        m_current->addObjectForKey(value, key);
}

void JSONCoder::moveUp() {
    if (m_current)
        m_current = m_current->parent;
}

// ---- Encoding.

bool JSONCoder::beginEncoding(TnCoderRef) {
    m_root = std::make_unique<JSONValue>(emptyContainer(JSONValue::kTypeDictionary));
    m_current = m_root.get();
    m_expectingRoot = true;
    return true;
}

void JSONCoder::endEncoding(TnCoderRef) {}

bool JSONCoder::beginEncodingObject(TnCoderRef coder, TnTypeRef object, const char* key) {
    if (!object) {
        addValueAndSetAsCurrent(JSONValue(), key, false);
        return false;
    }
    if (auto string = tn::dynamicCast<TnStringRef>(object)) {
        const char* text = TnStringGetCStringUsingEncoding(string, kTnStringEncodingUTF8);
        addMember(JSONValue(text ? text : ""), key);
        return false;
    }
    if (auto number = tn::dynamicCast<TnNumberRef>(object)) {
        addMember(numberValue(number), key);
        return false;
    }
    if (auto array = tn::dynamicCast<TnArrayRef>(object)) {
        if (!addValueAndSetAsCurrent(emptyContainer(JSONValue::kTypeArray), key, true))
            return false;
        const uint32_t count = TnArrayGetCount(array);
        for (uint32_t i = 0; i < count; ++i)
            encodeObjectForKey(coder, TnArrayGetValueAtIndex(array, i), "");
        moveUp();
        return false;
    }
    if (auto dictionary = tn::dynamicCast<TnDictionaryRef>(object)) {
        if (!addValueAndSetAsCurrent(emptyContainer(JSONValue::kTypeDictionary), key, true))
            return false;
        // One pass over the keys: looking each up by index would walk the table once per member.
        auto keys = Retained<TnArrayRef>::adopt(TnDictionaryCopyAllKeys(dictionary));
        const uint32_t count = TnArrayGetCount(keys.get());
        for (uint32_t i = 0; i < count; ++i) {
            TnTypeRef memberKey = TnArrayGetValueAtIndex(keys.get(), i);
            // Only string keys have a JSON form; the others are passed over.
            if (auto name = tn::dynamicCast<TnStringRef>(memberKey))
                encodeObjectForKey(coder, TnDictionaryGetObjectForKey(dictionary, memberKey),
                                   TnStringGetCString(name));
        }
        moveUp();
        return false;
    }
    if (auto data = tn::dynamicCast<TnDataRef>(object)) {
        // Data holding a coded stream is written as the object it holds. The stream is read as a peer's:
        // writing JSON must never make this process open a file that some stream names.
        auto decoded = Retained<TnTypeRef>::adopt(copyDecodedObjectFromPeerData(data));
        if (decoded) {
            encodeObjectForKey(coder, decoded.get(), key);
            return false;
        }
        // Other data is its Base64 text, written whole under the key like the bytes fields of records.
        const uint32_t length = TnDataGetLength(data);
        std::string text;
        if (base64Text(length ? TnDataGetBytes(data) : nullptr, length, text))
            addMember(JSONValue(text), key);
        return false;
    }
    // Any other object: a dictionary of its fields and its class header.
    if (!addValueAndSetAsCurrent(emptyContainer(JSONValue::kTypeDictionary), key, true))
        return false;
    const TnTypeID typeID = TnGetTypeID(object);
    const char* className = __TnGetTypeIDClassName(typeID);
    JSONValue header = emptyContainer(JSONValue::kTypeDictionary);
    header.addIntegerForKey(typeID, kTypeIDKey);
    header.addStringForKey(className ? className : "", kClassNameKey);
    m_current->addObjectForKey(header, kClassHeaderKey);
    return true;
}

void JSONCoder::endEncodingObject(TnCoderRef, TnTypeRef object, const char*) {
    // Only objects written as dictionaries of their fields come here; the plain values were written whole
    // by beginEncodingObject, which left current where it was.
    if (!object || tn::dynamicCast<TnStringRef>(object) || tn::dynamicCast<TnNumberRef>(object) ||
        tn::dynamicCast<TnArrayRef>(object) || tn::dynamicCast<TnDictionaryRef>(object) ||
        tn::dynamicCast<TnDataRef>(object))
        return;
    moveUp();
}

void JSONCoder::encodeBytesForKey(TnCoderRef, const void* bytes, uint32_t length, const char* key) {
    std::string text;
    if (base64Text(bytes, bytes ? length : 0, text))
        addMember(JSONValue(text), key);
}

void JSONCoder::encodeIntForKey(TnCoderRef, int32_t value, const char* key) {
    JSONValue integer = emptyContainer(JSONValue::kTypeInteger);
    integer.integer = value;
    addMember(integer, key);
}

void JSONCoder::encodeBoolForKey(TnCoderRef, uint8_t value, const char* key) {
    JSONValue boolean = emptyContainer(JSONValue::kTypeBoolean);
    boolean.boolean = value == 1;
    addMember(boolean, key);
}

void JSONCoder::encodeDoubleForKey(TnCoderRef, double value, const char* key) {
    addMember(realValue(value), key);
}

void JSONCoder::encodeFloatForKey(TnCoderRef, float value, const char* key) {
    addMember(floatValue(value), key);
}

void JSONCoder::encodeFloatArrayForKey(TnCoderRef, const float* values, uint32_t count, const char* key) {
    JSONValue array = emptyContainer(JSONValue::kTypeArray);
    array.array.reserve(values ? count : 0);
    for (uint32_t i = 0; values && i < count; ++i)
        array.addObjectForKey(floatValue(values[i]), "");
    addMember(array, key);
}

void JSONCoder::encodeObjectArrayForKey(TnCoderRef coder, const TnTypeRef* objects, uint32_t count,
                                        const char* key) {
    if (!addValueAndSetAsCurrent(emptyContainer(JSONValue::kTypeArray), key, true))
        return;
    for (uint32_t i = 0; objects && i < count; ++i)
        encodeObjectForKey(coder, objects[i], "");
    moveUp();
}

TnDataRef JSONCoder::copyEncodedData(TnCoderRef) {
    if (!m_root)
        return nullptr;
    // Records nest a dictionary and an array per level, so the writer may go as deep as the coder lets a
    // graph nest (twice its object limit); a tree it cannot write whole gives no text rather than a cut one.
    JSONWriter writer;
    writer.pretty = true;
    writer.maxDepth = 0;
    std::string text;
    if (!writer.jsonStringFromValue(*m_root, text))
        return nullptr;
    return TnDataCreateWithBytes(text.data(), static_cast<uint32_t>(text.size()));
}

// ---- Decoding: never.

bool JSONCoder::canDecodeData(TnDataRef) {
    return false;
}
bool JSONCoder::beginDecoding(TnCoderRef) {
    return false;
}
void JSONCoder::endDecoding(TnCoderRef) {}
int32_t JSONCoder::beginDecodingObject(TnCoderRef, const char*) {
    return kTnTypeIDNone;
}
void JSONCoder::endDecodingObject(TnCoderRef, TnTypeRef, const char*) {}
bool JSONCoder::decodeIntForKey(TnCoderRef, int32_t*, const char*) {
    return false;
}
bool JSONCoder::decodeObjectArrayForKey(TnCoderRef, TnTypeRef**, uint32_t*, const char*) {
    return false;
}
bool JSONCoder::decodeBytesForKey(TnCoderRef, void**, uint32_t*, const char*) {
    return false;
}
bool JSONCoder::decodeDoubleForKey(TnCoderRef, double*, const char*) {
    return false;
}
bool JSONCoder::decodeFloatForKey(TnCoderRef, float*, const char*) {
    return false;
}
bool JSONCoder::decodeBoolForKey(TnCoderRef, uint8_t*, const char*) {
    return false;
}

std::unique_ptr<Coder> makeJSONCoder() {
    return std::make_unique<JSONCoder>();
}

} // namespace tn
