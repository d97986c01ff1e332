// SPDX-License-Identifier: MIT
// Hardware devices: one attached USB, HID or display device as the hardware manager reports it.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// A record is immutable after creation: its name, path, class and IDs are those its platform object
// read when it was made (on Linux the path is the sysfs path, and the values of a device that has
// gone are those read when it arrived). One thread at a time uses a record. Functions given a null or
// foreign device give null, or -1 for the IDs (displays have 0), without a message.
//
// Two records are equal (TnEqual) when their paths are equal ignoring case or when their platform
// descriptions denote the same piece of hardware; equal records hash alike.

// The platform's description of one piece of hardware, and the platform object behind a record: C++
// classes of the library (abstract; see the platform's documentation). C code passes them on opaquely.
struct IHardwarePlatformDeviceInfo;
struct IHardwareDevice;

// Keys of the matching criteria (TnHardwareManagerSetDeviceMatchingCriteria) and device classes. Each
// is a constant string whose text is its own name, made when the library loads; any thread.
TN_EXPORT extern TnStringRef kTnHardwareVendorID;
TN_EXPORT extern TnStringRef kTnHardwareProductID;
TN_EXPORT extern TnStringRef kTnHardwareDeviceClass;
// Keys for clients' own use; the library does not read them.
TN_EXPORT extern TnStringRef kTnHardwareLegacyModuleExceptions;
TN_EXPORT extern TnStringRef kTnHardwareLegacySoftwareExceptions;
TN_EXPORT extern TnStringRef kTnHardwareHandlesDisconnection;
// Device classes. USB is also what every USB or HID device reports; HID is a criteria value only.
TN_EXPORT extern TnStringRef kTnHardwareDeviceClassUSB;
TN_EXPORT extern TnStringRef kTnHardwareDeviceClassHID;
TN_EXPORT extern TnStringRef kTnHardwareDeviceClassDisplay;

TN_EXPORT TnTypeID TnHardwareDeviceGetTypeID(void);
// +1: a record for the described hardware (the caller keeps info), or null.
TN_EXPORT TnHardwareDeviceRef
TnHardwareDeviceCreateWithPlatformDevice(struct IHardwarePlatformDeviceInfo* info);
// +1: a record that takes ownership of the platform object; null for a null object.
TN_EXPORT TnHardwareDeviceRef TnHardwareDeviceCreateWithIHardwareDevice(struct IHardwareDevice* device);
// +1: a record for the device at a platform path (on Linux a sysfs path). A null path, or a string
// that has no UTF-8 form, gives null and an error line in the log. A path that names no device gives
// a record without name, path or IDs.
TN_EXPORT TnHardwareDeviceRef TnHardwareDeviceCreateWithPath(TnStringRef path);
// +1 (Copy) or +0 autoreleased (Get): the name and the path, whole, or null when there is none.
TN_EXPORT TnStringRef TnHardwareDeviceCopyName(TnHardwareDeviceRef device);
TN_EXPORT TnStringRef TnHardwareDeviceGetName(TnHardwareDeviceRef device);
TN_EXPORT TnStringRef TnHardwareDeviceCopyPath(TnHardwareDeviceRef device);
TN_EXPORT TnStringRef TnHardwareDeviceGetPath(TnHardwareDeviceRef device);
// +0: one of the device-class constants, or null.
TN_EXPORT TnStringRef TnHardwareDeviceGetDeviceClass(TnHardwareDeviceRef device);
// The IDs; -1 when they cannot be read, 0 for a display.
TN_EXPORT int32_t TnHardwareDeviceGetVendorID(TnHardwareDeviceRef device);
TN_EXPORT int32_t TnHardwareDeviceGetProductID(TnHardwareDeviceRef device);
// +1: a number holding the ID (-1 for a null device, never null).
TN_EXPORT TnNumberRef TnHardwareDeviceCopyVendorID(TnHardwareDeviceRef device);
TN_EXPORT TnNumberRef TnHardwareDeviceCopyProductID(TnHardwareDeviceRef device);
// +1: a new, independent record for the parent in the platform's device tree, or null.
TN_EXPORT TnHardwareDeviceRef TnHardwareDeviceCopyParent(TnHardwareDeviceRef device);
// +1: the first child of the parent with these IDs (the device itself may be it), or null.
TN_EXPORT TnHardwareDeviceRef TnHardwareDeviceCopyFirstSiblingWithInfo(TnHardwareDeviceRef device,
                                                                       int vendorID, int productID);
// +0: the platform description and the platform object, owned by the record.
TN_EXPORT struct IHardwarePlatformDeviceInfo* TnHardwareDeviceGetPlatformDevice(TnHardwareDeviceRef device);
TN_EXPORT struct IHardwareDevice* TnHardwareDeviceGetIHardwareDevice(TnHardwareDeviceRef device);

TN_EXTERN_C_END
