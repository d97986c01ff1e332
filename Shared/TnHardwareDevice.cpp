// SPDX-License-Identifier: MIT
// Hardware device records: a runtime object around one platform device object, and the hardware keys.
#include "TenvarDevice/TnHardwareDevice.h"

#include <string>

#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnHardwareInternal.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnRuntimeInternal.h"

// Wraps one platform device object in a reference-counted runtime object and fills in the exported
// hardware key strings. The create functions obtain an IHardwareDevice from a description, a path
// or the caller and pass it to createRecord, which makes the record its owner; the finalizer
// deletes it. Accessors go through platformObject, so a wrong type and a record without a device
// take the same fallback path. Copying, comparing, hashing and describing are reached through the
// class definition, which has to be registered before a record can be made.
#define TN_HARDWARE_CONSTANTS(X)                                                                             \
    X(kTnHardwareVendorID)                                                                                   \
    X(kTnHardwareProductID)                                                                                  \
    X(kTnHardwareDeviceClass)                                                                                \
    X(kTnHardwareLegacyModuleExceptions)                                                                     \
    X(kTnHardwareLegacySoftwareExceptions)                                                                   \
    X(kTnHardwareHandlesDisconnection)                                                                       \
    X(kTnHardwareDeviceClassUSB)                                                                             \
    X(kTnHardwareDeviceClassHID)                                                                             \
    X(kTnHardwareDeviceClassDisplay)

// Each constant starts out null and gets its text from the constructor below, so code that runs
// before that constructor still sees null.
#define TN_DEFINE_HARDWARE_CONSTANT(name) TN_EXPORT TnStringRef name = nullptr;
TN_HARDWARE_CONSTANTS(TN_DEFINE_HARDWARE_CONSTANT)
#undef TN_DEFINE_HARDWARE_CONSTANT

struct __TnHardwareDevice {
    // The instance size in the class definition covers this header as well as the device pointer.
    TnRuntimeBase base;
    IHardwareDevice* device; // owned; null only in a record never given one
};

namespace {

using tn::Retained;
using tn::TypeID;

// Made before the runtime starts, like the device vocabulary: constant strings outside the interning
// table, never released.
__attribute__((constructor(102))) void createHardwareConstants() {
// The text of a constant is its own identifier: kTnHardwareVendorID holds "kTnHardwareVendorID".
// Renaming an entry in the list therefore changes the key that clients see as well as the symbol.
#define TN_CREATE_HARDWARE_CONSTANT(name) name = TnConstStringCreateWithCString(#name);
    TN_HARDWARE_CONSTANTS(TN_CREATE_HARDWARE_CONSTANT)
#undef TN_CREATE_HARDWARE_CONSTANT
}

__TnHardwareDevice* asHardwareDevice(TnTypeRef obj) {
    return tn::dynamicCast<__TnHardwareDevice*>(obj, TypeID::HardwareDevice);
}

// The pointer is borrowed: it stays the record's property and is gone once the record is
// finalized.
IHardwareDevice* platformObject(TnTypeRef obj) {
    __TnHardwareDevice* record = asHardwareDevice(obj);
    return record ? record->device : nullptr;
}

// Ends the ownership that createRecord began. Pointers handed out by
// TnHardwareDeviceGetIHardwareDevice and TnHardwareDeviceGetPlatformDevice become invalid here. A
// record without a device passes through harmlessly, since deleting null does nothing.
void hardwareDeviceTerm(TnTypeRef obj) {
    __TnHardwareDevice* record = asHardwareDevice(obj);
    delete record->device;
    record->device = nullptr;
}

// Declared ahead because of a cycle: the copy function needs createRecord, createRecord reads the
// type ID from the class definition, and the definition names the copy function.
TnHardwareDeviceRef createRecord(IHardwareDevice* device);

// Builds a second device object from the description instead of sharing the pointer. Each record
// deletes its own device, so two records holding the same one would delete it twice.
TnTypeRef hardwareDeviceCopy(TnTypeRef obj) {
    const IHardwareDevice* device = platformObject(obj);
    const IHardwarePlatformDeviceInfo* info = device ? device->getPlatformDevice() : nullptr;
    // A description of another platform gives no object: the copy has none either.
    return createRecord(info ? tn::createPlatformHardwareDevice(*info) : nullptr);
}

// An absent value means there is no path, which callers keep apart from a path that is present but
// empty.
std::optional<std::string> pathOf(const IHardwareDevice* device) {
    std::string path;
    if (device && device->getUTF8Path(path))
        return path;
    return std::nullopt;
}

// Equal ignoring case as two strings of the library compare; the plain byte test settles most pairs.
bool pathsEqualIgnoringCase(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Two missing paths do not count as equal; otherwise any two devices without a path would be
    // taken for the same hardware. Such pairs are left to the comparison of descriptions.
    if (!a || !b)
        return false;
    if (*a == *b)
        return true;
    // Reached by pairs such as "/dev/A1" and "/dev/a1", which differ as bytes but match without
    // regard to case.
    auto first = Retained<TnStringRef>::adopt(TnStringCreateWithCString(a->c_str()));
    auto second = Retained<TnStringRef>::adopt(TnStringCreateWithCString(b->c_str()));
    // If either string could not be made, the answer is "not equal" and the caller goes on to
    // compare the descriptions.
    return first && second &&
           TnStringCompare(first.get(), second.get(), kTnStringCompareCaseInsensitive) == 0;
}

// An equality test rather than an order: 0 for the same hardware, otherwise -1 (or 1 when only a has
// a platform object).
int32_t hardwareDeviceCompare(TnTypeRef a, TnTypeRef b) {
    if (!asHardwareDevice(a) || !asHardwareDevice(b))
        return -1;
    const IHardwareDevice* first = platformObject(a);
    const IHardwareDevice* second = platformObject(b);
    if (first && !second)
        return 1;
    // Also taken when both records lack a platform object: with nothing to compare, they count as
    // different.
    if (!first)
        return -1;
    // Equal records hash alike, so different hashes settle the question without reading the paths:
    // the manager compares every new device with every listed one.
    const IHardwarePlatformDeviceInfo* firstInfo = first->getPlatformDevice();
    const IHardwarePlatformDeviceInfo* secondInfo = second->getPlatformDevice();
    // This shortcut rests on the promise made for hash(): a platform whose hash differed for paths
    // that vary only in case would have equal devices reported as different here. Without both
    // descriptions the shortcut is skipped and the slower tests decide.
    if (firstInfo && secondInfo && firstInfo->hash() != secondInfo->hash())
        return -1;
    if (pathsEqualIgnoringCase(pathOf(first), pathOf(second)))
        return 0;
    // Paths that differ or are missing do not settle it, since two descriptions may still denote
    // the same hardware.
    return first->isEqualTo(second) ? 0 : -1;
}

// By the platform description's hash, which agrees with both halves of the equality above (the
// lower-cased path alone would not: two records can be equal through their descriptions).
uint32_t hardwareDeviceHash(TnTypeRef obj) {
    const IHardwareDevice* device = platformObject(obj);
    const IHardwarePlatformDeviceInfo* info = device ? device->getPlatformDevice() : nullptr;
    // Records without a description share the hash 0. That is only a collision; the comparison
    // still tells them apart.
    return info ? info->hash() : 0;
}

TnStringRef hardwareDeviceCopyDescription(TnTypeRef obj) {
    const IHardwareDevice* device = platformObject(obj);
    std::string name;
    // A null device leaves this false, so the empty name is never printed as if it were real; the
    // line reads "<NULL>" instead, as does the path line.
    const bool named = device && device->getUTF8Name(name);
    const std::optional<std::string> path = pathOf(device);
    TnStringRef text = TnStringCreate();
    TnStringAppendWithFormat(text, "TnHardwareDevice <%p> {\n", obj);
    TnStringAppendWithFormat(text, "\tname = %s\n", named ? name.c_str() : "<NULL>");
    TnStringAppendWithFormat(text, "\tpath = %s\n", path ? path->c_str() : "<NULL>");
    TnStringAppendWithFormat(text, "}\n");
    return text;
}

// The entries are positional, so a function moved to another slot would be called for the wrong
// operation. The object is not const: registration takes its address, and typeID is read back from
// it afterwards.
TnRuntimeClassDefinition s_hardwareDeviceClass = {0,
                                                  "TnHardwareDeviceRef",
                                                  sizeof(__TnHardwareDevice),
                                                  nullptr,
                                                  nullptr,
                                                  nullptr,
                                                  hardwareDeviceTerm,
                                                  hardwareDeviceCompare,
                                                  hardwareDeviceCopyDescription,
                                                  hardwareDeviceCopy,
                                                  nullptr,
                                                  nullptr,
                                                  hardwareDeviceHash};

// +1: a record owning device (deleted when no record can be made). A null device gives a record
// without a platform object.
TnHardwareDeviceRef createRecord(IHardwareDevice* device) {
    auto* record = asHardwareDevice(TnRuntimeCreateInstanceWithTypeID(s_hardwareDeviceClass.typeID));
    if (!record) {
        // Ownership passes in on failure too, so callers never delete the device after this call,
        // whatever it returns.
        delete device;
        return nullptr;
    }
    record->device = device;
    return record;
}

// The text of a string when every character has a UTF-8 form (no unpaired surrogate).
std::optional<std::string> utf8Form(TnStringRef string) {
    // Walks the UTF-16 units looking for surrogates without a partner. D83D DE00 is a pair: the
    // first branch steps over the second unit and the loop goes on. A lone DE00, or D83D as the
    // last unit, falls to the second branch and the string is refused.
    const TnUniChar* units = TnStringGetCharacters(string);
    const TnUInteger length = TnStringGetLength(string);
    if (!units)
        return std::nullopt;
    for (TnUInteger i = 0; i < length; ++i) {
        const TnUniChar unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF)
            ++i;
        else if (unit >= 0xD800 && unit <= 0xDFFF)
            return std::nullopt;
    }
    // Returned as a copy, so the result does not depend on how long the library string lives.
    return std::string(TnStringGetCString(string));
}

// Shared by the name and path accessors, which differ only in the getter they pass. A getter that
// reports false gives null rather than an empty string; otherwise the caller owns the new string.
TnStringRef copyText(bool (IHardwareDevice::*get)(std::string&) const, TnHardwareDeviceRef device) {
    const IHardwareDevice* object = platformObject(device);
    std::string text;
    if (!object || !(object->*get)(text))
        return nullptr;
    return TnStringCreateWithCString(text.c_str());
}

} // namespace

extern "C" {

// Has to run before the first record is created, because createRecord asks the runtime for an
// instance by the type ID of this class.
void _TnHardwareDeviceInitializeClass(void) {
    (void)TnRuntimeRegisterClass(&s_hardwareDeviceClass); /* fails only when full */
}

TN_EXPORT TnTypeID TnHardwareDeviceGetTypeID(void) {
    TN_LOG_RUNTIME("TnHardwareDeviceGetTypeID(void)\n");
    return s_hardwareDeviceClass.typeID;
}

TN_EXPORT TnHardwareDeviceRef TnHardwareDeviceCreateWithPlatformDevice(IHardwarePlatformDeviceInfo* info) {
    TN_LOG_RUNTIME("TnHardwareDeviceCreateWithPlatformDevice(IHardwarePlatformDeviceInfo *info)\n");
    IHardwareDevice* device = info ? tn::createPlatformHardwareDevice(*info) : nullptr;
    // Tested here because createRecord accepts null and would return a record without a device.
    // The copy function wants that; a caller of this function gets null instead.
    return device ? createRecord(device) : nullptr;
}

// Takes over the device, even when null comes back because no record could be made. The caller
// must not delete it afterwards or wrap it a second time.
TN_EXPORT TnHardwareDeviceRef TnHardwareDeviceCreateWithIHardwareDevice(IHardwareDevice* device) {
    TN_LOG_RUNTIME("TnHardwareDeviceCreateWithIHardwareDevice(IHardwareDevice *device)\n");
    if (!device)
        return nullptr;
    return createRecord(device);
}

TN_EXPORT TnHardwareDeviceRef TnHardwareDeviceCreateWithPath(TnStringRef devicePath) {
    TN_LOG_RUNTIME("TnHardwareDeviceCreateWithPath(TnStringRef devicePath)\n");
    // The path comes from the caller: a missing or unconvertible one is refused, not asserted.
    if (!tn::dynamicCast<TnStringRef>(devicePath)) {
        TN_LOG_ERROR("TnHardwareDeviceCreateWithPath - no path given\n");
        return nullptr;
    }
    const std::optional<std::string> utfPath = utf8Form(devicePath);
    if (!utfPath) {
        TN_LOG_ERROR("TnHardwareDeviceCreateWithPath - the path has no UTF-8 form\n");
        return nullptr;
    }
    // The result goes on untested, so a null from the platform would give a record without a
    // platform object, not a null return.
    return createRecord(tn::createPlatformHardwareDeviceWithPath(*utfPath));
}

TN_EXPORT TnStringRef TnHardwareDeviceCopyName(TnHardwareDeviceRef device) {
    TN_LOG_RUNTIME("TnHardwareDeviceCopyName(TnHardwareDeviceRef device)\n");
    return copyText(&IHardwareDevice::getUTF8Name, device);
}

TN_EXPORT TnStringRef TnHardwareDeviceGetName(TnHardwareDeviceRef device) {
    TN_LOG_RUNTIME("TnHardwareDeviceGetName(TnHardwareDeviceRef device)\n");
    // The new string is handed to autorelease, so the caller does not release it and must retain
    // it to keep it longer. Each call makes a fresh string.
    return tn::as<TnStringRef>(TnAutorelease(TnHardwareDeviceCopyName(device)));
}

TN_EXPORT TnStringRef TnHardwareDeviceCopyPath(TnHardwareDeviceRef device) {
    TN_LOG_RUNTIME("TnHardwareDeviceCopyPath(TnHardwareDeviceRef device)\n");
    return copyText(&IHardwareDevice::getUTF8Path, device);
}

TN_EXPORT TnStringRef TnHardwareDeviceGetPath(TnHardwareDeviceRef device) {
    TN_LOG_RUNTIME("TnHardwareDeviceGetPath(TnHardwareDeviceRef device)\n");
    return tn::as<TnStringRef>(TnAutorelease(TnHardwareDeviceCopyPath(device)));
}

TN_EXPORT TnStringRef TnHardwareDeviceGetDeviceClass(TnHardwareDeviceRef device) {
    TN_LOG_RUNTIME("TnHardwareDeviceGetDeviceClass(TnHardwareDeviceRef device)\n");
    const IHardwareDevice* object = platformObject(device);
    // Passed on without a retain, so the caller does not release it.
    return object ? object->deviceClass() : nullptr;
}

TN_EXPORT int32_t TnHardwareDeviceGetVendorID(TnHardwareDeviceRef device) {
    TN_LOG_RUNTIME("TnHardwareDeviceGetVendorID(TnHardwareDeviceRef device)\n");
    const IHardwareDevice* object = platformObject(device);
    // A missing device and an ID the hardware does not reveal both give -1, so callers cannot tell
    // the two apart.
    return object ? object->vendorID() : -1;
}

TN_EXPORT int32_t TnHardwareDeviceGetProductID(TnHardwareDeviceRef device) {
    TN_LOG_RUNTIME("TnHardwareDeviceGetProductID(TnHardwareDeviceRef device)\n");
    const IHardwareDevice* object = platformObject(device);
    return object ? object->productID() : -1;
}

TN_EXPORT TnNumberRef TnHardwareDeviceCopyVendorID(TnHardwareDeviceRef device) {
    TN_LOG_RUNTIME("TnHardwareDeviceCopyVendorID(TnHardwareDeviceRef device)\n");
    // The -1 is boxed like any other value: a null device yields a number holding -1, not a null
    // reference.
    return TnNumberCreateWithInt32(TnHardwareDeviceGetVendorID(device));
}

TN_EXPORT TnNumberRef TnHardwareDeviceCopyProductID(TnHardwareDeviceRef device) {
    TN_LOG_RUNTIME("TnHardwareDeviceCopyProductID(TnHardwareDeviceRef device)\n");
    return TnNumberCreateWithInt32(TnHardwareDeviceGetProductID(device));
}

TN_EXPORT TnHardwareDeviceRef TnHardwareDeviceCopyParent(TnHardwareDeviceRef device) {
    TN_LOG_RUNTIME("TnHardwareDeviceCopyParent(TnHardwareDeviceRef device)\n");
    const IHardwareDevice* object = platformObject(device);
    IHardwareDevice* parent = object ? object->copyParent() : nullptr;
    // The parent is a new object owned by its own record, so it may outlive the child. Having no
    // parent gives null, not an empty record.
    return parent ? createRecord(parent) : nullptr;
}

TN_EXPORT TnHardwareDeviceRef TnHardwareDeviceCopyFirstSiblingWithInfo(TnHardwareDeviceRef device,
                                                                       int vendorID, int productID) {
    TN_LOG_RUNTIME("TnHardwareDeviceCopyFirstSiblingWithInfo(TnHardwareDeviceRef device, int vendorID, int "
                   "productID)\n");
    const IHardwareDevice* object = platformObject(device);
    IHardwareDevice* sibling = object ? object->copyFirstSiblingWithInfo(vendorID, productID) : nullptr;
    // As with the parent, the sibling found belongs to the new record, and no match gives null.
    return sibling ? createRecord(sibling) : nullptr;
}

TN_EXPORT IHardwarePlatformDeviceInfo* TnHardwareDeviceGetPlatformDevice(TnHardwareDeviceRef device) {
    TN_LOG_RUNTIME("TnHardwareDeviceGetPlatformDevice(TnHardwareDeviceRef device)\n");
    const IHardwareDevice* object = platformObject(device);
    // The cast only fits the exported signature; the description is still immutable and belongs to
    // the device. A caller that needs it beyond the record's life should take a copy() and delete
    // that.
    return object ? const_cast<IHardwarePlatformDeviceInfo*>(object->getPlatformDevice()) : nullptr;
}

TN_EXPORT IHardwareDevice* TnHardwareDeviceGetIHardwareDevice(TnHardwareDeviceRef device) {
    TN_LOG_RUNTIME("TnHardwareDeviceGetIHardwareDevice(TnHardwareDeviceRef device)\n");
    // Borrowed: passing this pointer to TnHardwareDeviceCreateWithIHardwareDevice would give it a
    // second owner.
    return platformObject(device);
}

} // extern "C"
