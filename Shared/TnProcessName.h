// SPDX-License-Identifier: MIT
// The calling process's short name, as the kernel reports it.
#pragma once

#include <cstddef>

namespace tn {
// Writes the NUL-terminated name (at most 15 characters on Linux) into buffer; empty when unknown.
void currentProcessName(char* buffer, size_t size);
// True for the process names that get receipts retained instead of autoreleased.
bool receiptExceptionForProcessName(const char* name);
} // namespace tn
