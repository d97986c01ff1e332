// SPDX-License-Identifier: MIT
// The string instance as the other families of the library see it.
#pragma once

#include <string>

#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/TnCast.h"
#include "Shared/TnRuntimeInternal.h"
#include "Shared/TnStringStorage.h"

// A string or constant string: the runtime header, then the owned storage of its text. The storage
// lives inside the instance (one allocation per string); imp points at it, or at a whole storage
// object put in its place (a lower-case copy), which the string then deletes.
struct __TnString {
    TnRuntimeBase base;
    tn::StringRef* imp;
    // A constant string's hash, computed once when it is made: constants are the keys of the
    // library's dictionaries and never change, so their hash is a read of this field.
    uint32_t constantHash;
    alignas(tn::UTF16StringRef) unsigned char inlineStorage[sizeof(tn::UTF16StringRef)];
};

namespace tn {

// The string (constant or not) behind the handle, or null when it is not a string.
inline __TnString* asString(TnTypeRef obj) {
    return tn::dynamicCast<__TnString*>(obj, TypeID::String);
}

// The text as UTF-8 for the library's own C++ code; empty for null or anything that is not a string.
inline std::string utf8String(TnStringRef string) {
    const char* text = asString(string) ? TnStringGetCString(string) : nullptr;
    return text ? std::string(text) : std::string();
}

} // namespace tn
