// SPDX-License-Identifier: MIT
// The text storage behind a string: the abstract StringRef and its UTF-16 implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include <TenvarDevice/TnString.h>

namespace tn {

// The encodings that the encoding numbers of the interface stand for.
enum class Encoding {
    UTF8,
    UTF16Host,
    UTF16BE,
    UTF16LE,
    UTF32Host,
    UTF32BE,
    UTF32LE,
    Latin1,
    ASCII,
    CP1252,
    MacRoman
};

// Every number outside the listed ones means UTF-8.
Encoding encodingFromNumber(uint32_t number);

// Abstract text storage of a string, used only through these virtual operations (the order of the
// first ten is the storage's contract). Lengths are in UTF-16 code units. Not synchronised: one thread
// at a time, like the string that owns it.
class StringRef {
  public:
    // An empty storage, a storage holding the decoded bytes (empty when they do not decode), a clone.
    // Null only when memory runs out.
    static StringRef* Create();
    static StringRef* CreateFromBuffer(const void* bytes, uint32_t count, uint32_t encoding);
    static StringRef* CreateFromStringRef(const StringRef& other);

    // An independent, mutable copy of the text.
    virtual StringRef* Clone() const = 0;
    // The encoding number in which this storage prefers to exchange bytes.
    virtual uint32_t GetEncoding() const = 0;
    // Releases the text and the exchange buffer.
    virtual ~StringRef() = default;
    // A mutable copy in lower case (Unicode simple mappings, locale-independent).
    virtual StringRef* CopyLowercase() const = 0;
    // The whole text converted into the storage's own exchange buffer, followed by at least four zero
    // bytes; '?' for what the encoding cannot represent, no byte-order mark. The buffer is reused by
    // the next call and freed with the storage. Null for an empty result or a failed conversion.
    virtual const uint8_t* GetBytesAsEncoding(uint32_t encoding) = 0;
    virtual uint32_t GetLength() const = 0;
    // The bytes GetBytesAsEncoding would produce, plus 1; 1 for an empty text; 0 when the size does
    // not fit 32 bits.
    virtual uint32_t GetByteCount(uint32_t encoding) const = 0;
    // Decodes and appends the bytes; false (text unchanged) when they do not decode or the text would
    // outgrow 32-bit lengths. A trailing partial UTF-16 or UTF-32 unit is not part of the text.
    virtual bool Append(const void* bytes, uint32_t count, uint32_t encoding) = 0;
    // -1, 0 or 1 in UTF-16 code-unit order; options kTnStringCompareCaseInsensitive compares under
    // Unicode simple case folding, every other value exactly.
    virtual int32_t Compare(const StringRef& other, uint32_t options) const = 0;
    // The text as contiguous host-order UTF-16 code units followed by a zero unit, valid until the
    // next change. This is how one storage reaches another's text without touching its exchange buffer.
    virtual const TnUniChar* GetCharacters() const = 0;

    // Appends the other storage's text; false when the result would be too long. The other storage
    // (and any byte result it has handed out) is left untouched.
    bool Append(const StringRef& other);

    // Storage memory comes from the runtime allocator, like every buffer of the core types.
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void* operator new(std::size_t, void* place) noexcept { return place; }
    static void operator delete(void* memory) noexcept;
    static void operator delete(void*, void*) noexcept {}

  protected:
    StringRef() = default;
    StringRef(const StringRef&) = delete;
    StringRef& operator=(const StringRef&) = delete;
};

// The storage of this platform: UTF-16 code units in a buffer of its own, with room for short texts
// inside the object, so that a short string costs one allocation.
class UTF16StringRef final : public StringRef {
  public:
    // Texts of up to this many code units live inside the object.
    static constexpr uint32_t kInlineUnits = 39;

    // The object always sits in zero-filled memory from the runtime allocator, so only the terminator
    // of the in-object buffer needs writing.
    UTF16StringRef() { m_inline[0] = 0; }
    ~UTF16StringRef() override;

    StringRef* Clone() const override;
    uint32_t GetEncoding() const override { return kTnStringEncodingUTF16; }
    StringRef* CopyLowercase() const override;
    const uint8_t* GetBytesAsEncoding(uint32_t encoding) override;
    uint32_t GetLength() const override { return m_length; }
    uint32_t GetByteCount(uint32_t encoding) const override;
    bool Append(const void* bytes, uint32_t count, uint32_t encoding) override;
    int32_t Compare(const StringRef& other, uint32_t options) const override;
    const TnUniChar* GetCharacters() const override { return m_units; }

    using StringRef::Append;

  private:
    bool AppendUnits(const TnUniChar* units, uint32_t count);
    bool reserve(uint32_t length);
    bool appendUTF8(const uint8_t* bytes, uint32_t count);
    bool appendUTF16(const uint8_t* bytes, uint32_t count, bool bigEndian);
    bool appendUTF32(const uint8_t* bytes, uint32_t count, bool bigEndian);
    bool appendASCII(const uint8_t* bytes, uint32_t count);
    bool appendSingleByte(const uint8_t* bytes, uint32_t count, Encoding encoding);
    uint8_t* exchangeBuffer(uint32_t size);
    void textChanged() { m_exchangeEncoding = kNoExchange; }

    static constexpr int kNoExchange = -1;

    TnUniChar* m_units = m_inline; // m_inline or a runtime-allocated buffer; m_units[m_length] == 0
    uint32_t m_length = 0;
    uint32_t m_capacity = kInlineUnits; // units, not counting the terminator
    uint8_t* m_exchange = nullptr;
    uint32_t m_exchangeSize = 0;
    // The encoding whose conversion the exchange buffer holds for the current text, so repeated
    // requests for the same bytes neither convert again nor move the buffer.
    int m_exchangeEncoding = kNoExchange;
    TnUniChar m_inline[kInlineUnits + 1];
};

// Unicode simple mappings of one code point (tables generated from the Unicode Character Database).
uint32_t lowercaseCodePoint(uint32_t codePoint);
uint32_t foldCodePoint(uint32_t codePoint);

// ELF hash of the units as host-order bytes, followed by one zero byte; 1 for no units.
uint32_t hashUnits(const TnUniChar* units, uint32_t length);

} // namespace tn
