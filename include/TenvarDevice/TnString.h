// SPDX-License-Identifier: MIT
// Unicode strings and interned constant strings.
#pragma once

#include <stdarg.h>
#include <wchar.h>

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// A string holds Unicode text measured in UTF-16 code units. It is mutable (append, append formatted)
// and converts to and from bytes in the encodings below. A constant string ("TnConstStringRef") is an
// interned, never-freed string for keys and literals: retain and release do nothing to it, and the
// changing functions ignore it.
//
// Threads: any thread, one thread per string at a time (a string is not synchronised; its exchange
// buffer is shared by every reader). Constant-string creation may be called from any thread at once,
// and a constant string's UTF-8 text, hash and comparisons may be read by many threads at once.
//
// Failure: functions given something that is not a string return their neutral value (null, 0, false,
// an empty text or nothing) without a message. Bytes that do not decode in the given encoding give an
// empty string (creation) or leave the string unchanged (append); they never fail otherwise.
//
// Byte results of the Get functions (TnStringGetCString and the like) belong to the string: they stay
// valid until the next byte request on the same string, a change of it, or its destruction.

// One UTF-16 code unit.
typedef uint16_t TnUniChar;

// Encoding numbers of every byte-level operation; any number not listed here means UTF-8.
typedef uint32_t TnStringEncoding;
enum {
    kTnStringEncodingUTF8 = 0,  // also 7 to 18
    kTnStringEncodingUTF16 = 1, // host byte order, no byte-order mark
    kTnStringEncodingUTF16BE = 2,
    kTnStringEncodingUTF16LE = 3,
    kTnStringEncodingUTF32 = 4, // host byte order, no byte-order mark
    kTnStringEncodingUTF32BE = 5,
    kTnStringEncodingUTF32LE = 6,
    kTnStringEncodingISOLatin1 = 19,
    kTnStringEncodingASCII = 20,
    kTnStringEncodingWindowsLatin1 = 21, // Windows code page 1252
    kTnStringEncodingMacRoman = 111,
};

// Options of TnStringCompare: any value other than this flag compares code units exactly.
enum {
    kTnStringCompareCaseInsensitive = 1,
};

// ---- Creation. Each Create function returns +1 or null; its twin without Create (TnString,
// ---- TnStringWithCString, ...) returns the same string +0, autoreleased into the calling thread's pool.

TN_EXPORT TnStringRef TnStringCreate(void);
TN_EXPORT TnStringRef TnString(void);
// UTF-8 text up to its NUL; null text gives null, invalid UTF-8 an empty string.
TN_EXPORT TnStringRef TnStringCreateWithCString(const char* text);
TN_EXPORT TnStringRef TnStringWithCString(const char* text);
// The bytes up to the first zero byte, decoded in the encoding; null text gives null.
TN_EXPORT TnStringRef TnStringCreateWithCStringUsingEncoding(const char* text, TnStringEncoding encoding);
TN_EXPORT TnStringRef TnStringWithCStringUsingEncoding(const char* text, TnStringEncoding encoding);
// count bytes decoded in the encoding; null bytes give null. A trailing partial UTF-16 or UTF-32 unit
// (such as a terminating zero byte) is not part of the text.
TN_EXPORT TnStringRef TnStringCreateWithBytes(const void* bytes, TnUInteger count, TnStringEncoding encoding);
TN_EXPORT TnStringRef TnStringWithBytes(const void* bytes, TnUInteger count, TnStringEncoding encoding);
// count UTF-16 code units in host order, taken as they are (unpaired surrogates included). Null
// characters give null unless count is 0 (an empty string); a count whose byte size does not fit 32
// bits gives null.
TN_EXPORT TnStringRef TnStringCreateWithCharacters(const TnUniChar* characters, TnUInteger count);
TN_EXPORT TnStringRef TnStringWithCharacters(const TnUniChar* characters, TnUInteger count);
// NUL-terminated 32-bit wide characters (UTF-32); null gives null, a value that is no Unicode scalar
// value gives an empty string.
TN_EXPORT TnStringRef TnStringCreateWithWideString(const wchar_t* text);
TN_EXPORT TnStringRef TnStringWithWideString(const wchar_t* text);
// Decimal text of the number ("%i"); the double with six decimals ("%f"), always with "." as the
// decimal separator whatever the process locale.
TN_EXPORT TnStringRef TnStringCreateWithInt(TnInteger value);
TN_EXPORT TnStringRef TnStringWithInt(TnInteger value);
TN_EXPORT TnStringRef TnStringCreateWithDouble(double value);
TN_EXPORT TnStringRef TnStringWithDouble(double value);
// The constant string "True" or "False" (one of each per process); only the low byte counts.
TN_EXPORT TnStringRef TnStringCreateWithBool(TnBool value);
TN_EXPORT TnStringRef TnStringWithBool(TnBool value);
// The interned constant string for the text: the same object for the same text every time. Callers
// need not release it (releasing does nothing). Null text gives null.
TN_EXPORT TnStringRef TnConstStringCreateWithCString(const char* text);
// +1: a new mutable string with a copy of the text, also when the source is a constant string.
TN_EXPORT TnStringRef TnStringCopy(TnStringRef string);

// ---- Access.

// +0: the text as NUL-terminated UTF-8; an empty text (never null) for a non-string or an empty text.
// Characters that UTF-8 cannot carry (unpaired surrogates) come out as '?'.
TN_EXPORT const char* TnStringGetCString(TnStringRef string);
// +0: the text converted to the encoding, followed by at least four zero bytes, so that single-byte,
// UTF-16 and UTF-32 results are all terminated. Characters the encoding cannot represent become '?';
// no byte-order mark is written. An empty text for an empty string or a failed conversion; null for a
// non-string.
TN_EXPORT const char* TnStringGetCStringUsingEncoding(TnStringRef string, TnStringEncoding encoding);
// +0: the UTF-16 code units in host order, zero-terminated; null for a non-string.
TN_EXPORT const TnUniChar* TnStringGetCharacters(TnStringRef string);
// +0: the text as NUL-terminated 32-bit wide characters (the form TnStringCreateWithWideString reads);
// null for a non-string.
TN_EXPORT const wchar_t* TnStringGetWideCharacters(TnStringRef string);
// Length in UTF-16 code units; 0 for a non-string.
TN_EXPORT TnUInteger TnStringGetLength(TnStringRef string);
// The number of bytes of the text converted to the encoding, plus 1 (room for a terminator); 1 for an
// empty text, 0 for a non-string or a size that does not fit 32 bits.
TN_EXPORT TnUInteger TnStringGetNumberOfBytesForEncoding(TnStringRef string, TnStringEncoding encoding);
// 0 (UTF-8).
TN_EXPORT TnStringEncoding TnStringGetDefaultEncoding(void);
// A static name of the encoding ("UTF-8", "UTF-16LE", "Mac OS Roman", ...); "UTF-8" for unlisted numbers.
TN_EXPORT const char* TnStringGetNameOfEncoding(TnStringEncoding encoding);
TN_EXPORT TnTypeID TnStringGetTypeID(void);

// ---- Changing. Each silently does nothing when the destination is not a string or is a constant
// ---- string, or when an argument is null.

TN_EXPORT void TnStringAppendString(TnStringRef destination, TnStringRef source);
// Invalid UTF-8 leaves the destination unchanged.
TN_EXPORT void TnStringAppendCString(TnStringRef destination, const char* text);
// Formats with the printf directives (flags, width, precision including "*", positional arguments
// "%1$d", length modifiers hh h l ll q L j z t, conversions d i o u x X e E f F g G a A c s p %) and
// these additions: "%@" the description of a runtime object (TnCopyDescription; "(null)" for null),
// "%C" one UTF-16 unit, "%S" a zero-terminated UTF-16 text, "%lc" and "%ls" wide characters.
// Numbers always use "." as the decimal separator. "%s" arguments are UTF-8; an invalid sequence in
// them becomes U+FFFD. Widths of the text conversions (s S @ c C) count characters, and so do the
// precisions of "%S", "%ls" and "%@"; a "%s" precision counts bytes, as in printf, without splitting a
// character. With a precision, "%s", "%S" and "%ls" read no unit past it.
// "%n", malformed directives, mixed positional and sequential arguments, and widths, precisions or
// results too large for a string make the whole call append nothing. The functions carry no printf
// format attribute, because the compiler's checker rejects "%@". The format is a string object here.
TN_EXPORT void TnStringAppendFormat(TnStringRef destination, TnStringRef format, ...);
// The same with a UTF-8 format text.
TN_EXPORT void TnStringAppendWithFormat(TnStringRef destination, const char* format, ...);
TN_EXPORT void TnStringAppendWithFormatv(TnStringRef destination, const char* format, va_list arguments);

// ---- Values parsed from the text. Leading blanks are skipped, scanning stops at the first character
// ---- that does not fit, a text without a number gives 0, and "." is the decimal separator whatever
// ---- the process locale. Values out of range saturate. 0, 0.0 or false for a non-string.

// Decimal, hexadecimal after "0x" or octal after a leading "0", with an optional sign.
TN_EXPORT TnInteger TnStringGetIntValue(TnStringRef string);
// Decimal; a negative number gives 0.
TN_EXPORT TnUInteger TnStringGetUnsignedLongValue(TnStringRef string);
TN_EXPORT float TnStringGetFloatValue(TnStringRef string);
TN_EXPORT double TnStringGetDoubleValue(TnStringRef string);
// True when the text begins, ignoring case, with "true", "yes" or "1".
TN_EXPORT TnBool TnStringGetBoolValue(TnStringRef string);

// ---- Other.

// +1: a new array of new strings, the text split at every character of the delimiters text with empty
// pieces dropped. A non-string first argument gives a new empty array; a null delimiters argument null.
TN_EXPORT TnArrayRef TnStringCopyComponents(TnStringRef string, TnStringRef delimiters);
// +1 despite the name: a new string with the text in lower case (Unicode simple mappings, the same in
// every process whatever its locale); null for a non-string.
TN_EXPORT TnStringRef TnStringGetLowercase(TnStringRef string);
// -1, 0 or 1 in UTF-16 code-unit order: -1 when a is not a string (null included), 1 when b is not.
// kTnStringCompareCaseInsensitive compares under Unicode simple case folding (locale-independent).
TN_EXPORT int32_t TnStringCompare(TnStringRef a, TnStringRef b, TnUInteger options);

TN_EXTERN_C_END
