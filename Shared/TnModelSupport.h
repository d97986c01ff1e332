// SPDX-License-Identifier: MIT
// Helpers shared by the device model records: content equality, coder keys, typed decoding, texts.
#pragma once

#include <atomic>
#include <string>

#include <TenvarDevice/TnBase.h>
#include <TenvarDevice/TnRuntime.h>
#include "Shared/TnCast.h"
#include "Shared/TnTypeID.h"

namespace tn {

// Equality by content: dictionaries by count and equal values under every key, arrays element by
// element, data by bytes, everything else by TnEqual. The runtime's own dictionary and data equality
// are by identity of the stored objects, so a decoded record would never equal its original.
bool contentEqual(TnTypeRef a, TnTypeRef b);

// A constant string (a coder key, a fixed text) made on first use and kept for the process; any thread.
class ConstantString {
  public:
    explicit constexpr ConstantString(const char* text) : m_text(text) {}
    TnStringRef get() const;
    operator TnStringRef() const { return get(); }

  private:
    const char* m_text;
    mutable std::atomic<TnStringRef> m_string{nullptr};
};

// +1: the object decoded under key when it is of the class with the given ID, otherwise none. Values of
// another class are dropped, so a hostile stream cannot put a number where a string is read.
TnTypeRef copyDecodedObjectOfType(TnCoderRef coder, TnStringRef key, TypeID type);
// The same, typed for a record's field.
template <typename Ref> Ref decodeField(TnCoderRef coder, TnStringRef key, TypeID type) {
    return tn::as<Ref>(copyDecodedObjectOfType(coder, key, type));
}
// +1: any decoded object under key, or none.
TnTypeRef copyDecodedObject(TnCoderRef coder, TnStringRef key);

// Replaces *field with value (retained; none clears) and releases the old one; safe when they are the
// same object.
template <typename Ref> void assignRetained(Ref* field, TnTypeRef value) {
    if (value)
        TnRetain(value);
    Ref old = *field;
    *field = tn::as<Ref>(value);
    TnRelease(old);
}
// Replaces *field with a copy of value (TnCopy; none clears) and releases the old one.
template <typename Ref> void assignCopy(Ref* field, TnTypeRef value) {
    Ref old = *field;
    *field = tn::as<Ref>(TnCopy(value));
    TnRelease(old);
}
// Takes over a new reference (+1 in), releasing the old one.
template <typename Ref> void adoptField(Ref* field, TnTypeRef value) {
    Ref old = *field;
    *field = tn::as<Ref>(value);
    TnRelease(old);
}
// Releases *field and clears it.
template <typename Ref> void clearField(Ref* field) {
    adoptField(field, nullptr);
}

// +1: the measurement set encoded in the second binary coder format, or none for a none set.
TnDataRef createMeasurementSetData(TnTypeRef set);
// +1: the measurement set decoded from data (as a peer's stream), or none when data is absent, not a
// coder stream, or holds some other object.
TnMeasurementSetRef copyMeasurementSetFromData(TnDataRef data);

// +1: a fresh UUID text, canonical 36-character upper-case form; none when the string layer fails.
TnStringRef createUniqueIdentifierString();
// Seconds since 1970-01-01 00:00:00 UTC.
double currentSeconds();

// printf formatting in the C locale ("." as decimal separator) whatever the process locale is.
std::string formatInCLocale(const char* format, ...) __attribute__((format(printf, 1, 2)));
// strtod in the C locale: leading blanks skipped, 0.0 for a text with no number.
double parseDoubleInCLocale(const char* text);

// The text a description line prints for a value: a string's own text, another object's description,
// "(null)" for none.
std::string describeValue(TnTypeRef value);
// +1: a new string holding the text.
TnStringRef createString(const std::string& text);

} // namespace tn
