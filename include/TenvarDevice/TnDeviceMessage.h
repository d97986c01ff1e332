// SPDX-License-Identifier: MIT
// Device messages: notices for the user that any process can post through its device center.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// A message has no lock: one thread at a time uses it. Readers of a none or foreign message give none;
// writers ignore it. Messages have no equality beyond identity, no copy and no description.

TN_EXPORT TnTypeID TnDeviceMessageGetTypeID(void);
// +1: a new message with every field none.
TN_EXPORT TnDeviceMessageRef TnDeviceMessageCreate(void);
// Each stores a copy when the value is a string, otherwise clears the field.
TN_EXPORT void TnDeviceMessageSetTitle(TnDeviceMessageRef message, TnStringRef title);
TN_EXPORT void TnDeviceMessageSetContent(TnDeviceMessageRef message, TnStringRef content);
TN_EXPORT void TnDeviceMessageSetIconPath(TnDeviceMessageRef message, TnStringRef iconPath);
TN_EXPORT void TnDeviceMessageSetLaunchPath(TnDeviceMessageRef message, TnStringRef launchPath);
// +0: the fields.
TN_EXPORT TnStringRef TnDeviceMessageGetTitle(TnDeviceMessageRef message);
TN_EXPORT TnStringRef TnDeviceMessageGetContent(TnDeviceMessageRef message);
TN_EXPORT TnStringRef TnDeviceMessageGetIconPath(TnDeviceMessageRef message);
TN_EXPORT TnStringRef TnDeviceMessageGetLaunchPath(TnDeviceMessageRef message);

TN_EXTERN_C_END
