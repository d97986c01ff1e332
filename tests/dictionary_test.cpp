// SPDX-License-Identifier: MIT
// Dictionaries: storing and replacing pairs with their references, equality, copies, key order and
// bad arguments.
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnNumber.h>
#include "Shared/TnCast.h"
#include "collection_test_support.h"

namespace {

using namespace testsupport;

using Dictionary = tn::Retained<TnDictionaryRef>;

// A dictionary of value objects: key k maps to a fresh value object v for each {k, v}.
Dictionary dictionaryOf(const std::vector<std::pair<int, int>>& pairs) {
    // adopt takes over the reference that the create call hands out, so the handle gives it back
    // when it goes out of scope.
    auto dictionary = Dictionary::adopt(TnDictionaryCreate());
    // The key and value handles are temporaries that end with the statement, so afterwards the
    // dictionary holds the only references to the pair. If a key number occurs twice in the list,
    // the later pair wins, because setting an equal key replaces the object.
    for (const auto& [key, value] : pairs)
        TnDictionarySetObjectForKey(dictionary.get(), makeValue(value).get(), makeValue(key).get());
    return dictionary;
}

// The reference counts are exact: a fresh object has one reference, owned by its local handle, so
// 2 means that the dictionary holds one as well and 1 means that it has let go.
TEST(Dictionary, SetGetRemoveWithTheirReferences) {
    Object key = makeValue(1), equalKey = makeValue(1), first = makeValue(10), second = makeValue(20);
    Dictionary dictionary = Dictionary::adopt(TnDictionaryCreate());
    TnDictionarySetObjectForKey(dictionary.get(), first.get(), key.get());
    // The lookup uses equalKey, a different object with the same value as key, so it succeeds only
    // if keys are matched by equality and not by address.
    EXPECT_EQ(TnDictionaryGetObjectForKey(dictionary.get(), equalKey.get()), first.get());
    EXPECT_EQ(refCount(key.get()), 2u);
    EXPECT_EQ(refCount(first.get()), 2u);

    // An equal key replaces the pair's object and takes the place of the stored key.
    TnDictionarySetObjectForKey(dictionary.get(), second.get(), equalKey.get());
    EXPECT_EQ(TnDictionaryGetCount(dictionary.get()), 1u);
    EXPECT_EQ(TnDictionaryGetObjectForKey(dictionary.get(), key.get()), second.get());
    // This compares addresses, which is the only way to tell the two equal keys apart. It matches
    // the counts below: key drops back to 1 because the dictionary now holds equalKey in its
    // place.
    EXPECT_EQ(TnDictionaryGetKeyAtIndex(dictionary.get(), 0), equalKey.get());
    EXPECT_EQ(refCount(first.get()), 1u);
    EXPECT_EQ(refCount(key.get()), 1u);

    // The key passed in is no longer the stored object. Removal has to find the pair by equality
    // and release the stored equalKey, not the argument.
    TnDictionaryRemoveObjectForKey(dictionary.get(), key.get());
    EXPECT_EQ(TnDictionaryGetCount(dictionary.get()), 0u);
    EXPECT_EQ(refCount(equalKey.get()), 1u);
    EXPECT_EQ(refCount(second.get()), 1u);
    EXPECT_EQ(TnDictionaryGetObjectForKey(dictionary.get(), key.get()), nullptr);

    TnDictionarySetObjectForKey(dictionary.get(), first.get(), key.get());
    // second serves as both object and key here, so the dictionary takes two references to it. Its
    // count has to fall from 3 to 1 when everything is removed, which fails if only one side of
    // the pair is released.
    TnDictionarySetObjectForKey(dictionary.get(), second.get(), second.get());
    TnDictionaryRemoveAllObjects(dictionary.get());
    EXPECT_EQ(TnDictionaryGetCount(dictionary.get()), 0u);
    EXPECT_EQ(refCount(first.get()), 1u);
    EXPECT_EQ(refCount(second.get()), 1u);
    TnDictionarySetObjectForKey(dictionary.get(), first.get(), key.get());
    dictionary = Dictionary(); // term releases the last pair
    EXPECT_EQ(refCount(first.get()), 1u);
    EXPECT_EQ(refCount(key.get()), 1u);
}

using String = tn::Retained<TnStringRef>;

// The second set must land on the pair made by the first: the count stays at 1, the constant key
// finds the second object, and the first object loses the dictionary's reference.
TEST(Dictionary, ConstantAndMutableStringsAreTheSameKey) {
    Object first = makeValue(1), second = makeValue(2);
    auto constant = String::adopt(TnConstStringCreateWithCString("Mode"));
    auto mutableText = String::adopt(TnStringCreateWithCString("Mode"));
    Dictionary dictionary = Dictionary::adopt(TnDictionaryCreate());
    TnDictionarySetObjectForKey(dictionary.get(), first.get(), constant.get());
    TnDictionarySetObjectForKey(dictionary.get(), second.get(), mutableText.get());
    EXPECT_EQ(TnDictionaryGetCount(dictionary.get()), 1u);
    EXPECT_EQ(TnDictionaryGetObjectForKey(dictionary.get(), constant.get()), second.get());
    EXPECT_EQ(refCount(first.get()), 1u);
}

// These texts share one string hash, so they stand in one chain and only their contents tell them
// apart; each must still find its own object, through a constant or a mutable string.
TEST(Dictionary, StringKeysWithTheSameHashStayApart) {
    const char* const texts[] = {"key10000", "key11001", "key12002", "key13003", "key14004"};
    std::vector<String> keys;
    for (const char* text : texts)
        keys.push_back(String::adopt(TnStringCreateWithCString(text)));
    // This checks the premise of the test. If the string hash changes and these texts no longer
    // collide, the assertion stops the test here; without it the rest would still pass but would
    // no longer exercise a shared chain.
    for (const String& key : keys)
        ASSERT_EQ(TnHash(key.get()), TnHash(keys[0].get())) << TnStringGetCString(key.get());

    Dictionary dictionary = Dictionary::adopt(TnDictionaryCreate());
    for (int i = 0; i < 5; ++i)
        TnDictionarySetObjectForKey(dictionary.get(), makeValue(i).get(), keys[i].get());
    EXPECT_EQ(TnDictionaryGetCount(dictionary.get()), 5u);
    for (int i = 0; i < 5; ++i) {
        // The stored keys are mutable strings and the probe is a separate constant one, so the
        // match can come only from hash and contents.
        auto probe = String::adopt(TnConstStringCreateWithCString(texts[i]));
        EXPECT_EQ(valueOf(TnDictionaryGetObjectForKey(dictionary.get(), probe.get())), i) << texts[i];
    }
    // The third of the five colliding keys goes, again through a string built apart from the
    // stored one. The keys around it must stay reachable, which the lookups of keys[3] here and
    // keys[4] in the copy check.
    TnDictionaryRemoveObjectForKey(dictionary.get(),
                                   String::adopt(TnStringCreateWithCString("key12002")).get());
    EXPECT_EQ(TnDictionaryGetObjectForKey(dictionary.get(), keys[2].get()), nullptr);
    EXPECT_EQ(valueOf(TnDictionaryGetObjectForKey(dictionary.get(), keys[3].get())), 3);

    auto copy = Dictionary::adopt(tn::as<TnDictionaryRef>(TnCopy(dictionary.get())));
    EXPECT_EQ(valueOf(TnDictionaryGetObjectForKey(copy.get(), keys[4].get())), 4);
}

// Keys of every container kind hash alike (arrays and dictionaries all on 0), so a dictionary decoded
// from a peer with thousands of such keys must not compare each new key with all the earlier ones:
// the value compares made while filling it stay a small multiple of the keys, not their square. Keys
// equal to stored ones but built apart (dictionary pairs in another order) are still found.
struct ContainerKeyRow {
    const char* name;
    // Calling it twice with the same i has to give two separate but equal keys, because the test
    // stores one and looks it up with the other.
    std::function<Object(int)> make; // a key holding value objects made from i
};

class DictionaryContainerKeys : public ::testing::TestWithParam<ContainerKeyRow> {};

// Cost is judged by counting value compares in s_compares, not by measuring time, so the result
// doesn't depend on the speed of the machine.
TEST_P(DictionaryContainerKeys, StayLinearAndFindEqualKeys) {
    constexpr int kKeys = 3000;
    std::vector<Object> keys;
    for (int i = 0; i < kKeys; ++i)
        keys.push_back(GetParam().make(i));
    Dictionary dictionary = Dictionary::adopt(TnDictionaryCreate());
    // Some kinds of key are dictionaries themselves, and building those may compare values too.
    // All keys are therefore ready before the counter is set to zero, so that only the filling is
    // counted.
    s_compares = 0;
    for (int i = 0; i < kKeys; ++i)
        TnDictionarySetObjectForKey(dictionary.get(), makeValue(i).get(), keys[i].get());
    EXPECT_EQ(TnDictionaryGetCount(dictionary.get()), static_cast<uint32_t>(kKeys));
    // The limit is 12,000 compares for 3,000 keys. Comparing each new key with all earlier ones
    // would take about 3000 * 2999 / 2 = 4,498,500, so the two behaviours can't be confused.
    EXPECT_LT(s_compares, kKeys * 4) << "filling compared keys pairwise";

    s_compares = 0;
    // A step of 7 gives 429 lookups, from 0 to 2996. Compares made while building the probes count
    // too, yet the limit of 12,000 still allows about 27 for each lookup, far fewer than a walk
    // through thousands of keys would need.
    for (int i = 0; i < kKeys; i += 7) {
        Object probe = GetParam().make(i);
        EXPECT_EQ(valueOf(TnDictionaryGetObjectForKey(dictionary.get(), probe.get())), i);
    }
    EXPECT_LT(s_compares, kKeys * 4) << "lookups compared keys pairwise";
}

// The elements vector is destroyed on return, so the array has to hold its own references to keep
// the elements alive. An empty list gives an empty array, which the nested rows use.
Object arrayOf(std::vector<Object> elements) {
    auto array = Object::adopt(TnArrayCreate());
    for (const Object& element : elements)
        TnArrayAppendValue(tn::as<TnArrayRef>(array.get()), element.get());
    return array;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DictionaryContainerKeys,
    ::testing::Values(ContainerKeyRow{"Arrays",
                                      [](int i) {
                                          // The second element takes only the values 0, 1 and 2,
                                          // so many keys agree in it and the first element has to
                                          // tell them apart: 4 gives {4, 1} and 7 gives {7, 1}.
                                          return arrayOf({makeValue(i), makeValue(i % 3)});
                                      }},
                      ContainerKeyRow{"NestedArrays",
                                      [](int i) {
                                          // The outer arrays all have two elements and end in an
                                          // empty array. Keys differ only one level down, so
                                          // hashing or comparing the outer level alone can't
                                          // separate them.
                                          return arrayOf({arrayOf({makeValue(i)}), arrayOf({})});
                                      }},
                      // Built in two orders: equal dictionaries need not enumerate alike.
                      ContainerKeyRow{"Dictionaries",
                                      [](int i) {
                                          // i is zero or more, so it can't meet the fixed keys -1
                                          // and -2, and each of these dictionaries has exactly
                                          // three pairs. Odd and even i insert them in opposite
                                          // orders.
                                          Dictionary d = i % 2 ? dictionaryOf({{i, 1}, {-1, i}, {-2, 5}})
                                                               : dictionaryOf({{-2, 5}, {-1, i}, {i, 1}});
                                          // d gives up its own reference when the lambda returns,
                                          // so the result needs one of its own. Adopting the
                                          // pointer here would leave both handles releasing the
                                          // same reference.
                                          return Object::retain(d.get());
                                      }},
                      ContainerKeyRow{"DictionariesOfArrays",
                                      [](int i) {
                                          auto d = Dictionary::adopt(TnDictionaryCreate());
                                          // These dictionaries all have the same single key, 0.
                                          // They differ only in the number inside the array stored
                                          // under it, so telling them apart means looking into the
                                          // values.
                                          TnDictionarySetObjectForKey(d.get(), arrayOf({makeValue(i)}).get(),
                                                                      makeValue(0).get());
                                          return Object::retain(d.get());
                                      }}),
    RowName());

// Data keys that share their first hundred bytes hash alike too.
TEST(Dictionary, DataKeysWithACommonPrefixStayApart) {
    constexpr int kKeys = 2000;
    Dictionary dictionary = Dictionary::adopt(TnDictionaryCreate());
    std::vector<unsigned char> bytes(120, 'x');
    for (int i = 0; i < kKeys; ++i) {
        // The number is written from offset 110, past the hundred shared bytes. The same buffer is
        // rewritten in every round, so the test counts on each data object keeping its own bytes;
        // otherwise the stored keys would change under the dictionary.
        memcpy(bytes.data() + 110, &i, sizeof i);
        auto key = Object::adopt(TnDataCreateWithBytes(bytes.data(), static_cast<uint32_t>(bytes.size())));
        TnDictionarySetObjectForKey(dictionary.get(), makeValue(i).get(), key.get());
    }
    EXPECT_EQ(TnDictionaryGetCount(dictionary.get()), static_cast<uint32_t>(kKeys));
    const int i = 1234;
    // The loop left the bytes of 1999 in the buffer, so the number wanted has to be written again
    // before the probe is built.
    memcpy(bytes.data() + 110, &i, sizeof i);
    auto probe = Object::adopt(TnDataCreateWithBytes(bytes.data(), static_cast<uint32_t>(bytes.size())));
    EXPECT_EQ(valueOf(TnDictionaryGetObjectForKey(dictionary.get(), probe.get())), 1234);
}

// Large string-keyed dictionaries against a model, through growth, removals, re-insertions, copies
// and a reset: many of these keys share hash values, as real texts do.
TEST(Dictionary, LargeStringKeyedDictionaryMatchesAModel) {
    constexpr int kKeys = 3000;
    std::vector<String> keys;
    for (int i = 0; i < kKeys; ++i)
        keys.push_back(String::adopt(TnStringCreateWithCString(("key" + std::to_string(i)).c_str())));
    // Lookups and removals in this test use a newly built string, not the stored object from keys,
    // so they can't succeed by address alone.
    auto probe = [](int i) {
        return String::adopt(TnStringCreateWithCString(("key" + std::to_string(i)).c_str()));
    };

    Dictionary dictionary = Dictionary::adopt(TnDictionaryCreate());
    std::map<int, int> model;
    // ASSERT_EQ leaves only this lambda, not the test. A wrong count skips the lookups of this
    // check, marks the test as failed and lets the later steps run.
    auto check = [&](TnDictionaryRef d) {
        ASSERT_EQ(TnDictionaryGetCount(d), model.size());
        for (int i = 0; i < kKeys; ++i) {
            auto it = model.find(i);
            // A missing key is expected to read as -1, so no stored value may be -1. The values
            // used below keep to that: i, i * 7 and i + 1 are never negative, and -i - 2 is at
            // most -3.
            EXPECT_EQ(valueOf(TnDictionaryGetObjectForKey(d, probe(i).get())),
                      it == model.end() ? -1 : it->second)
                << i;
        }
    };
    // set and remove change the dictionary and the model together. Changes to the dictionary have
    // to go through them, or the next check compares it with an outdated model.
    auto set = [&](int i, int value) {
        TnDictionarySetObjectForKey(dictionary.get(), makeValue(value).get(), keys[i].get());
        model[i] = value;
    };
    auto remove = [&](int i) {
        TnDictionaryRemoveObjectForKey(dictionary.get(), probe(i).get());
        model.erase(i);
    };

    for (int i = 0; i < kKeys; ++i)
        set(i, i);
    check(dictionary.get());
    // Removing the even numbers leaves 1,500 keys, with gaps spread over the whole table.
    for (int i = 0; i < kKeys; i += 2)
        remove(i);
    // Only the odd numbers here are replacements; the even ones were just removed and come back as
    // new pairs. Key 1 changes from 1 to -3, while key 4 returns with -6. With 500 keys returning,
    // the count is now 2,000.
    for (int i = 1; i < kKeys; i += 3)
        set(i, -i - 2); // replace
    check(dictionary.get());
    // This mixes both cases again: key 4 is replaced and now holds 28, while key 0 is inserted
    // anew with 0. Of the 750 keys, 250 are present already, so the count rises to 2,500.
    for (int i = 0; i < kKeys; i += 4)
        set(i, i * 7);
    check(dictionary.get());

    // The copy is taken from a table that has seen growth, removals and re-insertions. It is kept
    // until the end of the test, to be compared with the original after that has changed.
    auto copy = Dictionary::adopt(tn::as<TnDictionaryRef>(TnCopy(dictionary.get())));
    check(copy.get());
    EXPECT_TRUE(TnEqual(copy.get(), dictionary.get()));

    // Some of these keys are already gone, such as key 2, so this also checks that removing an
    // absent key changes nothing. Of the multiples of 50 that are spared, 40 were still present,
    // so 2,500 pairs shrink to 40.
    for (int i = 0; i < kKeys; ++i) {
        if (i % 50 != 0)
            remove(i);
    }
    check(dictionary.get()); // far below the size it grew to
    for (int i = 0; i < 100; ++i)
        set(i, i + 1);
    check(dictionary.get());

    // The same dictionary is emptied and used again, so it must be left in a state that takes new
    // pairs. The check in between looks up every key and expects no leftovers.
    TnDictionaryRemoveAllObjects(dictionary.get());
    model.clear();
    check(dictionary.get());
    // The refill runs downwards from 2999 to 2 in steps of 3, giving 1,000 pairs inserted in a
    // different order from the first fill.
    for (int i = kKeys - 1; i >= 0; i -= 3)
        set(i, i);
    check(dictionary.get());
    EXPECT_FALSE(TnEqual(copy.get(), dictionary.get()));
}

TEST(Dictionary, DescriptionShowsEveryPair) {
    Dictionary empty = Dictionary::adopt(TnDictionaryCreate());
    Dictionary one = dictionaryOf({{1, 10}});
    // The description contains the dictionary's own address, so the expected text can't be a
    // constant. Each row holds a format, and the address is filled in at run time.
    const struct {
        TnDictionaryRef dictionary;
        const char* format;
    } cases[] = {
        {empty.get(), "TnDictionary <%p> count=0 {\n}"},
        {one.get(), "TnDictionary <%p> count=1 {\n\t{ 1 = 10 }\n}"},
    };
    for (const auto& c : cases) {
        char expected[128];
        snprintf(expected, sizeof expected, c.format, static_cast<void*>(c.dictionary));
        auto description = String::adopt(TnCopyDescription(c.dictionary));
        EXPECT_STREQ(TnStringGetCString(description.get()), expected);
    }

    // Several pairs: one line each, in enumeration order, commas between them.
    Dictionary two = dictionaryOf({{1, 10}, {2, 20}});
    auto description = String::adopt(TnCopyDescription(two.get()));
    const std::string text = TnStringGetCString(description.get());
    // The order of two pairs isn't fixed by the order of insertion, so the test asks which key
    // stands at index 0 and derives the expected lines from that. If key 2 comes first, the text
    // must start with 2 = 20.
    const std::string first = valueOf(TnDictionaryGetKeyAtIndex(two.get(), 0)) == 1 ? "1 = 10" : "2 = 20";
    const std::string second = first == "1 = 10" ? "2 = 20" : "1 = 10";
    char header[64];
    snprintf(header, sizeof header, "TnDictionary <%p> count=2 {\n", static_cast<void*>(two.get()));
    EXPECT_EQ(text, std::string(header) + "\t{ " + first + " },\n\t{ " + second + " }\n}");
}

TEST(Dictionary, CreateWithObjectsAndKeysStopsAtTheFirstNull) {
    Object a = makeValue(10), b = makeValue(20), k1 = makeValue(1), k2 = makeValue(2);
    // The arguments run object, key, object, key, up to a null. In the third row the null stands
    // where the key for b would be, so that half pair is dropped. In the last row k1 occurs twice:
    // b replaces a, and the count stays at 1.
    const struct {
        Dictionary dictionary;
        uint32_t count;
    } cases[] = {
        {Dictionary::adopt(TnDictionaryCreateWithObjectsAndKeys(nullptr)), 0},
        {Dictionary::adopt(TnDictionaryCreateWithObjectsAndKeys(a.get(), k1.get(), nullptr)), 1},
        {Dictionary::adopt(TnDictionaryCreateWithObjectsAndKeys(a.get(), k1.get(), b.get(), nullptr)), 1},
        {Dictionary::adopt(
             TnDictionaryCreateWithObjectsAndKeys(a.get(), k1.get(), b.get(), k2.get(), nullptr)),
         2},
        {Dictionary::adopt(
             TnDictionaryCreateWithObjectsAndKeys(a.get(), k1.get(), b.get(), k1.get(), nullptr)),
         1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TnDictionaryGetCount(c.dictionary.get()), c.count);
    EXPECT_EQ(TnDictionaryGetObjectForKey(cases[3].dictionary.get(), k2.get()), b.get());
    EXPECT_EQ(TnDictionaryGetObjectForKey(cases[4].dictionary.get(), k1.get()), b.get());

    // The pool has to exist before the autoreleased dictionary is made, because it is what will
    // release it. After the pool is released, the pointer must not be used.
    TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
    TnDictionaryRef autoreleased = TnDictionaryWithObjectsAndKeys(a.get(), k1.get(), nullptr);
    EXPECT_EQ(TnDictionaryGetCount(autoreleased), 1u);
    // The dictionaries in cases also hold references to a, so the count is read here and compared
    // relatively. Releasing the pool must take away exactly the one held by the autoreleased
    // dictionary.
    const uint32_t held = refCount(a.get());
    TnRelease(pool);
    EXPECT_EQ(refCount(a.get()), held - 1);
}

struct EqualityCase {
    const char* name;
    std::vector<std::pair<int, int>> left;
    std::vector<std::pair<int, int>> right;
    bool equal;
};

class DictionaryEquality : public ::testing::TestWithParam<EqualityCase> {};

// Equal exactly when both hold the same keys mapped to equal values, in either argument order.
TEST_P(DictionaryEquality, SamePairsWithEqualValues) {
    const EqualityCase& c = GetParam();
    Dictionary left = dictionaryOf(c.left), right = dictionaryOf(c.right);
    // Unequal dictionaries give -1 in both directions, so the result says only whether they are
    // equal. It is not an order, and code that sorts dictionaries by it would get contradictory
    // answers.
    EXPECT_EQ(TnCompareObjects(left.get(), right.get()), c.equal ? 0 : -1);
    EXPECT_EQ(TnCompareObjects(right.get(), left.get()), c.equal ? 0 : -1);
}

// Key i maps to i * 10 + offset, so manyPairs(3, 1) gives 0 to 1, 1 to 11 and 2 to 21. A different
// offset changes every value and leaves the keys alone.
std::vector<std::pair<int, int>> manyPairs(int count, int offset = 0) {
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < count; ++i)
        pairs.push_back({i, i * 10 + offset});
    return pairs;
}

// DifferentKey has equal counts and equal values, so only the missing key can reveal the
// difference. Subset matters because each row is compared both ways: with the smaller side on the
// left, all its pairs are found on the right, and only the count tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Compare, DictionaryEquality,
    ::testing::Values(EqualityCase{"BothEmpty", {}, {}, true},
                      EqualityCase{"EmptyAgainstFull", {}, {{1, 10}}, false},
                      EqualityCase{"EqualButDistinctValues", {{1, 10}, {2, 20}}, {{2, 20}, {1, 10}}, true},
                      EqualityCase{"DifferentValue", {{1, 10}, {2, 20}}, {{1, 10}, {2, 21}}, false},
                      EqualityCase{"DifferentKey", {{1, 10}}, {{3, 10}}, false},
                      EqualityCase{"Subset", {{1, 10}}, {{1, 10}, {2, 20}}, false},
                      EqualityCase{"GrownTablesEqual", manyPairs(40), manyPairs(40), true},
                      EqualityCase{"GrownTablesDiffer", manyPairs(40), manyPairs(40, 1), false}),
    RowName());

TEST(Dictionary, EqualityIgnoresBucketCount) {
    // The same pairs reached through a different history: the left one grew past 13 buckets first.
    Dictionary left = dictionaryOf(manyPairs(20));
    // Keys 3 to 19 go, leaving 0, 1 and 2, the same pairs that manyPairs(3) gives on the right.
    for (int key = 3; key < 20; ++key)
        TnDictionaryRemoveObjectForKey(left.get(), makeValue(key).get());
    Dictionary right = dictionaryOf(manyPairs(3));
    EXPECT_TRUE(TnEqual(left.get(), right.get()));
    EXPECT_TRUE(TnEqual(right.get(), left.get()));
    // Equal objects must have equal hashes, or a dictionary used as a key could be missed by a
    // lookup with an equal one. The hash therefore can't depend on the number of buckets.
    EXPECT_EQ(TnHash(left.get()), TnHash(right.get()));
}

TEST(Dictionary, CopyIsShallowAndEqual) {
    Dictionary dictionary = dictionaryOf(manyPairs(10));
    // The key is borrowed: the test takes no reference of its own. It stays valid because the
    // original dictionary keeps its pair until the end.
    TnTypeRef someKey = TnDictionaryGetKeyAtIndex(dictionary.get(), 4);
    const uint32_t held = refCount(someKey);
    auto copy = Dictionary::adopt(tn::as<TnDictionaryRef>(TnCopy(dictionary.get())));
    ASSERT_NE(copy.get(), dictionary.get());
    EXPECT_EQ(TnCompareObjects(dictionary.get(), copy.get()), 0);
    EXPECT_EQ(refCount(someKey), held + 1);
    // These are addresses, so the copy must hold the very same object and not an equal one.
    // Emptying the copy afterwards gives back its references and leaves the original's ten pairs
    // in place.
    EXPECT_EQ(TnDictionaryGetObjectForKey(copy.get(), someKey),
              TnDictionaryGetObjectForKey(dictionary.get(), someKey));
    TnDictionaryRemoveAllObjects(copy.get());
    EXPECT_EQ(TnDictionaryGetCount(dictionary.get()), 10u);
    EXPECT_EQ(refCount(someKey), held);
}

TEST(Dictionary, KeysAndValuesShareOneOrder) {
    Dictionary dictionary = dictionaryOf(manyPairs(25));
    auto keys = tn::Retained<TnArrayRef>::adopt(TnDictionaryCopyAllKeys(dictionary.get()));
    auto values = tn::Retained<TnArrayRef>::adopt(TnDictionaryCopyAllValues(dictionary.get()));
    ASSERT_EQ(TnArrayGetCount(keys.get()), 25u);
    ASSERT_EQ(TnArrayGetCount(values.get()), 25u);
    std::map<int, int> seen;
    for (uint32_t i = 0; i < 25; ++i) {
        TnTypeRef key = TnArrayGetValueAtIndex(keys.get(), i);
        EXPECT_EQ(TnDictionaryGetKeyAtIndex(dictionary.get(), i), key);
        // manyPairs makes every value ten times its key, so matching positions can be checked
        // without a lookup: wherever key 7 stands in one array, 70 must stand in the other.
        EXPECT_EQ(valueOf(TnArrayGetValueAtIndex(values.get(), i)), valueOf(key) * 10);
        seen[valueOf(key)] = valueOf(TnArrayGetValueAtIndex(values.get(), i));
    }
    // The map merges repeated keys, so a size of 25 shows that no pair was enumerated twice and
    // none left out.
    EXPECT_EQ(seen.size(), 25u);
    // Index 25 is the first one past the end, and UINT32_MAX is the largest an index can be, where
    // adding to it would wrap round to a small number.
    EXPECT_EQ(TnDictionaryGetKeyAtIndex(dictionary.get(), 25), nullptr);
    EXPECT_EQ(TnDictionaryGetKeyAtIndex(dictionary.get(), UINT32_MAX), nullptr);
}

// A value whose compare callback empties the dictionary being compared: the comparison works from
// its own copy of the pairs, so it never reads the freed chain nodes (ASan checks).
int32_t clearingCompare(TnTypeRef, TnTypeRef);
TnRuntimeClassDefinition s_clearingClass = {0,       "TestClearingRef", sizeof(TnRuntimeBase),
                                            nullptr, nullptr,           nullptr,
                                            nullptr, clearingCompare,   nullptr,
                                            nullptr, nullptr,           nullptr,
                                            nullptr};
// The compare callback receives only the two values, so the dictionary it should empty has to
// reach it through this variable.
TnDictionaryRef s_compared = nullptr;
int32_t clearingCompare(TnTypeRef, TnTypeRef) {
    TnDictionaryRemoveAllObjects(s_compared);
    // Reporting the values as equal lets the comparison go on to the remaining pairs after the
    // dictionary has been emptied, which is the situation under test.
    return 0;
}

TEST(Dictionary, ValueCompareMayEmptyTheComparedDictionary) {
    // Registration must come first: the instances below are created with the typeID read from this
    // table. A negative result means failure and ends the test.
    ASSERT_GE(TnRuntimeRegisterClass(&s_clearingClass), 0);
    Dictionary left = Dictionary::adopt(TnDictionaryCreate());
    Dictionary right = Dictionary::adopt(TnDictionaryCreate());
    for (int i = 0; i < 3; ++i) {
        Object key = makeValue(i);
        for (TnDictionaryRef dictionary : {left.get(), right.get()}) {
            // Both dictionaries share the key object, but each gets a value of its own. Equality
            // of the values is then a matter for the callback and can't be settled by finding the
            // same address on both sides.
            Object value = Object::adopt(TnRuntimeCreateInstanceWithTypeID(s_clearingClass.typeID));
            TnDictionarySetObjectForKey(dictionary, value.get(), key.get());
        }
    }
    s_compared = left.get();
    // Judged on the pairs as they were when the comparison began.
    EXPECT_EQ(TnCompareObjects(left.get(), right.get()), 0);
    s_compared = nullptr;
    // A count of 0 proves that the callback ran during the comparison; had it not been called, the
    // three pairs would still be there.
    EXPECT_EQ(TnDictionaryGetCount(left.get()), 0u);
}

// A decoded dictionary holds new, equal objects, never the original ones: it must still equal its
// original, whatever the bucket count and order the decoding produced.
TEST(Dictionary, DecodedDictionaryEqualsItsOriginal) {
    auto number = [](int32_t n) { return Object::adopt(TnNumberCreateWithInt32(n)); };
    auto text = [](const char* t) { return Object::adopt(TnStringCreateWithCString(t)); };
    Dictionary nested = Dictionary::adopt(TnDictionaryCreate());
    TnDictionarySetObjectForKey(nested.get(), number(5).get(), text("five").get());
    auto list = tn::Retained<TnArrayRef>::adopt(TnArrayCreate());
    TnArrayAppendValue(list.get(), text("a").get());
    // nested is reached twice in the second case below, once through this list and once directly
    // under the key inner, so encoding meets the same object in two places.
    TnArrayAppendValue(list.get(), nested.get());
    Dictionary large = Dictionary::adopt(TnDictionaryCreate());
    for (int i = 0; i < 40; ++i)
        TnDictionarySetObjectForKey(large.get(), number(i * 3).get(),
                                    text(("key" + std::to_string(i)).c_str()).get());

    const struct {
        const char* name;
        Dictionary original;
    } cases[] = {
        {"empty", Dictionary::adopt(TnDictionaryCreate())},
        {"nested", Dictionary::adopt(TnDictionaryCreateWithObjectsAndKeys(
                       nested.get(), text("inner").get(), list.get(), text("list").get(), number(1).get(),
                       text("one").get(), nullptr))},
        {"large", large},
    };
    for (const auto& c : cases) {
        TnDictionaryRef original = c.original.get();
        auto data = tn::Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(original));
        auto decoded = Object::adopt(TnCoderCopyDecodedObjectFromData(data.get()));
        // The type is asserted before the result is cast to a dictionary, so a decoding that gives
        // something else stops the test here.
        ASSERT_EQ(TnGetTypeID(decoded.get()), TnDictionaryGetTypeID()) << c.name;
        EXPECT_EQ(TnDictionaryGetCount(tn::as<TnDictionaryRef>(decoded.get())),
                  TnDictionaryGetCount(original))
            << c.name;
        EXPECT_TRUE(TnEqual(decoded.get(), original)) << c.name;
        EXPECT_TRUE(TnEqual(original, decoded.get())) << c.name;
    }
}

TEST(Dictionary, BadArgumentsGiveNeutralResults) {
    Object value = makeValue(1);
    auto array = tn::Retained<TnArrayRef>::adopt(TnArrayCreate());
    // The array is a genuine runtime object of another class, so a null check isn't enough to turn
    // it away; the dictionary functions have to look at its class.
    auto* wrong = reinterpret_cast<TnDictionaryRef>(array.get());
    for (TnDictionaryRef bad : {static_cast<TnDictionaryRef>(nullptr), wrong}) {
        TnDictionarySetObjectForKey(bad, value.get(), value.get());
        EXPECT_EQ(TnDictionaryGetObjectForKey(bad, value.get()), nullptr);
        TnDictionaryRemoveObjectForKey(bad, value.get());
        TnDictionaryRemoveAllObjects(bad);
        EXPECT_EQ(TnDictionaryGetCount(bad), 0u);
        EXPECT_EQ(TnDictionaryCopyAllKeys(bad), nullptr);
        EXPECT_EQ(TnDictionaryCopyAllValues(bad), nullptr);
        EXPECT_EQ(TnDictionaryGetKeyAtIndex(bad, 0), nullptr);
    }
    // The set and remove calls in the loop were given this array as if it were a dictionary, so
    // its count shows that none of them added anything to it.
    EXPECT_EQ(TnArrayGetCount(array.get()), 0u);
    EXPECT_EQ(TnCompareObjects(array.get(), dictionaryOf({}).get()), 1); // different classes

    // This memory is not a runtime object at all. It is passed once as the object and once as the
    // key, each time with a valid partner, so both arguments have to be checked.
    int plainMemory[8] = {};
    Dictionary dictionary = Dictionary::adopt(TnDictionaryCreate());
    TnDictionarySetObjectForKey(dictionary.get(), nullptr, value.get());
    TnDictionarySetObjectForKey(dictionary.get(), value.get(), nullptr);
    TnDictionarySetObjectForKey(dictionary.get(), plainMemory, value.get());
    TnDictionarySetObjectForKey(dictionary.get(), value.get(), plainMemory);
    EXPECT_EQ(TnDictionaryGetCount(dictionary.get()), 0u);
    EXPECT_EQ(TnDictionaryGetObjectForKey(dictionary.get(), nullptr), nullptr);
    EXPECT_EQ(TnDictionaryGetObjectForKey(dictionary.get(), plainMemory), nullptr);
    TnDictionaryRemoveObjectForKey(dictionary.get(), nullptr);
    // value was the valid half of several rejected pairs. A count of 1 shows that no call retained
    // it before finding the other half unusable.
    EXPECT_EQ(refCount(value.get()), 1u);
    EXPECT_EQ(TnDictionaryGetTypeID(), 7);
}

} // namespace
