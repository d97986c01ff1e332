// SPDX-License-Identifier: MIT
// The second binary coder format as bytes: stream and entry headers, payloads, and the entry index.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <TenvarDevice/TnData.h>

// Everything here is pure: the writer appends to a byte vector, the reader looks at a span and never
// reads a byte it has not first checked to be there. Integers and lengths are big-endian; floats and
// doubles are IEEE-754 in little-endian byte order on every host.
namespace tn::binary2 {

using ByteSpan = std::span<const std::byte>;

// "TnCB2000", no terminator, at offset 0 of every stream.
inline constexpr std::byte kMagic[8] = {std::byte{'T'}, std::byte{'n'}, std::byte{'C'}, std::byte{'B'},
                                        std::byte{'2'}, std::byte{'0'}, std::byte{'0'}, std::byte{'0'}};
// "BOC" and a zero byte: the start of every entry.
inline constexpr std::byte kMarker[4] = {std::byte{0x42}, std::byte{0x4F}, std::byte{0x43}, std::byte{0x00}};

// The shortest stream a decoder accepts: the magic, a UUID length and at least four more bytes.
inline constexpr size_t kMinimumStreamLength = 16;
// Streams carry their own offsets in 32 bits.
inline constexpr size_t kMaximumStreamLength = UINT32_MAX;
// Writers put a 36-character UUID text here. Longer stream UUIDs are refused, which bounds the work of
// comparing the UUID at every marker in the stream (the index stays linear in the input).
inline constexpr uint32_t kMaximumUUIDLength = 256;

// Entry type codes. 0 and 1 are never written.
enum class EntryCode : uint32_t {
    Object = 2,
    Integer = 3,
    Boolean = 4,
    Float = 5,
    Bytes = 6,
    ObjectArray = 7,
    FloatArray = 8,
    Double = 9,
};

// The type ID field of every entry that is not an object entry.
inline constexpr int32_t kNoTypeID = -1;

// ---- Writing.

// A growing byte buffer from the runtime allocator that a data object takes over without a copy. Growth
// past what a stream may hold, or past the memory there is, marks it failed (and appends nothing more).
class OutputBuffer {
  public:
    OutputBuffer() = default;
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    ~OutputBuffer();

    void reset(size_t capacity);
    // Room for length more bytes, counted as written: the caller fills them. None when the buffer
    // cannot grow (it is then failed).
    std::byte* extend(size_t length) {
        if (m_failed || (length > m_capacity - m_size && !grow(length)))
            return nullptr;
        std::byte* at = m_bytes + m_size;
        m_size += length;
        return at;
    }
    const std::byte* data() const { return m_bytes; }
    size_t size() const { return m_size; }
    bool failed() const { return m_failed; }
    operator ByteSpan() const { return {m_bytes, m_size}; }
    // +1: the bytes as a data object, the buffer left empty; none when it failed or holds nothing.
    TnDataRef takeData();

  private:
    bool grow(size_t length);

    std::byte* m_bytes = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
    bool m_failed = false;
};

// Room for length more bytes at the end of an output, for the caller to fill; none when it cannot grow.
inline std::byte* extendBy(std::vector<std::byte>& out, size_t length) {
    out.resize(out.size() + length);
    return out.data() + out.size() - length;
}

inline std::byte* extendBy(OutputBuffer& out, size_t length) {
    return out.extend(length);
}

inline std::byte* storeUInt32(std::byte* at, uint32_t value) {
    at[0] = static_cast<std::byte>(value >> 24);
    at[1] = static_cast<std::byte>((value >> 16) & 0xFF);
    at[2] = static_cast<std::byte>((value >> 8) & 0xFF);
    at[3] = static_cast<std::byte>(value & 0xFF);
    return at + 4;
}

inline std::byte* storeText(std::byte* at, std::string_view text) {
    if (!text.empty())
        memcpy(at, text.data(), text.size());
    return at + text.size();
}

template <typename Out> void appendRaw(Out& out, const void* bytes, size_t length) {
    if (length == 0)
        return;
    if (std::byte* at = extendBy(out, length))
        memcpy(at, bytes, length);
}

template <typename Out> void appendText(Out& out, std::string_view text) {
    appendRaw(out, text.data(), text.size());
}

template <typename Out> void appendUInt32(Out& out, uint32_t value) {
    if (std::byte* at = extendBy(out, 4))
        storeUInt32(at, value);
}

template <typename Out> void appendInt32(Out& out, int32_t value) {
    appendUInt32(out, static_cast<uint32_t>(value));
}

template <typename Out, typename Unsigned> void appendLittleEndian(Out& out, Unsigned value) {
    std::byte* at = extendBy(out, sizeof(Unsigned));
    for (size_t i = 0; at && i < sizeof(Unsigned); ++i)
        at[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
}

template <typename Out> void appendFloat(Out& out, float value) {
    appendLittleEndian(out, std::bit_cast<uint32_t>(value));
}

template <typename Out> void appendDouble(Out& out, double value) {
    appendLittleEndian(out, std::bit_cast<uint64_t>(value));
}

// Magic, UUID length and UUID text.
template <typename Out> void appendStreamHeader(Out& out, std::string_view uuid) {
    appendRaw(out, kMagic, sizeof(kMagic));
    appendUInt32(out, static_cast<uint32_t>(uuid.size()));
    appendText(out, uuid);
}

// Marker, UUID, key path, type code and type ID, written in one piece; the key path is given as the
// open path, then "." when `dot`, then the key.
template <typename Out>
void appendEntryHeader(Out& out, std::string_view uuid, std::string_view openPath, bool dot,
                       std::string_view key, EntryCode code, int32_t typeID) {
    const size_t pathLength = openPath.size() + (dot ? 1 : 0) + key.size();
    std::byte* at = extendBy(out, sizeof(kMarker) + 4 + uuid.size() + 4 + pathLength + 4 + 4);
    if (!at)
        return;
    memcpy(at, kMarker, sizeof(kMarker));
    at = storeUInt32(at + sizeof(kMarker), static_cast<uint32_t>(uuid.size()));
    at = storeText(at, uuid);
    at = storeUInt32(at, static_cast<uint32_t>(pathLength));
    at = storeText(at, openPath);
    if (dot)
        *at++ = std::byte{'.'};
    at = storeText(at, key);
    at = storeUInt32(at, static_cast<uint32_t>(code));
    storeUInt32(at, static_cast<uint32_t>(typeID));
}

template <typename Out>
void appendEntryHeader(Out& out, std::string_view uuid, std::string_view keyPath, EntryCode code,
                       int32_t typeID) {
    appendEntryHeader(out, uuid, keyPath, false, {}, code, typeID);
}

// ---- Reading.

// Reads at an offset, bounded by the end of the span; nothing when the bytes are not all there. Inline:
// they run several times per entry, and an optional returned across a call costs a stall in the caller.
// length bytes at offset, or nothing when they run past the end (computed without wrap-around).
inline std::optional<ByteSpan> readRange(ByteSpan data, size_t offset, uint64_t length) {
    if (offset > data.size() || length > data.size() - offset)
        return std::nullopt;
    return data.subspan(offset, static_cast<size_t>(length));
}

inline std::optional<uint32_t> readUInt32(ByteSpan data, size_t offset) {
    if (offset > data.size() || data.size() - offset < 4)
        return std::nullopt;
    const std::byte* b = data.data() + offset;
    return (static_cast<uint32_t>(std::to_integer<uint8_t>(b[0])) << 24) |
           (static_cast<uint32_t>(std::to_integer<uint8_t>(b[1])) << 16) |
           (static_cast<uint32_t>(std::to_integer<uint8_t>(b[2])) << 8) |
           static_cast<uint32_t>(std::to_integer<uint8_t>(b[3]));
}

inline std::optional<int32_t> readInt32(ByteSpan data, size_t offset) {
    auto value = readUInt32(data, offset);
    if (!value)
        return std::nullopt;
    return static_cast<int32_t>(*value);
}

template <typename Unsigned> Unsigned loadLittleEndian(const std::byte* bytes) {
    Unsigned value = 0;
    for (size_t i = 0; i < sizeof(Unsigned); ++i)
        value |= static_cast<Unsigned>(std::to_integer<uint8_t>(bytes[i])) << (8 * i);
    return value;
}

inline std::optional<float> readFloat(ByteSpan data, size_t offset) {
    if (offset > data.size() || data.size() - offset < sizeof(uint32_t))
        return std::nullopt;
    return std::bit_cast<float>(loadLittleEndian<uint32_t>(data.data() + offset));
}

inline std::optional<double> readDouble(ByteSpan data, size_t offset) {
    if (offset > data.size() || data.size() - offset < sizeof(uint64_t))
        return std::nullopt;
    return std::bit_cast<double>(loadLittleEndian<uint64_t>(data.data() + offset));
}

bool hasMagic(ByteSpan data);
// The stream's UUID bytes, when the span starts with the magic and holds the whole UUID.
std::optional<ByteSpan> readStreamUUID(ByteSpan data);

struct EntryHeader {
    ByteSpan uuid;
    std::string_view keyPath; // points into the decoded span
    uint32_t code;
    int32_t typeID;
    uint32_t dataOffset; // the first byte after the header
};

// The entry header at offset, when a whole one is there and its UUID is the expected one (the same raw
// bytes, zero bytes included). The UUID length is checked before anything after it is read.
std::optional<EntryHeader> decodeEntryHeader(ByteSpan data, size_t offset, ByteSpan expectedUUID);

struct EntryInfo {
    std::string_view keyPath; // points into the indexed span
    uint32_t code;
    int32_t typeID;
    uint32_t headerOffset;
    uint32_t dataOffset;
};

// An open path while decoding: the path of an indexed entry, or the empty path outside the root object.
using PathNode = uint32_t;
inline constexpr PathNode kEmptyPath = 0;

// The entries of one stream, by full key path. Built once per decode; every by-key read is one lookup.
class StreamIndex {
  public:
    // Indexes every offset that starts a whole entry header carrying the stream's own UUID, including
    // markers inside payloads; an entry whose path was already seen replaces the earlier one. The scan
    // resumes after each header it accepts: a key path holds no zero byte (keys are C strings) and a UUID
    // is hexadecimal text, so no marker of a conforming stream lies inside a header, and headers of a
    // crafted one cannot overlap to make the path bytes indexed exceed the input. Nothing when the span
    // is not a stream (no magic, truncated or overlong UUID, 4 GiB or more).
    static std::optional<StreamIndex> build(ByteSpan data);

    ByteSpan uuid() const { return m_uuid; }
    // The entry whose path is the path of parent, ".", and key (key alone under the empty path): the
    // same entry a lookup by that full path finds, whatever dots the key holds.
    const EntryInfo* find(PathNode parent, std::string_view key) const;
    // The entry with exactly this full path.
    const EntryInfo* find(std::string_view keyPath) const;
    // The open path an entry found here stands for, to look up the fields under it.
    PathNode nodeOf(const EntryInfo* entry) const {
        return static_cast<PathNode>(entry - m_entries.data()) + 1;
    }
    // The number of distinct paths indexed.
    size_t size() const { return m_entries.size(); }

  private:
    // Each entry's place in the path tree: the node of the path before its last ".", and where the last
    // key starts in its path.
    struct Link {
        PathNode parent;
        uint32_t keyStart;
    };
    struct Slot {
        uint32_t hash;
        uint32_t entry; // index + 1 in m_entries, 0 for an empty slot
    };
    struct OpenPath;

    bool addToTree(std::vector<OpenPath>& open);
    void buildSorted();
    std::string_view keyOf(size_t entry) const {
        return m_entries[entry].keyPath.substr(m_links[entry].keyStart);
    }
    const EntryInfo* findChild(PathNode parent, std::string_view key) const;
    bool buildSlots() const;
    const EntryInfo* findSorted(std::string_view keyPath) const;

    ByteSpan m_uuid;
    // Every header, one per path: in stream order in the tree form; sorted by path in the sorted form,
    // which serves streams whose paths do not nest depth-first or that repeat a path.
    std::vector<EntryInfo> m_entries;
    std::vector<Link> m_links;
    bool m_sorted = false;
    // Lookups other than the next entry in stream order go through a hash table over (parent node,
    // last key), seeded per process and made on the first such lookup. Its probes are bounded; keys
    // that collide past the bound are found by binary search over the entries ordered by parent and
    // key instead.
    mutable std::vector<Slot> m_slots;
    mutable uint32_t m_slotMask = 0;
    mutable std::vector<uint32_t> m_byParent;
    mutable bool m_lookupsReady = false;
    mutable std::string m_scratchPath;
    // The entry after the last one found, in stream order.
    mutable size_t m_cursor = 0;
};

// Tests only: index lookups beyond the next entry take the binary search that serves streams whose keys
// collide in the hash, which no stream reaches without knowing the process's hash seed.
void useOrderedLookupsForTesting(bool ordered);

// The offset of the first occurrence of needle in data at or after from, or data.size() when there is
// none. needle is at least 2 bytes long.
size_t findBytes(ByteSpan data, size_t from, ByteSpan needle);

// Typed payload reads of an indexed entry. Each gives nothing when the entry's code is not the kind asked
// for, or when the payload runs past the end of the data.
inline std::optional<ByteSpan> entryPayload(ByteSpan data, const EntryInfo& entry, EntryCode code,
                                            size_t length) {
    if (entry.code != static_cast<uint32_t>(code))
        return std::nullopt;
    return readRange(data, entry.dataOffset, length);
}

inline std::optional<int32_t> readIntegerEntry(ByteSpan data, const EntryInfo& entry) {
    if (!entryPayload(data, entry, EntryCode::Integer, sizeof(int32_t)))
        return std::nullopt;
    return readInt32(data, entry.dataOffset);
}

inline std::optional<uint8_t> readBooleanEntry(ByteSpan data, const EntryInfo& entry) {
    auto payload = entryPayload(data, entry, EntryCode::Boolean, 1);
    if (!payload)
        return std::nullopt;
    return std::to_integer<uint8_t>((*payload)[0]);
}

inline std::optional<float> readFloatEntry(ByteSpan data, const EntryInfo& entry) {
    if (!entryPayload(data, entry, EntryCode::Float, sizeof(float)))
        return std::nullopt;
    return readFloat(data, entry.dataOffset);
}

inline std::optional<double> readDoubleEntry(ByteSpan data, const EntryInfo& entry) {
    if (!entryPayload(data, entry, EntryCode::Double, sizeof(double)))
        return std::nullopt;
    return readDouble(data, entry.dataOffset);
}

inline std::optional<ByteSpan> readBytesEntry(ByteSpan data, const EntryInfo& entry) {
    if (entry.code != static_cast<uint32_t>(EntryCode::Bytes))
        return std::nullopt;
    auto length = readUInt32(data, entry.dataOffset);
    if (!length)
        return std::nullopt;
    return readRange(data, static_cast<size_t>(entry.dataOffset) + 4, *length);
}

inline std::optional<uint32_t> readObjectArrayCount(ByteSpan data, const EntryInfo& entry) {
    if (entry.code != static_cast<uint32_t>(EntryCode::ObjectArray))
        return std::nullopt;
    return readUInt32(data, entry.dataOffset);
}

} // namespace tn::binary2
