// SPDX-License-Identifier: MIT
// RefCountable: the atomic intrusive reference count of objects shared between the muxer and run loops.
#pragma once

#include <TenvarDevice/TnBase.h>
#include <atomic>
#include <cstdint>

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
template <typename T> class Ref {
  public:
    Ref() = default;
    static Ref adopt(T* object) { return Ref(object); }
    static Ref retain(T* object) {
        if (object)
            object->retain();
        return Ref(object);
    }
    Ref(const Ref& other) : Ref(retain(other.mObject)) {}
    Ref(Ref&& other) noexcept : mObject(other.mObject) { other.mObject = nullptr; }
    Ref& operator=(Ref other) noexcept {
        T* held = mObject;
        mObject = other.mObject;
        other.mObject = held;
        return *this;
    }
    ~Ref() {
        if (mObject)
            mObject->release();
    }
    T* get() const { return mObject; }
    T* operator->() const { return mObject; }
    explicit operator bool() const { return mObject != nullptr; }

  private:
    explicit Ref(T* object) : mObject(object) {}
    T* mObject = nullptr;
};

} // namespace Networking
