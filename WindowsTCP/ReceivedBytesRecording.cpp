// SPDX-License-Identifier: MIT
// The recording file: made private, named after the start time, the application and the pid.
#include "WindowsTCP/ReceivedBytesRecording.h"

#include "Linux/ProcessUtilities.h"
#include "Shared/TnLogInternal.h"
#include <TenvarDevice/SocketData.h>

#include <TenvarDevice/TnLog.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

char TENVAR_DEVICE_APP_NAME[256] = "";

namespace Networking {

namespace {

constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

std::mutex s_lock;
FILE* s_file = nullptr; // guarded by s_lock; open for the life of the process once opened
std::string s_path;     // guarded by s_lock

// Makes every missing directory of the path (which ends in '/'), each private.
bool makeDirectories(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// The last component of the executable's path, after the last '/' or '\'.
void fillApplicationNameIfEmpty() {
    if (TENVAR_DEVICE_APP_NAME[0] != '\0')
        return;
    char executable[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0)
        return;
    const char* name = executable;
    for (const char* c = executable; *c; ++c)
        if (*c == '/' || *c == '\\')
            name = c + 1;
    snprintf(TENVAR_DEVICE_APP_NAME, sizeof TENVAR_DEVICE_APP_NAME, "%s", name);
}

FILE* openRecordingFile() {
    const std::string directory = recordingDirectory();
    if (directory.empty() || !makeDirectories(directory)) {
        TN_LOG_ERROR("recordReceivedBytes - cannot make the recording directory %s: %d\n", directory.c_str(),
                     errno);
        return nullptr;
    }
    fillApplicationNameIfEmpty();
    char stamp[64] = {};
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &local);
    char name[512];
    snprintf(name, sizeof name, "%s_%s_%d.tndb", stamp, TENVAR_DEVICE_APP_NAME, TenvarDevice::GetProcessID());
    const std::string path = directory + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
    FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!file) {
        TN_LOG_ERROR("recordReceivedBytes - cannot open %s: %d\n", path.c_str(), errno);
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    s_path = path;
    return file;
}

} // namespace

std::string recordingDirectory() {
    const char* state = getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        return std::string(state) + "/tnd_b/";
    const char* home = getenv("HOME");
    if (!home || home[0] != '/')
        return {};
    return std::string(home) + "/.local/state/tnd_b/";
}

std::string recordingPath() {
    std::lock_guard hold(s_lock);
    return s_path;
}

void recordReceivedBytes(const SocketData& received) {
    // The switch is changed by the configuration watcher on its own thread.
    if (!__atomic_load_n(&_binaryLoggingEnabled, __ATOMIC_RELAXED) || received.length() == 0)
        return;
    std::lock_guard hold(s_lock);
    if (!s_file)
        s_file = openRecordingFile();
    if (!s_file)
        return;
    if (fwrite(received.readOnlyBytes(), 1, received.length(), s_file) != received.length() ||
        fflush(s_file) != 0)
        TN_LOG_ERROR("recordReceivedBytes - write failed: %d\n", errno);
}

} // namespace Networking
