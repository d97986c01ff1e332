// SPDX-License-Identifier: MIT
// The service's own log lines. In the foreground they go to standard error alone (the terminal, or
// the journal under systemd); detached, to the library's outputs (the system log and the log file).
// Any thread; a line is written whole with one call, so lines never interleave.
#pragma once

#include <cstdint>
#include <string>

#include <TenvarDevice/TnBase.h>
#include <TenvarDevice/TnLog.h>

namespace tn::service {

// Chooses standard error (true) or the library's outputs (false, the default).
void setLogToStandardError(bool standardError);
bool logToStandardError();
// The level below which lines are not written (kTnLogLevel...): the service's and, once detached, the
// library's.
void setServiceLogLevel(uint32_t level);
uint32_t serviceLogLevel();

bool serviceLogWouldWrite(uint32_t level);
void serviceLog(uint32_t level, const char* format, ...) TN_PRINTF_FORMAT(2, 3);

// The text as one log line: control characters (a peer's name may carry line breaks or terminal
// escapes) written as \xNN, and a backslash as \\.
std::string escapedForLog(const std::string& text);

} // namespace tn::service

#define TNDD_LOG_AT(level, ...)                                                                              \
    do {                                                                                                     \
        if (::tn::service::serviceLogWouldWrite(level))                                                      \
            ::tn::service::serviceLog(level, __VA_ARGS__);                                                   \
    } while (0)
#define TNDD_LOG_DEBUG(...) TNDD_LOG_AT(kTnLogLevelDebug, __VA_ARGS__)
#define TNDD_LOG_INFO(...) TNDD_LOG_AT(kTnLogLevelInfo, __VA_ARGS__)
#define TNDD_LOG_WARNING(...) TNDD_LOG_AT(kTnLogLevelWarning, __VA_ARGS__)
#define TNDD_LOG_ERROR(...) TNDD_LOG_AT(kTnLogLevelError, __VA_ARGS__)
#define TNDD_LOG_ALWAYS(...) TNDD_LOG_AT(kTnLogLevelAlways, __VA_ARGS__)
