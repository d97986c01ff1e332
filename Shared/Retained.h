// SPDX-License-Identifier: MIT
// Retained<T>: an owning reference to a runtime object, for C++ code inside the library and its tools.
#pragma once

#include <TenvarDevice/TnRuntime.h>

#include <utility>

namespace tn {

// There is no constructor from a raw pointer: adopt (+1 in) or retain (+0 in) is visible at the call site.
template <typename T> class Retained {
  public:
    Retained() = default;
    static Retained adopt(T obj) { return Retained(obj); }
    static Retained retain(T obj) {
        if (obj)
            TnRetain(obj);
        return Retained(obj);
    }
    Retained(const Retained& other) : m_obj(other.m_obj) {
        if (m_obj)
            TnRetain(m_obj);
    }
    Retained(Retained&& other) noexcept : m_obj(std::exchange(other.m_obj, nullptr)) {}
    Retained& operator=(Retained other) noexcept {
        std::swap(m_obj, other.m_obj);
        return *this;
    }
    ~Retained() {
        if (m_obj)
            TnRelease(m_obj);
    }
    T get() const { return m_obj; }
    explicit operator bool() const { return m_obj != nullptr; }
    // Hands the +1 reference to the caller (across the C interface).
    [[nodiscard]] T leak() { return std::exchange(m_obj, nullptr); }

  private:
    explicit Retained(T obj) : m_obj(obj) {}
    T m_obj = nullptr;
};

} // namespace tn
