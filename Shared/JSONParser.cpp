// SPDX-License-Identifier: MIT
// JSON parser: one pass over the text, building the JSONValue tree in place.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <TenvarDevice/JSON.h>
#include "Shared/JSONInternal.h"

namespace {

// Space, tab, line feed, vertical tab, form feed and carriage return; bytes from 0x80 up are not.
constexpr std::array<bool, 256> kWhiteSpace = [] {
    std::array<bool, 256> table{};
    for (unsigned char byte : {' ', '\t', '\n', '\v', '\f', '\r'})
        table[byte] = true;
    return table;
}();

// Integers up to 2^53 and powers of ten up to 10^22 are exact doubles.
constexpr uint64_t kExactMantissaLimit = uint64_t{1} << 53;
constexpr int kExactPowerLimit = 22;
constexpr double kPowersOfTen[kExactPowerLimit + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr bool isDigit(char byte) {
    return byte >= '0' && byte <= '9';
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

JSONParser::~JSONParser() = default;

bool JSONParser::jsonValueFromString(const char* text, JSONValue& value) {
    if (text == nullptr) {
        clearErrorTrace();
        depth = 0;
        return false;
    }
    return jsonValueFromString(std::string_view(text), value);
}

bool JSONParser::jsonValueFromString(std::string_view text, JSONValue& value) {
    clearErrorTrace();
    depth = 0;
    // The text ends at its first zero byte, as a zero-terminated text would; finding it up front
    // lets every later step test a single end pointer.
    const char* begin = text.empty() ? "" : text.data();
    const void* zero = std::memchr(begin, 0, text.size());
    cursor = begin;
    m_end = zero != nullptr ? static_cast<const char*>(zero) : begin + text.size();

    JSONValue parsed;
    const bool accepted = scanValue(parsed) && scanIsAtEnd() &&
                          (parsed.type == JSONValue::kTypeDictionary || parsed.type == JSONValue::kTypeArray);
    cursor = m_end = nullptr;
    if (!accepted)
        return false;
    value = std::move(parsed);
    return true;
}

bool JSONParser::jsonValueFromFilename(const char* path, JSONValue& value) {
    if (path == nullptr)
        return false;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rbe"));
    if (!file)
        return false;
    if (std::fseek(file.get(), 0, SEEK_END) != 0)
        return false;
    const long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0)
        return false;
    std::string bytes;
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    // A file that shrank meanwhile is parsed as far as it could be read.
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
    file.reset();
    return jsonValueFromString(std::string_view(bytes), value);
}

// Called between every two tokens, mostly where there is no white space at all: kept inline.
inline void JSONParser::skipWhiteSpace() {
    while (cursor != m_end && kWhiteSpace[static_cast<unsigned char>(*cursor)])
        ++cursor;
}

bool JSONParser::scanIsAtEnd() {
    skipWhiteSpace();
    return cursor == m_end;
}

bool JSONParser::scanValue(JSONValue& target) {
    skipWhiteSpace();
    if (cursor == m_end)
        return false;
    switch (*cursor++) {
    case '{':
        return scanRestOfDictionary(target);
    case '[':
        return scanRestOfArray(target);
    case '"': {
        std::string_view text;
        if (!scanRestOfString(text))
            return false;
        target.string.assign(text);
        target.type = JSONValue::kTypeString;
        target.isNull = false;
        return true;
    }
    case 't':
        return scanRestOfTrue(target);
    case 'f':
        return scanRestOfFalse(target);
    case 'n':
        return scanRestOfNull(target);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
        --cursor;
        return scanNumber(target);
    case '+':
        addError(JSONError::kErrorMalformedNumber, "Leading + disallowed in number");
        return false;
    default:
        addError(JSONError::kErrorUnexpectedText, "Unrecognised leading character");
        return false;
    }
}

bool JSONParser::scanRestOfDictionary(JSONValue& target) {
    if (!enterContainer())
        return false;
    target.type = JSONValue::kTypeDictionary;
    target.isNull = false;
    JSONValue::Members& members = target.dictionary;
    // Room for as many members as the dictionary closed last at this depth held, as for arrays.
    constexpr uint32_t kHintCeiling = 256;
    if (m_memberHints.size() <= depth)
        m_memberHints.resize(depth + 1, 0);
    members.reserve(m_memberHints[depth]);
    // Members are read in place in the order of the text; the order of keys is restored once the
    // dictionary closes (our own writer's text is in order already), so that no text makes the
    // parse quadratic.
    bool ordered = true;
    for (;;) {
        if (cursor == m_end)
            return false;
        skipWhiteSpace();
        if (cursor == m_end) {
            addError(JSONError::kErrorUnexpectedText, "Object key string expected");
            return false;
        }
        if (*cursor == '}') {
            ++cursor;
            if (!ordered)
                members.restoreOrder();
            const size_t count = members.size();
            if (members.m_items.capacity() - count > count / 8 + 2)
                members.m_items.shrink_to_fit();
            m_memberHints[depth] = static_cast<uint32_t>(std::min<size_t>(count, kHintCeiling));
            leaveContainer();
            return true;
        }
        if (*cursor != '"') {
            addError(JSONError::kErrorUnexpectedText, "Object key string expected");
            return false;
        }
        ++cursor;
        std::string_view key;
        if (cursor == m_end || !scanRestOfString(key)) {
            addError(JSONError::kErrorUnexpectedText, "Object key string expected");
            return false;
        }
        skipWhiteSpace();
        if (cursor == m_end || *cursor != ':') {
            addError(JSONError::kErrorUnexpectedText, "Expected ':' separating key and value");
            return false;
        }
        ++cursor;
        if (ordered && !members.empty() && !(std::string_view(members.m_items.back().first) < key))
            ordered = false;
        JSONValue& member = members.appendUnordered(std::string(key)).second;
        member.parent = &target;
        if (!scanValue(member)) {
            addError(JSONError::kErrorUnexpectedText, "Object value expected for key");
            return false;
        }
        skipWhiteSpace();
        if (cursor != m_end && *cursor == ',') {
            ++cursor;
            skipWhiteSpace();
            if (cursor != m_end && *cursor == '}') {
                addError(JSONError::kErrorTrailingComma, "Trailing comma disallowed in object");
                return false;
            }
        }
    }
}

bool JSONParser::scanRestOfArray(JSONValue& target) {
    if (!enterContainer())
        return false;
    target.type = JSONValue::kTypeArray;
    target.isNull = false;
    // Elements are read in place. Room for as many as the last array closed at this depth held is
    // made up front (at most kHintCeiling); an array that outgrows it grows as a vector does, and
    // one that leaves much of it unused gives it back when it closes.
    constexpr uint32_t kHintCeiling = 4096;
    if (m_countHints.size() <= depth)
        m_countHints.resize(depth + 1, 0);
    JSONValue::Array& elements = target.array;
    elements.reserve(m_countHints[depth]);
    for (;;) {
        if (cursor == m_end) {
            addError(JSONError::kErrorEndOfInputInContainer, "End of input while parsing array");
            return false;
        }
        skipWhiteSpace();
        if (cursor != m_end && *cursor == ']') {
            ++cursor;
            const size_t count = elements.size();
            if (elements.capacity() - count > count / 8 + 2)
                elements.shrink_to_fit();
            m_countHints[depth] = static_cast<uint32_t>(std::min<size_t>(count, kHintCeiling));
            leaveContainer();
            return true;
        }
        // When the array grows, moving an element points its own children at the new place.
        JSONValue& element = elements.emplace_back();
        element.parent = &target;
        if (!scanValue(element)) {
            addError(JSONError::kErrorUnexpectedText, "Expected value while parsing array");
            return false;
        }
        skipWhiteSpace();
        if (cursor != m_end && *cursor == ',') {
            ++cursor;
            skipWhiteSpace();
            if (cursor != m_end && *cursor == ']') {
                addError(JSONError::kErrorTrailingComma, "Trailing comma disallowed in array");
                return false;
            }
        }
    }
}

bool JSONParser::scanRestOfString(std::string_view& text) {
    const char* start = cursor;
    const char* stop = tn::json::findSpecialStringByte(cursor, m_end);
    // Most strings hold no escape: they are lent from the text as they stand.
    if (stop != m_end && *stop == '"') {
        text = std::string_view(start, static_cast<size_t>(stop - start));
        cursor = stop + 1;
        return true;
    }
    std::string& decoded = m_scratch;
    decoded.assign(start, stop);
    for (;;) {
        // The end of the text counts as a control byte: an unterminated string never waits for more.
        if (stop == m_end) {
            cursor = m_end;
            addError(JSONError::kErrorControlCharacter, "Unescaped control character");
            return false;
        }
        cursor = stop + 1;
        if (*stop == '"') {
            text = decoded;
            return true;
        }
        if (*stop != '\\') {
            addError(JSONError::kErrorControlCharacter, "Unescaped control character");
            return false;
        }
        if (!scanEscape(decoded))
            return false;
        start = cursor;
        stop = tn::json::findSpecialStringByte(cursor, m_end);
        decoded.append(start, stop);
    }
}

namespace {

// The value of four hex digits at `p`, or -1.
int32_t hexQuad(const char* p) {
    int32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        int32_t digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

void appendUTF8(uint32_t codePoint, std::string& text) {
    if (codePoint < 0x80) {
        text += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        text += static_cast<char>(0xC0 | (codePoint >> 6));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        text += static_cast<char>(0xE0 | (codePoint >> 12));
        text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (codePoint >> 18));
        text += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

} // namespace

bool JSONParser::scanEscape(std::string& text) {
    // The cursor stands just after the backslash.
    if (cursor == m_end) {
        addError(JSONError::kErrorEscapeSequence, "Unterminated escape sequence");
        return false;
    }
    switch (*cursor++) {
    case '"':
        text += '"';
        return true;
    case '\\':
        text += '\\';
        return true;
    case '/':
        text += '/';
        return true;
    case 'b':
        text += '\b';
        return true;
    case 'f':
        text += '\f';
        return true;
    case 'n':
        text += '\n';
        return true;
    case 'r':
        text += '\r';
        return true;
    case 't':
        text += '\t';
        return true;
    case 'u':
        break;
    default:
        addError(JSONError::kErrorEscapeSequence, "Invalid escape sequence");
        return false;
    }
    const int32_t unit = m_end - cursor >= 4 ? hexQuad(cursor) : -1;
    if (unit < 0) {
        addError(JSONError::kErrorEscapeSequence, "Four hex digits expected after \\u");
        return false;
    }
    cursor += 4;
    uint32_t codePoint = static_cast<uint32_t>(unit);
    if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
        addError(JSONError::kErrorEscapeSequence, "Lone low surrogate in \\u escape");
        return false;
    }
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
        // A high surrogate must be followed at once by the escape of a low one: together they name
        // one code point beyond the basic plane. Alone it has no UTF-8 form.
        const int32_t low =
            m_end - cursor >= 6 && cursor[0] == '\\' && cursor[1] == 'u' ? hexQuad(cursor + 2) : -1;
        if (low < 0xDC00 || low > 0xDFFF) {
            addError(JSONError::kErrorEscapeSequence, "Lone high surrogate in \\u escape");
            return false;
        }
        cursor += 6;
        codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
    }
    appendUTF8(codePoint, text);
    return true;
}

bool JSONParser::scanLiteral(std::string_view rest, const char* message) {
    if (static_cast<size_t>(m_end - cursor) >= rest.size() &&
        std::memcmp(cursor, rest.data(), rest.size()) == 0) {
        cursor += rest.size();
        return true;
    }
    addError(JSONError::kErrorUnexpectedText, message);
    return false;
}

bool JSONParser::scanRestOfTrue(JSONValue& target) {
    if (!scanLiteral("rue", "Expected 'true'"))
        return false;
    target.type = JSONValue::kTypeBoolean;
    target.boolean = true;
    target.isNull = false;
    return true;
}

bool JSONParser::scanRestOfFalse(JSONValue& target) {
    if (!scanLiteral("alse", "Expected 'false'"))
        return false;
    target.type = JSONValue::kTypeBoolean;
    target.boolean = false;
    target.isNull = false;
    return true;
}

bool JSONParser::scanRestOfNull(JSONValue& target) {
    if (!scanLiteral("ull", "Expected 'null'"))
        return false;
    target.type = JSONValue::kTypeNull;
    target.isNull = true;
    return true;
}

bool JSONParser::scanNumber(JSONValue& target) {
    // The grammar is checked and the digits gathered as mantissa * 10^scale in one pass, for the exact
    // fast conversion below. Past 19 significant digits the mantissa is left to wrap unused: only the
    // general conversion will do then.
    constexpr long long kMantissaDigits = 19;
    const char* start = cursor;
    const bool negative = *cursor == '-';
    if (negative)
        ++cursor;
    if (cursor != m_end && *cursor == '0' && m_end - cursor > 1 && isDigit(cursor[1])) {
        addError(JSONError::kErrorMalformedNumber, "Leading 0 disallowed in number");
        return false;
    }
    // Only a minus can stand here without a digit: scanValue comes here on "-" or a digit.
    if (cursor == m_end || !isDigit(*cursor)) {
        addError(JSONError::kErrorMalformedNumber, "No digits after initial minus");
        return false;
    }
    uint64_t mantissa = 0;
    // Digits from the first non-zero one on.
    long long significantDigits = 0;
    auto take = [&mantissa, &significantDigits](char digit) {
        const auto value = static_cast<uint64_t>(digit - '0');
        if (mantissa != 0 || value != 0) {
            mantissa = mantissa * 10 + value;
            ++significantDigits;
        }
    };
    for (; cursor != m_end && isDigit(*cursor); ++cursor)
        take(*cursor);
    long long scale = 0;
    if (cursor != m_end && *cursor == '.') {
        ++cursor;
        if (cursor == m_end || !isDigit(*cursor)) {
            addError(JSONError::kErrorMalformedNumber, "No digits after decimal point");
            return false;
        }
        const char* fraction = cursor;
        for (; cursor != m_end && isDigit(*cursor); ++cursor)
            take(*cursor);
        scale = -(cursor - fraction);
    }
    if (cursor != m_end && (*cursor == 'e' || *cursor == 'E')) {
        ++cursor;
        bool negativeExponent = false;
        if (cursor != m_end && (*cursor == '+' || *cursor == '-'))
            negativeExponent = *cursor++ == '-';
        if (cursor == m_end || !isDigit(*cursor)) {
            addError(JSONError::kErrorMalformedNumber, "No digits after exponent");
            return false;
        }
        // Saturating is enough: no double comes near a millionth power of ten.
        long long exponent = 0;
        for (; cursor != m_end && isDigit(*cursor); ++cursor) {
            if (exponent < 1'000'000)
                exponent = exponent * 10 + (*cursor - '0');
        }
        scale += negativeExponent ? -exponent : exponent;
    }

    double number = 0.0;
    if (significantDigits <= kMantissaDigits && mantissa <= kExactMantissaLimit &&
        scale >= -kExactPowerLimit && scale <= kExactPowerLimit) {
        // Mantissa and power of ten are both exact doubles, so one correctly rounded operation
        // gives the correctly rounded value.
        number = static_cast<double>(mantissa);
        number = scale < 0 ? number / kPowersOfTen[-scale] : number * kPowersOfTen[scale];
        if (negative)
            number = -number;
    } else {
        // from_chars reads the C locale's form whatever the process locale, and reads exactly
        // the text checked above.
        const auto converted = std::from_chars(start, cursor, number);
        if (converted.ec == std::errc::result_out_of_range) {
            // Too large for a double is refused rather than read as infinity, which no JSON text
            // can carry; too small rounds to zero of the number's sign.
            // The leading digit stands for 10^(significantDigits + scale - 1), which tells the
            // two apart: the range error only comes near 1e308 or 1e-324.
            if (significantDigits + scale > 0) {
                addError(JSONError::kErrorMalformedNumber, "Number out of range");
                return false;
            }
            number = negative ? -0.0 : 0.0;
        }
    }
    target.type = JSONValue::kTypeReal;
    target.real = number;
    target.isNull = false;
    return true;
}
