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
    // The command names a device by a name that more than one attached device has: it reaches none of
    // them (address it by its path).
    kCodeAmbiguousDevice = -2005,
    // The sender's user holds as many bytes of commands waiting for answers as the service allows it.
    kCodeOverBudget = -2006,
};

} // namespace tn::service
