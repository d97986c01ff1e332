// SPDX-License-Identifier: MIT
// Result<T>: a value or the error that stopped it, the one way internal C++ code and the tools fail.
//
// The convention (library internals, tndd, tnd-sim and tnd alike): a function that can fail returns
// `tn::Result<T>` (`tn::Result<void>` when there is nothing to give back) and never throws. It fails
// with `return tn::Failure{"cannot open " + path};`: the message is a whole clause naming what failed
// and why (with strerror(errno) taken at the system call), and callers add their own context in front
// rather than logging on the way up. `TN_TRY(expr)` gives the value of a Result or returns its failure
// from the enclosing function, whose own Result may hold another type. Only the outermost caller (a
// tool's main, a command handler) prints the message, to standard error, and picks the exit status.
// Exceptions stay where a library forces them (CLI11's parser, std::bad_alloc at the C interface).
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tn {

// Why an operation failed, as one line for a person.
struct Failure {
    std::string message;
};

template <typename T> class [[nodiscard]] Result {
  public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : m_state(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The value or the failure; asking for the one that is not there is a programming error.
    T& value() & { return std::get<0>(m_state); }
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Failure& error() const& { return std::get<1>(m_state); }
    Failure&& error() && { return std::get<1>(std::move(m_state)); }

  private:
    std::variant<T, Failure> m_state;
};

template <> class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Failure failure) : m_failure(std::move(failure)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }

    void value() const {}
    const Failure& error() const& { return m_failure; }
    Failure&& error() && { return std::move(m_failure); }

  private:
    Failure m_failure;
    bool m_failed = false;
};

} // namespace tn

// The value of a Result, or return its failure from the enclosing function (a GNU statement
// expression, which GCC and Clang both build).
#define TN_TRY(expression)                                                                                   \
    ({                                                                                                       \
        auto tnTryResult_ = (expression);                                                                    \
        if (!tnTryResult_)                                                                                   \
            return ::tn::Failure{std::move(tnTryResult_).error()};                                           \
        std::move(tnTryResult_).value();                                                                     \
    })
