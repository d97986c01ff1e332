// SPDX-License-Identifier: MIT
// Dictionaries: a runtime object around one map table that retains its keys and values.
#include <TenvarDevice/TnDictionary.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnHashTable.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "Shared/Retained.h"
#include "Shared/TnCoreCoding.h"
#include "Shared/TnHashTableInternal.h"
#include "Shared/TnRuntimeInternal.h"

// One thread at a time. m_map is created by init with the object callbacks and is null only when
// that allocation failed; every function copes with that as with an empty dictionary.
struct __TnDictionary {
    TnRuntimeBase base;
    _TnMapTable* m_map;
};

namespace {

TnRuntimeClassDefinition s_dictionaryClass = {};

TnDictionaryRef asDictionary(TnTypeRef obj) {
    return tn::castTo<TnDictionaryRef>(obj, tn::TypeID::Dictionary);
}

// The map of a usable dictionary, or null.
_TnMapTable* mapOf(TnTypeRef obj) {
    TnDictionaryRef dictionary = asDictionary(obj);
    return dictionary ? dictionary->m_map : nullptr;
}

bool isObject(TnTypeRef obj) { return tn::runtimeBase(obj) != nullptr; }

// String keys hash (TnHash) with a byte hash that leaves many texts on the very same value (key0 to
// key99999 share 5160 values), so their chains hold runs of equal hashes. A second hash of the code
// units tells those keys apart without a full string comparison; equal strings have equal units, so
// equal keys get equal fingerprints. Other keys have none (0): their hash alone filters.
uint32_t keyFingerprint(const void* key) {
    auto string = tn::castTo<TnStringRef>(key, tn::TypeID::String);
    if (!string)
        return 0;
    const TnUniChar* units = TnStringGetCharacters(string);
    const uint32_t length = TnStringGetLength(string);
    // FNV-1a over the 16-bit units.
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < length; ++i)
        h = (h ^ units[i]) * 16777619u;
    return h;
}

void dictionaryInit(TnTypeRef obj) {
    auto* dictionary = static_cast<TnDictionaryRef>(const_cast<void*>(obj));
    dictionary->m_map =
        tn::createMapTableWithFingerprint(TnObjectMapKeyCallBacks, TnObjectMapValueCallBacks, 0, keyFingerprint);
}

void dictionaryTerm(TnTypeRef obj) {
    auto* dictionary = static_cast<TnDictionaryRef>(const_cast<void*>(obj));
    if (_TnMapTable* map = dictionary->m_map) {
        dictionary->m_map = nullptr;
        TnFreeMapTable(map);
    }
}

uint32_t countOf(_TnMapTable* map) { return map ? TnCountMapTable(map) : 0; }

// Equal when both hold the same number of pairs and every key of a maps in b to a TnEqual value. The
// bucket counts play no part (a grown dictionary equals a fresh one with the same pairs), and the
// result does not depend on the order of the arguments.
int32_t dictionaryCompare(TnTypeRef a, TnTypeRef b) {
    if (!asDictionary(a) || !asDictionary(b))
        return -1;
    _TnMapTable* left = mapOf(a);
    if (countOf(left) != countOf(mapOf(b)))
        return -1;
    if (countOf(left) == 0)
        return 0;
    // The pairs of a are taken first: the values' compare callbacks may change either dictionary.
    auto keys = tn::Retained<TnArrayRef>::adopt(TnAllMapTableKeys(left));
    auto values = tn::Retained<TnArrayRef>::adopt(TnAllMapTableValues(left));
    const uint32_t count = TnArrayGetCount(keys.get());
    for (uint32_t i = 0; i < count; ++i) {
        TnTypeRef stored = TnMapGet(mapOf(b), TnArrayGetValueAtIndex(keys.get(), i));
        if (!TnEqual(TnArrayGetValueAtIndex(values.get(), i), stored))
            return -1;
    }
    return 0;
}

uint32_t dictionaryHash(TnTypeRef) { return 0; }

TnTypeRef dictionaryCopy(TnTypeRef obj) {
    _TnMapTable* source = mapOf(obj);
    if (!source)
        return TnDictionaryCreate();
    _TnMapTable* map = TnCopyMapTableWithZone(source, nullptr);
    if (!map)
        return nullptr;
    TnDictionaryRef copy = TnDictionaryCreate();
    if (!copy) {
        TnFreeMapTable(map);
        return nullptr;
    }
    if (copy->m_map)
        TnFreeMapTable(copy->m_map);
    copy->m_map = map;
    return copy;
}

const char* textOf(TnStringRef description) {
    const char* text = description ? TnStringGetCString(description) : nullptr;
    return text ? text : "<NULL>";
}

TnStringRef dictionaryCopyDescription(TnTypeRef obj) {
    // The pairs are taken first, so descriptions that reach back into the dictionary cannot disturb
    // the walk.
    auto keys = tn::Retained<TnArrayRef>::adopt(TnDictionaryCopyAllKeys(asDictionary(obj)));
    auto values = tn::Retained<TnArrayRef>::adopt(TnDictionaryCopyAllValues(asDictionary(obj)));
    const uint32_t count = TnArrayGetCount(keys.get());
    char header[64];
    snprintf(header, sizeof header, "TnDictionary <%p> count=%u {\n", obj, count);
    std::string text = header;
    for (uint32_t i = 0; i < count; ++i) {
        auto key = tn::Retained<TnStringRef>::adopt(TnCopyDescription(TnArrayGetValueAtIndex(keys.get(), i)));
        auto value =
            tn::Retained<TnStringRef>::adopt(TnCopyDescription(TnArrayGetValueAtIndex(values.get(), i)));
        text += "\t{ ";
        text += textOf(key.get());
        text += " = ";
        text += textOf(value.get());
        text += " }";
        if (i + 1 < count)
            text += ',';
        text += '\n';
    }
    text += '}';
    return TnStringCreateWithCString(text.c_str());
}

TnDictionaryRef createFromPairs(TnTypeRef firstObject, va_list pairs) {
    TnDictionaryRef dictionary = TnDictionaryCreate();
    for (TnTypeRef object = firstObject; object; object = va_arg(pairs, TnTypeRef)) {
        TnTypeRef key = va_arg(pairs, TnTypeRef);
        if (!key)
            break;
        TnDictionarySetObjectForKey(dictionary, object, key);
    }
    return dictionary;
}

} // namespace

extern "C" {

void _TnDictionaryInitializeClass(void) {
    s_dictionaryClass.name = "TnDictionaryRef";
    s_dictionaryClass.datSize = sizeof(__TnDictionary);
    s_dictionaryClass.init = dictionaryInit;
    s_dictionaryClass.term = dictionaryTerm;
    s_dictionaryClass.compare = dictionaryCompare;
    s_dictionaryClass.copyDescription = dictionaryCopyDescription;
    s_dictionaryClass.copy = dictionaryCopy;
    s_dictionaryClass.hash = dictionaryHash;
    s_dictionaryClass.encode = tn::dictionaryEncode;
    s_dictionaryClass.createWithCoder = tn::dictionaryCreateWithCoder;
    (void)TnRuntimeRegisterClass(&s_dictionaryClass); // fails only on a full table, never at start-up
}

TN_EXPORT TnTypeID TnDictionaryGetTypeID(void) { return s_dictionaryClass.typeID; }

TN_EXPORT TnDictionaryRef TnDictionaryCreate(void) {
    return static_cast<TnDictionaryRef>(
        const_cast<void*>(TnRuntimeCreateInstanceWithTypeID(s_dictionaryClass.typeID)));
}

TN_EXPORT TnDictionaryRef TnDictionary(void) {
    return static_cast<TnDictionaryRef>(const_cast<void*>(TnAutorelease(TnDictionaryCreate())));
}

TN_EXPORT TnDictionaryRef TnDictionaryCreateWithObjectsAndKeys(TnTypeRef firstObject, ...) {
    va_list pairs;
    va_start(pairs, firstObject);
    TnDictionaryRef dictionary = createFromPairs(firstObject, pairs);
    va_end(pairs);
    return dictionary;
}

TN_EXPORT TnDictionaryRef TnDictionaryWithObjectsAndKeys(TnTypeRef firstObject, ...) {
    va_list pairs;
    va_start(pairs, firstObject);
    TnDictionaryRef dictionary = createFromPairs(firstObject, pairs);
    va_end(pairs);
    return static_cast<TnDictionaryRef>(const_cast<void*>(TnAutorelease(dictionary)));
}

TN_EXPORT void TnDictionarySetObjectForKey(TnDictionaryRef dictionary, TnTypeRef object, TnTypeRef key) {
    _TnMapTable* map = mapOf(dictionary);
    if (!map || !isObject(object) || !isObject(key))
        return;
    TnMapInsert(map, key, object);
}

TN_EXPORT TnTypeRef TnDictionaryGetObjectForKey(TnDictionaryRef dictionary, TnTypeRef key) {
    _TnMapTable* map = mapOf(dictionary);
    if (!map || !isObject(key))
        return nullptr;
    return TnMapGet(map, key);
}

TN_EXPORT void TnDictionaryRemoveObjectForKey(TnDictionaryRef dictionary, TnTypeRef key) {
    _TnMapTable* map = mapOf(dictionary);
    if (map && isObject(key))
        TnMapRemove(map, key);
}

TN_EXPORT void TnDictionaryRemoveAllObjects(TnDictionaryRef dictionary) {
    if (_TnMapTable* map = mapOf(dictionary))
        TnResetMapTable(map);
}

TN_EXPORT uint32_t TnDictionaryGetCount(TnDictionaryRef dictionary) { return countOf(mapOf(dictionary)); }

TN_EXPORT TnArrayRef TnDictionaryCopyAllKeys(TnDictionaryRef dictionary) {
    if (!asDictionary(dictionary))
        return nullptr;
    _TnMapTable* map = mapOf(dictionary);
    return map ? TnAllMapTableKeys(map) : TnArrayCreate();
}

TN_EXPORT TnArrayRef TnDictionaryCopyAllValues(TnDictionaryRef dictionary) {
    if (!asDictionary(dictionary))
        return nullptr;
    _TnMapTable* map = mapOf(dictionary);
    return map ? TnAllMapTableValues(map) : TnArrayCreate();
}

TN_EXPORT TnTypeRef TnDictionaryGetKeyAtIndex(TnDictionaryRef dictionary, uint32_t index) {
    _TnMapTable* map = mapOf(dictionary);
    if (!map || index >= TnCountMapTable(map))
        return nullptr;
    TnMapEnumerator pairs = TnEnumerateMapTable(map);
    void* key = nullptr;
    for (uint32_t i = 0; i <= index; ++i) {
        if (!TnNextMapEnumeratorPair(&pairs, &key, nullptr))
            return nullptr;
    }
    return key;
}

} // extern "C"
