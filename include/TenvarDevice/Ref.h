// SPDX-License-Identifier: MIT
// tn::Ref<T>: an owning reference to a runtime object for C++ programs that call the C interface; it
// and the socket layer's Networking::Ref are one template, CountedRef, told how to count.
//
// Ownership. adopt() takes over a +1 reference (the result of a Create or Copy function); retain()
// takes a +0 one (a Get function, an autoreleased object, a borrowed parameter) and adds its own.
// There is no constructor from a raw pointer, so the choice is visible where the reference is made.
// Copies retain, moves transfer, the destructor releases; get() borrows. A Ref is as thread-safe
// as the object it holds: it adds no lock.
#pragma once

#include <utility>

#include <TenvarDevice/TnRuntime.h>

namespace tn {

// How a reference counts: the runtime's TnRetain/TnRelease, or an object's own retain/release members
// (the socket layer's RefCountable).
struct RuntimeCount {
    template <typename T> static void retain(T object) { TnRetain(object); }
    template <typename T> static void release(T object) { TnRelease(object); }
};
struct MemberCount {
    template <typename T> static void retain(T* object) { object->retain(); }
    template <typename T> static void release(T* object) { object->release(); }
};

// One owning reference; Pointer is what it holds (a runtime reference type, or a class pointer).
template <typename Pointer, typename Count> class CountedRef {
  public:
    CountedRef() = default;
    [[nodiscard]] static CountedRef adopt(Pointer object) { return CountedRef(object); }
    [[nodiscard]] static CountedRef retain(Pointer object) {
        if (object)
            Count::retain(object);
        return CountedRef(object);
    }

    CountedRef(const CountedRef& other) : m_object(other.m_object) {
        if (m_object)
            Count::retain(m_object);
    }
    CountedRef(CountedRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    CountedRef& operator=(CountedRef other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~CountedRef() {
        if (m_object)
            Count::release(m_object);
    }

    // Borrowed: valid while this reference holds the object.
    Pointer get() const { return m_object; }
    Pointer operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    // Hands the +1 reference to the caller, who releases it (or passes it on across the C interface).
    [[nodiscard]] Pointer leak() { return std::exchange(m_object, nullptr); }
    // Drops the reference now.
    void reset() { CountedRef().swap(*this); }
    void swap(CountedRef& other) noexcept { std::swap(m_object, other.m_object); }

    friend bool operator==(const CountedRef& a, const CountedRef& b) { return a.m_object == b.m_object; }

  private:
    explicit CountedRef(Pointer object) : m_object(object) {}
    Pointer m_object = nullptr;
};

// A runtime object (TnStringRef, TnDictionaryRef, ...).
template <typename T> using Ref = CountedRef<T, RuntimeCount>;

} // namespace tn
