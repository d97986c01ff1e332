// SPDX-License-Identifier: MIT
// Hash tables: sets of items kept by pluggable callbacks, and the primes both kinds of table use.
#include "TenvarDevice/TnHashTable.h"

#include <string>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnHashTableInternal.h"
#include "Shared/TnLogInternal.h"

namespace {

// The hash is kept with the item, so it is set once in addItem. Whether the table owns the item
// depends on its retain and release callbacks.
struct HashNode {
    HashNode* next;
    uint32_t hash;
    void* item;
};

} // namespace

// One thread at a time; the owner locks it.
struct _TnHashTable {
    tn::Chains<HashNode> m_chains;
    // Completed by withDefaults, so hash, isEqual and describe can be called without a test.
    // Retain and release may be null and are called through retainItem and releaseItem.
    _TnHashTableCallBacks m_callBacks;
    bool m_invisibleKeys; // recorded at creation, consulted by nothing
};

namespace tn {

// Tries odd divisors up to the square root. For 91 it tries 3 and 5 and stops at 7, as 7 * 13 =
// 91; for 97 it tries 3, 5, 7 and 9, and 11 * 11 = 121 ends the loop.
bool isPrime(uint64_t n) {
    if (n < 4)
        return true; // 0 to 3 are taken as they are
    if (n % 2 == 0)
        return false;
    for (uint64_t divisor = 3; divisor * divisor <= n; divisor += 2) {
        if (n % divisor == 0)
            return false;
    }
    return true;
}

// Setting the lowest bit makes n odd, so steps of 2 pass over the even numbers: 8 becomes 9, which
// fails, and 11 is returned. An odd prime comes back unchanged.
uint64_t nextPrime(uint64_t n) {
    n |= 1;
    while (!isPrime(n))
        n += 2;
    return n;
}

// Returns 0 when the count would pass the limit, which callers must treat as failure; a capacity
// of 0 asks for the default instead.
uint32_t hashBucketCountForCapacity(uint32_t capacity) {
    if (capacity == 0)
        return kHashDefaultBucketCount;
    // The test comes first because nextPrime would turn 2 into 3. A capacity of 10 gives 11
    // buckets.
    const uint64_t count = isPrime(capacity) ? capacity : nextPrime(capacity);
    return count <= kHashMaxBucketCount ? static_cast<uint32_t>(count) : 0;
}

// Grows by about a third: 11 * 4 / 3 is 14, made odd it is 15, and the next prime is 17. The
// product is taken in 64 bits, so a large count does not wrap. As in hashBucketCountForCapacity, 0
// means beyond the limit.
uint32_t hashGrownBucketCount(uint32_t bucketCount) {
    const uint64_t grown = nextPrime(static_cast<uint64_t>(bucketCount) * 4 / 3);
    // Happens for a single bucket: 1 * 4 / 3 is 1, which nextPrime keeps. The unchanged count
    // tells the caller that there is no growth, as opposed to 0.
    if (grown == bucketCount)
        return bucketCount;
    return grown <= kHashMaxBucketCount ? static_cast<uint32_t>(grown) : 0;
}

uint32_t hashTableBucketCount(const _TnHashTable* table) {
    return table->m_chains.m_bucketCount;
}

// Returns true for a null pointer, after logging it under the name of the public function that the
// caller passes as __func__. Chained with ||, it reports just the first missing argument.
bool isMissing(const void* pointer, const char* function, const char* argument) {
    if (pointer)
        return false;
    TN_LOG_ERROR("%s - %s is null\n", function, argument);
    return true;
}

} // namespace tn

namespace {

using namespace tn::callbacks;
using Hash = _TnHashTable;

// Works on its own copy of the callbacks. Without hash and isEqual, items are told apart by
// address.
_TnHashTableCallBacks withDefaults(_TnHashTableCallBacks callBacks) {
    if (!callBacks.hash)
        callBacks.hash = pointerHash<Hash>;
    if (!callBacks.isEqual)
        callBacks.isEqual = identical<Hash>;
    if (!callBacks.describe)
        callBacks.describe = describePointer<Hash>;
    return callBacks; // absent retain and release stay absent: they do nothing
}

_TnHashTable* createTable(_TnHashTableCallBacks callBacks, uint32_t capacity, bool invisibleKeys,
                          const char* function) {
    // Checked before anything is allocated, so a capacity that is too large leaves nothing to
    // undo.
    const uint32_t bucketCount = tn::hashBucketCountForCapacity(capacity);
    if (bucketCount == 0) {
        TN_LOG_ERROR("%s - capacity %u is beyond the largest table\n", function, capacity);
        return nullptr;
    }
    // This is raw memory on which no constructor runs, so each field has to be set up below; a new
    // field needs its own assignment here. TnFreeHashTable likewise releases the chains by hand.
    auto* table = static_cast<_TnHashTable*>(TnRuntimeAllocate(sizeof(_TnHashTable)));
    if (!table)
        return nullptr;
    if (!table->m_chains.allocate(bucketCount)) {
        TN_LOG_ERROR("%s - out of memory for %u buckets\n", function, bucketCount);
        TnRuntimeDeallocate(&table);
        return nullptr;
    }
    table->m_callBacks = withDefaults(callBacks);
    table->m_invisibleKeys = invisibleKeys;
    return table;
}

void retainItem(_TnHashTable* table, const void* item) {
    if (table->m_callBacks.retain)
        table->m_callBacks.retain(table, item);
}

void releaseItem(_TnHashTable* table, void* item) {
    if (table->m_callBacks.release)
        table->m_callBacks.release(table, item);
}

// Returns the link that leads to the node, not the node, so that TnHashRemove can unlink it
// without a second search; null means absent. The hash must come from this table's own callback.
HashNode** findItem(_TnHashTable* table, const void* item, uint32_t hash) {
    return table->m_chains.findLink(hash, [&](HashNode* node) {
        // Testing the address first spares the callback and lets an item match itself whatever
        // isEqual answers.
        return node->item == item || table->m_callBacks.isEqual(table, node->item, item);
    });
}

// Links a new node holding item (retained); false when no node can be had.
bool addItem(_TnHashTable* table, const void* item, uint32_t hash) {
    // The node is obtained before the item is retained, so running out of memory leaves the item's
    // references alone.
    auto* node = table->m_chains.newNode();
    if (!node) {
        TN_LOG_ERROR("TnHashInsert - out of memory\n");
        return false;
    }
    // Must be set before link, which is given nothing but the node to place it by.
    node->hash = hash;
    node->item = const_cast<void*>(item);
    retainItem(table, item);
    table->m_chains.link(node);
    return true;
}

// Releases the items of a detached node list and hands its nodes back for reuse.
void releaseNodes(_TnHashTable* table, HashNode* node) {
    while (node) {
        // Read before recycle, after which the node may be reused. The list is already detached,
        // so a release callback that looks into the table does not find these items.
        HashNode* next = node->next;
        releaseItem(table, node->item);
        table->m_chains.recycle(node);
        node = next;
    }
}

} // namespace

extern "C" {

// The item is compared as the pointer value itself. An integer 0 is therefore a null item, which
// the insert and lookup functions turn away.
const _TnHashTableCallBacks TnIntHashCallBacks = {.hash = integerHash<Hash>,
                                                  .isEqual = identical<Hash>,
                                                  .retain = nullptr,
                                                  .release = nullptr,
                                                  .describe = describeInteger<Hash>};
// The table neither retains nor frees these pointers, so they must stay valid as far as their
// users need them.
const _TnHashTableCallBacks TnNonOwnedPointerHashCallBacks = {.hash = pointerHash<Hash>,
                                                              .isEqual = identical<Hash>,
                                                              .retain = nullptr,
                                                              .release = nullptr,
                                                              .describe = describePointer<Hash>};
// Hashing and comparing read the object itself, so each object must outlive its stay in the table,
// which holds no reference to it.
const _TnHashTableCallBacks TnNonRetainedObjectHashCallBacks = {.hash = objectHash<Hash>,
                                                                .isEqual = objectEqual<Hash>,
                                                                .retain = nullptr,
                                                                .release = nullptr,
                                                                .describe = describeObject<Hash>};
// Equal objects count as one item, and the table holds a reference to the one it stores.
const _TnHashTableCallBacks TnObjectHashCallBacks = {.hash = objectHash<Hash>,
                                                     .isEqual = objectEqual<Hash>,
                                                     .retain = retainObject<Hash>,
                                                     .release = releaseObject<Hash>,
                                                     .describe = describeObject<Hash>};
// Owns its objects like TnObjectHashCallBacks but tells them apart by address, so two equal
// objects can both be in the table.
const _TnHashTableCallBacks TnOwnedObjectIdentityHashCallBacks = {.hash = pointerHash<Hash>,
                                                                  .isEqual = identical<Hash>,
                                                                  .retain = retainObject<Hash>,
                                                                  .release = releaseObject<Hash>,
                                                                  .describe = describeObject<Hash>};
// Owned raw pointers are not objects: they are found by address, and freed when they leave.
const _TnHashTableCallBacks TnOwnedPointerHashCallBacks = {.hash = pointerHash<Hash>,
                                                           .isEqual = identical<Hash>,
                                                           .retain = nullptr,
                                                           .release = freePointer<Hash>,
                                                           .describe = describePointer<Hash>};
// Items are found by address, not by the contents of the struct, and are freed when the table lets
// go of them.
const _TnHashTableCallBacks TnPointerToStructHashCallBacks = {.hash = pointerHash<Hash>,
                                                              .isEqual = identical<Hash>,
                                                              .retain = nullptr,
                                                              .release = freePointer<Hash>,
                                                              .describe = describePointer<Hash>};

TN_EXPORT _TnHashTable* TnCreateHashTable(_TnHashTableCallBacks callBacks, uint32_t capacity) {
    return createTable(callBacks, capacity, false, __func__);
}

// The zone argument is ignored; the table is created just as by TnCreateHashTable.
TN_EXPORT _TnHashTable* TnCreateHashTableWithZone(_TnHashTableCallBacks callBacks, uint32_t capacity, void*) {
    return createTable(callBacks, capacity, false, __func__);
}

TN_EXPORT _TnHashTable* TnCreateHashTableInvisibleKeys(_TnHashTableCallBacks callBacks, uint32_t capacity) {
    return createTable(callBacks, capacity, true, __func__);
}

TN_EXPORT _TnHashTable* TnCopyHashTableWithZone(_TnHashTable* table, void*) {
    if (tn::isMissing(table, __func__, "table"))
        return nullptr;
    // The source's bucket count serves as the capacity, and a prime capacity is used as it stands,
    // so the copy gets the same number of buckets for a prime count.
    _TnHashTable* copy = createTable(table->m_callBacks, table->m_chains.m_bucketCount, false, __func__);
    if (!copy)
        return nullptr;
    const bool complete =
        copy->m_chains.copyFrom(table->m_chains, [&](HashNode* twin) { retainItem(copy, twin->item); });
    // Freeing the partial copy gives back the items it had already taken.
    if (!complete) {
        TN_LOG_ERROR("%s - out of memory\n", __func__);
        TnFreeHashTable(copy);
        return nullptr;
    }
    return copy;
}

TN_EXPORT void TnResetHashTable(_TnHashTable* table) {
    if (tn::isMissing(table, __func__, "table"))
        return;
    // All nodes are detached before the first release, so release callbacks meet an empty table.
    // The nodes are handed back for reuse and the table stays usable.
    releaseNodes(table, table->m_chains.detachAll());
}

// Items go first, then the chains' storage, then the table itself. Unlike in TnResetHashTable the
// nodes are still linked while their items are released, so a release callback must not change the
// table.
TN_EXPORT void TnFreeHashTable(_TnHashTable* table) {
    if (tn::isMissing(table, __func__, "table"))
        return;
    // The table goes away: its items are released where they stand, and the nodes go with the slabs.
    table->m_chains.forEach([&](HashNode* node) { releaseItem(table, node->item); });
    table->m_chains.releaseStorage();
    TnRuntimeDeallocate(&table);
}

// Returns the stored item, which may be equal to the one asked for without being the same pointer.
// No reference is added for the caller.
TN_EXPORT void* TnHashGet(_TnHashTable* table, const void* item) {
    if (tn::isMissing(table, __func__, "table") || tn::isMissing(item, __func__, "pointer"))
        return nullptr;
    HashNode** link = findItem(table, item, table->m_callBacks.hash(table, item));
    return link ? (*link)->item : nullptr;
}

TN_EXPORT uint32_t TnCountHashTable(_TnHashTable* table) {
    if (tn::isMissing(table, __func__, "table"))
        return 0;
    return table->m_chains.m_count;
}

// The caller owns the array. Its order is that of the chains, which need not be the order of
// insertion.
TN_EXPORT TnArrayRef TnAllHashTableObjects(_TnHashTable* table) {
    if (tn::isMissing(table, __func__, "table"))
        return nullptr;
    TnArrayRef array = TnArrayCreate();
    table->m_chains.forEach([&](HashNode* node) { TnArrayAppendValue(array, node->item); });
    return array;
}

TN_EXPORT _TnHashEnumerator TnEnumerateHashTable(_TnHashTable* table) {
    (void)tn::isMissing(table, __func__, "table"); // a null table enumerates as empty
    // Starts before the first bucket with no current node, so the first call of
    // TnNextHashEnumeratorItem moves to the first item.
    return _TnHashEnumerator{table, nullptr, -1};
}

// The enumerator keeps a pointer to its current node, and TnHashRemove recycles nodes, so the
// table must not be changed between steps. Null marks the end.
TN_EXPORT void* TnNextHashEnumeratorItem(_TnHashEnumerator* enumerator) {
    if (tn::isMissing(enumerator, __func__, "en") || !enumerator->table)
        return nullptr;
    auto* node =
        enumerator->table->m_chains.step(static_cast<HashNode*>(enumerator->node), enumerator->bucket);
    enumerator->node = node;
    return node ? node->item : nullptr;
}

// Adds an absent item, or replaces an equal one with the new pointer; compare
// TnHashInsertIfAbsent, which keeps the old one.
TN_EXPORT void TnHashInsert(_TnHashTable* table, const void* item) {
    if (tn::isMissing(table, __func__, "table") || tn::isMissing(item, __func__, "pointer"))
        return;
    const uint32_t hash = table->m_callBacks.hash(table, item);
    HashNode** link = findItem(table, item, hash);
    if (!link) {
        (void)addItem(table, item, hash); // failure is logged inside
        return;
    }
    HashNode* node = *link;
    // The same pointer is already held, so neither retain nor release is due. With a freeing
    // release callback, going on would free the very item that stays in the table.
    if (node->item == item)
        return;
    // The new item is in place before the old one is released, so the release may reach the table.
    void* old = node->item;
    retainItem(table, item);
    // The node keeps its place and its hash, since the item was found under that same hash.
    node->item = const_cast<void*>(item);
    releaseItem(table, old);
}

// Returns the item already there, untouched. Null means that there was none, which covers a
// successful insert, a null argument and a failed allocation alike, so it does not prove that the
// item was stored.
TN_EXPORT void* TnHashInsertIfAbsent(_TnHashTable* table, const void* item) {
    if (tn::isMissing(table, __func__, "table") || tn::isMissing(item, __func__, "pointer"))
        return nullptr;
    const uint32_t hash = table->m_callBacks.hash(table, item);
    if (HashNode** link = findItem(table, item, hash))
        return (*link)->item;
    (void)addItem(table, item, hash); // failure is logged inside
    return nullptr;
}

TN_EXPORT void TnHashInsertKnownAbsent(_TnHashTable* table, const void* item) {
    if (tn::isMissing(table, __func__, "table") || tn::isMissing(item, __func__, "pointer"))
        return;
    const uint32_t hash = table->m_callBacks.hash(table, item);
    // The claim of absence is checked, and an equal item that is present stays in place of the new
    // one.
    if (findItem(table, item, hash)) {
        TN_LOG_INFO("NULL object already existing in TnHashTable\n");
        return;
    }
    (void)addItem(table, item, hash); // failure is logged inside
}

// A null item is ignored without a log entry, whereas a null table is logged.
TN_EXPORT void TnHashRemove(_TnHashTable* table, const void* item) {
    if (tn::isMissing(table, __func__, "table") || !item)
        return;
    HashNode** link = findItem(table, item, table->m_callBacks.hash(table, item));
    if (!link)
        return;
    HashNode* node = table->m_chains.unlink(link);
    // Cuts the node off from the rest of its chain; otherwise releaseNodes would go on to release
    // the items behind it, which are still in the table.
    node->next = nullptr;
    releaseNodes(table, node);
}

// Two empty tables are equal, but a null table equals nothing, not even another null one. The
// lookup uses the second table's hash and equality.
TN_EXPORT TnBool TnCompareHashTables(_TnHashTable* table1, _TnHashTable* table2) {
    if (tn::isMissing(table1, __func__, "table1") || tn::isMissing(table2, __func__, "table2"))
        return 0;
    // Equal counts and every item of one found in the other: the same set, whatever the bucket counts.
    if (table1->m_chains.m_count != table2->m_chains.m_count)
        return 0;
    bool equal = true;
    // The walk has no early exit, so once an item is missing the flag spares the remaining
    // lookups.
    table1->m_chains.forEach([&](HashNode* node) {
        if (equal && !findItem(table2, node->item, table2->m_callBacks.hash(table2, node->item)))
            equal = false;
    });
    return equal ? 1 : 0;
}

// Puts a space after each description, the last included: items a and b give "a b ". An item
// without text adds nothing, and an empty table gives an empty string. The caller owns the result.
TN_EXPORT TnStringRef TnStringFromHashTable(_TnHashTable* table) {
    if (tn::isMissing(table, __func__, "table"))
        return nullptr;
    std::string text;
    table->m_chains.forEach([&](HashNode* node) {
        auto description = tn::Retained<TnStringRef>::adopt(table->m_callBacks.describe(table, node->item));
        if (const char* itemText = description ? TnStringGetCString(description.get()) : nullptr) {
            text += itemText;
            text += ' ';
        }
    });
    return TnStringCreateWithCString(text.c_str());
}

} // extern "C"
