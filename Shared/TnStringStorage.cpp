// SPDX-License-Identifier: MIT
// The text storage behind a string: UTF-16 code units, conversions to and from the byte encodings.
#include "Shared/TnStringStorage.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iconv.h>
#include <new>

#include <TenvarDevice/TnRuntime.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Shared/TnLogInternal.h"
#include "Shared/TnStringCaseTables.h"

namespace tn {

namespace {

// The longest text a storage holds: its units and their terminator must fit a 32-bit byte size.
constexpr uint32_t kMaxUnits = UINT32_MAX / 2 - 1;
// Zero bytes after every exchange result, so UTF-16 and UTF-32 results are terminated too.
constexpr uint32_t kExchangePadding = 4;
constexpr bool kHostIsBigEndian = std::endian::native == std::endian::big;
constexpr uint8_t kReplacementByte = '?';

bool isHighSurrogate(uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}
bool isSurrogate(uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDFFF;
}

// The code point at units[i], advancing i; an unpaired surrogate comes back as itself.
uint32_t nextCodePoint(const TnUniChar* units, uint32_t length, uint32_t& i) {
    const uint32_t unit = units[i++];
    if (isHighSurrogate(unit) && i < length && isLowSurrogate(units[i])) {
        const uint32_t low = units[i++];
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    return unit;
}

// Writes the code point as one or two units and returns how many.
uint32_t putCodePoint(TnUniChar* out, uint32_t codePoint) {
    if (codePoint < 0x10000) {
        out[0] = static_cast<TnUniChar>(codePoint);
        return 1;
    }
    codePoint -= 0x10000;
    out[0] = static_cast<TnUniChar>(0xD800 + (codePoint >> 10));
    out[1] = static_cast<TnUniChar>(0xDC00 + (codePoint & 0x3FF));
    return 2;
}

uint16_t load16(const uint8_t* p, bool bigEndian) {
    return bigEndian ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}
uint32_t load32(const uint8_t* p, bool bigEndian) {
    return bigEndian ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                     : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
}
void store16(uint8_t* p, uint16_t v, bool bigEndian) {
    p[bigEndian ? 0 : 1] = static_cast<uint8_t>(v >> 8);
    p[bigEndian ? 1 : 0] = static_cast<uint8_t>(v);
}
void store32(uint8_t* p, uint32_t v, bool bigEndian) {
    for (int i = 0; i < 4; ++i)
        p[bigEndian ? 3 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

bool isBigEndian(Encoding encoding) {
    switch (encoding) {
    case Encoding::UTF16BE:
    case Encoding::UTF32BE:
        return true;
    case Encoding::UTF16LE:
    case Encoding::UTF32LE:
        return false;
    default:
        return kHostIsBigEndian;
    }
}

// The glibc converter names of the single-byte encodings that iconv handles for us.
const char* iconvName(Encoding encoding) {
    switch (encoding) {
    case Encoding::Latin1:
        return "ISO-8859-1";
    case Encoding::CP1252:
        return "CP1252";
    case Encoding::MacRoman:
        return "MACINTOSH";
    default:
        return nullptr;
    }
}
const char* const kIconvUTF16Host = kHostIsBigEndian ? "UTF-16BE" : "UTF-16LE";

// One iconv conversion descriptor for the scope; iconv descriptors are not shareable between threads,
// and these encodings are rare enough that opening one per conversion costs nothing that matters.
class IconvHolder {
  public:
    IconvHolder(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~IconvHolder() {
        if (valid())
            iconv_close(m_cd);
    }
    IconvHolder(const IconvHolder&) = delete;
    IconvHolder& operator=(const IconvHolder&) = delete;
    bool valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_cd; }

  private:
    iconv_t m_cd;
};

// The number of ASCII units at the start of units, found eight at a time where possible.
uint32_t asciiRun(const TnUniChar* units, uint32_t length) {
    uint32_t i = 0;
    while (length - i >= 8) {
        uint64_t words[2];
        memcpy(words, units + i, sizeof words);
        if ((words[0] | words[1]) & 0xFF80FF80FF80FF80ull)
            break;
        i += 8;
    }
    while (i < length && units[i] < 0x80)
        ++i;
    return i;
}

// Writes count ASCII units as bytes.
void narrowASCII(const TnUniChar* units, uint32_t count, uint8_t* out) {
    uint32_t i = 0;
#if defined(__SSE2__)
    for (; count - i >= 16; i += 16) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i + 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(low, high));
    }
#endif
    for (; i < count; ++i)
        out[i] = static_cast<uint8_t>(units[i]);
}

template <size_t N> uint32_t mapCodePoint(const CaseRange (&table)[N], uint32_t codePoint) {
    const CaseRange* row = std::upper_bound(
        table, table + N, codePoint, [](uint32_t value, const CaseRange& r) { return value < r.first; });
    if (row == table)
        return codePoint;
    --row;
    const uint32_t offset = codePoint - row->first;
    if (offset % row->stride == 0 && offset / row->stride < row->count)
        return static_cast<uint32_t>(static_cast<int32_t>(codePoint) + row->delta);
    return codePoint;
}

// Case-insensitive order must agree with code-unit order: code points from U+E000 to U+FFFF are one
// unit each and sort above every surrogate pair, so their key is lifted above the supplementary planes.
uint32_t unitOrderKey(uint32_t codePoint) {
    return codePoint >= 0xE000 && codePoint <= 0xFFFF ? codePoint + 0x200000 : codePoint;
}

int32_t sign(int64_t difference) {
    return difference < 0 ? -1 : (difference > 0 ? 1 : 0);
}

void logTooLong(const char* function, uint64_t units) {
    TN_LOG_ERROR("%s - a text of %llu code units exceeds the string size limit\n", function,
                 static_cast<unsigned long long>(units));
}

} // namespace

Encoding encodingFromNumber(uint32_t number) {
    switch (number) {
    case kTnStringEncodingUTF16:
        return Encoding::UTF16Host;
    case kTnStringEncodingUTF16BE:
        return Encoding::UTF16BE;
    case kTnStringEncodingUTF16LE:
        return Encoding::UTF16LE;
    case kTnStringEncodingUTF32:
        return Encoding::UTF32Host;
    case kTnStringEncodingUTF32BE:
        return Encoding::UTF32BE;
    case kTnStringEncodingUTF32LE:
        return Encoding::UTF32LE;
    case kTnStringEncodingISOLatin1:
        return Encoding::Latin1;
    case kTnStringEncodingASCII:
        return Encoding::ASCII;
    case kTnStringEncodingWindowsLatin1:
        return Encoding::CP1252;
    case kTnStringEncodingMacRoman:
        return Encoding::MacRoman;
    default:
        return Encoding::UTF8;
    }
}

uint32_t lowercaseCodePoint(uint32_t codePoint) {
    if (codePoint < 0x80)
        return (codePoint >= 'A' && codePoint <= 'Z') ? codePoint + 32 : codePoint;
    return mapCodePoint(kLowercaseRanges, codePoint);
}

uint32_t foldCodePoint(uint32_t codePoint) {
    if (codePoint < 0x80)
        return (codePoint >= 'A' && codePoint <= 'Z') ? codePoint + 32 : codePoint;
    return mapCodePoint(kCaseFoldingRanges, codePoint);
}

namespace {

// Over text whose units all have a zero high byte (little-endian host), the two ELF steps of a unit
// collapse into one map without carries: the state after unit i's low byte is
//   H(i) = L(H(i - 1)) ^ b(i),  L(h) = ((h & 0xFFFFF) << 8) ^ ((h >> 16) & 0xFF0),
// and L is linear over GF(2) with L^4 = L. So H(n - 1) = b(n - 1) ^ L(X1) ^ L^2(X2) ^ L^3(X0), where Xr
// is the xor of the units whose distance from the last unit is r modulo 3; two zero steps (the last
// high byte, the terminator) finish the hash. The xors are independent, unlike the byte-serial steps.
uint32_t linearStep(uint32_t h) {
    return ((h & 0xFFFFFu) << 8) ^ ((h >> 16) & 0xFF0u);
}
uint32_t zeroStep(uint32_t h) {
    return ((h & 0x00FFFFFFu) << 4) ^ ((h >> 20) & 0xF0u);
}

// False when some unit has a high byte, which the caller then hashes byte by byte.
bool hashNarrowUnits(const TnUniChar* units, uint32_t length, uint32_t& hash) {
    uint32_t byPosition[3] = {0, 0, 0}; // xor of the units at index i with i % 3 == p, last unit excluded
    uint32_t bits = units[length - 1];
    uint32_t i = 0;
    for (; i + 3 < length; i += 3) {
        byPosition[0] ^= units[i];
        byPosition[1] ^= units[i + 1];
        byPosition[2] ^= units[i + 2];
        bits |= units[i] | units[i + 1] | units[i + 2];
    }
    for (; i + 1 < length; ++i) {
        byPosition[i % 3] ^= units[i];
        bits |= units[i];
    }
    if (bits > 0xFF)
        return false;
    // Index p lies at distance (length - 1 - p) from the last unit.
    uint32_t byDistance[3] = {0, 0, 0};
    for (uint32_t p = 0; p < 3; ++p)
        byDistance[(length - 1 - p) % 3] ^= byPosition[p];
    const uint32_t once = linearStep(byDistance[1]);
    const uint32_t twice = linearStep(linearStep(byDistance[2]));
    const uint32_t thrice = linearStep(linearStep(linearStep(byDistance[0])));
    hash = zeroStep(zeroStep(units[length - 1] ^ once ^ twice ^ thrice));
    return true;
}

} // namespace

uint32_t hashUnits(const TnUniChar* units, uint32_t length) {
    if (length == 0)
        return 1;
    uint32_t hash;
    if (!kHostIsBigEndian && hashNarrowUnits(units, length, hash))
        return hash;
    // The same value as TnHashBytes over the host-order bytes and one zero byte, without building them.
    // Each step is the ELF step without its branch: clearing the top nibble g from h is h & 0x0FFFFFFF,
    // and g >> 24 lands inside the kept bits, so the xor can follow the mask.
    uint32_t h = 0;
    auto step = [&h](uint32_t byte) {
        const uint32_t t = (h << 4) + byte;
        h = (t & 0x0FFFFFFFu) ^ ((t >> 24) & 0xF0u);
    };
    for (uint32_t k = 0; k < length; ++k) {
        const uint32_t unit = units[k];
        step(kHostIsBigEndian ? unit >> 8 : unit & 0xFF);
        step(kHostIsBigEndian ? unit & 0xFF : unit >> 8);
    }
    step(0);
    return h;
}

// ---- StringRef

void* StringRef::operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return TnRuntimeAllocate(static_cast<uint32_t>(size));
}

void StringRef::operator delete(void* memory) noexcept {
    TnRuntimeDeallocate(&memory);
}

StringRef* StringRef::Create() {
    return new (std::nothrow) UTF16StringRef();
}

StringRef* StringRef::CreateFromBuffer(const void* bytes, uint32_t count, uint32_t encoding) {
    StringRef* storage = Create();
    if (storage)
        (void)storage->Append(bytes, count, encoding); // bytes that do not decode leave it empty
    return storage;
}

StringRef* StringRef::CreateFromStringRef(const StringRef& other) {
    return other.Clone();
}

bool StringRef::Append(const StringRef& other) {
    // Host-order units, the storage's preferred exchange form, taken straight from the other side.
    return Append(other.GetCharacters(), other.GetLength() * 2, GetEncoding());
}

// ---- UTF16StringRef

UTF16StringRef::~UTF16StringRef() {
    if (m_units != m_inline)
        TnRuntimeDeallocate(&m_units);
    if (m_exchange)
        TnRuntimeDeallocate(&m_exchange);
}

bool UTF16StringRef::reserve(uint32_t length) {
    if (length <= m_capacity)
        return true;
    if (length > kMaxUnits) {
        logTooLong("UTF16StringRef::reserve", length);
        return false;
    }
    const uint32_t capacity = std::max(length, std::min(kMaxUnits, m_capacity * 2));
    auto* units = static_cast<TnUniChar*>(TnRuntimeAllocate((capacity + 1) * 2));
    if (!units)
        return false;
    memcpy(units, m_units, (m_length + 1) * sizeof(TnUniChar));
    if (m_units != m_inline)
        TnRuntimeDeallocate(&m_units);
    m_units = units;
    m_capacity = capacity;
    return true;
}

bool UTF16StringRef::AppendUnits(const TnUniChar* units, uint32_t count) {
    if (count == 0)
        return true;
    if (count > kMaxUnits - m_length) {
        logTooLong("UTF16StringRef::Append", uint64_t(m_length) + count);
        return false;
    }
    // The source may be this storage's own text (a string appended to itself): find it again after
    // the buffer has moved.
    const bool ownText = std::less_equal<const TnUniChar*>()(m_units, units) &&
                         std::less_equal<const TnUniChar*>()(units, m_units + m_length);
    const size_t offset = ownText ? static_cast<size_t>(units - m_units) : 0;
    if (!reserve(m_length + count))
        return false;
    if (ownText)
        units = m_units + offset;
    memcpy(m_units + m_length, units, count * sizeof(TnUniChar));
    m_length += count;
    m_units[m_length] = 0;
    textChanged();
    return true;
}

bool UTF16StringRef::appendUTF8(const uint8_t* bytes, uint32_t count) {
    // A UTF-8 text never has more UTF-16 units than bytes.
    if (count > kMaxUnits - m_length) {
        logTooLong("UTF16StringRef::Append", uint64_t(m_length) + count);
        return false;
    }
    if (!reserve(m_length + count))
        return false;
    TnUniChar* out = m_units + m_length;
    const uint8_t* p = bytes;
    const uint8_t* const end = bytes + count;
    while (p < end) {
        // ASCII runs, sixteen or eight bytes at a time: the common case for keys and literals.
#if defined(__SSE2__)
        while (end - p >= 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            if (_mm_movemask_epi8(chunk))
                break;
            const __m128i zero = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(chunk, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(chunk, zero));
            p += 16;
            out += 16;
        }
#endif
        while (end - p >= 8) {
            uint64_t word;
            memcpy(&word, p, 8);
            if (word & 0x8080808080808080ull)
                break;
            for (int i = 0; i < 8; ++i)
                out[i] = p[i];
            p += 8;
            out += 8;
        }
        if (p == end)
            break;
        const uint32_t lead = *p;
        if (lead < 0x80) {
            *out++ = static_cast<TnUniChar>(lead);
            ++p;
            continue;
        }
        // Well-formed sequences only: no overlong forms, no surrogates, nothing above U+10FFFF.
        uint32_t need;
        uint32_t codePoint;
        uint8_t low = 0x80;
        uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            codePoint = lead & 0x0F;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            codePoint = lead & 0x07;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            m_units[m_length] = 0;
            return false;
        }
        if (static_cast<uint32_t>(end - p) <= need || p[1] < low || p[1] > high) {
            m_units[m_length] = 0;
            return false;
        }
        codePoint = (codePoint << 6) | (p[1] & 0x3F);
        for (uint32_t k = 2; k <= need; ++k) {
            if ((p[k] & 0xC0) != 0x80) {
                m_units[m_length] = 0;
                return false;
            }
            codePoint = (codePoint << 6) | (p[k] & 0x3F);
        }
        p += need + 1;
        out += putCodePoint(out, codePoint);
    }
    m_length = static_cast<uint32_t>(out - m_units);
    m_units[m_length] = 0;
    textChanged();
    return true;
}

bool UTF16StringRef::appendUTF16(const uint8_t* bytes, uint32_t count, bool bigEndian) {
    const uint32_t units = count / 2; // an odd last byte (a terminator) is not part of the text
    if (bigEndian == kHostIsBigEndian && reinterpret_cast<uintptr_t>(bytes) % alignof(TnUniChar) == 0)
        return AppendUnits(reinterpret_cast<const TnUniChar*>(bytes), units);
    if (units > kMaxUnits - m_length) {
        logTooLong("UTF16StringRef::Append", uint64_t(m_length) + units);
        return false;
    }
    if (!reserve(m_length + units))
        return false;
    for (uint32_t i = 0; i < units; ++i)
        m_units[m_length + i] = load16(bytes + 2 * i, bigEndian);
    m_length += units;
    m_units[m_length] = 0;
    textChanged();
    return true;
}

bool UTF16StringRef::appendUTF32(const uint8_t* bytes, uint32_t count, bool bigEndian) {
    const uint32_t codePoints = count / 4;
    uint64_t units = 0;
    for (uint32_t i = 0; i < codePoints; ++i) {
        const uint32_t codePoint = load32(bytes + 4 * i, bigEndian);
        if (codePoint > 0x10FFFF || isSurrogate(codePoint))
            return false;
        units += codePoint < 0x10000 ? 1 : 2;
    }
    if (units > kMaxUnits - m_length) {
        logTooLong("UTF16StringRef::Append", m_length + units);
        return false;
    }
    if (!reserve(m_length + static_cast<uint32_t>(units)))
        return false;
    TnUniChar* out = m_units + m_length;
    for (uint32_t i = 0; i < codePoints; ++i)
        out += putCodePoint(out, load32(bytes + 4 * i, bigEndian));
    m_length = static_cast<uint32_t>(out - m_units);
    m_units[m_length] = 0;
    textChanged();
    return true;
}

bool UTF16StringRef::appendASCII(const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (bytes[i] >= 0x80)
            return false;
    }
    return appendUTF8(bytes, count);
}

bool UTF16StringRef::appendSingleByte(const uint8_t* bytes, uint32_t count, Encoding encoding) {
    if (count > kMaxUnits - m_length) {
        logTooLong("UTF16StringRef::Append", uint64_t(m_length) + count);
        return false;
    }
    IconvHolder converter(kIconvUTF16Host, iconvName(encoding));
    // Every byte of these encodings is one character of the Basic Multilingual Plane: one unit.
    if (!converter.valid() || !reserve(m_length + count))
        return false;
    char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes));
    size_t inLeft = count;
    char* out = reinterpret_cast<char*>(m_units + m_length);
    size_t outLeft = size_t(count) * 2;
    if (iconv(converter.get(), &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) {
        m_units[m_length] = 0; // an undefined byte (CP1252 has five): the text stays as it was
        return false;
    }
    m_length += static_cast<uint32_t>((size_t(count) * 2 - outLeft) / 2);
    m_units[m_length] = 0;
    textChanged();
    return true;
}

bool UTF16StringRef::Append(const void* bytes, uint32_t count, uint32_t encoding) {
    if (!bytes)
        return false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    const Encoding e = encodingFromNumber(encoding);
    switch (e) {
    case Encoding::UTF8:
        return appendUTF8(p, count);
    case Encoding::UTF16Host:
    case Encoding::UTF16BE:
    case Encoding::UTF16LE:
        return appendUTF16(p, count, isBigEndian(e));
    case Encoding::UTF32Host:
    case Encoding::UTF32BE:
    case Encoding::UTF32LE:
        return appendUTF32(p, count, isBigEndian(e));
    case Encoding::ASCII:
        return appendASCII(p, count);
    case Encoding::Latin1:
    case Encoding::CP1252:
    case Encoding::MacRoman:
        return appendSingleByte(p, count, e);
    }
    return false;
}

uint32_t UTF16StringRef::GetByteCount(uint32_t encoding) const {
    const Encoding e = encodingFromNumber(encoding);
    uint64_t bytes = 0;
    switch (e) {
    case Encoding::UTF16Host:
    case Encoding::UTF16BE:
    case Encoding::UTF16LE:
        bytes = uint64_t(m_length) * 2;
        break;
    case Encoding::UTF8:
        for (uint32_t i = 0; i < m_length;) {
            const uint32_t run = asciiRun(m_units + i, m_length - i);
            bytes += run;
            i += run;
            if (i == m_length)
                break;
            const uint32_t codePoint = nextCodePoint(m_units, m_length, i);
            bytes += codePoint < 0x80         ? 1
                     : codePoint < 0x800      ? 2
                     : isSurrogate(codePoint) ? 1
                     : codePoint < 0x10000    ? 3
                                              : 4;
        }
        break;
    default: // UTF-32 and the single-byte encodings: a fixed size per code point
        for (uint32_t i = 0; i < m_length;) {
            (void)nextCodePoint(m_units, m_length, i); // only the count matters here
            ++bytes;
        }
        if (e == Encoding::UTF32Host || e == Encoding::UTF32BE || e == Encoding::UTF32LE)
            bytes *= 4;
        break;
    }
    if (bytes > UINT32_MAX - kExchangePadding) {
        logTooLong("UTF16StringRef::GetByteCount", m_length);
        return 0;
    }
    return static_cast<uint32_t>(bytes + 1);
}

uint8_t* UTF16StringRef::exchangeBuffer(uint32_t size) {
    const uint32_t needed = size + kExchangePadding;
    if (needed > m_exchangeSize) {
        void* grown = TnRuntimeReallocate(m_exchange, needed);
        if (!grown)
            return nullptr;
        m_exchange = static_cast<uint8_t*>(grown);
        m_exchangeSize = needed;
    }
    memset(m_exchange + size, 0, kExchangePadding);
    return m_exchange;
}

const uint8_t* UTF16StringRef::GetBytesAsEncoding(uint32_t encoding) {
    const Encoding e = encodingFromNumber(encoding);
    if (m_exchangeEncoding == static_cast<int>(e))
        return m_exchange;
    const uint32_t byteCount = GetByteCount(encoding);
    if (byteCount <= 1)
        return nullptr; // empty text, or too long to convert
    const uint32_t size = byteCount - 1;
    uint8_t* out = exchangeBuffer(size);
    if (!out)
        return nullptr;
    const bool bigEndian = isBigEndian(e);
    switch (e) {
    case Encoding::UTF16Host:
        memcpy(out, m_units, size);
        break;
    case Encoding::UTF16BE:
    case Encoding::UTF16LE:
        for (uint32_t i = 0; i < m_length; ++i)
            store16(out + 2 * i, m_units[i], bigEndian);
        break;
    case Encoding::UTF8:
        for (uint32_t i = 0; i < m_length;) {
            const uint32_t run = asciiRun(m_units + i, m_length - i);
            narrowASCII(m_units + i, run, out);
            out += run;
            i += run;
            if (i == m_length)
                break;
            const uint32_t c = nextCodePoint(m_units, m_length, i);
            if (c < 0x80 || isSurrogate(c)) {
                *out++ = c < 0x80 ? static_cast<uint8_t>(c) : kReplacementByte;
            } else if (c < 0x800) {
                *out++ = static_cast<uint8_t>(0xC0 | c >> 6);
                *out++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                *out++ = static_cast<uint8_t>(0xE0 | c >> 12);
                *out++ = static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F));
                *out++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
            } else {
                *out++ = static_cast<uint8_t>(0xF0 | c >> 18);
                *out++ = static_cast<uint8_t>(0x80 | (c >> 12 & 0x3F));
                *out++ = static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F));
                *out++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
            }
        }
        break;
    case Encoding::UTF32Host:
    case Encoding::UTF32BE:
    case Encoding::UTF32LE:
        for (uint32_t i = 0; i < m_length; out += 4) {
            const uint32_t c = nextCodePoint(m_units, m_length, i);
            store32(out, isSurrogate(c) ? kReplacementByte : c, bigEndian);
        }
        break;
    case Encoding::ASCII:
        for (uint32_t i = 0; i < m_length;) {
            const uint32_t c = nextCodePoint(m_units, m_length, i);
            *out++ = c < 0x80 ? static_cast<uint8_t>(c) : kReplacementByte;
        }
        break;
    case Encoding::Latin1:
    case Encoding::CP1252:
    case Encoding::MacRoman: {
        IconvHolder converter(iconvName(e), kIconvUTF16Host);
        if (!converter.valid())
            return nullptr;
        char* in = reinterpret_cast<char*>(m_units);
        size_t inLeft = size_t(m_length) * 2;
        char* to = reinterpret_cast<char*>(out);
        size_t outLeft = size;
        while (inLeft > 0) {
            if (iconv(converter.get(), &in, &inLeft, &to, &outLeft) != static_cast<size_t>(-1))
                break;
            if (errno != EILSEQ && errno != EINVAL)
                return nullptr;
            // A character without a byte in the encoding (or an unpaired surrogate) becomes '?'.
            const auto* unit = reinterpret_cast<const TnUniChar*>(in);
            const size_t skip = (inLeft >= 4 && isHighSurrogate(unit[0]) && isLowSurrogate(unit[1])) ? 4 : 2;
            in += skip;
            inLeft -= skip;
            if (outLeft == 0)
                return nullptr;
            *to++ = static_cast<char>(kReplacementByte);
            --outLeft;
        }
        break;
    }
    }
    m_exchangeEncoding = static_cast<int>(e);
    return m_exchange;
}

int32_t UTF16StringRef::Compare(const StringRef& other, uint32_t options) const {
    const TnUniChar* a = m_units;
    const TnUniChar* b = other.GetCharacters();
    const uint32_t lengthA = m_length;
    const uint32_t lengthB = other.GetLength();
    if (options != kTnStringCompareCaseInsensitive) {
        const uint32_t common = std::min(lengthA, lengthB);
        for (uint32_t i = 0; i < common; ++i) {
            if (a[i] != b[i])
                return a[i] < b[i] ? -1 : 1;
        }
        return sign(int64_t(lengthA) - int64_t(lengthB));
    }
    uint32_t i = 0;
    uint32_t j = 0;
    while (i < lengthA && j < lengthB) {
        uint32_t ca = a[i];
        uint32_t cb = b[j];
        if (ca < 0x80 && cb < 0x80) {
            ++i;
            ++j;
            ca = foldCodePoint(ca);
            cb = foldCodePoint(cb);
        } else {
            ca = unitOrderKey(foldCodePoint(nextCodePoint(a, lengthA, i)));
            cb = unitOrderKey(foldCodePoint(nextCodePoint(b, lengthB, j)));
        }
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return sign(int64_t(lengthA - i) - int64_t(lengthB - j));
}

StringRef* UTF16StringRef::Clone() const {
    auto* copy = new (std::nothrow) UTF16StringRef();
    if (copy && !copy->AppendUnits(m_units, m_length)) {
        delete copy;
        return nullptr;
    }
    return copy;
}

StringRef* UTF16StringRef::CopyLowercase() const {
    auto* copy = new (std::nothrow) UTF16StringRef();
    // Simple mappings never leave the plane of the code point, so the length stays the same.
    if (!copy || !copy->reserve(m_length)) {
        delete copy;
        return nullptr;
    }
    TnUniChar* out = copy->m_units;
    for (uint32_t i = 0; i < m_length;)
        out += putCodePoint(out, lowercaseCodePoint(nextCodePoint(m_units, m_length, i)));
    copy->m_length = static_cast<uint32_t>(out - copy->m_units);
    copy->m_units[copy->m_length] = 0;
    return copy;
}

} // namespace tn
