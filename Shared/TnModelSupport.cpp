// SPDX-License-Identifier: MIT
// Helpers shared by the device model records: content equality, coder keys, typed decoding, texts.
#include "Shared/TnModelSupport.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <time.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Platform.h"
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnCoderInternal.h"
#include "Shared/TnRuntimeInternal.h"

namespace tn {

namespace {

// Checking a's keys is enough: with equal counts, b has no room for an extra key once each of a's
// keys is matched there. Values go back through contentEqual, so nested containers are compared by
// content too.
bool dictionariesEqual(TnDictionaryRef a, TnDictionaryRef b) {
    const uint32_t count = TnDictionaryGetCount(a);
    if (count != TnDictionaryGetCount(b))
        return false;
    // The key array is a new reference; adopting it here releases it on the early return as well.
    auto keys = Retained<TnArrayRef>::adopt(TnDictionaryCopyAllKeys(a));
    for (uint32_t i = 0; i < count; ++i) {
        TnTypeRef key = TnArrayGetValueAtIndex(keys.get(), i);
        if (!contentEqual(TnDictionaryGetObjectForKey(a, key), TnDictionaryGetObjectForKey(b, key)))
            return false;
    }
    return true;
}

// Order counts: [1, 2] and [2, 1] have the same count but differ at index 0.
bool arraysEqual(TnArrayRef a, TnArrayRef b) {
    const uint32_t count = TnArrayGetCount(a);
    if (count != TnArrayGetCount(b))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (!contentEqual(TnArrayGetValueAtIndex(a, i), TnArrayGetValueAtIndex(b, i)))
            return false;
    }
    return true;
}

bool dataEqual(TnDataRef a, TnDataRef b) {
    const uint32_t length = TnDataGetLength(a);
    if (length != TnDataGetLength(b))
        return false;
    // Settled before the pointers are looked at, since the null check below would report two empty
    // objects without storage as different.
    if (length == 0)
        return true;
    const void* bytesA = TnDataGetBytes(a);
    const void* bytesB = TnDataGetBytes(b);
    return bytesA && bytesB && memcmp(bytesA, bytesB, length) == 0;
}

// One C locale for the process, made on first use and never freed.
locale_t cLocale() {
    // A function-local static is initialised once even when several threads arrive together, so
    // they all share one locale object.
    static const locale_t s_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return s_locale;
}

} // namespace

bool contentEqual(TnTypeRef a, TnTypeRef b) {
    // This also makes two nulls equal, so the next test rejects just the case where one side is
    // null.
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    // The class of a picks the branch, and b must be of that same class; a mismatch is unequal at
    // once and does not reach TnEqual.
    if (auto da = tn::dynamicCast<TnDictionaryRef>(a)) {
        auto db = tn::dynamicCast<TnDictionaryRef>(b);
        return db && dictionariesEqual(da, db);
    }
    if (auto aa = tn::dynamicCast<TnArrayRef>(a)) {
        auto ab = tn::dynamicCast<TnArrayRef>(b);
        return ab && arraysEqual(aa, ab);
    }
    if (auto dataA = tn::dynamicCast<TnDataRef>(a)) {
        auto dataB = tn::dynamicCast<TnDataRef>(b);
        return dataB && dataEqual(dataA, dataB);
    }
    return TnEqual(a, b) != 0;
}

TnStringRef ConstantString::get() const {
    // The acquire load pairs with the release store below: a thread that sees the pointer also
    // sees the finished string behind it. If creation yields null, null is stored and the next
    // call tries again.
    TnStringRef string = m_string.load(std::memory_order_acquire);
    if (!string) {
        // Racing threads intern the same text and so store the same object.
        string = TnConstStringCreateWithCString(m_text);
        m_string.store(string, std::memory_order_release);
    }
    return string;
}

TnTypeRef copyDecodedObject(TnCoderRef coder, TnStringRef key) {
    return TnCoderCopyDecodedObjectForKey(coder, key);
}

TnTypeRef copyDecodedObjectOfType(TnCoderRef coder, TnStringRef key, TypeID type) {
    TnTypeRef object = TnCoderCopyDecodedObjectForKey(coder, key);
    // A matching object passes its +1 on to the caller. A mismatch is released here, so a null
    // result leaves the caller nothing to release.
    if (object && !tn::dynamicCast<TnTypeRef>(object, type)) {
        TnRelease(object);
        return nullptr;
    }
    return object;
}

TnDataRef createMeasurementSetData(TnTypeRef set) {
    if (!tn::dynamicCast<TnMeasurementSetRef>(set))
        return nullptr;
    return TnCoderCopyEncodedDataWithRootObjectAndType(set, kTnCoderFormatBinary2);
}

TnMeasurementSetRef copyMeasurementSetFromData(TnDataRef data) {
    if (!data || !TnCoderCanDecodeData(data))
        return nullptr;
    // The data came from another process: it must never make the decoder open a file it names.
    TnTypeRef object = copyDecodedObjectFromPeerData(data);
    auto set = tn::dynamicCast<TnMeasurementSetRef>(object);
    // set and object are one reference under two types: on success its +1 goes to the caller, and
    // on a failed cast it has to be dropped here.
    if (!set)
        TnRelease(object);
    return set;
}

TnStringRef createUniqueIdentifierString() {
    char text[37] = {};
    (void)TenvarDevice::CreateUniqueIdentifier(text, sizeof text); // 37 bytes always hold one
    return TnStringCreateWithCString(text);
}

double currentSeconds() {
    return TenvarDevice::GetSeconds();
}

std::string formatInCLocale(const char* format, ...) {
    // The thread's locale is switched, not the process's, so other threads are not disturbed.
    locale_t previous = uselocale(cLocale());
    va_list args;
    va_start(args, format);
    // vsnprintf uses up the argument list it is given, so the second pass needs its own copy,
    // taken before the first pass runs.
    va_list again;
    va_copy(again, args);
    // With no buffer this pass just measures. For "%.1f" and 2.5 it returns 3; the text grows to 4
    // to fit the terminator and is then cut back to 3. An error gives a negative length and so an
    // empty text.
    const int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);
    uselocale(previous);
    return text;
}

double parseDoubleInCLocale(const char* text) {
    // Parsing stops at the first character that cannot belong to the number: "1.5mm" gives 1.5,
    // and "1,5" gives 1 because the comma is no separator here.
    return text ? strtod_l(text, nullptr, cLocale()) : 0.0;
}

std::string describeValue(TnTypeRef value) {
    if (!value)
        return "(null)";
    if (auto string = tn::dynamicCast<TnStringRef>(value))
        return TnStringGetCString(string);
    auto description = Retained<TnStringRef>::adopt(TnCopyDescription(value));
    const char* text = TnStringGetCString(description.get());
    // The returned std::string is built before description is released, so text is still valid
    // while it is copied.
    return text ? text : "(null)";
}

TnStringRef createString(const std::string& text) {
    // Passing a C string means the new string ends at the first NUL byte inside text.
    return TnStringCreateWithCString(text.c_str());
}

} // namespace tn
