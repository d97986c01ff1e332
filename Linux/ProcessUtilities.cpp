// SPDX-License-Identifier: MIT
// Process facts from /proc, the wall clock and libuuid.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <uuid/uuid.h>

#include <TenvarDevice/RunLoop.h>
#include "Shared/Platform.h"
#include "Shared/TnSystemCall.h"

namespace TenvarDevice {

namespace {
// The canonical text of a UUID and its terminator.
constexpr size_t kUniqueIdentifierSize = 37;
} // namespace

int GetProcessID() {
    return static_cast<int>(getpid());
}

double GetSeconds() {
    return tn::absoluteTimeGetCurrent() + tn::kAbsoluteTimeIntervalSince1970;
}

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
    const ssize_t length = tn::retryOnInterrupt([&] { return read(fd, name, sizeof name - 1); });
    close(fd);
    if (length < 0)
        return false;
    name[strcspn(name, "\n")] = '\0';
    snprintf(buffer, size, "%s", name);
    return true;
}

namespace {

// Random bytes for identifiers, drawn from the kernel a block at a time: receipts and coded streams
// each take one identifier, several per message, and one getrandom call per identifier was most of
// their cost. Each thread keeps its own block, so no lock is taken; a forked child must never hand
// out the bytes its parent still holds, so fork moves every thread's block out of date.
constexpr size_t kRandomBlockSize = 1024;
std::atomic<uint64_t> s_forkGeneration{1};

struct RandomBlock {
    unsigned char bytes[kRandomBlockSize];
    size_t used = kRandomBlockSize;
    uint64_t generation = 0;
};

// 16 random bytes; false when the kernel gives none.
bool takeRandomBytes(unsigned char* out) {
    static const bool s_atForkRegistered = [] {
        pthread_atfork(nullptr, nullptr, [] { s_forkGeneration.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)s_atForkRegistered;
    thread_local RandomBlock block;
    constexpr size_t kTake = sizeof(uuid_t);
    const uint64_t generation = s_forkGeneration.load(std::memory_order_relaxed);
    if (block.generation != generation || block.used + kTake > kRandomBlockSize) {
        block.used = kRandomBlockSize;
        size_t filled = 0;
        while (filled < kRandomBlockSize) {
            const ssize_t got = tn::retryOnInterrupt(
                [&] { return getrandom(block.bytes + filled, kRandomBlockSize - filled, 0); });
            if (got <= 0)
                return false;
            filled += static_cast<size_t>(got);
        }
        block.used = 0;
        block.generation = generation;
    }
    memcpy(out, block.bytes + block.used, kTake);
    // Bytes handed out are not kept.
    explicit_bzero(block.bytes + block.used, kTake);
    block.used += kTake;
    return true;
}

} // namespace

bool CreateUniqueIdentifier(char* buffer, size_t size) {
    if (!buffer || size < kUniqueIdentifierSize)
        return false;
    memset(buffer, 0, size);
    // Version 4 (random) in the RFC 4122 variant, as libuuid makes them; libuuid's own generator
    // (which reseeds its fallback from half a dozen other system calls every time) only when the
    // kernel gives no random bytes.
    uuid_t uuid;
    if (takeRandomBytes(uuid)) {
        uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);
        uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);
    } else {
        uuid_generate_random(uuid);
    }
    uuid_unparse_upper(uuid, buffer);
    return true;
}

} // namespace TenvarDevice
