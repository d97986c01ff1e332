// SPDX-License-Identifier: MIT
// The second binary coder format as bytes: stream and entry headers, payloads, and the entry index.
#include "Shared/BinaryCoder2Format.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <ctime>
#include <sys/random.h>

#include <TenvarDevice/TnRuntime.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Shared/TnDataInternal.h"
#include "Shared/TnLogInternal.h"

namespace tn::binary2 {

namespace {

constexpr size_t kUInt32Size = 4;
constexpr size_t kUUIDLengthOffset = sizeof(kMagic);
constexpr size_t kUUIDOffset = kUUIDLengthOffset + kUInt32Size;
// Room for a small record's entries before the index grows; the stream's length is no guide, since a
// few entries may carry a long payload.
constexpr size_t kInitialEntryCapacity = 64;
// Probes of one hash lookup. Quadratic probing at a load of at most one half gives a random key a
// chance of 2^-48 to need more; when a key does, the lookups of that stream use a binary search
// instead, so keys crafted to collide cost a sort, never quadratic work.
constexpr unsigned kMaximumProbes = 48;
// Named fields an object may have in the tree form, each compared with the others once; records have a
// dozen or so. An object with more is indexed in the sorted form.
constexpr uint32_t kMaximumNamedChildren = 32;

// The seed of the path hash, fresh for every process so that colliding keys cannot be prepared.
uint64_t processSeed() {
    static const uint64_t s_seed = [] {
        uint64_t seed = 0;
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            seed = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                   static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&seed));
        }
        return seed;
    }();
    return s_seed;
}

// 64 x 64 -> 128-bit multiply folded to 64 bits: the mixing step of the key hash.
inline uint64_t multiplyFold(uint64_t a, uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

inline uint64_t load64(const char* p) {
    uint64_t value;
    memcpy(&value, p, sizeof value);
    return value;
}

inline uint32_t load32(const char* p) {
    uint32_t value;
    memcpy(&value, p, sizeof value);
    return value;
}

// Byte equality of short runs (keys and paths of a few dozen bytes), inline and word-wise.
inline bool equalBytes(const char* a, const char* b, size_t n) {
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8) {
            if (load64(a + i) != load64(b + i))
                return false;
        }
        return load64(a + n - 8) == load64(b + n - 8);
    }
    if (n >= 4)
        return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

inline bool equalText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && equalBytes(a.data(), b.data(), a.size());
}

// The hash of one key under a parent node. Keys are short (field names, element indexes), so this is a
// few multiplies; the seed keeps the slots of a key unpredictable to the stream's author.
uint32_t keyHash(PathNode parent, std::string_view key) {
    const char* p = key.data();
    size_t n = key.size();
    uint64_t h = processSeed() ^ (static_cast<uint64_t>(parent) << 32 | n);
    while (n > 8) {
        h = multiplyFold(h ^ load64(p), 0x9E3779B97F4A7C15ull);
        p += 8;
        n -= 8;
    }
    uint64_t tail = 0;
    if (n >= 4) {
        tail = static_cast<uint64_t>(load32(p)) << 32 | load32(p + n - 4);
    } else if (n > 0) {
        const auto byte = [](char c) { return static_cast<uint64_t>(static_cast<unsigned char>(c)); };
        tail = byte(p[0]) << 16 | byte(p[n / 2]) << 8 | byte(p[n - 1]);
    }
    h = multiplyFold(h ^ tail, 0xA0761D6478BD642Full);
    h = multiplyFold(h, 0xE7037ED1A0B428DBull);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// Entries whose paths are open while their fields follow: objects, object arrays, and the code writers
// treat like them when forming paths.
bool opensPath(uint32_t code) {
    return code == static_cast<uint32_t>(EntryCode::Object) ||
           code == static_cast<uint32_t>(EntryCode::ObjectArray) || code == 1;
}

// The index's order: shorter paths first, equal lengths byte-wise. Paths of one record share long
// prefixes, so comparing lengths first settles most comparisons without touching the bytes.
bool pathBefore(std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The order of the binary search over children: by parent node, then as the index orders paths.
bool childBefore(PathNode parentA, std::string_view keyA, PathNode parentB, std::string_view keyB) {
    return parentA != parentB ? parentA < parentB : pathBefore(keyA, keyB);
}

bool markerAt(ByteSpan data, size_t offset) {
    if (offset > data.size() || data.size() - offset < sizeof(kMarker))
        return false;
    const std::byte* at = data.data() + offset;
    return at[0] == kMarker[0] && at[1] == kMarker[1] && at[2] == kMarker[2] && at[3] == kMarker[3];
}

} // namespace

// ---- Writing.

OutputBuffer::~OutputBuffer() {
    TnRuntimeDeallocate(&m_bytes);
}

void OutputBuffer::reset(size_t capacity) {
    m_size = 0;
    m_failed = false;
    if (m_capacity < capacity) {
        TnRuntimeDeallocate(&m_bytes);
        m_capacity = 0;
        grow(capacity);
    }
}

bool OutputBuffer::grow(size_t length) {
    if (length > kMaximumStreamLength - m_size) {
        m_failed = true;
        return false;
    }
    size_t capacity = m_capacity ? m_capacity : 4096;
    while (capacity - m_size < length)
        capacity = capacity > kMaximumStreamLength / 2 ? kMaximumStreamLength : 2 * capacity;
    // realloc moves large blocks by remapping their pages, not by copying them.
    void* bigger = TnRuntimeReallocate(m_bytes, static_cast<uint32_t>(capacity));
    if (!bigger) {
        m_failed = true;
        return false;
    }
    m_bytes = static_cast<std::byte*>(bigger);
    m_capacity = capacity;
    return true;
}

TnDataRef OutputBuffer::takeData() {
    if (m_failed || m_size == 0)
        return nullptr;
    void* bytes = m_bytes;
    const auto length = static_cast<uint32_t>(m_size);
    const auto capacity = static_cast<uint32_t>(m_capacity);
    m_bytes = nullptr;
    m_size = 0;
    m_capacity = 0;
    return createDataAdoptingBuffer(bytes, length, capacity);
}

// ---- Reading.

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

namespace {

// The fields of a header whose marker, UUID length and UUID were found at offset: the key path, the type
// code and the type ID, each bounded by the end of the data. False when the header is cut short.
bool decodeHeaderFields(ByteSpan data, size_t offset, size_t uuidLength, EntryInfo& entry) {
    size_t position = offset + sizeof(kMarker) + kUInt32Size + uuidLength;
    auto pathLength = readUInt32(data, position);
    if (!pathLength)
        return false;
    position += kUInt32Size;
    if (position > data.size() || *pathLength > data.size() - position ||
        data.size() - position - *pathLength < 2 * kUInt32Size)
        return false;
    const std::byte* path = data.data() + position;
    position += *pathLength;
    if (position + 2 * kUInt32Size > kMaximumStreamLength)
        return false;
    entry.keyPath = std::string_view(reinterpret_cast<const char*>(path), *pathLength);
    entry.code = *readUInt32(data, position);
    entry.typeID = *readInt32(data, position + kUInt32Size);
    entry.headerOffset = static_cast<uint32_t>(offset);
    entry.dataOffset = static_cast<uint32_t>(position + 2 * kUInt32Size);
    return true;
}

} // namespace

std::optional<EntryHeader> decodeEntryHeader(ByteSpan data, size_t offset, ByteSpan expectedUUID) {
    if (!markerAt(data, offset))
        return std::nullopt;
    auto uuidLength = readUInt32(data, offset + sizeof(kMarker));
    if (!uuidLength || *uuidLength != expectedUUID.size())
        return std::nullopt;
    auto uuid = readRange(data, offset + sizeof(kMarker) + kUInt32Size, *uuidLength);
    if (!uuid || !equalBytes(reinterpret_cast<const char*>(uuid->data()),
                             reinterpret_cast<const char*>(expectedUUID.data()), uuid->size()))
        return std::nullopt;
    EntryInfo entry{};
    if (!decodeHeaderFields(data, offset, *uuidLength, entry))
        return std::nullopt;
    return EntryHeader{*uuid, entry.keyPath, entry.code, entry.typeID, entry.dataOffset};
}

size_t findBytes(ByteSpan data, size_t from, ByteSpan needle) {
    const size_t size = data.size();
    const size_t k = needle.size();
    if (k < 2 || from > size || size - from < k)
        return size;
    const auto* hay = reinterpret_cast<const unsigned char*>(data.data());
    const auto* ndl = reinterpret_cast<const unsigned char*>(needle.data());
    const size_t last = size - k; // the last offset a match can start at
    size_t i = from;
#if defined(__SSE2__)
    // Sixteen candidate offsets at a time: those whose first and last bytes both match are compared in
    // full. Both loads of a block stay inside the data while its last offset is at most `last`.
    const __m128i first = _mm_set1_epi8(static_cast<char>(ndl[0]));
    const __m128i final = _mm_set1_epi8(static_cast<char>(ndl[k - 1]));
    while (last - i >= 15 && i <= last) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + k - 1));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
        while (mask) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            if (equalBytes(reinterpret_cast<const char*>(hay + i + bit + 1),
                           reinterpret_cast<const char*>(ndl + 1), k - 2))
                return i + bit;
            mask &= mask - 1;
        }
        i += 16;
    }
#endif
    for (; i <= last; ++i) {
        if (hay[i] == ndl[0] && hay[i + k - 1] == ndl[k - 1] && memcmp(hay + i + 1, ndl + 1, k - 2) == 0)
            return i;
    }
    return size;
}

// An open object or array while the tree is built, with what tells its children's keys apart without
// hashing them: element indexes come in increasing order, and the few named fields of a record are
// compared with each other. A child that could repeat a key seen before ends the tree form.
struct StreamIndex::OpenPath {
    explicit OpenPath(PathNode path) : node(path) {}
    PathNode node;
    int64_t lastIndex = -1;
    uint32_t namedCount = 0;
    uint32_t named[kMaximumNamedChildren]; // entry indexes of the named children
};

std::optional<StreamIndex> StreamIndex::build(ByteSpan data) {
    if (data.size() > kMaximumStreamLength)
        return std::nullopt;
    auto uuid = readStreamUUID(data);
    if (!uuid)
        return std::nullopt;
    StreamIndex index;
    index.m_uuid = *uuid;
    index.m_entries.reserve(kInitialEntryCapacity);
    index.m_links.reserve(kInitialEntryCapacity);
    // A header with the stream's UUID starts with the marker, the UUID's length and the UUID: those bytes
    // are searched for as one string, at every offset outside an accepted header, markers inside
    // payloads included. The search skips whole blocks that cannot start one, so a stream carried inside
    // a payload costs a pass over its bytes, not a look at each of its markers.
    std::vector<std::byte> needle;
    needle.reserve(sizeof(kMarker) + kUInt32Size + uuid->size());
    appendRaw(needle, kMarker, sizeof(kMarker));
    appendUInt32(needle, static_cast<uint32_t>(uuid->size()));
    appendRaw(needle, uuid->data(), uuid->size());
    // Each entry joins the tree while its header is still in the cache. The bottom of the stack is the
    // empty path, parent of the root-level entries.
    std::vector<OpenPath> open;
    open.emplace_back(kEmptyPath);
    bool tree = true;
    size_t offset = 0;
    for (;;) {
        offset = findBytes(data, offset, needle);
        if (offset >= data.size())
            break;
        EntryInfo entry;
        if (decodeHeaderFields(data, offset, uuid->size(), entry)) {
            TN_LOG_RUNTIME("decodeObjectHeader: { coderUUID=%.*s, keyPath=%.*s }\n",
                           static_cast<int>(uuid->size()), reinterpret_cast<const char*>(uuid->data()),
                           static_cast<int>(entry.keyPath.size()), entry.keyPath.data());
            index.m_entries.push_back(entry);
            tree = tree && index.addToTree(open);
            offset = entry.dataOffset;
        } else {
            ++offset;
        }
    }
    if (!tree)
        index.buildSorted();
    return index;
}

// Paths written depth-first (every entry's path is an open object's path, ".", and its key) form a tree:
// each entry is filed under its parent's node and its last key, and a decoder reading in stream order
// finds each field as the next entry. False for an entry that does not fit that layout, or that may
// repeat a path; the stream is then indexed sorted.
bool StreamIndex::addToTree(std::vector<OpenPath>& open) {
    const size_t i = m_entries.size() - 1;
    const std::string_view path = m_entries[i].keyPath;
    // The open path this entry belongs to: objects whose fields have ended are closed on the way. The
    // open paths form a chain (each one its parent's path, ".", and a key), so the first whose path and
    // a "." start this one is the only candidate, and the rest must be a single key.
    size_t keyStart = 0;
    for (;;) {
        if (open.size() == 1)
            break;
        const std::string_view parentPath = m_entries[open.back().node - 1].keyPath;
        if (path.size() > parentPath.size() && path[parentPath.size()] == '.' &&
            equalBytes(path.data(), parentPath.data(), parentPath.size())) {
            keyStart = parentPath.size() + 1;
            break;
        }
        open.pop_back();
    }
    OpenPath& parent = open.back();
    const std::string_view key = path.substr(keyStart);
    m_links.push_back({parent.node, static_cast<uint32_t>(keyStart)});
    // One pass over the key: a "." in it means its parent is not open (or not an entry), and digits
    // alone make it an element index.
    bool numeric = !key.empty() && key.size() <= 10 && (key.size() == 1 || key[0] != '0');
    uint64_t value = 0;
    for (char c : key) {
        if (c == '.')
            return false;
        if (c < '0' || c > '9')
            numeric = false;
        value = value * 10 + static_cast<uint64_t>(static_cast<unsigned char>(c) - '0');
    }
    if (numeric && value <= UINT32_MAX) {
        if (static_cast<int64_t>(value) <= parent.lastIndex)
            return false;
        parent.lastIndex = static_cast<int64_t>(value);
    } else {
        for (uint32_t n = 0; n < parent.namedCount; ++n) {
            if (equalText(keyOf(parent.named[n]), key))
                return false;
        }
        if (parent.namedCount == kMaximumNamedChildren)
            return false;
        parent.named[parent.namedCount++] = static_cast<uint32_t>(i);
    }
    if (opensPath(m_entries[i].code))
        open.emplace_back(static_cast<PathNode>(i + 1));
    return true;
}

void StreamIndex::buildSorted() {
    m_links.clear();
    m_links.shrink_to_fit();
    m_sorted = true;
    // The later of two entries with one path is the one read: a stable sort keeps stream order within
    // equal paths, and the last of each run survives.
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [](const EntryInfo& a, const EntryInfo& b) { return pathBefore(a.keyPath, b.keyPath); });
    auto last = m_entries.end();
    auto out = m_entries.begin();
    for (auto it = m_entries.begin(); it != last;) {
        auto next = it + 1;
        while (next != last && next->keyPath == it->keyPath)
            ++next;
        *out++ = *(next - 1);
        it = next;
    }
    m_entries.erase(out, last);
}

namespace {
std::atomic<bool> s_orderedLookupsForTesting{false};
} // namespace

void useOrderedLookupsForTesting(bool ordered) {
    s_orderedLookupsForTesting.store(ordered, std::memory_order_relaxed);
}

// Every path of the tree form is distinct, so each entry takes a free slot. False when one would need
// more probes than a lookup may make.
bool StreamIndex::buildSlots() const {
    size_t capacity = 16;
    while (capacity < 2 * m_entries.size())
        capacity <<= 1;
    m_slots.assign(capacity, Slot{0, 0});
    m_slotMask = static_cast<uint32_t>(capacity - 1);
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const uint32_t hash = keyHash(m_links[i].parent, keyOf(i));
        uint32_t slot = hash & m_slotMask;
        for (unsigned probe = 1;; ++probe) {
            if (probe > kMaximumProbes) {
                m_slots.clear();
                return false;
            }
            if (m_slots[slot].entry == 0) {
                m_slots[slot] = {hash, static_cast<uint32_t>(i + 1)};
                break;
            }
            slot = (slot + probe) & m_slotMask;
        }
    }
    return true;
}

const EntryInfo* StreamIndex::findChild(PathNode parent, std::string_view key) const {
    if (!m_lookupsReady) {
        m_lookupsReady = true;
        if (s_orderedLookupsForTesting.load(std::memory_order_relaxed) || !buildSlots()) {
            m_byParent.resize(m_entries.size());
            for (size_t i = 0; i < m_byParent.size(); ++i)
                m_byParent[i] = static_cast<uint32_t>(i);
            std::sort(m_byParent.begin(), m_byParent.end(), [this](uint32_t a, uint32_t b) {
                return childBefore(m_links[a].parent, keyOf(a), m_links[b].parent, keyOf(b));
            });
        }
    }
    if (m_slots.empty()) {
        auto it =
            std::lower_bound(m_byParent.begin(), m_byParent.end(), parent, [&](uint32_t entry, PathNode) {
                return childBefore(m_links[entry].parent, keyOf(entry), parent, key);
            });
        if (it == m_byParent.end() || m_links[*it].parent != parent || !equalText(keyOf(*it), key))
            return nullptr;
        return &m_entries[*it];
    }
    const uint32_t hash = keyHash(parent, key);
    uint32_t slot = hash & m_slotMask;
    for (unsigned probe = 1; probe <= kMaximumProbes; ++probe) {
        const Slot& candidate = m_slots[slot];
        if (candidate.entry == 0)
            return nullptr;
        const size_t existing = candidate.entry - 1;
        if (candidate.hash == hash && m_links[existing].parent == parent && equalText(keyOf(existing), key))
            return &m_entries[existing];
        slot = (slot + probe) & m_slotMask;
    }
    return nullptr;
}

const EntryInfo* StreamIndex::findSorted(std::string_view keyPath) const {
    auto it = std::lower_bound(
        m_entries.begin(), m_entries.end(), keyPath,
        [](const EntryInfo& entry, std::string_view path) { return pathBefore(entry.keyPath, path); });
    return (it != m_entries.end() && it->keyPath == keyPath) ? &*it : nullptr;
}

const EntryInfo* StreamIndex::find(PathNode parent, std::string_view key) const {
    if (parent > m_entries.size())
        return nullptr;
    if (m_sorted) {
        if (parent == kEmptyPath)
            return findSorted(key);
        m_scratchPath.assign(m_entries[parent - 1].keyPath);
        m_scratchPath.push_back('.');
        m_scratchPath.append(key);
        return findSorted(m_scratchPath);
    }
    // Fields are mostly read in the order they were written: the entry after the last one found is
    // tried before anything else.
    if (m_cursor < m_entries.size() && m_links[m_cursor].parent == parent && equalText(keyOf(m_cursor), key))
        return &m_entries[m_cursor++];
    // A key holding dots names a path further down: each of its keys is looked up under the one before.
    PathNode node = parent;
    size_t start = 0;
    for (;;) {
        const size_t dot = key.find('.', start);
        const EntryInfo* entry = findChild(
            node, key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (!entry)
            return nullptr;
        if (dot == std::string_view::npos) {
            m_cursor = static_cast<size_t>(entry - m_entries.data()) + 1;
            return entry;
        }
        node = nodeOf(entry);
        start = dot + 1;
    }
}

const EntryInfo* StreamIndex::find(std::string_view keyPath) const {
    return m_sorted ? findSorted(keyPath) : find(kEmptyPath, keyPath);
}

} // namespace tn::binary2
