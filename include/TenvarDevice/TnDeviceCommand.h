// SPDX-License-Identifier: MIT
// Commands addressed to one instrument, and receipts: the identity by which responses find them.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// Commands and receipts have no lock: one thread at a time uses each. Functions given a none or
// foreign object return none, 0.0 or (command name) an empty string, and change nothing.

// ---- Receipts. Each receipt carries a ticket, a fresh UUID text made at creation; copies and coded
// ---- forms keep it, so receipts compare equal exactly when their tickets do.

TN_EXPORT TnTypeID TnReceiptGetTypeID(void);
// +1: a new receipt with a copy of the context (may be none) and a fresh ticket.
TN_EXPORT TnReceiptRef TnReceiptCreate(TnTypeRef context);
// Stores a copy of the context, releasing the old one.
TN_EXPORT void TnReceiptSetContext(TnReceiptRef receipt, TnTypeRef context);
// +0: the stored context.
TN_EXPORT TnTypeRef TnReceiptGetContext(TnReceiptRef receipt);
// +0: autoreleased copies of the fields.
TN_EXPORT TnStringRef TnReceiptGetTicket(TnReceiptRef receipt);
TN_EXPORT TnStringRef TnReceiptGetSource(TnReceiptRef receipt);
TN_EXPORT TnStringRef TnReceiptGetProcessIdentifier(TnReceiptRef receipt);
// Stamped by the device center when it sends the command; each stores a copy.
TN_EXPORT void __TnReceiptSetSource(TnReceiptRef receipt, TnStringRef source);
TN_EXPORT void __TnReceiptSetProcessIdentifier(TnReceiptRef receipt, TnStringRef pid);

// ---- Commands.

TN_EXPORT TnTypeID TnDeviceCommandGetTypeID(void);
// +1: a new command named with a copy of name, a fresh receipt, no arguments and the current time.
TN_EXPORT TnDeviceCommandRef TnDeviceCommandCreate(TnStringRef name);
// +0: the same, autoreleased.
TN_EXPORT TnDeviceCommandRef TnDeviceCommandWithName(TnStringRef name);
// +0: TnDeviceCommandWithName, then a copy of whichever of arguments and data is given.
TN_EXPORT TnDeviceCommandRef TnDeviceCommandWithInfo(TnStringRef name, TnDictionaryRef arguments,
                                                     TnDataRef data);
// +0: the receipt, retained and autoreleased.
TN_EXPORT TnReceiptRef TnDeviceCommandGetReceipt(TnDeviceCommandRef command);
// Each stores a copy of the value, releasing the old one.
TN_EXPORT void TnDeviceCommandSetCommandName(TnDeviceCommandRef command, TnStringRef name);
TN_EXPORT void TnDeviceCommandSetArgumentDictionary(TnDeviceCommandRef command, TnDictionaryRef arguments);
TN_EXPORT void TnDeviceCommandSetData(TnDeviceCommandRef command, TnDataRef data);
TN_EXPORT void TnDeviceCommandSetDeviceName(TnDeviceCommandRef command, TnStringRef deviceName);
// +0: the name; an empty string for a none command.
TN_EXPORT TnStringRef TnDeviceCommandGetCommandName(TnDeviceCommandRef command);
// +1: a copy of the name.
TN_EXPORT TnStringRef TnDeviceCommandGetCommand(TnDeviceCommandRef command);
TN_EXPORT TnDataRef TnDeviceCommandGetData(TnDeviceCommandRef command);
TN_EXPORT TnDictionaryRef TnDeviceCommandGetArgumentDictionary(TnDeviceCommandRef command);
// Store the value (retained) under key; a none key or value is ignored.
TN_EXPORT void TnDeviceCommandSetArgument(TnDeviceCommandRef command, TnStringRef key, TnTypeRef value);
TN_EXPORT void TnDeviceCommandSetArgumentForKey(TnDeviceCommandRef command, TnStringRef key, TnTypeRef value);
TN_EXPORT TnTypeRef TnDeviceCommandGetArgumentForKey(TnDeviceCommandRef command, TnStringRef key);
// +0: the argument when it is a string, else none.
TN_EXPORT TnStringRef TnDeviceCommandGetArgument(TnDeviceCommandRef command, TnStringRef key);
// +0: the device name when it is a non-empty string, else the "Device" argument when it is a string.
TN_EXPORT TnStringRef TnDeviceCommandGetDeviceName(TnDeviceCommandRef command);
// The "DevicePath" argument (a string).
TN_EXPORT TnStringRef TnDeviceCommandGetDevicePath(TnDeviceCommandRef command);
TN_EXPORT void TnDeviceCommandSetDevicePath(TnDeviceCommandRef command, TnStringRef path);
// Seconds since 1970-01-01 UTC.
TN_EXPORT void TnDeviceCommandUpdateTimestamp(TnDeviceCommandRef command);
TN_EXPORT double TnDeviceCommandGetTimestamp(TnDeviceCommandRef command);
// Stores the set, encoded in the second binary coder format, as the command's data.
TN_EXPORT void TnDeviceCommandSetMeasurementSet(TnDeviceCommandRef command, TnMeasurementSetRef set);
// +1: the measurement set decoded from the data, or none when the data holds none.
TN_EXPORT TnMeasurementSetRef TnDeviceCommandCopyMeasurementSet(TnDeviceCommandRef command);

// +0: the standard commands, autoreleased.
TN_EXPORT TnDeviceCommandRef TnDeviceCommandGetCalibrateCommand(void);
TN_EXPORT TnDeviceCommandRef TnDeviceCommandGetMeasureCommand(void);
TN_EXPORT TnDeviceCommandRef TnDeviceCommandGetSetModeCommand(TnStringRef mode);
TN_EXPORT TnDeviceCommandRef TnDeviceCommandGetSetAttributeCommand(TnStringRef key, TnTypeRef value);
TN_EXPORT TnDeviceCommandRef TnDeviceCommandGetAutoCalibratesOnButtonPressCommand(TnBool flag);
TN_EXPORT TnDeviceCommandRef TnDeviceCommandGetLockCommand(void);
TN_EXPORT TnDeviceCommandRef TnDeviceCommandGetUnlockCommand(void);

TN_EXTERN_C_END
