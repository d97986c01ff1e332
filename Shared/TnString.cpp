// SPDX-License-Identifier: MIT
// Unicode strings and interned constant strings: the two classes, creation, access, formatting, values.
#include "TenvarDevice/TnString.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <pthread.h>
#include <string_view>
#include <unordered_map>

#include <TenvarDevice/ThreadLock.h>
#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnRuntime.h>
#include "Shared/RuntimeAllocator.h"
#include "Shared/TnAssert.h"
#include "Shared/TnCast.h"
#include "Shared/TnCoreCoding.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnStringFormat.h"
#include "Shared/TnStringInternal.h"

using tn::asString;

namespace {

constexpr const char* kSourceName = "Shared/TnString";

// What the byte getters hand out for an empty text: zero bytes enough to end any encoding's text.
constexpr char kEmptyText[4] = {};
constexpr wchar_t kEmptyWideText[1] = {};

// The working buffer of TnStringAppendWithFormat starts at this size.
constexpr size_t kFormatBufferSize = 4096;

// Builds the empty text inside the instance itself, so a new string needs no second allocation.
// TnStringGetLowercase may later put a heap text in its place, which is why stringTerm has to ask
// where imp points.
void stringInit(TnTypeRef obj) {
    auto* s = tn::as<__TnString*>(obj);
    s->imp = new (s->inlineStorage) tn::UTF16StringRef();
    TN_ASSERT(kSourceName, s->imp);
}

// Ends the text in the way it was made: one living in inlineStorage only has its destructor run,
// since its memory belongs to the instance, while any other came from the heap and is deleted.
// Deleting the inline one would hand the allocator an address inside the object.
// TnStringGetLowercase calls this too, to clear a fresh string before giving it another text.
void stringTerm(TnTypeRef obj) {
    auto* s = tn::as<__TnString*>(obj);
    if (static_cast<void*>(s->imp) == s->inlineStorage)
        s->imp->~StringRef();
    else
        delete s->imp;
    s->imp = nullptr;
}

// The class record's comparison, with options 0. A null on either side answers -1 here, before the
// casts and the call.
int32_t stringCompare(TnTypeRef a, TnTypeRef b) {
    if (!a || !b)
        return -1;
    return TnStringCompare(tn::as<TnStringRef>(a), tn::as<TnStringRef>(b), 0);
}

// A string describes itself by its own text. The caller receives a separate copy, so changing the
// description leaves the original alone.
TnStringRef stringCopyDescription(TnTypeRef obj) {
    return TnStringCopy(tn::as<TnStringRef>(obj));
}

// Serves both classes, and the copy of a constant is an ordinary counted string that can be
// appended to, because TnStringCopy builds its result with newString.
TnTypeRef stringCopy(TnTypeRef obj) {
    return TnStringCopy(tn::as<TnStringRef>(obj));
}

// Runs over the whole text at every call, as an ordinary string may have been appended to since
// the last one. Any append can change the result, so a string filed somewhere by its hash must not
// be altered while it is there.
uint32_t stringHash(TnTypeRef obj) {
    // Computed from the code units themselves: hashing must not disturb the exchange buffer, whose
    // bytes a caller may still hold from TnStringGetCString.
    const tn::StringRef* imp = static_cast<const __TnString*>(obj)->imp;
    return tn::hashUnits(imp->GetCharacters(), imp->GetLength());
}

// Returns the value prepareConstant stored. That value came from stringHash, so a constant and an
// ordinary string with the same text hash alike and either can be used to look up the other.
uint32_t constStringHash(TnTypeRef obj) {
    return static_cast<const __TnString*>(obj)->constantHash;
}

// Must run after the text is appended and before another thread can see the constant: it writes to
// both the exchange buffer and constantHash. TnConstStringCreateWithCString therefore calls it
// under the lock, ahead of the table insertion.
void prepareConstant(__TnString* s) {
    // Converting once here makes every later TnStringGetCString of the constant a read of the same
    // bytes, so threads that share a constant key may all read its text and hash.
    (void)s->imp->GetBytesAsEncoding(kTnStringEncodingUTF8);
    s->constantHash = stringHash(s);
}

// Constant strings are never counted: retain hands the object back and release does nothing.
TnTypeRef constStringRetain(TnTypeRef obj) {
    return obj;
}
void constStringRelease(TnTypeRef) {}

// Differs from s_stringClass in its name, retain, release and hash. Layout, init and term are the
// same, so the accessors below work on either kind and the class pointer alone tells them apart.
TnRuntimeClassDefinition s_constStringClass = {
    0,
    "TnConstStringRef",
    sizeof(__TnString),
    constStringRetain,
    constStringRelease,
    stringInit,
    stringTerm,
    stringCompare,
    stringCopyDescription,
    stringCopy,
    tn::stringEncode,
    tn::stringCreateWithCoder,
    constStringHash,
};
TnRuntimeClassDefinition s_stringClass = {
    0,
    "TnStringRef",
    sizeof(__TnString),
    nullptr, // counted retain
    nullptr, // counted release
    stringInit,
    stringTerm,
    stringCompare,
    stringCopyDescription,
    stringCopy,
    tn::stringEncode,
    tn::stringCreateWithCoder,
    stringHash,
};

// ---- The constant-string table: text to its interned string. Entries are never removed and the
// ---- table is never destroyed, so constant strings outlive every static destructor.

struct TextHash {
    using is_transparent = void;
    // Together with the transparent std::equal_to, this lets find() take a string_view directly,
    // so looking up a known constant allocates no key. Stored keys convert to the same view type
    // and so hash identically to the text being looked up.
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using ConstantTable =
    std::unordered_map<tn::RuntimeString, TnStringRef, TextHash, std::equal_to<>,
                       tn::RuntimeAllocator<std::pair<const tn::RuntimeString, TnStringRef>>>;

// Has to be initialised by _TnStringInitializeClass before the first interned constant is made.
// The start-up path through createUnlistedConstant does not take it.
tn::PlainRecursiveMutex s_stringLock; // guards s_constants; made by the class initialisation
ConstantTable* s_constants TN_GUARDED_BY(s_stringLock) = nullptr;

// The gate for every appending function. Constants are turned away because the table shares one
// object among all users of a text and its hash is stored once; an append aimed at a constant
// therefore does nothing. The test relies on the ordinary class holding the ID TypeID::String,
// which the registration order provides.
__TnString* mutableString(TnTypeRef obj) {
    __TnString* s = asString(obj);
    return s && s->base.klass->typeID == static_cast<int>(tn::TypeID::String) ? s : nullptr;
}

// Gives an empty ordinary string with a reference the caller owns, or null when the runtime makes
// no instance. The type ID is read from the class record, so the class must have been registered
// first.
TnStringRef newString() {
    return tn::as<TnStringRef>(TnRuntimeCreateInstanceWithTypeID(s_stringClass.typeID));
}

// Turns an owned result into one the caller need not release. The functions below come in pairs
// built on this: the Create form hands over a reference, and the form without Create passes that
// same result through here.
TnStringRef autoreleased(TnStringRef s) {
    return tn::as<TnStringRef>(TnAutorelease(s));
}

// The length of a NUL-terminated text, or false when it does not fit the interface's 32-bit counts.
bool textLength(const char* text, const char* function, uint32_t& length) {
    const size_t n = strlen(text);
    if (n > UINT32_MAX) {
        TN_LOG_ERROR("%s - a text of %zu bytes exceeds the string size limit\n", function, n);
        return false;
    }
    length = static_cast<uint32_t>(n);
    return true;
}

// Counts bytes, not characters: two UTF-32 characters are a count of 8. Null means that no
// instance could be made, whereas bytes that fail to decode still return a string.
TnStringRef createWithBytes(const void* bytes, uint32_t count, TnStringEncoding encoding) {
    TnStringRef s = newString();
    if (s)
        (void)s->imp->Append(bytes, count, encoding); // bytes that do not decode give an empty string
    return s;
}

// A constant string made without the table, for the start-up phase before the runtime is complete:
// it is never interned and never freed.
TnStringRef createUnlistedConstant(const char* text, uint32_t length) {
    // The object header is filled in by hand because this path does not go through the runtime's
    // instance creation. The custom retain and release flag belongs with the constant class, whose
    // functions ignore the count; the 1 stored above it is never counted down by them. Two calls
    // with the same text give two objects, so constants from this phase can't be matched by
    // address.
    auto* s = static_cast<__TnString*>(TnRuntimeAllocate(sizeof(__TnString)));
    if (!s)
        return nullptr;
    s->base.magic = kTnRuntimeMagic;
    s->base.klass = &s_constStringClass;
    s->base._refCount = 1;
    s->base._flags = kTnRuntimeFlagCustomRetainRelease;
    stringInit(s);
    (void)s->imp->Append(text, length, kTnStringEncodingUTF8);
    prepareConstant(s);
    return s;
}

// Formats into a separate buffer and appends the finished text once. A format that fails halfway
// leaves the destination as it was, and an argument that refers to the destination is read before
// the destination changes. initialSize only reserves room and does not limit the result.
void appendFormatted(__TnString* destination, std::string_view format, va_list arguments,
                     size_t initialSize) {
    // The callers are C functions, so running out of memory is caught and logged here instead of
    // letting the exception travel through their interface.
    try {
        tn::RuntimeString text;
        text.reserve(initialSize);
        if (!tn::formatText(format, arguments, text))
            return;
        (void)destination->imp->Append(text.data(), static_cast<uint32_t>(text.size()),
                                       kTnStringEncodingUTF8);
    } catch (const std::bad_alloc&) {
        TN_LOG_ERROR("TnStringAppendFormat - out of memory\n");
    }
}

// The text as single bytes for the number scanners: units outside ASCII become a byte that no
// scanner accepts, so scanning stops there as it would at any other unexpected character.
char* copyScanText(const __TnString* s) {
    const tn::StringRef* imp = s->imp;
    const uint32_t length = imp->GetLength();
    // The extra zeroed byte is the terminator the scanners need; the loop below never writes it.
    auto* text = static_cast<char*>(TnRuntimeCalloc(length + 1, 1));
    if (!text)
        return nullptr;
    const TnUniChar* units = imp->GetCharacters();
    // A zero unit inside the text is copied as it is, so scanning ends there even though the
    // string goes on.
    for (uint32_t i = 0; i < length; ++i)
        text[i] = units[i] < 0x80 ? static_cast<char>(units[i]) : '\x7F';
    return text;
}

// Shared frame of the number getters: copies the text, lets scan read it, then frees the copy.
// scan must return a plain value and keep no pointer into the text. A null string, or no memory
// for the copy, gives zero, which the caller can't tell from a text that says 0.
template <typename T, typename Scan> T scanValue(TnStringRef string, Scan scan) {
    const __TnString* s = asString(string);
    if (!s)
        return T{};
    char* text = copyScanText(s);
    if (!text)
        return T{};
    const T value = scan(text);
    TnRuntimeDeallocate(&text);
    return value;
}

// The prefix must be written in lower-case ASCII, since only the string's units are folded; a
// capital in the prefix would never match.
bool startsWithIgnoringCase(const tn::StringRef* imp, const char* prefix) {
    const uint32_t length = imp->GetLength();
    const TnUniChar* units = imp->GetCharacters();
    // ASCII case only: under Unicode folding the long s and the Kelvin sign would pass for s and k.
    for (uint32_t i = 0; prefix[i]; ++i) {
        // Past the end of the string the unit is 0, which differs from every prefix character the
        // loop reaches. So "tru" fails against "true" without a separate length check.
        const uint32_t unit = i < length ? units[i] : 0;
        const uint32_t lower = (unit >= 'A' && unit <= 'Z') ? unit + ('a' - 'A') : unit;
        if (lower != static_cast<uint32_t>(prefix[i]))
            return false;
    }
    return true;
}

// The code point at units[i], advancing i; an unpaired surrogate stands for itself.
uint32_t nextCodePoint(const TnUniChar* units, uint32_t length, uint32_t& i) {
    const uint32_t unit = units[i++];
    // The second unit is looked at only if one is left, so a high surrogate at the very end is
    // returned alone. For D83D DE00 the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and i
    // moves on by two.
    if (unit >= 0xD800 && unit <= 0xDBFF && i < length && units[i] >= 0xDC00 && units[i] <= 0xDFFF)
        return 0x10000 + ((unit - 0xD800) << 10) + (units[i++] - 0xDC00);
    return unit;
}

// Compares whole code points, so half of a surrogate pair in the delimiters can't match half of a
// different pair in the text. An empty delimiter list matches nothing.
bool isDelimiter(uint32_t codePoint, const TnUniChar* delimiters, uint32_t count) {
    // The loop has no step of its own because nextCodePoint advances i by one or two units.
    for (uint32_t i = 0; i < count;) {
        if (nextCodePoint(delimiters, count, i) == codePoint)
            return true;
    }
    return false;
}

} // namespace

extern "C" {

// The lock comes first so that it is ready before any constant can be interned. The order of the
// two registrations fixes their type IDs, which mutableString depends on.
void _TnStringInitializeClass(void) {
    s_stringLock.initialize();
    (void)TnRuntimeRegisterClass(&s_constStringClass); // fails only on a full table, not at start-up
    (void)TnRuntimeRegisterClass(&s_stringClass);
}

// ---- Creation.

TN_EXPORT TnStringRef TnStringCreate(void) {
    TN_LOG_RUNTIME("TnStringCreate()\n");
    return newString();
}
TN_EXPORT TnStringRef TnString(void) {
    TN_LOG_RUNTIME("TnString()\n");
    return autoreleased(TnStringCreate());
}

TN_EXPORT TnStringRef TnStringCreateWithCString(const char* text) {
    TN_LOG_RUNTIME("TnStringCreateWithCString(const char* text)\n");
    uint32_t length;
    if (!text || !textLength(text, "TnStringCreateWithCString", length))
        return nullptr;
    return createWithBytes(text, length, kTnStringEncodingUTF8);
}
TN_EXPORT TnStringRef TnStringWithCString(const char* text) {
    TN_LOG_RUNTIME("TnStringWithCString(const char* text)\n");
    return autoreleased(TnStringCreateWithCString(text));
}

TN_EXPORT TnStringRef TnStringCreateWithCStringUsingEncoding(const char* text, TnStringEncoding encoding) {
    TN_LOG_RUNTIME("TnStringCreateWithCStringUsingEncoding(const char* text, TnStringEncoding encoding)\n");
    uint32_t length;
    if (!text || !textLength(text, "TnStringCreateWithCStringUsingEncoding", length))
        return nullptr;
    return createWithBytes(text, length, encoding);
}
TN_EXPORT TnStringRef TnStringWithCStringUsingEncoding(const char* text, TnStringEncoding encoding) {
    TN_LOG_RUNTIME("TnStringWithCStringUsingEncoding(const char* text, TnStringEncoding encoding)\n");
    return autoreleased(TnStringCreateWithCStringUsingEncoding(text, encoding));
}

// Null bytes give null even with a count of 0, unlike TnStringCreateWithCharacters, which accepts
// that pair as an empty string.
TN_EXPORT TnStringRef TnStringCreateWithBytes(const void* bytes, TnUInteger count,
                                              TnStringEncoding encoding) {
    TN_LOG_RUNTIME(
        "TnStringCreateWithBytes(const void* bytes, TnUInteger count, TnStringEncoding encoding)\n");
    return bytes ? createWithBytes(bytes, count, encoding) : nullptr;
}
TN_EXPORT TnStringRef TnStringWithBytes(const void* bytes, TnUInteger count, TnStringEncoding encoding) {
    TN_LOG_RUNTIME("TnStringWithBytes(const void* bytes, TnUInteger count, TnStringEncoding encoding)\n");
    return autoreleased(TnStringCreateWithBytes(bytes, count, encoding));
}

TN_EXPORT TnStringRef TnStringCreateWithCharacters(const TnUniChar* characters, TnUInteger count) {
    TN_LOG_RUNTIME("TnStringCreateWithCharacters(const TnUniChar* characters, TnUInteger count)\n");
    // Keeps count * 2 below within 32 bits: the largest accepted count, 2147483647, becomes
    // 4294967294 bytes. Without the check a larger count would wrap and a shortened text would be
    // stored.
    if (count > UINT32_MAX / sizeof(TnUniChar)) {
        TN_LOG_ERROR("TnStringCreateWithCharacters - %u characters exceed the string size limit\n", count);
        return nullptr;
    }
    if (!characters && count > 0)
        return nullptr;
    TnStringRef s = newString();
    if (!s) {
        TN_LOG_ERROR(
            "TnStringCreateWithCharacters - TnRuntimeCreateInstanceWithTypeID returned NULL, probably in "
            "debug mode so we let it go\n");
        return nullptr;
    }
    if (count > 0)
        (void)s->imp->Append(characters, count * 2, kTnStringEncodingUTF16); // host-order units always decode
    return s;
}
TN_EXPORT TnStringRef TnStringWithCharacters(const TnUniChar* characters, TnUInteger count) {
    TN_LOG_RUNTIME("TnStringWithCharacters(const TnUniChar* characters, TnUInteger count)\n");
    return autoreleased(TnStringCreateWithCharacters(characters, count));
}

TN_EXPORT TnStringRef TnStringCreateWithWideString(const wchar_t* text) {
    TN_LOG_RUNTIME("TnStringCreateWithWideString(const wchar_t* text)\n");
    static_assert(sizeof(wchar_t) == 4, "wide characters are UTF-32 code units on this platform");
    if (!text)
        return nullptr;
    const size_t length = wcslen(text);
    // The limit is on bytes, at four for each character, so 1073741823 characters are the most
    // that pass and the cast below loses nothing.
    if (length > UINT32_MAX / sizeof(wchar_t)) {
        TN_LOG_ERROR("TnStringCreateWithWideString - %zu characters exceed the string size limit\n", length);
        return nullptr;
    }
    return createWithBytes(text, static_cast<uint32_t>(length * sizeof(wchar_t)), kTnStringEncodingUTF32);
}
TN_EXPORT TnStringRef TnStringWithWideString(const wchar_t* text) {
    TN_LOG_RUNTIME("TnStringWithWideString(const wchar_t* text)\n");
    return autoreleased(TnStringCreateWithWideString(text));
}

TN_EXPORT TnStringRef TnStringCreateWithInt(TnInteger value) {
    TN_LOG_RUNTIME("TnStringCreateWithInt(TnInteger value)\n");
    // The longest value, -2147483648, takes 11 characters and a terminator, so 16 bytes always
    // suffice and length is the full text.
    char text[16];
    const int length = snprintf(text, sizeof text, "%i", value);
    return createWithBytes(text, static_cast<uint32_t>(length), kTnStringEncodingUTF8);
}
TN_EXPORT TnStringRef TnStringWithInt(TnInteger value) {
    TN_LOG_RUNTIME("TnStringWithInt(TnInteger value)\n");
    return autoreleased(TnStringCreateWithInt(value));
}

TN_EXPORT TnStringRef TnStringCreateWithDouble(double value) {
    TN_LOG_RUNTIME("TnStringCreateWithDouble(double value)\n");
    TnStringRef s = newString();
    if (s)
        TnStringAppendWithFormat(s, "%f", value); // the formatter keeps "." whatever the locale
    return s;
}
TN_EXPORT TnStringRef TnStringWithDouble(double value) {
    TN_LOG_RUNTIME("TnStringWithDouble(double value)\n");
    return autoreleased(TnStringCreateWithDouble(value));
}

// Looks at the low byte alone: 1 gives "True", while 0x100 gives "False". The result is one of two
// shared constants, so releasing it does nothing and appending to it has no effect.
TN_EXPORT TnStringRef TnStringCreateWithBool(TnBool value) {
    TN_LOG_RUNTIME("TnStringCreateWithBool(TnBool value)\n");
    // Both are made once, on the first call, and kept for the life of the process. If that call
    // comes before start-up has finished they are unlisted constants, which are never freed
    // either.
    static TnStringRef const s_true = TnConstStringCreateWithCString("True");
    static TnStringRef const s_false = TnConstStringCreateWithCString("False");
    return (value & 0xFF) ? s_true : s_false;
}
TN_EXPORT TnStringRef TnStringWithBool(TnBool value) {
    TN_LOG_RUNTIME("TnStringWithBool(TnBool value)\n");
    // Needs no autorelease, because constants are not counted.
    return TnStringCreateWithBool(value);
}

// Once start-up is complete, equal texts give the same object, so such constants can be compared
// by address. Those handed out earlier are separate objects and stay so, even when the same text
// is interned later.
TN_EXPORT TnStringRef TnConstStringCreateWithCString(const char* text) {
    TN_LOG_RUNTIME("TnConstStringCreateWithCString(const char* text)\n");
    uint32_t length;
    if (!text || !textLength(text, "TnConstStringCreateWithCString", length))
        return nullptr;
    // Until the runtime reports completion, neither the lock nor the table is touched.
    if (!tn::runtimeInitializeCompleted())
        return createUnlistedConstant(text, length);
    const std::string_view key(text, length);
    // Held from the lookup to the insertion. If it were let go in between, two threads asking for
    // the same new text could each make an object, and one text would have two addresses.
    tn::MutexHolder hold(s_stringLock);
    try {
        if (!s_constants) {
            s_constants = new ConstantTable();
            s_constants->max_load_factor(1.0f);
        }
        if (auto found = s_constants->find(key); found != s_constants->end())
            return found->second;
        auto* s = tn::as<__TnString*>(__TnRuntimeCreateInstance(&s_constStringClass));
        if (!s)
            return nullptr;
        (void)s->imp->Append(text, length, kTnStringEncodingUTF8);
        prepareConstant(s);
        // The table copies the text into a key of its own, so the caller's buffer may go away
        // afterwards. It is entered last, when the text, its UTF-8 form and its hash are all in
        // place.
        s_constants->emplace(tn::RuntimeString(key), s);
        return s;
    } catch (const std::bad_alloc&) {
        TN_LOG_ERROR("TnConstStringCreateWithCString - out of memory\n");
        return nullptr;
    }
}

TN_EXPORT TnStringRef TnStringCopy(TnStringRef string) {
    TN_LOG_RUNTIME("TnStringCopy(TnStringRef string)\n");
    const __TnString* source = asString(string);
    if (!source)
        return nullptr;
    TnStringRef copy = newString();
    if (copy && !copy->imp->Append(*source->imp)) {
        TnRelease(copy);
        return nullptr;
    }
    return copy;
}

// ---- Access.

TN_EXPORT const char* TnStringGetCString(TnStringRef string) {
    TN_LOG_RUNTIME("TnStringGetCString(TnStringRef string)\n");
    __TnString* s = asString(string);
    const uint8_t* bytes = s ? s->imp->GetBytesAsEncoding(kTnStringEncodingUTF8) : nullptr;
    return bytes ? reinterpret_cast<const char*>(bytes) : kEmptyText;
}

// Unlike TnStringGetCString, a null string gives null here, so callers can tell it from an empty
// text. An empty text, or one for which no bytes come back, gives zero bytes.
TN_EXPORT const char* TnStringGetCStringUsingEncoding(TnStringRef string, TnStringEncoding encoding) {
    TN_LOG_RUNTIME("TnStringGetCStringUsingEncoding(TnStringRef string, TnStringEncoding encoding)\n");
    __TnString* s = asString(string);
    if (!s)
        return nullptr;
    const uint8_t* bytes = s->imp->GetBytesAsEncoding(encoding);
    return bytes ? reinterpret_cast<const char*>(bytes) : kEmptyText;
}

TN_EXPORT const TnUniChar* TnStringGetCharacters(TnStringRef string) {
    TN_LOG_RUNTIME("TnStringGetCharacters(TnStringRef string)\n");
    const __TnString* s = asString(string);
    return s ? s->imp->GetCharacters() : nullptr;
}

TN_EXPORT const wchar_t* TnStringGetWideCharacters(TnStringRef string) {
    TN_LOG_RUNTIME("TnStringGetWideCharacters(TnStringRef string)\n");
    __TnString* s = asString(string);
    if (!s)
        return nullptr;
    const uint8_t* bytes = s->imp->GetBytesAsEncoding(kTnStringEncodingUTF32);
    return bytes ? reinterpret_cast<const wchar_t*>(bytes) : kEmptyWideText;
}

// Counts UTF-16 units, not characters: a text holding only U+1F600 has length 2. Use
// TnStringGetNumberOfBytesForEncoding to size a byte buffer.
TN_EXPORT TnUInteger TnStringGetLength(TnStringRef string) {
    TN_LOG_RUNTIME("TnStringGetLength(TnStringRef string)\n");
    const __TnString* s = asString(string);
    return s ? s->imp->GetLength() : 0;
}

TN_EXPORT TnUInteger TnStringGetNumberOfBytesForEncoding(TnStringRef string, TnStringEncoding encoding) {
    TN_LOG_RUNTIME("TnStringGetNumberOfBytesForEncoding(TnStringRef string, TnStringEncoding encoding)\n");
    const __TnString* s = asString(string);
    return s ? s->imp->GetByteCount(encoding) : 0;
}

TN_EXPORT TnStringEncoding TnStringGetDefaultEncoding(void) {
    TN_LOG_RUNTIME("TnStringGetDefaultEncoding()\n");
    return kTnStringEncodingUTF8;
}

TN_EXPORT const char* TnStringGetNameOfEncoding(TnStringEncoding encoding) {
    TN_LOG_RUNTIME("TnStringGetNameOfEncoding(TnStringEncoding encoding)\n");
    switch (tn::encodingFromNumber(encoding)) {
    case tn::Encoding::UTF8:
        return "UTF-8";
    case tn::Encoding::UTF16Host:
        return "UTF-16";
    case tn::Encoding::UTF16BE:
        return "UTF-16BE";
    case tn::Encoding::UTF16LE:
        return "UTF-16LE";
    case tn::Encoding::UTF32Host:
        return "UTF-32";
    case tn::Encoding::UTF32BE:
        return "UTF-32BE";
    case tn::Encoding::UTF32LE:
        return "UTF-32LE";
    case tn::Encoding::Latin1:
        return "ISO-8859-1";
    case tn::Encoding::ASCII:
        return "US-ASCII";
    case tn::Encoding::CP1252:
        return "Windows-1252";
    case tn::Encoding::MacRoman:
        return "Mac OS Roman";
    }
    // Reached when no case matches; the answer is then the name of the default encoding.
    return "UTF-8";
}

TN_EXPORT TnTypeID TnStringGetTypeID(void) {
    TN_LOG_RUNTIME("TnStringGetTypeID()\n");
    return s_stringClass.typeID;
}

// ---- Changing.

TN_EXPORT void TnStringAppendString(TnStringRef destination, TnStringRef source) {
    TN_LOG_RUNTIME("TnStringAppendString(TnStringRef destination, TnStringRef source)\n");
    __TnString* d = mutableString(destination);
    const __TnString* s = asString(source);
    if (d && s)
        (void)d->imp->Append(*s->imp); // a text too long to hold leaves the destination as it was
}

TN_EXPORT void TnStringAppendCString(TnStringRef destination, const char* text) {
    TN_LOG_RUNTIME("TnStringAppendCString(TnStringRef destination, const char* text)\n");
    __TnString* d = mutableString(destination);
    uint32_t length;
    if (d && text && textLength(text, "TnStringAppendCString", length))
        (void)d->imp->Append(text, length, kTnStringEncodingUTF8); // invalid UTF-8 changes nothing
}

TN_EXPORT void TnStringAppendFormat(TnStringRef destination, TnStringRef format, ...) {
    TN_LOG_RUNTIME("TnStringAppendFormat(TnStringRef destination, TnStringRef format, ...)\n");
    __TnString* d = mutableString(destination);
    __TnString* f = asString(format);
    if (!d || !f)
        return;
    const uint32_t formatUnits = f->imp->GetLength();
    // The conversion writes to the format string's own buffer, which is why f is not const. The
    // format must not be converted to another encoding until appendFormatted has returned.
    const uint8_t* formatText = f->imp->GetBytesAsEncoding(kTnStringEncodingUTF8);
    if (!formatText)
        return; // an empty format appends nothing
    // The format's UTF-8 bytes stay in its exchange buffer while formatting reads them.
    va_list arguments;
    va_start(arguments, format);
    // Reserves two bytes for each unit of the format as a first guess, so a format of 7 units
    // starts with 14 bytes. Longer results make the buffer grow.
    appendFormatted(d, reinterpret_cast<const char*>(formatText), arguments, size_t(formatUnits) * 2);
    va_end(arguments);
}

TN_EXPORT void TnStringAppendWithFormat(TnStringRef destination, const char* format, ...) {
    TN_LOG_RUNTIME("TnStringAppendWithFormat(TnStringRef destination, const char* format, ...)\n");
    va_list arguments;
    va_start(arguments, format);
    TnStringAppendWithFormatv(destination, format, arguments);
    va_end(arguments);
}

// TnStringAppendWithFormat ends up here, so the checks for a constant destination and a null
// format are made once for both. As with any va_list, the caller still has to call va_end and must
// not read further arguments from it.
TN_EXPORT void TnStringAppendWithFormatv(TnStringRef destination, const char* format, va_list arguments) {
    TN_LOG_RUNTIME(
        "TnStringAppendWithFormatv(TnStringRef destination, const char* format, va_list arguments)\n");
    __TnString* d = mutableString(destination);
    if (d && format)
        appendFormatted(d, format, arguments, kFormatBufferSize);
}

// ---- Values.

TN_EXPORT TnInteger TnStringGetIntValue(TnStringRef string) {
    TN_LOG_RUNTIME("TnStringGetIntValue(TnStringRef string)\n");
    return scanValue<TnInteger>(string, [](const char* text) {
        // Base 0 lets the text choose its base: "0x1F" gives 31 and "010" gives 8. Scanning in 64
        // bits first makes the clamp possible, so "3000000000" becomes 2147483647 and does not
        // wrap to a negative number. A text with no number at its start gives 0.
        const long long value = strtoll_l(text, nullptr, 0, tn::cLocale());
        return static_cast<TnInteger>(value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : value);
    });
}

TN_EXPORT TnUInteger TnStringGetUnsignedLongValue(TnStringRef string) {
    TN_LOG_RUNTIME("TnStringGetUnsignedLongValue(TnStringRef string)\n");
    return scanValue<TnUInteger>(string, [](const char* text) {
        // Base 10 only, so "010" is 10 here and "0x1F" stops after the 0. The scan is signed so
        // that a minus sign shows up as a negative value and gives 0; "-5" is 0 and "4294967296"
        // is 4294967295.
        const long long value = strtoll_l(text, nullptr, 10, tn::cLocale());
        return static_cast<TnUInteger>(value < 0 ? 0 : value > UINT32_MAX ? UINT32_MAX : value);
    });
}

TN_EXPORT float TnStringGetFloatValue(TnStringRef string) {
    TN_LOG_RUNTIME("TnStringGetFloatValue(TnStringRef string)\n");
    // The C locale keeps "." as the decimal point whatever the user's settings. Text after the
    // number is ignored, so "3.5V" gives 3.5.
    return scanValue<float>(string, [](const char* text) { return strtof_l(text, nullptr, tn::cLocale()); });
}

TN_EXPORT double TnStringGetDoubleValue(TnStringRef string) {
    TN_LOG_RUNTIME("TnStringGetDoubleValue(TnStringRef string)\n");
    return scanValue<double>(string, [](const char* text) { return strtod_l(text, nullptr, tn::cLocale()); });
}

// Tests how the text begins, not the whole of it: "YES", "true!" and "10" are all 1. Leading
// spaces are not skipped, so " true" is 0.
TN_EXPORT TnBool TnStringGetBoolValue(TnStringRef string) {
    TN_LOG_RUNTIME("TnStringGetBoolValue(TnStringRef string)\n");
    const __TnString* s = asString(string);
    if (!s)
        return 0;
    return (startsWithIgnoringCase(s->imp, "true") || startsWithIgnoringCase(s->imp, "yes") ||
            startsWithIgnoringCase(s->imp, "1"))
               ? 1
               : 0;
}

// ---- Other.

TN_EXPORT TnArrayRef TnStringCopyComponents(TnStringRef string, TnStringRef delimiters) {
    TN_LOG_RUNTIME("TnStringCopyComponents(TnStringRef string, TnStringRef delimiters)\n");
    const __TnString* d = asString(delimiters);
    if (!d)
        return nullptr;
    TnArrayRef components = TnArrayCreate();
    const __TnString* s = asString(string);
    if (!s || !components)
        return components;
    const TnUniChar* units = s->imp->GetCharacters();
    const uint32_t length = s->imp->GetLength();
    auto appendPiece = [&](uint32_t start, uint32_t end) {
        if (end == start)
            return; // empty pieces are dropped
        TnStringRef piece = TnStringCreateWithCharacters(units + start, end - start);
        TnArrayAppendValue(components, piece);
        // Gives up the reference that creating the piece brought.
        TnRelease(piece);
    };
    uint32_t pieceStart = 0;
    for (uint32_t i = 0; i < length;) {
        // Remembers where the code point starts, as nextCodePoint moves i past it. The piece ends
        // at this position and the next one starts at i, so a delimiter made of two units is left
        // out entirely.
        const uint32_t at = i;
        if (isDelimiter(nextCodePoint(units, length, i), d->imp->GetCharacters(), d->imp->GetLength())) {
            appendPiece(pieceStart, at);
            pieceStart = i;
        }
    }
    // The text after the last delimiter has nothing to close it, so it is added here; if the text
    // ends in a delimiter, this piece is empty and dropped.
    appendPiece(pieceStart, length);
    return components;
}

// Returns a new string that the caller must release, despite the Get in its name. The original is
// left unchanged, and a constant gives an ordinary string.
TN_EXPORT TnStringRef TnStringGetLowercase(TnStringRef string) {
    TN_LOG_RUNTIME("TnStringGetLowercase(TnStringRef string)\n");
    const __TnString* s = asString(string);
    if (!s)
        return nullptr;
    tn::StringRef* lower = s->imp->CopyLowercase();
    if (!lower)
        return nullptr;
    TnStringRef result = newString();
    if (!result) {
        // No string has taken over the lower-case text yet, so it has to be deleted here.
        delete lower;
        return nullptr;
    }
    // The new string already holds an empty inline text, which must be ended before imp is
    // overwritten. From then on imp points to the heap, and stringTerm deletes it when the result
    // goes.
    stringTerm(result);
    result->imp = lower;
    return result;
}

// a is tested first, so a null a gives -1 whatever b is, and a null b after a valid a gives 1.
// Only two real strings reach the comparison of their texts, the one place where options count.
TN_EXPORT int32_t TnStringCompare(TnStringRef a, TnStringRef b, TnUInteger options) {
    TN_LOG_RUNTIME("TnStringCompare(TnStringRef a, TnStringRef b, TnUInteger options)\n");
    const __TnString* sa = asString(a);
    if (!sa)
        return -1;
    const __TnString* sb = asString(b);
    if (!sb)
        return 1;
    return sa->imp->Compare(*sb->imp, options);
}

} // extern "C"
