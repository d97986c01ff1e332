// SPDX-License-Identifier: MIT
// The event thread of DNS-SD objects: poll on the DNS-SD descriptor and a wake-up eventfd.
#include "WindowsTCP/BonjourEventThread.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "Shared/TnSystemCall.h"

namespace tn {

WaitResult waitReadable(int descriptor, int wakeDescriptor, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        pollfd fds[2] = {{descriptor, POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
        // An interrupted wait starts again with the time that is left.
        const int ready = tn::retryOnInterrupt([&] {
            int wait = -1;
            if (timeoutMs >= 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                wait = left.count() < 0 ? 0 : static_cast<int>(left.count());
            }
            return ::poll(fds, wakeDescriptor >= 0 ? 2 : 1, wait);
        });
        if (ready < 0)
            return WaitResult::Failed;
        if (ready == 0)
            return WaitResult::TimedOut;
        if (wakeDescriptor >= 0 && (fds[1].revents & POLLIN))
            return WaitResult::Woken;
        if (fds[0].revents & POLLNVAL)
            return WaitResult::Failed;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
            return WaitResult::Readable;
    }
}

std::string boundedForLog(const char* text, size_t maxBytes) {
    if (!text)
        return "(none)";
    std::string out;
    for (const char* p = text; *p && out.size() < maxBytes; ++p)
        out.push_back(static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f ? '?' : *p);
    if (text[out.size()] != '\0')
        out += "...";
    return out;
}

BonjourEventThread::~BonjourEventThread() {
    requestStop();
    tn::MutexLocker hold(m_joinLock);
    if (m_thread.joinable()) {
        if (isCurrent())
            m_thread.detach(); // the object goes from its own thread: nothing of it is touched after
        else
            m_thread.join();
    }
    if (const int wake = m_wake.exchange(-1); wake >= 0)
        ::close(wake);
}

bool BonjourEventThread::start(int descriptor, std::function<bool()> process,
                               std::function<void()> waitFailed) {
    join();
    tn::MutexLocker hold(m_joinLock);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        return false;
    m_wake.store(wake);
    try {
        m_thread = std::thread(
            [this, descriptor, wake, process = std::move(process), waitFailed = std::move(waitFailed)] {
                m_threadID.store(std::this_thread::get_id());
                for (;;) {
                    const WaitResult result = waitReadable(descriptor, wake, -1);
                    if (result == WaitResult::Woken)
                        return;
                    if (result == WaitResult::Failed) {
                        waitFailed();
                        return;
                    }
                    if (result == WaitResult::Readable && !process())
                        return;
                }
            });
        m_threadID.store(m_thread.get_id());
    } catch (...) {
        m_wake.store(-1);
        ::close(wake);
        return false;
    }
    return true;
}

void BonjourEventThread::requestStop() {
    if (const int wake = m_wake.load(); wake >= 0) {
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
}

void BonjourEventThread::join() {
    if (isCurrent())
        return;
    tn::MutexLocker hold(m_joinLock);
    if (!m_thread.joinable())
        return;
    requestStop();
    m_thread.join();
    m_threadID.store(std::thread::id{});
    if (const int wake = m_wake.exchange(-1); wake >= 0)
        ::close(wake);
}

bool BonjourEventThread::isCurrent() const {
    return m_threadID.load() == std::this_thread::get_id();
}

} // namespace tn
