// SPDX-License-Identifier: MIT
// Levelled logging: the filter, the formatting and the outputs (system log with a copy to stderr).
#include <TenvarDevice/TnLog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "Shared/ThreadLock.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnRuntimeInternal.h"

namespace tn {
uint32_t g_logLevel = kTnLogLevelWarning;
bool g_logEnabled = false;
} // namespace tn

TnBool _binaryLoggingEnabled = 0;

namespace {

// Messages are formatted into a buffer of this size, so longer ones are cut to one byte less.
constexpr size_t kMessageBufferSize = 5120;

bool s_bonjourEnabled = true;
bool s_locksReady = false;
pthread_mutex_t s_globalLock;

// Only a leading '1' switches a setting on; any other value (including "true") switches it off.
void readSwitchFromEnvironment(const char* name, bool& setting) {
    if (const char* value = getenv(name))
        setting = value[0] == '1';
}

void readEnvironment() {
    readSwitchFromEnvironment("TnEnableLogging", tn::g_logEnabled);
    bool binary = _binaryLoggingEnabled != 0;
    readSwitchFromEnvironment("TnEnableBinaryLogging", binary);
    _binaryLoggingEnabled = binary ? 1 : 0;
    readSwitchFromEnvironment("TnBonjourEnabled", s_bonjourEnabled);
    if (const char* level = getenv("TnLogLevel"))
        tn::g_logLevel = static_cast<uint32_t>(strtol(level, nullptr, 10));
}

} // namespace

extern "C" {

TN_EXPORT void TnLogvWithLevel(uint32_t level, const char* format, va_list args) {
    if (!tn::g_logEnabled || tn::g_logLevel > level || !format)
        return;
    if (!tn::runtimeLibraryInitialized() || !s_locksReady) {
        vsyslog(LOG_NOTICE, format, args);
        return;
    }
    tn::MutexHolder hold(&s_globalLock);
    char buffer[kMessageBufferSize] = {};
    vsnprintf(buffer, sizeof buffer, format, args);
    syslog(LOG_NOTICE, "%s", buffer);
}

TN_EXPORT void TnLogWithLevel(uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    TnLogvWithLevel(level, format, args);
    va_end(args);
}

#define TN_DEFINE_LEVEL_FUNCTION(name, level)                                                              \
    TN_EXPORT void name(const char* format, ...) {                                                         \
        if (!tn::logWouldWrite(level))                                                                     \
            return;                                                                                        \
        va_list args;                                                                                      \
        va_start(args, format);                                                                            \
        TnLogvWithLevel(level, format, args);                                                              \
        va_end(args);                                                                                      \
    }
TN_DEFINE_LEVEL_FUNCTION(TnLog, kTnLogLevelAlways)
TN_DEFINE_LEVEL_FUNCTION(TnLogRuntime, kTnLogLevelRuntime)
TN_DEFINE_LEVEL_FUNCTION(TnLogDebug, kTnLogLevelDebug)
TN_DEFINE_LEVEL_FUNCTION(TnLogInfo, kTnLogLevelInfo)
TN_DEFINE_LEVEL_FUNCTION(TnLogWarning, kTnLogLevelWarning)
TN_DEFINE_LEVEL_FUNCTION(TnLogError, kTnLogLevelError)
#undef TN_DEFINE_LEVEL_FUNCTION

TN_EXPORT void TnLogSetLevel(uint32_t level) { tn::g_logLevel = level; }
TN_EXPORT uint32_t TnLogGetLevel(void) { return tn::g_logLevel; }
TN_EXPORT TnBool TnGetBonjourEnabled(void) { return s_bonjourEnabled ? 1 : 0; }

TN_EXPORT void TnLogSetOutputFile(const char* name) {
    if (!s_locksReady)
        return;
    tn::MutexHolder hold(&s_globalLock);
    closelog();
    // The identity string must outlive the syslog client, so it is kept in static storage.
    static char s_ident[512];
    if (name && strlen(name) < sizeof s_ident)
        snprintf(s_ident, sizeof s_ident, "%s", name);
    else
        s_ident[0] = '\0';
    openlog(s_ident[0] ? s_ident : nullptr, LOG_PERROR | LOG_PID, LOG_USER);
}

TN_EXPORT void _TnLogInitThreadLocking(void) {
    if (s_locksReady)
        return;
    ThreadLock::InitializeMechanism(&s_globalLock);
    s_locksReady = true;
}

TN_EXPORT void _TnLogInit(void) {
    // The lock must exist before the outputs are first opened.
    _TnLogInitThreadLocking();
    TnLogSetOutputFile(nullptr);
    readEnvironment();
    TN_LOG_INFO("Logging changed { bin: %d, enabled: %d, level: %d, bonjour: %d }\n", _binaryLoggingEnabled,
                tn::g_logEnabled ? 1 : 0, static_cast<int>(tn::g_logLevel), s_bonjourEnabled ? 1 : 0);
}

} // extern "C"
