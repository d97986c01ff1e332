// SPDX-License-Identifier: MIT
// The device service's own words: the commands it answers itself and the result codes of the responses
// it makes. The service, tnd, tnd-sim and the tests all take them from here.
#pragma once

namespace tn::service {

// Answered with one status record per attached device; the service sends it to a driver that connects,
// which then announces its devices.
inline constexpr const char* kCommandPoll = "poll";
// Take and give back a device's lock.
inline constexpr const char* kCommandLock = "Lock";
inline constexpr const char* kCommandUnlock = "Unlock";
// The service's statistics as text and as JSON; answered after everything the sender sent before.
inline constexpr const char* kCommandServiceStats = "__ServiceStats__";
inline constexpr const char* kCommandServiceStatsJson = "__ServiceStatsJSON__";
// Forwarded like any command, but nobody waits for its answer.
inline constexpr const char* kCommandUnproxy = "__Unproxy__";

// Result codes are negative and distinct from -1024, the code the library uses for a command that
// timed out; the README lists them for users.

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
