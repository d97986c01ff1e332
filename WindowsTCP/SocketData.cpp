// SPDX-License-Identifier: MIT
// SocketData: a malloc'd block that grows by doubling and keeps its size.
#include "TenvarDevice/SocketData.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace Networking {

SocketData::SocketData() : mBytes(static_cast<std::byte*>(malloc(kInitialCapacity))) {
    // A failed allocation leaves an empty buffer of capacity 0; the first append tries again.
    mCapacity = mBytes ? kInitialCapacity : 0;
}

SocketData::SocketData(const void* bytes, size_t count) {
    if (count == 0 || count > kMaximumLength)
        return;
    mBytes = static_cast<std::byte*>(malloc(count));
    if (!mBytes)
        return;
    memcpy(mBytes, bytes, count);
    mLength = mCapacity = count;
}

SocketData::~SocketData() {
    free(mBytes);
}

void SocketData::swap(SocketData& other) noexcept {
    std::swap(mBytes, other.mBytes);
    std::swap(mStart, other.mStart);
    std::swap(mLength, other.mLength);
    std::swap(mCapacity, other.mCapacity);
}

void SocketData::compact() {
    if (mStart == 0)
        return;
    if (mLength > 0)
        memmove(mBytes, mBytes + mStart, mLength);
    mStart = 0;
}

bool SocketData::accommodateBufferLength(size_t newLength) {
    if (newLength > kMaximumLength)
        return false;
    if (mStart + newLength <= mCapacity) {
        mLength = newLength;
        return true;
    }
    // Moving the contents pays off once the dead prefix is as long as they are (each byte then moves at
    // most once per byte removed before it); a shorter prefix is cheaper to keep than to move.
    if (mStart >= mLength || mStart + newLength > kMaximumLength)
        compact();
    const size_t needed = mStart + newLength;
    if (needed > mCapacity) {
        // needed is at most kMaximumLength, so doubling towards it cannot overflow a size_t.
        size_t grown = mCapacity ? mCapacity : kInitialCapacity;
        while (grown < needed)
            grown *= 2;
        auto* bigger = static_cast<std::byte*>(realloc(mBytes, grown));
        if (!bigger)
            return false;
        mBytes = bigger;
        mCapacity = grown;
    }
    mLength = newLength;
    return true;
}

bool SocketData::appendData(const void* bytes, size_t count) {
    if (count == 0)
        return true;
    if (!bytes || count > kMaximumLength - mLength)
        return false;
    const size_t oldLength = mLength;
    // Bytes from this buffer's own block (an append of itself, or of a part of it) would be read
    // after growing moved or freed the block: take them by offset into the contents instead.
    const auto* source = static_cast<const std::byte*>(bytes);
    const std::byte* contents = mBytes + mStart;
    if (mBytes && source >= contents && source < contents + oldLength) {
        const size_t offset = static_cast<size_t>(source - contents);
        if (count > oldLength - offset)
            return false;
        if (!accommodateBufferLength(oldLength + count))
            return false;
        memmove(mBytes + mStart + oldLength, mBytes + mStart + offset, count);
        return true;
    }
    if (mBytes && source + count > mBytes && source < mBytes + mCapacity) {
        // Bytes from outside the contents but inside the block (stale ones): a copy survives the move.
        void* copy = malloc(count);
        if (!copy)
            return false;
        memcpy(copy, bytes, count);
        const bool appended = appendData(copy, count);
        free(copy);
        return appended;
    }
    if (!accommodateBufferLength(oldLength + count))
        return false;
    memcpy(mBytes + mStart + oldLength, bytes, count);
    return true;
}

bool SocketData::appendData(const SocketData& other) {
    if (other.mLength == 0)
        return true;
    return appendData(other.mBytes + other.mStart, other.mLength);
}

void SocketData::removeFirstBytes(size_t count) {
    if (count > mLength)
        return;
    mLength -= count;
    mStart = mLength == 0 ? 0 : mStart + count;
}

void SocketData::getBytes(void* destination, size_t count) const {
    if (count == 0 || count > mLength)
        return;
    memcpy(destination, mBytes + mStart, count);
}

void SocketData::getBytesAtOffset(void* destination, size_t count, uint32_t offset) const {
    if (count == 0 || offset > mLength || count > mLength - offset)
        return;
    memcpy(destination, mBytes + mStart + offset, count);
}

} // namespace Networking
