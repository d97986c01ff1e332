// SPDX-License-Identifier: MIT
// The run-loop and application hooks the runtime installs at start-up, and the library's unload hook.
#pragma once

#include <TenvarDevice/TnBase.h>

namespace tn {
// Loading thread, once (TnRuntimeInitialize). Makes the calling thread's loop the main loop, gives the
// thread a pool on its loop's first pass and brackets the application's life with a pool.
void installStartupHooks();
} // namespace tn

// Run by the loader when the library is unloaded or the process exits: removes the start-up observer.
extern "C" TN_EXPORT void __TnMacTerm(void);
