// SPDX-License-Identifier: MIT
// Strings: creation and conversion per encoding, comparison, splitting, formatting, values, constants.
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <locale.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnStringStorage.h"
#include "TestEnvironment.h"

// glibc's newlocale keeps the search path it builds from LOCPATH for as long as the process runs,
// which LeakSanitizer reports; that memory is the C library's, not ours.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer compares this pattern with the frames of a leak's allocation stack, so a leak
    // is hidden only if its stack names argz_add_sep. Another suppression would need a line of its
    // own inside the same string.
    return "leak:argz_add_sep\n";
}

namespace {

using tn::Retained;
using String = Retained<TnStringRef>;

// The wrapper takes over the reference that the create call returns, so tests need no release. A
// temporary such as make("x").get() lives to the end of the full expression: it may be passed to a
// call, but a pointer kept beyond that statement would dangle.
String make(const char* utf8) {
    return String::adopt(TnStringCreateWithCString(utf8));
}

// The length goes along explicitly, so zero units and unpaired surrogates reach the string
// unchanged, which make() cannot offer because it takes a zero-terminated UTF-8 text.
String makeUnits(std::u16string_view units) {
    return String::adopt(TnStringCreateWithCharacters(reinterpret_cast<const TnUniChar*>(units.data()),
                                                      static_cast<TnUInteger>(units.size())));
}

// Copies by length instead of stopping at a zero unit. The result owns its units, so it stays
// valid when the argument came from a temporary wrapper that dies at the end of the statement.
std::u16string unitsOf(TnStringRef s) {
    return std::u16string(reinterpret_cast<const char16_t*>(TnStringGetCharacters(s)), TnStringGetLength(s));
}

// The converted bytes without the terminator that the byte count includes.
std::string bytesOf(TnStringRef s, TnStringEncoding encoding) {
    // Needs a real string. For null or a foreign object the byte count is 0, and count - 1 would
    // wrap to a huge length.
    const char* bytes = TnStringGetCStringUsingEncoding(s, encoding);
    // The count includes one terminator byte whatever the unit size: "é" in UTF-16 counts 3 bytes,
    // and 2 of them are text.
    const TnUInteger count = TnStringGetNumberOfBytesForEncoding(s, encoding);
    return std::string(bytes, count - 1);
}

// ---- The storage behind every string.

TEST(TnStringStorage, SlotsKeepTheirContract) {
    using Storage = std::unique_ptr<tn::StringRef>;
    Storage empty(tn::StringRef::Create());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->GetEncoding(), kTnStringEncodingUTF16);
    EXPECT_EQ(empty->GetByteCount(kTnStringEncodingUTF8), 1u);
    // At storage level an empty text has no bytes to hand out although its byte count is 1. The
    // public getters return zero bytes for an empty string instead, so callers of the storage must
    // expect null here.
    EXPECT_EQ(empty->GetBytesAsEncoding(kTnStringEncodingUTF8), nullptr);

    // Three UTF-8 bytes become two units, because lengths count UTF-16 units and not input bytes.
    Storage text(tn::StringRef::CreateFromBuffer("h\xC3\xA9", 3, kTnStringEncodingUTF8));
    Storage clone(tn::StringRef::CreateFromStringRef(*text));
    ASSERT_TRUE(text->Append("!", 1, kTnStringEncodingUTF8));
    EXPECT_EQ(clone->GetLength(), 2u); // a clone is independent of its source
    EXPECT_EQ(text->GetLength(), 3u);
    EXPECT_FALSE(clone->Append("\xFF", 1, kTnStringEncodingUTF8));
    EXPECT_EQ(clone->GetLength(), 2u); // bytes that do not decode change nothing

    // The exchange form with its byte count, terminator byte included, appends exactly the text.
    const uint32_t preferred = clone->GetEncoding();
    // With UTF-16 as the preferred form, "hé" has a byte count of 2 * 2 + 1 = 5. The decoder has
    // to drop the odd fifth byte; otherwise the copy would gain a unit or fail, and the comparison
    // below would not give 0.
    ASSERT_TRUE(
        empty->Append(clone->GetBytesAsEncoding(preferred), clone->GetByteCount(preferred), preferred));
    EXPECT_EQ(empty->Compare(*clone, 0), 0);
    ASSERT_TRUE(empty->Append(*text));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(empty->GetCharacters()), empty->GetLength()),
              u"héhé!");

    Storage lower(tn::StringRef::CreateFromBuffer("\xC3\x89T\xC3\x89", 5, kTnStringEncodingUTF8));
    Storage lowered(lower->CopyLowercase());
    // The exact comparison is decided by the first unit: é is U+00E9 and É is U+00C9, so the
    // lower-case text is the larger one and the result is 1.
    EXPECT_EQ(lowered->Compare(*lower, 0), 1);
    EXPECT_EQ(lowered->Compare(*lower, kTnStringCompareCaseInsensitive), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(lowered->GetBytesAsEncoding(kTnStringEncodingUTF8)),
                 "\xC3\xA9t\xC3\xA9");
}

// ---- Creation and conversion per encoding.

struct DecodeRow {
    const char* name;
    // Held as std::string because UTF-16 and UTF-32 rows contain zero bytes. Such rows pass their
    // length to the constructor, since a plain literal would end at the first zero.
    std::string bytes;
    // Rows may also use numbers without a named constant, such as 12 and 4711, which decode as
    // UTF-8.
    TnStringEncoding encoding;
    // An empty value in a row with input bytes means that decoding failed as a whole.
    std::u16string expected;
};

// Decoding is all or nothing: "ab\x80" gives an empty text, not "ab". The exception is UTF-16,
// where an unpaired surrogate is kept as a unit, while the same code point in UTF-8 or UTF-32
// input is rejected.
TEST(TnStringEncoding, DecodesBytesOfEachEncoding) {
    // Some literals are split in two because a hexadecimal escape takes every hex digit that
    // follows it: "\x9F" directly followed by an e would be read as one longer escape.
    const DecodeRow rows[] = {
        {"utf8 ascii", "hello", kTnStringEncodingUTF8, u"hello"},
        {"utf8 two and three bytes",
         "gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC",
         kTnStringEncodingUTF8, u"grüße €"},
        {"utf8 four bytes is a surrogate pair", "a\xF0\x9F\x98\x80", kTnStringEncodingUTF8, u"a\U0001F600"},
        {"utf8 long ascii run", std::string(70, 'k') + "\xC3\xA9", kTnStringEncodingUTF8,
         std::u16string(70, u'k') + u"é"},
        {"numbers 7 to 18 are utf8", "\xC3\xA9", 12, u"é"},
        {"unknown number is utf8", "\xC3\xA9", 4711, u"é"},
        {"utf8 stray continuation", "ab\x80", kTnStringEncodingUTF8, u""},
        {"utf8 overlong slash", "\xC0\xAF", kTnStringEncodingUTF8, u""},
        {"utf8 encoded surrogate", "\xED\xA0\x80", kTnStringEncodingUTF8, u""},
        {"utf8 above U+10FFFF", "\xF4\x90\x80\x80", kTnStringEncodingUTF8, u""},
        {"utf8 truncated at end", "ok\xE2\x82", kTnStringEncodingUTF8, u""},
        {"utf16 big-endian", std::string("\x00h\x00\xE9\xD8\x3D\xDE\x00", 8), kTnStringEncodingUTF16BE,
         u"hé\U0001F600"},
        {"utf16 little-endian, odd terminator byte dropped", std::string("h\x00i\x00\x00", 5),
         kTnStringEncodingUTF16LE, u"hi"},
        {"utf16 keeps an unpaired surrogate", std::string("\x00\xD8\x61\x00", 4), kTnStringEncodingUTF16LE,
         u"\xD800"
         u"a"},
        {"utf32 big-endian", std::string("\x00\x00\x00\x41\x00\x01\xF6\x00", 8), kTnStringEncodingUTF32BE,
         u"A\U0001F600"},
        {"utf32 little-endian", std::string("\xE9\x00\x00\x00", 4), kTnStringEncodingUTF32LE, u"é"},
        {"utf32 above U+10FFFF", std::string("\x00\x00\x11\x00", 4), kTnStringEncodingUTF32LE, u""},
        {"utf32 surrogate code point", std::string("\x00\xD8\x00\x00", 4), kTnStringEncodingUTF32LE, u""},
        {"latin-1", "caf\xE9 \xFF", kTnStringEncodingISOLatin1, u"café ÿ"},
        {"ascii", "plain", kTnStringEncodingASCII, u"plain"},
        {"ascii rejects the high half", "caf\xE9", kTnStringEncodingASCII, u""},
        {"cp1252 euro and quotes", "\x80\x93x\x94", kTnStringEncodingWindowsLatin1, u"€“x”"},
        {"cp1252 undefined byte", "a\x81", kTnStringEncodingWindowsLatin1, u""},
        {"mac roman", "\x8E\xA5\xDB", kTnStringEncodingMacRoman, u"é•€"},
    };
    for (const DecodeRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Bytes that do not decode still yield a string object, an empty one, so the result is
        // checked for non-null in failing rows too. Null is the answer to bad arguments, such as a
        // null pointer with a count of 4.
        String s = String::adopt(TnStringCreateWithBytes(
            row.bytes.data(), static_cast<TnUInteger>(row.bytes.size()), row.encoding));
        ASSERT_TRUE(s);
        EXPECT_EQ(unitsOf(s.get()), row.expected);
        EXPECT_EQ(TnStringGetCharacters(s.get())[TnStringGetLength(s.get())], 0); // always terminated
    }
}

// One conversion from units to bytes. The text is given in UTF-16 units so that it can hold an
// unpaired surrogate, and the expected bytes leave out the terminator, just as bytesOf does.
struct EncodeRow {
    const char* name;
    std::u16string text;
    TnStringEncoding encoding;
    std::string expected;
};

// Encoding never fails as decoding does: what the target cannot express becomes a question mark. A
// surrogate pair counts as one character, so "café€" plus an emoji in Latin-1 ends in two marks,
// not three. In UTF-32 the mark is a full four-byte unit, 00 00 00 3F in big-endian order.
TEST(TnStringEncoding, ConvertsTextToEachEncoding) {
    const EncodeRow rows[] = {
        {"utf8", u"é\U0001F600", kTnStringEncodingUTF8, "\xC3\xA9\xF0\x9F\x98\x80"},
        {"utf8 long ascii runs", std::u16string(40, u'a') + u"é" + std::u16string(20, u'b'),
         kTnStringEncodingUTF8, std::string(40, 'a') + "\xC3\xA9" + std::string(20, 'b')},
        {"utf8 unpaired surrogate",
         u"\xDC00"
         u"a",
         kTnStringEncodingUTF8, "?a"},
        {"utf16 big-endian", u"é\U0001F600", kTnStringEncodingUTF16BE,
         std::string("\x00\xE9\xD8\x3D\xDE\x00", 6)},
        {"utf16 little-endian", u"é", kTnStringEncodingUTF16LE, std::string("\xE9\x00", 2)},
        {"utf32 little-endian", u"\U0001F600", kTnStringEncodingUTF32LE, std::string("\x00\xF6\x01\x00", 4)},
        {"utf32 big-endian unpaired surrogate", u"\xD800", kTnStringEncodingUTF32BE,
         std::string("\x00\x00\x00?", 4)},
        {"latin-1", u"café€\U0001F600", kTnStringEncodingISOLatin1, "caf\xE9??"},
        {"ascii", u"aé\U0001F600", kTnStringEncodingASCII, "a??"},
        {"cp1252", u"€“é", kTnStringEncodingWindowsLatin1, "\x80\x93\xE9"},
        {"mac roman", u"é•\xD800", kTnStringEncodingMacRoman, "\x8E\xA5?"},
    };
    for (const EncodeRow& row : rows) {
        SCOPED_TRACE(row.name);
        String s = makeUnits(row.text);
        EXPECT_EQ(bytesOf(s.get(), row.encoding), row.expected);
        const char* bytes = TnStringGetCStringUsingEncoding(s.get(), row.encoding);
        // Four zero bytes must follow the text, enough to end even a UTF-32 string, although the
        // reported byte count covers only one of them.
        EXPECT_EQ(std::string(bytes + row.expected.size(), 4),
                  std::string(4, '\0')); // terminated for any unit size
    }
}

TEST(TnStringEncoding, EmptyTextConvertsToEmptyTerminatedBytes) {
    String s = String::adopt(TnStringCreate());
    for (TnStringEncoding e : {kTnStringEncodingUTF8, kTnStringEncodingUTF16BE, kTnStringEncodingUTF32,
                               kTnStringEncodingMacRoman}) {
        // The count stays 1 even where a unit has two or four bytes, so it must not be used to
        // work out how large the real terminator is.
        EXPECT_EQ(TnStringGetNumberOfBytesForEncoding(s.get(), e), 1u);
        EXPECT_EQ(std::memcmp(TnStringGetCStringUsingEncoding(s.get(), e), "\0\0\0\0", 4), 0);
    }
    EXPECT_STREQ(TnStringGetCString(s.get()), "");
}

TEST(TnStringCreation, EntryPointsBuildTheExpectedText) {
    // A wchar_t holds a whole code point on this platform, so the one wide character U+1F600 turns
    // into two units here and back into one wide character on the next line.
    EXPECT_EQ(unitsOf(String::adopt(TnStringCreateWithWideString(L"a\U0001F600")).get()), u"a\U0001F600");
    EXPECT_EQ(std::wstring(TnStringGetWideCharacters(make("a\xF0\x9F\x98\x80").get())), L"a\U0001F600");
    EXPECT_EQ(unitsOf(String::adopt(TnStringCreateWithWideString(L"\xD800")).get()), u""); // no scalar value
    EXPECT_EQ(
        unitsOf(String::adopt(TnStringCreateWithCStringUsingEncoding("caf\xE9", kTnStringEncodingISOLatin1))
                    .get()),
        u"café");
    // A null pointer is accepted when the count is zero. With a count above zero it gives null, as
    // the tests of wrong arguments check.
    EXPECT_EQ(unitsOf(String::adopt(TnStringCreateWithCharacters(nullptr, 0)).get()), u"");
    // INT32_MIN has no positive counterpart in 32 bits, so number formatting that negates first
    // would overflow on it.
    EXPECT_STREQ(TnStringGetCString(String::adopt(TnStringCreateWithInt(INT32_MIN)).get()), "-2147483648");
    EXPECT_STREQ(TnStringGetCString(String::adopt(TnStringCreateWithDouble(-1.5)).get()), "-1.500000");
    // The results are not adopted because they are shared constants: repeated calls return the
    // same pointer, and there is no reference for the caller to give back.
    EXPECT_STREQ(TnStringGetCString(TnStringCreateWithBool(1)), "True");
    EXPECT_STREQ(TnStringGetCString(TnStringCreateWithBool(0)), "False");
    EXPECT_EQ(TnStringCreateWithBool(0xFF), TnStringCreateWithBool(1)); // one constant per value
    // Type ID 0 marks a constant string, while ordinary strings carry 1. Code that checks for a
    // string has to accept both.
    EXPECT_EQ(TnGetTypeID(TnStringCreateWithBool(1)), 0);

    // The pool has to exist before the autoreleased string is made, and the text has to be read
    // before the pool is released, because that release ends the string's life.
    TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
    TnStringRef autoreleased = TnStringWithCString("pooled");
    EXPECT_STREQ(TnStringGetCString(autoreleased), "pooled");
    TnRelease(pool); // releases it; LeakSanitizer would report it otherwise
}

// ---- The exchange buffer is the string's one shared scratch area: only byte requests may move it.

TEST(TnStringExchangeBuffer, ReadingOperationsKeepAnEarlierCText) {
    String s = make("Key-\xC3\xA9t\xC3\xA9-01");
    // This pointer leads into the string's exchange buffer, not into a copy. The calls below may
    // read the string in any way but must not convert it to another byte encoding, or the pointer
    // would lose its text.
    const char* text = TnStringGetCString(s.get());
    const std::string before = text;

    String other = make("key-\xC3\xA9t\xC3\xA9-01");
    String sink = String::adopt(TnStringCreate());
    (void)TnHash(s.get());
    (void)TnStringCompare(s.get(), other.get(), kTnStringCompareCaseInsensitive);
    (void)TnEqual(s.get(), other.get());
    // Here the string is the source of an append. The units have to be taken from its stored text,
    // since going through the exchange buffer could replace the bytes that the pointer above
    // refers to.
    TnStringAppendString(sink.get(), s.get());
    TnStringAppendWithFormat(sink.get(), "%@", s.get());
    (void)TnStringGetIntValue(s.get());
    (void)TnStringGetBoolValue(s.get());
    (void)TnStringGetCharacters(s.get());
    String lower = String::adopt(TnStringGetLowercase(s.get()));
    String copy = String::adopt(TnStringCopy(s.get()));
    auto parts = Retained<TnArrayRef>::adopt(TnStringCopyComponents(s.get(), make("-").get()));

    EXPECT_EQ(std::string(text), before);         // under ASan a moved buffer is a use-after-free here
    EXPECT_EQ(TnStringGetCString(s.get()), text); // the same conversion again is the same bytes
}

// The hash covers two bytes per unit plus a single zero byte: "abc" is hashed as the seven bytes
// 61 00 62 00 63 00 00. Stored hashes or tables built on them depend on this exact form.
TEST(TnStringHash, IsTheByteHashOfHostOrderUnitsAndOneZeroByte) {
    // The last row is one zero unit, hashed as three zero bytes. It is a text of length 1 and must
    // not be mistaken for the empty one.
    const std::u16string rows[] = {u"abc", std::u16string(200, u'x'), u"é\U0001F600Ā", u"\x0100\x00FF",
                                   std::u16string(1, u'\0')};
    for (const std::u16string& text : rows) {
        std::vector<unsigned char> bytes; // little-endian, the host order here
        for (char16_t unit : text)
            bytes.insert(bytes.end(),
                         {static_cast<unsigned char>(unit & 0xFF), static_cast<unsigned char>(unit >> 8)});
        bytes.push_back(0);
        const uint32_t expected = TnHashBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
        EXPECT_EQ(TnHash(makeUnits(text).get()), expected);
    }
    // Every length and every residue of the text's single-byte units, which take a shorter way.
    for (size_t length = 1; length <= 70; ++length) {
        // The units are (i * 97 + length * 31) mod 256, so length 2 gives 62 and 159. As 97 is
        // odd, no value repeats within a text of up to 70 units, and both halves of the byte range
        // occur. All high bytes are zero.
        std::u16string text;
        for (size_t i = 0; i < length; ++i)
            text.push_back(static_cast<char16_t>((i * 97 + length * 31) % 256));
        std::vector<unsigned char> bytes;
        for (char16_t unit : text)
            bytes.insert(bytes.end(), {static_cast<unsigned char>(unit), 0});
        bytes.push_back(0);
        EXPECT_EQ(TnHash(makeUnits(text).get()),
                  TnHashBytes(bytes.data(), static_cast<uint32_t>(bytes.size())))
            << length;
    }
    const unsigned char abc[] = {'a', 0, 'b', 0, 'c', 0, 0};
    // A constant must hash like a mutable string of the same text, because the two compare equal
    // under TnEqual and equal objects need equal hashes.
    EXPECT_EQ(TnHash(TnConstStringCreateWithCString("abc")), TnHashBytes(abc, sizeof abc));
    // The empty text has the fixed hash 1, for the mutable object as well as for the constant.
    EXPECT_EQ(TnHash(String::adopt(TnStringCreate()).get()), 1u);
    EXPECT_EQ(TnHash(TnConstStringCreateWithCString("")), 1u);
}

// ---- Comparison and case.

struct CompareRow {
    const char* name;
    std::u16string a;
    std::u16string b;
    // Only kTnStringCompareCaseInsensitive turns folding on. Another value such as 2 is not an
    // error and compares exactly.
    TnUInteger options;
    // The result of comparing a with b, which is exactly -1, 0 or 1. The loop also swaps the
    // operands and expects the negated value, so one row covers both directions.
    int32_t expected;
};

TEST(TnStringCompare, OrdersByUnitsWithOptionalCaseFolding) {
    // Order goes by UTF-16 units and not by code points: U+FF21 is larger than U+1F600 because the
    // latter begins with the unit D83D. Folding maps one character to one character, so ß (U+00DF)
    // is compared with s (U+0073) and comes out larger, and U+0130 stays itself instead of
    // becoming i.
    const CompareRow rows[] = {
        {"ascii exact", u"ABC", u"abc", 0, -1},
        {"ascii folded", u"ABC", u"abc", kTnStringCompareCaseInsensitive, 0},
        {"other option values are exact", u"ABC", u"abc", 2, -1},
        {"prefix is smaller", u"abc", u"abcd", 0, -1},
        {"longer is larger, folded", u"ABCD", u"abc", kTnStringCompareCaseInsensitive, 1},
        {"both empty", u"", u"", kTnStringCompareCaseInsensitive, 0},
        {"latin-1 letters fold", u"ÉCOLE", u"école", kTnStringCompareCaseInsensitive, 0},
        {"greek final sigma folds to sigma", u"ΟΔΟΣ", u"οδος", kTnStringCompareCaseInsensitive, 0},
        {"final sigma against capital", u"ς", u"Σ", kTnStringCompareCaseInsensitive, 0},
        {"kelvin sign folds to k", u"\u212A", u"k", kTnStringCompareCaseInsensitive, 0},
        {"cherokee small and capital", u"\uAB70", u"\u13A0", kTnStringCompareCaseInsensitive, 0},
        {"deseret, outside the BMP", u"\U00010400", u"\U00010428", kTnStringCompareCaseInsensitive, 0},
        {"sharp s is no ss in simple folding", u"straße", u"STRASSE", kTnStringCompareCaseInsensitive, 1},
        {"dotted capital I has no simple folding", u"\u0130", u"i", kTnStringCompareCaseInsensitive, 1},
        {"dotless i stays apart from i", u"\u0131", u"I", kTnStringCompareCaseInsensitive, 1},
        {"unit order: U+FF21 after a pair, exact", u"\uFF21", u"\U0001F600", 0, 1},
        {"unit order: U+FF41 after a pair, folded", u"\uFF21", u"\U0001F600", kTnStringCompareCaseInsensitive,
         1},
    };
    for (const CompareRow& row : rows) {
        SCOPED_TRACE(row.name);
        String a = makeUnits(row.a);
        String b = makeUnits(row.b);
        EXPECT_EQ(TnStringCompare(a.get(), b.get(), row.options), row.expected);
        // Sorting needs a comparison that reverses its sign when the operands change places; a
        // folding applied to one side only would show up here.
        EXPECT_EQ(TnStringCompare(b.get(), a.get(), row.options), -row.expected);
    }
}

TEST(TnStringCompare, CaseRulesDoNotFollowTheProcessLocale) {
    // setlocale returns memory that a later setlocale call may overwrite, so the name is copied
    // before the loop changes the locale.
    const std::string saved = setlocale(LC_ALL, nullptr);
    for (const char* locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        ASSERT_NE(setlocale(LC_ALL, locale), nullptr);
        // Under the "C" locale the C library's own case functions know only ASCII letters, so a
        // comparison built on them would find À and à different here.
        EXPECT_EQ(TnStringCompare(makeUnits(u"ÀÉÎ").get(), makeUnits(u"àéî").get(),
                                  kTnStringCompareCaseInsensitive),
                  0);
        EXPECT_EQ(unitsOf(String::adopt(TnStringGetLowercase(makeUnits(u"ÀÉÎ").get())).get()), u"àéî");
    }
    // The locale belongs to the whole process, so leaving it changed would carry over into the
    // tests that run after this one.
    setlocale(LC_ALL, saved.c_str());
}

TEST(TnStringLowercase, AppliesSimpleLowercaseMappings) {
    // Lowercasing and case-insensitive comparison are different mappings. U+0130 becomes a plain i
    // here, yet the comparison above keeps U+0130 and i apart, so comparing two lowered texts
    // cannot stand in for a folded comparison.
    const std::pair<std::u16string, std::u16string> rows[] = {
        {u"Hello, WORLD 42", u"hello, world 42"},
        {u"ÀÉÎÕÜ", u"àéîõü"},
        {u"ΣΑΣ", u"σασ"},                 // simple mappings know no final form
        {u"\u0130", u"i"},                // the dotted capital I lower-cases to plain i
        {u"\U00010400x", u"\U00010428x"}, // Deseret, a surrogate pair in and out
        {u"\xD800Z", u"\xD800z"},         // an unpaired surrogate passes unchanged
        {u"", u""},
    };
    for (const auto& [text, expected] : rows) {
        String lower = String::adopt(TnStringGetLowercase(makeUnits(text).get()));
        ASSERT_TRUE(lower);
        EXPECT_EQ(unitsOf(lower.get()), expected);
        EXPECT_EQ(TnGetTypeID(lower.get()), 1); // a new mutable string
    }
}

// ---- Splitting and appending.

std::vector<std::u16string> componentsOf(TnArrayRef array) {
    // The pieces are copied into standard strings, so the result can outlive the array. Elements
    // are only borrowed from the array and are therefore not adopted.
    std::vector<std::u16string> result;
    for (uint32_t i = 0; i < TnArrayGetCount(array); ++i)
        result.push_back(unitsOf(tn::as<TnStringRef>(TnArrayGetValueAtIndex(array, i))));
    return result;
}

TEST(TnStringComponents, SplitsAtAnyDelimiterAndDropsEmptyPieces) {
    struct Row {
        std::u16string text;
        // A set of characters, not a separator sequence: "/\t " splits at a slash, a tab or a
        // space, whichever comes.
        std::u16string delimiters;
        std::vector<std::u16string> expected;
    };
    // Empty pieces vanish at the start, in the middle and at the end, so ",a,,b," gives two pieces
    // and ",,," gives none. An empty set splits nowhere and returns the whole text as one piece. A
    // delimiter outside the BMP leaves no half of its surrogate pair behind.
    const Row rows[] = {
        {u",a,,b,", u",", {u"a", u"b"}},
        {u"usr/local\tbin lib", u"/\t ", {u"usr", u"local", u"bin", u"lib"}},
        {u"a\U0001F600b\U0001F600", u"\U0001F600", {u"a", u"b"}},
        {u"no delimiter here", u"#", {u"no delimiter here"}},
        {u"abc", u"", {u"abc"}},
        {u",,,", u",", {}},
        {u"", u",", {}},
    };
    for (const Row& row : rows) {
        auto parts = Retained<TnArrayRef>::adopt(
            TnStringCopyComponents(makeUnits(row.text).get(), makeUnits(row.delimiters).get()));
        ASSERT_TRUE(parts);
        EXPECT_EQ(componentsOf(parts.get()), row.expected);
    }
    // The two arguments treat null differently: missing delimiters give null, while a missing text
    // gives an empty array that the caller still has to release.
    EXPECT_EQ(TnStringCopyComponents(make("a,b").get(), nullptr), nullptr);
    auto fromNothing = Retained<TnArrayRef>::adopt(TnStringCopyComponents(nullptr, make(",").get()));
    ASSERT_TRUE(fromNothing);
    EXPECT_EQ(TnArrayGetCount(fromNothing.get()), 0u);
}

TEST(TnStringAppend, AppendsAcrossGrowthAndToItself) {
    String s = make("ab");
    // Source and destination are the same object, so the append must fix the source length first
    // and must not read from a buffer that growing has already replaced.
    TnStringAppendString(s.get(), s.get());
    EXPECT_EQ(unitsOf(s.get()), u"abab");
    const std::string chunk(37, 'x');
    for (int i = 0; i < 3; ++i) // grows out of the in-object buffer while appending itself
        TnStringAppendString(s.get(), s.get());
    // The length doubles from 4 in three rounds: 8, 16, 32. Adding the chunk of 37 gives 69, and
    // the last append to itself gives 138.
    EXPECT_EQ(TnStringGetLength(s.get()), 32u);
    TnStringAppendCString(s.get(), chunk.c_str());
    TnStringAppendString(s.get(), s.get());
    EXPECT_EQ(TnStringGetLength(s.get()), 2 * (32u + 37u));
    EXPECT_EQ(std::string(TnStringGetCString(s.get())).substr(0, 36), "abababababababababababababababab"
                                                                      "xxxx");

    String t = make("caf");
    TnStringAppendCString(t.get(), "\xC3\xA9");
    // A failed append leaves the text as it was, without a replacement character. The %s directive
    // differs: it puts U+FFFD in place of a faulty byte.
    TnStringAppendCString(t.get(), "\xC3"); // truncated: nothing changes
    TnStringAppendString(t.get(), TnConstStringCreateWithCString(" \xE2\x82\xAC"));
    EXPECT_EQ(unitsOf(t.get()), u"café €");
}

// ---- Formatting.

struct FormatRow {
    const char* name;
    // Each row wraps its own call because the number and types of variadic arguments differ from
    // row to row and cannot be stored in a table. Lambdas that capture by reference must run while
    // the test's local variables are alive.
    std::function<void(TnStringRef)> append;
    // Only the text that the call adds; the test puts its own prefix in front. The table of faulty
    // formats leaves this empty and does not read it.
    const char* expected;
};

TEST(TnStringFormat, ImplementsTheDirectives) {
    TnStringRef constant = TnConstStringCreateWithCString("K\xC3\xA9y");
    auto array = Retained<TnArrayRef>::adopt(TnArrayCreate());
    const TnUniChar utf16[] = {'h', 0xE9, 0xD83D, 0xDE00, 0};
    // There is no terminator in this array or the next, so the precision alone has to stop the
    // reading. Looking for a zero first would run past the end.
    const char unterminated[3] = {'a', 'b', 'c'};
    const wchar_t unterminatedWide[2] = {L'w', L'x'};
    const FormatRow rows[] = {
        {"integers with flags",
         [](TnStringRef s) { TnStringAppendWithFormat(s, "[%5d|%-5d|%05d|%+d|% d]", 42, 42, 42, 42, 42); },
         "[   42|42   |00042|+42| 42]"},
        {"length modifiers",
         [](TnStringRef s) {
             // Narrow types keep only their low bits: 300 - 256 = 44 for %hhd and 70000 - 65536 =
             // 4464 for %hd. Taking an argument in the wrong size could also shift the ones after
             // it.
             TnStringAppendWithFormat(s, "%hhd %hd %ld %lld %zu %jd %td", 300, 70000, -5L, 1LL << 40,
                                      size_t(7), intmax_t(-1), ptrdiff_t(3));
         },
         "44 4464 -5 1099511627776 7 -1 3"},
        {"unsigned bases",
         [](TnStringRef s) {
             TnStringAppendWithFormat(s, "%u %o %#o %x %#X %.4x", 4000000000u, 8u, 8u, 255u, 255u, 10u);
         },
         "4000000000 10 010 ff 0XFF 000a"},
        {"floating point",
         [](TnStringRef s) {
             // Rounding works on the stored binary value: 2.345 is held slightly above its decimal
             // form and gives 2.35. In the long double row 2.25 is exact, so the tie goes to the
             // even digit and gives 2.2.
             TnStringAppendWithFormat(s, "%f %.2f %8.3f %e %g %G %a", 1.5, 2.345, -3.14159, 12345.678, 0.0001,
                                      1e20, 1.0);
         },
         "1.500000 2.35   -3.142 1.234568e+04 0.0001 1E+20 0x1p+0"},
        {"long double", [](TnStringRef s) { TnStringAppendWithFormat(s, "%.1Lf", 2.25L); }, "2.2"},
        {"strings with width and precision",
         [](TnStringRef s) {
             TnStringAppendWithFormat(s, "[%s|%6s|%-6s|%.2s|%s]", "ab", "ab", "ab", "abc",
                                      static_cast<const char*>(nullptr));
         },
         "[ab|    ab|ab    |ab|(null)]"},
        {"widths count characters, %s precision bytes without splitting one",
         [](TnStringRef s) {
             // Width counts characters: é takes two bytes but one column, so %4s adds three
             // spaces. The precision of %s counts bytes: three bytes would cut the second é in
             // half, so only the first is written.
             TnStringAppendWithFormat(s, "[%4s|%.3s|%.1S]", "\xC3\xA9", "\xC3\xA9\xC3\xA9", u"\u00E9x");
         },
         "[   \xC3\xA9|\xC3\xA9|\xC3\xA9]"},
        {"precision bounds an unterminated buffer",
         [&](TnStringRef s) { TnStringAppendWithFormat(s, "%.3s|%.2ls", unterminated, unterminatedWide); },
         "abc|wx"},
        {"invalid utf8 argument is replaced",
         [](TnStringRef s) { TnStringAppendWithFormat(s, "<%s>", "a\xFF"); }, "<a\xEF\xBF\xBD>"},
        {"characters",
         [](TnStringRef s) {
             // The value 0x1F600 does not fit into one unit, so %lc has to store a surrogate pair,
             // which reads back as the four bytes F0 9F 98 80.
             TnStringAppendWithFormat(s, "%c%C%lc", 'x', 0xE9, static_cast<wint_t>(0x1F600));
         },
         "x\xC3\xA9\xF0\x9F\x98\x80"},
        {"utf16 and wide texts",
         [&](TnStringRef s) { TnStringAppendWithFormat(s, "%S|%ls", utf16, L"w\U0001F600"); },
         "h\xC3\xA9\xF0\x9F\x98\x80|w\xF0\x9F\x98\x80"},
        {"percent", [](TnStringRef s) { TnStringAppendWithFormat(s, "100%% %d%%", 5); }, "100% 5%"},
        {"object directive, string", [&](TnStringRef s) { TnStringAppendWithFormat(s, "<%@>", constant); },
         "<K\xC3\xA9y>"},
        {"object directive, padded", [&](TnStringRef s) { TnStringAppendWithFormat(s, "<%5@>", constant); },
         "<  K\xC3\xA9y>"},
        {"object directive, null",
         [](TnStringRef s) { TnStringAppendWithFormat(s, "<%@>", static_cast<TnTypeRef>(nullptr)); },
         "<(null)>"},
        {"star width and precision",
         [](TnStringRef s) {
             // Each star takes an int ahead of its value. A negative width means left alignment
             // with the positive width, so -3 and 1 give "1" followed by two spaces.
             TnStringAppendWithFormat(s, "[%*d|%-*d|%.*f|%*d]", 4, 7, 3, 7, 1, 2.25, -3, 1);
         },
         "[   7|7  |2.2|1  ]"},
        {"positional arguments",
         [](TnStringRef s) {
             // Positions may be reused and come in any order, but variadic arguments can only be
             // fetched from first to last. The types of all four must therefore be known before
             // the first is read. The part .*4$ takes the precision 2 from the fourth argument.
             TnStringAppendWithFormat(s, "%2$s %1$s %2$s %3$.*4$f", "world", "hello", 1.0, 2);
         },
         "hello world hello 1.00"},
        {"literal text only", [](TnStringRef s) { TnStringAppendWithFormat(s, "plain \xC3\xA9"); },
         "plain \xC3\xA9"},
    };
    for (const FormatRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The prefix shows that the directives append to the existing text and do not replace it.
        String s = make("=");
        row.append(s.get());
        EXPECT_EQ(std::string(TnStringGetCString(s.get())), std::string("=") + row.expected);
    }

    String described = String::adopt(TnStringCreate());
    // The two pointers take different routes: %@ asks the object for its description, while %p
    // prints the address, with null shown as (nil).
    TnStringAppendWithFormat(described.get(), "%@ %p", array.get(), static_cast<void*>(nullptr));
    const std::string text = TnStringGetCString(described.get());
    // rfind with start position 0 can match only at the very beginning, which makes this a test
    // for a prefix.
    EXPECT_EQ(text.rfind("TnArray", 0), 0u) << text; // the array's own description
    EXPECT_NE(text.find(" (nil)"), std::string::npos) << text;
}

TEST(TnStringFormat, FaultyFormatsAppendNothing) {
    int written = 0;
    // A format is accepted or refused as a whole, so even the literal x before %n is not appended.
    // The numbers 4294967297 are 2^32 + 1 and would become 1 if they wrapped in 32 bits. INT_MIN
    // cannot be negated into a width. With only %2$d the type of the first argument is unknown, so
    // there is no way to step over it.
    const FormatRow rows[] = {
        {"%n would write through a pointer",
         [&](TnStringRef s) { TnStringAppendWithFormat(s, "x%n", &written); }, ""},
        {"unknown conversion", [](TnStringRef s) { TnStringAppendWithFormat(s, "%y", 1); }, ""},
        {"format ends inside a directive", [](TnStringRef s) { TnStringAppendWithFormat(s, "ok %5", 1); },
         ""},
        {"width overflows", [](TnStringRef s) { TnStringAppendWithFormat(s, "%99999999999d", 1); }, ""},
        {"precision overflows", [](TnStringRef s) { TnStringAppendWithFormat(s, "%.4294967297d", 1); }, ""},
        {"position overflows", [](TnStringRef s) { TnStringAppendWithFormat(s, "%4294967297$d", 1); }, ""},
        {"star width of INT_MIN", [](TnStringRef s) { TnStringAppendWithFormat(s, "%*d", INT_MIN, 1); }, ""},
        {"positional mixed with sequential",
         [](TnStringRef s) { TnStringAppendWithFormat(s, "%1$d %d", 1, 2); }, ""},
        {"gap in positions", [](TnStringRef s) { TnStringAppendWithFormat(s, "%2$d", 1, 2); }, ""},
        {"one argument as two types", [](TnStringRef s) { TnStringAppendWithFormat(s, "%1$d %1$s", 1); }, ""},
    };
    for (const FormatRow& row : rows) {
        SCOPED_TRACE(row.name);
        String s = make("pre");
        row.append(s.get());
        EXPECT_STREQ(TnStringGetCString(s.get()), "pre");
    }
    // The pointer given to %n must stay untouched, which the unchanged text alone would not prove.
    EXPECT_EQ(written, 0);
}

TEST(TnStringFormat, KeepsEveryCharacterAtTheWorkingBufferSize) {
    // TnStringAppendWithFormat starts with 4096 bytes, TnStringAppendFormat with two per format unit.
    for (size_t length : {4095u, 4096u, 4097u, 20000u}) {
        SCOPED_TRACE(length);
        const std::string text(length, 'q');
        String s = String::adopt(TnStringCreate());
        TnStringAppendWithFormat(s.get(), "%s", text.c_str());
        EXPECT_EQ(TnStringGetLength(s.get()), length);
    }
    // Three format units give a first buffer of 6 bytes. The results have 6, 7 and 8 characters,
    // so they start where the text alone fills the buffer and leaves no room for a terminator.
    String format = make("%s!");
    for (size_t length : {5u, 6u, 7u}) {
        String s = String::adopt(TnStringCreate());
        TnStringAppendFormat(s.get(), format.get(), std::string(length, 'z').c_str());
        EXPECT_EQ(std::string(TnStringGetCString(s.get())), std::string(length, 'z') + "!");
    }
    String empty = String::adopt(TnStringCreate());
    String s = make("x");
    // An empty format appends nothing, and the argument it does not use is ignored.
    TnStringAppendFormat(s.get(), empty.get(), 1);
    TnStringAppendFormat(s.get(), TnConstStringCreateWithCString("%@/%d"),
                         TnConstStringCreateWithCString("k"), 3);
    EXPECT_STREQ(TnStringGetCString(s.get()), "xk/3");
}

// A locale whose decimal separator is a comma, compiled into a private directory when the system has
// none: number text must not follow it.
locale_t commaLocale() {
    // The lambda runs once, on the first call, and later calls share its result. The locale object
    // is kept until the process ends. A null result means that no such locale could be made, so
    // callers have to check for it.
    static locale_t s_locale = [] {
        locale_t locale = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
        if (locale)
            return locale;
        const char* build = getenv("TN_BUILD_DIR");
        const std::string dir = std::string(build ? build : "/tmp") + "/test-locales";
        // localedef reports warnings about the locale sources through its exit status, so the
        // compiled file is what tells whether it worked.
        const std::string compiled = dir + "/de_DE.UTF-8/LC_NUMERIC";
        const std::string command =
            "mkdir -p '" + dir + "' && localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
        // A locale compiled by an earlier run is used again, so localedef runs only when its file
        // cannot be read.
        if (access(compiled.c_str(), R_OK) != 0) {
            const int status = system(command.c_str());
            (void)status; // judged by the compiled file below
        }
        // LOCPATH redirects the C library's locale search for the whole process, so it is set just
        // for the one newlocale call that needs it.
        setenv("LOCPATH", dir.c_str(), 1);
        locale = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
        unsetenv("LOCPATH");
        return locale;
    }();
    return s_locale;
}

TEST(TnStringFormat, NumbersIgnoreTheThreadLocale) {
    locale_t comma = commaLocale();
    if (!comma)
        GTEST_SKIP() << "no locale with a decimal comma can be made here (localedef and de_DE data missing)";
    // uselocale changes the calling thread only. The previous locale is kept because it must be
    // restored before the test ends, or later tests on this thread would print decimal commas.
    const locale_t previous = uselocale(comma);
    char probe[16];
    // A control with plain snprintf. Without it the checks below could pass merely because the
    // comma locale had no effect.
    snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5"); // the locale is in force for the C library

    String s = String::adopt(TnStringCreate());
    // The grouping flag in %'d is accepted but adds no separators, since grouping would come from
    // the locale.
    TnStringAppendWithFormat(s.get(), "%.1f %g %'d", 1.5, 0.25, 1234567);
    EXPECT_STREQ(TnStringGetCString(s.get()), "1.5 0.25 1234567");
    EXPECT_STREQ(TnStringGetCString(String::adopt(TnStringCreateWithDouble(2.5)).get()), "2.500000");
    // Parsing must ignore the locale as well: with a comma as the separator, a scanner that
    // followed it would stop at the point and return 2.
    EXPECT_DOUBLE_EQ(TnStringGetDoubleValue(make("2.75").get()), 2.75);
    EXPECT_FLOAT_EQ(TnStringGetFloatValue(make("0.5").get()), 0.5f);
    uselocale(previous);
    EXPECT_STREQ(probe, "1,5");
}

// ---- Values parsed from the text.

TEST(TnStringValues, ParsesNumbers) {
    struct Row {
        const char* text;
        // Scanned with the base taken from the prefix, so "0x1F" is 31 and "010" is octal 8.
        // Values out of range stop at INT32_MIN or INT32_MAX.
        TnInteger intValue;
        // Scanned as decimal only, so "0x1F" ends after its 0 and "010" is 10. Negative numbers
        // give 0 and large ones stop at UINT32_MAX.
        TnUInteger unsignedValue;
        double doubleValue;
    };
    // All the scanners skip leading white space and stop at the first character they cannot use,
    // so "1.5e3x" is 1 as an integer and 1500 as a double. Text without a leading number gives 0,
    // not an error.
    const Row rows[] = {
        {"0x1F", 31, 0, 31.0}, // the double scanner reads hexadecimal too
        {"010", 8, 10, 10.0},
        {"abc", 0, 0, 0.0},
        {"", 0, 0, 0.0},
        {"  \t42abc", 42, 42, 42.0},
        {"-7", -7, 0, -7.0},
        {"+12", 12, 12, 12.0},
        {"4294967295", INT32_MAX, UINT32_MAX, 4294967295.0},
        {"99999999999999999999", INT32_MAX, UINT32_MAX, 1e20},
        {"-99999999999", INT32_MIN, 0, -99999999999.0},
        {"1.5e3x", 1, 1, 1500.0},
        {"  -0.25", 0, 0, -0.25},
        {"\xC3\xA9"
         "5",
         0, 0, 0.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        String s = make(row.text);
        EXPECT_EQ(TnStringGetIntValue(s.get()), row.intValue);
        EXPECT_EQ(TnStringGetUnsignedLongValue(s.get()), row.unsignedValue);
        EXPECT_DOUBLE_EQ(TnStringGetDoubleValue(s.get()), row.doubleValue);
        // The float value is expected to match the double value after narrowing, so the two
        // getters cannot drift apart.
        EXPECT_FLOAT_EQ(TnStringGetFloatValue(s.get()), static_cast<float>(TnStringGetDoubleValue(s.get())));
    }
}

TEST(TnStringValues, BoolIsAPrefixTestIgnoringCase) {
    // The accepted beginnings are yes, true and 1 in any case, and whatever follows them is
    // ignored: "10" and "yesterday" both count as true.
    for (const char* yes : {"YES", "True", "1", "10", "yesterday", "tRUE!"})
        EXPECT_TRUE(TnStringGetBoolValue(make(yes).get())) << yes;
    // White space is not skipped here, unlike in the number scanners. The long s (U+017F) folds to
    // s in Unicode, yet it does not count, so this test must not reuse the folding of the
    // comparison.
    for (const char* no : {"on", "0", "", " yes", "tru", "y", "ye\xC5\xBF" /* long s */})
        EXPECT_FALSE(TnStringGetBoolValue(make(no).get())) << no;
}

// ---- Constant strings.

TEST(TnConstString, InternsOneNeverFreedObjectPerText) {
    TnStringRef a = TnConstStringCreateWithCString("interned-key");
    // The second text lies in a different buffer, so equal pointers show that constants are found
    // by their content and not by the address of the argument.
    TnStringRef b = TnConstStringCreateWithCString(std::string("interned-key").c_str());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, TnConstStringCreateWithCString("interned-Key"));
    EXPECT_EQ(TnGetTypeID(a), 0);
    // More releases than references: for a constant they have no effect, which lets callers treat
    // it like any other object without counting.
    for (int i = 0; i < 5; ++i)
        TnRelease(a);
    EXPECT_EQ(TnRetain(a), a);
    EXPECT_STREQ(TnStringGetCString(a), "interned-key"); // still alive (ASan would see a freed one)

    // Appending to a constant is ignored without an error. The object is shared by everyone who
    // asked for this text, so a change would reach all of them.
    TnStringAppendCString(a, "-changed");
    TnStringAppendWithFormat(a, "%d", 1);
    TnStringAppendString(a, make("x").get());
    EXPECT_STREQ(TnStringGetCString(a), "interned-key");

    // Copying a constant is the way to get a text that can be changed: the copy has type ID 1 and
    // its own reference to release.
    String mutableCopy = String::adopt(TnStringCopy(a));
    EXPECT_EQ(TnGetTypeID(mutableCopy.get()), 1);
    // Equality is checked in both directions because the operands have different type IDs, and a
    // check of the first operand's type alone could accept one order and refuse the other.
    EXPECT_TRUE(TnEqual(a, mutableCopy.get()));
    EXPECT_TRUE(TnEqual(mutableCopy.get(), a));
    String described = String::adopt(TnCopyDescription(a));
    EXPECT_STREQ(TnStringGetCString(described.get()), "interned-key");
    EXPECT_EQ(TnConstStringCreateWithCString(nullptr), nullptr);
}

TEST(TnConstString, ThreadsCreatingTheSameTextGetOneObject) {
    constexpr int kThreads = 8;
    // The vector has its full size before any thread starts, so each thread writes only to its own
    // element and needs no lock.
    std::vector<TnStringRef> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes t while the threads run; a
        // reference would make them write to the wrong elements.
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string text = "shared-" + std::to_string(i);
                // All threads walk through the same 200 texts, so several may ask for a new text
                // at the same moment. Lookup and insertion have to be one step, or two objects
                // could arise for one text.
                TnStringRef s = TnConstStringCreateWithCString(text.c_str());
                if (i == 199)
                    seen[t] = s;
                EXPECT_STREQ(TnStringGetCString(s),
                             text.c_str()); // constants are safe to read from any thread
            }
        });
    }
    // Joining comes before the comparison, because reading the vector while a thread still writes
    // to it would be a data race.
    for (auto& thread : threads)
        thread.join();
    for (TnStringRef s : seen)
        EXPECT_EQ(s, seen[0]);
}

// ---- Sizes computed from caller input never wrap.

TEST(TnStringLimits, OversizedCountsFailBeforeReadingAnything) {
    const TnUniChar one[] = {'a'};
    // In 32 bits the byte size 2 * 2^31 wraps to 0 and would look like a small request. The array
    // holds one unit, so the count must be refused before any unit is read.
    EXPECT_EQ(TnStringCreateWithCharacters(one, 0x80000000u), nullptr); // 2^31 units are 2^32 bytes
    EXPECT_EQ(TnStringCreateWithCharacters(one, UINT32_MAX), nullptr);
    String s = make("pre");
    // A width of INT_MAX asks for 2^31 - 1 characters. The call gives up as a whole and leaves the
    // old text in place.
    TnStringAppendWithFormat(s.get(), "%*d", INT_MAX, 1); // wider than a string can hold
    EXPECT_STREQ(TnStringGetCString(s.get()), "pre");
}

// ---- Wrong arguments give the neutral result.

TEST(TnStringArguments, NullAndForeignObjectsGiveNeutralResults) {
    auto array = Retained<TnArrayRef>::adopt(TnArrayCreate());
    // Zeroed memory, aligned so that a header can be read from it. The type check has to recognise
    // that it is no object before using anything in it as a pointer.
    alignas(8) unsigned char notAnObject[64] = {};
    String s = make("text");
    // Three ways to be wrong: no object, a live object of another type, and memory that is no
    // object at all. Each public function has to tell them from a string before it touches string
    // data.
    const TnStringRef wrong[] = {
        nullptr, reinterpret_cast<TnStringRef>(const_cast<void*>(static_cast<const void*>(array.get()))),
        reinterpret_cast<TnStringRef>(notAnObject)};
    for (TnStringRef w : wrong) {
        // TnStringGetCString gives an empty text, so its result can be printed without a check,
        // while the variant with an encoding gives null.
        EXPECT_STREQ(TnStringGetCString(w), "");
        EXPECT_EQ(TnStringGetCStringUsingEncoding(w, kTnStringEncodingUTF8), nullptr);
        EXPECT_EQ(TnStringGetCharacters(w), nullptr);
        EXPECT_EQ(TnStringGetWideCharacters(w), nullptr);
        EXPECT_EQ(TnStringGetLength(w), 0u);
        // The count is 0 here but 1 for a real empty string, which lets a caller tell the two
        // apart.
        EXPECT_EQ(TnStringGetNumberOfBytesForEncoding(w, kTnStringEncodingUTF8), 0u);
        EXPECT_EQ(TnStringGetIntValue(w), 0);
        EXPECT_EQ(TnStringGetUnsignedLongValue(w), 0u);
        EXPECT_EQ(TnStringGetDoubleValue(w), 0.0);
        EXPECT_EQ(TnStringGetFloatValue(w), 0.0f);
        EXPECT_FALSE(TnStringGetBoolValue(w));
        EXPECT_EQ(TnStringGetLowercase(w), nullptr);
        EXPECT_EQ(TnStringCopy(w), nullptr);
        // Something that is not a string sorts before any real one, and swapping the operands
        // reverses the sign as usual.
        EXPECT_EQ(TnStringCompare(w, s.get(), 0), -1);
        EXPECT_EQ(TnStringCompare(s.get(), w, 0), 1);
        EXPECT_EQ(TnStringCopyComponents(s.get(), w), nullptr);
        TnStringAppendString(w, s.get());
        TnStringAppendCString(w, "x");
        TnStringAppendWithFormat(w, "%d", 1);
        TnStringAppendFormat(w, s.get());
        // A wrong source must leave a good target alone. The check after the loop relies on it,
        // since the same string is used in all three rounds.
        TnStringAppendString(s.get(), w);
        TnStringAppendFormat(s.get(), w);
    }
    TnStringAppendCString(s.get(), nullptr);
    TnStringAppendWithFormat(s.get(), nullptr);
    EXPECT_STREQ(TnStringGetCString(s.get()), "text");
    EXPECT_EQ(TnStringCreateWithCString(nullptr), nullptr);
    EXPECT_EQ(TnStringCreateWithCStringUsingEncoding(nullptr, 0), nullptr);
    EXPECT_EQ(TnStringCreateWithBytes(nullptr, 4, 0), nullptr);
    EXPECT_EQ(TnStringCreateWithCharacters(nullptr, 3), nullptr);
    EXPECT_EQ(TnStringCreateWithWideString(nullptr), nullptr);
    EXPECT_EQ(TnStringGetTypeID(), 1);
    EXPECT_EQ(TnStringGetDefaultEncoding(), 0u);
    EXPECT_STREQ(TnStringGetNameOfEncoding(kTnStringEncodingMacRoman), "Mac OS Roman");
    // An unknown number is named UTF-8, in line with the decoder, which reads bytes of an unknown
    // encoding as UTF-8.
    EXPECT_STREQ(TnStringGetNameOfEncoding(9999), "UTF-8");
}

} // namespace
