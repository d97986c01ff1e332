// SPDX-License-Identifier: MIT
// printf-style formatting of the string family, with the object directive "%@" and fixed "." decimals.
#include "Shared/TnStringFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <locale.h>
#include <utility>
#include <vector>

#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnLogInternal.h"

namespace tn {

namespace {

// A formatted text must fit a string: its UTF-16 length and its UTF-8 size are 32-bit.
constexpr size_t kMaxFormattedBytes = UINT32_MAX / 2 - 1;
// The highest argument position "%N$" accepted (glibc's NL_ARGMAX).
constexpr int kMaxArguments = 4096;

// The order matters: appendPrintf uses the numeric value as an index into kLengths, so a new entry
// needs its text at the same place there.
enum class Length : uint8_t { None, HH, H, L, LL, J, Z, T, BigL };

// The C type of one variadic argument, read with exactly that type.
enum class ArgKind : uint8_t {
    // Also marks an argument position that no directive has claimed yet; readArguments refuses a
    // list that still holds one.
    None,
    Int,
    UInt,
    Long,
    ULong,
    LongLong,
    ULongLong,
    IntMax,
    UIntMax,
    Size,
    PtrDiff,
    Double,
    LongDouble,
    Pointer,
    WInt
};

// No tag is stored. The member that readArguments writes is chosen by the argument's ArgKind, and
// render must read that same member.
union ArgValue {
    int i;
    unsigned u;
    long l;
    unsigned long ul;
    long long ll;
    unsigned long long ull;
    intmax_t im;
    uintmax_t uim;
    size_t z;
    ptrdiff_t t;
    double d;
    long double ld;
    const void* p;
    wint_t wc;
};

// Bits combined in Directive::flags. kGrouping is accepted but not passed on to snprintf; the "C"
// locale has no thousands separator, so it would print nothing extra.
enum Flag : uint8_t { kMinus = 1, kPlus = 2, kSpace = 4, kHash = 8, kZero = 16, kGrouping = 32 };

// One parsed "%" directive together with the literal text in front of it. In the int fields -1
// means absent. The Arg fields are zero-based indexes into the argument list, and a "*" fills
// widthArg or precisionArg in place of the plain number.
struct Directive {
    size_t literalStart = 0; // the literal text before the directive, as offsets into the format
    size_t literalLength = 0;
    char conversion = 0; // 0: no directive, only the trailing literal
    uint8_t flags = 0;
    Length length = Length::None;
    int width = -1;
    int widthArg = -1;
    int precision = -1;
    int precisionArg = -1;
    int arg = -1;
};

template <typename T> using RuntimeVector = std::vector<T, RuntimeAllocator<T>>;

// Formats numbers in the "C" locale for the scope, on this thread only, whatever its locale.
class CLocaleScope {
  public:
    // When the "C" locale could not be made, m_previous stays null, the thread keeps its own
    // locale and the destructor has nothing to restore.
    CLocaleScope() : m_previous(cLocale() ? uselocale(cLocale()) : nullptr) {}
    ~CLocaleScope() {
        if (m_previous)
            uselocale(m_previous);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

  private:
    locale_t m_previous;
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number at format[pos]; false when it does not fit an int.
bool parseNumber(std::string_view format, size_t& pos, int& value) {
    // The limit is tested after every digit, so the value being multiplied is at most 2147483647
    // and the 64-bit product cannot overflow. "2147483648" fails on its tenth digit. With no digit
    // at all the value is 0 and pos does not move, which callers rely on to tell "no number" from
    // "0".
    int64_t result = 0;
    while (pos < format.size() && isDigit(format[pos])) {
        result = result * 10 + (format[pos++] - '0');
        if (result > INT32_MAX) {
            TN_LOG_ERROR("TnStringAppendFormat - a width, precision or position in the format overflows\n");
            return false;
        }
    }
    value = static_cast<int>(result);
    return true;
}

// "N$" at format[pos] gives the zero-based argument index N - 1; -1 when there is none; false for a
// position of 0 or beyond the limit.
bool parsePosition(std::string_view format, size_t& pos, int& index) {
    // Looks ahead without moving pos, because the same digits may be a width. In "%5d" no '$'
    // follows the 5, so pos stays on it and the width is read from there; "%2$d" gives index 1.
    size_t end = pos;
    while (end < format.size() && isDigit(format[end]))
        ++end;
    index = -1;
    if (end == pos || end >= format.size() || format[end] != '$')
        return true;
    int position = 0;
    if (!parseNumber(format, pos, position) || position < 1 || position > kMaxArguments)
        return false;
    ++pos; // the '$'
    index = position - 1;
    return true;
}

// Char and short arguments arrive promoted to int, so HH and H share the default case; the
// directive keeps its length and snprintf does the narrowing. Size and PtrDiff are used for signed
// and unsigned conversions alike.
ArgKind integerKind(Length length, bool isSigned) {
    switch (length) {
    case Length::L:
        return isSigned ? ArgKind::Long : ArgKind::ULong;
    case Length::LL:
    case Length::BigL:
        return isSigned ? ArgKind::LongLong : ArgKind::ULongLong;
    case Length::J:
        return isSigned ? ArgKind::IntMax : ArgKind::UIntMax;
    case Length::Z:
        return ArgKind::Size;
    case Length::T:
        return ArgKind::PtrDiff;
    default:
        return isSigned ? ArgKind::Int : ArgKind::UInt;
    }
}

// The argument kind of a conversion; None for an unknown conversion (and for "%n", which writes
// through a pointer the caller may not mean to hand out).
ArgKind argumentKind(char conversion, Length length) {
    switch (conversion) {
    case 'd':
    case 'i':
        return integerKind(length, true);
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        return integerKind(length, false);
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        return length == Length::BigL ? ArgKind::LongDouble : ArgKind::Double;
    case 'c':
        return length == Length::L ? ArgKind::WInt : ArgKind::Int;
    case 'C':
        return ArgKind::Int;
    case 's':
    case 'S':
    case 'p':
    case '@':
        return ArgKind::Pointer;
    default:
        return ArgKind::None;
    }
}

// Splits a format into directives and works out the type of each argument before any argument is
// touched. The numbering state lives in the object and is not reset, so one instance serves one
// parse.
class Parser {
  public:
    explicit Parser(std::string_view format) : m_format(format) {}

    // Directives come out in text order, kinds in argument order. "a%db" gives two records: the
    // literal "a" with conversion 'd', then the literal "b" with conversion 0. The closing record
    // is added even when its literal is empty.
    bool parse(RuntimeVector<Directive>& directives, RuntimeVector<ArgKind>& kinds) {
        size_t literalStart = 0;
        size_t pos = 0;
        while (true) {
            const size_t percent = m_format.find('%', pos);
            Directive d;
            d.literalStart = literalStart;
            d.literalLength = (percent == std::string_view::npos ? m_format.size() : percent) - literalStart;
            if (percent == std::string_view::npos) {
                directives.push_back(d);
                return true;
            }
            pos = percent + 1;
            if (!parseDirective(pos, d, kinds))
                return false;
            directives.push_back(d);
            literalStart = pos;
        }
    }

  private:
    // Starts just after the '%' and reads position, flags, width, precision, length and conversion
    // in that order, leaving pos after the conversion character.
    bool parseDirective(size_t& pos, Directive& d, RuntimeVector<ArgKind>& kinds) {
        const std::string_view f = m_format;
        // Only an immediate "%%" is a literal percent sign and uses no argument. Something like
        // "%5%" runs on to argumentKind, which does not know '%', and fails.
        if (pos < f.size() && f[pos] == '%') {
            d.conversion = '%';
            ++pos;
            return true;
        }
        int position = -1;
        if (!parsePosition(f, pos, position))
            return false;
        // Flags may repeat and come in any order. A leading '0' is taken here, so "%05d" becomes
        // kZero with width 5.
        for (; pos < f.size(); ++pos) {
            const char c = f[pos];
            const uint8_t flag = c == '-'    ? kMinus
                                 : c == '+'  ? kPlus
                                 : c == ' '  ? kSpace
                                 : c == '#'  ? kHash
                                 : c == '0'  ? kZero
                                 : c == '\'' ? kGrouping
                                             : 0;
            if (!flag)
                break;
            d.flags |= flag;
        }
        // The star's argument is claimed before the precision's and before the value's, which is
        // the order C passes them in: "%*.*f" takes width from argument 0, precision from 1 and
        // the number from 2.
        if (pos < f.size() && f[pos] == '*') {
            ++pos;
            if (!argumentSlot(f, pos, d.widthArg) || !noteKind(kinds, d.widthArg, ArgKind::Int))
                return false;
        } else {
            const size_t start = pos;
            if (!parseNumber(f, pos, d.width))
                return false;
            // parseNumber reports 0 when there are no digits; an unmoved pos shows that no width
            // was written.
            if (pos == start)
                d.width = -1;
        }
        // A '.' without digits leaves precision at 0, as in C, which differs from the -1 of a
        // directive without a '.'.
        if (pos < f.size() && f[pos] == '.') {
            ++pos;
            if (pos < f.size() && f[pos] == '*') {
                ++pos;
                if (!argumentSlot(f, pos, d.precisionArg) || !noteKind(kinds, d.precisionArg, ArgKind::Int))
                    return false;
            } else if (!parseNumber(f, pos, d.precision)) {
                return false;
            }
        }
        d.length = parseLength(f, pos);
        // The format ended inside a directive, as in "50%" or "%-8l".
        if (pos >= f.size())
            return false;
        d.conversion = f[pos++];
        const ArgKind kind = argumentKind(d.conversion, d.length);
        if (kind == ArgKind::None)
            return false;
        if (!assignArgument(position, d.arg))
            return false;
        return noteKind(kinds, d.arg, kind);
    }

    // The argument of a "*": "*N$" in positional formats, the next argument otherwise.
    bool argumentSlot(std::string_view f, size_t& pos, int& index) {
        int position = -1;
        if (!parsePosition(f, pos, position))
            return false;
        return assignArgument(position, index);
    }

    // Positional and sequential arguments cannot be mixed: the order in which the arguments are read
    // would be undefined.
    bool assignArgument(int position, int& index) {
        if (position >= 0) {
            if (m_sequential)
                return false;
            m_positional = true;
            index = position;
            return true;
        }
        if (m_positional || m_nextArgument >= kMaxArguments)
            return false;
        m_sequential = true;
        index = m_nextArgument++;
        return true;
    }

    // Growing the list fills skipped positions with None, so "%3$d" alone leaves gaps at 0 and 1.
    // Using an argument again with the same kind is fine, as in "%1$d %1$d"; "%1$d %1$u" is
    // refused.
    static bool noteKind(RuntimeVector<ArgKind>& kinds, int index, ArgKind kind) {
        if (static_cast<size_t>(index) >= kinds.size())
            kinds.resize(static_cast<size_t>(index) + 1, ArgKind::None);
        ArgKind& slot = kinds[static_cast<size_t>(index)];
        if (slot != ArgKind::None && slot != kind)
            return false; // one argument read as two different types
        slot = kind;
        return true;
    }

    // Moves pos past the one or two characters of the modifier, or leaves it in place when there
    // is none. The next character reads as 0 at the end of the format, so a trailing "h" or "l" is
    // not looked past.
    static Length parseLength(std::string_view f, size_t& pos) {
        if (pos >= f.size())
            return Length::None;
        const char c = f[pos];
        const char next = pos + 1 < f.size() ? f[pos + 1] : 0;
        switch (c) {
        case 'h':
            pos += next == 'h' ? 2 : 1;
            return next == 'h' ? Length::HH : Length::H;
        case 'l':
            pos += next == 'l' ? 2 : 1;
            return next == 'l' ? Length::LL : Length::L;
        case 'q':
            ++pos;
            return Length::LL;
        case 'L':
            ++pos;
            return Length::BigL;
        case 'j':
            ++pos;
            return Length::J;
        case 'z':
            ++pos;
            return Length::Z;
        case 't':
            ++pos;
            return Length::T;
        default:
            return Length::None;
        }
    }

    std::string_view m_format;
    // The index the next sequential argument gets; positional formats leave it at 0.
    int m_nextArgument = 0;
    bool m_positional = false;
    bool m_sequential = false;
};

// A va_list can only be walked forward and with the right type at each step, so every argument is
// read once, in index order, before rendering starts. Directives can then pick values in any
// order, as "%2$s %1$d" needs. The caller must not go on reading its va_list afterwards.
bool readArguments(const RuntimeVector<ArgKind>& kinds, va_list arguments, RuntimeVector<ArgValue>& values) {
    values.resize(kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
        ArgValue& v = values[i];
        switch (kinds[i]) {
        case ArgKind::None:
            return false; // a gap in the positions: the types of the later arguments are unknown
        case ArgKind::Int:
            v.i = va_arg(arguments, int);
            break;
        case ArgKind::UInt:
            v.u = va_arg(arguments, unsigned);
            break;
        case ArgKind::Long:
            v.l = va_arg(arguments, long);
            break;
        case ArgKind::ULong:
            v.ul = va_arg(arguments, unsigned long);
            break;
        case ArgKind::LongLong:
            v.ll = va_arg(arguments, long long);
            break;
        case ArgKind::ULongLong:
            v.ull = va_arg(arguments, unsigned long long);
            break;
        case ArgKind::IntMax:
            v.im = va_arg(arguments, intmax_t);
            break;
        case ArgKind::UIntMax:
            v.uim = va_arg(arguments, uintmax_t);
            break;
        case ArgKind::Size:
            v.z = va_arg(arguments, size_t);
            break;
        case ArgKind::PtrDiff:
            v.t = va_arg(arguments, ptrdiff_t);
            break;
        case ArgKind::Double:
            v.d = va_arg(arguments, double);
            break;
        case ArgKind::LongDouble:
            v.ld = va_arg(arguments, long double);
            break;
        case ArgKind::Pointer:
            v.p = va_arg(arguments, const void*);
            break;
        case ArgKind::WInt:
            v.wc = va_arg(arguments, wint_t);
            break;
        }
    }
    return true;
}

// Compares by subtraction so that a huge value of more cannot wrap around; this relies on out
// itself being within the limit already.
bool fits(const RuntimeString& out, size_t more) {
    if (more <= kMaxFormattedBytes - out.size())
        return true;
    TN_LOG_ERROR("TnStringAppendFormat - the formatted text exceeds the string size limit\n");
    return false;
}

// Uses the shortest encoding for the range. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 |
// 0x02 and 0x80 | 0x2C give E2 82 AC.
void appendCodePoint(RuntimeString& out, uint32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD; // what UTF-8 cannot carry
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The length of the well-formed UTF-8 sequence at p, or 0.
size_t sequenceLength(const unsigned char* p, size_t left) {
    const unsigned lead = p[0];
    if (lead < 0x80)
        return 1;
    // The number of continuation bytes after the lead; low and high bound the first of them, where
    // the special cases of UTF-8 lie. The caller must pass at least one byte.
    size_t need;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
        // would encode a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would
        // exceed U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (left <= need || p[1] < low || p[1] > high)
        return 0;
    for (size_t k = 2; k <= need; ++k) {
        if ((p[k] & 0xC0) != 0x80)
            return 0;
    }
    return need + 1;
}

// Replaces each byte that starts no well-formed sequence by U+FFFD.
bool repairUTF8(RuntimeString& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // The first pass only looks for a bad byte, so text that is already well-formed returns
    // without a copy. The second pass starts from the good prefix: 61 FF 62 becomes 61 EF BF BD
    // 62.
    size_t i = 0;
    while (i < text.size()) {
        const size_t n = sequenceLength(bytes + i, text.size() - i);
        if (n == 0)
            break;
        i += n;
    }
    if (i == text.size())
        return true;
    RuntimeString repaired(text, 0, i);
    while (i < text.size()) {
        const size_t n = sequenceLength(bytes + i, text.size() - i);
        // Each bad byte grows from one byte to three, so text that fitted before the repair may no
        // longer fit.
        if (!fits(repaired, 3))
            return false;
        if (n == 0) {
            appendCodePoint(repaired, 0xFFFD);
            ++i;
        } else {
            repaired.append(text, i, n);
            i += n;
        }
    }
    // Until here text is unchanged, which keeps the bytes pointer valid throughout the second
    // pass.
    text.swap(repaired);
    return true;
}

// Appends text (UTF-8) padded to width characters and cut to precision characters; the widths of
// text conversions count characters (code points), not bytes.
bool appendPadded(RuntimeString& out, std::string_view text, const Directive& d, int width, int precision) {
    size_t bytes = 0;
    size_t characters = 0;
    // Each round takes one byte and the continuation bytes behind it, so a cut never falls inside
    // a character. A two-byte "é" with width 3 counts as one character and gets two spaces.
    while (bytes < text.size() && (precision < 0 || characters < static_cast<size_t>(precision))) {
        ++bytes;
        while (bytes < text.size() && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80)
            ++bytes;
        ++characters;
    }
    const size_t padding = width > 0 && static_cast<size_t>(width) > characters ? width - characters : 0;
    if (!fits(out, bytes + padding))
        return false;
    // Padding is always spaces; the zero flag has no effect on text conversions.
    if (!(d.flags & kMinus))
        out.append(padding, ' ');
    out.append(text.data(), bytes);
    if (d.flags & kMinus)
        out.append(padding, ' ');
    return true;
}

// One conversion through snprintf, with a specification rebuilt from the parsed directive.
template <typename T>
bool appendPrintf(RuntimeString& out, const Directive& d, int width, int precision, T value) {
    // Large enough for the longest specification: '%', five flags, ten digits of width, '.' and
    // ten digits of precision, a two-character length, the conversion and the terminator make 31
    // bytes.
    char printfFormat[48];
    size_t n = 0;
    printfFormat[n++] = '%';
    for (const auto& [flag, c] :
         {std::pair{kMinus, '-'}, {kPlus, '+'}, {kSpace, ' '}, {kHash, '#'}, {kZero, '0'}}) {
        if (d.flags & flag)
            printfFormat[n++] = c;
    }
    // The width is never a negative "*" value here, since render has already turned that into the
    // '-' flag; -1 writes nothing.
    n += static_cast<size_t>(width >= 0 ? snprintf(printfFormat + n, sizeof printfFormat - n, "%d", width)
                                        : 0);
    n += static_cast<size_t>(
        precision >= 0 ? snprintf(printfFormat + n, sizeof printfFormat - n, ".%d", precision) : 0);
    // Indexed by Length, in the order of its enumerators.
    static const char* const kLengths[] = {"", "hh", "h", "l", "ll", "j", "z", "t", "L"};
    n += static_cast<size_t>(snprintf(printfFormat + n, sizeof printfFormat - n, "%s%c",
                                      kLengths[static_cast<int>(d.length)], d.conversion));
    char local[128];
    // snprintf returns the full length even when it had to truncate. A result of 127 characters
    // fits local with its terminator; 128 takes the second call below.
    const int written = snprintf(local, sizeof local, printfFormat, value);
    if (written < 0 || !fits(out, static_cast<size_t>(written)))
        return false;
    if (static_cast<size_t>(written) < sizeof local) {
        out.append(local, static_cast<size_t>(written));
        return true;
    }
    const size_t at = out.size();
    // One byte more than the text, because snprintf also writes a terminator; the second resize
    // drops it again.
    out.resize(at + static_cast<size_t>(written) + 1);
    (void)snprintf(out.data() + at, static_cast<size_t>(written) + 1, printfFormat,
                   value); // same text, now fits
    out.resize(at + static_cast<size_t>(written));
    return true;
}

// A zero-terminated UTF-16 or UTF-32 text as UTF-8. With a precision the text need not be terminated:
// as printf does, no unit past the precision is read.
template <typename Unit> RuntimeString utf8FromUnits(const Unit* text, bool utf16, int precision) {
    const size_t limit = precision < 0 ? SIZE_MAX : static_cast<size_t>(precision);
    RuntimeString result;
    // The limit is tested before the unit is read, which is what makes an unterminated text with a
    // precision acceptable.
    for (size_t i = 0; i < limit && text[i]; ++i) {
        uint32_t c = static_cast<uint32_t>(text[i]);
        // Joins a surrogate pair and skips its second half: D83D DE00 gives 0x10000 + 0xF400 +
        // 0x200 = U+1F600. The low half must lie within the limit too, so a precision that splits
        // the pair leaves a lone high surrogate, which appendCodePoint turns into U+FFFD.
        if (utf16 && c >= 0xD800 && c <= 0xDBFF && i + 1 < limit && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[++i]) - 0xDC00);
        appendCodePoint(result, c);
    }
    return result;
}

// A "%s" argument: its precision counts bytes, as in printf, so that an unterminated buffer is read no
// further than the precision; a character that the limit would split is left out whole.
std::string_view narrowText(const char* text, int precision) {
    if (precision < 0)
        return text;
    size_t length = strnlen(text, static_cast<size_t>(precision));
    // Only a text that reached the limit can end in a split character; a shorter one ended at its
    // terminator.
    if (length == static_cast<size_t>(precision)) {
        size_t lead = length;
        while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
            --lead;
        // Finds the last lead byte and compares the bytes present with the bytes it announces. For
        // 61 C3 A9 with precision 2, C3 needs two bytes but only one is there, so the length drops
        // to 1. If there are only continuation bytes, they are kept for repairUTF8 to replace.
        if (lead > 0) {
            const auto first = static_cast<unsigned char>(text[lead - 1]);
            const size_t need = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
            if (length - (lead - 1) < need)
                length = lead - 1;
        }
    }
    return std::string_view(text, length);
}

// The precision counts characters here, not bytes as for "%s". The description stays owned until
// its text has been appended, since text points into it; a null object or a failed description
// prints "(null)".
bool appendObjectDescription(RuntimeString& out, const Directive& d, int width, int precision,
                             TnTypeRef object) {
    auto description = Retained<TnStringRef>::adopt(object ? TnCopyDescription(object) : nullptr);
    const char* text = description ? TnStringGetCString(description.get()) : "(null)";
    return appendPadded(out, text, d, width, precision);
}

bool render(RuntimeString& out, const Directive& d, const RuntimeVector<ArgValue>& values) {
    if (d.conversion == '%') {
        out.push_back('%');
        return true;
    }
    // A star's argument was recorded as ArgKind::Int, so reading member i is right.
    int width = d.widthArg >= 0 ? values[static_cast<size_t>(d.widthArg)].i : d.width;
    int precision = d.precisionArg >= 0 ? values[static_cast<size_t>(d.precisionArg)].i : d.precision;
    // A copy, because a negative star width has to add a flag. With "%*d", -5 and 42 the result is
    // "42" followed by three spaces.
    Directive directive = d;
    if (width < 0 && d.widthArg >= 0) {
        if (width == INT32_MIN)
            return false;          // its magnitude does not fit
        directive.flags |= kMinus; // a negative "*" width means left-justified
        width = -width;
    }
    if (precision < 0)
        precision = -1; // a negative "*" precision counts as none
    if (width > 0 && !fits(out, static_cast<size_t>(width)))
        return false; // refused before the C library spends its time producing the padding
    // The index is valid for every directive that gets here: "%%" returned above, and formatText
    // does not pass on the closing record without a conversion.
    const ArgValue& v = values[static_cast<size_t>(d.arg)];
    switch (d.conversion) {
    case 's':
        if (!v.p)
            return appendPadded(out, "(null)", directive, width, precision);
        // The precision has already limited how much of the source was read, so -1 is passed on to
        // keep appendPadded from cutting a second time by characters.
        if (d.length == Length::L)
            return appendPadded(out, utf8FromUnits(static_cast<const wchar_t*>(v.p), false, precision),
                                directive, width, -1);
        return appendPadded(out, narrowText(static_cast<const char*>(v.p), precision), directive, width, -1);
    case 'S':
        if (!v.p)
            return appendPadded(out, "(null)", directive, width, precision);
        return appendPadded(out, utf8FromUnits(static_cast<const TnUniChar*>(v.p), true, precision),
                            directive, width, -1);
    case '@':
        return appendObjectDescription(out, directive, width, precision, v.p);
    case 'C':
    case 'c':
        if (d.conversion == 'c' && d.length != Length::L) {
            // Appended as a raw byte, a zero byte included. Consecutive "%c" directives can thus
            // build one UTF-8 character, as the repair runs only on the finished text.
            const char byte = static_cast<char>(v.i);
            return appendPadded(out, std::string_view(&byte, 1), directive, width, -1);
        } else {
            RuntimeString character;
            // "%C" is a single UTF-16 unit, so only its low 16 bits count and a surrogate becomes
            // U+FFFD; "%lc" takes a whole code point.
            appendCodePoint(character,
                            d.conversion == 'C' ? static_cast<uint16_t>(v.i) : static_cast<uint32_t>(v.wc));
            return appendPadded(out, character, directive, width, -1);
        }
    case 'p':
        // C gives a precision no meaning for "%p", so it is dropped.
        return appendPrintf(out, directive, width, -1, v.p);
    default:
        break;
    }
    switch (argumentKind(d.conversion, d.length)) {
    case ArgKind::Int:
        return appendPrintf(out, directive, width, precision, v.i);
    case ArgKind::UInt:
        return appendPrintf(out, directive, width, precision, v.u);
    case ArgKind::Long:
        return appendPrintf(out, directive, width, precision, v.l);
    case ArgKind::ULong:
        return appendPrintf(out, directive, width, precision, v.ul);
    case ArgKind::LongLong:
        return appendPrintf(out, directive, width, precision, v.ll);
    case ArgKind::ULongLong:
        return appendPrintf(out, directive, width, precision, v.ull);
    case ArgKind::IntMax:
        return appendPrintf(out, directive, width, precision, v.im);
    case ArgKind::UIntMax:
        return appendPrintf(out, directive, width, precision, v.uim);
    case ArgKind::Size:
        return appendPrintf(out, directive, width, precision, v.z);
    case ArgKind::PtrDiff:
        return appendPrintf(out, directive, width, precision, v.t);
    case ArgKind::Double:
        return appendPrintf(out, directive, width, precision, v.d);
    case ArgKind::LongDouble:
        return appendPrintf(out, directive, width, precision, v.ld);
    default:
        return false;
    }
}

} // namespace

// Created on first use, with initialization that is thread-safe by the language, and kept from
// then on. A failure is kept as well: later calls return the same null.
locale_t cLocale() {
    static const locale_t s_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return s_locale;
}

// Works in stages: parse the whole format, read all arguments, then render. A malformed format or
// a gap in the positions is therefore refused before out is changed.
bool formatText(std::string_view format, va_list arguments, RuntimeString& out) {
    RuntimeVector<Directive> directives;
    RuntimeVector<ArgKind> kinds;
    RuntimeVector<ArgValue> values;
    if (!Parser(format).parse(directives, kinds) || !readArguments(kinds, arguments, values))
        return false;
    // Stays in force for the whole loop, so object descriptions produced by "%@" also run under
    // the "C" locale.
    CLocaleScope cLocale;
    for (const Directive& d : directives) {
        if (!fits(out, d.literalLength))
            return false;
        out.append(format.data() + d.literalStart, d.literalLength);
        if (d.conversion && !render(out, d, values))
            return false;
    }
    // Runs over all of out, including text it held before the call, and only at the end, so that
    // characters put together from several directives are judged whole.
    if (!repairUTF8(out))
        return false;
    return true;
}

} // namespace tn
