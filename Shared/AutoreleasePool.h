// SPDX-License-Identifier: MIT
// tn::AutoreleasePool: an autorelease pool for one scope, drained when the scope ends.
#pragma once

#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnRuntime.h>

namespace tn {

// Objects autoreleased on this thread while the pool is the innermost one are released when it goes
// out of scope, on every path out (early returns, exceptions). Pools nest; one belongs to the thread
// that made it and is neither copied nor moved.
class AutoreleasePool {
  public:
    AutoreleasePool() : m_pool(TnAutoreleasePoolCreate()) {}
    ~AutoreleasePool() { TnRelease(m_pool); }
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;

  private:
    TnAutoreleasePoolRef m_pool;
};

} // namespace tn
