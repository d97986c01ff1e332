// SPDX-License-Identifier: MIT
// JSON tree, parser and writer of the library, working on standard strings, maps and vectors.
//
// Threads: any thread, one thread per object at a time (nothing here is shared or locked).
// Failure: the parser and writer answer false and leave a trace of JSONError records; the only
// exception is the one addObjectForKey throws on a value that is not a container.
#pragma once

#include <TenvarDevice/TnBase.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// One record of a parser's or writer's error trace.
struct TN_EXPORT JSONError {
    enum ErrorCode : int32_t {
        kErrorUnsupportedValue = 1,
        kErrorMalformedNumber = 2,
        kErrorUnexpectedText = 3,
        kErrorControlCharacter = 5,
        kErrorEscapeSequence = 6,
        kErrorNestedTooDeep = 7,
        kErrorTrailingComma = 9,
        kErrorEndOfInputInContainer = 11,
    };

    ErrorCode code;
    std::string message;
};

// One JSON value: a dictionary, an array, a string, a real, an integer, a boolean or null. Every
// value carries every payload field; only the one that belongs to `type` is meaningful.
class TN_EXPORT JSONValue final {
  public:
    // The kinds held in `type`.
    enum Type : uint32_t {
        kTypeDictionary = 1,
        kTypeArray = 2,
        kTypeString = 3,
        kTypeReal = 4,
        kTypeInteger = 5,
        kTypeBoolean = 6,
        kTypeNull = 7,
    };

    // A null value without a parent.
    JSONValue();
    // A string value; a null text gives the empty string.
    explicit JSONValue(const std::string& text);
    explicit JSONValue(const char* text);
    // An array or a dictionary holding copies of the given values.
    explicit JSONValue(const std::vector<JSONValue>& elements);
    explicit JSONValue(const std::map<std::string, JSONValue>& members);

    // Copies and moves take everything, `parent` included. Contained values that pointed back at
    // the source point at the new value afterwards, so a copied or moved tree never points into
    // the one it came from.
    JSONValue(const JSONValue& other);
    JSONValue(JSONValue&& other) noexcept;
    JSONValue& operator=(const JSONValue& other);
    JSONValue& operator=(JSONValue&& other) noexcept;
    virtual ~JSONValue();

    // Stores a copy of `value` and answers the stored copy, whose `parent` becomes this value. An
    // array appends and ignores the key (pass null or ""); a dictionary replaces the member under
    // the key or inserts it in byte order of the keys. Any other kind throws the text
    // "JSONValue::addObject - 'this' is not a container" and stays unchanged. The pointer stays
    // valid until the container changes again (an array may move its elements when it grows).
    JSONValue* addObjectForKey(const JSONValue& value, const char* key);
    JSONValue* addObjectForKey(const JSONValue& value, const std::string& key);
    JSONValue* addIntegerForKey(int32_t value, const char* key);
    JSONValue* addIntegerForKey(int32_t value, const std::string& key);
    JSONValue* addRealForKey(double value, const char* key);
    JSONValue* addRealForKey(double value, const std::string& key);
    JSONValue* addBooleanForKey(bool value, const char* key);
    JSONValue* addBooleanForKey(bool value, const std::string& key);
    JSONValue* addStringForKey(const std::string& value, const char* key);
    JSONValue* addStringForKey(const std::string& value, const std::string& key);
    JSONValue* addStringForKey(const char* value, const char* key);
    JSONValue* addStringForKey(const char* value, const std::string& key);

    // Appends the JSON text of this value to `out`, indented when `pretty`; a value that cannot be
    // written leaves the text up to it.
    void toJSONString(std::string& out, bool pretty) const;

    // Parses `text` into `value` (untouched on failure). The first forms replace the content of
    // `errors` with the parser's trace. A null text fails.
    static bool fromJSONString(std::string_view text, JSONValue& value, std::vector<JSONError>& errors);
    static bool fromJSONString(const char* text, JSONValue& value, std::vector<JSONError>& errors);
    static bool fromJSONString(std::string_view text, JSONValue& value);
    static bool fromJSONString(const char* text, JSONValue& value);

    // The container this value was stored into by addObjectForKey; not owned, null when free.
    JSONValue* parent = nullptr;
    uint32_t type = kTypeNull;
    // Members in ascending byte order of their keys.
    std::map<std::string, JSONValue> dictionary;
    std::vector<JSONValue> array;
    // UTF-8 as handed in or read; never interpreted.
    std::string string;
    double real = 0.0;
    int32_t integer = 0;
    bool boolean = false;
    // True only for a value made as null.
    bool isNull = true;

  private:
    JSONValue* storeMember(JSONValue&& value, std::string_view key);
    void adoptChildrenOf(const JSONValue* source);
};

// The nesting counter and error trace shared by the parser and the writer.
class TN_EXPORT JSONBase {
  public:
    // Parsing, writing, copying and destroying recurse once per level on the caller's stack (a few
    // hundred bytes each), so no setting nests deeper than this: a `maxDepth` of 0 ("no limit") or
    // above it means this many containers, well inside a default thread stack.
    static constexpr uint32_t kDepthCeiling = 2048;

    JSONBase() = default;
    virtual ~JSONBase();

    void clearErrorTrace();
    // Prints "JSONBase - error: { code, message }" to standard output and records the error. A
    // null message is taken as the empty one.
    void addError(JSONError::ErrorCode code, const char* message);
    void addError(JSONError::ErrorCode code, const std::string& message);

    // Current container nesting while parsing or writing; 0 at rest.
    uint32_t depth = 0;
    // At most this many containers nest; 0 switches the setting off (see kDepthCeiling).
    uint32_t maxDepth = 512;
    // Oldest first.
    std::vector<JSONError> errors;

  protected:
    // Counts one more open container, or records "Nested too deep" and answers false.
    bool enterContainer();
    void leaveContainer() { --depth; }
};

// Reads JSON text into a JSONValue tree. The top level must be a dictionary or an array, and every
// number is read as a real. Every escape of JSON is read (a \uXXXX pair of surrogates as the one code
// point it names, in UTF-8; a surrogate without its partner is refused); other bytes of strings are
// taken as they are, UTF-8 unchecked. Accepted beyond JSON: elements and members without commas
// between them, vertical tab and form feed as white space, and the text ends at its first zero byte.
class TN_EXPORT JSONParser final : public JSONBase {
  public:
    JSONParser() = default;
    ~JSONParser() override;

    // The text ends at its first zero byte or at the end of the view; nothing beyond is read.
    bool jsonValueFromString(std::string_view text, JSONValue& value);
    bool jsonValueFromString(const char* text, JSONValue& value);
    // Reads the whole file and parses it up to its first zero byte.
    bool jsonValueFromFilename(const char* path, JSONValue& value);

  private:
    bool scanValue(JSONValue& target);
    bool scanIsAtEnd();
    bool scanRestOfDictionary(JSONValue& target);
    bool scanRestOfArray(JSONValue& target);
    bool scanRestOfString(std::string& text);
    bool scanEscape(std::string& text);
    bool scanRestOfTrue(JSONValue& target);
    bool scanRestOfFalse(JSONValue& target);
    bool scanRestOfNull(JSONValue& target);
    bool scanLiteral(std::string_view rest, const char* message);
    bool scanNumber(JSONValue& target);
    void skipWhiteSpace();

    // Next byte to read, and one past the last byte of the text.
    const char* cursor = nullptr;
    const char* m_end = nullptr;
};

// Writes a JSONValue tree as JSON text, indented with two spaces per level when `pretty`. Strings are
// escaped so that any JSON reader reads back the same bytes (control bytes without a short escape as
// \u00XX); reals are the shortest text that reads back as the same double, with ".0" where that
// text would look like an integer; infinities and NaN, which JSON cannot carry, are written as null.
class TN_EXPORT JSONWriter final : public JSONBase {
  public:
    JSONWriter() = default;
    ~JSONWriter() override;

    // Appends the text to `out`; on failure the text up to the failing value stays appended.
    bool jsonStringFromValue(const JSONValue& value, std::string& out);

    bool pretty = true;

  private:
    bool appendValueIntoJSON(const JSONValue& value, std::string& out);
    bool appendDictionaryIntoJSON(const JSONValue& value, std::string& out);
    bool appendArrayIntoJSON(const JSONValue& value, std::string& out);
    static void appendStringIntoJSON(std::string_view text, std::string& out);
    void getIndent(std::string& out) const;
};
