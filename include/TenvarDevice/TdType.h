// SPDX-License-Identifier: MIT
// The binding layer's base class TdType, wrapping one runtime object, and TdValue, the one value
// type in which strings, numbers, data, arrays and dictionaries of the library reach C++ code.
//
// Threads. The conversions keep no state and may run on any thread; a wrapper, like the runtime
// object it holds, is used by one thread at a time. Nothing here throws: failures are empty values
// and null pointers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <TenvarDevice/TnBase.h>

class TdType;

// Null, boolean, 64-bit integer, real, UTF-8 string, bytes, array, dictionary (keyed by string) or a
// binding object. Core integers of any width arrive as integers, core reals as reals, core booleans
// as booleans, so no integer above 2^53 is rounded on the way.
class TN_EXPORT TdValue {
  public:
    using Bytes = std::vector<uint8_t>;
    using Array = std::vector<TdValue>;
    using Dictionary = std::map<std::string, TdValue>;
    using Object = std::shared_ptr<TdType>;
    using Storage =
        std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, Array, Dictionary, Object>;

    TdValue() = default;
    TdValue(std::nullptr_t) {}
    TdValue(bool value) : m_storage(value) {}
    TdValue(int value) : m_storage(int64_t{value}) {}
    TdValue(unsigned value) : m_storage(int64_t{value}) {}
    TdValue(long value) : m_storage(int64_t{value}) {}
    TdValue(long long value) : m_storage(int64_t{value}) {}
    TdValue(double value) : m_storage(value) {}
    TdValue(const char* text) : m_storage(std::string(text ? text : "")) {}
    TdValue(std::string text) : m_storage(std::move(text)) {}
    TdValue(Bytes bytes) : m_storage(std::move(bytes)) {}
    TdValue(Array array) : m_storage(std::move(array)) {}
    TdValue(Dictionary dictionary) : m_storage(std::move(dictionary)) {}
    TdValue(Object object) : m_storage(std::move(object)) {
        if (!std::get<Object>(m_storage))
            m_storage = std::monostate{};
    }
    template <typename T>
    requires std::is_base_of_v<TdType, T> TdValue(std::shared_ptr<T> object)
        : TdValue(Object(std::move(object))) {}

    const Storage& storage() const { return m_storage; }
    bool isNull() const { return std::holds_alternative<std::monostate>(m_storage); }
    template <typename T> bool is() const { return std::holds_alternative<T>(m_storage); }
    // The value when it holds a T, else null.
    template <typename T> const T* get() const { return std::get_if<T>(&m_storage); }

    // Lenient readers: integers and reals convert into each other, booleans read as 0 or 1; any
    // other kind gives the fallback.
    int64_t toInteger(int64_t fallback = 0) const;
    double toReal(double fallback = 0) const;
    bool toBool(bool fallback = false) const;
    // The string, or the fallback for any other kind.
    std::string toString(const std::string& fallback = {}) const;
    // The binding object as T (null for another kind or class).
    template <typename T> std::shared_ptr<T> object() const {
        const Object* held = get<Object>();
        return held ? std::dynamic_pointer_cast<T>(*held) : nullptr;
    }

    // Same kind and same contents; binding objects compare with TdType::isEqual.
    bool operator==(const TdValue& other) const;

  private:
    Storage m_storage;
};

// A keyed archive: what TdType::encode writes and TdType::decode reads.
using TdArchive = TdValue::Dictionary;
// The key under which a wrapper archives its object's bytes in the library's default format.
inline constexpr const char* kTdArchiveKey = "coder_binary";

// Wraps one runtime object and holds one reference to it for the wrapper's life. Wrappers are made
// by the library (objectForTnType and the subclasses' factories) and held by std::shared_ptr.
class TN_EXPORT TdType : public std::enable_shared_from_this<TdType> {
  public:
    // Retains the object; a null object is a programming error (assertion "typeRef").
    explicit TdType(TnTypeRef type);
    virtual ~TdType();
    TdType(const TdType&) = delete;
    TdType& operator=(const TdType&) = delete;

    // Borrowed: valid while this wrapper lives.
    TnTypeRef TnType() const { return m_type; }

    // True when both wrap equal runtime objects (TnEqual).
    bool isEqual(const TdType& other) const;
    bool isEqual(const TdValue& other) const;
    uint32_t hash() const;
    // A wrapper of the runtime object's copy (TnCopy), of the class objectForTnType gives for it.
    std::shared_ptr<TdType> copy() const;

    // The object in the library's JSON format, as bytes and as text.
    TdValue::Bytes JSONData() const;
    std::string description() const;
    // JSONData parsed with nlohmann::json: an empty object when the object has no JSON form, null
    // when the reader refuses the text.
    nlohmann::json JSONValue() const;

    // Stores the object encoded in the library's default format under kTdArchiveKey.
    void encode(TdArchive& archive) const;
    // The wrapper of the object decoded from the bytes under kTdArchiveKey (of the class its type
    // calls for), or null when they are missing or do not decode.
    static std::shared_ptr<TdType> decode(const TdArchive& archive);

    // Value → runtime object, autoreleased (+0): null → none; a binding object → the object it wraps
    // (itself, not a copy); strings, integers, reals, booleans, bytes, arrays and dictionaries → new
    // core objects. Call inside an autorelease pool.
    static TnTypeRef TnTypeForObject(const TdValue& value);
    // Runtime object → value: none → null; strings, numbers, data, arrays, dictionaries → their
    // values; a measurement set → an array of TdMeasurement; device-model and device-center objects
    // → new wrappers of their binding classes (a center → its one shared wrapper); an object of any
    // other class → a plain TdType wrapper.
    static TdValue objectForTnType(TnTypeRef type);

  private:
    TnTypeRef m_type;
};

// Wrappers compare by the objects they wrap.
inline bool operator==(const TdType& a, const TdType& b) {
    return a.isEqual(b);
}
