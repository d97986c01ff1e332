// SPDX-License-Identifier: MIT
// Arrays: a growable sequence of retained runtime objects, found by equality.
#include "TenvarDevice/TnArray.h"

#include <cstring>
#include <string>

#include <TenvarDevice/TnLog.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnArrayInternal.h"
#include "Shared/TnCast.h"
#include "Shared/TnCoreCoding.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnRuntimeInternal.h"

// One thread at a time (the runtime's rule for every object). Elements are non-null runtime objects,
// each retained once per occurrence; m_elements holds m_capacity slots of which m_count are used.
struct __TnArray {
    TnRuntimeBase base;
    TnTypeRef* m_elements;
    uint32_t m_count;
    uint32_t m_capacity;
};

namespace {

constexpr uint32_t kInitialCapacity = 8;

TnRuntimeClassDefinition s_arrayClass = {};

TnArrayRef asArray(TnTypeRef obj) {
    return tn::dynamicCast<TnArrayRef>(obj);
}

bool isStorable(TnTypeRef value) {
    return tn::runtimeBase(value) != nullptr;
}

// Storage of exactly `capacity` slots (at most kArrayMaxCapacity), the elements kept. False (with the
// error logged) when memory runs out.
bool resizeStorage(TnArrayRef array, uint32_t capacity) {
    void* bigger =
        TnRuntimeReallocate(array->m_elements, capacity * static_cast<uint32_t>(sizeof(TnTypeRef)));
    if (!bigger) {
        TN_LOG_ERROR("TnArray - out of memory growing to %u elements\n", capacity);
        return false;
    }
    array->m_elements = static_cast<TnTypeRef*>(bigger);
    array->m_capacity = capacity;
    return true;
}

// Makes room for at least one more element. False (with the error logged) when the array is at the
// largest size its 32-bit byte counts can describe, or when memory runs out.
bool reserveOneMore(TnArrayRef array) {
    if (array->m_count < array->m_capacity)
        return true;
    const uint32_t grown = tn::arrayGrownCapacity(array->m_capacity);
    if (grown == 0) {
        TN_LOG_ERROR("TnArray - cannot grow beyond %u elements\n", array->m_capacity);
        return false;
    }
    return resizeStorage(array, grown);
}

// Takes the storage away from the array (leaving it empty), then releases the former elements front
// to back. A term callback that reaches back into the array finds it already empty.
void releaseAll(TnArrayRef array) {
    TnTypeRef* elements = array->m_elements;
    const uint32_t count = array->m_count;
    array->m_elements = nullptr;
    array->m_count = 0;
    array->m_capacity = 0;
    for (uint32_t i = 0; i < count; ++i)
        TnRelease(elements[i]);
    TnRuntimeDeallocate(&elements);
}

void arrayTerm(TnTypeRef obj) {
    releaseAll(tn::as<TnArrayRef>(obj));
}

int32_t arrayCompare(TnTypeRef a, TnTypeRef b) {
    TnArrayRef left = asArray(a);
    TnArrayRef right = asArray(b);
    if (!left || !right)
        return -1;
    if (left->m_count != right->m_count)
        return left->m_count < right->m_count ? -1 : 1;
    // The counts are read again at every step: an element's compare may change either array.
    for (uint32_t i = 0; i < left->m_count && i < right->m_count; ++i) {
        auto x = tn::Retained<TnTypeRef>::retain(left->m_elements[i]);
        auto y = tn::Retained<TnTypeRef>::retain(right->m_elements[i]);
        if (const int32_t order = TnCompareObjects(x.get(), y.get()))
            return order;
    }
    return 0;
}

TnStringRef arrayCopyDescription(TnTypeRef obj) {
    TnArrayRef array = asArray(obj);
    std::string text = "TnArray\n{\n";
    for (uint32_t i = 0; i < array->m_count; ++i) {
        auto element = tn::Retained<TnTypeRef>::retain(array->m_elements[i]);
        auto description = tn::Retained<TnStringRef>::adopt(TnCopyDescription(element.get()));
        const char* elementText = description ? TnStringGetCString(description.get()) : nullptr;
        text += '\t';
        text += elementText ? elementText : "<NULL>";
        if (i + 1 < array->m_count)
            text += ',';
        text += '\n';
    }
    text += '}';
    return TnStringCreateWithCString(text.c_str());
}

TnTypeRef arrayCopy(TnTypeRef obj) {
    return TnArrayCreateCopy(asArray(obj));
}

} // namespace

namespace tn {

uint32_t arrayGrownCapacity(uint32_t capacity) {
    if (capacity >= kArrayMaxCapacity)
        return 0;
    if (capacity < kInitialCapacity)
        return kInitialCapacity;
    return capacity <= kArrayMaxCapacity / 2 ? capacity * 2 : kArrayMaxCapacity;
}

} // namespace tn

extern "C" {

void _TnArrayInitializeClass(void) {
    s_arrayClass.name = "TnArrayRef";
    s_arrayClass.datSize = sizeof(__TnArray);
    s_arrayClass.term = arrayTerm;
    s_arrayClass.compare = arrayCompare;
    s_arrayClass.copyDescription = arrayCopyDescription;
    s_arrayClass.copy = arrayCopy;
    s_arrayClass.encode = tn::arrayEncode;
    s_arrayClass.createWithCoder = tn::arrayCreateWithCoder;
    (void)TnRuntimeRegisterClass(&s_arrayClass); // fails only on a full table, never at start-up
}

TN_EXPORT TnTypeID TnArrayGetTypeID(void) {
    return s_arrayClass.typeID;
}

TN_EXPORT TnArrayRef TnArrayCreate(void) {
    return tn::as<TnArrayRef>(TnRuntimeCreateInstanceWithTypeID(s_arrayClass.typeID));
}

TN_EXPORT TnArrayRef TnArray(void) {
    return tn::as<TnArrayRef>(TnAutorelease(TnArrayCreate()));
}

TN_EXPORT TnArrayRef TnArrayCreateCopy(TnArrayRef array) {
    TnArrayRef source = asArray(array);
    if (!source)
        return nullptr;
    TnArrayRef copy = TnArrayCreate();
    if (!copy || source->m_count == 0)
        return copy;
    copy->m_elements =
        static_cast<TnTypeRef*>(TnRuntimeCalloc(source->m_count, static_cast<uint32_t>(sizeof(TnTypeRef))));
    if (!copy->m_elements) {
        TN_LOG_ERROR("TnArrayCreateCopy - out of memory for %u elements\n", source->m_count);
        TnRelease(copy);
        return nullptr;
    }
    copy->m_capacity = source->m_count;
    for (uint32_t i = 0; i < source->m_count; ++i)
        copy->m_elements[i] = TnRetain(source->m_elements[i]);
    copy->m_count = source->m_count;
    return copy;
}

TN_EXPORT uint32_t TnArrayGetCount(TnArrayRef array) {
    TnArrayRef self = asArray(array);
    return self ? self->m_count : 0;
}

TN_EXPORT TnTypeRef TnArrayGetValueAtIndex(TnArrayRef array, uint32_t index) {
    TnArrayRef self = asArray(array);
    if (!self || index >= self->m_count)
        return nullptr;
    return self->m_elements[index];
}

TN_EXPORT uint32_t TnArrayGetIndexOfValue(TnArrayRef array, TnTypeRef value) {
    TnArrayRef self = asArray(array);
    if (!self || !isStorable(value))
        return kTnArrayNotFound;
    // An element's compare callback may change the array: the count is read again at every step and
    // the element under comparison is kept alive by a reference of our own.
    for (uint32_t i = 0; i < self->m_count; ++i) {
        TnTypeRef element = self->m_elements[i];
        if (element == value)
            return i;
        auto held = tn::Retained<TnTypeRef>::retain(element);
        if (TnEqual(held.get(), value))
            return i;
    }
    return kTnArrayNotFound;
}

TN_EXPORT TnBool TnArrayContainsValue(TnArrayRef array, TnTypeRef value) {
    return TnArrayGetIndexOfValue(array, value) != kTnArrayNotFound ? 1 : 0;
}

TN_EXPORT void TnArrayAppendValue(TnArrayRef array, TnTypeRef value) {
    TnArrayRef self = asArray(array);
    if (!self || !isStorable(value) || !reserveOneMore(self))
        return;
    self->m_elements[self->m_count++] = TnRetain(value);
}

TN_EXPORT void TnArrayInsertValueAtIndex(TnArrayRef array, uint32_t index, TnTypeRef value) {
    TnArrayRef self = asArray(array);
    if (!self || !isStorable(value) || index > self->m_count || !reserveOneMore(self))
        return;
    memmove(self->m_elements + index + 1, self->m_elements + index,
            (self->m_count - index) * sizeof(TnTypeRef));
    self->m_elements[index] = TnRetain(value);
    ++self->m_count;
}

TN_EXPORT void TnArraySetValueAtIndex(TnArrayRef array, uint32_t index, TnTypeRef value) {
    TnArrayRef self = asArray(array);
    if (!self || !isStorable(value) || index >= self->m_count)
        return;
    // The new value is in place before the old one is released, so the release may run code that
    // touches the array (or drops the last reference of the value itself) without harm.
    TnTypeRef old = self->m_elements[index];
    self->m_elements[index] = TnRetain(value);
    TnRelease(old);
}

TN_EXPORT void TnArrayRemoveValueAtIndex(TnArrayRef array, uint32_t index) {
    TnArrayRef self = asArray(array);
    if (!self || index >= self->m_count)
        return;
    TnTypeRef old = self->m_elements[index];
    --self->m_count;
    memmove(self->m_elements + index, self->m_elements + index + 1,
            (self->m_count - index) * sizeof(TnTypeRef));
    TnRelease(old);
}

TN_EXPORT void TnArrayRemoveAllValues(TnArrayRef array) {
    if (TnArrayRef self = asArray(array))
        releaseAll(self);
}

} // extern "C"

namespace tn {

bool arrayReserve(TnArrayRef array, uint32_t capacity) {
    TnArrayRef self = asArray(array);
    if (!self)
        return false;
    if (capacity <= self->m_capacity)
        return true;
    if (capacity > kArrayMaxCapacity) {
        TN_LOG_ERROR("TnArray - cannot grow beyond %u elements\n", kArrayMaxCapacity);
        return false;
    }
    return resizeStorage(self, capacity);
}

void arrayAppendAdopted(TnArrayRef array, TnTypeRef value) {
    TnArrayRef self = asArray(array);
    if (!self || !isStorable(value) || !reserveOneMore(self)) {
        TnRelease(value);
        return;
    }
    self->m_elements[self->m_count++] = value;
}

} // namespace tn
