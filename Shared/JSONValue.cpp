// SPDX-License-Identifier: MIT
// JSON values, and the error trace shared by the JSON parser and writer.
#include <TenvarDevice/JSON.h>

#include <cstdio>
#include <utility>

JSONValue::JSONValue() = default;

JSONValue::JSONValue(const std::string& text) : type(kTypeString), string(text), isNull(false) {}

JSONValue::JSONValue(const char* text)
    : type(kTypeString), string(text != nullptr ? text : ""), isNull(false) {}

JSONValue::JSONValue(const std::vector<JSONValue>& elements)
    : type(kTypeArray), array(elements), isNull(false) {}

JSONValue::JSONValue(const std::map<std::string, JSONValue>& members)
    : type(kTypeDictionary), dictionary(members), isNull(false) {}

JSONValue::JSONValue(const JSONValue& other)
    : parent(other.parent), type(other.type), dictionary(other.dictionary), array(other.array),
      string(other.string), real(other.real), integer(other.integer), boolean(other.boolean),
      isNull(other.isNull) {
    adoptChildrenOf(&other);
}

JSONValue::JSONValue(JSONValue&& other) noexcept
    : parent(other.parent), type(other.type), dictionary(std::move(other.dictionary)),
      array(std::move(other.array)), string(std::move(other.string)), real(other.real),
      integer(other.integer), boolean(other.boolean), isNull(other.isNull) {
    adoptChildrenOf(&other);
}

JSONValue& JSONValue::operator=(const JSONValue& other) {
    if (this == &other)
        return *this;
    // Copy first: `other` may live inside this value and die when the old content is released.
    // Children that pointed at `other` point at the copy, and through the move at this value.
    JSONValue copy(other);
    *this = std::move(copy);
    return *this;
}

JSONValue& JSONValue::operator=(JSONValue&& other) noexcept {
    if (this == &other)
        return *this;
    // Take the content out before releasing our own: `other` may be one of our descendants.
    auto members = std::move(other.dictionary);
    auto elements = std::move(other.array);
    auto text = std::move(other.string);
    parent = other.parent;
    type = other.type;
    real = other.real;
    integer = other.integer;
    boolean = other.boolean;
    isNull = other.isNull;
    const JSONValue* source = &other;
    dictionary = std::move(members);
    array = std::move(elements);
    string = std::move(text);
    adoptChildrenOf(source);
    return *this;
}

JSONValue::~JSONValue() = default;

void JSONValue::adoptChildrenOf(const JSONValue* source) {
    for (auto& member : dictionary) {
        if (member.second.parent == source)
            member.second.parent = this;
    }
    for (auto& element : array) {
        if (element.parent == source)
            element.parent = this;
    }
}

JSONValue* JSONValue::storeMember(JSONValue&& value, std::string_view key) {
    JSONValue* stored;
    if (type == kTypeArray) {
        stored = &array.emplace_back(std::move(value));
    } else if (type == kTypeDictionary) {
        auto slot = dictionary.try_emplace(std::string(key)).first;
        slot->second = std::move(value);
        stored = &slot->second;
    } else {
        throw "JSONValue::addObject - 'this' is not a container";
    }
    stored->parent = this;
    return stored;
}

JSONValue* JSONValue::addObjectForKey(const JSONValue& value, const char* key) {
    // Copy before touching the container: `value` may be this value or one of its members.
    return storeMember(JSONValue(value), key != nullptr ? std::string_view(key) : std::string_view());
}

JSONValue* JSONValue::addObjectForKey(const JSONValue& value, const std::string& key) {
    return storeMember(JSONValue(value), key);
}

namespace {

JSONValue makeScalar(uint32_t type) {
    JSONValue value;
    value.type = type;
    value.isNull = false;
    return value;
}

JSONValue makeInteger(int32_t number) {
    JSONValue value = makeScalar(JSONValue::kTypeInteger);
    value.integer = number;
    return value;
}

JSONValue makeReal(double number) {
    JSONValue value = makeScalar(JSONValue::kTypeReal);
    value.real = number;
    return value;
}

JSONValue makeBoolean(bool truth) {
    JSONValue value = makeScalar(JSONValue::kTypeBoolean);
    value.boolean = truth;
    return value;
}

} // namespace

JSONValue* JSONValue::addIntegerForKey(int32_t value, const char* key) {
    return addObjectForKey(makeInteger(value), key);
}

JSONValue* JSONValue::addIntegerForKey(int32_t value, const std::string& key) {
    return addObjectForKey(makeInteger(value), key);
}

JSONValue* JSONValue::addRealForKey(double value, const char* key) {
    return addObjectForKey(makeReal(value), key);
}

JSONValue* JSONValue::addRealForKey(double value, const std::string& key) {
    return addObjectForKey(makeReal(value), key);
}

JSONValue* JSONValue::addBooleanForKey(bool value, const char* key) {
    return addObjectForKey(makeBoolean(value), key);
}

JSONValue* JSONValue::addBooleanForKey(bool value, const std::string& key) {
    return addObjectForKey(makeBoolean(value), key);
}

JSONValue* JSONValue::addStringForKey(const std::string& value, const char* key) {
    return addObjectForKey(JSONValue(value), key);
}

JSONValue* JSONValue::addStringForKey(const std::string& value, const std::string& key) {
    return addObjectForKey(JSONValue(value), key);
}

JSONValue* JSONValue::addStringForKey(const char* value, const char* key) {
    return addObjectForKey(JSONValue(value), key);
}

JSONValue* JSONValue::addStringForKey(const char* value, const std::string& key) {
    return addObjectForKey(JSONValue(value), key);
}

void JSONValue::toJSONString(std::string& out, bool pretty) const {
    JSONWriter writer;
    writer.pretty = pretty;
    // The text is the product; a value that cannot be written just ends it early.
    (void)writer.jsonStringFromValue(*this, out);
}

bool JSONValue::fromJSONString(std::string_view text, JSONValue& value, std::vector<JSONError>& errors) {
    JSONParser parser;
    const bool parsed = parser.jsonValueFromString(text, value);
    errors = std::move(parser.errors);
    return parsed;
}

bool JSONValue::fromJSONString(const char* text, JSONValue& value, std::vector<JSONError>& errors) {
    JSONParser parser;
    const bool parsed = parser.jsonValueFromString(text, value);
    errors = std::move(parser.errors);
    return parsed;
}

bool JSONValue::fromJSONString(std::string_view text, JSONValue& value) {
    return JSONParser().jsonValueFromString(text, value);
}

bool JSONValue::fromJSONString(const char* text, JSONValue& value) {
    return JSONParser().jsonValueFromString(text, value);
}

JSONBase::~JSONBase() = default;

void JSONBase::clearErrorTrace() {
    errors.clear();
}

void JSONBase::addError(JSONError::ErrorCode code, const char* message) {
    addError(code, std::string(message != nullptr ? message : ""));
}

void JSONBase::addError(JSONError::ErrorCode code, const std::string& message) {
    // Callers of the parser see what went wrong on their standard output; the trace keeps it for
    // programs that look.
    std::printf("JSONBase - error: { %d, %.*s }\n", static_cast<int>(code), static_cast<int>(message.size()),
                message.data());
    errors.push_back(JSONError{code, message});
}

bool JSONBase::enterContainer() {
    const uint32_t limit = (maxDepth == 0 || maxDepth > kDepthCeiling) ? kDepthCeiling : maxDepth;
    if (depth >= limit) {
        addError(JSONError::kErrorNestedTooDeep, "Nested too deep");
        return false;
    }
    ++depth;
    return true;
}
