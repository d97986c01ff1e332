// SPDX-License-Identifier: MIT
// Per-thread nested pools that each release their autoreleased objects once when drained.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// +1: a new pool, pushed on the calling thread's stack. TnRelease drains it (calling thread only).
TN_EXPORT TnAutoreleasePoolRef TnAutoreleasePoolCreate(void);
TN_EXPORT TnTypeID TnAutoreleasePoolGetTypeID(void);
// Used by TnAutorelease: appends the object to the calling thread's innermost pool.
TN_EXPORT void __TnAutoreleasePoolAddObject(TnTypeRef obj);
// Releases every pool of the calling thread, innermost first.
TN_EXPORT void __TnAutoreleasePoolClearAll(void);

TN_EXTERN_C_END
