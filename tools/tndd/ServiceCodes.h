// SPDX-License-Identifier: MIT
// Result codes of the responses the device service makes itself. They are negative and distinct from
// -1024, the code the library uses for a command that timed out; the README lists them for users.
#pragma once

namespace tn::service {

enum ServiceCode : int {
    // The command names a device path (or name) no driver has announced.
    kCodeUnknownDevice = -2001,
    // Another client holds the device's lock.
    kCodeLockedByAnotherClient = -2002,
    // The connection may not do this (unlocking a lock it does not hold, a driver-only notification).
    kCodeNotPermitted = -2003,
    // The driver that owned the device went away before it answered.
    kCodeDriverGone = -2004,
};

} // namespace tn::service
