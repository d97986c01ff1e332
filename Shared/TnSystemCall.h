// SPDX-License-Identifier: MIT
// The one place that retries system calls interrupted by a signal.
#pragma once

#include <cerrno>

namespace tn {

// Calls again while the call fails with EINTR; any other result (and errno) is the caller's.
// Not for connect(): an interrupted connect goes on in the background and a second call fails.
template <typename Call> auto retryOnInterrupt(Call call) {
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

} // namespace tn
