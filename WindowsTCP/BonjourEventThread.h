// SPDX-License-Identifier: MIT
// The event thread of a DNS-SD registration or browse: waits on the DNS-SD descriptor and on a
// wake-up eventfd, so that a stop ends it at once and the stopping thread can join it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <TenvarDevice/ThreadSafety.h>

namespace tn {

enum class WaitResult { Readable, TimedOut, Woken, Failed };

// Waits until descriptor is readable, wakeDescriptor is signalled (Woken, it stays signalled) or
// timeoutMs passes (negative: no time-out). EINTR restarts the wait with the time left.
WaitResult waitReadable(int descriptor, int wakeDescriptor, int timeoutMs);

// Text from the network made fit for a log line: at most maxBytes bytes, control characters as '?'.
// Always passed to the log as an argument of "%s", never as the format.
std::string boundedForLog(const char* text, size_t maxBytes = 96);

class BonjourEventThread {
  public:
    BonjourEventThread() = default;
    ~BonjourEventThread();
    BonjourEventThread(const BonjourEventThread&) = delete;
    BonjourEventThread& operator=(const BonjourEventThread&) = delete;

    // Starts the thread on descriptor: each time it is readable, process() runs; false from it ends
    // the thread. A failed wait ends it too, after waitFailed(). False when the thread cannot start
    // (an earlier thread is joined first).
    bool start(int descriptor, std::function<bool()> process, std::function<void()> waitFailed);
    // Any thread: wakes the thread, which ends without processing more.
    void requestStop();
    // Any thread except the event thread itself (there it does nothing: the thread is joined later,
    // by the next start, join or the destructor). The caller must not hold a lock the thread takes.
    void join();
    bool isCurrent() const;
    // The wake-up eventfd, for the thread's own nested waits; -1 when no thread runs.
    int wakeDescriptor() const { return m_wake.load(); }

  private:
    Mutex m_joinLock; // never held by the thread itself
    std::thread m_thread TN_GUARDED_BY(m_joinLock);
    std::atomic<int> m_wake{-1};
    std::atomic<std::thread::id> m_threadID{};
};

} // namespace tn
