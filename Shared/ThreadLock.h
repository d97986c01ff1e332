// SPDX-License-Identifier: MIT
// The library's one way to make a lock: a recursive pthread mutex, and a scoped holder for it.
#pragma once

#include <pthread.h>

namespace ThreadLock {
// Initialises the mutex as recursive, so the thread holding it may lock it again.
void InitializeMechanism(pthread_mutex_t* mutex);
} // namespace ThreadLock

namespace tn {

// Holds a pthread mutex for the scope.
class MutexHolder {
  public:
    explicit MutexHolder(pthread_mutex_t* mutex) : m_mutex(mutex) { pthread_mutex_lock(m_mutex); }
    ~MutexHolder() { pthread_mutex_unlock(m_mutex); }
    MutexHolder(const MutexHolder&) = delete;
    MutexHolder& operator=(const MutexHolder&) = delete;

  private:
    pthread_mutex_t* m_mutex;
};

// A recursive mutex that initialises itself on first construction; usable as a function-local static.
class RecursiveMutex {
  public:
    RecursiveMutex() { ThreadLock::InitializeMechanism(&m_mutex); }
    ~RecursiveMutex() { pthread_mutex_destroy(&m_mutex); }
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;
    pthread_mutex_t* native() { return &m_mutex; }
    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

  private:
    pthread_mutex_t m_mutex;
};

} // namespace tn
