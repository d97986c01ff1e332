// SPDX-License-Identifier: MIT
// What the device center uses of device records beyond their public interface.
#pragma once

#include <TenvarDevice/TnBase.h>
#include <TenvarDevice/TnDeviceCenter.h> // the center's senders that the records call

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
