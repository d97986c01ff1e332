// SPDX-License-Identifier: MIT
// Arrays: ordered, mutable collections that hold a strong reference to each runtime object they store.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// Index given by TnArrayGetIndexOfValue when no element matches.
#define kTnArrayNotFound ((uint32_t)0xFFFFFFFFu)

// An array is used by one thread at a time. Every function accepts a null or non-array argument and
// gives the neutral result (null, 0, false, kTnArrayNotFound) or does nothing; values that are null or
// not runtime objects are never stored. Elements are found by TnEqual.
//
// Callbacks that an array makes into its elements (compare, description, term on release) may change
// the array they are called from: every walk re-reads the count at each step and keeps its own
// reference to the element it is calling into, and removals take an element out before releasing it.
// Such a walk sees the array as it is at each step, so it may skip or revisit elements that were moved,
// but it never reads freed memory.

TN_EXPORT TnTypeID TnArrayGetTypeID(void);

// +1: a new empty array. TnArray gives it autoreleased (+0).
TN_EXPORT TnArrayRef TnArrayCreate(void);
TN_EXPORT TnArrayRef TnArray(void);
// +1: a new array of the same elements in the same order, each retained again; null for null.
TN_EXPORT TnArrayRef TnArrayCreateCopy(TnArrayRef array);

TN_EXPORT uint32_t TnArrayGetCount(TnArrayRef array);
// +0: the element at index, or null when index >= count.
TN_EXPORT TnTypeRef TnArrayGetValueAtIndex(TnArrayRef array, uint32_t index);
// Index of the first element TnEqual to value, or kTnArrayNotFound.
TN_EXPORT uint32_t TnArrayGetIndexOfValue(TnArrayRef array, TnTypeRef value);
TN_EXPORT TnBool TnArrayContainsValue(TnArrayRef array, TnTypeRef value);

// Retains value and appends it. When the array cannot grow any more (its storage would pass 4 GiB)
// nothing changes and an error is logged.
TN_EXPORT void TnArrayAppendValue(TnArrayRef array, TnTypeRef value);
// Retains value and inserts it before the element at index; index == count appends, index > count
// does nothing.
TN_EXPORT void TnArrayInsertValueAtIndex(TnArrayRef array, uint32_t index, TnTypeRef value);
// Replaces the element at index (index < count) by value; setting an element to itself is safe.
TN_EXPORT void TnArraySetValueAtIndex(TnArrayRef array, uint32_t index, TnTypeRef value);
// Takes the element at index out, closing the gap, and releases it; index >= count does nothing.
TN_EXPORT void TnArrayRemoveValueAtIndex(TnArrayRef array, uint32_t index);
// Empties the array, then releases every former element front to back.
TN_EXPORT void TnArrayRemoveAllValues(TnArrayRef array);

TN_EXTERN_C_END
