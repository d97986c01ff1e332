// SPDX-License-Identifier: MIT
// JSON tree, parser and writer of the library, on standard strings and compact containers that read
// like std::map and std::vector.
//
// Threads: any thread, one thread per object at a time (nothing here is shared or locked).
// Failure: the parser and writer answer false and leave a trace of JSONError records; the only
// exception is the one addObjectForKey throws on a value that is not a container.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <TenvarDevice/TnBase.h>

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

class JSONValue;
class JSONParser;

namespace tn::json {

// The storage behind the containers of JSONValue: one pointer to a heap block holding the count, the
// capacity and the items in place, so an empty container costs one null pointer. Items are moved by
// their move constructors when the block grows or items are inserted, which is how a moved value
// keeps its children pointing at it.
template <typename T> class FlatList {
  public:
    using value_type = T;
    using size_type = size_t;
    using iterator = T*;
    using const_iterator = const T*;
    using reference = T&;
    using const_reference = const T&;

    FlatList() = default;
    FlatList(const FlatList& other) {
        reserve(other.size());
        for (const T& item : other)
            emplace_back(item);
    }
    FlatList(FlatList&& other) noexcept : m_block(other.m_block) { other.m_block = nullptr; }
    FlatList& operator=(const FlatList& other) {
        if (this != &other) {
            FlatList copy(other);
            swap(copy);
        }
        return *this;
    }
    FlatList& operator=(FlatList&& other) noexcept {
        if (this != &other) {
            FlatList taken(std::move(other));
            swap(taken);
        }
        return *this;
    }
    ~FlatList() { release(); }

    void swap(FlatList& other) noexcept { std::swap(m_block, other.m_block); }

    size_t size() const { return m_block ? m_block->size : 0; }
    size_t capacity() const { return m_block ? m_block->capacity : 0; }
    bool empty() const { return size() == 0; }
    T* data() { return m_block ? m_block->items() : nullptr; }
    const T* data() const { return m_block ? m_block->items() : nullptr; }
    T* begin() { return data(); }
    T* end() { return data() + size(); }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }
    const T* cbegin() const { return begin(); }
    const T* cend() const { return end(); }
    T& operator[](size_t index) { return data()[index]; }
    const T& operator[](size_t index) const { return data()[index]; }
    T& at(size_t index) {
        if (index >= size())
            throw std::out_of_range("JSONValue: index out of range");
        return data()[index];
    }
    const T& at(size_t index) const { return const_cast<FlatList*>(this)->at(index); }
    T& front() { return data()[0]; }
    const T& front() const { return data()[0]; }
    T& back() { return data()[size() - 1]; }
    const T& back() const { return data()[size() - 1]; }

    void reserve(size_t wanted) {
        if (wanted > capacity())
            regrow(wanted);
    }
    void shrink_to_fit() {
        if (empty())
            release();
        else if (size() < capacity())
            regrow(size());
    }
    void clear() noexcept {
        if (!m_block)
            return;
        for (T& item : *this)
            item.~T();
        m_block->size = 0;
    }
    template <typename... Arguments> T& emplace_back(Arguments&&... arguments) {
        if (size() == capacity())
            regrow(grownCapacity());
        T* slot = new (end()) T(std::forward<Arguments>(arguments)...);
        ++m_block->size;
        return *slot;
    }
    void push_back(const T& item) {
        // Copy first: `item` may live in this list, which may move as it grows.
        T copy(item);
        emplace_back(std::move(copy));
    }
    void push_back(T&& item) { emplace_back(std::move(item)); }
    void pop_back() {
        back().~T();
        --m_block->size;
    }
    // Inserts before `position`, moving the items from there on one place up.
    template <typename... Arguments> T* emplace(const T* position, Arguments&&... arguments) {
        const size_t index = static_cast<size_t>(position - begin());
        T item(std::forward<Arguments>(arguments)...);
        emplace_back(std::move(item));
        std::rotate(begin() + index, end() - 1, end());
        return begin() + index;
    }
    T* erase(const T* position) {
        const size_t index = static_cast<size_t>(position - begin());
        std::move(begin() + index + 1, end(), begin() + index);
        pop_back();
        return begin() + index;
    }
    void resize(size_t count) {
        while (size() > count)
            pop_back();
        reserve(count);
        while (size() < count)
            emplace_back();
    }

  private:
    struct Block {
        uint32_t size;
        uint32_t capacity;
        T* items() { return reinterpret_cast<T*>(this + 1); }
    };
    size_t grownCapacity() const { return capacity() < 4 ? 4 : capacity() * 2; }

    void regrow(size_t wanted) {
        static_assert(alignof(T) <= alignof(Block) || sizeof(Block) % alignof(T) == 0,
                      "items follow the header");
        if (wanted > UINT32_MAX)
            throw std::length_error("JSONValue: container too large");
        auto* block = static_cast<Block*>(::operator new(sizeof(Block) + wanted * sizeof(T)));
        block->size = 0;
        block->capacity = static_cast<uint32_t>(wanted);
        if (m_block) {
            T* target = block->items();
            for (T& item : *this) {
                new (target++) T(std::move(item));
                item.~T(); // NOLINT(bugprone-use-after-move): the moved-from item is still destroyed
            }
            block->size = m_block->size;
            ::operator delete(m_block);
        }
        m_block = block;
    }

    void release() noexcept {
        if (!m_block)
            return;
        clear();
        ::operator delete(m_block);
        m_block = nullptr;
    }

    Block* m_block = nullptr;
};

} // namespace tn::json

// One JSON value: a dictionary, an array, a string, a real, an integer, a boolean or null. Every
// value carries every payload field by name; only the one that belongs to `type` is meaningful.
// The containers and the string stay empty unless `type` names them; an empty one is a null
// pointer, and the three scalars share eight bytes, so a value is 48 bytes whatever its kind.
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

    // The bytes of a string value: one pointer to a block of the length, the bytes and a zero byte
    // (null when empty). Reads as a std::string_view and converts to a std::string; compares with
    // any text.
    class String {
      public:
        String() = default;
        String(std::string_view text) { assign(text); }
        String(const std::string& text) { assign(text); }
        String(const char* text) { assign(text); }
        String(const String& other) { assign(other.view()); }
        String(String&& other) noexcept : m_block(other.m_block) { other.m_block = nullptr; }
        String& operator=(const String& other) {
            if (this != &other)
                assign(other.view());
            return *this;
        }
        String& operator=(String&& other) noexcept {
            std::swap(m_block, other.m_block);
            return *this;
        }
        String& operator=(std::string_view text) { return assign(text); }
        String& operator=(const std::string& text) { return assign(text); }
        String& operator=(const char* text) { return assign(text); }
        ~String() {
            if (m_block)
                ::operator delete(m_block);
        }

        String& assign(std::string_view text) {
            if (text.empty()) {
                clear();
                return *this;
            }
            if (text.size() > UINT32_MAX - sizeof(uint32_t) - 1)
                throw std::length_error("JSONValue: string too long");
            auto* block = static_cast<char*>(::operator new(sizeof(uint32_t) + text.size() + 1));
            const auto length = static_cast<uint32_t>(text.size());
            std::memcpy(block, &length, sizeof length);
            std::memcpy(block + sizeof length, text.data(), text.size());
            block[sizeof length + text.size()] = '\0';
            ::operator delete(m_block);
            m_block = block;
            return *this;
        }
        String& assign(const char* text) {
            return assign(text ? std::string_view(text) : std::string_view());
        }
        String& assign(const char* text, size_t length) { return assign(std::string_view(text, length)); }
        String& append(std::string_view text) {
            std::string joined(view());
            joined.append(text);
            return assign(joined);
        }
        String& operator+=(std::string_view text) { return append(text); }
        void clear() noexcept {
            ::operator delete(m_block);
            m_block = nullptr;
        }
        void swap(String& other) noexcept { std::swap(m_block, other.m_block); }

        size_t size() const {
            uint32_t length = 0;
            if (m_block)
                std::memcpy(&length, m_block, sizeof length);
            return length;
        }
        size_t length() const { return size(); }
        bool empty() const { return m_block == nullptr; }
        // Zero-terminated; "" when empty.
        const char* data() const { return m_block ? m_block + sizeof(uint32_t) : ""; }
        const char* c_str() const { return data(); }
        const char* begin() const { return data(); }
        const char* end() const { return data() + size(); }
        char operator[](size_t index) const { return data()[index]; }
        std::string_view view() const { return std::string_view(data(), size()); }
        operator std::string_view() const { return view(); }
        operator std::string() const { return std::string(view()); }
        std::string str() const { return std::string(view()); }

        friend bool operator==(const String& a, const String& b) { return a.view() == b.view(); }
        friend bool operator==(const String& a, std::string_view b) { return a.view() == b; }
        friend bool operator==(const String& a, const std::string& b) { return a.view() == b; }
        friend bool operator==(const String& a, const char* b) { return b && a.view() == b; }
        friend auto operator<=>(const String& a, const String& b) { return a.view() <=> b.view(); }
        friend std::ostream& operator<<(std::ostream& out, const String& text) { return out << text.view(); }

      private:
        char* m_block = nullptr;
    };

    // Elements in order: indexes, iteration, push_back/emplace_back, reserve, like a std::vector.
    using Array = tn::json::FlatList<JSONValue>;

    // Members in ascending byte order of their keys, looked up by binary search: find, at, count,
    // contains, operator[], try_emplace and erase like a std::map, and iteration
    // over pairs whose `first` is the key and `second` the value.
    class Members {
      public:
        using key_type = std::string;
        using mapped_type = JSONValue;
        using value_type = std::pair<std::string, JSONValue>;
        using iterator = value_type*;
        using const_iterator = const value_type*;
        using size_type = size_t;

        Members() = default;

        size_t size() const { return m_items.size(); }
        bool empty() const { return m_items.empty(); }
        iterator begin() { return m_items.begin(); }
        iterator end() { return m_items.end(); }
        const_iterator begin() const { return m_items.begin(); }
        const_iterator end() const { return m_items.end(); }
        void clear() noexcept { m_items.clear(); }
        void reserve(size_t count) { m_items.reserve(count); }

        iterator lower_bound(std::string_view key) {
            return std::lower_bound(begin(), end(), key, [](const value_type& item, std::string_view wanted) {
                return item.first < wanted;
            });
        }
        const_iterator lower_bound(std::string_view key) const {
            return const_cast<Members*>(this)->lower_bound(key);
        }
        iterator find(std::string_view key) {
            const iterator found = lower_bound(key);
            return found != end() && found->first == key ? found : end();
        }
        const_iterator find(std::string_view key) const { return const_cast<Members*>(this)->find(key); }
        size_t count(std::string_view key) const { return find(key) != end() ? 1 : 0; }
        bool contains(std::string_view key) const { return find(key) != end(); }
        JSONValue& at(std::string_view key) {
            const iterator found = find(key);
            if (found == end())
                throw std::out_of_range("JSONValue: no member under this key");
            return found->second;
        }
        const JSONValue& at(std::string_view key) const { return const_cast<Members*>(this)->at(key); }
        JSONValue& operator[](std::string_view key) { return try_emplace(key).first->second; }

        // The member under `key`, made as null at its place in key order when there was none. Inserting
        // moves the members after it, so earlier pointers into the dictionary lapse.
        std::pair<iterator, bool> try_emplace(std::string_view key) {
            if (empty() || std::string_view(m_items.back().first) < key)
                return {&m_items.emplace_back(std::string(key), JSONValue()), true};
            const iterator found = lower_bound(key);
            if (found != end() && found->first == key)
                return {found, false};
            return {m_items.emplace(found, std::string(key), JSONValue()), true};
        }
        size_t erase(std::string_view key) {
            const iterator found = find(key);
            if (found == end())
                return 0;
            m_items.erase(found);
            return 1;
        }
        iterator erase(const_iterator position) { return m_items.erase(position); }

      private:
        friend class JSONParser;
        friend class JSONValue;
        // Appends without looking at order; restoreOrder() must follow before any lookup.
        value_type& appendUnordered(std::string&& key) {
            return m_items.emplace_back(std::move(key), JSONValue());
        }
        // Sorts members appended out of order; of members under the same key the last one stays.
        void restoreOrder();

        tn::json::FlatList<value_type> m_items;
    };

    // A null value without a parent.
    JSONValue() noexcept {}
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
    JSONValue(JSONValue&& other) noexcept
        : parent(other.parent), dictionary(std::move(other.dictionary)), array(std::move(other.array)),
          string(std::move(other.string)), type(other.type), isNull(other.isNull) {
        copyScalarFrom(other);
        if (!dictionary.empty() || !array.empty())
            adoptChildrenOf(&other);
    }
    JSONValue& operator=(const JSONValue& other);
    JSONValue& operator=(JSONValue&& other) noexcept;
    ~JSONValue() = default;

    // Stores a copy of `value` and answers the stored copy, whose `parent` becomes this value. An
    // array appends and ignores the key (pass null or ""); a dictionary replaces the member under
    // the key or inserts it in byte order of the keys. Any other kind throws the text
    // "JSONValue::addObject - 'this' is not a container" and stays unchanged. The pointer stays
    // valid until the container changes again (its values move when it grows or a key is inserted
    // before theirs).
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
    // Members in ascending byte order of their keys.
    Members dictionary;
    Array array;
    // UTF-8 as handed in or read; never interpreted.
    String string;
    // The number or truth of a real, an integer or a boolean share their storage: read the one that
    // `type` names (the others read as whatever it left there). A new value holds zero in all three.
    union {
        double real = 0.0;
        int32_t integer;
        bool boolean;
    };
    uint32_t type = kTypeNull;
    // True only for a value made as null.
    bool isNull = true;

  private:
    // Takes `real`, `integer` or `boolean`, whichever `other` holds, as its bytes.
    void copyScalarFrom(const JSONValue& other) { std::memcpy(&real, &other.real, sizeof real); }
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
    // The string's bytes, lent from the text or from m_scratch until the next string is read.
    bool scanRestOfString(std::string_view& text);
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
    // A string with escapes is decoded here.
    std::string m_scratch;
    // The count of the array that closed last at each depth: arrays of one document tend to come
    // in the same shapes, so the next array there is given room for as many at once.
    std::vector<uint32_t> m_countHints;
    std::vector<uint32_t> m_memberHints;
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
