// SPDX-License-Identifier: MIT
// JSON writer: appends the text of a JSONValue tree, members in key order.
#include <charconv>
#include <cmath>

#include <TenvarDevice/JSON.h>
#include "Shared/JSONInternal.h"

JSONWriter::~JSONWriter() = default;

namespace {

// The shortest text that reads back as the same double, in the C locale's form whatever the
// process locale. A real whose shortest form is a plain run of digits gets ".0", so that reals
// stay apart from integers for a reader of the text.
void appendReal(double real, std::string& out) {
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, real);
    out.append(buffer, written.ptr);
    for (const char* p = buffer; p != written.ptr; ++p) {
        if (*p == '.' || *p == 'e')
            return;
    }
    out += ".0";
}

} // namespace

bool JSONWriter::jsonStringFromValue(const JSONValue& value, std::string& out) {
    clearErrorTrace();
    depth = 0;
    return appendValueIntoJSON(value, out);
}

bool JSONWriter::appendValueIntoJSON(const JSONValue& value, std::string& out) {
    switch (value.type) {
    case JSONValue::kTypeDictionary:
        return appendDictionaryIntoJSON(value, out);
    case JSONValue::kTypeArray:
        return appendArrayIntoJSON(value, out);
    case JSONValue::kTypeString:
        appendStringIntoJSON(value.string, out);
        return true;
    case JSONValue::kTypeReal: {
        // Infinity and NaN have no JSON form; like other JSON writers we write null for them
        // rather than text no reader accepts.
        if (!std::isfinite(value.real)) {
            out += "null";
            return true;
        }
        appendReal(value.real, out);
        return true;
    }
    case JSONValue::kTypeInteger: {
        char buffer[16];
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, value.integer);
        out.append(buffer, written.ptr);
        return true;
    }
    case JSONValue::kTypeBoolean:
        out += value.boolean ? "true" : "false";
        return true;
    case JSONValue::kTypeNull:
        out += "null";
        return true;
    default:
        addError(JSONError::kErrorUnsupportedValue, "JSON serialisation not supported");
        return false;
    }
}

bool JSONWriter::appendDictionaryIntoJSON(const JSONValue& value, std::string& out) {
    if (!enterContainer())
        return false;
    out += '{';
    const std::string_view separator = pretty ? " : " : ":";
    bool first = true;
    for (const auto& [key, member] : value.dictionary) {
        if (!first)
            out += ',';
        first = false;
        if (pretty)
            getIndent(out);
        appendStringIntoJSON(key, out);
        out += separator;
        if (!appendValueIntoJSON(member, out)) {
            addError(JSONError::kErrorUnsupportedValue, "Unsupported value for ke");
            return false;
        }
    }
    leaveContainer();
    if (pretty && !value.dictionary.empty())
        getIndent(out);
    out += '}';
    return true;
}

bool JSONWriter::appendArrayIntoJSON(const JSONValue& value, std::string& out) {
    if (!enterContainer())
        return false;
    out += '[';
    bool first = true;
    for (const JSONValue& element : value.array) {
        if (!first)
            out += ',';
        first = false;
        if (pretty)
            getIndent(out);
        if (!appendValueIntoJSON(element, out))
            return false;
    }
    leaveContainer();
    if (pretty && !value.array.empty())
        getIndent(out);
    out += ']';
    return true;
}

void JSONWriter::appendStringIntoJSON(std::string_view text, std::string& out) {
    out += '"';
    const char* cursor = text.data();
    const char* end = cursor + text.size();
    for (;;) {
        const char* special = tn::json::findSpecialStringByte(cursor, end);
        out.append(cursor, special);
        if (special == end)
            break;
        // Control bytes without a short escape are written as \u00XX.
        switch (*special) {
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(*special);
            const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
            out.append(escape, sizeof escape);
            break;
        }
        }
        cursor = special + 1;
    }
    out += '"';
}

void JSONWriter::getIndent(std::string& out) const {
    out += '\n';
    out.append(2 * static_cast<size_t>(depth), ' ');
}
