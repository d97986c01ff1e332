// SPDX-License-Identifier: MIT
// Command responses: the answer to one command, with its result code and optional measurement set.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// The result code of the device center's locally made response when no answer arrived in time.
#define kTnDeviceCommandResponseCodeTimeout ((TnInteger)-1024)

// A response has no lock: one thread at a time uses it. A none or foreign response gives none, 0 or 0.0
// from every reader and is ignored by every writer. Responses are equal only when they are the same
// object; compare their commands to match them to what was sent.

TN_EXPORT TnTypeID TnDeviceCommandResponseGetTypeID(void);
// +1: a new response holding a copy of the command (none when none is given), code 0, the current time.
TN_EXPORT TnDeviceCommandResponseRef TnDeviceCommandResponseCreate(TnDeviceCommandRef command);
// +0: the command answered.
TN_EXPORT TnDeviceCommandRef TnDeviceCommandResponseGetCommand(TnDeviceCommandResponseRef response);
// +1: a copy of the command (same receipt), or none.
TN_EXPORT TnDeviceCommandRef TnDeviceCommandResponseCopyCommand(TnDeviceCommandResponseRef response);
TN_EXPORT TnInteger TnDeviceCommandResponseGetCode(TnDeviceCommandResponseRef response);
TN_EXPORT void TnDeviceCommandResponseSetCode(TnDeviceCommandResponseRef response, TnInteger code);
TN_EXPORT TnStringRef TnDeviceCommandResponseGetMessage(TnDeviceCommandResponseRef response);
// Stores a copy when the value is a string, otherwise clears the message.
TN_EXPORT void TnDeviceCommandResponseSetMessage(TnDeviceCommandResponseRef response, TnStringRef message);
TN_EXPORT TnDataRef TnDeviceCommandResponseGetData(TnDeviceCommandResponseRef response);
// Stores a copy when the value is a data object, otherwise clears the data.
TN_EXPORT void TnDeviceCommandResponseSetData(TnDeviceCommandResponseRef response, TnDataRef data);
// +0: the device name of the command answered.
TN_EXPORT TnStringRef TnDeviceCommandResponseGetSourceDeviceName(TnDeviceCommandResponseRef response);
// +1: a copy of that name.
TN_EXPORT TnStringRef TnDeviceCommandResponseCopySourceDeviceName(TnDeviceCommandResponseRef response);
// Seconds since 1970-01-01 UTC.
TN_EXPORT double TnDeviceCommandResponseGetTimestamp(TnDeviceCommandResponseRef response);
TN_EXPORT void TnDeviceCommandResponseUpdateTimestamp(TnDeviceCommandResponseRef response);
// Stores the set, encoded in the second binary coder format, as the response's data.
TN_EXPORT void TnDeviceCommandResponseSetMeasurementSet(TnDeviceCommandResponseRef response,
                                                        TnMeasurementSetRef set);
// True when the data is a coder stream.
TN_EXPORT TnBool TnDeviceCommandResponseContainsMeasurementSet(TnDeviceCommandResponseRef response);
// +1: the measurement set decoded from the data, or none.
TN_EXPORT TnMeasurementSetRef TnDeviceCommandResponseCopyMeasurementSet(TnDeviceCommandResponseRef response);
// Kept for source compatibility: always 0, writes nothing.
TN_EXPORT TnInteger TnDeviceCommandResponseGetColorSpaceValuesAtIndex(TnDeviceCommandResponseRef response,
                                                                      TnStringRef colorSpace,
                                                                      TnUInteger index, double* values);

TN_EXTERN_C_END
