// SPDX-License-Identifier: MIT
// The second binary coder format as bytes: stream and entry headers, payloads, and the entry index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

void appendUInt32(std::vector<std::byte>& out, uint32_t value);
void appendInt32(std::vector<std::byte>& out, int32_t value);
void appendFloat(std::vector<std::byte>& out, float value);
void appendDouble(std::vector<std::byte>& out, double value);
void appendRaw(std::vector<std::byte>& out, const void* bytes, size_t length);
void appendText(std::vector<std::byte>& out, std::string_view text);

// Magic, UUID length and UUID text.
void appendStreamHeader(std::vector<std::byte>& out, std::string_view uuid);
// Marker, UUID, key path, type code and type ID.
void appendEntryHeader(std::vector<std::byte>& out, std::string_view uuid, std::string_view keyPath,
                       EntryCode code, int32_t typeID);

// ---- Reading.

// Reads at an offset, bounded by the end of the span; nothing when the bytes are not all there.
std::optional<uint32_t> readUInt32(ByteSpan data, size_t offset);
std::optional<int32_t> readInt32(ByteSpan data, size_t offset);
std::optional<float> readFloat(ByteSpan data, size_t offset);
std::optional<double> readDouble(ByteSpan data, size_t offset);
// length bytes at offset, or nothing when they run past the end (computed without wrap-around).
std::optional<ByteSpan> readRange(ByteSpan data, size_t offset, uint64_t length);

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
    const EntryInfo* find(std::string_view keyPath) const;
    size_t size() const { return m_entries.size(); }

  private:
    ByteSpan m_uuid;
    // Sorted by key path, byte-wise, one per path. Sorted rather than hashed: crafted paths cannot
    // collide into quadratic work, and each lookup is a binary search.
    std::vector<EntryInfo> m_entries;
};

// Typed payload reads of an indexed entry. Each gives nothing when the entry's code is not the kind asked
// for, or when the payload runs past the end of the data.
std::optional<int32_t> readIntegerEntry(ByteSpan data, const EntryInfo& entry);
std::optional<uint8_t> readBooleanEntry(ByteSpan data, const EntryInfo& entry);
std::optional<float> readFloatEntry(ByteSpan data, const EntryInfo& entry);
std::optional<double> readDoubleEntry(ByteSpan data, const EntryInfo& entry);
std::optional<ByteSpan> readBytesEntry(ByteSpan data, const EntryInfo& entry);
std::optional<uint32_t> readObjectArrayCount(ByteSpan data, const EntryInfo& entry);

} // namespace tn::binary2
