// SPDX-License-Identifier: MIT
// SocketData: a malloc'd block that grows by doubling and keeps its size.
#include "WindowsTCP/SocketData.h"

#include <cstdlib>
#include <cstring>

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

bool SocketData::accommodateBufferLength(size_t newLength) {
    if (newLength > kMaximumLength)
        return false;
    if (newLength > mCapacity) {
        // Doubling from at most kMaximumLength cannot overflow a size_t.
        size_t grown = mCapacity ? mCapacity : kInitialCapacity;
        while (grown < newLength)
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
    if (!accommodateBufferLength(oldLength + count))
        return false;
    memcpy(mBytes + oldLength, bytes, count);
    return true;
}

bool SocketData::appendData(const SocketData& other) {
    if (other.mLength == 0)
        return true;
    return appendData(other.mBytes, other.mLength);
}

void SocketData::removeFirstBytes(size_t count) {
    if (count > mLength)
        return;
    const size_t remaining = mLength - count;
    if (remaining > 0)
        memmove(mBytes, mBytes + count, remaining);
    mLength = remaining;
}

void SocketData::getBytes(void* destination, size_t count) const {
    if (count == 0 || count > mLength)
        return;
    memcpy(destination, mBytes, count);
}

void SocketData::getBytesAtOffset(void* destination, size_t count, uint32_t offset) const {
    if (count == 0 || offset > mLength || count > mLength - offset)
        return;
    memcpy(destination, mBytes + offset, count);
}

} // namespace Networking
