// SPDX-License-Identifier: MIT
// RefCountable: atomic retain and release with a guard against releasing a dead object.
#include "TenvarDevice/Locks.h"

#include "Shared/TnAssert.h"

namespace Networking {

void RefCountable::retain() {
    mRefCount.fetch_add(1, std::memory_order_relaxed);
}

void RefCountable::release() {
    // The test and the decrement are one atomic step, so two racing last releases cannot both pass.
    const int32_t before = mRefCount.fetch_sub(1, std::memory_order_acq_rel);
    if (before <= 0)
        tn::assertFailed("WindowsTCP/Locks", "mRefCount > 0 && \"Attempting to release a dead object!\"",
                         __LINE__);
    if (before == 1)
        delete this;
}

} // namespace Networking
