// SPDX-License-Identifier: MIT
// Class records for classes whose code is not in this build yet, registered under their own names so
// that every class keeps its fixed type ID. A real class definition overrides its placeholder (these
// are weak symbols), and each placeholder goes once its class exists.
#include <TenvarDevice/TnRuntime.h>

#include "Shared/TnDeviceInternal.h"
#include "Shared/TnRuntimeInternal.h"

#define TN_PLACEHOLDER_CLASS(initializer, className)                                                       \
    extern "C" __attribute__((weak)) void initializer(void) {                                              \
        static TnRuntimeClassDefinition s_class = {0, className, sizeof(TnRuntimeBase), nullptr, nullptr,  \
                                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,   \
                                                   nullptr, nullptr};                                      \
        (void)TnRuntimeRegisterClass(&s_class); /* fails only on a full table, not at start-up */          \
    }

TN_PLACEHOLDER_CLASS(_TnHardwareDeviceInitializeClass, "TnHardwareDeviceRef")
TN_PLACEHOLDER_CLASS(_TnHardwareManagerInitializeClass, "TnHardwareManagerRef")

