// SPDX-License-Identifier: MIT
// RefCountable: the atomic intrusive reference count of objects shared between the muxer and run loops.
#pragma once

#include <atomic>
#include <cstdint>

#include <TenvarDevice/Ref.h>
#include <TenvarDevice/TnBase.h>

namespace Networking {

// Keeps sockets, notification centers and pending event packages alive while another thread or a
// pending run-loop callback still holds them. Any thread may retain or release; the object is
// destroyed on the thread that drops the last reference.
class TN_EXPORT RefCountable {
  public:
    RefCountable() = default;
    virtual ~RefCountable() = default;
    RefCountable(const RefCountable&) = delete;
    RefCountable& operator=(const RefCountable&) = delete;

    virtual void retain();
    // Releasing an object whose count is already 0 is a programming error and stops the process.
    virtual void release();

    int32_t refCount() const { return mRefCount.load(std::memory_order_relaxed); }

  private:
    std::atomic<int32_t> mRefCount{1};
};

// Holds one reference for the scope (or until handed on), so early returns cannot leak or over-release.
template <typename T> using Ref = tn::CountedRef<T*, tn::MemberCount>;

} // namespace Networking
