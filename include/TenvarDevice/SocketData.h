// SPDX-License-Identifier: MIT
// SocketData: the growable byte buffer behind a socket's incoming and outgoing bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <TenvarDevice/TnBase.h>

namespace Networking {

// A buffer is never shared and has no lock of its own: whoever owns it guards it (a socket guards its
// two buffers with its own mutex). The block comes from the system allocator, grows by doubling from
// 4096 bytes and never shrinks, so a connection that once carried a large frame keeps its block.
//
// Removing from the front only moves a start offset; the contents move to the front of the block
// when an append needs the room and the dead prefix is at least as long as the contents. Cutting
// thousands of frames from one arrival therefore costs each byte at most one move, not one per frame.
class TN_EXPORT SocketData {
  public:
    // The size of a fresh buffer's block.
    static constexpr size_t kInitialCapacity = 4096;
    // Lengths are bounded below 2 GiB so that every count fits a signed 32-bit integer (frames are
    // capped far below that).
    static constexpr size_t kMaximumLength = INT32_MAX;

    SocketData();
    // Exactly count bytes, copied: capacity equals length equals count.
    SocketData(const void* bytes, size_t count);
    ~SocketData();
    SocketData(const SocketData&) = delete;
    SocketData& operator=(const SocketData&) = delete;

    // Makes the block large enough for newLength and sets the length to it; bytes past the old length
    // are uninitialised. False (and nothing changed) when the block cannot grow.
    [[nodiscard]] bool accommodateBufferLength(size_t newLength);
    // Appends count bytes behind the current contents; false and nothing appended on failure.
    bool appendData(const void* bytes, size_t count);
    bool appendData(const SocketData& other);
    // Drops the first count bytes; a count beyond the length leaves the buffer as it is.
    void removeFirstBytes(size_t count);
    // Constant time: the block and its capacity stay.
    void clear() {
        mLength = 0;
        mStart = 0;
    }
    // Exchanges contents and blocks: bytes change hands without being copied.
    void swap(SocketData& other) noexcept;
    // Copies the first count bytes; nothing when fewer are held.
    void getBytes(void* destination, size_t count) const;
    // Copies count bytes from offset; nothing unless offset + count is within the length.
    void getBytesAtOffset(void* destination, size_t count, uint32_t offset) const;

    const std::byte* readOnlyBytes() const { return mBytes + mStart; }
    // The contents for a read to fill in place, after accommodateBufferLength made room for it.
    std::byte* writableBytes() { return mBytes + mStart; }
    std::span<const std::byte> span() const { return {mBytes + mStart, mLength}; }
    size_t length() const { return mLength; }
    size_t capacity() const { return mCapacity; }

  private:
    // Moves the contents to the front of the block.
    void compact();

    std::byte* mBytes = nullptr;
    // Offset of the first valid byte in the block; mStart + mLength never exceeds mCapacity.
    size_t mStart = 0;
    size_t mLength = 0;
    size_t mCapacity = 0;
};

} // namespace Networking
