// SPDX-License-Identifier: MIT
// Dictionaries: a runtime object around one map table that retains its keys and values.
#include "TenvarDevice/TnDictionary.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnHashTable.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnCoreCoding.h"
#include "Shared/TnHashTableInternal.h"
#include "Shared/TnRuntimeInternal.h"
#include "Shared/TnStringInternal.h"
#include "Shared/TnStringStorage.h"

// One thread at a time. m_map is created by init with the object callbacks and is null only when
// that allocation failed; every function copes with that as with an empty dictionary.
struct __TnDictionary {
    TnRuntimeBase base;
    _TnMapTable* m_map;
};

namespace {

TnRuntimeClassDefinition s_dictionaryClass = {};

TnDictionaryRef asDictionary(TnTypeRef obj) {
    return tn::dynamicCast<TnDictionaryRef>(obj);
}

// The map of a usable dictionary, or null.
_TnMapTable* mapOf(TnTypeRef obj) {
    TnDictionaryRef dictionary = asDictionary(obj);
    return dictionary ? dictionary->m_map : nullptr;
}

bool isObject(TnTypeRef obj) {
    return tn::runtimeBase(obj) != nullptr;
}

// Keys hash (TnHash) poorly for lookups: strings with a byte hash that leaves many texts on the very
// same value (key0 to key99999 share 5160 values), arrays and dictionaries all on 0, data on its first
// 80 bytes. A second hash of each key's whole content tells such keys apart without an equality test,
// so a dictionary decoded from a peer's stream stays linear in its keys whatever they are. Equal keys
// must get equal fingerprints: each kind hashes what its equality compares (the code units of a string,
// the bytes of data, the elements of an array in order, the pairs of a dictionary in any order), and
// every other kind falls back on its TnHash, which already agrees with its equality.
constexpr int kFingerprintDepth = 16; // below this, a container counts only by its size

uint32_t mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

// FNV-1a over 16-bit units or bytes.
template <typename Unit> uint32_t fnv(const Unit* units, uint32_t length) {
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < length; ++i)
        h = (h ^ units[i]) * 16777619u;
    return h;
}

// The storage of a string key (constant or not), or null for every other kind.
const tn::StringRef* stringStorage(const TnRuntimeBase* base, const void* key) {
    const auto id = static_cast<tn::TypeID>(base->klass->typeID);
    if (id != tn::TypeID::ConstString && id != tn::TypeID::String)
        return nullptr;
    return static_cast<const __TnString*>(key)->imp;
}

uint32_t contentFingerprint(const void* key, int depth) {
    const TnRuntimeBase* base = tn::runtimeBase(key);
    if (!base)
        return 0;
    switch (static_cast<tn::TypeID>(base->klass->typeID)) {
    case tn::TypeID::ConstString:
    case tn::TypeID::String: {
        const tn::StringRef* string = stringStorage(base, key);
        return fnv(string->GetCharacters(), string->GetLength());
    }
    case tn::TypeID::Data:
    case tn::TypeID::MappedData: {
        auto data = tn::as<TnDataRef>(key);
        return mix(fnv(static_cast<const unsigned char*>(TnDataGetBytes(data)), TnDataGetLength(data)) ^
                   0xda7au);
    }
    case tn::TypeID::Array: {
        auto array = tn::as<TnArrayRef>(key);
        const uint32_t count = TnArrayGetCount(array);
        uint32_t h = mix(count ^ 0xa11au);
        if (depth >= kFingerprintDepth)
            return h;
        for (uint32_t i = 0; i < count; ++i)
            h = mix(h ^ contentFingerprint(TnArrayGetValueAtIndex(array, i), depth + 1)) + i;
        return h;
    }
    case tn::TypeID::Dictionary: {
        _TnMapTable* map = tn::as<TnDictionaryRef>(key)->m_map;
        const uint32_t count = map ? TnCountMapTable(map) : 0;
        uint32_t sum = 0;
        if (depth < kFingerprintDepth && count > 0) {
            TnMapEnumerator pairs = TnEnumerateMapTable(map);
            void* pairKey = nullptr;
            void* pairValue = nullptr;
            // A sum does not depend on the order of the pairs, which equal dictionaries need not share.
            while (TnNextMapEnumeratorPair(&pairs, &pairKey, &pairValue))
                sum += mix(contentFingerprint(pairKey, depth + 1) * 31u ^
                           contentFingerprint(pairValue, depth + 1));
        }
        return mix(count ^ 0xd1c7u) ^ sum;
    }
    default:
        return TnHash(key);
    }
}

uint32_t keyFingerprint(const void* key) {
    return contentFingerprint(key, 0);
}

// Strings, the keys of nearly every dictionary, are equal when their code units are, as TnEqual
// finds them; the runtime's dispatch is kept for every other kind.
TnBool keyEqual(_TnMapTable*, const void* a, const void* b) {
    const TnRuntimeBase* baseA = tn::runtimeBase(a);
    const TnRuntimeBase* baseB = tn::runtimeBase(b);
    const tn::StringRef* stringA = baseA ? stringStorage(baseA, a) : nullptr;
    const tn::StringRef* stringB = baseB ? stringStorage(baseB, b) : nullptr;
    if (!stringA || !stringB)
        return TnEqual(a, b);
    const uint32_t length = stringA->GetLength();
    return length == stringB->GetLength() &&
           (length == 0 ||
            memcmp(stringA->GetCharacters(), stringB->GetCharacters(), length * sizeof(TnUniChar)) == 0);
}

_TnMapTableKeyCallBacks dictionaryKeyCallBacks() {
    _TnMapTableKeyCallBacks callBacks = TnObjectMapKeyCallBacks;
    callBacks.isEqual = keyEqual;
    return callBacks;
}

void dictionaryInit(TnTypeRef obj) {
    auto* dictionary = tn::as<TnDictionaryRef>(obj);
    dictionary->m_map = tn::createMapTableWithFingerprint(dictionaryKeyCallBacks(), TnObjectMapValueCallBacks,
                                                          0, keyFingerprint);
}

void dictionaryTerm(TnTypeRef obj) {
    auto* dictionary = tn::as<TnDictionaryRef>(obj);
    if (_TnMapTable* map = dictionary->m_map) {
        dictionary->m_map = nullptr;
        TnFreeMapTable(map);
    }
}

uint32_t countOf(_TnMapTable* map) {
    return map ? TnCountMapTable(map) : 0;
}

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

uint32_t dictionaryHash(TnTypeRef) {
    return 0;
}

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

TN_EXPORT TnTypeID TnDictionaryGetTypeID(void) {
    return s_dictionaryClass.typeID;
}

TN_EXPORT TnDictionaryRef TnDictionaryCreate(void) {
    return tn::as<TnDictionaryRef>(TnRuntimeCreateInstanceWithTypeID(s_dictionaryClass.typeID));
}

TN_EXPORT TnDictionaryRef TnDictionary(void) {
    return tn::as<TnDictionaryRef>(TnAutorelease(TnDictionaryCreate()));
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
    return tn::as<TnDictionaryRef>(TnAutorelease(dictionary));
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

TN_EXPORT uint32_t TnDictionaryGetCount(TnDictionaryRef dictionary) {
    return countOf(mapOf(dictionary));
}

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
