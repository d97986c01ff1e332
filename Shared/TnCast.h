// SPDX-License-Identifier: MIT
// Casts between runtime handles: tn::as<T> where the type is known, tn::dynamicCast<T> where it is checked.
#pragma once

#include <TenvarDevice/TnRuntime.h>
#include "Shared/TnTypeID.h"

namespace tn {

// The handle type an object is known to be. Handles are non-const pointers and TnTypeRef is const,
// so this is the one place that drops the const; nothing is checked.
template <typename T> inline T as(TnTypeRef object) {
    return static_cast<T>(const_cast<void*>(object));
}

// The instance header of a runtime object, or null when the pointer is not one.
inline TnRuntimeBase* runtimeBase(TnTypeRef obj) {
    auto* base = as<TnRuntimeBase*>(obj);
    return (base && base->magic == kTnRuntimeMagic) ? base : nullptr;
}

// The fixed type ID of each of the library's handle types; a handle without one does not compile.
template <typename Ref> struct TypeIDOf;
#define TN_TYPE_ID_OF(Ref, id)                                                                               \
    template <> struct TypeIDOf<Ref> { static constexpr TypeID value = TypeID::id; };
TN_TYPE_ID_OF(TnStringRef, String)
TN_TYPE_ID_OF(TnDataRef, Data)
TN_TYPE_ID_OF(TnMappedDataRef, MappedData)
TN_TYPE_ID_OF(TnCoderRef, Coder)
TN_TYPE_ID_OF(TnArrayRef, Array)
TN_TYPE_ID_OF(TnDictionaryRef, Dictionary)
TN_TYPE_ID_OF(TnDeviceCenterRef, DeviceCenter)
TN_TYPE_ID_OF(TnReceiptRef, Receipt)
TN_TYPE_ID_OF(TnMeasurementColorRef, MeasurementColor)
TN_TYPE_ID_OF(TnMeasurementRef, Measurement)
TN_TYPE_ID_OF(TnMeasurementSetRef, MeasurementSet)
TN_TYPE_ID_OF(TnDeviceCommandRef, DeviceCommand)
TN_TYPE_ID_OF(TnDeviceCommandResponseRef, DeviceCommandResponse)
TN_TYPE_ID_OF(TnDeviceRef, Device)
TN_TYPE_ID_OF(TnDeviceMessageRef, DeviceMessage)
TN_TYPE_ID_OF(TnTargetedResponseRef, TargetedResponse)
TN_TYPE_ID_OF(TnAutoreleasePoolRef, AutoreleasePool)
TN_TYPE_ID_OF(TnHardwareDeviceRef, HardwareDevice)
TN_TYPE_ID_OF(TnHardwareManagerRef, HardwareManager)
TN_TYPE_ID_OF(TnNumberRef, Number)
TN_TYPE_ID_OF(TnLibraryRef, Library)
TN_TYPE_ID_OF(TnDeviceCenterBrowserRef, DeviceCenterBrowser)
#undef TN_TYPE_ID_OF

// True when the object is an instance of the class with the given fixed ID. A constant string is a
// string and mapped data is data, as everywhere else in the library.
inline bool isInstanceOf(TnTypeRef obj, TypeID wanted) {
    const TnRuntimeBase* base = runtimeBase(obj);
    if (!base)
        return false;
    const auto actual = static_cast<TypeID>(base->klass->typeID);
    return actual == wanted || (wanted == TypeID::String && actual == TypeID::ConstString) ||
           (wanted == TypeID::Data && actual == TypeID::MappedData);
}

template <typename Ref> inline bool is(TnTypeRef obj) {
    return isInstanceOf(obj, TypeIDOf<Ref>::value);
}

// The object as a Ref when it is one (by type ID), otherwise null.
template <typename Ref> inline Ref dynamicCast(TnTypeRef obj) {
    return is<Ref>(obj) ? as<Ref>(obj) : nullptr;
}

// The same for the library's internal instance structs, whose handle type has no name of its own.
template <typename T> inline T dynamicCast(TnTypeRef obj, TypeID id) {
    return isInstanceOf(obj, id) ? as<T>(obj) : nullptr;
}

} // namespace tn
