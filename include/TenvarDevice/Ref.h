// SPDX-License-Identifier: MIT
// tn::Ref<T>: an owning reference to a runtime object for C++ programs that call the C interface.
//
// Ownership. adopt() takes over a +1 reference (the result of a Create or Copy function); retain()
// takes a +0 one (a Get function, an autoreleased object, a borrowed parameter) and adds its own.
// There is no constructor from a raw pointer, so the choice is visible where the reference is made.
// Copies retain, moves transfer, the destructor releases; get() borrows. A Ref is as thread-safe
// as the object it holds: it adds no lock.
#pragma once

#include <TenvarDevice/TnRuntime.h>
#include <utility>

namespace tn {

template <typename T> class Ref {
  public:
    Ref() = default;
    [[nodiscard]] static Ref adopt(T object) { return Ref(object); }
    [[nodiscard]] static Ref retain(T object) {
        if (object)
            TnRetain(object);
        return Ref(object);
    }

    Ref(const Ref& other) : m_object(other.m_object) {
        if (m_object)
            TnRetain(m_object);
    }
    Ref(Ref&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~Ref() {
        if (m_object)
            TnRelease(m_object);
    }

    // Borrowed: valid while this Ref holds the object.
    T get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    // Hands the +1 reference to the caller, who releases it (or passes it on across the C interface).
    [[nodiscard]] T leak() { return std::exchange(m_object, nullptr); }
    // Drops the reference now.
    void reset() { Ref().swap(*this); }
    void swap(Ref& other) noexcept { std::swap(m_object, other.m_object); }

    friend bool operator==(const Ref& a, const Ref& b) { return a.m_object == b.m_object; }

  private:
    explicit Ref(T object) : m_object(object) {}
    T m_object = nullptr;
};

} // namespace tn
