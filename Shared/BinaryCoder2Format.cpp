// SPDX-License-Identifier: MIT
// The second binary coder format as bytes: stream and entry headers, payloads, and the entry index.
#include "Shared/BinaryCoder2Format.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "Shared/TnLogInternal.h"

namespace tn::binary2 {

namespace {

constexpr size_t kUInt32Size = 4;
constexpr size_t kUUIDLengthOffset = sizeof(kMagic);
constexpr size_t kUUIDOffset = kUUIDLengthOffset + kUInt32Size;
// Header fields around the UUID and a short path and payload: a guess that sizes the index once.
constexpr size_t kTypicalEntrySize = 40;

template <typename Unsigned> void appendLittleEndian(std::vector<std::byte>& out, Unsigned value) {
    std::byte bytes[sizeof(Unsigned)];
    for (size_t i = 0; i < sizeof(Unsigned); ++i)
        bytes[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
    out.insert(out.end(), bytes, bytes + sizeof bytes);
}

template <typename Unsigned> Unsigned loadLittleEndian(const std::byte* bytes) {
    Unsigned value = 0;
    for (size_t i = 0; i < sizeof(Unsigned); ++i)
        value |= static_cast<Unsigned>(std::to_integer<uint8_t>(bytes[i])) << (8 * i);
    return value;
}

bool sameBytes(ByteSpan a, ByteSpan b) {
    return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size()) == 0);
}

bool markerAt(ByteSpan data, size_t offset) {
    if (offset > data.size() || data.size() - offset < sizeof(kMarker))
        return false;
    const std::byte* at = data.data() + offset;
    return at[0] == kMarker[0] && at[1] == kMarker[1] && at[2] == kMarker[2] && at[3] == kMarker[3];
}

std::optional<ByteSpan> payloadOf(ByteSpan data, const EntryInfo& entry, EntryCode code, size_t length) {
    if (entry.code != static_cast<uint32_t>(code))
        return std::nullopt;
    return readRange(data, entry.dataOffset, length);
}

} // namespace

// ---- Writing.

void appendUInt32(std::vector<std::byte>& out, uint32_t value) {
    const std::byte bytes[4] = {
        static_cast<std::byte>(value >> 24), static_cast<std::byte>((value >> 16) & 0xFF),
        static_cast<std::byte>((value >> 8) & 0xFF), static_cast<std::byte>(value & 0xFF)};
    out.insert(out.end(), bytes, bytes + sizeof bytes);
}

void appendInt32(std::vector<std::byte>& out, int32_t value) {
    appendUInt32(out, static_cast<uint32_t>(value));
}

void appendFloat(std::vector<std::byte>& out, float value) {
    appendLittleEndian(out, std::bit_cast<uint32_t>(value));
}

void appendDouble(std::vector<std::byte>& out, double value) {
    appendLittleEndian(out, std::bit_cast<uint64_t>(value));
}

void appendRaw(std::vector<std::byte>& out, const void* bytes, size_t length) {
    if (length == 0)
        return;
    const auto* first = static_cast<const std::byte*>(bytes);
    out.insert(out.end(), first, first + length);
}

void appendText(std::vector<std::byte>& out, std::string_view text) {
    appendRaw(out, text.data(), text.size());
}

void appendStreamHeader(std::vector<std::byte>& out, std::string_view uuid) {
    appendRaw(out, kMagic, sizeof(kMagic));
    appendUInt32(out, static_cast<uint32_t>(uuid.size()));
    appendText(out, uuid);
}

void appendEntryHeader(std::vector<std::byte>& out, std::string_view uuid, std::string_view keyPath,
                       EntryCode code, int32_t typeID) {
    appendRaw(out, kMarker, sizeof(kMarker));
    appendUInt32(out, static_cast<uint32_t>(uuid.size()));
    appendText(out, uuid);
    appendUInt32(out, static_cast<uint32_t>(keyPath.size()));
    appendText(out, keyPath);
    appendUInt32(out, static_cast<uint32_t>(code));
    appendInt32(out, typeID);
}

// ---- Reading.

std::optional<ByteSpan> readRange(ByteSpan data, size_t offset, uint64_t length) {
    if (offset > data.size() || length > data.size() - offset)
        return std::nullopt;
    return data.subspan(offset, static_cast<size_t>(length));
}

std::optional<uint32_t> readUInt32(ByteSpan data, size_t offset) {
    auto range = readRange(data, offset, kUInt32Size);
    if (!range)
        return std::nullopt;
    const std::byte* b = range->data();
    return (static_cast<uint32_t>(std::to_integer<uint8_t>(b[0])) << 24) |
           (static_cast<uint32_t>(std::to_integer<uint8_t>(b[1])) << 16) |
           (static_cast<uint32_t>(std::to_integer<uint8_t>(b[2])) << 8) |
           static_cast<uint32_t>(std::to_integer<uint8_t>(b[3]));
}

std::optional<int32_t> readInt32(ByteSpan data, size_t offset) {
    auto value = readUInt32(data, offset);
    if (!value)
        return std::nullopt;
    return static_cast<int32_t>(*value);
}

std::optional<float> readFloat(ByteSpan data, size_t offset) {
    auto range = readRange(data, offset, sizeof(uint32_t));
    if (!range)
        return std::nullopt;
    return std::bit_cast<float>(loadLittleEndian<uint32_t>(range->data()));
}

std::optional<double> readDouble(ByteSpan data, size_t offset) {
    auto range = readRange(data, offset, sizeof(uint64_t));
    if (!range)
        return std::nullopt;
    return std::bit_cast<double>(loadLittleEndian<uint64_t>(range->data()));
}

bool hasMagic(ByteSpan data) {
    return data.size() >= sizeof(kMagic) && memcmp(data.data(), kMagic, sizeof(kMagic)) == 0;
}

std::optional<ByteSpan> readStreamUUID(ByteSpan data) {
    if (!hasMagic(data))
        return std::nullopt;
    auto length = readUInt32(data, kUUIDLengthOffset);
    if (!length || *length > kMaximumUUIDLength)
        return std::nullopt;
    return readRange(data, kUUIDOffset, *length);
}

std::optional<EntryHeader> decodeEntryHeader(ByteSpan data, size_t offset, ByteSpan expectedUUID) {
    if (!markerAt(data, offset))
        return std::nullopt;
    size_t position = offset + sizeof(kMarker);
    auto uuidLength = readUInt32(data, position);
    if (!uuidLength || *uuidLength != expectedUUID.size())
        return std::nullopt;
    position += kUInt32Size;
    auto uuid = readRange(data, position, *uuidLength);
    if (!uuid || !sameBytes(*uuid, expectedUUID))
        return std::nullopt;
    position += *uuidLength;
    auto pathLength = readUInt32(data, position);
    if (!pathLength)
        return std::nullopt;
    position += kUInt32Size;
    auto path = readRange(data, position, *pathLength);
    if (!path)
        return std::nullopt;
    position += *pathLength;
    auto code = readUInt32(data, position);
    auto typeID = readInt32(data, position + kUInt32Size);
    if (!code || !typeID)
        return std::nullopt;
    position += 2 * kUInt32Size;
    if (position > kMaximumStreamLength)
        return std::nullopt;
    return EntryHeader{*uuid, std::string_view(reinterpret_cast<const char*>(path->data()), path->size()),
                       *code, *typeID, static_cast<uint32_t>(position)};
}

std::optional<StreamIndex> StreamIndex::build(ByteSpan data) {
    if (data.size() > kMaximumStreamLength)
        return std::nullopt;
    auto uuid = readStreamUUID(data);
    if (!uuid)
        return std::nullopt;
    StreamIndex index;
    index.m_uuid = *uuid;
    // An entry header takes at least 20 bytes plus the UUID; real entries average a few dozen more.
    index.m_entries.reserve(data.size() / (kTypicalEntrySize + uuid->size()));
    // Every offset outside an accepted header is a candidate, markers inside payloads included; only a
    // whole header with the stream's UUID counts. memchr finds the candidates, so the scan costs one pass
    // plus, per marker, a UUID comparison of bounded length.
    const std::byte* base = data.data();
    const size_t size = data.size();
    size_t offset = 0;
    while (offset + sizeof(kMarker) < size) {
        const void* found =
            memchr(base + offset, static_cast<int>(kMarker[0]), size - sizeof(kMarker) - offset);
        if (!found)
            break;
        offset = static_cast<size_t>(static_cast<const std::byte*>(found) - base);
        if (auto header = decodeEntryHeader(data, offset, *uuid)) {
            TN_LOG_RUNTIME("decodeObjectHeader: { coderUUID=%.*s, keyPath=%.*s }\n",
                           static_cast<int>(uuid->size()), reinterpret_cast<const char*>(uuid->data()),
                           static_cast<int>(header->keyPath.size()), header->keyPath.data());
            index.m_entries.push_back({header->keyPath, header->code, header->typeID,
                                       static_cast<uint32_t>(offset), header->dataOffset});
            offset = header->dataOffset;
        } else {
            ++offset;
        }
    }
    // The later of two entries with one path is the one read: a stable sort keeps stream order within
    // equal paths, and the last of each run survives.
    std::stable_sort(index.m_entries.begin(), index.m_entries.end(),
                     [](const EntryInfo& a, const EntryInfo& b) { return a.keyPath < b.keyPath; });
    auto last = index.m_entries.end();
    auto out = index.m_entries.begin();
    for (auto it = index.m_entries.begin(); it != last;) {
        auto next = it + 1;
        while (next != last && next->keyPath == it->keyPath)
            ++next;
        *out++ = *(next - 1);
        it = next;
    }
    index.m_entries.erase(out, last);
    return index;
}

const EntryInfo* StreamIndex::find(std::string_view keyPath) const {
    auto it =
        std::lower_bound(m_entries.begin(), m_entries.end(), keyPath,
                         [](const EntryInfo& entry, std::string_view path) { return entry.keyPath < path; });
    return (it != m_entries.end() && it->keyPath == keyPath) ? &*it : nullptr;
}

std::optional<int32_t> readIntegerEntry(ByteSpan data, const EntryInfo& entry) {
    if (!payloadOf(data, entry, EntryCode::Integer, sizeof(int32_t)))
        return std::nullopt;
    return readInt32(data, entry.dataOffset);
}

std::optional<uint8_t> readBooleanEntry(ByteSpan data, const EntryInfo& entry) {
    auto payload = payloadOf(data, entry, EntryCode::Boolean, 1);
    if (!payload)
        return std::nullopt;
    return std::to_integer<uint8_t>((*payload)[0]);
}

std::optional<float> readFloatEntry(ByteSpan data, const EntryInfo& entry) {
    if (!payloadOf(data, entry, EntryCode::Float, sizeof(float)))
        return std::nullopt;
    return readFloat(data, entry.dataOffset);
}

std::optional<double> readDoubleEntry(ByteSpan data, const EntryInfo& entry) {
    if (!payloadOf(data, entry, EntryCode::Double, sizeof(double)))
        return std::nullopt;
    return readDouble(data, entry.dataOffset);
}

std::optional<ByteSpan> readBytesEntry(ByteSpan data, const EntryInfo& entry) {
    if (entry.code != static_cast<uint32_t>(EntryCode::Bytes))
        return std::nullopt;
    auto length = readUInt32(data, entry.dataOffset);
    if (!length)
        return std::nullopt;
    return readRange(data, static_cast<size_t>(entry.dataOffset) + kUInt32Size, *length);
}

std::optional<uint32_t> readObjectArrayCount(ByteSpan data, const EntryInfo& entry) {
    if (entry.code != static_cast<uint32_t>(EntryCode::ObjectArray))
        return std::nullopt;
    return readUInt32(data, entry.dataOffset);
}

} // namespace tn::binary2
