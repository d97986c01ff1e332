// SPDX-License-Identifier: MIT
// Fuzzes string decoding: any bytes in any encoding, then every conversion, case operation and split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>

namespace {

const TnStringEncoding kEncodings[] = {
    kTnStringEncodingUTF8,          kTnStringEncodingUTF16,     kTnStringEncodingUTF16BE,
    kTnStringEncodingUTF16LE,       kTnStringEncodingUTF32,     kTnStringEncodingUTF32BE,
    kTnStringEncodingUTF32LE,       kTnStringEncodingISOLatin1, kTnStringEncodingASCII,
    kTnStringEncodingWindowsLatin1, kTnStringEncodingMacRoman};
constexpr size_t kEncodingCount = sizeof kEncodings / sizeof kEncodings[0];

} // namespace

// The first byte picks the encoding; the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool s_initialized = (TnRuntimeInitialize(), true);
    (void)s_initialized;
    if (size == 0)
        return 0;
    const TnStringEncoding encoding = kEncodings[data[0] % kEncodingCount];
    TnStringRef s = TnStringCreateWithBytes(data + 1, static_cast<TnUInteger>(size - 1), encoding);
    if (!s)
        abort();

    // Valid UTF-8 survives the trip through UTF-16 unchanged.
    if (encoding == kTnStringEncodingUTF8 && TnStringGetLength(s) > 0 &&
        (TnStringGetNumberOfBytesForEncoding(s, encoding) != size ||
         memcmp(TnStringGetCString(s), data + 1, size - 1) != 0))
        abort();
    for (TnStringEncoding e : kEncodings) {
        const TnUInteger count = TnStringGetNumberOfBytesForEncoding(s, e);
        const char* bytes = TnStringGetCStringUsingEncoding(s, e);
        if (count == 0 || !bytes)
            abort();
        volatile char last = bytes[count - 1]; // the whole result is readable
        (void)last;
    }
    // Simple mappings keep every code point in its plane, so lower-casing keeps the length.
    TnStringRef lower = TnStringGetLowercase(s);
    if (TnStringGetLength(lower) != TnStringGetLength(s))
        abort();
    (void)TnStringCompare(s, lower, kTnStringCompareCaseInsensitive);
    TnArrayRef parts = TnStringCopyComponents(s, lower);
    (void)TnHash(s);
    (void)TnStringGetIntValue(s);
    (void)TnStringGetDoubleValue(s);
    (void)TnStringGetBoolValue(s);
    TnRelease(parts);
    TnRelease(lower);
    TnRelease(s);
    return 0;
}
