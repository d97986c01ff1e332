// SPDX-License-Identifier: MIT
// ReadableFile: a regular file opened for reading, never a FIFO, device or directory.
#include "Shared/ReadableFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Shared/TnSystemCall.h"

namespace tn {

// Every early return leaves the members at their defaults, -1 and 0, so a failure shows only
// through isOpen().
ReadableFile::ReadableFile(const char* path) {
    if (!path || !*path)
        return;
    // Checking before the open keeps devices closed: opening some has effects of its own.
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode))
        return;
    const int descriptor =
        tn::retryOnInterrupt([&] { return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); });
    if (descriptor < 0)
        return;
    // Asks the descriptor, not the path, and refills info, so the size stored below belongs to the
    // file actually opened. A negative size would turn huge in the unsigned cast.
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        close(descriptor);
        return;
    }
    m_descriptor = descriptor;
    m_size = static_cast<uint64_t>(info.st_size);
}

ReadableFile::~ReadableFile() {
    if (m_descriptor >= 0)
        close(m_descriptor);
}

uint64_t ReadableFile::readAt(void* into, uint64_t offset, uint64_t length) const {
    if (m_descriptor < 0)
        return 0;
    auto* cursor = static_cast<unsigned char*>(into);
    uint64_t done = 0;
    while (done < length) {
        const ssize_t got = tn::retryOnInterrupt([&] {
            return pread(m_descriptor, cursor + done, length - done, static_cast<off_t>(offset + done));
        });
        // Zero is end of file, negative an error; either way the bytes already read still count.
        if (got <= 0)
            break;
        done += static_cast<uint64_t>(got);
    }
    return done;
}

std::optional<std::vector<char>> readRegularFilePrefix(const char* path, uint64_t limit, uint64_t* fileSize) {
    ReadableFile file(path);
    if (!file.isOpen())
        return std::nullopt;
    // Left untouched when the open fails.
    if (fileSize)
        *fileSize = file.size();
    std::vector<char> bytes(static_cast<size_t>(file.size() < limit ? file.size() : limit));
    // Trims to what arrived: size 10 and limit 4 allocate 4 bytes, and if only 3 can be read, 3
    // remain. A read error therefore gives a short or empty vector, not nullopt.
    bytes.resize(static_cast<size_t>(file.readAt(bytes.data(), 0, bytes.size())));
    return bytes;
}

} // namespace tn
