// SPDX-License-Identifier: MIT
// Map tables: key-value pairs kept by pluggable key and value callbacks.
#include <string>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnHashTable.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnHashTableInternal.h"
#include "Shared/TnLogInternal.h"

namespace {

struct MapNode {
    MapNode* next;
    uint32_t hash;
    uint32_t fingerprint; // 0 unless the table has a fingerprint function
    void* key;
    void* value;
};

// The two hashes of a key: where it goes, and what filters the equality tests in its chain.
struct KeyHashes {
    uint32_t hash;
    uint32_t fingerprint;
};

struct IndexSlot {
    uint32_t tag; // kEmptyTag, kRemovedTag or the node's tag
    MapNode* node;
};

} // namespace

// One thread at a time; the owner locks it.
struct _TnMapTable {
    tn::Chains<MapNode> m_chains;
    _TnMapTableKeyCallBacks m_keyCallBacks;
    _TnMapTableValueCallBacks m_valueCallBacks;
    tn::KeyFingerprint m_fingerprint; // optional
    // With a fingerprint, a large table also keeps an open-addressing index of its nodes by
    // fingerprint: lookups probe it instead of walking chains that may hold long runs of one key hash,
    // and need not compute the key hash at all (equal keys have equal fingerprints). Each slot's tag
    // (the fingerprint) sits beside its node pointer, so a probe passes the slots of other keys
    // without touching their nodes, and reaches its own node with one cache line read. The chains
    // stay the only owners of the nodes and the only source of enumeration order.
    IndexSlot* m_index;       // null while the table is small (or the index could not be had)
    uint32_t m_indexCapacity; // a power of two
    uint32_t m_indexShift;    // 32 - log2(capacity): a tag's home slot is its mixed top bits
    uint32_t m_indexUsed;     // slots that are not empty: nodes and removal marks
    bool m_invisibleKeys;     // recorded at creation, consulted by nothing
    bool m_invisibleValues;
};

namespace tn {
uint32_t mapTableBucketCount(const _TnMapTable* table) {
    return table->m_chains.m_bucketCount;
}
} // namespace tn

namespace {

using namespace tn::callbacks;
using Map = _TnMapTable;

_TnMapTable* createTable(_TnMapTableKeyCallBacks keyCallBacks, _TnMapTableValueCallBacks valueCallBacks,
                         uint32_t capacity, bool invisibleKeys, bool invisibleValues, const char* function) {
    const uint32_t bucketCount = tn::hashBucketCountForCapacity(capacity);
    if (bucketCount == 0) {
        TN_LOG_ERROR("%s - capacity %u is beyond the largest table\n", function, capacity);
        return nullptr;
    }
    auto* table = static_cast<_TnMapTable*>(TnRuntimeAllocate(sizeof(_TnMapTable)));
    if (!table)
        return nullptr;
    if (!table->m_chains.allocate(bucketCount)) {
        TN_LOG_ERROR("%s - out of memory for %u buckets\n", function, bucketCount);
        TnRuntimeDeallocate(&table);
        return nullptr;
    }
    // Absent retain and release callbacks stay absent: they do nothing.
    if (!keyCallBacks.hash)
        keyCallBacks.hash = pointerHash<Map>;
    if (!keyCallBacks.isEqual)
        keyCallBacks.isEqual = identical<Map>;
    if (!keyCallBacks.describe)
        keyCallBacks.describe = describePointer<Map>;
    if (!valueCallBacks.describe)
        valueCallBacks.describe = describePointer<Map>;
    table->m_keyCallBacks = keyCallBacks;
    table->m_valueCallBacks = valueCallBacks;
    table->m_invisibleKeys = invisibleKeys;
    table->m_invisibleValues = invisibleValues;
    return table;
}

void retainKey(_TnMapTable* table, const void* key) {
    if (table->m_keyCallBacks.retain)
        table->m_keyCallBacks.retain(table, key);
}
void releaseKey(_TnMapTable* table, void* key) {
    if (table->m_keyCallBacks.release)
        table->m_keyCallBacks.release(table, key);
}
void retainValue(_TnMapTable* table, const void* value) {
    if (table->m_valueCallBacks.retain)
        table->m_valueCallBacks.retain(table, value);
}
void releaseValue(_TnMapTable* table, void* value) {
    if (table->m_valueCallBacks.release)
        table->m_valueCallBacks.release(table, value);
}

// A key is refused when it is the table's marker; a null key is only a key for tables whose marker
// is not null (the "or null" pointer keys).
bool isKey(_TnMapTable* table, const void* key) {
    return key != table->m_keyCallBacks.notAKeyMarker;
}

KeyHashes hashesOf(_TnMapTable* table, const void* key) {
    return {table->m_keyCallBacks.hash(table, key), table->m_fingerprint ? table->m_fingerprint(key) : 0};
}

// ---- The index of large fingerprinted tables.

constexpr uint32_t kIndexThreshold = 32;
constexpr uint32_t kIndexMaxCapacity = 1u << 27; // the slot array's byte count stays 32-bit
constexpr uint32_t kEmptyTag = 0;
constexpr uint32_t kRemovedTag = 1; // a removed node's slot: probes go on past it

// A fingerprint as a slot's tag: the two values that mark slots move up by two.
uint32_t tagOf(uint32_t fingerprint) {
    return fingerprint <= kRemovedTag ? fingerprint + 2 : fingerprint;
}

uint32_t homeSlot(const _TnMapTable* table, uint32_t tag) {
    return (tag * 0x9E3779B1u) >> table->m_indexShift;
}

bool keyEqual(_TnMapTable* table, const void* stored, const void* key) {
    return stored == key || table->m_keyCallBacks.isEqual(table, stored, key);
}

bool matches(_TnMapTable* table, MapNode* node, const void* key, KeyHashes hashes) {
    return node->key == key || (node->hash == hashes.hash && node->fingerprint == hashes.fingerprint &&
                                table->m_keyCallBacks.isEqual(table, node->key, key));
}

void dropIndex(_TnMapTable* table) {
    TnRuntimeDeallocate(&table->m_index);
    table->m_indexCapacity = 0;
    table->m_indexUsed = 0;
}

void placeInIndex(_TnMapTable* table, uint32_t tag, MapNode* node) {
    const uint32_t mask = table->m_indexCapacity - 1;
    for (uint32_t slot = homeSlot(table, tag);; slot = (slot + 1) & mask) {
        IndexSlot& entry = table->m_index[slot];
        if (entry.tag == kEmptyTag || entry.tag == kRemovedTag) {
            if (entry.tag == kEmptyTag)
                ++table->m_indexUsed;
            entry = {tag, node};
            return;
        }
    }
}

// Builds the index afresh for the table's nodes, with room to spare: from the old index where there
// is one (its slots lie in one array, the nodes all over the heap), else from the chains.
// Without the memory (or beyond the largest index) the table simply goes on without one.
void rebuildIndex(_TnMapTable* table) {
    uint64_t capacity = 64;
    uint32_t shift = 32 - 6;
    while (capacity < static_cast<uint64_t>(table->m_chains.m_count) * 2) {
        capacity *= 2;
        --shift;
    }
    IndexSlot* old = table->m_index;
    const uint32_t oldCapacity = table->m_indexCapacity;
    table->m_index = nullptr;
    dropIndex(table);
    void* block = capacity > kIndexMaxCapacity
                      ? nullptr
                      : TnRuntimeCalloc(static_cast<uint32_t>(capacity), sizeof(IndexSlot));
    if (block) {
        table->m_index = static_cast<IndexSlot*>(block);
        table->m_indexCapacity = static_cast<uint32_t>(capacity);
        table->m_indexShift = shift;
        if (old) {
            for (uint32_t slot = 0; slot < oldCapacity; ++slot)
                if (old[slot].tag > kRemovedTag)
                    placeInIndex(table, old[slot].tag, old[slot].node);
        } else {
            table->m_chains.forEach(
                [&](MapNode* node) { placeInIndex(table, tagOf(node->fingerprint), node); });
        }
    }
    TnRuntimeDeallocate(&old);
}

// Called once a new node is in its chain. Once an index exists it holds every node, however small
// the table becomes again.
void indexAdded(_TnMapTable* table, MapNode* node) {
    if (table->m_index) {
        if ((static_cast<uint64_t>(table->m_indexUsed) + 1) * 4 >
            static_cast<uint64_t>(table->m_indexCapacity) * 3)
            rebuildIndex(table); // the new node is in its chain but not yet in the old index
        if (table->m_index)
            placeInIndex(table, tagOf(node->fingerprint), node);
        return;
    }
    if (table->m_fingerprint && table->m_chains.m_count >= kIndexThreshold)
        rebuildIndex(table);
}

// Called before a node leaves its chain.
void indexRemoving(_TnMapTable* table, MapNode* node) {
    if (!table->m_index)
        return;
    const uint32_t mask = table->m_indexCapacity - 1;
    const uint32_t tag = tagOf(node->fingerprint);
    for (uint32_t slot = homeSlot(table, tag); table->m_index[slot].tag != kEmptyTag;
         slot = (slot + 1) & mask) {
        if (table->m_index[slot].node == node) {
            table->m_index[slot] = {kRemovedTag, nullptr};
            return;
        }
    }
}

MapNode* findInIndex(_TnMapTable* table, const void* key, uint32_t fingerprint) {
    const uint32_t mask = table->m_indexCapacity - 1;
    const uint32_t tag = tagOf(fingerprint);
    for (uint32_t slot = homeSlot(table, tag);; slot = (slot + 1) & mask) {
        const IndexSlot& entry = table->m_index[slot];
        if (entry.tag == kEmptyTag)
            return nullptr;
        if (entry.tag == tag) {
            MapNode* node = entry.node;
            if (node->fingerprint == fingerprint && keyEqual(table, node->key, key))
                return node;
        }
    }
}

// ---- Lookup.

// The node of an equal key, or null. hashes.fingerprint must be set; hashes.hash is computed here
// only when the chains are searched or the key turns out absent, so the caller can add it.
MapNode* findKey(_TnMapTable* table, const void* key, KeyHashes& hashes, bool& hashed) {
    if (table->m_index) {
        if (MapNode* node = findInIndex(table, key, hashes.fingerprint))
            return node;
    } else {
        hashes.hash = table->m_keyCallBacks.hash(table, key);
        hashed = true;
        MapNode** link = table->m_chains.findLink(
            hashes.hash, [&](MapNode* node) { return matches(table, node, key, hashes); });
        return link ? *link : nullptr;
    }
    if (!hashed) {
        hashes.hash = table->m_keyCallBacks.hash(table, key);
        hashed = true;
    }
    return nullptr;
}

// For insertions: the node of an equal key or null, with both hashes of the key set when it is null.
MapNode* findKeyToInsert(_TnMapTable* table, const void* key, KeyHashes& hashes) {
    hashes.fingerprint = table->m_fingerprint ? table->m_fingerprint(key) : 0;
    bool hashed = false;
    return findKey(table, key, hashes, hashed);
}

MapNode* lookUp(_TnMapTable* table, const void* key) {
    if (!isKey(table, key))
        return nullptr;
    if (table->m_index)
        return findInIndex(table, key, table->m_fingerprint(key));
    KeyHashes hashes = hashesOf(table, key);
    bool hashed = true;
    return findKey(table, key, hashes, hashed);
}

bool addPair(_TnMapTable* table, const void* key, const void* value, KeyHashes hashes) {
    auto* node = table->m_chains.newNode();
    if (!node) {
        TN_LOG_ERROR("TnMapInsert - out of memory\n");
        return false;
    }
    node->hash = hashes.hash;
    node->fingerprint = hashes.fingerprint;
    node->key = const_cast<void*>(key);
    node->value = const_cast<void*>(value);
    retainKey(table, key);
    retainValue(table, value);
    table->m_chains.link(node);
    indexAdded(table, node);
    return true;
}

// Releases the pairs of a detached node list (key, then value) and hands its nodes back for reuse.
void releaseNodes(_TnMapTable* table, MapNode* node) {
    while (node) {
        MapNode* next = node->next;
        releaseKey(table, node->key);
        releaseValue(table, node->value);
        table->m_chains.recycle(node);
        node = next;
    }
}

// The checks every insertion starts with; false (logged) when the pair cannot go in.
bool acceptsPair(_TnMapTable* table, const void* key, const void* value, const char* function) {
    if (tn::isMissing(table, function, "table"))
        return false;
    if (!isKey(table, key)) {
        TN_LOG_ERROR("Invalid key to be added in TnMapTable\n");
        return false;
    }
    return !tn::isMissing(value, function, "value");
}

TnArrayRef collect(_TnMapTable* table, bool keys) {
    TnArrayRef array = TnArrayCreate();
    table->m_chains.forEach(
        [&](MapNode* node) { TnArrayAppendValue(array, keys ? node->key : node->value); });
    return array;
}

} // namespace

namespace tn {

_TnMapTable* createMapTableWithFingerprint(_TnMapTableKeyCallBacks keyCallBacks,
                                           _TnMapTableValueCallBacks valueCallBacks, uint32_t capacity,
                                           KeyFingerprint fingerprint) {
    _TnMapTable* table = createTable(keyCallBacks, valueCallBacks, capacity, false, false, __func__);
    if (table)
        table->m_fingerprint = fingerprint;
    return table;
}

} // namespace tn

extern "C" {

const _TnMapTableKeyCallBacks TnIntMapKeyCallBacks = {.hash = integerHash<Map>,
                                                      .isEqual = identical<Map>,
                                                      .retain = nullptr,
                                                      .release = nullptr,
                                                      .describe = describeInteger<Map>,
                                                      .notAKeyMarker = nullptr};
const _TnMapTableKeyCallBacks TnNonOwnedPointerMapKeyCallBacks = {.hash = pointerHash<Map>,
                                                                  .isEqual = identical<Map>,
                                                                  .retain = nullptr,
                                                                  .release = nullptr,
                                                                  .describe = describePointer<Map>,
                                                                  .notAKeyMarker = nullptr};
const _TnMapTableKeyCallBacks TnNonOwnedCStringMapKeyCallBacks = {.hash = textHash<Map>,
                                                                  .isEqual = textEqual<Map>,
                                                                  .retain = nullptr,
                                                                  .release = nullptr,
                                                                  .describe = describePointer<Map>,
                                                                  .notAKeyMarker = nullptr};
// The null pointer is a key here; 1 is the marker instead.
const _TnMapTableKeyCallBacks TnNonOwnedPointerOrNullMapKeyCallBacks = {.hash = pointerHash<Map>,
                                                                        .isEqual = identical<Map>,
                                                                        .retain = nullptr,
                                                                        .release = nullptr,
                                                                        .describe = describePointer<Map>,
                                                                        .notAKeyMarker =
                                                                            reinterpret_cast<const void*>(1)};
const _TnMapTableKeyCallBacks TnNonRetainedObjectMapKeyCallBacks = {.hash = objectHash<Map>,
                                                                    .isEqual = objectEqual<Map>,
                                                                    .retain = nullptr,
                                                                    .release = nullptr,
                                                                    .describe = describeObject<Map>,
                                                                    .notAKeyMarker = nullptr};
const _TnMapTableKeyCallBacks TnObjectMapKeyCallBacks = {.hash = objectHash<Map>,
                                                         .isEqual = objectEqual<Map>,
                                                         .retain = retainObject<Map>,
                                                         .release = releaseObject<Map>,
                                                         .describe = describeObject<Map>,
                                                         .notAKeyMarker = nullptr};
// Owned raw pointers are not objects: they are found by address, and freed when they leave.
const _TnMapTableKeyCallBacks TnOwnedPointerMapKeyCallBacks = {.hash = pointerHash<Map>,
                                                               .isEqual = identical<Map>,
                                                               .retain = nullptr,
                                                               .release = freePointer<Map>,
                                                               .describe = describePointer<Map>,
                                                               .notAKeyMarker = nullptr};

const _TnMapTableValueCallBacks TnIntMapValueCallBacks = {
    .retain = nullptr, .release = nullptr, .describe = describeInteger<Map>};
const _TnMapTableValueCallBacks TnNonOwnedPointerMapValueCallBacks = {
    .retain = nullptr, .release = nullptr, .describe = describePointer<Map>};
const _TnMapTableValueCallBacks TnNonRetainedObjectMapValueCallBacks = {
    .retain = nullptr, .release = nullptr, .describe = describeObject<Map>};
const _TnMapTableValueCallBacks TnObjectMapValueCallBacks = {
    .retain = retainObject<Map>, .release = releaseObject<Map>, .describe = describeObject<Map>};
const _TnMapTableValueCallBacks TnOwnedPointerMapValueCallBacks = {
    .retain = nullptr, .release = freePointer<Map>, .describe = describePointer<Map>};

TN_EXPORT _TnMapTable* TnCreateMapTable(_TnMapTableKeyCallBacks keyCallBacks,
                                        _TnMapTableValueCallBacks valueCallBacks, uint32_t capacity) {
    return createTable(keyCallBacks, valueCallBacks, capacity, false, false, __func__);
}

TN_EXPORT _TnMapTable* TnCreateMapTableWithZone(_TnMapTableKeyCallBacks keyCallBacks,
                                                _TnMapTableValueCallBacks valueCallBacks, uint32_t capacity,
                                                void*) {
    return createTable(keyCallBacks, valueCallBacks, capacity, false, false, __func__);
}

TN_EXPORT _TnMapTable* TnCreateMapTableInvisibleKeysOrValues(_TnMapTableKeyCallBacks keyCallBacks,
                                                             _TnMapTableValueCallBacks valueCallBacks,
                                                             uint32_t capacity, TnBool invisibleKeys,
                                                             TnBool invisibleValues) {
    return createTable(keyCallBacks, valueCallBacks, capacity, invisibleKeys != 0, invisibleValues != 0,
                       __func__);
}

TN_EXPORT _TnMapTable* TnCopyMapTableWithZone(_TnMapTable* table, void*) {
    if (tn::isMissing(table, __func__, "table"))
        return nullptr;
    _TnMapTable* copy = createTable(table->m_keyCallBacks, table->m_valueCallBacks,
                                    table->m_chains.m_bucketCount, false, false, __func__);
    if (!copy)
        return nullptr;
    copy->m_fingerprint = table->m_fingerprint;
    const bool complete = copy->m_chains.copyFrom(table->m_chains, [&](MapNode* twin) {
        retainKey(copy, twin->key);
        retainValue(copy, twin->value);
    });
    if (!complete) {
        TN_LOG_ERROR("%s - out of memory\n", __func__);
        TnFreeMapTable(copy);
        return nullptr;
    }
    if (table->m_index)
        rebuildIndex(copy);
    return copy;
}

TN_EXPORT void TnResetMapTable(_TnMapTable* table) {
    if (tn::isMissing(table, __func__, "table"))
        return;
    dropIndex(table);
    releaseNodes(table, table->m_chains.detachAll());
}

TN_EXPORT void TnFreeMapTable(_TnMapTable* table) {
    if (tn::isMissing(table, __func__, "table"))
        return;
    // The table goes away: its pairs are released where they stand, and the nodes go with the slabs.
    table->m_chains.forEach([&](MapNode* node) {
        releaseKey(table, node->key);
        releaseValue(table, node->value);
    });
    dropIndex(table);
    table->m_chains.releaseStorage();
    TnRuntimeDeallocate(&table);
}

TN_EXPORT void* TnMapGet(_TnMapTable* table, const void* key) {
    if (tn::isMissing(table, __func__, "table"))
        return nullptr;
    MapNode* node = lookUp(table, key);
    return node ? node->value : nullptr;
}

TN_EXPORT TnBool TnMapMember(_TnMapTable* table, const void* key, void** originalKey, void** value) {
    if (tn::isMissing(table, __func__, "table"))
        return 0;
    MapNode* node = lookUp(table, key);
    if (!node)
        return 0;
    if (originalKey)
        *originalKey = node->key;
    if (value)
        *value = node->value;
    return 1;
}

TN_EXPORT uint32_t TnCountMapTable(_TnMapTable* table) {
    if (tn::isMissing(table, __func__, "table"))
        return 0;
    return table->m_chains.m_count;
}

TN_EXPORT TnMapEnumerator TnEnumerateMapTable(_TnMapTable* table) {
    (void)tn::isMissing(table, __func__, "table"); // a null table enumerates as empty
    return TnMapEnumerator{table, nullptr, -1};
}

TN_EXPORT TnBool TnNextMapEnumeratorPair(TnMapEnumerator* enumerator, void** key, void** value) {
    if (tn::isMissing(enumerator, __func__, "en") || !enumerator->table)
        return 0;
    auto* node =
        enumerator->table->m_chains.step(static_cast<MapNode*>(enumerator->node), enumerator->bucket);
    enumerator->node = node;
    if (!node)
        return 0;
    if (key)
        *key = node->key;
    if (value)
        *value = node->value;
    return 1;
}

TN_EXPORT TnArrayRef TnAllMapTableKeys(_TnMapTable* table) {
    if (tn::isMissing(table, __func__, "table"))
        return nullptr;
    return collect(table, true);
}

TN_EXPORT TnArrayRef TnAllMapTableValues(_TnMapTable* table) {
    if (tn::isMissing(table, __func__, "table"))
        return nullptr;
    return collect(table, false);
}

TN_EXPORT void TnMapInsert(_TnMapTable* table, const void* key, const void* value) {
    if (!acceptsPair(table, key, value, __func__))
        return;
    KeyHashes hashes;
    MapNode* node = findKeyToInsert(table, key, hashes);
    if (!node) {
        (void)addPair(table, key, value, hashes); // failure is logged inside
        return;
    }
    // The stored key gives way to the new, equal key object, and the stored value to the new value.
    // Both new ones are in place before the old ones are released, so the releases may reach the table.
    void* oldKey = node->key;
    void* oldValue = node->value;
    if (oldKey != key)
        retainKey(table, key);
    if (oldValue != value)
        retainValue(table, value);
    node->key = const_cast<void*>(key);
    node->value = const_cast<void*>(value);
    if (oldKey != key)
        releaseKey(table, oldKey);
    if (oldValue != value)
        releaseValue(table, oldValue);
}

TN_EXPORT void* TnMapInsertIfAbsent(_TnMapTable* table, const void* key, const void* value) {
    if (!acceptsPair(table, key, value, __func__))
        return nullptr;
    KeyHashes hashes;
    if (MapNode* node = findKeyToInsert(table, key, hashes))
        return node->key;
    (void)addPair(table, key, value, hashes); // failure is logged inside
    return nullptr;
}

TN_EXPORT void TnMapInsertKnownAbsent(_TnMapTable* table, const void* key, const void* value) {
    if (!acceptsPair(table, key, value, __func__))
        return;
    KeyHashes hashes;
    if (findKeyToInsert(table, key, hashes)) {
        TN_LOG_ERROR("NULL object already existing in TnMapTable\n");
        return;
    }
    (void)addPair(table, key, value, hashes); // failure is logged inside
}

TN_EXPORT void TnMapRemove(_TnMapTable* table, const void* key) {
    if (tn::isMissing(table, __func__, "table"))
        return;
    MapNode* found = lookUp(table, key);
    if (!found)
        return;
    indexRemoving(table, found);
    MapNode* node =
        table->m_chains.unlink(table->m_chains.findLink(found->hash, [&](MapNode* n) { return n == found; }));
    node->next = nullptr;
    releaseNodes(table, node);
}

TN_EXPORT TnBool TnCompareMapTables(_TnMapTable* table1, _TnMapTable* table2) {
    if (tn::isMissing(table1, __func__, "table1") || tn::isMissing(table2, __func__, "table2"))
        return 0;
    // Equal counts and every key of one stored in the other with the very same value: the same pairs,
    // whatever the bucket counts.
    if (table1->m_chains.m_count != table2->m_chains.m_count)
        return 0;
    bool equal = true;
    table1->m_chains.forEach([&](MapNode* node) {
        if (!equal)
            return;
        MapNode* stored = lookUp(table2, node->key);
        equal = stored && stored->value == node->value;
    });
    return equal ? 1 : 0;
}

TN_EXPORT TnStringRef TnStringFromMapTable(_TnMapTable* table) {
    if (tn::isMissing(table, __func__, "table"))
        return nullptr;
    auto textOf = [](TnStringRef description) {
        const char* text = description ? TnStringGetCString(description) : nullptr;
        return text ? text : "";
    };
    std::string text;
    table->m_chains.forEach([&](MapNode* node) {
        auto key = tn::Retained<TnStringRef>::adopt(table->m_keyCallBacks.describe(table, node->key));
        auto value = tn::Retained<TnStringRef>::adopt(table->m_valueCallBacks.describe(table, node->value));
        text += textOf(key.get());
        text += '=';
        text += textOf(value.get());
        text += '\n';
    });
    return TnStringCreateWithCString(text.c_str());
}

} // extern "C"
