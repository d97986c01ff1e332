// SPDX-License-Identifier: MIT
// Recursive mutexes, the library's only kind of lock besides the allocator's spin lock.
#include "TenvarDevice/ThreadLock.h"

#include "Shared/TnAssert.h"

namespace ThreadLock {

void InitializeMechanism(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int result = pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    TN_ASSERT("Shared/ThreadLock", result == 0);
}

} // namespace ThreadLock
