// SPDX-License-Identifier: MIT
// Levelled, configurable diagnostic output to the system log and a per-process log file.
#pragma once

#include <stdarg.h>

#include <TenvarDevice/TnBase.h>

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

// Any thread. The level and switches come from /etc/tndd.plist (or the file named by TND_CONFIG, else
// by TN_CONFIG), the application's $XDG_CONFIG_HOME/tnd/<process name>.plist and the environment, in
// rising precedence.
// The configuration file is watched: a change takes effect about 3 s later, on the run loop of the
// thread that initialised the library.
TN_EXPORT void TnLogSetLevel(uint32_t level);
TN_EXPORT uint32_t TnLogGetLevel(void);
TN_EXPORT TnBool TnGetBonjourEnabled(void);

// Any thread. Closes and reopens the system-log client and the log file; a name of 512 or more
// characters is no name. The file is $XDG_STATE_HOME/tnd/ (default ~/.local/state/tnd/, else
// /var/log/tnd/ when writable, else none) plus "<date>_<pid>_<name>.log" or "<date>_<pid>_tnd.log";
// it is created (with its folders, private to the user) when the first line is written.
TN_EXPORT void TnLogSetOutputFile(const char* name);

// Any thread. Writes the build banner (executable, path, identifier, version) at information level for
// the bundle folder at bundlePath (a folder with an Info.plist naming CFBundleExecutable); failing
// that, for the main bundle (the executable's folder, when it has such an Info.plist); failing that,
// for the library itself. bundlePath may be NULL.
TN_EXPORT void TnLogBuildInformationForPlatform(const char* bundlePath);

// Called by TnRuntimeInitialize: the outputs and the configuration read; the logging lock.
TN_EXPORT void _TnLogInit(void);
TN_EXPORT void _TnLogInitThreadLocking(void);

// The binary-logging switch read by the notification center before it records received bytes.
TN_EXPORT extern TnBool _binaryLoggingEnabled;

TN_EXTERN_C_END
