// SPDX-License-Identifier: MIT
// Fuzz target of the JSON parser: any input parses or fails cleanly, and an accepted tree writes
// out, compact and indented, as text that parses back to the same tree, strings byte for byte and
// reals bit for bit, and that writes the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <TenvarDevice/JSON.h>

namespace {

std::string write(const JSONValue& value, bool pretty) {
    JSONWriter writer;
    writer.pretty = pretty;
    std::string text;
    // Every tree the parser accepts has a JSON form within the same nesting limit.
    if (!writer.jsonStringFromValue(value, text))
        std::abort();
    return text;
}

bool same(const JSONValue& a, const JSONValue& b) {
    if (a.type != b.type || a.isNull != b.isNull)
        return false;
    switch (a.type) {
    case JSONValue::kTypeDictionary: {
        if (a.dictionary.size() != b.dictionary.size())
            return false;
        auto right = b.dictionary.begin();
        for (const auto& [key, member] : a.dictionary) {
            if (key != right->first || !same(member, right->second) || right->second.parent != &b)
                return false;
            ++right;
        }
        return true;
    }
    case JSONValue::kTypeArray:
        if (a.array.size() != b.array.size())
            return false;
        for (size_t index = 0; index < a.array.size(); ++index) {
            if (!same(a.array[index], b.array[index]) || b.array[index].parent != &b)
                return false;
        }
        return true;
    case JSONValue::kTypeString:
        return std::string_view(a.string) == std::string_view(b.string);
    case JSONValue::kTypeReal:
        return std::memcmp(&a.real, &b.real, sizeof a.real) == 0;
    case JSONValue::kTypeBoolean:
        return a.boolean == b.boolean;
    default:
        return true;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    JSONParser parser;
    JSONValue value;
    if (!parser.jsonValueFromString(std::string_view(reinterpret_cast<const char*>(data), size), value))
        return 0;
    for (bool pretty : {false, true}) {
        const std::string text = write(value, pretty);
        JSONValue again;
        if (!parser.jsonValueFromString(text, again))
            std::abort();
        if (!same(value, again))
            std::abort();
        if (write(again, pretty) != text)
            std::abort();
    }
    return 0;
}
