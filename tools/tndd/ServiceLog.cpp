// SPDX-License-Identifier: MIT
// The service's log sink: standard error in the foreground, the library's logging once detached.
#include "tools/tndd/ServiceLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "Shared/TnLogInternal.h"

namespace tn::service {

namespace {

// Lines are formatted into a buffer of this size, as the library's are.
constexpr size_t kLineBufferSize = 5120;

std::atomic<bool> s_standardError{false};
std::atomic<uint32_t> s_level{kTnLogLevelInfo};
// Standard error is the journal (systemd sets JOURNAL_STREAM to its device and inode): lines then
// carry their priority as "<N>" and no time, which the journal records itself.
std::atomic<int> s_journal{-1};

bool standardErrorIsJournal() {
    int known = s_journal.load(std::memory_order_relaxed);
    if (known >= 0)
        return known == 1;
    bool journal = false;
    if (const char* stream = getenv("JOURNAL_STREAM")) {
        unsigned long long device = 0, inode = 0;
        struct stat status {};
        journal = sscanf(stream, "%llu:%llu", &device, &inode) == 2 && fstat(STDERR_FILENO, &status) == 0 &&
                  status.st_dev == device && status.st_ino == inode;
    }
    s_journal.store(journal ? 1 : 0, std::memory_order_relaxed);
    return journal;
}

const char* levelName(uint32_t level) {
    switch (level) {
    case kTnLogLevelRuntime:
        return "trace";
    case kTnLogLevelDebug:
        return "debug";
    case kTnLogLevelInfo:
        return "info";
    case kTnLogLevelWarning:
        return "warning";
    case kTnLogLevelError:
        return "error";
    default:
        return "notice";
    }
}

// syslog priorities, as the journal reads them.
int journalPriority(uint32_t level) {
    switch (level) {
    case kTnLogLevelRuntime:
    case kTnLogLevelDebug:
        return 7;
    case kTnLogLevelInfo:
        return 6;
    case kTnLogLevelWarning:
        return 4;
    case kTnLogLevelError:
        return 3;
    default:
        return 5;
    }
}

void writeToStandardError(uint32_t level, const std::string& text) {
    std::string line;
    if (standardErrorIsJournal()) {
        line = "<" + std::to_string(journalPriority(level)) + ">";
    } else {
        char stamp[64] = {};
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        struct tm local {};
        localtime_r(&now.tv_sec, &local);
        const size_t length = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        snprintf(stamp + length, sizeof stamp - length, ".%03ld ", now.tv_nsec / 1000000);
        line = stamp;
    }
    line += levelName(level);
    line += ": ";
    line += text;
    line += '\n';
    // One write per line: lines of several threads never mix.
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n <= 0)
            return;
        written += static_cast<size_t>(n);
    }
}

} // namespace

void setLogToStandardError(bool standardError) {
    s_standardError.store(standardError);
}
bool logToStandardError() {
    return s_standardError.load();
}

void setServiceLogLevel(uint32_t level) {
    s_level.store(level);
    tn::g_logLevel.store(level);
}

uint32_t serviceLogLevel() {
    return s_level.load();
}

// Through the library, its switch counts too: a program that runs the service in-process (a test, a
// benchmark) and leaves the library's logging off formats no lines.
bool serviceLogWouldWrite(uint32_t level) {
    return level >= s_level.load(std::memory_order_relaxed) &&
           (s_standardError.load(std::memory_order_relaxed) || tn::logWouldWrite(level));
}

std::string escapedForLog(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", byte);
            escaped += hex;
        } else if (c == '\\') {
            escaped += "\\\\";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

void serviceLog(uint32_t level, const char* format, ...) {
    if (!serviceLogWouldWrite(level) || !format)
        return;
    char buffer[kLineBufferSize] = {};
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::string text = buffer;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    text = escapedForLog(text);
    if (s_standardError.load())
        writeToStandardError(level, text);
    else
        TnLogWithLevel(level, "%s", text.c_str());
}

} // namespace tn::service
