// SPDX-License-Identifier: MIT
// What the runtime shares with the classes of the library: initialisation state and class set-up.
#pragma once

#include <atomic>

#include <TenvarDevice/TnRuntime.h>
#include "Shared/TnCast.h"
#include "Shared/TnTypeID.h"

namespace tn {

// Set during TnRuntimeInitialize once the string classes exist; creation before it fails.
bool runtimeLibraryInitialized();
// The second flag, set at the end of every TnRuntimeInitialize call (the string layer reads it).
bool runtimeInitializeCompleted();
bool runtimeZombiesEnabled();
// True for the process names that get receipts retained instead of autoreleased.
bool receiptExceptionForProcessName(const char* name);

// +1: an instance of one of the library's classes with every field zero and its init not run, for the
// creating functions that set every field themselves (decoding, copying), so that defaults made by
// init are not built only to be dropped. Null where TnRuntimeCreateInstanceWithTypeID would be.
TnTypeRef createInstanceWithoutInit(TypeID type);

// The reference count of an instance, seen atomically: objects are retained and released from any
// thread (a run loop on a worker, the main loop, the muxer's hand-offs), so every access after the
// instance is published goes through this view.
inline std::atomic_ref<uint32_t> refCount(TnRuntimeBase* base) {
    return std::atomic_ref<uint32_t>(base->_refCount);
}

} // namespace tn

// Class set-up of every owner, called by TnRuntimeInitialize in the fixed registration order. Each
// registers its class record (and may create a lock of its own). Classes whose code is not part of
// this build yet are registered as placeholders under their name, so every ID stays where it belongs.
extern "C" {
void _TnStringInitializeClass(void); // registers "TnConstStringRef" (0) then "TnStringRef" (1)
void _TnDataInitializeClass(void);   // "TnDataRef" (2) then "TnMappedDataRef" (3)
void _TnCoderInitializeClass(void);
void _TnArrayInitializeClass(void);
void _TnDictionaryInitializeClass(void);
void _TnDeviceCenterInitializeClass(void);
void _TnReceiptInitializeClass(void);
void _TnMeasurementColorInitializeClass(void);
void _TnMeasurementInitializeClass(void);
void _TnMeasurementSetInitializeClass(void);
void _TnDeviceCommandInitializeClass(void);
void _TnDeviceCommandResponseInitializeClass(void);
void _TnDeviceInitializeClass(void);
void _TnDeviceMessageInitializeClass(void);
void _TnTargetedResponseInitializeClass(void);
void _TnAutoreleasePoolInitializeClass(void);
void _TnHardwareDeviceInitializeClass(void);
void _TnHardwareManagerInitializeClass(void);
void _TnNumberInitializeClass(void);
void _TnLibraryInitializeClass(void);
void _TnDeviceCenterBrowserInitializeClass(void);
}
