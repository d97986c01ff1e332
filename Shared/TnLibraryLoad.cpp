// SPDX-License-Identifier: MIT
// The library initialises itself when it is loaded: no call from the application is needed.
#include <TenvarDevice/TnRuntime.h>
#include "LanguageBindings/TdFirstInstallAddedObserver.h"

// Load-time order: the vocabulary constants (priority 102, they need no runtime), then the runtime
// with logging, the classes and the start-up hooks (here). Everything this reaches is either
// constant-initialised or made on first use, so running before the ordinary static initialisers of
// other files is safe. Unloading runs __TnMacTerm, a destructor of the start-up hooks.
// Only the shared library offers the device service: a program that links the objects itself is the
// service's own (tools, tests) and never asks.
extern "C" __attribute__((constructor(103))) TN_EXPORT void __TnInitialize(void) {
    TnRuntimeInitialize();
    tn::registerFirstInstallObserver();
}
