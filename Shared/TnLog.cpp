// SPDX-License-Identifier: MIT
// Levelled logging: the filter, the formatting, the outputs (system log and log file), the
// configuration sources and their watch, and the build banner.
#include "TenvarDevice/TnLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include <TenvarDevice/ThreadLock.h>
#include "Shared/Platform.h"
#include "Shared/ReadableFile.h"
#include "Shared/TnLogConfiguration.h"
#include "Shared/TnLogFiles.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnRuntimeInternal.h"

namespace tn {
std::atomic<uint32_t> g_logLevel asm("tnLogLevel"){kTnLogLevelWarning};
std::atomic<bool> g_logEnabled asm("tnLogEnabled"){false};
#if defined(__x86_64__)
// The runtime entry below reads the settings through local names of its own: a direct reference to
// a name that other objects may also see cannot be linked into a shared library.
extern std::atomic<uint32_t> g_logLevelLocal asm("tnLogLevelLocal")
    __attribute__((alias("tnLogLevel"), visibility("hidden")));
extern std::atomic<bool> g_logEnabledLocal asm("tnLogEnabledLocal")
    __attribute__((alias("tnLogEnabled"), visibility("hidden")));
#endif
} // namespace tn

TnBool _binaryLoggingEnabled = 0;

namespace {

// Messages are formatted into a buffer of this size, so longer ones are cut to one byte less.
constexpr size_t kMessageBufferSize = 5120;
constexpr size_t kPathBufferSize = 4096;
// Longer output names are treated as no name.
constexpr size_t kMaxOutputNameLength = 511;
// Banner values are cut to fit buffers of this size, terminator included.
constexpr size_t kBannerValueSize = 1204;
// Seconds between a change of the configuration file and its reading: a burst of writes is one read.
constexpr double kConfigurationLatency = 3.0;
constexpr const char* kSystemConfigurationPath = "/etc/tndd.plist";
// Where a process without a home writes, if an administrator made it writable; never created here.
constexpr const char* kSystemLogDirectory = "/var/log/tnd/";

std::atomic<bool> s_bonjourEnabled{true};
std::atomic<uint64_t> s_maxFileBytes{tn::kLogDefaultMaxFileBytes};

std::once_flag s_locksOnce;
std::atomic<bool> s_locksReady{false};
// Guards both outputs and every write; recursive, so logging from code that holds it is safe.
tn::PlainRecursiveMutex sGlobalLock;

// Guarded by sGlobalLock. The file is opened on the first line written after the outputs were set,
// so a process that never logs leaves no empty file and no folders behind. Plain arrays, because the
// library may be initialised from a load-time constructor before this file's constructors have run.
FILE* s_logFile TN_GUARDED_BY(sGlobalLock) = nullptr;
int s_logDirectoryFD TN_GUARDED_BY(sGlobalLock) = -1;   // the checked folder the file lives in, while open
uint64_t s_logFileBytes TN_GUARDED_BY(sGlobalLock) = 0; // the size of the open file, for its cap
char s_logDirectory[kPathBufferSize] = {};
char s_logFileName[kPathBufferSize] = {};
char s_logFilePath[kPathBufferSize] = {};
bool s_logFileTried = false;
// openlog keeps the pointer, so the identity lives in static storage.
char s_ident[64] = {};

// Touched only by the thread that initialised the library. Never destroyed: the watch lasts as long
// as the process.
tn::FileWatch* s_configurationWatch = nullptr;
bool s_configurationWatchTried = false;

bool isAbsolute(const char* path) {
    return path && path[0] == '/';
}

// TND_CONFIG names another configuration file; TN_CONFIG is the same setting under the name the
// test harness gives every test program, so no test reads the machine's own configuration.
std::string configurationPath() {
    for (const char* variable : {"TND_CONFIG", "TN_CONFIG"}) {
        if (const char* path = getenv(variable); path && *path)
            return path;
    }
    return kSystemConfigurationPath;
}

std::string currentProcessName() {
    char name[kBannerValueSize] = {};
    (void)TenvarDevice::ProcessNameFromPID(TenvarDevice::GetProcessID(), name,
                                           sizeof name); // empty if unknown
    return name;
}

// A name that goes into a file name may not leave the folder.
std::string asFileNamePart(std::string name) {
    for (char& c : name) {
        if (c == '/')
            c = '_';
    }
    return name;
}

// $XDG_CONFIG_HOME/tnd/<process name>.plist, by default under ~/.config; none without a home.
std::string preferencesPath() {
    const std::string application = asFileNamePart(currentProcessName());
    if (application.empty())
        return {};
    if (const char* config = getenv("XDG_CONFIG_HOME"); isAbsolute(config))
        return std::string(config) + "/tnd/" + application + ".plist";
    if (const char* home = getenv("HOME"); isAbsolute(home))
        return std::string(home) + "/.config/tnd/" + application + ".plist";
    return {};
}

// $XDG_STATE_HOME/tnd/, by default under ~/.local/state. A process without a home writes to the
// system folder only when it exists and is writable, and never to the root of the file system.
std::string logDirectory() {
    if (const char* state = getenv("XDG_STATE_HOME"); isAbsolute(state))
        return std::string(state) + "/tnd/";
    if (const char* home = getenv("HOME"); isAbsolute(home))
        return std::string(home) + "/.local/state/tnd/";
    if (access(kSystemLogDirectory, W_OK) == 0)
        return kSystemLogDirectory;
    return {};
}

// At most the first kLogConfigurationMaxBytes bytes of a regular file; nothing for anything else (a
// FIFO or a device would block or never end).
std::vector<std::byte> readConfigurationFile(const std::string& path) {
    auto bytes = tn::readRegularFilePrefix(path.c_str(), tn::kLogConfigurationMaxBytes);
    if (!bytes)
        return {};
    const auto* begin = reinterpret_cast<const std::byte*>(bytes->data());
    return std::vector<std::byte>(begin, begin + bytes->size());
}

tn::LogSettings currentSettings() {
    return {tn::g_logLevel.load(), s_maxFileBytes.load(), tn::g_logEnabled.load(), _binaryLoggingEnabled != 0,
            s_bonjourEnabled.load()};
}

void storeSettings(const tn::LogSettings& settings) {
    tn::g_logLevel.store(settings.level);
    _binaryLoggingEnabled = settings.binaryLogging ? 1 : 0;
    s_bonjourEnabled.store(settings.bonjour);
    s_maxFileBytes.store(settings.maxFileBytes);
    tn::g_logEnabled.store(settings.enabled);
}

void readConfiguration();

void configurationFileChanged(void*) {
    readConfiguration();
}

// The file, then the application's preferences, then the environment; each source wins over the ones
// before it. The first call also starts the watch on the calling thread's run loop.
void readConfiguration() {
    tn::LogSettings settings = currentSettings();
    const std::string path = configurationPath();
    tn::applyLogConfiguration(settings, tn::parseLogConfiguration(readConfigurationFile(path)));
    if (const std::string preferences = preferencesPath(); !preferences.empty())
        tn::applyLogConfiguration(settings, tn::parseLogConfiguration(readConfigurationFile(preferences)));
    if (!s_configurationWatchTried) {
        s_configurationWatchTried = true;
        // Null when the file's folder does not exist: then there is nothing to watch.
        s_configurationWatch =
            tn::FileWatch::create(path, kConfigurationLatency, configurationFileChanged, nullptr).release();
    }
    tn::applyLogEnvironment(settings);
    storeSettings(settings);
    TN_LOG_INFO("Logging changed { bin: %d, enabled: %d, level: %d, bonjour: %d }\n",
                settings.binaryLogging ? 1 : 0, settings.enabled ? 1 : 0, static_cast<int>(settings.level),
                settings.bonjour ? 1 : 0);
}

void createLocks() {
    sGlobalLock.initialize();
    s_locksReady.store(true);
}

void closeLogFile() TN_REQUIRES(sGlobalLock) {
    if (s_logFile)
        fclose(s_logFile);
    s_logFile = nullptr;
    if (s_logDirectoryFD >= 0)
        close(s_logDirectoryFD);
    s_logDirectoryFD = -1;
    s_logFileBytes = 0;
}

// Under sGlobalLock. The folder must be the user's own and closed to others, and the file is opened
// inside it without following a link, so nobody can make this process write through a planted link.
FILE* logFile() TN_REQUIRES(sGlobalLock) {
    if (s_logFile || s_logFileTried || !s_logFilePath[0])
        return s_logFile;
    s_logFileTried = true;
    std::string why;
    const int directory = tn::openPrivateDirectory(s_logDirectory, &why);
    if (directory < 0) {
        syslog(LOG_WARNING, "TnLog - not writing a log file in %s: %s", s_logDirectory, why.c_str());
        return nullptr;
    }
    // Appending keeps what an earlier opening in this process already wrote; the process ID in the
    // name keeps processes apart.
    const int fd = tn::openPrivateFile(directory, s_logFileName, O_APPEND);
    FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!file) {
        syslog(LOG_WARNING, "TnLog - not writing the log file %s: %s", s_logFilePath, strerror(errno));
        if (fd >= 0)
            close(fd);
        close(directory);
        return nullptr;
    }
    struct stat status {};
    s_logFileBytes = fstat(fd, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
    s_logDirectoryFD = directory;
    s_logFile = file;
    return s_logFile;
}

// Under sGlobalLock, once the open file has reached its cap: it becomes "<name>.1" (replacing the
// previous one) and a new file takes its place.
void rotateLogFile() TN_REQUIRES(sGlobalLock) {
    const std::string rotated = std::string(s_logFileName) + ".1";
    const int directory = dup(s_logDirectoryFD);
    fclose(s_logFile);
    s_logFile = nullptr;
    close(s_logDirectoryFD);
    s_logDirectoryFD = -1;
    s_logFileBytes = 0;
    if (directory < 0)
        return;
    const bool renamed = renameat(directory, s_logFileName, directory, rotated.c_str()) == 0;
    const int fd = renamed ? tn::openPrivateFile(directory, s_logFileName, O_APPEND | O_EXCL) : -1;
    FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!file) {
        // Logging goes on in the system log alone rather than past the cap.
        syslog(LOG_WARNING, "TnLog - cannot start a new log file %s: %s", s_logFilePath, strerror(errno));
        if (fd >= 0)
            close(fd);
        close(directory);
        return;
    }
    s_logDirectoryFD = directory;
    s_logFile = file;
}

void writeToFile(const char* text) TN_REQUIRES(sGlobalLock) {
    FILE* file = logFile();
    if (!file)
        return;
    char stamp[64] = {};
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "[%Y-%m-%d-%H%M%S] ", &local);
    fputs(stamp, file);
    fputs(text, file);
    const size_t length = strlen(text);
    const bool newline = length == 0 || text[length - 1] != '\n';
    if (newline)
        fputc('\n', file);
    fflush(file);
    s_logFileBytes += strlen(stamp) + length + (newline ? 1 : 0);
    if (s_logFileBytes >= s_maxFileBytes.load(std::memory_order_relaxed))
        rotateLogFile();
}

// Cuts a UTF-8 text to fit a buffer of size bytes without splitting a character.
std::string cutToBuffer(const std::string& text, size_t size) {
    if (text.size() < size)
        return text;
    size_t length = size - 1;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    return text.substr(0, length);
}

} // namespace

extern "C" {

TN_EXPORT void TnLogvWithLevel(uint32_t level, const char* format, va_list args) {
    if (!tn::logWouldWrite(level) || !format)
        return;
    if (!tn::runtimeLibraryInitialized() || !s_locksReady.load()) {
        vsyslog(LOG_NOTICE, format, args);
        return;
    }
    tn::MutexHolder hold(sGlobalLock);
    char buffer[kMessageBufferSize] = {};
    vsnprintf(buffer, sizeof buffer, format, args);
    // Messages carry names and texts from peers: control characters in them could forge lines or
    // drive the terminal that shows the log, so they are shown escaped (tabs and the final newline
    // stay). Only a message that has such characters pays for the copy.
    const char* text = buffer;
    std::string escaped;
    for (const char* c = buffer; *c; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if ((byte < 0x20 && byte != '\t' && !(byte == '\n' && c[1] == '\0')) || byte >= 0x7f) {
            escaped = tn::escapeControlCharacters(buffer, true, true);
            text = escaped.c_str();
            break;
        }
    }
    syslog(LOG_NOTICE, "%s", text);
    writeToFile(text);
}

TN_EXPORT void TnLogWithLevel(uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    TnLogvWithLevel(level, format, args);
    va_end(args);
}

#define TN_DEFINE_LEVEL_FUNCTION(name, level)                                                                \
    TN_EXPORT void name(const char* format, ...) {                                                           \
        if (!tn::logWouldWrite(level))                                                                       \
            return;                                                                                          \
        va_list args;                                                                                        \
        va_start(args, format);                                                                              \
        TnLogvWithLevel(level, format, args);                                                                \
        va_end(args);                                                                                        \
    }
TN_DEFINE_LEVEL_FUNCTION(TnLog, kTnLogLevelAlways)
#if defined(__x86_64__)
// Runtime tracing runs on every retain, release and allocation, so its filtered-out call must cost
// no more than the two tests. A variadic function saves the argument registers before its first
// statement; this entry tests first and only then jumps, registers untouched, to the variadic body.
// The runtime level is 0, so a trace is written only when logging is on and the level setting is 0.
__attribute__((visibility("hidden"), used)) void tnLogRuntimeWrite(const char* format, ...) {
    va_list args;
    va_start(args, format);
    TnLogvWithLevel(kTnLogLevelRuntime, format, args);
    va_end(args);
}
// The entry reads the settings as a byte and a 32-bit word.
static_assert(sizeof(tn::g_logEnabled) == 1 && sizeof(tn::g_logLevel) == 4);
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);
TN_EXPORT __attribute__((naked)) void TnLogRuntime(const char*, ...) {
    asm("cmpb $0, tnLogEnabledLocal(%rip)\n\t"
        "je 1f\n\t"
        "cmpl $0, tnLogLevelLocal(%rip)\n\t"
        "je tnLogRuntimeWrite\n"
        "1:\n\t"
        "ret");
}
#else
TN_DEFINE_LEVEL_FUNCTION(TnLogRuntime, kTnLogLevelRuntime)
#endif
TN_DEFINE_LEVEL_FUNCTION(TnLogDebug, kTnLogLevelDebug)
TN_DEFINE_LEVEL_FUNCTION(TnLogInfo, kTnLogLevelInfo)
TN_DEFINE_LEVEL_FUNCTION(TnLogWarning, kTnLogLevelWarning)
TN_DEFINE_LEVEL_FUNCTION(TnLogError, kTnLogLevelError)
#undef TN_DEFINE_LEVEL_FUNCTION

TN_EXPORT void TnLogSetLevel(uint32_t level) {
    tn::g_logLevel.store(level);
}
TN_EXPORT uint32_t TnLogGetLevel(void) {
    return tn::g_logLevel.load();
}
TN_EXPORT TnBool TnGetBonjourEnabled(void) {
    return s_bonjourEnabled.load() ? 1 : 0;
}

TN_EXPORT void TnLogSetOutputFile(const char* name) {
    // The lock must exist before the outputs are first opened.
    _TnLogInitThreadLocking();
    tn::MutexHolder hold(sGlobalLock);
    closelog();
    closeLogFile();
    s_logFileTried = false;
    s_logFilePath[0] = '\0';
    s_logFileName[0] = '\0';

    char date[32] = {};
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(date, sizeof date, "%Y-%m-%d", &local);
    const int pid = TenvarDevice::GetProcessID();
    const bool named = name && strnlen(name, kMaxOutputNameLength + 1) <= kMaxOutputNameLength;

    // The system log names the sending process; LOG_PID adds its ID, LOG_PERROR the copy to stderr.
    snprintf(s_ident, sizeof s_ident, "%s", currentProcessName().c_str());
    openlog(s_ident[0] ? s_ident : "tnd", LOG_PERROR | LOG_PID, LOG_USER);

    const std::string directory = logDirectory();
    if (directory.empty() || directory.size() >= sizeof s_logDirectory)
        return;
    snprintf(s_logDirectory, sizeof s_logDirectory, "%s", directory.c_str());
    char path[kPathBufferSize] = {};
    const int length = named ? snprintf(path, sizeof path, "%s%s_%d_%s.log", s_logDirectory, date, pid,
                                        asFileNamePart(name).c_str())
                             : snprintf(path, sizeof path, "%s%s_%d_tnd.log", s_logDirectory, date, pid);
    // A path that does not fit is no path: the system log alone receives the messages.
    if (length > 0 && static_cast<size_t>(length) < sizeof path) {
        memcpy(s_logFilePath, path, static_cast<size_t>(length) + 1);
        snprintf(s_logFileName, sizeof s_logFileName, "%s", path + strlen(s_logDirectory));
    }
}

TN_EXPORT void TnLogBuildInformationForPlatform(const char* bundlePath) {
    std::optional<tn::BundleInfo> chosen;
    if (bundlePath)
        chosen = tn::bundleInfoAtPath(bundlePath);
    if (!chosen || chosen->executable.empty())
        chosen = tn::mainBundleInfo();
    if (!chosen || chosen->executable.empty())
        chosen = tn::libraryBundleInfo();
    const std::string executable = cutToBuffer(chosen->executable, kBannerValueSize);
    const std::string path = cutToBuffer(chosen->path, kPathBufferSize);
    const std::string identifier = cutToBuffer(chosen->identifier, kBannerValueSize);
    const std::string version = cutToBuffer(chosen->version, kBannerValueSize);
    TN_LOG_INFO("---------------------------------\n");
    TN_LOG_INFO("Executable: %s\n", executable.c_str());
    TN_LOG_INFO("Path: %s\n", path.c_str());
    TN_LOG_INFO("Identifier: %s\n", identifier.c_str());
    TN_LOG_INFO("Version: %s\n", version.c_str());
    TN_LOG_INFO("---------------------------------\n");
}

TN_EXPORT void _TnLogInitThreadLocking(void) {
    std::call_once(s_locksOnce, createLocks);
}

TN_EXPORT void _TnLogInit(void) {
    TnLogSetOutputFile(nullptr);
    readConfiguration();
}

} // extern "C"
