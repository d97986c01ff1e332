// SPDX-License-Identifier: MIT
// Test support: a run loop on a thread of its own, and waiting on conditions with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <TenvarDevice/RunLoop.h>

namespace tn::test {

// Polls the condition until it holds or the deadline passes; true when it held.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Runs a run loop on its own thread until destroyed; work can be handed to it.
class LoopThread {
  public:
    LoopThread() {
        std::promise<void> ready;
        m_thread = std::thread([this, &ready] {
            m_loop = RunLoop::current();
            m_threadID = std::this_thread::get_id();
            // A far-away timer keeps the loop from running out of work.
            m_keepAlive =
                RunLoopTimer::create(absoluteTimeGetCurrent() + 1.0e8, 0, [](RunLoopTimer&, void*) {});
            m_loop->addTimer(m_keepAlive, kRunLoopDefaultMode);
            ready.set_value();
            while (!m_stopping.load())
                m_loop->run();
            m_keepAlive->invalidate();
            // Lets events that are already due run, so pending packages release what they hold.
            m_loop->runInMode(kRunLoopDefaultMode, 0, ReturnAfterSourceHandled::No);
        });
        ready.get_future().wait();
    }
    ~LoopThread() {
        m_stopping = true;
        m_loop->stop();
        m_thread.join();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    const std::shared_ptr<RunLoop>& loop() const { return m_loop; }
    std::thread::id threadID() const { return m_threadID; }

    // Runs work on the loop's thread and waits for it to finish.
    void performAndWait(std::function<void()> work) {
        std::promise<void> done;
        auto* task = new std::function<void()>([&] {
            work();
            done.set_value();
        });
        const RunLoopContext context{task, nullptr,
                                     [](void* info) { delete static_cast<std::function<void()>*>(info); }};
        auto timer = RunLoopTimer::create(
            0, 0, [](RunLoopTimer&, void* info) { (*static_cast<std::function<void()>*>(info))(); }, context);
        m_loop->addTimer(timer, kRunLoopCommonModes);
        done.get_future().wait();
    }

  private:
    std::shared_ptr<RunLoop> m_loop;
    std::shared_ptr<RunLoopTimer> m_keepAlive;
    std::thread::id m_threadID;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

} // namespace tn::test
