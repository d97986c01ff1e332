// SPDX-License-Identifier: MIT
// Arrays: indices and bounds, ownership of elements, equality search, ordering, copies and callbacks
// that change the array they are called from.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnNumber.h>
#include "Shared/TnArrayInternal.h"
#include "Shared/TnCast.h"
#include "collection_test_support.h"

namespace {

using namespace testsupport;

using Array = tn::Retained<TnArrayRef>;

// The returned handle owns the one reference from the create call, and every append adds a
// reference of the array's own. Values passed as temporaries are therefore held by the array alone
// once the calling statement ends, which several tests below rely on to make a removal destroy the
// element.
Array arrayOf(const std::vector<Object>& values) {
    auto array = Array::adopt(TnArrayCreate());
    for (const Object& value : values)
        TnArrayAppendValue(array.get(), value.get());
    return array;
}

// Turns the elements into plain ints, so that a failed expectation prints readable numbers instead
// of pointers. The count is read again on each turn, and the index stays below it.
std::vector<int> contents(TnArrayRef array) {
    std::vector<int> values;
    for (uint32_t i = 0; i < TnArrayGetCount(array); ++i)
        values.push_back(valueOf(TnArrayGetValueAtIndex(array, i)));
    return values;
}

// ---- Indices: every out-of-range index is ignored, never a fault.

struct IndexCase {
    const char* name;
    // One signature for insert, set and remove lets a single table drive all three operations.
    void (*operation)(TnArrayRef array, uint32_t index, TnTypeRef value);
    uint32_t index;
    std::vector<int> expected; // starting from [1, 2, 3], the value is 9
};

class ArrayIndex : public ::testing::TestWithParam<IndexCase> {};

// The handle nine owns one reference, so the expected count is 1 plus the number of 9s in the row.
// InsertInMiddle ends as [1, 2, 9, 3] and needs 2; InsertPastCountIgnored ends as [1, 2, 3] and
// needs 1. An operation that retained the value before turning the index down would leave 2 there
// and fail, even though the contents look right.
TEST_P(ArrayIndex, ChangesOnlyInRange) {
    const IndexCase& c = GetParam();
    Object a = makeValue(1), b = makeValue(2), d = makeValue(3), nine = makeValue(9);
    Array array = arrayOf({a, b, d});
    c.operation(array.get(), c.index, nine.get());
    EXPECT_EQ(contents(array.get()), c.expected);
    // Whatever happened, the array holds exactly one reference per occurrence of 9.
    EXPECT_EQ(refCount(nine.get()),
              1u + static_cast<uint32_t>(std::count(c.expected.begin(), c.expected.end(), 9)));
}

void insert(TnArrayRef array, uint32_t index, TnTypeRef value) {
    TnArrayInsertValueAtIndex(array, index, value);
}
void set(TnArrayRef array, uint32_t index, TnTypeRef value) {
    TnArraySetValueAtIndex(array, index, value);
}
// The value is left unnamed because removal has no use for it; the parameter is there only to fit
// the table's function pointer.
void removeAt(TnArrayRef array, uint32_t index, TnTypeRef) {
    TnArrayRemoveValueAtIndex(array, index);
}

// With three elements, insert accepts indices 0 to 3, as inserting at the count appends, while set
// and remove accept only 0 to 2. The UINT32_MAX rows catch a bounds check that adds one to the
// index: the sum wraps to 0 and would pass as in range.
INSTANTIATE_TEST_SUITE_P(
    Bounds, ArrayIndex,
    ::testing::Values(IndexCase{"InsertAtFront", insert, 0, {9, 1, 2, 3}},
                      IndexCase{"InsertInMiddle", insert, 2, {1, 2, 9, 3}},
                      IndexCase{"InsertAtCountAppends", insert, 3, {1, 2, 3, 9}},
                      IndexCase{"InsertPastCountIgnored", insert, 4, {1, 2, 3}},
                      IndexCase{"InsertAtMaxIndexIgnored", insert, UINT32_MAX, {1, 2, 3}},
                      IndexCase{"SetLast", set, 2, {1, 2, 9}},
                      IndexCase{"SetAtCountIgnored", set, 3, {1, 2, 3}},
                      IndexCase{"RemoveFirst", removeAt, 0, {2, 3}},
                      IndexCase{"RemoveLast", removeAt, 2, {1, 2}},
                      IndexCase{"RemoveAtCountIgnored", removeAt, 3, {1, 2, 3}},
                      IndexCase{"RemoveAtMaxIndexIgnored", removeAt, UINT32_MAX, {1, 2, 3}}),
    RowName());

TEST(Array, GetValueOutOfRangeIsNull) {
    Object a = makeValue(1);
    Array array = arrayOf({a});
    // Compares pointers, not values: the getter must hand back the very object that was stored.
    EXPECT_EQ(TnArrayGetValueAtIndex(array.get(), 0), a.get());
    EXPECT_EQ(TnArrayGetValueAtIndex(array.get(), 1), nullptr);
    EXPECT_EQ(TnArrayGetValueAtIndex(array.get(), UINT32_MAX), nullptr);
}

// Null arrays, objects of another class and values that are not runtime objects give the neutral
// result and change nothing.
TEST(Array, BadArgumentsGiveNeutralResults) {
    Object a = makeValue(1);
    auto notAnArray = tn::Retained<TnDictionaryRef>::adopt(TnDictionaryCreate());
    // A live runtime object of the wrong class, forced into the array type. A null check cannot
    // catch it, so each function has to look at the object's class at run time.
    auto* wrong = reinterpret_cast<TnArrayRef>(notAnArray.get());
    // Ordinary stack memory gives a non-null pointer that is no runtime object, so the element
    // check must do more than compare with null.
    int plainMemory[8] = {};
    for (TnArrayRef bad : {static_cast<TnArrayRef>(nullptr), wrong}) {
        EXPECT_EQ(TnArrayGetCount(bad), 0u);
        EXPECT_EQ(TnArrayGetValueAtIndex(bad, 0), nullptr);
        EXPECT_EQ(TnArrayGetIndexOfValue(bad, a.get()), kTnArrayNotFound);
        EXPECT_FALSE(TnArrayContainsValue(bad, a.get()));
        EXPECT_EQ(TnArrayCreateCopy(bad), nullptr);
        TnArrayAppendValue(bad, a.get());
        TnArrayInsertValueAtIndex(bad, 0, a.get());
        TnArraySetValueAtIndex(bad, 0, a.get());
        TnArrayRemoveValueAtIndex(bad, 0);
        TnArrayRemoveAllValues(bad);
    }
    // Shows that the changing calls above did not write into the dictionary as if it were an
    // array.
    EXPECT_EQ(TnDictionaryGetCount(notAnArray.get()), 0u);

    Array array = arrayOf({a});
    for (TnTypeRef value : {static_cast<TnTypeRef>(nullptr), static_cast<TnTypeRef>(plainMemory)}) {
        TnArrayAppendValue(array.get(), value);
        TnArrayInsertValueAtIndex(array.get(), 0, value);
        TnArraySetValueAtIndex(array.get(), 0, value);
        EXPECT_EQ(TnArrayGetIndexOfValue(array.get(), value), kTnArrayNotFound);
    }
    EXPECT_EQ(contents(array.get()), std::vector<int>{1});
    // One reference for the handle and one for the array: none of the rejected calls may retain,
    // release or replace the element.
    EXPECT_EQ(refCount(a.get()), 2u);
}

// ---- Ownership.

TEST(Array, HoldsOneReferencePerOccurrence) {
    Object a = makeValue(1);
    {
        // The handle's reference plus two occurrences make 3, and the insert makes 4. Removing one
        // occurrence gives 3, setting the element to itself keeps 3, and clearing leaves only the
        // handle's 1.
        Array array = arrayOf({a, a});
        TnArrayInsertValueAtIndex(array.get(), 1, a.get());
        EXPECT_EQ(refCount(a.get()), 4u);
        TnArrayRemoveValueAtIndex(array.get(), 0);
        EXPECT_EQ(refCount(a.get()), 3u);
        TnArraySetValueAtIndex(array.get(), 0, a.get()); // to itself: safe, count unchanged
        EXPECT_EQ(refCount(a.get()), 3u);
        TnArrayRemoveAllValues(array.get());
        EXPECT_EQ(refCount(a.get()), 1u);
        EXPECT_EQ(TnArrayGetCount(array.get()), 0u);
        // Puts an element back after the clearing, so that the end of the scope has a reference to
        // release; without it the last check would pass even if destroying the array released
        // nothing.
        TnArrayAppendValue(array.get(), a.get());
    } // the array's term releases what it still holds
    EXPECT_EQ(refCount(a.get()), 1u);
}

TEST(Array, SetReleasesTheOldElementOnly) {
    // The counter is shared by the tests, so only its difference from this starting value means
    // anything.
    const int termsBefore = s_terms;
    // The temporary handle to 1 is gone when this statement ends, leaving the array as its only
    // owner. Replacing the element must then run its term at once.
    Array array = arrayOf({makeValue(1)});
    Object two = makeValue(2);
    TnArraySetValueAtIndex(array.get(), 0, two.get());
    EXPECT_EQ(s_terms, termsBefore + 1); // the 1 was only held by the array
    EXPECT_EQ(refCount(two.get()), 2u);
}

TEST(Array, AutoreleasedArrayLivesUntilThePoolDrains) {
    Object a = makeValue(1);
    TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
    // This array is autoreleased, so it is kept as a plain pointer: adopting it would release it a
    // second time. The pool has to exist first so that it receives the array, and the pointer must
    // not be used after the pool is released.
    TnArrayRef array = TnArray();
    TnArrayAppendValue(array, a.get());
    EXPECT_EQ(refCount(a.get()), 2u);
    TnRelease(pool);
    EXPECT_EQ(refCount(a.get()), 1u);
}

// ---- Search, order, copy.

TEST(Array, FindsFirstEqualElement) {
    Object one = makeValue(1), two = makeValue(2), otherTwo = makeValue(2), three = makeValue(3);
    // Positions 1 and 2 hold the same object, while the search uses a different object with the
    // same value. The result 1 thus proves both comparison by value and that the first match wins.
    Array array = arrayOf({one, two, two});
    EXPECT_EQ(TnArrayGetIndexOfValue(array.get(), otherTwo.get()), 1u);
    EXPECT_TRUE(TnArrayContainsValue(array.get(), otherTwo.get()));
    EXPECT_EQ(TnArrayGetIndexOfValue(array.get(), three.get()), kTnArrayNotFound);
    EXPECT_FALSE(TnArrayContainsValue(array.get(), three.get()));
    EXPECT_EQ(TnArrayGetIndexOfValue(array.get(), array.get()), kTnArrayNotFound); // other class
}

struct CompareCase {
    const char* name;
    std::vector<int> left;
    std::vector<int> right;
    int32_t expected;
};

class ArrayCompare : public ::testing::TestWithParam<CompareCase> {};

// The count decides before any element is looked at, and TnEqual must agree with a comparison
// result of 0 in every row.
TEST_P(ArrayCompare, CountFirstThenElements) {
    const CompareCase& c = GetParam();
    auto build = [](const std::vector<int>& values) {
        std::vector<Object> objects;
        for (int value : values)
            objects.push_back(makeValue(value));
        return arrayOf(objects);
    };
    Array left = build(c.left), right = build(c.right);
    EXPECT_EQ(TnCompareObjects(left.get(), right.get()), c.expected);
    EXPECT_EQ(TnEqual(left.get(), right.get()), c.expected == 0);
}

// In the last two rows the elements point the other way from the counts: [1, 2, 3] against [9]
// gives 1 although 1 is less than 9. A comparison that started with the elements would return the
// opposite sign.
INSTANTIATE_TEST_SUITE_P(Order, ArrayCompare,
                         ::testing::Values(CompareCase{"BothEmpty", {}, {}, 0},
                                           CompareCase{"EqualElements", {1, 2}, {1, 2}, 0},
                                           CompareCase{"FirstDifferenceDecides", {1, 2}, {1, 3}, -1},
                                           CompareCase{"FirstDifferenceDecidesUp", {1, 4}, {1, 3}, 1},
                                           CompareCase{"MoreElementsIsLarger", {1, 2, 3}, {9}, 1},
                                           CompareCase{"FewerElementsIsSmaller", {9}, {1, 2}, -1}),
                         RowName());

TEST(Array, CopyIsShallowAndIndependent) {
    Object a = makeValue(1), b = makeValue(2);
    Array array = arrayOf({a, b, a});
    auto copy = Array::adopt(TnArrayCreateCopy(array.get()));
    // TnCopy returns a generic reference, so it is cast back to the array type before the handle
    // takes over the new reference.
    auto generic = Array::adopt(tn::as<TnArrayRef>(TnCopy(array.get())));
    ASSERT_TRUE(copy);
    // The generic copy must be a new array, not the same one retained again.
    ASSERT_NE(generic.get(), array.get());
    EXPECT_EQ(TnArrayGetValueAtIndex(copy.get(), 0), a.get());
    EXPECT_TRUE(TnEqual(copy.get(), array.get()));
    EXPECT_TRUE(TnEqual(generic.get(), array.get()));
    // Three arrays hold this element twice each, which makes 6, and the handle adds 1. A deep copy
    // would leave the count lower.
    EXPECT_EQ(refCount(a.get()), 7u);
    TnArrayRemoveAllValues(copy.get());
    EXPECT_EQ(TnArrayGetCount(array.get()), 3u);
    auto emptyCopy = Array::adopt(TnArrayCreateCopy(copy.get()));
    EXPECT_EQ(TnArrayGetCount(emptyCopy.get()), 0u);
}

// The two equal texts come from different create functions, and a match must not depend on which
// one made the string. The "abd" in front checks that the search compares the text and does not
// accept just any string.
TEST(Array, FindsEqualStringsAcrossStringClasses) {
    auto constant = Object::adopt(TnConstStringCreateWithCString("abc"));
    auto mutableText = Object::adopt(TnStringCreateWithCString("abc"));
    auto other = Object::adopt(TnStringCreateWithCString("abd"));
    Array array = arrayOf({other, mutableText});
    EXPECT_EQ(TnArrayGetIndexOfValue(array.get(), constant.get()), 1u);
}

// Each element goes on its own line after a tab, with a comma after all but the last; an empty
// array has no line between its braces.
TEST(Array, DescriptionListsElementsOnePerLine) {
    const struct {
        std::vector<int> values;
        const char* text;
    } cases[] = {
        {{}, "TnArray\n{\n}"},
        {{7}, "TnArray\n{\n\t7\n}"},
        {{1, 2}, "TnArray\n{\n\t1,\n\t2\n}"},
    };
    for (const auto& c : cases) {
        std::vector<Object> objects;
        for (int value : c.values)
            objects.push_back(makeValue(value));
        Array array = arrayOf(objects);
        auto description = tn::Retained<TnStringRef>::adopt(TnCopyDescription(array.get()));
        EXPECT_STREQ(TnStringGetCString(description.get()), c.text);
    }
}

TEST(Array, DecodedArrayEqualsItsOriginal) {
    auto number = [](int32_t n) { return Object::adopt(TnNumberCreateWithInt32(n)); };
    // The handle keeps its own reference to the nested array, so the table below retains it
    // instead of adopting it; adopting would release the same reference twice.
    auto inner = Array::adopt(TnArrayCreate());
    TnArrayAppendValue(inner.get(), number(2).get());
    const struct {
        const char* name;
        std::vector<Object> elements;
    } cases[] = {
        {"empty", {}},
        {"numbers", {number(1), number(2), number(1)}},
        {"nested", {Object::retain(inner.get()), Object::adopt(TnStringCreateWithCString("text"))}},
    };
    for (const auto& c : cases) {
        Array original = arrayOf(c.elements);
        auto data = tn::Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(original.get()));
        auto decoded = Object::adopt(TnCoderCopyDecodedObjectFromData(data.get()));
        // The class is asserted first, so a decode that yields something else stops here with the
        // row's name. The numbers row repeats 1 to check that duplicates and their order survive
        // the round trip.
        ASSERT_EQ(TnGetTypeID(decoded.get()), TnArrayGetTypeID()) << c.name;
        EXPECT_EQ(TnCompareObjects(decoded.get(), original.get()), 0) << c.name;
    }
}

TEST(Array, HasNoHash) {
    Array array = arrayOf({makeValue(7)});
    // The array is not empty, so the 0 does not come from a lack of elements.
    EXPECT_EQ(TnHash(array.get()), 0u);
    EXPECT_EQ(TnArrayGetTypeID(), 6);
    EXPECT_EQ(TnGetTypeID(array.get()), 6);
}

// ---- Callbacks that change the array they are called from (run under ASan, they prove that no freed
// ---- memory is read).

TEST(Array, ElementTermMayChangeTheArrayDuringRemoveAll) {
    Array array = Array::adopt(TnArrayCreate());
    // The terms capture a plain pointer: an owning handle would make element and array keep each
    // other alive for as long as the element stays in the array.
    TnArrayRef raw = array.get();
    Object survivor = makeValue(5);
    for (int i = 0; i < 4; ++i) {
        // The handle ends with each turn of the loop, so the array owns the last reference and
        // clearing it runs all four terms.
        Object value = makeValue(i, [raw, &survivor] {
            // Grows the array (reallocating its storage) while its former elements are released.
            for (int k = 0; k < 20; ++k)
                TnArrayAppendValue(raw, survivor.get());
        });
        TnArrayAppendValue(raw, value.get());
    }
    TnArrayRemoveAllValues(raw);
    // The array was empty when the releases ran, and keeps what the terms appended.
    EXPECT_EQ(TnArrayGetCount(raw), 80u);
}

TEST(Array, ElementTermMayChangeTheArrayDuringRemoveAndSet) {
    Array array = Array::adopt(TnArrayCreate());
    TnArrayRef raw = array.get();
    Object keep = makeValue(7);
    TnArrayAppendValue(raw, makeValue(0, [raw] { TnArrayRemoveAllValues(raw); }).get());
    TnArrayAppendValue(raw, keep.get());
    // The array goes from [0, 7] to [7], and only then does the term of 0 clear it. Releasing
    // before the removal is complete would let the term change the array while its elements are
    // still being moved.
    TnArrayRemoveValueAtIndex(raw, 0); // the term empties the array after the element is out
    EXPECT_EQ(TnArrayGetCount(raw), 0u);

    TnArrayAppendValue(raw, makeValue(1, [raw] { TnArrayRemoveValueAtIndex(raw, 0); }).get());
    // The array goes from [1] to [7], then the term of 1 removes index 0, which is now the 7. That
    // leaves the array empty and the handle as the only owner of keep. Releasing the old element
    // first would have the term remove an element that is already being destroyed.
    TnArraySetValueAtIndex(raw, 0, keep.get()); // the new value is in place before the old one goes
    EXPECT_EQ(TnArrayGetCount(raw), 0u);
    EXPECT_EQ(refCount(keep.get()), 1u);
}

// A compare callback that empties the array being searched: the search stops at the new end.
int32_t clearingCompare(TnTypeRef, TnTypeRef);
// The callback is declared ahead because this table needs its address. The definition is not
// const, and its typeID is read only after registration.
TnRuntimeClassDefinition s_clearingClass = {0,       "TestClearingRef", sizeof(TnRuntimeBase),
                                            nullptr, nullptr,           nullptr,
                                            nullptr, clearingCompare,   nullptr,
                                            nullptr, nullptr,           nullptr,
                                            nullptr};
// A compare callback receives just the two objects, so it reaches the array through this pointer.
// The test sets it before searching and clears it afterwards, so it does not outlive the array.
TnArrayRef s_searched = nullptr;
int32_t clearingCompare(TnTypeRef, TnTypeRef) {
    TnArrayRemoveAllValues(s_searched);
    // Never reports equality, so the search has to move on to the next index and meet the changed
    // count.
    return -1;
}

TEST(Array, CompareCallbackMayEmptyTheSearchedArray) {
    // Registration must succeed before any instance is made, since the instances are created from
    // the class's typeID.
    ASSERT_GE(TnRuntimeRegisterClass(&s_clearingClass), 0);
    Array array = Array::adopt(TnArrayCreate());
    s_searched = array.get();
    for (int i = 0; i < 3; ++i) {
        Object element = Object::adopt(TnRuntimeCreateInstanceWithTypeID(s_clearingClass.typeID));
        // After this the array is the sole lasting owner of the element, so the clearing callback
        // drops that reference while the element is still being compared.
        TnArrayAppendValue(array.get(), element.get());
    }
    Object probe = Object::adopt(TnRuntimeCreateInstanceWithTypeID(s_clearingClass.typeID));
    // The first comparison empties the array, so index 1 is already past the new count of 0. A
    // search that kept the old count of 3 would read elements that are gone.
    EXPECT_EQ(TnArrayGetIndexOfValue(array.get(), probe.get()), kTnArrayNotFound);
    EXPECT_EQ(TnArrayGetCount(array.get()), 0u);
    s_searched = nullptr;
}

// ---- Growth never wraps the 32-bit byte count of the storage.

TEST(Array, GrowthStopsBeforeTheByteCountWraps) {
    // Capacity starts at 8 and then doubles until doubling would pass the maximum, where it is cut
    // to the maximum. The result 0 means that no growth is possible, both at the maximum and above
    // it. Dividing by 2 and multiplying again allows for an odd maximum.
    struct {
        uint32_t capacity;
        uint32_t grown;
    } const cases[] = {
        {0, 8},
        {8, 16},
        {1000, 2000},
        {tn::kArrayMaxCapacity / 2, tn::kArrayMaxCapacity / 2 * 2},
        {tn::kArrayMaxCapacity / 2 + 1, tn::kArrayMaxCapacity},
        {tn::kArrayMaxCapacity - 1, tn::kArrayMaxCapacity},
        {tn::kArrayMaxCapacity, 0},
        {UINT32_MAX, 0},
    };
    for (const auto& c : cases) {
        const uint32_t grown = tn::arrayGrownCapacity(c.capacity);
        EXPECT_EQ(grown, c.grown) << "capacity " << c.capacity;
        // The product is formed in 64 bits; in 32 bits it could wrap to a small number and pass.
        // With 8-byte pointers the largest capacity that fits is 536870911.
        EXPECT_LE(static_cast<uint64_t>(grown) * sizeof(void*), UINT32_MAX);
    }
}

} // namespace
