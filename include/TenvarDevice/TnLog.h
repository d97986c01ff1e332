// SPDX-License-Identifier: MIT
// Levelled, configurable diagnostic output to the system log and a per-process log file.
#pragma once

#include <TenvarDevice/TnBase.h>
#include <stdarg.h>

TN_EXTERN_C_BEGIN

// A message is written when logging is enabled and its level is at or above the current level.
enum {
    kTnLogLevelRuntime = 0,
    kTnLogLevelDebug = 1,
    kTnLogLevelInfo = 2,
    kTnLogLevelWarning = 3,
    kTnLogLevelError = 4,
    kTnLogLevelAlways = 1024,
};

// Any thread. Lines never interleave; messages longer than 5119 characters are cut.
TN_EXPORT void TnLog(const char* format, ...) TN_PRINTF_FORMAT(1, 2);
TN_EXPORT void TnLogRuntime(const char* format, ...) TN_PRINTF_FORMAT(1, 2);
TN_EXPORT void TnLogDebug(const char* format, ...) TN_PRINTF_FORMAT(1, 2);
TN_EXPORT void TnLogInfo(const char* format, ...) TN_PRINTF_FORMAT(1, 2);
TN_EXPORT void TnLogWarning(const char* format, ...) TN_PRINTF_FORMAT(1, 2);
TN_EXPORT void TnLogError(const char* format, ...) TN_PRINTF_FORMAT(1, 2);
TN_EXPORT void TnLogWithLevel(uint32_t level, const char* format, ...) TN_PRINTF_FORMAT(2, 3);
TN_EXPORT void TnLogvWithLevel(uint32_t level, const char* format, va_list args) TN_PRINTF_FORMAT(2, 0);

TN_EXPORT void TnLogSetLevel(uint32_t level);
TN_EXPORT uint32_t TnLogGetLevel(void);
TN_EXPORT TnBool TnGetBonjourEnabled(void);

// Closes and reopens the system-log client and the log file; a name of 512 or more characters is no name.
TN_EXPORT void TnLogSetOutputFile(const char* name);

// Called by TnRuntimeInitialize: the outputs and the configuration read; the logging lock.
TN_EXPORT void _TnLogInit(void);
TN_EXPORT void _TnLogInitThreadLocking(void);

// The binary-logging switch read by the notification center before it records received bytes.
TN_EXPORT extern TnBool _binaryLoggingEnabled;

TN_EXTERN_C_END
