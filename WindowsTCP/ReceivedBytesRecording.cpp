// SPDX-License-Identifier: MIT
// The recording file: made private, named after the start time, the application and the pid.
#include "WindowsTCP/ReceivedBytesRecording.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <TenvarDevice/SocketData.h>
#include <TenvarDevice/ThreadSafety.h>
#include <TenvarDevice/TnLog.h>
#include "Shared/Platform.h"
#include "Shared/TnLogFiles.h"
#include "Shared/TnLogInternal.h"

char TENVAR_DEVICE_APP_NAME[256] = "";

namespace Networking {

namespace {

tn::Mutex s_lock;
FILE* s_file TN_GUARDED_BY(s_lock) = nullptr; // open for the life of the process once opened
std::string s_path TN_GUARDED_BY(s_lock);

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

// The folder must be the user's own and closed to others; the file is new (O_EXCL) and opened
// without following links, so a link planted under the expected name cannot redirect the recording
// onto another file of the user.
FILE* openRecordingFile() TN_REQUIRES(s_lock) {
    const std::string directory = recordingDirectory();
    std::string why = "no home folder";
    const int folder = directory.empty() ? -1 : tn::openPrivateDirectory(directory, &why);
    if (folder < 0) {
        TN_LOG_ERROR("recordReceivedBytes - not recording in %s: %s\n", directory.c_str(), why.c_str());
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
    const int fd = tn::openPrivateFile(folder, name, O_EXCL);
    const int error = errno;
    close(folder);
    FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!file) {
        TN_LOG_ERROR("recordReceivedBytes - cannot open %s: %s\n", path.c_str(),
                     strerror(fd >= 0 ? errno : error));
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
    tn::MutexLocker hold(s_lock);
    return s_path;
}

void recordReceivedBytes(const SocketData& received) {
    recordReceivedBytes(received.span());
}

void recordReceivedBytes(std::span<const std::byte> received) {
    // The switch is changed by the configuration watcher on its own thread.
    if (!__atomic_load_n(&_binaryLoggingEnabled, __ATOMIC_RELAXED) || received.empty())
        return;
    tn::MutexLocker hold(s_lock);
    if (!s_file)
        s_file = openRecordingFile();
    if (!s_file)
        return;
    if (fwrite(received.data(), 1, received.size(), s_file) != received.size() || fflush(s_file) != 0)
        TN_LOG_ERROR("recordReceivedBytes - write failed: %d\n", errno);
}

} // namespace Networking
