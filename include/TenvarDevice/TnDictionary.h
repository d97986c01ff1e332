// SPDX-License-Identifier: MIT
// Dictionaries: mutable collections of key-value pairs of runtime objects, keys found by equality.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// A dictionary is used by one thread at a time; owners that share one lock it. Keys and values are
// non-null runtime objects, both retained. Keys are compared with TnEqual and hashed with TnHash, so a
// constant string and a string of the same text are the same key; a key (a mutable string, say) must
// not change while it is stored. Every function accepts a null or non-dictionary argument and gives
// the neutral result (null, 0) or does nothing.
//
// Enumeration order (key and value arrays, TnDictionaryGetKeyAtIndex, description) follows the
// buckets of the underlying table: it depends on the keys' hashes and the insertion history, and it
// is the same for every one of those functions while the dictionary is unchanged.
//
// Two dictionaries are equal (TnEqual) when they have the same number of pairs and every key of one
// maps, in the other, to a value TnEqual to its own.

TN_EXPORT TnTypeID TnDictionaryGetTypeID(void);

// +1: a new empty dictionary. TnDictionary gives it autoreleased (+0).
TN_EXPORT TnDictionaryRef TnDictionaryCreate(void);
TN_EXPORT TnDictionaryRef TnDictionary(void);
// +1: a new dictionary filled from pairs read object first, then its key, up to the first null object
// or key. TnDictionaryWithObjectsAndKeys gives it autoreleased (+0).
TN_EXPORT TnDictionaryRef TnDictionaryCreateWithObjectsAndKeys(TnTypeRef firstObject, ...);
TN_EXPORT TnDictionaryRef TnDictionaryWithObjectsAndKeys(TnTypeRef firstObject, ...);

// Stores object under key (note the order: object first). An equal stored key gives way to key and
// its object is released. Any null argument does nothing.
TN_EXPORT void TnDictionarySetObjectForKey(TnDictionaryRef dictionary, TnTypeRef object, TnTypeRef key);
// +0: the object stored under key, or null.
TN_EXPORT TnTypeRef TnDictionaryGetObjectForKey(TnDictionaryRef dictionary, TnTypeRef key);
// Removes the pair, releasing key and object.
TN_EXPORT void TnDictionaryRemoveObjectForKey(TnDictionaryRef dictionary, TnTypeRef key);
// Releases every pair.
TN_EXPORT void TnDictionaryRemoveAllObjects(TnDictionaryRef dictionary);
TN_EXPORT uint32_t TnDictionaryGetCount(TnDictionaryRef dictionary);
// +1: new arrays of the keys, or of the values, in enumeration order; null for null.
TN_EXPORT TnArrayRef TnDictionaryCopyAllKeys(TnDictionaryRef dictionary);
TN_EXPORT TnArrayRef TnDictionaryCopyAllValues(TnDictionaryRef dictionary);
// +0: the key at that position of the enumeration order, or null when index >= count. Each call walks
// the table up to index, so a loop over all indices takes quadratic time.
TN_EXPORT TnTypeRef TnDictionaryGetKeyAtIndex(TnDictionaryRef dictionary, uint32_t index);

TN_EXTERN_C_END
