// SPDX-License-Identifier: MIT
// Running the library's main run loop (the loop of the thread that initialised the library), where
// every closure of the binding layer is called, for programs that have no loop of their own.
//
// Threads. Main thread only; called on another thread the functions return at once. Each call is
// one run of the loop that sleeps until there is work or the deadline, never a polling loop; a
// closure may call them again (nested runs).
#pragma once

#include <functional>
#include <memory>

#include <TenvarDevice/TnBase.h>

namespace TdRunLoop {

// Runs the loop for seconds.
TN_EXPORT void runFor(double seconds);
// Runs the loop until done() is true (tested before the run and after every pass of the loop) or
// seconds pass (negative: no limit); answers done().
TN_EXPORT bool runUntil(const std::function<bool()>& done, double seconds);
// Makes the innermost run return. Any thread, and safe in a signal handler (an atomic store and one
// write to an eventfd), so a handler for SIGINT can end a wait at once.
TN_EXPORT void stop();
// Calls the closure once on the main run loop, seconds from now (0: on the next pass). Any thread.
TN_EXPORT void after(double seconds, std::function<void()> closure);

} // namespace TdRunLoop

// A closure on the main run loop after a delay, once or every interval seconds, until cancelled.
// Destroying the handle cancels it. Any thread; the closure runs on the main thread.
class TN_EXPORT TdTimer {
  public:
    static std::shared_ptr<TdTimer> schedule(double seconds, std::function<void()> closure,
                                             double interval = 0);
    ~TdTimer();
    TdTimer(const TdTimer&) = delete;
    TdTimer& operator=(const TdTimer&) = delete;

    // From the main thread the closure never starts afterwards.
    void cancel();
    // Until a one-shot timer has fired, or until cancelled.
    bool isPending() const;
    // Moves the next call to seconds from now (a repeating timer goes on from there).
    void fireAfter(double seconds);

    // For the library's use.
    explicit TdTimer(std::shared_ptr<void> timer) : m_timer(std::move(timer)) {}

  private:
    std::shared_ptr<void> m_timer;
};
