// SPDX-License-Identifier: MIT
// Facts about running processes that the transport puts on the wire and into identifiers.
#pragma once

#include <TenvarDevice/TnBase.h>
#include <cstddef>

namespace TenvarDevice {

TN_EXPORT int GetProcessID();
// Seconds since 1970-01-01 00:00:00 UTC.
TN_EXPORT double GetSeconds();
// The short name of a running process as the kernel records it (at most 15 characters on Linux),
// truncated to fit and terminated. False when no process has the identifier or the buffer is empty.
TN_EXPORT bool ProcessNameFromPID(int processID, char* buffer, size_t size);

} // namespace TenvarDevice
