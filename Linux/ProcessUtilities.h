// SPDX-License-Identifier: MIT
// Facts about running processes that go on the wire and into identifiers: id, name, time, UUIDs.
#pragma once

#include <cstddef>

// Every function is safe on any thread and reports failure through its result.
namespace TenvarDevice {

// The calling process's identifier.
int GetProcessID();

// Seconds since 1970-01-01 00:00:00 UTC: the run loop's absolute time plus 978,307,200.
double GetSeconds();

// The kernel's short name of a running process (/proc/<pid>/comm, at most 15 characters on Linux),
// copied with truncation and a terminator. False for an unknown process, a null buffer or size 0.
bool ProcessNameFromPID(int pid, char* buffer, size_t size);

// Zero-fills the buffer and writes a new random UUID in its canonical form: 36 upper-case hexadecimal
// characters hyphenated 8-4-4-4-12, then a terminator. False (buffer untouched) when 37 bytes do not fit.
bool CreateUniqueIdentifier(char* buffer, size_t size);

} // namespace TenvarDevice
