// SPDX-License-Identifier: MIT
// The chained bucket array that hash tables and map tables share: primes, growth, lookup and order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <TenvarDevice/TnHashTable.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/TnLogInternal.h"

namespace tn {

constexpr uint32_t kHashDefaultBucketCount = 13;
// The largest prime whose bucket array (one pointer per bucket) still has a 32-bit byte count.
constexpr uint32_t kHashMaxBucketCount = 536870909;

bool isPrime(uint64_t n);
// The first prime at or above n once n is made odd; below 4 the odd number itself (0 and 1 give 1).
uint64_t nextPrime(uint64_t n);
// The bucket count a table created with this capacity gets (13 for 0; 1, 2 and 3 as they are, others
// rounded up to a prime), or 0 when that is beyond kHashMaxBucketCount.
uint32_t hashBucketCountForCapacity(uint32_t capacity);
// The bucket count a table grows to when its load passes three quarters: the prime at or above 4/3 of
// the old count. The old count itself when that gives no growth (1 bucket stays 1); 0 when the next
// count would pass kHashMaxBucketCount.
uint32_t hashGrownBucketCount(uint32_t bucketCount);

// The current bucket counts of the tables (their growth is observable behaviour).
uint32_t hashTableBucketCount(const _TnHashTable* table);
uint32_t mapTableBucketCount(const _TnMapTable* table);

// An optional second hash of a map key, kept in each node beside the key's hash. It never decides
// where a pair goes, so buckets and enumeration order stay those of the key hash, but a lookup skips
// the pairs of its chain whose fingerprint differs without calling isEqual: that matters when the key
// hash gives many keys the very same value. Such a table also indexes its nodes by both hashes once it
// holds 32 pairs, so lookups need not walk those chains at all. Equal keys must have equal
// fingerprints.
using KeyFingerprint = uint32_t (*)(const void* key);
_TnMapTable* createMapTableWithFingerprint(_TnMapTableKeyCallBacks keyCallBacks,
                                           _TnMapTableValueCallBacks valueCallBacks, uint32_t capacity,
                                           KeyFingerprint fingerprint);

// Logs "<function> - <argument> is null" at error level and gives true when pointer is null.
bool isMissing(const void* pointer, const char* function, const char* argument);

// Separate chaining over a prime number of buckets. Node is a plain record with `next` and `hash`
// members; the hash of each element is computed once, on insertion, and kept in its node, so lookups
// skip elements whose hash differs and growth never calls back into the element. Nodes are carved
// from slabs that grow with the table and are reused once removed, so a table costs a few
// allocations rather than one per element. Owned by one table, used by one thread at a time. All
// storage comes from the runtime allocator; the record starts zero-filled.
template <typename Node> struct Chains {
    Node** m_buckets;
    uint32_t m_bucketCount;
    uint32_t m_count;
    Node* m_freeNodes;        // removed nodes, linked through next, handed out again first
    void* m_slabs;            // every slab, linked through its first word
    Node* m_slabCursor;       // the next unused node of the newest slab
    uint32_t m_slabRemaining; // unused nodes left in the newest slab

    // A slab starts with the link to the previous one, padded to keep the nodes aligned.
    static constexpr uint32_t kSlabHeader = alignof(std::max_align_t);
    static constexpr uint32_t kSmallestSlab = 16;
    static constexpr uint32_t kLargestSlab = 4096;

    bool allocate(uint32_t bucketCount) {
        m_buckets = static_cast<Node**>(TnRuntimeCalloc(bucketCount, sizeof(Node*)));
        m_bucketCount = bucketCount;
        m_count = 0;
        return m_buckets != nullptr;
    }

    // Gives back the buckets and every node; the elements must have been released already.
    void releaseStorage() {
        while (m_slabs) {
            void* slab = m_slabs;
            m_slabs = *static_cast<void**>(slab);
            TnRuntimeDeallocate(&slab);
        }
        TnRuntimeDeallocate(&m_buckets);
        m_freeNodes = nullptr;
        m_slabCursor = nullptr;
        m_slabRemaining = 0;
        m_count = 0;
    }

    // A node for a new element (its fields are the caller's to set), or null when memory runs out.
    Node* newNode() {
        if (Node* node = m_freeNodes) {
            m_freeNodes = node->next;
            return node;
        }
        if (m_slabRemaining == 0 && !addSlab())
            return nullptr;
        --m_slabRemaining;
        return m_slabCursor++;
    }

    void recycle(Node* node) {
        node->next = m_freeNodes;
        m_freeNodes = node;
    }

    // Each slab holds about as many nodes as the table already has, so slabs double the capacity
    // until they reach kLargestSlab nodes.
    bool addSlab() {
        uint32_t nodes = m_count < kSmallestSlab ? kSmallestSlab : m_count;
        if (nodes > kLargestSlab)
            nodes = kLargestSlab;
        void* slab = TnRuntimeAllocate(kSlabHeader + nodes * static_cast<uint32_t>(sizeof(Node)));
        if (!slab)
            return false;
        *static_cast<void**>(slab) = m_slabs;
        m_slabs = slab;
        m_slabCursor = reinterpret_cast<Node*>(static_cast<char*>(slab) + kSlabHeader);
        m_slabRemaining = nodes;
        return true;
    }

    // The link that points at the first node of the hash's chain for which matches(node) holds, or
    // null. Returning the link lets the caller unlink without a second walk.
    template <typename Matches> Node** findLink(uint32_t hash, Matches matches) const {
        Node** link = &m_buckets[hash % m_bucketCount];
        for (; *link; link = &(*link)->next) {
            if ((*link)->hash == hash && matches(*link))
                return link;
        }
        return nullptr;
    }

    // Puts a new node at the head of its chain, counts it and grows the bucket array when the load
    // reaches three quarters. Growth that is impossible (too large, or out of memory) keeps the
    // table as it is: it only gets slower.
    void link(Node* node) {
        Node** head = &m_buckets[node->hash % m_bucketCount];
        node->next = *head;
        *head = node;
        ++m_count;
        if (m_count >= (static_cast<uint64_t>(m_bucketCount) * 3 >> 2))
            grow();
    }

    Node* unlink(Node** link) {
        Node* node = *link;
        *link = node->next;
        --m_count;
        return node;
    }

    // Moves every node, old bucket by old bucket and along each chain from its head, to the head of
    // its new chain: the same order a table built by the same insertions would have.
    void grow() {
        const uint32_t grown = hashGrownBucketCount(m_bucketCount);
        if (grown == m_bucketCount)
            return;
        if (grown == 0) {
            TN_LOG_ERROR("TnHashTable - cannot grow beyond %u buckets\n", m_bucketCount);
            return;
        }
        auto** buckets = static_cast<Node**>(TnRuntimeCalloc(grown, sizeof(Node*)));
        if (!buckets)
            return;
        for (uint32_t i = 0; i < m_bucketCount; ++i) {
            for (Node* node = m_buckets[i]; node;) {
                Node* next = node->next;
                Node** head = &buckets[node->hash % grown];
                node->next = *head;
                *head = node;
                node = next;
            }
        }
        TnRuntimeDeallocate(&m_buckets);
        m_buckets = buckets;
        m_bucketCount = grown;
    }

    // Empties the table and hands back all its nodes as one list in enumeration order, so that the
    // caller releases elements while the table already reads as empty.
    Node* detachAll() {
        Node* first = nullptr;
        Node** tail = &first;
        for (uint32_t i = 0; i < m_bucketCount; ++i) {
            if (!m_buckets[i])
                continue;
            *tail = m_buckets[i];
            m_buckets[i] = nullptr;
            while (*tail)
                tail = &(*tail)->next;
        }
        m_count = 0;
        return first;
    }

    // One step of an enumeration: the node after `node` (in bucket `bucket`), or the head of the next
    // non-empty bucket; null at the end, where bucket stays at the last index.
    Node* step(Node* node, int32_t& bucket) const {
        if (node && node->next)
            return node->next;
        for (uint32_t i = static_cast<uint32_t>(bucket + 1); i < m_bucketCount; ++i) {
            if (m_buckets[i]) {
                bucket = static_cast<int32_t>(i);
                return m_buckets[i];
            }
        }
        bucket = static_cast<int32_t>(m_bucketCount) - 1;
        return nullptr;
    }

    // Copies every node of other (same bucket count) into these empty chains, each to the head of the
    // same bucket, so every chain comes out reversed; `adopt` is called on each copy (to retain what it
    // holds). False when a node cannot be allocated: the nodes copied so far stay, for the caller to free.
    template <typename Adopt> bool copyFrom(const Chains& other, Adopt adopt) {
        bool complete = true;
        other.forEach([&](Node* node) {
            Node* twin = complete ? newNode() : nullptr;
            if (!twin) {
                complete = false;
                return;
            }
            *twin = *node;
            adopt(twin);
            Node** head = &m_buckets[twin->hash % m_bucketCount];
            twin->next = *head;
            *head = twin;
            ++m_count;
        });
        return complete;
    }

    // Visits every node in enumeration order; the next node is read before the visit.
    template <typename Visit> void forEach(Visit visit) const {
        for (uint32_t i = 0; i < m_bucketCount; ++i) {
            for (Node* node = m_buckets[i]; node;) {
                Node* next = node->next;
                visit(node);
                node = next;
            }
        }
    }
};

// The building blocks of the ready-made callback records, for either kind of table.
namespace callbacks {

// The address divided by 4 (as a signed 64-bit number, rounding toward zero), taken as 32 bits.
template <typename Table> uint32_t pointerHash(Table*, const void* p) {
    return static_cast<uint32_t>(static_cast<int64_t>(reinterpret_cast<intptr_t>(p)) / 4);
}
template <typename Table> uint32_t integerHash(Table*, const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}
template <typename Table> uint32_t objectHash(Table*, const void* p) {
    return TnHash(p);
}
template <typename Table> uint32_t textHash(Table*, const void* p) {
    const char* text = static_cast<const char*>(p);
    return TnHashBytes(text, static_cast<uint32_t>(strlen(text)));
}
template <typename Table> TnBool identical(Table*, const void* a, const void* b) {
    return a == b ? 1 : 0;
}
template <typename Table> TnBool objectEqual(Table*, const void* a, const void* b) {
    return TnEqual(a, b);
}
template <typename Table> TnBool textEqual(Table*, const void* a, const void* b) {
    return strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0 ? 1 : 0;
}
template <typename Table> void retainObject(Table*, const void* p) {
    (void)TnRetain(p); /* same object */
}
template <typename Table> void releaseObject(Table*, void* p) {
    TnRelease(p);
}
template <typename Table> void freePointer(Table*, void* p) {
    TnRuntimeDeallocate(&p);
}
template <typename Table> TnStringRef describePointer(Table*, const void* p) {
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return TnStringCreateWithCString(text);
}
template <typename Table> TnStringRef describeInteger(Table*, const void* p) {
    char text[32];
    snprintf(text, sizeof text, "%ld", static_cast<long>(reinterpret_cast<intptr_t>(p)));
    return TnStringCreateWithCString(text);
}
template <typename Table> TnStringRef describeObject(Table*, const void* p) {
    return TnCopyDescription(p);
}

} // namespace callbacks

} // namespace tn
