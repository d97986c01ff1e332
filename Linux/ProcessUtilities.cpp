// SPDX-License-Identifier: MIT
// Process facts from /proc, the wall clock and libuuid.
#include "Linux/ProcessUtilities.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <TenvarDevice/RunLoop.h>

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
    // Receipts and coded streams each take one, several per message, so the bytes come from one
    // getrandom call; libuuid's generator also reseeds its fallback from half a dozen other system
    // calls every time. Version 4 (random) in the RFC 4122 variant, as libuuid makes them.
    uuid_t uuid;
    if (getrandom(uuid, sizeof uuid, 0) == static_cast<ssize_t>(sizeof uuid)) {
        uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);
        uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);
    } else {
        uuid_generate_random(uuid);
    }
    uuid_unparse_upper(uuid, buffer);
    return true;
}

} // namespace TenvarDevice
