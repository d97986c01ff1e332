// SPDX-License-Identifier: MIT
// Class records for classes whose code is not in this build yet, registered under their own names so
// that every class keeps its fixed type ID. A real class definition overrides its placeholder (these
// are weak symbols), and each placeholder goes once its class exists.
#include <TenvarDevice/TnRuntime.h>

#include "Shared/TnCoderInternal.h"
#include "Shared/TnDeviceInternal.h"
#include "Shared/TnRuntimeInternal.h"

#define TN_PLACEHOLDER_CLASS(initializer, className)                                                       \
    extern "C" __attribute__((weak)) void initializer(void) {                                              \
        static TnRuntimeClassDefinition s_class = {0, className, sizeof(TnRuntimeBase), nullptr, nullptr,  \
                                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,   \
                                                   nullptr, nullptr};                                      \
        (void)TnRuntimeRegisterClass(&s_class); /* fails only on a full table, not at start-up */          \
    }

TN_PLACEHOLDER_CLASS(_TnDeviceCenterInitializeClass, "TnDeviceCenterRef")
TN_PLACEHOLDER_CLASS(_TnTargetedResponseInitializeClass, "TnTargetedResponseRef")
TN_PLACEHOLDER_CLASS(_TnHardwareDeviceInitializeClass, "TnHardwareDeviceRef")
TN_PLACEHOLDER_CLASS(_TnHardwareManagerInitializeClass, "TnHardwareManagerRef")
TN_PLACEHOLDER_CLASS(_TnLibraryInitializeClass, "TnLibraryRef")
TN_PLACEHOLDER_CLASS(_TnDeviceCenterBrowserInitializeClass, "TnDeviceCenterBrowserRef")

// Until the device center is in the build, records have no center and send nothing.
extern "C" TN_EXPORT __attribute__((weak)) TnDeviceCenterRef TnDeviceCenterGetDistributedCenter(void) { return nullptr; }
extern "C" TN_EXPORT __attribute__((weak)) TnReceiptRef TnDeviceSendCommand(TnDeviceRef, TnDeviceCommandRef) {
    return nullptr;
}

// Until the first binary format and the JSON coder are in the build, those formats cannot be made.
__attribute__((weak)) std::unique_ptr<tn::Coder> tn::makeBinaryCoder() { return nullptr; }
__attribute__((weak)) std::unique_ptr<tn::Coder> tn::makeJSONCoder() { return nullptr; }
