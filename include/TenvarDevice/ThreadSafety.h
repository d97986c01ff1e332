// SPDX-License-Identifier: MIT
// Lock annotations checked by Clang's -Wthread-safety, and the annotated mutex and scoped holder they need.
//
// Members a mutex guards say so with TN_GUARDED_BY(m_lock); a function that expects its caller to hold
// the lock says TN_REQUIRES(m_lock). The standard mutexes and lock_guard carry no annotations, so locks
// that guard members are tn::Mutex, held for a scope by tn::MutexLocker. With
// other compilers the annotations are empty.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TN_THREAD_ANNOTATION(x)
#endif

#define TN_CAPABILITY(name) TN_THREAD_ANNOTATION(capability(name))
#define TN_SCOPED_CAPABILITY TN_THREAD_ANNOTATION(scoped_lockable)
#define TN_GUARDED_BY(lock) TN_THREAD_ANNOTATION(guarded_by(lock))
#define TN_PT_GUARDED_BY(lock) TN_THREAD_ANNOTATION(pt_guarded_by(lock))
#define TN_REQUIRES(...) TN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TN_EXCLUDES(...) TN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TN_ACQUIRE(...) TN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TN_TRY_ACQUIRE(...) TN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TN_RELEASE(...) TN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TN_RETURN_CAPABILITY(lock) TN_THREAD_ANNOTATION(lock_returned(lock))
#define TN_NO_THREAD_SAFETY_ANALYSIS TN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tn {

// std::mutex, as a capability the analysis knows.
class TN_CAPABILITY("mutex") Mutex {
  public:
    void lock() TN_ACQUIRE() { m_mutex.lock(); }
    bool try_lock() TN_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
    void unlock() TN_RELEASE() { m_mutex.unlock(); }

  private:
    std::mutex m_mutex;
};

// Holds a mutex for the scope.
template <typename Lock> class TN_SCOPED_CAPABILITY MutexLocker {
  public:
    explicit MutexLocker(Lock& lock) TN_ACQUIRE(lock) : m_lock(lock) { m_lock.lock(); }
    ~MutexLocker() TN_RELEASE() { m_lock.unlock(); }
    MutexLocker(const MutexLocker&) = delete;
    MutexLocker& operator=(const MutexLocker&) = delete;

  private:
    Lock& m_lock;
};

} // namespace tn
