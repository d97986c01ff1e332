// SPDX-License-Identifier: MIT
// Process facts from /proc, the wall clock and libuuid.
#include "Linux/ProcessUtilities.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "Linux/RunLoop.h"

namespace TenvarDevice {

namespace {
// The canonical text of a UUID and its terminator.
constexpr size_t kUniqueIdentifierSize = 37;
} // namespace

int GetProcessID() { return static_cast<int>(getpid()); }

double GetSeconds() { return tn::absoluteTimeGetCurrent() + tn::kAbsoluteTimeIntervalSince1970; }

bool ProcessNameFromPID(int pid, char* buffer, size_t size) {
    if (!buffer || size == 0 || pid <= 0)
        return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel keeps at most 15 characters and a newline; a little more room costs nothing.
    char name[64] = {};
    ssize_t length;
    do {
        length = read(fd, name, sizeof name - 1);
    } while (length < 0 && errno == EINTR);
    close(fd);
    if (length < 0)
        return false;
    name[strcspn(name, "\n")] = '\0';
    snprintf(buffer, size, "%s", name);
    return true;
}

bool CreateUniqueIdentifier(char* buffer, size_t size) {
    if (!buffer || size < kUniqueIdentifierSize)
        return false;
    memset(buffer, 0, size);
    uuid_t uuid;
    uuid_generate_random(uuid);
    uuid_unparse_upper(uuid, buffer);
    return true;
}

} // namespace TenvarDevice
