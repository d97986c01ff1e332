// SPDX-License-Identifier: MIT
// The library's one way to make a lock: a recursive pthread mutex, and a scoped holder for it.
//
// Both mutexes are capabilities Clang's -Wthread-safety knows: members one guards say
// TN_GUARDED_BY(lock), functions that expect it held say TN_REQUIRES(lock). The analysis has no
// notion of a recursive lock, so a function that takes one again while holding it says why and opts
// out with TN_NO_THREAD_SAFETY_ANALYSIS.
#pragma once

#include <pthread.h>

#include <TenvarDevice/ThreadSafety.h>

namespace ThreadLock {
// Initialises the mutex as recursive, so the thread holding it may lock it again.
void InitializeMechanism(pthread_mutex_t* mutex);
} // namespace ThreadLock

namespace tn {

// A recursive mutex its owner initialises and destroys, as a pthread mutex is. Trivially
// constructible, so a global one needs no constructor to have run (the library may be initialised from
// a load-time constructor) and one may live in memory the runtime allocates.
class TN_CAPABILITY("mutex") PlainRecursiveMutex {
  public:
    void initialize() { ThreadLock::InitializeMechanism(&m_mutex); }
    void destroy() { pthread_mutex_destroy(&m_mutex); }
    pthread_mutex_t* native() { return &m_mutex; }
    void lock() TN_ACQUIRE() { pthread_mutex_lock(&m_mutex); }
    void unlock() TN_RELEASE() { pthread_mutex_unlock(&m_mutex); }

  private:
    pthread_mutex_t m_mutex;
};

// A recursive mutex that initialises itself on first construction; usable as a function-local static.
class TN_CAPABILITY("mutex") RecursiveMutex {
  public:
    RecursiveMutex() { ThreadLock::InitializeMechanism(&m_mutex); }
    ~RecursiveMutex() { pthread_mutex_destroy(&m_mutex); }
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;
    pthread_mutex_t* native() { return &m_mutex; }
    void lock() TN_ACQUIRE() { pthread_mutex_lock(&m_mutex); }
    void unlock() TN_RELEASE() { pthread_mutex_unlock(&m_mutex); }

  private:
    pthread_mutex_t m_mutex;
};

// Holds one of the mutexes above for the scope.
class TN_SCOPED_CAPABILITY MutexHolder {
  public:
    explicit MutexHolder(RecursiveMutex& mutex) TN_ACQUIRE(mutex) : m_mutex(mutex.native()) {
        pthread_mutex_lock(m_mutex);
    }
    explicit MutexHolder(PlainRecursiveMutex& mutex) TN_ACQUIRE(mutex) : m_mutex(mutex.native()) {
        pthread_mutex_lock(m_mutex);
    }
    ~MutexHolder() TN_RELEASE() { pthread_mutex_unlock(m_mutex); }
    MutexHolder(const MutexHolder&) = delete;
    MutexHolder& operator=(const MutexHolder&) = delete;

  private:
    pthread_mutex_t* m_mutex;
};

} // namespace tn
