// SPDX-License-Identifier: MIT
// The run-loop and application hooks the runtime installs at start-up, and the library's unload hook.
#pragma once

#include <TenvarDevice/TnBase.h>

// Run by the loader when the library is unloaded or the process exits: removes the start-up observer.
extern "C" TN_EXPORT void __TnMacTerm(void);
