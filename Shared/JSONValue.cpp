// SPDX-License-Identifier: MIT
// JSON values, and the error trace shared by the JSON parser and writer.
#include <algorithm>
#include <cstdio>
#include <utility>

#include <TenvarDevice/JSON.h>

JSONValue::JSONValue(const std::string& text) : string(text), type(kTypeString), isNull(false) {}

JSONValue::JSONValue(const char* text) : string(text), type(kTypeString), isNull(false) {}

JSONValue::JSONValue(const std::vector<JSONValue>& elements) : type(kTypeArray), isNull(false) {
    array.reserve(elements.size());
    for (const JSONValue& element : elements)
        array.emplace_back(element);
    adoptChildrenOf(nullptr);
}

JSONValue::JSONValue(const std::map<std::string, JSONValue>& members) : type(kTypeDictionary), isNull(false) {
    dictionary.reserve(members.size());
    // The map is in key order already.
    for (const auto& [key, member] : members)
        dictionary.appendUnordered(std::string(key)).second = member;
    adoptChildrenOf(nullptr);
}

JSONValue::JSONValue(const JSONValue& other)
    : parent(other.parent), dictionary(other.dictionary), array(other.array), string(other.string),
      type(other.type), isNull(other.isNull) {
    copyScalarFrom(other);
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
    Members members(std::move(other.dictionary));
    Array elements(std::move(other.array));
    String text(std::move(other.string));
    parent = other.parent;
    type = other.type;
    copyScalarFrom(other);
    isNull = other.isNull;
    const JSONValue* source = &other;
    dictionary = std::move(members);
    array = std::move(elements);
    string = std::move(text);
    adoptChildrenOf(source);
    return *this;
}

void JSONValue::adoptChildrenOf(const JSONValue* source) {
    // A null source: the children are new here and all point at this value.
    for (auto& member : dictionary) {
        if (member.second.parent == source || source == nullptr)
            member.second.parent = this;
    }
    for (auto& element : array) {
        if (element.parent == source || source == nullptr)
            element.parent = this;
    }
}

void JSONValue::Members::restoreOrder() {
    static constexpr auto byKey = [](const value_type& a, const value_type& b) { return a.first < b.first; };
    if (std::adjacent_find(begin(), end(),
                           [](const value_type& a, const value_type& b) { return !byKey(a, b); }) == end())
        return;
    // Of members under one key, the one read last replaces the others: a stable sort keeps them in
    // reading order, and each run of equal keys gives up all but its last. Most dictionaries are
    // small: those are sorted by insertion, in place, without the buffer of a merge sort.
    constexpr size_t kInsertionLimit = 24;
    if (size() <= kInsertionLimit) {
        for (iterator item = begin() + 1; item != end(); ++item) {
            if (!byKey(*item, *(item - 1)))
                continue;
            value_type moving(std::move(*item));
            iterator hole = item;
            for (; hole != begin() && byKey(moving, *(hole - 1)); --hole)
                *hole = std::move(*(hole - 1));
            *hole = std::move(moving);
        }
    } else {
        std::stable_sort(begin(), end(), byKey);
    }
    iterator kept = begin();
    for (iterator item = begin() + 1; item != end(); ++item) {
        if (item->first == kept->first)
            *kept = std::move(*item);
        else if (++kept != item)
            *kept = std::move(*item);
    }
    while (static_cast<size_t>(end() - kept) > 1)
        m_items.pop_back();
}

JSONValue* JSONValue::storeMember(JSONValue&& value, std::string_view key) {
    JSONValue* stored;
    if (type == kTypeArray) {
        stored = &array.emplace_back(std::move(value));
    } else if (type == kTypeDictionary) {
        auto slot = dictionary.try_emplace(key).first;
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
