// SPDX-License-Identifier: MIT
// Hash and map tables: bucket counts and growth, insertion and replacement with their retains and
// releases, the ready-made callbacks, comparison, copies and enumeration.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnHashTable.h>
#include "Shared/TnHashTableInternal.h"
#include "collection_test_support.h"

namespace {

using namespace testsupport;

// Packs a number into a pointer-sized item without allocating anything. The result must never be
// dereferenced, so it suits only the integer callbacks and tests that treat an item as a bare
// address. Avoid 0: it becomes the null pointer, which TnHashGet and TnMapGet also return for a
// missing entry.
const void* asItem(uintptr_t n) {
    return reinterpret_cast<const void*>(n);
}

// ---- Bucket counts: creation, growth, and the limits that keep them from wrapping.

struct CapacityCase {
    const char* name;
    uint32_t capacity;
    uint32_t buckets; // 0: the table is refused
};

class BucketCount : public ::testing::TestWithParam<CapacityCase> {};

// Checks the rule function first, then confirms that both kinds of table really use it. A refused
// capacity has 0 expected buckets, so it does not take the early return and goes on to show that
// both creation calls give null.
TEST_P(BucketCount, FollowsTheRequestedCapacity) {
    const CapacityCase& c = GetParam();
    EXPECT_EQ(tn::hashBucketCountForCapacity(c.capacity), c.buckets);
    if (c.buckets > 1000)
        return; // large tables are checked by the rule alone, without allocating them
    _TnHashTable* hash = TnCreateHashTable(TnIntHashCallBacks, c.capacity);
    _TnMapTable* map = TnCreateMapTable(TnIntMapKeyCallBacks, TnIntMapValueCallBacks, c.capacity);
    if (c.buckets == 0) {
        EXPECT_EQ(hash, nullptr);
        EXPECT_EQ(map, nullptr);
        return;
    }
    // Stops the test here if either table is missing, because the bucket count queries below need
    // both.
    ASSERT_TRUE(hash && map);
    EXPECT_EQ(tn::hashTableBucketCount(hash), c.buckets);
    EXPECT_EQ(tn::mapTableBucketCount(map), c.buckets);
    TnFreeHashTable(hash);
    TnFreeMapTable(map);
}

// The rows cover both sides of each boundary. Capacity 0 selects the default of 13, primes are
// kept, and other numbers rise to the next prime, as 4 to 5 and 14 to 17. Capacities 1 and 2 are
// kept as they are. At the upper end kHashMaxBucketCount is still accepted, while one more is
// refused rather than reduced to the limit.
INSTANTIATE_TEST_SUITE_P(
    Creation, BucketCount,
    ::testing::Values(CapacityCase{"ZeroGivesThirteen", 0, 13}, CapacityCase{"OneKept", 1, 1},
                      CapacityCase{"TwoKept", 2, 2}, CapacityCase{"ThreeKept", 3, 3},
                      CapacityCase{"FourToFive", 4, 5}, CapacityCase{"PrimeKept", 13, 13},
                      CapacityCase{"FourteenToSeventeen", 14, 17},
                      CapacityCase{"LargestPrimeKept", tn::kHashMaxBucketCount, tn::kHashMaxBucketCount},
                      CapacityCase{"PastLargestRefused", tn::kHashMaxBucketCount + 1, 0},
                      CapacityCase{"MaximumRefused", UINT32_MAX, 0}),
    RowName());

TEST(HashTable, PrimeRules) {
    // The argument and result are 64 bits wide because the last row needs it: the next prime after
    // UINT32_MAX is 4294967311, which would wrap in 32 bits. An odd prime maps to itself, as 23
    // does, yet 2 gives 3. That is why a table created with capacity 2 and its two buckets cannot
    // be explained by nextPrime alone.
    const struct {
        uint64_t n;
        uint64_t prime;
    } primes[] = {{0, 1}, {1, 1}, {2, 3}, {4, 5}, {14, 17}, {22, 23}, {23, 23}, {UINT32_MAX, 4294967311ull}};
    for (const auto& c : primes)
        EXPECT_EQ(tn::nextPrime(c.n), c.prime) << c.n;

    // The small rows fit taking four thirds of the count, dropping the fraction and passing the
    // result to nextPrime. So 13 gives 17.3, then 17, which is prime; 17 gives 22.6, then 22, then
    // 23; 2 gives 2.6, then 2, then 3. One bucket stays at one. A result of 0 means there is no
    // larger permitted size, which covers counts close to the limit, at it and beyond it.
    const struct {
        uint32_t buckets;
        uint32_t grown;
    } growth[] = {{1, 1},
                  {2, 3},
                  {13, 17},
                  {17, 23},
                  {tn::kHashMaxBucketCount / 4 * 3, tn::kHashMaxBucketCount},
                  {tn::kHashMaxBucketCount - 100, 0},
                  {tn::kHashMaxBucketCount, 0},
                  {UINT32_MAX, 0}};
    for (const auto& c : growth)
        EXPECT_EQ(tn::hashGrownBucketCount(c.buckets), c.grown) << c.buckets;
}

// A starting capacity, the number of distinct items to insert, and the bucket count expected once
// the last one is in.
struct GrowthCase {
    const char* name;
    uint32_t capacity;
    uintptr_t items;
    uint32_t buckets;
};

class Growth : public ::testing::TestWithParam<GrowthCase> {};

// Fills a hash table and a map table with the same keys, so both must grow at the same moments.
// The lookups afterwards matter as much as the bucket counts: growing moves entries to other
// buckets, and an entry left in its old one would no longer be found.
TEST_P(Growth, AtThreeQuartersLoad) {
    const GrowthCase& c = GetParam();
    _TnHashTable* hash = TnCreateHashTable(TnIntHashCallBacks, c.capacity);
    _TnMapTable* map = TnCreateMapTable(TnIntMapKeyCallBacks, TnIntMapValueCallBacks, c.capacity);
    for (uintptr_t i = 1; i <= c.items; ++i) {
        TnHashInsert(hash, asItem(i));
        // The value differs from its key, so a lookup that returned the key by mistake would fail
        // the check below.
        TnMapInsert(map, asItem(i), asItem(i * 10));
    }
    EXPECT_EQ(tn::hashTableBucketCount(hash), c.buckets);
    EXPECT_EQ(tn::mapTableBucketCount(map), c.buckets);
    EXPECT_EQ(TnCountHashTable(hash), c.items);
    for (uintptr_t i = 1; i <= c.items; ++i) {
        EXPECT_EQ(TnHashGet(hash, asItem(i)), asItem(i));
        EXPECT_EQ(TnMapGet(map, asItem(i)), asItem(i * 10));
    }
    TnFreeHashTable(hash);
    TnFreeMapTable(map);
}

// The thresholds are three quarters of the bucket count with the fraction dropped. For 13 buckets
// that is 9, so eight items fit and the ninth brings 17. For 17 buckets it is 12, so the eleventh
// item changes nothing and the twelfth brings 23. A table created with one bucket keeps it, so its
// 50 items share a single chain and must still all be found.
INSTANTIATE_TEST_SUITE_P(Load, Growth,
                         ::testing::Values(GrowthCase{"EightFitThirteen", 0, 8, 13},
                                           GrowthCase{"NinthGrowsToSeventeen", 0, 9, 17},
                                           GrowthCase{"EleventhStaysSeventeen", 0, 11, 17},
                                           GrowthCase{"TwelfthGrowsToTwentyThree", 0, 12, 23},
                                           GrowthCase{"ManyItems", 0, 5000, 8731},
                                           GrowthCase{"SingleBucketNeverGrows", 1, 50, 1}),
                         RowName());

// ---- Hash-table insertion semantics and ownership.

class ObjectTables : public ::testing::Test {
  protected:
    void SetUp() override {
        m_hash = TnCreateHashTable(TnObjectHashCallBacks, 0);
        m_map = TnCreateMapTable(TnObjectMapKeyCallBacks, TnObjectMapValueCallBacks, 0);
    }
    void TearDown() override {
        TnFreeHashTable(m_hash);
        TnFreeMapTable(m_map);
    }
    _TnHashTable* m_hash = nullptr;
    _TnMapTable* m_map = nullptr;
};

// Follows the reference counts through each kind of insertion. A count of 1 means that only the
// test's own handle remains, and 2 means that the table holds the object as well. The objects a
// and equalToA are separate but equal, so pointer comparisons reveal which of them is stored.
TEST_F(ObjectTables, HashInsertKeepsOneEqualItem) {
    Object a = makeValue(1), equalToA = makeValue(1), b = makeValue(2);
    TnHashInsert(m_hash, a.get());
    TnHashInsert(m_hash, a.get()); // the same object: nothing happens
    EXPECT_EQ(TnCountHashTable(m_hash), 1u);
    EXPECT_EQ(refCount(a.get()), 2u);

    TnHashInsert(m_hash, equalToA.get()); // an equal object takes the place of the stored one
    EXPECT_EQ(TnCountHashTable(m_hash), 1u);
    EXPECT_EQ(TnHashGet(m_hash, a.get()), equalToA.get());
    EXPECT_EQ(refCount(a.get()), 1u);
    EXPECT_EQ(refCount(equalToA.get()), 2u);

    // The return value tells the two outcomes apart: the item already stored when an equal one
    // exists, or null when the argument was inserted. After these two calls the table therefore
    // holds equalToA and b.
    EXPECT_EQ(TnHashInsertIfAbsent(m_hash, a.get()), equalToA.get());
    EXPECT_EQ(TnHashInsertIfAbsent(m_hash, b.get()), nullptr);
    TnHashInsertKnownAbsent(m_hash, a.get()); // reported, nothing changes
    EXPECT_EQ(TnHashGet(m_hash, a.get()), equalToA.get());
    EXPECT_EQ(TnCountHashTable(m_hash), 2u);

    // Removal goes by equality, so passing a takes out the stored equalToA, and it is equalToA
    // whose reference is released.
    TnHashRemove(m_hash, a.get());
    EXPECT_EQ(refCount(equalToA.get()), 1u);
    EXPECT_EQ(TnHashGet(m_hash, a.get()), nullptr);
    TnHashRemove(m_hash, a.get()); // absent: nothing
    // The object b is still stored here, so its count falling to 1 shows that a reset releases the
    // items that are left.
    TnResetHashTable(m_hash);
    EXPECT_EQ(refCount(b.get()), 1u);
    EXPECT_EQ(TnCountHashTable(m_hash), 0u);
}

// Replacing an entry swaps the key as well as the value. The count stays at one, both old objects
// lose the table's reference, and both new ones gain exactly one.
TEST_F(ObjectTables, MapInsertReplacesKeyAndValueOnce) {
    Object key = makeValue(1), equalKey = makeValue(1), first = makeValue(10), second = makeValue(20);
    TnMapInsert(m_map, key.get(), first.get());
    TnMapInsert(m_map, key.get(), first.get()); // the same pair: no extra references
    EXPECT_EQ(refCount(key.get()), 2u);
    EXPECT_EQ(refCount(first.get()), 2u);

    TnMapInsert(m_map, equalKey.get(), second.get());
    EXPECT_EQ(TnCountMapTable(m_map), 1u);
    EXPECT_EQ(refCount(key.get()), 1u);
    EXPECT_EQ(refCount(first.get()), 1u);
    EXPECT_EQ(refCount(equalKey.get()), 2u);
    EXPECT_EQ(refCount(second.get()), 2u);
    void* storedKey = nullptr;
    void* storedValue = nullptr;
    // The lookup uses the old key, but the out parameter must deliver the key object that is
    // actually stored. This is the way to get at the stored key when it is equal to the probe
    // without being the same object.
    ASSERT_TRUE(TnMapMember(m_map, key.get(), &storedKey, &storedValue));
    EXPECT_EQ(storedKey, equalKey.get());
    EXPECT_EQ(storedValue, second.get());

    // For a key that is already present the result is the stored key, not the stored value, and
    // neither the key nor the value is replaced.
    EXPECT_EQ(TnMapInsertIfAbsent(m_map, key.get(), first.get()), equalKey.get());
    TnMapInsertKnownAbsent(m_map, key.get(), first.get());
    EXPECT_EQ(TnMapGet(m_map, key.get()), second.get());

    TnMapRemove(m_map, key.get());
    EXPECT_EQ(TnCountMapTable(m_map), 0u);
    EXPECT_EQ(refCount(equalKey.get()), 1u);
    EXPECT_EQ(refCount(second.get()), 1u);
    // Both out parameters may be null when only the presence of the key matters.
    EXPECT_FALSE(TnMapMember(m_map, key.get(), nullptr, nullptr));
}

// Each set of key callbacks has one pointer value that cannot serve as a key. Insertion with that
// value leaves the table unchanged and lookup finds nothing. The object table must refuse before
// it touches the value, since the address of an int is no object that could be retained.
TEST(MapTable, NotAKeyMarkerIsRefused) {
    int value = 0;
    _TnMapTable* objects = TnCreateMapTable(TnObjectMapKeyCallBacks, TnObjectMapValueCallBacks, 0);
    TnMapInsert(objects, nullptr, &value);
    // Null is also what a successful insertion returns, so only the count below proves that
    // nothing was stored.
    EXPECT_EQ(TnMapInsertIfAbsent(objects, nullptr, &value), nullptr);
    EXPECT_EQ(TnCountMapTable(objects), 0u);
    EXPECT_EQ(TnMapGet(objects, nullptr), nullptr);
    TnFreeMapTable(objects);

    // Pointer keys "or null" take the null pointer as a key and refuse 1 instead.
    _TnMapTable* pointers =
        TnCreateMapTable(TnNonOwnedPointerOrNullMapKeyCallBacks, TnNonOwnedPointerMapValueCallBacks, 0);
    TnMapInsert(pointers, nullptr, &value);
    TnMapInsert(pointers, asItem(1), &value);
    EXPECT_EQ(TnCountMapTable(pointers), 1u);
    EXPECT_EQ(TnMapGet(pointers, nullptr), &value);
    EXPECT_EQ(TnMapGet(pointers, asItem(1)), nullptr);
    TnMapRemove(pointers, nullptr);
    EXPECT_EQ(TnCountMapTable(pointers), 0u);
    TnFreeMapTable(pointers);
}

// ---- Owned raw pointers are found by address and freed exactly once (ASan checks both).

struct OwnedCase {
    const char* name;
    const _TnHashTableCallBacks* callBacks;
};

class OwnedPointers : public ::testing::TestWithParam<OwnedCase> {};

// The checks cover lookup and counts, while correct freeing shows only under a memory checker. The
// vector keeps bare addresses and owns nothing: each block belongs to the table from its insertion
// on, so the test must not free any itself.
TEST_P(OwnedPointers, AreFoundByAddressAndFreedOnce) {
    _TnHashTable* table = TnCreateHashTable(*GetParam().callBacks, 0);
    std::vector<void*> blocks;
    for (int i = 0; i < 20; ++i) {
        blocks.push_back(TnRuntimeAllocate(16));
        TnHashInsert(table, blocks.back());
    }
    // Inserting the stored pointer again must not count as a replacement. Releasing the old item
    // would free the very block the table goes on holding.
    TnHashInsert(table, blocks[0]); // again: neither duplicated nor freed
    EXPECT_EQ(TnCountHashTable(table), 20u);
    for (void* block : blocks)
        EXPECT_EQ(TnHashGet(table, block), block);
    TnHashRemove(table, blocks[1]); // freed here
    EXPECT_EQ(TnCountHashTable(table), 19u);
    TnFreeHashTable(table); // frees the other 19
}

INSTANTIATE_TEST_SUITE_P(CallBacks, OwnedPointers,
                         ::testing::Values(OwnedCase{"OwnedPointer", &TnOwnedPointerHashCallBacks},
                                           OwnedCase{"PointerToStruct", &TnPointerToStructHashCallBacks}),
                         RowName());

// Five blocks are allocated and each must be freed once: the first value on replacement, the key
// and second value on removal, and the last pair with the table. The second insertion passes the
// same key pointer, so the key must survive while its value is exchanged.
TEST(MapTable, OwnedPointerKeysAndValuesAreFreedOnce) {
    _TnMapTable* table = TnCreateMapTable(TnOwnedPointerMapKeyCallBacks, TnOwnedPointerMapValueCallBacks, 0);
    void* key = TnRuntimeAllocate(8);
    TnMapInsert(table, key, TnRuntimeAllocate(8));
    TnMapInsert(table, key, TnRuntimeAllocate(8)); // the first value is freed
    TnMapInsert(table, TnRuntimeAllocate(8), TnRuntimeAllocate(8));
    EXPECT_EQ(TnCountMapTable(table), 2u);
    TnMapRemove(table, key); // frees key and value
    EXPECT_EQ(TnCountMapTable(table), 1u);
    TnFreeMapTable(table);
}

TEST(MapTable, TextKeysMatchByContent) {
    _TnMapTable* table = TnCreateMapTable(TnNonOwnedCStringMapKeyCallBacks, TnIntMapValueCallBacks, 0);
    // Separate arrays guarantee different addresses for the same text, which two equal string
    // literals would not, as a compiler may merge them. The table does not own its keys, so the
    // arrays must stay alive as long as it uses them.
    char stored[] = "colour";
    char probe[] = "colour";
    char empty[] = "";
    TnMapInsert(table, stored, asItem(7));
    TnMapInsert(table, empty, asItem(8));
    EXPECT_EQ(TnMapGet(table, probe), asItem(7));
    EXPECT_EQ(TnMapGet(table, ""), asItem(8));
    EXPECT_EQ(TnMapGet(table, "color"), nullptr);
    TnFreeMapTable(table);
}

// ---- Comparison: the same contents, whatever the bucket counts.

TEST(HashTable, CompareNeedsTheSameItems) {
    _TnHashTable* small = TnCreateHashTable(TnIntHashCallBacks, 0);
    _TnHashTable* large = TnCreateHashTable(TnIntHashCallBacks, 101);
    EXPECT_TRUE(TnCompareHashTables(small, large)); // both empty
    TnHashInsert(large, asItem(5));
    // Asked in both directions, because looking up each item of the empty table in the other would
    // find nothing missing.
    EXPECT_FALSE(TnCompareHashTables(small, large));
    EXPECT_FALSE(TnCompareHashTables(large, small));
    TnHashInsert(small, asItem(5));
    EXPECT_TRUE(TnCompareHashTables(small, large));
    // Both tables now hold two items, 5 and 6 against 5 and 7, so equal counts are not enough.
    TnHashInsert(small, asItem(6));
    TnHashInsert(large, asItem(7));
    EXPECT_FALSE(TnCompareHashTables(small, large));
    TnFreeHashTable(small);
    TnFreeHashTable(large);
}

// Values are compared by identity, even though the value callbacks are those for objects. The
// value equalValue has the same content as value and still makes the maps differ; once right
// stores value itself, they match.
TEST(MapTable, CompareNeedsTheVerySameValues) {
    Object key = makeValue(1), value = makeValue(10), equalValue = makeValue(10);
    _TnMapTable* left = TnCreateMapTable(TnObjectMapKeyCallBacks, TnObjectMapValueCallBacks, 0);
    _TnMapTable* right = TnCreateMapTable(TnObjectMapKeyCallBacks, TnObjectMapValueCallBacks, 50);
    TnMapInsert(left, key.get(), value.get());
    EXPECT_FALSE(TnCompareMapTables(right, left)); // an empty table is not equal to a full one
    TnMapInsert(right, key.get(), equalValue.get());
    EXPECT_FALSE(TnCompareMapTables(left, right));
    TnMapInsert(right, key.get(), value.get());
    EXPECT_TRUE(TnCompareMapTables(left, right));
    EXPECT_TRUE(TnCompareMapTables(right, left));
    TnFreeMapTable(left);
    TnFreeMapTable(right);
}

// ---- Enumeration and copies.

std::vector<uintptr_t> enumerate(_TnHashTable* table) {
    std::vector<uintptr_t> items;
    _TnHashEnumerator enumerator = TnEnumerateHashTable(table);
    while (void* item = TnNextHashEnumeratorItem(&enumerator))
        items.push_back(reinterpret_cast<uintptr_t>(item));
    EXPECT_EQ(TnNextHashEnumeratorItem(&enumerator), nullptr); // stays at the end
    return items;
}

// Pins down the exact order, which follows from the bucket number and from new items going to the
// head of their chain. A change to the hash, the default bucket count or the insertion point would
// show up here.
TEST(HashTable, EnumeratesEveryItemOnceInBucketOrder) {
    _TnHashTable* table = TnCreateHashTable(TnIntHashCallBacks, 0);
    EXPECT_TRUE(enumerate(table).empty());
    // 13 buckets: 1 and 14 share bucket 1 (14 at the head, inserted last), 3 is alone in bucket 3.
    for (uintptr_t item : {3, 1, 14})
        TnHashInsert(table, asItem(item));
    EXPECT_EQ(enumerate(table), (std::vector<uintptr_t>{14, 1, 3}));

    _TnHashTable* copy = TnCopyHashTableWithZone(table, nullptr);
    EXPECT_EQ(tn::hashTableBucketCount(copy), 13u);
    // The copy is filled in enumeration order, 14 and then 1, and each goes to the head of its
    // chain, so 1 ends up in front. Comparison ignores this difference.
    EXPECT_EQ(enumerate(copy), (std::vector<uintptr_t>{1, 14, 3})); // each chain reversed
    EXPECT_TRUE(TnCompareHashTables(table, copy));
    TnFreeHashTable(copy);

    // Adds 300 items to the three already there, enough to make the table grow several times. The
    // order is no longer predicted; the set only proves that none of the 303 items comes up twice.
    for (uintptr_t item = 100; item < 400; ++item)
        TnHashInsert(table, asItem(item));
    std::vector<uintptr_t> items = enumerate(table);
    EXPECT_EQ(items.size(), 303u);
    EXPECT_EQ(std::set<uintptr_t>(items.begin(), items.end()).size(), 303u);
    TnFreeHashTable(table);
}

// The key array, the value array and the pair enumerator must all walk the table in the same
// order, so that index i means the same entry in each.
TEST(MapTable, EnumerationAndArraysAgree) {
    _TnMapTable* table = TnCreateMapTable(TnObjectMapKeyCallBacks, TnObjectMapValueCallBacks, 0);
    TnMapEnumerator none = TnEnumerateMapTable(table);
    EXPECT_FALSE(TnNextMapEnumeratorPair(&none, nullptr, nullptr));
    for (int i = 0; i < 30; ++i)
        TnMapInsert(table, makeValue(i).get(), makeValue(i * 100).get());

    // The array functions return a reference that the caller has to release. Adopting takes it
    // over without adding another.
    auto keys = tn::Retained<TnArrayRef>::adopt(TnAllMapTableKeys(table));
    auto values = tn::Retained<TnArrayRef>::adopt(TnAllMapTableValues(table));
    ASSERT_EQ(TnArrayGetCount(keys.get()), 30u);
    ASSERT_EQ(TnArrayGetCount(values.get()), 30u);
    TnMapEnumerator pairs = TnEnumerateMapTable(table);
    void* key = nullptr;
    void* value = nullptr;
    for (uint32_t i = 0; TnNextMapEnumeratorPair(&pairs, &key, &value); ++i) {
        EXPECT_EQ(key, TnArrayGetValueAtIndex(keys.get(), i));
        EXPECT_EQ(value, TnArrayGetValueAtIndex(values.get(), i));
        EXPECT_EQ(valueOf(value), valueOf(key) * 100);
    }

    _TnMapTable* copy = TnCopyMapTableWithZone(table, nullptr);
    EXPECT_TRUE(TnCompareMapTables(table, copy));
    // The variable key still holds the last pair's key, so this relies on the final, failing
    // enumerator call leaving it in place. The handle from makeValue is long gone and does not
    // count.
    EXPECT_EQ(refCount(key), 3u); // the table, the key array and the copy
    TnFreeMapTable(table);
    EXPECT_EQ(refCount(key), 2u);
    TnFreeMapTable(copy);
}

// The table only borrows its objects, so the counts stay at 1 after insertion and the handles must
// keep the objects alive. The array made from the table does retain them, which raises the count
// to 2.
TEST(HashTable, AllObjectsHoldsTheItems) {
    _TnHashTable* table = TnCreateHashTable(TnNonRetainedObjectHashCallBacks, 0);
    Object a = makeValue(1), b = makeValue(2);
    TnHashInsert(table, a.get());
    TnHashInsert(table, b.get());
    EXPECT_EQ(refCount(a.get()), 1u); // not retained by the table
    auto all = tn::Retained<TnArrayRef>::adopt(TnAllHashTableObjects(table));
    EXPECT_EQ(TnArrayGetCount(all.get()), 2u);
    EXPECT_TRUE(TnArrayContainsValue(all.get(), a.get()));
    EXPECT_EQ(refCount(a.get()), 2u);
    TnFreeHashTable(table);
}

// The text lists entries in enumeration order, so 14 precedes 1 although it was inserted later.
// Each item is followed by a space and each pair by a newline, including the last one.
TEST(HashTable, StringFormsFollowEnumerationOrder) {
    _TnHashTable* hash = TnCreateHashTable(TnIntHashCallBacks, 0);
    for (uintptr_t item : {3, 1, 14})
        TnHashInsert(hash, asItem(item));
    auto hashText = tn::Retained<TnStringRef>::adopt(TnStringFromHashTable(hash));
    EXPECT_STREQ(TnStringGetCString(hashText.get()), "14 1 3 ");
    TnFreeHashTable(hash);

    // Keys and values are each described by their own callbacks: object keys, integer values.
    Object one = makeValue(1), fourteen = makeValue(14);
    _TnMapTable* map = TnCreateMapTable(TnObjectMapKeyCallBacks, TnIntMapValueCallBacks, 0);
    TnMapInsert(map, one.get(), asItem(7));
    TnMapInsert(map, fourteen.get(), asItem(8));
    auto mapText = tn::Retained<TnStringRef>::adopt(TnStringFromMapTable(map));
    EXPECT_STREQ(TnStringGetCString(mapText.get()), "14=8\n1=7\n");
    TnFreeMapTable(map);
}

// A release callback that reaches back into the table during a reset finds it already empty.
uint32_t s_countSeenByRelease = UINT32_MAX;
void countingRelease(_TnHashTable* table, void*) {
    s_countSeenByRelease = TnCountHashTable(table);
}

// Replaces only the release callback, in a local copy of the integer set, so other tests keep the
// unchanged global. The table must drop its count before it calls release, otherwise a callback
// that queries the table would see items already on their way out.
TEST(HashTable, ReleaseCallbacksSeeTheTableAlreadyEmptied) {
    _TnHashTableCallBacks callBacks = TnIntHashCallBacks;
    callBacks.release = countingRelease;
    _TnHashTable* table = TnCreateHashTable(callBacks, 0);
    for (uintptr_t i = 1; i <= 5; ++i)
        TnHashInsert(table, asItem(i));
    TnResetHashTable(table);
    EXPECT_EQ(s_countSeenByRelease, 0u);
    // The table remains usable after a reset. Removing its single item must likewise lower the
    // count first: calling release earlier would record 1.
    TnHashInsert(table, asItem(9));
    TnHashRemove(table, asItem(9));
    EXPECT_EQ(s_countSeenByRelease, 0u);
    TnFreeHashTable(table);
}

// Missing callbacks fall back to pointer hash and identity.
TEST(HashTable, MissingCallbacksUsePointerIdentity) {
    _TnHashTable* table = TnCreateHashTable(_TnHashTableCallBacks{}, 0);
    // Both variables hold 0, so only their addresses can tell them apart.
    int a = 0, b = 0;
    TnHashInsert(table, &a);
    EXPECT_EQ(TnHashGet(table, &a), &a);
    EXPECT_EQ(TnHashGet(table, &b), nullptr);
    TnFreeHashTable(table);
}

// Each function must accept a null table: queries give null, zero or false, and the modifying
// calls simply return. Two null tables do not compare as equal.
TEST(HashTable, NullArgumentsGiveNeutralResults) {
    int item = 0;
    EXPECT_EQ(TnHashGet(nullptr, &item), nullptr);
    EXPECT_EQ(TnCountHashTable(nullptr), 0u);
    EXPECT_EQ(TnAllHashTableObjects(nullptr), nullptr);
    EXPECT_EQ(TnCopyHashTableWithZone(nullptr, nullptr), nullptr);
    EXPECT_EQ(TnHashInsertIfAbsent(nullptr, &item), nullptr);
    EXPECT_FALSE(TnCompareHashTables(nullptr, nullptr));
    EXPECT_EQ(TnStringFromHashTable(nullptr), nullptr);
    TnHashInsert(nullptr, &item);
    TnHashInsertKnownAbsent(nullptr, &item);
    TnHashRemove(nullptr, &item);
    TnResetHashTable(nullptr);
    TnFreeHashTable(nullptr);
    // Enumerating a null table gives an enumerator that is valid to use and is at its end from the
    // start.
    _TnHashEnumerator noTable = TnEnumerateHashTable(nullptr);
    EXPECT_EQ(TnNextHashEnumeratorItem(&noTable), nullptr);
    EXPECT_EQ(TnNextHashEnumeratorItem(nullptr), nullptr);

    // With a real table the null item is refused instead. The count is what proves it, since a
    // lookup of null would return null either way.
    _TnHashTable* table = TnCreateHashTable(TnNonOwnedPointerHashCallBacks, 0);
    TnHashInsert(table, nullptr);
    EXPECT_EQ(TnHashInsertIfAbsent(table, nullptr), nullptr);
    EXPECT_EQ(TnHashGet(table, nullptr), nullptr);
    EXPECT_EQ(TnCountHashTable(table), 0u);
    TnFreeHashTable(table);

    EXPECT_EQ(TnMapGet(nullptr, &item), nullptr);
    EXPECT_FALSE(TnMapMember(nullptr, &item, nullptr, nullptr));
    EXPECT_EQ(TnCountMapTable(nullptr), 0u);
    EXPECT_EQ(TnAllMapTableKeys(nullptr), nullptr);
    EXPECT_EQ(TnAllMapTableValues(nullptr), nullptr);
    EXPECT_EQ(TnCopyMapTableWithZone(nullptr, nullptr), nullptr);
    EXPECT_EQ(TnMapInsertIfAbsent(nullptr, &item, &item), nullptr);
    EXPECT_FALSE(TnCompareMapTables(nullptr, nullptr));
    EXPECT_EQ(TnStringFromMapTable(nullptr), nullptr);
    TnMapInsert(nullptr, &item, &item);
    TnMapInsertKnownAbsent(nullptr, &item, &item);
    TnMapRemove(nullptr, &item);
    TnResetMapTable(nullptr);
    TnFreeMapTable(nullptr);
    TnMapEnumerator noMap = TnEnumerateMapTable(nullptr);
    EXPECT_FALSE(TnNextMapEnumeratorPair(&noMap, nullptr, nullptr));

    _TnMapTable* map =
        TnCreateMapTable(TnNonOwnedPointerMapKeyCallBacks, TnNonOwnedPointerMapValueCallBacks, 0);
    // TnMapGet reports a missing key as null, so a stored null value would look the same to its
    // callers.
    TnMapInsert(map, &item, nullptr); // null values are refused
    EXPECT_EQ(TnCountMapTable(map), 0u);
    TnFreeMapTable(map);
}

} // namespace
