// SPDX-License-Identifier: MIT
// Hash tables (sets of items) and map tables (key-value pairs) with pluggable element callbacks.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// Both tables hash with separate chaining into a prime number of buckets and call a record of
// callbacks to hash, compare, retain, release and describe their elements, so the same code holds
// integers, raw pointers, NUL-terminated texts or runtime objects, retained or not. They are plain
// containers, not runtime objects: created, copied and freed with their own functions. A table is used
// by one thread at a time; its owner locks it.
//
// Failure: a null table, item, key or value is refused with the neutral result (null, 0, false,
// nothing) and an error-level log line. Creation gives null when the requested capacity is beyond
// the largest bucket array (536870909 buckets) or memory runs out.
//
// Enumeration order, for enumerators, the all-items arrays, the string forms and copies: buckets in
// ascending index, each chain from its head. An enumerator holds the node it returned last, so the
// table must not be changed while an enumeration is in progress.

typedef struct _TnHashTable _TnHashTable;
typedef struct _TnMapTable _TnMapTable;

// Callbacks of a hash table's items; each receives the table first. A null callback is replaced by
// its default: pointer hash, pointer identity, no retain, no release, pointer description.
typedef struct _TnHashTableCallBacks {
    uint32_t (*hash)(_TnHashTable* table, const void* item);
    TnBool (*isEqual)(_TnHashTable* table, const void* item1, const void* item2);
    void (*retain)(_TnHashTable* table, const void* item);
    void (*release)(_TnHashTable* table, void* item);
    TnStringRef (*describe)(_TnHashTable* table, const void* item); // +1 string
} _TnHashTableCallBacks;

// Callbacks of a map table's keys, and notAKeyMarker, a key value that can never be inserted.
typedef struct _TnMapTableKeyCallBacks {
    uint32_t (*hash)(_TnMapTable* table, const void* key);
    TnBool (*isEqual)(_TnMapTable* table, const void* key1, const void* key2);
    void (*retain)(_TnMapTable* table, const void* key);
    void (*release)(_TnMapTable* table, void* key);
    TnStringRef (*describe)(_TnMapTable* table, const void* key); // +1 string
    const void* notAKeyMarker;
} _TnMapTableKeyCallBacks;

typedef struct _TnMapTableValueCallBacks {
    void (*retain)(_TnMapTable* table, const void* value);
    void (*release)(_TnMapTable* table, void* value);
    TnStringRef (*describe)(_TnMapTable* table, const void* value); // +1 string
} _TnMapTableValueCallBacks;

// Kept by the caller; node and bucket are private to the table (null and -1 before the first step).
typedef struct _TnHashEnumerator {
    _TnHashTable* table;
    void* node;
    int32_t bucket;
} _TnHashEnumerator;

typedef struct TnMapEnumerator {
    _TnMapTable* table;
    void* node;
    int32_t bucket;
} TnMapEnumerator;

// Ready-made callbacks. "Object" ones use TnHash and TnEqual, "owned" ones free or release what the
// table drops (free is TnRuntimeDeallocate), "pointer" ones hash the address and compare identity.
TN_EXPORT extern const _TnHashTableCallBacks TnIntHashCallBacks;
TN_EXPORT extern const _TnHashTableCallBacks TnNonOwnedPointerHashCallBacks;
TN_EXPORT extern const _TnHashTableCallBacks TnNonRetainedObjectHashCallBacks;
TN_EXPORT extern const _TnHashTableCallBacks TnObjectHashCallBacks;
TN_EXPORT extern const _TnHashTableCallBacks TnOwnedObjectIdentityHashCallBacks;
TN_EXPORT extern const _TnHashTableCallBacks TnOwnedPointerHashCallBacks;
TN_EXPORT extern const _TnHashTableCallBacks TnPointerToStructHashCallBacks;

TN_EXPORT extern const _TnMapTableKeyCallBacks TnIntMapKeyCallBacks;
TN_EXPORT extern const _TnMapTableKeyCallBacks TnNonOwnedPointerMapKeyCallBacks;
TN_EXPORT extern const _TnMapTableKeyCallBacks TnNonOwnedCStringMapKeyCallBacks;
TN_EXPORT extern const _TnMapTableKeyCallBacks TnNonOwnedPointerOrNullMapKeyCallBacks;
TN_EXPORT extern const _TnMapTableKeyCallBacks TnNonRetainedObjectMapKeyCallBacks;
TN_EXPORT extern const _TnMapTableKeyCallBacks TnObjectMapKeyCallBacks;
TN_EXPORT extern const _TnMapTableKeyCallBacks TnOwnedPointerMapKeyCallBacks;

TN_EXPORT extern const _TnMapTableValueCallBacks TnIntMapValueCallBacks;
TN_EXPORT extern const _TnMapTableValueCallBacks TnNonOwnedPointerMapValueCallBacks;
TN_EXPORT extern const _TnMapTableValueCallBacks TnNonRetainedObjectMapValueCallBacks;
TN_EXPORT extern const _TnMapTableValueCallBacks TnObjectMapValueCallBacks;
TN_EXPORT extern const _TnMapTableValueCallBacks TnOwnedPointerMapValueCallBacks;

// ---- Hash tables.

// New empty table with capacity buckets rounded up to a prime (13 for 0; 1, 2 and 3 are kept). The
// zone is ignored; the invisible-keys flag is recorded and has no effect. Free with TnFreeHashTable.
TN_EXPORT _TnHashTable* TnCreateHashTable(_TnHashTableCallBacks callBacks, uint32_t capacity);
TN_EXPORT _TnHashTable* TnCreateHashTableWithZone(_TnHashTableCallBacks callBacks, uint32_t capacity,
                                                  void* zone);
TN_EXPORT _TnHashTable* TnCreateHashTableInvisibleKeys(_TnHashTableCallBacks callBacks, uint32_t capacity);
// A new table with the same bucket count, callbacks and items, each item retained.
TN_EXPORT _TnHashTable* TnCopyHashTableWithZone(_TnHashTable* table, void* zone);
TN_EXPORT void TnFreeHashTable(_TnHashTable* table);
// Releases every item; the bucket count stays.
TN_EXPORT void TnResetHashTable(_TnHashTable* table);

// The stored item equal to item, or null.
TN_EXPORT void* TnHashGet(_TnHashTable* table, const void* item);
TN_EXPORT uint32_t TnCountHashTable(_TnHashTable* table);
// +1: a new array of the items in enumeration order (for tables of runtime objects).
TN_EXPORT TnArrayRef TnAllHashTableObjects(_TnHashTable* table);
TN_EXPORT _TnHashEnumerator TnEnumerateHashTable(_TnHashTable* table);
// The next item, or null at the end.
TN_EXPORT void* TnNextHashEnumeratorItem(_TnHashEnumerator* enumerator);

// Inserts item, or replaces an equal stored item by it (retaining the new, releasing the old).
TN_EXPORT void TnHashInsert(_TnHashTable* table, const void* item);
// The equal stored item when there is one (table unchanged), else null after inserting item.
TN_EXPORT void* TnHashInsertIfAbsent(_TnHashTable* table, const void* item);
// Inserts item; an equal stored item is reported at info level and nothing changes.
TN_EXPORT void TnHashInsertKnownAbsent(_TnHashTable* table, const void* item);
// Removes and releases the equal item; a null or absent item does nothing.
TN_EXPORT void TnHashRemove(_TnHashTable* table, const void* item);
// True when both have the same bucket count and every item of table1 is found in table2.
TN_EXPORT TnBool TnCompareHashTables(_TnHashTable* table1, _TnHashTable* table2);
// +1: each item's description followed by a blank, in enumeration order.
TN_EXPORT TnStringRef TnStringFromHashTable(_TnHashTable* table);

// ---- Map tables.

TN_EXPORT _TnMapTable* TnCreateMapTable(_TnMapTableKeyCallBacks keyCallBacks,
                                        _TnMapTableValueCallBacks valueCallBacks, uint32_t capacity);
TN_EXPORT _TnMapTable* TnCreateMapTableWithZone(_TnMapTableKeyCallBacks keyCallBacks,
                                                _TnMapTableValueCallBacks valueCallBacks, uint32_t capacity,
                                                void* zone);
TN_EXPORT _TnMapTable* TnCreateMapTableInvisibleKeysOrValues(_TnMapTableKeyCallBacks keyCallBacks,
                                                             _TnMapTableValueCallBacks valueCallBacks,
                                                             uint32_t capacity, TnBool invisibleKeys,
                                                             TnBool invisibleValues);
// A new table with the same bucket count, callbacks and pairs, each key and value retained.
TN_EXPORT _TnMapTable* TnCopyMapTableWithZone(_TnMapTable* table, void* zone);
TN_EXPORT void TnFreeMapTable(_TnMapTable* table);
TN_EXPORT void TnResetMapTable(_TnMapTable* table);

// The value stored under a key equal to key, or null.
TN_EXPORT void* TnMapGet(_TnMapTable* table, const void* key);
// When a key equal to key is stored, writes the stored key and value (either out may be null) and
// gives true.
TN_EXPORT TnBool TnMapMember(_TnMapTable* table, const void* key, void** originalKey, void** value);
TN_EXPORT uint32_t TnCountMapTable(_TnMapTable* table);
TN_EXPORT TnMapEnumerator TnEnumerateMapTable(_TnMapTable* table);
// Writes the next pair (either out may be null) and gives true; false at the end.
TN_EXPORT TnBool TnNextMapEnumeratorPair(TnMapEnumerator* enumerator, void** key, void** value);
// +1: new arrays of the keys, or values, in enumeration order (for tables of runtime objects).
TN_EXPORT TnArrayRef TnAllMapTableKeys(_TnMapTable* table);
TN_EXPORT TnArrayRef TnAllMapTableValues(_TnMapTable* table);

// Inserts the pair, or stores key and value in place of an equal stored key and its value. A key
// equal to the table's notAKeyMarker is refused with an error-level log line.
TN_EXPORT void TnMapInsert(_TnMapTable* table, const void* key, const void* value);
// The equal stored key when there is one (table unchanged), else null after inserting the pair.
TN_EXPORT void* TnMapInsertIfAbsent(_TnMapTable* table, const void* key, const void* value);
// Inserts the pair; an equal stored key is reported at error level and nothing changes.
TN_EXPORT void TnMapInsertKnownAbsent(_TnMapTable* table, const void* key, const void* value);
// Removes the pair, releasing key, then value.
TN_EXPORT void TnMapRemove(_TnMapTable* table, const void* key);
// True when both have the same bucket count and every key of table1 is found in table2 with the very
// same value (pointer identity).
TN_EXPORT TnBool TnCompareMapTables(_TnMapTable* table1, _TnMapTable* table2);
// +1: for each pair the key's description, "=", the value's description and a newline.
TN_EXPORT TnStringRef TnStringFromMapTable(_TnMapTable* table);

TN_EXTERN_C_END
