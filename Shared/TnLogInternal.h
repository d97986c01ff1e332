// SPDX-License-Identifier: MIT
// The logging switches as the library reads them on its hot paths.
#pragma once

#include <atomic>
#include <cstdint>

#include <TenvarDevice/TnLog.h>

namespace tn {

// Process-wide settings, read without a lock: a change is seen by the next message. Relaxed atomics
// cost the same plain loads and make the cross-thread change well defined.
// The assembler names let the runtime-tracing entry test them without going through C++.
extern std::atomic<uint32_t> g_logLevel asm("tnLogLevel");
extern std::atomic<bool> g_logEnabled asm("tnLogEnabled");

inline bool logWouldWrite(uint32_t level) {
    return g_logEnabled.load(std::memory_order_relaxed) &&
           g_logLevel.load(std::memory_order_relaxed) <= level;
}

} // namespace tn

// Logs only when the level passes, so filtered-out tracing costs two comparisons and no call.
#define TN_LOG_AT(level, ...)                                                                                \
    do {                                                                                                     \
        if (::tn::logWouldWrite(level))                                                                      \
            TnLogWithLevel(level, __VA_ARGS__);                                                              \
    } while (0)
#define TN_LOG_RUNTIME(...) TN_LOG_AT(kTnLogLevelRuntime, __VA_ARGS__)
#define TN_LOG_DEBUG(...) TN_LOG_AT(kTnLogLevelDebug, __VA_ARGS__)
#define TN_LOG_INFO(...) TN_LOG_AT(kTnLogLevelInfo, __VA_ARGS__)
#define TN_LOG_WARNING(...) TN_LOG_AT(kTnLogLevelWarning, __VA_ARGS__)
#define TN_LOG_ERROR(...) TN_LOG_AT(kTnLogLevelError, __VA_ARGS__)
