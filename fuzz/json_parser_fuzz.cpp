// SPDX-License-Identifier: MIT
// Fuzz target of the JSON parser: any input parses or fails cleanly, and an accepted tree writes
// out as text that parses back to a tree writing the same text, compact and indented.
#include <TenvarDevice/JSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    JSONParser parser;
    JSONValue value;
    if (!parser.jsonValueFromString(std::string_view(reinterpret_cast<const char*>(data), size), value))
        return 0;
    // Reals lose digits beyond the sixth decimal on the first write, so stability is checked
    // from the first written text on.
    for (bool pretty : {false, true}) {
        const std::string text = write(value, pretty);
        JSONValue again;
        if (!parser.jsonValueFromString(text, again))
            std::abort();
        if (write(again, pretty) != text)
            std::abort();
    }
    return 0;
}
