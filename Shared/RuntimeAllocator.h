// SPDX-License-Identifier: MIT
// A standard-library allocator over the runtime's allocator wrappers, for the core types' containers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include <TenvarDevice/TnRuntime.h>

namespace tn {

// The core types allocate their buffers only through TnRuntimeAllocate and TnRuntimeDeallocate; this
// lets their standard containers do the same. A request that does not fit the wrappers' 32-bit sizes,
// or fails, throws std::bad_alloc, which the public entry points turn into their neutral result.
template <typename T> class RuntimeAllocator {
  public:
    using value_type = T;
    RuntimeAllocator() noexcept = default;
    template <typename U> RuntimeAllocator(const RuntimeAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > UINT32_MAX / sizeof(T))
            throw std::bad_alloc();
        void* memory = TnRuntimeAllocate(static_cast<uint32_t>(count * sizeof(T)));
        if (!memory)
            throw std::bad_alloc();
        return static_cast<T*>(memory);
    }
    void deallocate(T* memory, std::size_t) noexcept { TnRuntimeDeallocate(&memory); }

    template <typename U> bool operator==(const RuntimeAllocator<U>&) const noexcept { return true; }
};

using RuntimeString = std::basic_string<char, std::char_traits<char>, RuntimeAllocator<char>>;

} // namespace tn
