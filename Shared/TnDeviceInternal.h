// SPDX-License-Identifier: MIT
// What the device center uses of device records beyond their public interface.
#pragma once

#include <TenvarDevice/TnBase.h>

extern "C" {
// Merges an arrival into the record already held: sets the change flags, then takes over the incoming
// record's state (its objects shared, not copied). Center and unproxy flags of existing stay.
void __TnDeviceUpdateFromDevice(TnDeviceRef existing, TnDeviceRef incoming);
// Asks the device service, once per record, for the real state of a proxy record.
void __TnDeviceSendUnproxyCommandIfNeeded(TnDeviceRef device);
// Raises (true) or lowers (false) the calling thread's internal-call depth; never below 0.
void _setIsInternalCall(TnBool flag);
// True while the calling thread is inside an internal call: reads then never trigger the unproxy step.
TnBool _getIsInternalCall(void);

// The device center's senders that the records call; defined by the device center.
TN_EXPORT TnDeviceCenterRef TnDeviceCenterGetDistributedCenter(void);
TN_EXPORT TnReceiptRef TnDeviceSendCommand(TnDeviceRef device, TnDeviceCommandRef command);
}

namespace tn {

// Marks the scope as an internal call of the library on this thread.
class InternalCallScope {
  public:
    InternalCallScope() { _setIsInternalCall(1); }
    ~InternalCallScope() { _setIsInternalCall(0); }
    InternalCallScope(const InternalCallScope&) = delete;
    InternalCallScope& operator=(const InternalCallScope&) = delete;
};

} // namespace tn
