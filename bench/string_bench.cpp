// SPDX-License-Identifier: MIT
// String creation from UTF-8 and hashing, the work of every dictionary key, against std::u16string.
#include <cstdint>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>

#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>

namespace {

// The comma expression initializes the runtime during static initialization, before any benchmark
// body runs, and leaves true as the value.
const bool s_initialized = (TnRuntimeInitialize(), true);

// Two 32-byte UTF-8 texts: a typical ASCII key, and one with two-byte characters.
constexpr const char* kAsciiText = "kTnHardwareDeviceClass.123456789";
// The literal is split because a hex escape takes in every hex digit after it: the "be" of "berpr"
// and the "f" of "ft" would otherwise become part of \xBC. The t after \xA4 is no hex digit and
// needs no split.
constexpr const char* kAccentedText = "Farbmessger\xC3\xA4t-\xC3\xBC"
                                      "berpr\xC3\xBC"
                                      "ft-01234";
// Lengths are in bytes, so both texts give the decoder equal input. The accented one has three
// two-byte characters and becomes 29 UTF-16 units instead of 32.
static_assert(std::char_traits<char>::length(kAsciiText) == 32);
static_assert(std::char_traits<char>::length(kAccentedText) == 32);

// The plainest conversion a C++ program would write: decode UTF-8 into a std::u16string.
std::u16string toUTF16(const char* text) {
    std::u16string result;
    // Unsigned bytes are needed for the comparisons below, since a plain char may be negative from
    // 0x80 up. The text must be well-formed UTF-8 ending in a zero byte; continuation bytes are
    // not checked.
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p;) {
        uint32_t c = *p++;
        if (c >= 0xF0) {
            c = (c & 0x07) << 18 | (p[0] & 0x3F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
            p += 3;
        } else if (c >= 0xE0) {
            c = (c & 0x0F) << 12 | (p[0] & 0x3F) << 6 | (p[1] & 0x3F);
            p += 2;
        } else if (c >= 0xC0) {
            // For example, C3 A4 gives 3 << 6 | 0x24 = 0xE4.
            c = (c & 0x1F) << 6 | (p[0] & 0x3F);
            p += 1;
        }
        if (c >= 0x10000) {
            // Characters above 0xFFFF need a surrogate pair: 0x1F600 becomes D83D DE00. The low
            // half can use c directly because subtracting 0x10000 leaves the lower ten bits
            // unchanged.
            result.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(c));
        }
    }
    return result;
}

// The release belongs in the loop: it balances the create, and the baseline likewise destroys its
// string in each iteration.
void BM_CreateAndHash(benchmark::State& state, const char* text) {
    benchmark::DoNotOptimize(s_initialized);
    for (auto _ : state) {
        TnStringRef s = TnStringCreateWithCString(text);
        benchmark::DoNotOptimize(TnHash(s));
        TnRelease(s);
    }
}

void BM_CreateAndHash_Baseline(benchmark::State& state, const char* text) {
    for (auto _ : state) {
        std::u16string s = toUTF16(text);
        benchmark::DoNotOptimize(std::hash<std::u16string>{}(s));
    }
}

BENCHMARK_CAPTURE(BM_CreateAndHash, ascii32, kAsciiText);
BENCHMARK_CAPTURE(BM_CreateAndHash_Baseline, ascii32, kAsciiText);
BENCHMARK_CAPTURE(BM_CreateAndHash, accented32, kAccentedText);
BENCHMARK_CAPTURE(BM_CreateAndHash_Baseline, accented32, kAccentedText);

} // namespace
