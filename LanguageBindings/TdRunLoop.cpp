// SPDX-License-Identifier: MIT
// Runs of the library's main run loop that end at a deadline or when a condition holds.
#include "TenvarDevice/TdRunLoop.h"

#include <algorithm>
#include <cmath>

#include <TenvarDevice/RunLoop.h>

namespace {

// A run with no limit still needs a fire time for its guard timer: far enough to never come.
constexpr double kNoLimitSeconds = 1.0e9;

struct Condition {
    const std::function<bool()>* done;
};

void checkCondition(tn::RunLoopObserver&, tn::RunLoopActivity, void* info) {
    const auto* condition = static_cast<Condition*>(info);
    if ((*condition->done)())
        tn::RunLoop::current()->stop();
}

// Keeps the mode from looking empty (a run without work returns at once) and wakes the loop at
// the deadline.
void deadlineReached(tn::RunLoopTimer&, void*) {}

bool run(const std::function<bool()>* done, double seconds) {
    auto loop = tn::RunLoop::main();
    if (!loop->isCurrent())
        return done && (*done)();
    if (done && (*done)())
        return true;
    const double limit = seconds < 0 || std::isnan(seconds) ? kNoLimitSeconds : seconds;
    auto guard = tn::RunLoopTimer::create(tn::absoluteTimeGetCurrent() + limit, 0, deadlineReached);
    loop->addTimer(guard, tn::kRunLoopDefaultMode);
    Condition condition{done};
    std::shared_ptr<tn::RunLoopObserver> observer;
    if (done) {
        // Tested after each pass: before the next pass fires its timers, and before it sleeps.
        observer = tn::RunLoopObserver::create(static_cast<uint32_t>(tn::RunLoopActivity::BeforeTimers) |
                                                   static_cast<uint32_t>(tn::RunLoopActivity::BeforeWaiting),
                                               tn::ObserverRepeats::Always, 0, checkCondition,
                                               tn::RunLoopContext{&condition});
        loop->addObserver(observer, tn::kRunLoopDefaultMode);
    }
    (void)loop->runInMode(tn::kRunLoopDefaultMode, limit,
                          tn::ReturnAfterSourceHandled::No); // the reason is read below
    if (observer)
        observer->invalidate();
    guard->invalidate();
    return done && (*done)();
}

void runClosure(tn::RunLoopTimer&, void* info) {
    const auto& closure = *static_cast<std::function<void()>*>(info);
    if (closure)
        closure();
}

} // namespace

namespace TdRunLoop {

void runFor(double seconds) {
    (void)run(nullptr, seconds);
}

bool runUntil(const std::function<bool()>& done, double seconds) {
    return run(&done, seconds);
}

void stop() {
    tn::RunLoop::main()->stop();
}

void after(double seconds, std::function<void()> closure) {
    // The timer owns the closure and destroys it with itself, after its one call.
    tn::RunLoopContext context{new std::function<void()>(std::move(closure)), nullptr,
                               [](void* info) { delete static_cast<std::function<void()>*>(info); }};
    auto timer = tn::RunLoopTimer::create(tn::absoluteTimeGetCurrent() + std::max(0.0, seconds), 0,
                                          runClosure, context);
    tn::RunLoop::main()->addTimer(timer, tn::kRunLoopCommonModes);
}

} // namespace TdRunLoop

std::shared_ptr<TdTimer> TdTimer::schedule(double seconds, std::function<void()> closure, double interval) {
    tn::RunLoopContext context{new std::function<void()>(std::move(closure)), nullptr,
                               [](void* info) { delete static_cast<std::function<void()>*>(info); }};
    auto timer = tn::RunLoopTimer::create(tn::absoluteTimeGetCurrent() + std::max(0.0, seconds),
                                          interval > 0 ? interval : 0, runClosure, context);
    tn::RunLoop::main()->addTimer(timer, tn::kRunLoopCommonModes);
    return std::make_shared<TdTimer>(std::static_pointer_cast<void>(timer));
}

TdTimer::~TdTimer() {
    cancel();
}

void TdTimer::cancel() {
    if (m_timer)
        static_cast<tn::RunLoopTimer*>(m_timer.get())->invalidate();
}

bool TdTimer::isPending() const {
    return m_timer && static_cast<tn::RunLoopTimer*>(m_timer.get())->isValid();
}

void TdTimer::fireAfter(double seconds) {
    if (m_timer)
        static_cast<tn::RunLoopTimer*>(m_timer.get())
            ->setNextFireTime(tn::absoluteTimeGetCurrent() + std::max(0.0, seconds));
}
