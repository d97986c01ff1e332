// SPDX-License-Identifier: MIT
// JSON writer: appends the text of a JSONValue tree, members in key order.
#include <TenvarDevice/JSON.h>

#include <charconv>
#include <cmath>

#include "Shared/JSONInternal.h"

JSONWriter::~JSONWriter() = default;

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
        // Six decimals, as printf's "%f" gives them, but in the C locale's form whatever the
        // process locale: a decimal comma would not be JSON. The largest double needs 309 digits.
        char buffer[400];
        const auto written =
            std::to_chars(buffer, buffer + sizeof buffer, value.real, std::chars_format::fixed, 6);
        out.append(buffer, written.ptr);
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
        // Only these have a short escape here; the other control bytes go out as they are.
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
        default:
            out += *special;
            break;
        }
        cursor = special + 1;
    }
    out += '"';
}

void JSONWriter::getIndent(std::string& out) const {
    out += '\n';
    out.append(2 * static_cast<size_t>(depth), ' ');
}
