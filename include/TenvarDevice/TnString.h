// SPDX-License-Identifier: MIT
// Unicode strings and interned constant strings.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// +1: a new string from UTF-8 text up to its NUL; null text gives null.
TN_EXPORT TnStringRef TnStringCreateWithCString(const char* text);
// +0: the text as UTF-8, valid until the string changes or is released; null for a non-string.
TN_EXPORT const char* TnStringGetCString(TnStringRef string);

TN_EXTERN_C_END
