// SPDX-License-Identifier: MIT
// The device vocabulary constants, made once when the library is loaded.
#include "TenvarDevice/TnDeviceConstants.h"

#include <TenvarDevice/TnString.h>

#define TN_DEFINE_DEVICE_CONSTANT(name, text) TN_EXPORT TnStringRef name = nullptr;
TN_DEVICE_VOCABULARY(TN_DEFINE_DEVICE_CONSTANT)
#undef TN_DEFINE_DEVICE_CONSTANT

namespace {

// The constants must exist before any other initialiser of the library can read them, so this runs
// at an early constructor priority, before the runtime starts. At that time constant strings are made
// outside the interning table, which is exactly what a never-released global needs.
__attribute__((constructor(102))) void createDeviceVocabulary() {
#define TN_CREATE_DEVICE_CONSTANT(name, text) name = TnConstStringCreateWithCString(text);
    TN_DEVICE_VOCABULARY(TN_CREATE_DEVICE_CONSTANT)
#undef TN_CREATE_DEVICE_CONSTANT
}

} // namespace
