// SPDX-License-Identifier: MIT
// ReadableFile: a regular file opened for reading, never a FIFO, device or directory.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tn {

// Owns its descriptor; one thread at a time. Opening refuses anything but a regular file before and
// after the open, so a path naming a FIFO or a device is never waited on (the open itself is
// non-blocking in case the path is swapped between the two checks).
class ReadableFile {
  public:
    explicit ReadableFile(const char* path);
    ~ReadableFile();
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;

    bool isOpen() const { return m_descriptor >= 0; }
    int descriptor() const { return m_descriptor; }
    // The size when the file was opened.
    uint64_t size() const { return m_size; }
    // Reads up to length bytes at offset; returns how many arrived before the end of the file or an
    // error (fewer than asked when the file shrank since it was opened).
    uint64_t readAt(void* into, uint64_t offset, uint64_t length) const;

  private:
    int m_descriptor = -1;
    uint64_t m_size = 0;
};

// The first limit bytes of a regular file (all of it when it is smaller), and its whole size in
// *fileSize when asked; none when the path is not a readable regular file.
std::optional<std::vector<char>> readRegularFilePrefix(const char* path, uint64_t limit,
                                                       uint64_t* fileSize = nullptr);

} // namespace tn
