// SPDX-License-Identifier: MIT
// Helpers for the device model tests: runtime set-up, owned strings, coder round trips and golden
// byte listings written by hand from the second binary format.
#pragma once

#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "TestEnvironment.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TN_TEST_HAS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(TN_TEST_HAS_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>

namespace modeltest {

using String = tn::Retained<TnStringRef>;
using Data = tn::Retained<TnDataRef>;
using Object = tn::Retained<TnTypeRef>;

inline String str(const char* text) {
    return String::adopt(TnStringCreateWithCString(text));
}

// The text of a string, or "<none>" for anything else.
inline std::string text(TnTypeRef value) {
    if (!value || !tn::dynamicCast<TnStringRef>(value))
        return "<none>";
    return TnStringGetCString(tn::as<TnStringRef>(value));
}

inline std::vector<uint8_t> bytesOf(TnDataRef data) {
    const auto* bytes = static_cast<const uint8_t*>(TnDataGetBytes(data));
    return bytes ? std::vector<uint8_t>(bytes, bytes + TnDataGetLength(data)) : std::vector<uint8_t>{};
}

inline Data dataOf(const std::vector<uint8_t>& bytes) {
    return Data::adopt(TnDataCreateWithBytes(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

// Encodes obj as the root of a second-format stream and decodes it back (+1).
template <typename Ref> tn::Retained<Ref> roundTrip(Ref obj) {
    auto data = Data::adopt(TnCoderCopyEncodedDataWithRootObjectAndType(obj, kTnCoderFormatBinary2));
    return tn::Retained<Ref>::adopt(tn::as<Ref>(TnCoderCopyDecodedObjectFromData(data.get())));
}

// The coder UUID text of a second-format stream: 36 bytes at offset 12, after its length at 8.
inline std::string streamUUID(const std::vector<uint8_t>& stream) {
    if (stream.size() < 48 || stream[8] != 0 || stream[9] != 0 || stream[10] != 0 || stream[11] != 36)
        return {};
    return std::string(stream.begin() + 12, stream.begin() + 48);
}

// Expands a golden listing into bytes. The listing is hex digit pairs (spaces optional), "ascii"
// for the ASCII bytes of a text, u"text" for its UTF-16 big-endian code units, UUID for the 36 bytes
// of the given coder UUID, and # comments to the end of the line.
inline std::vector<uint8_t> expandGolden(std::string_view listing, std::string_view uuid) {
    std::vector<uint8_t> out;
    auto hexValue = [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    };
    for (size_t i = 0; i < listing.size();) {
        const char c = listing[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '#') {
            while (i < listing.size() && listing[i] != '\n')
                ++i;
        } else if (c == '"' || (c == 'u' && i + 1 < listing.size() && listing[i + 1] == '"')) {
            const bool wide = c == 'u';
            i += wide ? 2 : 1;
            while (i < listing.size() && listing[i] != '"') {
                if (wide)
                    out.push_back(0);
                out.push_back(static_cast<uint8_t>(listing[i++]));
            }
            ++i;
        } else if (listing.substr(i, 4) == "UUID") {
            out.insert(out.end(), uuid.begin(), uuid.end());
            i += 4;
        } else {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && i + 1 < listing.size() &&
                        std::isxdigit(static_cast<unsigned char>(listing[i + 1])))
                << "bad golden listing at offset " << i;
            out.push_back(static_cast<uint8_t>(hexValue(c) * 16 + hexValue(listing[i + 1])));
            i += 2;
        }
    }
    return out;
}

// The coder UUID the golden listings carry when they are decoded.
constexpr std::string_view kGoldenUUID = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";

// The golden listing decoded, with kGoldenUUID as its coder UUID (+1).
inline Object decodeGolden(std::string_view listing) {
    auto golden = dataOf(expandGolden(listing, kGoldenUUID));
    return Object::adopt(TnCoderCopyDecodedObjectFromData(golden.get()));
}

// Expects obj to encode to exactly the listing's bytes, with the new stream's own coder UUID.
inline void expectEncodesTo(TnTypeRef obj, std::string_view listing) {
    auto encoded = Data::adopt(TnCoderCopyEncodedDataWithRootObjectAndType(obj, kTnCoderFormatBinary2));
    const std::vector<uint8_t> actual = bytesOf(encoded.get());
    const std::string uuid = streamUUID(actual);
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(actual, expandGolden(listing, uuid));
}

// Stops leak checking for the scope, for allocations the C library keeps for the whole process.
class LeakCheckPause {
  public:
#if defined(__SANITIZE_ADDRESS__) || defined(TN_TEST_HAS_ASAN)
    LeakCheckPause() {
        __lsan_disable();
    }
    ~LeakCheckPause() {
        __lsan_enable();
    }
#endif
};

// A locale whose decimal separator is a comma, made once per test program with localedef into a
// temporary directory; none when the platform cannot make it (the caller then skips).
inline locale_t commaDecimalLocale() {
    static const locale_t s_locale = [] {
        if (locale_t ready = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr)))
            return ready;
        char directory[] = "/tmp/tn_locale_XXXXXX";
        if (!mkdtemp(directory))
            return static_cast<locale_t>(nullptr);
        const std::string command =
            std::string("localedef -i de_DE -f UTF-8 ") + directory + "/de_DE.UTF-8 >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return static_cast<locale_t>(nullptr);
        setenv("LOCPATH", directory, 1);
        // glibc keeps (and never frees) its copy of the LOCPATH list: not a leak of ours.
        [[maybe_unused]] LeakCheckPause pause;
        return newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
    }();
    return s_locale;
}

// Switches the calling thread to a locale for the scope.
class ThreadLocaleScope {
  public:
    explicit ThreadLocaleScope(locale_t locale) : m_previous(uselocale(locale)) {}
    ~ThreadLocaleScope() { uselocale(m_previous); }
    ThreadLocaleScope(const ThreadLocaleScope&) = delete;
    ThreadLocaleScope& operator=(const ThreadLocaleScope&) = delete;

  private:
    locale_t m_previous;
};

} // namespace modeltest
