// SPDX-License-Identifier: MIT
// The base wrapper and the conversions between runtime objects and TdValue.
#include "TenvarDevice/TdType.h"

#include <nlohmann/json.hpp>

#include <TenvarDevice/TdCommand.h>
#include <TenvarDevice/TdDevice.h>
#include <TenvarDevice/TdDeviceCenter.h>
#include <TenvarDevice/TdMeasurement.h>
#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnMeasurement.h>
#include <TenvarDevice/TnNumber.h>
#include "LanguageBindings/BindingSupport.h"
#include "Shared/TnAssert.h"
#include "Shared/TnCast.h"

namespace tn::binding {

// Null references and null C strings both read as the empty text, so callers can pass a lookup
// result straight in. The bytes are copied, so the result does not depend on the life of the
// runtime object.
std::string text(TnStringRef string) {
    const char* bytes = string ? TnStringGetCString(string) : nullptr;
    return bytes ? bytes : "";
}

TnStringRef coreString(const std::string& text) {
    return TnStringWithCString(text.c_str());
}

// An absent text becomes a null reference, which keeps it distinct from a present but empty one:
// that still goes through the overload above.
TnStringRef coreString(const std::optional<std::string>& text) {
    return text ? coreString(*text) : nullptr;
}

// The result keeps the array's length and order: an element that is not text takes toString's
// default instead of being skipped.
std::vector<std::string> strings(TnArrayRef array) {
    std::vector<std::string> result;
    const uint32_t count = TnArrayGetCount(array);
    for (uint32_t i = 0; i < count; ++i)
        result.push_back(TdType::objectForTnType(TnArrayGetValueAtIndex(array, i)).toString());
    return result;
}

} // namespace tn::binding

namespace {

using tn::as;

// The number's stored type picks the TdValue alternative, so a boolean comes back as a boolean and
// not as 1, and a float is widened to a double. Types without a case of their own are read as
// signed 64-bit integers.
TdValue numberValue(TnNumberRef number) {
    switch (TnNumberGetNumberType(number)) {
    case kTnNumberTypeBoolean:
        return TdValue(TnNumberGetBoolean(number) != 0);
    case kTnNumberTypeFloat:
    case kTnNumberTypeDouble:
        return TdValue(TnNumberGetDouble(number));
    case kTnNumberTypeUInt64: {
        // The one integer a 64-bit signed value cannot hold: above INT64_MAX it arrives as a real.
        const uint64_t value = TnNumberGetUInt64(number);
        // 9223372036854775807 still fits and stays an integer; 9223372036854775808 is one past it
        // and becomes a real. Above that the double may round, as it carries 53 bits of precision.
        return value > static_cast<uint64_t>(INT64_MAX) ? TdValue(static_cast<double>(value))
                                                        : TdValue(static_cast<long long>(value));
    }
    default:
        return TdValue(static_cast<long long>(TnNumberGetInt64(number)));
    }
}

// Keys of core dictionaries are strings in every record of the library; another key keeps its
// place under its JSON text.
std::string keyText(TnTypeRef key) {
    // Type id 0 is taken for a string here just as in objectForTnType. The two tests must change
    // together, or a key and a value of the same kind would convert differently.
    if (TnGetTypeID(key) == TnStringGetTypeID() || TnGetTypeID(key) == 0)
        return tn::binding::text(as<TnStringRef>(key));
    TdType wrapper(key);
    return wrapper.description();
}

TnTypeRef autoreleased(TnTypeRef object) {
    return TnAutorelease(object);
}

// Visitor that TnTypeForObject applies to the stored alternative. The container overloads call
// TnTypeForObject again for their elements, so nesting is handled by recursion. Containers made
// here are autoreleased: the caller does not own the result and must retain it to keep it beyond
// the pool.
struct ToCore {
    TnTypeRef operator()(std::monostate) const { return nullptr; }
    TnTypeRef operator()(bool value) const { return TnNumberWithBoolean(value ? 1 : 0); }
    TnTypeRef operator()(int64_t value) const { return TnNumberWithInt64(value); }
    TnTypeRef operator()(double value) const { return TnNumberWithDouble(value); }
    TnTypeRef operator()(const std::string& value) const { return tn::binding::coreString(value); }
    TnTypeRef operator()(const TdValue::Bytes& value) const {
        return TnDataWithBytes(value.data(), static_cast<uint32_t>(value.size()));
    }
    TnTypeRef operator()(const TdValue::Array& value) const {
        TnArrayRef array = as<TnArrayRef>(autoreleased(TnArrayCreate()));
        for (const TdValue& element : value) {
            // A null element has no core form; it is left out rather than stored as none.
            if (TnTypeRef core = TdType::TnTypeForObject(element))
                TnArrayAppendValue(array, core);
        }
        return array;
    }
    // An entry whose value is null is dropped together with its key, so {"a": 1, "b": null}
    // reaches the core with the key "a" alone.
    TnTypeRef operator()(const TdValue::Dictionary& value) const {
        TnDictionaryRef dictionary = as<TnDictionaryRef>(autoreleased(TnDictionaryCreate()));
        for (const auto& [key, element] : value) {
            if (TnTypeRef core = TdType::TnTypeForObject(element))
                TnDictionarySetObjectForKey(dictionary, core, tn::binding::coreString(key));
        }
        return dictionary;
    }
    // The reference is handed out without a retain and still belongs to the wrapper, so the
    // wrapper has to live for as long as the result is used. An empty pointer counts as null.
    TnTypeRef operator()(const TdValue::Object& value) const { return value ? value->TnType() : nullptr; }
};

} // namespace

// A real loses its fraction toward zero (2.9 gives 2, -2.9 gives -2) and a boolean gives 1 or 0.
// Text is not parsed, so "5" yields the fallback, as do null and containers.
int64_t TdValue::toInteger(int64_t fallback) const {
    if (const int64_t* value = get<int64_t>())
        return *value;
    if (const double* value = get<double>())
        return static_cast<int64_t>(*value);
    if (const bool* value = get<bool>())
        return *value ? 1 : 0;
    return fallback;
}

double TdValue::toReal(double fallback) const {
    if (const double* value = get<double>())
        return *value;
    if (const int64_t* value = get<int64_t>())
        return static_cast<double>(*value);
    if (const bool* value = get<bool>())
        return *value ? 1.0 : 0.0;
    return fallback;
}

// A number is true unless it equals zero, so 0.5 is true although toInteger gives 0 for it. Text
// such as "true" is not interpreted and yields the fallback.
bool TdValue::toBool(bool fallback) const {
    if (const bool* value = get<bool>())
        return *value;
    if (is<int64_t>() || is<double>())
        return toReal() != 0;
    return fallback;
}

std::string TdValue::toString(const std::string& fallback) const {
    const std::string* value = get<std::string>();
    return value ? *value : fallback;
}

// Wrapped objects are compared through isEqual, since comparing the shared pointers would tell two
// wrappers of one runtime object apart. For the other alternatives the kind must match as well as
// the value, so the integer 1 and the real 1.0 are unequal.
bool TdValue::operator==(const TdValue& other) const {
    if (const Object* mine = get<Object>()) {
        const Object* theirs = other.get<Object>();
        return theirs && (*mine)->isEqual(**theirs);
    }
    return m_storage == other.m_storage;
}

// The wrapper takes a reference of its own, balanced by the release in the destructor; the caller
// keeps whatever ownership it had.
TdType::TdType(TnTypeRef type) : m_type(type) {
    TN_ASSERT("LanguageBindings", type);
    TnRetain(m_type);
}

TdType::~TdType() {
    TnRelease(m_type);
}

bool TdType::isEqual(const TdType& other) const {
    return TnEqual(m_type, other.m_type) != 0;
}

bool TdType::isEqual(const TdValue& other) const {
    const TdValue::Object* object = other.get<TdValue::Object>();
    return object && isEqual(**object);
}

uint32_t TdType::hash() const {
    return TnHash(m_type);
}

std::shared_ptr<TdType> TdType::copy() const {
    tn::AutoreleasePool pool;
    // TnCopy hands over an owned reference, which adopt takes without a second retain. It is
    // released on leaving, after the wrapper made by objectForTnType has retained the object, so
    // the result outlives both this reference and the pool.
    auto copied = tn::Ref<TnTypeRef>::adopt(TnCopy(m_type));
    if (!copied)
        return nullptr;
    return objectForTnType(copied.get()).object<TdType>();
}

TdValue::Bytes TdType::JSONData() const {
    auto data =
        tn::Ref<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObjectAndType(m_type, kTnCoderFormatJSON));
    const auto* bytes = static_cast<const uint8_t*>(TnDataGetBytes(data.get()));
    return bytes ? TdValue::Bytes(bytes, bytes + TnDataGetLength(data.get())) : TdValue::Bytes{};
}

std::string TdType::description() const {
    const TdValue::Bytes bytes = JSONData();
    return std::string(bytes.begin(), bytes.end());
}

nlohmann::json TdType::JSONValue() const {
    const TdValue::Bytes bytes = JSONData();
    if (bytes.empty())
        return nlohmann::json::object(); // the object has no JSON form
    // Any JSON value is accepted at the top, not only objects and arrays; text the reader refuses
    // gives null.
    nlohmann::json parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

// Stores the library's own encoding, not the JSON form, under the key where decode looks for it.
// An entry is written even without bytes, and decode answers null for such an empty one.
void TdType::encode(TdArchive& archive) const {
    auto data = tn::Ref<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(m_type));
    const auto* bytes = static_cast<const uint8_t*>(TnDataGetBytes(data.get()));
    archive[kTdArchiveKey] =
        TdValue(bytes ? TdValue::Bytes(bytes, bytes + TnDataGetLength(data.get())) : TdValue::Bytes{});
}

std::shared_ptr<TdType> TdType::decode(const TdArchive& archive) {
    const auto found = archive.find(kTdArchiveKey);
    // No entry under the key, an entry of another kind and an empty byte string are all answered
    // with null before any decoding.
    const TdValue::Bytes* bytes = found == archive.end() ? nullptr : found->second.get<TdValue::Bytes>();
    if (!bytes || bytes->empty())
        return nullptr;
    tn::AutoreleasePool pool;
    auto data =
        tn::Ref<TnDataRef>::adopt(TnDataCreateWithBytes(bytes->data(), static_cast<uint32_t>(bytes->size())));
    auto decoded = tn::Ref<TnTypeRef>::adopt(TnCoderCopyDecodedObjectFromData(data.get()));
    if (!decoded)
        return nullptr;
    return objectForTnType(decoded.get()).object<TdType>();
}

TnTypeRef TdType::TnTypeForObject(const TdValue& value) {
    return std::visit(ToCore{}, value.storage());
}

// Strings, numbers, data and containers are copied into plain values, while devices, commands and
// the like are wrapped around the same runtime object. Round trips are not exact: a measurement
// set becomes an array, and converting that back gives a plain core array.
TdValue TdType::objectForTnType(TnTypeRef type) {
    if (!type)
        return {};
    const TnTypeID id = TnGetTypeID(type);
    if (id == 0 || id == TnStringGetTypeID())
        return TdValue(tn::binding::text(as<TnStringRef>(type)));
    if (id == TnNumberGetTypeID())
        return numberValue(as<TnNumberRef>(type));
    // Mapped file data counts as data.
    if (id == TnDataGetTypeID() || tn::dynamicCast<TnDataRef>(type)) {
        const auto* bytes = static_cast<const uint8_t*>(TnDataGetBytes(as<TnDataRef>(type)));
        return TdValue(bytes ? TdValue::Bytes(bytes, bytes + TnDataGetLength(as<TnDataRef>(type)))
                             : TdValue::Bytes{});
    }
    if (id == TnArrayGetTypeID()) {
        TdValue::Array array;
        const uint32_t count = TnArrayGetCount(as<TnArrayRef>(type));
        array.reserve(count);
        for (uint32_t i = 0; i < count; ++i)
            array.push_back(objectForTnType(TnArrayGetValueAtIndex(as<TnArrayRef>(type), i)));
        return TdValue(std::move(array));
    }
    if (id == TnDictionaryGetTypeID()) {
        TdValue::Dictionary dictionary;
        auto dict = as<TnDictionaryRef>(type);
        const uint32_t count = TnDictionaryGetCount(dict);
        for (uint32_t i = 0; i < count; ++i) {
            TnTypeRef key = TnDictionaryGetKeyAtIndex(dict, i);
            // emplace keeps the first entry when two core keys come out with the same text.
            dictionary.emplace(keyText(key), objectForTnType(TnDictionaryGetObjectForKey(dict, key)));
        }
        return TdValue(std::move(dictionary));
    }
    if (id == TnMeasurementSetGetTypeID()) {
        TdValue::Array measurements;
        auto set = as<TnMeasurementSetRef>(type);
        const TnUInteger count = TnMeasurementSetGetCount(set);
        for (TnUInteger i = 0; i < count; ++i)
            measurements.push_back(objectForTnType(TnMeasurementSetGetMeasurementAtIndex(set, i)));
        return TdValue(std::move(measurements));
    }
    // Centers go through TdDeviceCenter::wrap, while the classes below get a new wrapper on each
    // conversion. Two results for one device must therefore be compared with isEqual and not by
    // pointer.
    if (id == TnDeviceCenterGetTypeID())
        return TdValue(TdDeviceCenter::wrap(as<TnDeviceCenterRef>(type)));
    if (id == TnDeviceGetTypeID())
        return TdValue(std::make_shared<TdDevice>(as<TnDeviceRef>(type)));
    if (id == TnDeviceCommandGetTypeID())
        return TdValue(std::make_shared<TdCommand>(as<TnDeviceCommandRef>(type)));
    if (id == TnDeviceCommandResponseGetTypeID())
        return TdValue(std::make_shared<TdCommandResponse>(as<TnDeviceCommandResponseRef>(type)));
    if (id == TnMeasurementGetTypeID())
        return TdValue(std::make_shared<TdMeasurement>(as<TnMeasurementRef>(type)));
    if (id == TnMeasurementColorGetTypeID())
        return TdValue(std::make_shared<TdMeasurementColor>(as<TnMeasurementColorRef>(type)));
    if (id == TnReceiptGetTypeID())
        return TdValue(std::make_shared<TdReceipt>(as<TnReceiptRef>(type)));
    // Any other class still crosses, as a plain wrapper the caller can pass back.
    return TdValue(std::make_shared<TdType>(type));
}
