// SPDX-License-Identifier: MIT
// Device records: one instrument as the device service describes it.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// Bits of TnDeviceGetChanges: the fields in which the last merge of an arrival found a difference.
typedef uint32_t TnDeviceChangeFlags;
#define kTnDeviceChangeCalibrationStatus ((TnDeviceChangeFlags)0x001)
#define kTnDeviceChangeConnected ((TnDeviceChangeFlags)0x002)
#define kTnDeviceChangeMode ((TnDeviceChangeFlags)0x004)
#define kTnDeviceChangeModes ((TnDeviceChangeFlags)0x008)
#define kTnDeviceChangeName ((TnDeviceChangeFlags)0x010)
#define kTnDeviceChangeEnabled ((TnDeviceChangeFlags)0x020)
#define kTnDeviceChangeAvailable ((TnDeviceChangeFlags)0x040)
#define kTnDeviceChangeSerialNumber ((TnDeviceChangeFlags)0x080)
#define kTnDeviceChangeSoftwareMeasurementAvail ((TnDeviceChangeFlags)0x100)
#define kTnDeviceChangeAttributes ((TnDeviceChangeFlags)0x400)
#define kTnDeviceChangeLockHolder ((TnDeviceChangeFlags)0x800)

// A record has no lock: one thread at a time uses it (the device center serialises its merges).
// Readers of a none or foreign object give 0, false or none; writers ignore it.
//
// Readers marked "unproxy" first ask the device service, once, for the real state of a proxy record
// (a placeholder whose state has not been fetched); the answer arrives later as a device status.

TN_EXPORT TnTypeID TnDeviceGetTypeID(void);
// +1: a new record attached to the process's distributed device center.
TN_EXPORT TnDeviceRef TnDeviceCreate(void);

// +0 readers.
TN_EXPORT TnStringRef TnDeviceGetName(TnDeviceRef device);
// unproxy: the "DisplayName" attribute when it is a string, else the name.
TN_EXPORT TnStringRef TnDeviceGetDisplayName(TnDeviceRef device);
// unproxy: the "DevicePath" attribute when it is a string.
TN_EXPORT TnStringRef TnDeviceGetPath(TnDeviceRef device);
TN_EXPORT TnStringRef TnDeviceGetSerialNumber(TnDeviceRef device);        // unproxy
TN_EXPORT TnInteger TnDeviceGetCalibrationStatus(TnDeviceRef device);     // unproxy; 1, 0, -1
TN_EXPORT TnBool TnDeviceGetConnected(TnDeviceRef device);                // unproxy
TN_EXPORT TnBool TnDeviceGetEnabled(TnDeviceRef device);                  // unproxy
TN_EXPORT TnBool TnDeviceGetAvailable(TnDeviceRef device);                // unproxy
TN_EXPORT TnBool TnDeviceGetSoftwareMeasureAvailable(TnDeviceRef device); // unproxy
// unproxy: the mode, or an empty string when there is none (also for a none record).
TN_EXPORT TnStringRef TnDeviceGetMode(TnDeviceRef device);
TN_EXPORT TnArrayRef TnDeviceGetModes(TnDeviceRef device);                           // unproxy
TN_EXPORT TnDictionaryRef TnDeviceGetAttributes(TnDeviceRef device);                 // unproxy
TN_EXPORT TnTypeRef TnDeviceGetAttributeForKey(TnDeviceRef device, TnStringRef key); // unproxy
// unproxy: the attribute when it is of the named class, else none.
TN_EXPORT TnStringRef TnDeviceGetAttributeForKeyAsString(TnDeviceRef device, TnStringRef key);
TN_EXPORT TnNumberRef TnDeviceGetAttributeForKeyAsNumber(TnDeviceRef device, TnStringRef key);
TN_EXPORT TnArrayRef TnDeviceGetAttributeForKeyAsArray(TnDeviceRef device, TnStringRef key);
TN_EXPORT TnDictionaryRef TnDeviceGetAttributeForKeyAsDictionary(TnDeviceRef device, TnStringRef key);
// unproxy: the attribute when it is a string, otherwise its description (autoreleased); none when absent.
TN_EXPORT TnStringRef TnDeviceGetAttribute(TnDeviceRef device, TnStringRef key);
TN_EXPORT TnStringRef TnDeviceGetServiceVersion(TnDeviceRef device); // unproxy
// unproxy: the truth value of the "AutoCalibratesOnButtonPress" text, false when it is not a string.
TN_EXPORT TnBool TnDeviceGetAutoCalibratesOnButtonPress(TnDeviceRef device);
TN_EXPORT TnStringRef TnDeviceGetLockHolder(TnDeviceRef device); // unproxy
TN_EXPORT TnBool TnDeviceGetIsLocked(TnDeviceRef device);        // unproxy
TN_EXPORT TnDictionaryRef TnDeviceGetProperties(TnDeviceRef device);
TN_EXPORT TnBool TnDeviceGetIsProxy(TnDeviceRef device);
TN_EXPORT TnBool TnDeviceGetDidSendUnproxy(TnDeviceRef device);
TN_EXPORT TnDeviceChangeFlags TnDeviceGetChanges(TnDeviceRef device);
// Always 0.0: no change date is kept.
TN_EXPORT double TnDeviceGetChangeDate(TnDeviceRef device);
TN_EXPORT TnDeviceCenterRef TnDeviceGetDeviceCenter(TnDeviceRef device);
// The record's center; without one, logs an error and gives the process's distributed center.
TN_EXPORT TnDeviceCenterRef TnDeviceGetDistributedCenter(TnDeviceRef device);

// Writers. Name, serial number, mode and modes store a copy of the value.
TN_EXPORT void TnDeviceSetName(TnDeviceRef device, TnStringRef name);
TN_EXPORT void TnDeviceSetSerialNumber(TnDeviceRef device, TnStringRef serialNumber);
TN_EXPORT void TnDeviceSetMode(TnDeviceRef device, TnStringRef mode);
TN_EXPORT void TnDeviceSetModes(TnDeviceRef device, TnArrayRef modes);
TN_EXPORT void TnDeviceSetCalibrationStatus(TnDeviceRef device, TnInteger status);
TN_EXPORT void TnDeviceSetConnected(TnDeviceRef device, TnBool connected);
TN_EXPORT void TnDeviceSetEnabled(TnDeviceRef device, TnBool enabled);
TN_EXPORT void TnDeviceSetAvailable(TnDeviceRef device, TnBool available);
TN_EXPORT void TnDeviceSetSoftwareMeasurementAvailable(TnDeviceRef device, TnBool available);
TN_EXPORT void TnDeviceSetIsProxy(TnDeviceRef device, TnBool isProxy);
// Stores true exactly when flag is 1.
TN_EXPORT void TnDeviceSetDidSendUnproxy(TnDeviceRef device, TnBool flag);
// The center is not retained: it outlives the records it holds.
TN_EXPORT void TnDeviceSetDistributedCenter(TnDeviceRef device, TnDeviceCenterRef center);
// Holds a copy of the dictionary, or a new empty one for none.
TN_EXPORT void TnDeviceSetProperties(TnDeviceRef device, TnDictionaryRef properties);
// Stores the value (retained) under key; none removes the key. A value whose class cannot be encoded
// and decoded is ignored, so that every attribute can travel.
TN_EXPORT void TnDeviceSetAttributeForKey(TnDeviceRef device, TnStringRef key, TnTypeRef value);
TN_EXPORT void TnDeviceSetAttribute(TnDeviceRef device, TnStringRef key, TnTypeRef value);
TN_EXPORT void TnDeviceSetLockHolder(TnDeviceRef device, TnStringRef holder);
TN_EXPORT void TnDeviceSetServiceVersion(TnDeviceRef device, TnStringRef version);
TN_EXPORT void TnDeviceClearAttributes(TnDeviceRef device);

TN_EXTERN_C_END
