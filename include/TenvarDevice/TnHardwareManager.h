// SPDX-License-Identifier: MIT
// The hardware manager: tells a driver process when matching USB, HID and display hardware comes and goes.
#pragma once

#include <TenvarDevice/TnBase.h>
#include <TenvarDevice/TnHardwareDevice.h>

TN_EXTERN_C_BEGIN

// Main thread only. Create a manager, set its criteria, register the callbacks, open it. Devices
// already attached are reported inside the open call (and inside a change of criteria while open);
// later arrivals and removals on the main run loop. A piece of hardware is reported once however
// often the platform matches it (a second match is logged at error level and dropped). Every
// removal the platform reports reaches the removal callback, also one for hardware never reported.
// Callbacks may release or close the manager. A null manager makes every call do nothing and give
// null (TnHardwareManagerCopyDevices gives an empty array).
//
// Criteria: an array of dictionaries, each with kTnHardwareDeviceClass (kTnHardwareDeviceClassUSB,
// kTnHardwareDeviceClassHID or kTnHardwareDeviceClassDisplay) and, for USB and HID, optional integer
// numbers under kTnHardwareVendorID and kTnHardwareProductID. Other dictionaries are skipped.

// The device is borrowed for the duration of the call.
typedef void (*TnHardwareManagerCallback)(TnHardwareManagerRef manager, TnHardwareDeviceRef device,
                                          void* context);

TN_EXPORT TnTypeID TnHardwareManagerGetTypeID(void);
// +1: a closed manager with no criteria, no callbacks and no devices.
TN_EXPORT TnHardwareManagerRef TnHardwareManagerCreate(void);
// Replace the callback and its context; a null callback clears it.
TN_EXPORT void TnHardwareManagerRegisterDeviceMatchingCallback(TnHardwareManagerRef manager,
                                                               TnHardwareManagerCallback callback,
                                                               void* context);
TN_EXPORT void TnHardwareManagerRegisterDeviceRemovalCallback(TnHardwareManagerRef manager,
                                                              TnHardwareManagerCallback callback,
                                                              void* context);
// One criterion (null: none). A change while open matches again with the new criteria; devices
// already listed stay listed.
TN_EXPORT void TnHardwareManagerSetDeviceMatchingCriteria(TnHardwareManagerRef manager,
                                                          TnDictionaryRef criterion);
TN_EXPORT void TnHardwareManagerSetDeviceMultipleMatchingCriteria(TnHardwareManagerRef manager,
                                                                  TnArrayRef criteria);
// Empties the device list, then starts matching unless the manager is already open.
TN_EXPORT void TnHardwareManagerOpen(TnHardwareManagerRef manager);
// Stops matching; the device list stays as it is.
TN_EXPORT void TnHardwareManagerClose(TnHardwareManagerRef manager);
// +1: a new array of the listed devices, in the order they were reported.
TN_EXPORT TnArrayRef TnHardwareManagerCopyDevices(TnHardwareManagerRef manager);
// +0: the first listed device, or null.
TN_EXPORT TnHardwareDeviceRef TnHardwareManagerGetFirstDevice(TnHardwareManagerRef manager);
// +0 (autoreleased): the first listed device whose path equals path ignoring case, or null.
TN_EXPORT TnHardwareDeviceRef TnHardwareManagerGetDeviceWithPath(TnHardwareManagerRef manager,
                                                                 TnStringRef path);

TN_EXTERN_C_END
