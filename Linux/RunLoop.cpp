// SPDX-License-Identifier: MIT
// Per-thread event loops on epoll, with one eventfd for wake-ups and one timerfd for timers.
#include "TenvarDevice/RunLoop.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "Shared/TnAssert.h"
#include "Shared/TnSystemCall.h"

namespace tn {

namespace {

constexpr const char* kSourceName = "Linux/RunLoop";

// epoll user data of the loop's own descriptors; descriptor sources use their sequence numbers,
// which start above these.
constexpr uint64_t kWakeEventTag = 0;
constexpr uint64_t kTimerTag = 1;
constexpr uint64_t kFirstSequence = 2;
// Events dispatched per epoll_wait call; more ready descriptors are taken on the next pass.
constexpr int kMaxEvents = 64;
// Runs longer than this (about 30 years) never time out: run() uses them.
constexpr double kForever = 1.0e9;
// The latest instant a timerfd accepts (the kernel keeps times as 64-bit nanoseconds), near 2255.
constexpr double kLatestUnixTime = 9.0e9;

std::atomic<uint64_t> s_nextSequence{kFirstSequence};

Mutex s_mainLock;
// Never destroyed: items of the main loop may call out into state that is gone by the time static
// destructors run.
std::shared_ptr<RunLoop>* s_mainLoop TN_GUARDED_BY(s_mainLock) = nullptr;

thread_local std::shared_ptr<RunLoop> t_currentLoop;

timespec unixTimespec(AbsoluteTime time) {
    const double unixTime = time + kAbsoluteTimeIntervalSince1970;
    timespec spec{};
    if (unixTime <= 0) {
        // Zero would disarm the timer; the earliest representable instant fires at once instead.
        spec.tv_nsec = 1;
        return spec;
    }
    // A later fire time is as good as never, and the kernel would refuse it.
    const double clamped = std::min(unixTime, kLatestUnixTime);
    const double seconds = std::floor(clamped);
    spec.tv_sec = static_cast<time_t>(seconds);
    spec.tv_nsec = static_cast<long>((clamped - seconds) * 1e9);
    if (spec.tv_nsec >= 1000000000L)
        spec.tv_nsec = 999999999L;
    return spec;
}

// Keeps a list sorted by (order, sequence), so callouts go in that order without sorting on each pass.
template <typename T>
void insertOrdered(std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& item) {
    if (std::find(list.begin(), list.end(), item) != list.end())
        return;
    auto position = std::upper_bound(list.begin(), list.end(), item,
                                     [](const auto& a, const auto& b) { return a->order() < b->order(); });
    list.insert(position, item);
}

// Moves the item out of the list into the graveyard, which the caller destroys outside the lock.
template <typename T>
bool eraseFrom(std::vector<std::shared_ptr<T>>& list, const RunLoopItem* item,
               std::vector<std::shared_ptr<RunLoopItem>>& graveyard) {
    auto found =
        std::find_if(list.begin(), list.end(), [item](const auto& entry) { return entry.get() == item; });
    if (found == list.end())
        return false;
    graveyard.push_back(std::move(*found));
    list.erase(found);
    return true;
}

} // namespace

AbsoluteTime absoluteTimeGetCurrent() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) - kAbsoluteTimeIntervalSince1970 + now.tv_nsec * 1e-9;
}

// ---- Items.

RunLoopItem::RunLoopItem(const RunLoopContext& context, int64_t order)
    : m_info(context.retain ? context.retain(context.info) : context.info), m_release(context.release),
      m_order(order), m_sequence(s_nextSequence.fetch_add(1, std::memory_order_relaxed)) {}

RunLoopItem::~RunLoopItem() {
    if (m_release)
        m_release(m_info);
}

std::shared_ptr<RunLoop> RunLoopItem::loop() const {
    tn::MutexLocker hold(m_loopLock);
    return m_loop.lock();
}

bool RunLoopItem::attach(const std::shared_ptr<RunLoop>& loop) {
    tn::MutexLocker hold(m_loopLock);
    if (auto bound = m_loop.lock())
        return bound == loop;
    m_loop = loop;
    return true;
}

void RunLoopItem::invalidate() {
    if (!m_valid.exchange(false, std::memory_order_acq_rel))
        return;
    if (auto bound = loop())
        bound->removeEverywhere(this);
}

RunLoopTimer::RunLoopTimer(AbsoluteTime fireTime, double interval, Callback callback,
                           const RunLoopContext& context)
    : RunLoopItem(context, 0), m_fireTime(fireTime), m_interval(interval > 0 ? interval : 0),
      m_callback(callback) {}

std::shared_ptr<RunLoopTimer> RunLoopTimer::create(AbsoluteTime fireTime, double interval, Callback callback,
                                                   const RunLoopContext& context) {
    if (!callback || std::isnan(fireTime))
        return nullptr;
    return std::shared_ptr<RunLoopTimer>(new RunLoopTimer(fireTime, interval, callback, context));
}

void RunLoopTimer::setNextFireTime(AbsoluteTime fireTime) {
    m_fireTime.store(fireTime, std::memory_order_release);
    if (auto bound = loop())
        bound->wakeUp();
}

RunLoopSource::RunLoopSource(Perform perform, const RunLoopContext& context, int64_t order)
    : RunLoopItem(context, order), m_perform(perform) {}

std::shared_ptr<RunLoopSource> RunLoopSource::create(Perform perform, const RunLoopContext& context,
                                                     int64_t order) {
    if (!perform)
        return nullptr;
    return std::shared_ptr<RunLoopSource>(new RunLoopSource(perform, context, order));
}

void RunLoopSource::signal() {
    // Only the first signal of a burst wakes the loop; the perform clears the mark before it runs.
    if (m_signalled.exchange(true, std::memory_order_acq_rel))
        return;
    if (auto bound = loop())
        bound->wakeUp();
}

RunLoopDescriptorSource::RunLoopDescriptorSource(int fd, uint32_t events, Callback callback,
                                                 const RunLoopContext& context, int64_t order)
    : RunLoopItem(context, order), m_fd(fd), m_events(events), m_callback(callback) {}

std::shared_ptr<RunLoopDescriptorSource> RunLoopDescriptorSource::create(int fd, uint32_t events,
                                                                         Callback callback,
                                                                         const RunLoopContext& context,
                                                                         int64_t order) {
    if (fd < 0 || !callback || (events & (Readable | Writable)) == 0)
        return nullptr;
    return std::shared_ptr<RunLoopDescriptorSource>(
        new RunLoopDescriptorSource(fd, events, callback, context, order));
}

RunLoopObserver::RunLoopObserver(uint32_t activities, ObserverRepeats repeats, int64_t order,
                                 Callback callback, const RunLoopContext& context)
    : RunLoopItem(context, order), m_activities(activities), m_repeats(repeats), m_callback(callback) {}

std::shared_ptr<RunLoopObserver> RunLoopObserver::create(uint32_t activities, ObserverRepeats repeats,
                                                         int64_t order, Callback callback,
                                                         const RunLoopContext& context) {
    if (!callback || activities == 0)
        return nullptr;
    return std::shared_ptr<RunLoopObserver>(
        new RunLoopObserver(activities, repeats, order, callback, context));
}

// ---- Loops.

RunLoop::RunLoop() : m_owner(pthread_self()) {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wakeEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_timer = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    // A loop without its descriptors could never sleep or wake; running out of them is not survivable.
    TN_ASSERT(kSourceName, m_epoll >= 0 && m_wakeEvent >= 0 && m_timer >= 0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeEventTag;
    const int wakeAdded = epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeEvent, &event);
    event.data.u64 = kTimerTag;
    const int timerAdded = epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_timer, &event);
    TN_ASSERT(kSourceName, wakeAdded == 0 && timerAdded == 0);
    m_commonModes.emplace_back(kRunLoopDefaultMode);
}

RunLoop::~RunLoop() {
    close(m_timer);
    close(m_wakeEvent);
    close(m_epoll);
}

std::shared_ptr<RunLoop> RunLoop::current() {
    if (!t_currentLoop)
        t_currentLoop = std::shared_ptr<RunLoop>(new RunLoop());
    return t_currentLoop;
}

std::shared_ptr<RunLoop> RunLoop::main() {
    tn::MutexLocker hold(s_mainLock);
    if (!s_mainLoop)
        s_mainLoop = new std::shared_ptr<RunLoop>(current());
    return *s_mainLoop;
}

bool RunLoop::isCurrent() const {
    const pthread_t standIn = m_standIn.load(std::memory_order_acquire);
    return pthread_equal(standIn != pthread_t{} ? standIn : m_owner, pthread_self()) != 0;
}

RunLoop::ModeItems& RunLoop::modeNamed(std::string_view mode) {
    auto found = m_modes.find(mode);
    if (found != m_modes.end())
        return found->second;
    return m_modes.emplace(std::string(mode), ModeItems{}).first->second;
}

template <typename T> void RunLoop::addItem(const std::shared_ptr<T>& item, std::string_view mode) {
    if (!item || !item->isValid() || !item->attach(shared_from_this()))
        return;
    {
        tn::MutexLocker hold(m_lock);
        if (mode == kRunLoopCommonModes) {
            insertOrdered(m_commonItems.of<T>(), item);
            for (const std::string& name : m_commonModes)
                insertOrdered(modeNamed(name).of<T>(), item);
        } else {
            insertOrdered(modeNamed(mode).of<T>(), item);
        }
        ++m_itemsVersion;
    }
    // An invalidation racing with the insertion must not leave the item behind.
    if (!item->isValid())
        removeEverywhere(item.get());
    // A sleeping loop re-arms its timer and descriptors for the new item.
    if (!isCurrent())
        wakeUp();
}

template <typename T> void RunLoop::removeItem(const std::shared_ptr<T>& item, std::string_view mode) {
    if (!item)
        return;
    Graveyard graveyard; // destroyed after the lock is released: the last reference may call out
    {
        tn::MutexLocker hold(m_lock);
        if (mode == kRunLoopCommonModes) {
            eraseFrom(m_commonItems.of<T>(), item.get(), graveyard);
            for (const std::string& name : m_commonModes)
                eraseFrom(modeNamed(name).of<T>(), item.get(), graveyard);
        } else if (auto found = m_modes.find(mode); found != m_modes.end()) {
            eraseFrom(found->second.of<T>(), item.get(), graveyard);
        }
        ++m_itemsVersion;
    }
    if (!isCurrent())
        wakeUp();
}

template <typename T>
bool RunLoop::containsItem(const std::shared_ptr<T>& item, std::string_view mode) const {
    tn::MutexLocker hold(m_lock);
    const ModeItems* items = &m_commonItems;
    if (mode != kRunLoopCommonModes) {
        auto found = m_modes.find(mode);
        if (found == m_modes.end())
            return false;
        items = &found->second;
    }
    const auto& list = items->of<T>();
    return std::find(list.begin(), list.end(), item) != list.end();
}

void RunLoop::removeEverywhere(const RunLoopItem* item) {
    Graveyard graveyard;
    {
        tn::MutexLocker hold(m_lock);
        auto eraseFromAll = [&](ModeItems& items) {
            eraseFrom(items.timers, item, graveyard) || eraseFrom(items.sources, item, graveyard) ||
                eraseFrom(items.descriptors, item, graveyard) || eraseFrom(items.observers, item, graveyard);
        };
        eraseFromAll(m_commonItems);
        for (auto& [name, items] : m_modes)
            eraseFromAll(items);
        ++m_itemsVersion;
    }
    if (!isCurrent())
        wakeUp();
}

void RunLoop::addTimer(const std::shared_ptr<RunLoopTimer>& timer, std::string_view mode) {
    addItem(timer, mode);
}
void RunLoop::removeTimer(const std::shared_ptr<RunLoopTimer>& timer, std::string_view mode) {
    removeItem(timer, mode);
}
bool RunLoop::containsTimer(const std::shared_ptr<RunLoopTimer>& timer, std::string_view mode) const {
    return containsItem(timer, mode);
}
void RunLoop::addSource(const std::shared_ptr<RunLoopSource>& source, std::string_view mode) {
    addItem(source, mode);
    // A source signalled before it joined the loop had nobody to wake.
    if (source && source->isSignalled())
        wakeUp();
}
void RunLoop::removeSource(const std::shared_ptr<RunLoopSource>& source, std::string_view mode) {
    removeItem(source, mode);
}
bool RunLoop::containsSource(const std::shared_ptr<RunLoopSource>& source, std::string_view mode) const {
    return containsItem(source, mode);
}
void RunLoop::addDescriptorSource(const std::shared_ptr<RunLoopDescriptorSource>& source,
                                  std::string_view mode) {
    addItem(source, mode);
}
void RunLoop::removeDescriptorSource(const std::shared_ptr<RunLoopDescriptorSource>& source,
                                     std::string_view mode) {
    removeItem(source, mode);
}
void RunLoop::addObserver(const std::shared_ptr<RunLoopObserver>& observer, std::string_view mode) {
    addItem(observer, mode);
}
void RunLoop::removeObserver(const std::shared_ptr<RunLoopObserver>& observer, std::string_view mode) {
    removeItem(observer, mode);
}
bool RunLoop::containsObserver(const std::shared_ptr<RunLoopObserver>& observer,
                               std::string_view mode) const {
    return containsItem(observer, mode);
}

void RunLoop::addCommonMode(std::string_view mode) {
    if (mode == kRunLoopCommonModes)
        return;
    {
        tn::MutexLocker hold(m_lock);
        if (std::find(m_commonModes.begin(), m_commonModes.end(), mode) != m_commonModes.end())
            return;
        m_commonModes.emplace_back(mode);
        ModeItems& items = modeNamed(mode);
        for (const auto& timer : m_commonItems.timers)
            insertOrdered(items.timers, timer);
        for (const auto& source : m_commonItems.sources)
            insertOrdered(items.sources, source);
        for (const auto& descriptor : m_commonItems.descriptors)
            insertOrdered(items.descriptors, descriptor);
        for (const auto& observer : m_commonItems.observers)
            insertOrdered(items.observers, observer);
        ++m_itemsVersion;
    }
    if (!isCurrent())
        wakeUp();
}

void RunLoop::stop() {
    m_stopRequested.store(true, std::memory_order_release);
    wakeUp();
}

void RunLoop::wakeUp() {
    // One pending wake-up is enough: the loop clears the mark only after draining the eventfd, so a
    // wake-up that finds the mark set is seen by the pass that follows the drain.
    if (m_wakePending.exchange(true, std::memory_order_acq_rel))
        return;
    const uint64_t one = 1;
    // The counter cannot overflow (it is drained on every wake), so the write only fails on EINTR.
    (void)tn::retryOnInterrupt([&] { return write(m_wakeEvent, &one, sizeof one); });
}

std::optional<std::string> RunLoop::copyCurrentMode() const {
    tn::MutexLocker hold(m_lock);
    if (m_modeStack.empty())
        return std::nullopt;
    return m_modeStack.back();
}

bool RunLoop::modeHasWork(const ModeItems& items) const {
    tn::MutexLocker hold(m_lock);
    return items.hasWork();
}

void RunLoop::run() {
    for (;;) {
        const RunLoopResult result = runInMode(kRunLoopDefaultMode, kForever, ReturnAfterSourceHandled::No);
        if (result == RunLoopResult::Stopped || result == RunLoopResult::Finished)
            return;
    }
}

RunLoopResult RunLoop::runInMode(std::string_view mode, double seconds,
                                 ReturnAfterSourceHandled returnAfter) {
    TN_ASSERT(kSourceName, isCurrent() || pthread_equal(m_owner, pthread_self()));
    // The owner waits here while a stand-in runs the loop for it.
    std::lock_guard runHold(m_runLock);
    TN_ASSERT(kSourceName, isCurrent());
    if (m_stopRequested.exchange(false, std::memory_order_acq_rel))
        return RunLoopResult::Stopped;
    const std::string name(mode);
    ModeItems* items = nullptr;
    {
        tn::MutexLocker hold(m_lock);
        auto found = m_modes.find(name);
        if (found == m_modes.end() || !found->second.hasWork())
            return RunLoopResult::Finished;
        items = &found->second;
        m_modeStack.push_back(name);
    }
    // NaN and negative times mean one pass, like 0.
    const double duration = seconds > 0 ? seconds : 0;
    const AbsoluteTime deadline = duration >= kForever ? INFINITY : absoluteTimeGetCurrent() + duration;
    notifyObservers(*items, RunLoopActivity::Entry);
    const RunLoopResult result = runPasses(name, *items, deadline, returnAfter);
    notifyObservers(*items, RunLoopActivity::Exit);
    tn::MutexLocker hold(m_lock);
    m_modeStack.pop_back();
    return result;
}

RunLoopResult RunLoop::runPasses(const std::string& mode, ModeItems& items, AbsoluteTime deadline,
                                 ReturnAfterSourceHandled returnAfter) {
    const bool returnAfterSource = returnAfter == ReturnAfterSourceHandled::Yes;
    for (;;) {
        notifyObservers(items, RunLoopActivity::BeforeTimers);
        fireDueTimers(items);
        notifyObservers(items, RunLoopActivity::BeforeSources);
        if (performSignalledSources(items) && returnAfterSource)
            return RunLoopResult::HandledSource;
        if (m_stopRequested.exchange(false, std::memory_order_acq_rel))
            return RunLoopResult::Stopped;
        // The last one-shot timer may just have fired: nothing would ever wake the loop again.
        if (!modeHasWork(items))
            return RunLoopResult::Finished;

        int timeoutMilliseconds = 0;
        const AbsoluteTime now = absoluteTimeGetCurrent();
        if (deadline > now) {
            // Rounded up, so a run never returns before its time; timers are precise through the timerfd.
            timeoutMilliseconds =
                std::isinf(deadline)
                    ? -1
                    : static_cast<int>(std::min(std::ceil((deadline - now) * 1000.0), 1.0e9));
        }
        const bool sleeping = timeoutMilliseconds != 0;
        synchroniseDescriptors(mode, items);
        armTimer(items);
        if (sleeping)
            notifyObservers(items, RunLoopActivity::BeforeWaiting);
        epoll_event events[kMaxEvents];
        if (sleeping)
            m_waiting.store(true, std::memory_order_release);
        int count = tn::retryOnInterrupt(
            [&] { return epoll_wait(m_epoll, events, kMaxEvents, timeoutMilliseconds); });
        m_waiting.store(false, std::memory_order_release);
        if (count < 0)
            count = 0;
        if (sleeping)
            notifyObservers(items, RunLoopActivity::AfterWaiting);
        if (dispatch(events, count) && returnAfterSource)
            return RunLoopResult::HandledSource;

        if (m_stopRequested.exchange(false, std::memory_order_acq_rel))
            return RunLoopResult::Stopped;
        if (absoluteTimeGetCurrent() >= deadline)
            return RunLoopResult::TimedOut;
        if (!modeHasWork(items))
            return RunLoopResult::Finished;
    }
}

void RunLoop::notifyObservers(ModeItems& items, RunLoopActivity activity) {
    const auto mask = static_cast<uint32_t>(activity);
    std::vector<std::shared_ptr<RunLoopObserver>> matching;
    {
        tn::MutexLocker hold(m_lock);
        for (const auto& observer : items.observers) {
            if (observer->m_activities & mask)
                matching.push_back(observer);
        }
    }
    for (const auto& observer : matching) {
        if (!observer->isValid())
            continue;
        if (observer->m_repeats == ObserverRepeats::Once)
            observer->invalidate();
        observer->m_callback(*observer, activity, observer->info());
    }
}

void RunLoop::fireDueTimers(ModeItems& items) {
    const AbsoluteTime now = absoluteTimeGetCurrent();
    std::vector<std::shared_ptr<RunLoopTimer>> due;
    {
        tn::MutexLocker hold(m_lock);
        for (const auto& timer : items.timers) {
            if (timer->isValid() && !timer->m_firing && timer->nextFireTime() <= now)
                due.push_back(timer);
        }
    }
    // Earlier fire times first; timers due at the same time fire in the order they were made.
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
        const AbsoluteTime timeA = a->nextFireTime();
        const AbsoluteTime timeB = b->nextFireTime();
        return timeA != timeB ? timeA < timeB : a->m_sequence < b->m_sequence;
    });
    for (const auto& timer : due) {
        const AbsoluteTime scheduled = timer->nextFireTime();
        // An earlier callback may have invalidated or moved it.
        if (!timer->isValid() || scheduled > now)
            continue;
        if (timer->m_interval > 0) {
            // The next fire time on the timer's grid strictly after now: missed ones are skipped.
            // A timer made to fire at the beginning of time restarts its grid from now.
            const double elapsed = std::floor((now - scheduled) / timer->m_interval) + 1;
            const AbsoluteTime next =
                std::isfinite(scheduled) ? scheduled + elapsed * timer->m_interval : now + timer->m_interval;
            timer->m_fireTime.store(next, std::memory_order_release);
        }
        // A timer is not due while its callback runs: a nested run inside the callback must not fire
        // it a second time.
        timer->m_firing = true;
        timer->m_callback(*timer, timer->info());
        timer->m_firing = false;
        // A one-shot timer ends here unless its callback gave it a new fire time.
        if (timer->m_interval == 0 && timer->nextFireTime() == scheduled)
            timer->invalidate();
    }
}

bool RunLoop::performSignalledSources(ModeItems& items) {
    std::vector<std::shared_ptr<RunLoopSource>> signalled;
    {
        tn::MutexLocker hold(m_lock);
        for (const auto& source : items.sources) {
            if (source->isSignalled())
                signalled.push_back(source);
        }
    }
    bool handled = false;
    for (const auto& source : signalled) {
        // The mark is cleared before the perform, so a signal during the perform runs it again.
        if (!source->isValid() || !source->m_signalled.exchange(false, std::memory_order_acq_rel))
            continue;
        source->m_perform(*source, source->info());
        handled = true;
    }
    return handled;
}

void RunLoop::synchroniseDescriptors(const std::string& mode, ModeItems& items) {
    std::vector<std::shared_ptr<RunLoopDescriptorSource>> wanted;
    {
        tn::MutexLocker hold(m_lock);
        if (m_itemsVersion == m_registeredVersion && m_registeredMode == mode)
            return;
        m_registeredVersion = m_itemsVersion;
        for (const auto& descriptor : items.descriptors) {
            if (descriptor->isValid())
                wanted.push_back(descriptor);
        }
    }
    m_registeredMode = mode;
    auto contains = [](const auto& list, const auto& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    // Removals first, so a new source on a reused descriptor number can be added.
    for (const auto& old : m_registered) {
        if (!contains(wanted, old)) {
            // Fails harmlessly when the owner already closed the descriptor (epoll dropped it then).
            (void)epoll_ctl(m_epoll, EPOLL_CTL_DEL, old->m_fd, nullptr);
        }
    }
    for (const auto& source : wanted) {
        if (contains(m_registered, source))
            continue;
        epoll_event event{};
        if (source->m_events & RunLoopDescriptorSource::Readable)
            event.events |= EPOLLIN | EPOLLRDHUP;
        if (source->m_events & RunLoopDescriptorSource::Writable)
            event.events |= EPOLLOUT;
        event.data.u64 = source->m_sequence;
        // A descriptor epoll cannot watch (a regular file) or one watched twice in a mode never reports.
        (void)epoll_ctl(m_epoll, EPOLL_CTL_ADD, source->m_fd, &event);
    }
    // The old list is destroyed here, outside the lock; it may hold the last reference of a source.
    m_registered.swap(wanted);
}

void RunLoop::armTimer(ModeItems& items) {
    AbsoluteTime earliest = INFINITY;
    {
        tn::MutexLocker hold(m_lock);
        for (const auto& timer : items.timers) {
            if (timer->isValid())
                earliest = std::min(earliest, timer->nextFireTime());
        }
    }
    if (earliest == m_armedFireTime)
        return;
    m_armedFireTime = earliest;
    itimerspec spec{}; // all zero disarms
    if (!std::isinf(earliest))
        spec.it_value = unixTimespec(earliest);
    (void)timerfd_settime(m_timer, TFD_TIMER_ABSTIME, &spec, nullptr); // valid arguments cannot fail
}

bool RunLoop::dispatch(const epoll_event* events, int count) {
    bool handled = false;
    for (int i = 0; i < count; ++i) {
        const uint64_t tag = events[i].data.u64;
        uint64_t counter = 0;
        if (tag == kWakeEventTag) {
            (void)read(m_wakeEvent, &counter, sizeof counter); // non-blocking; empty is fine
            m_wakePending.store(false, std::memory_order_release);
            continue;
        }
        if (tag == kTimerTag) {
            (void)read(m_timer, &counter, sizeof counter);
            m_armedFireTime = -1; // expired: the next arm must set it again
            continue;
        }
        auto found = std::find_if(m_registered.begin(), m_registered.end(),
                                  [tag](const auto& source) { return source->m_sequence == tag; });
        if (found == m_registered.end())
            continue;
        // A copy: a nested run inside the callback may replace the registrations.
        const std::shared_ptr<RunLoopDescriptorSource> source = *found;
        if (!source->isValid())
            continue;
        const uint32_t ready = events[i].events;
        uint32_t reported = 0;
        const bool broken = ready & (EPOLLHUP | EPOLLERR | EPOLLRDHUP);
        if ((source->m_events & RunLoopDescriptorSource::Readable) && (broken || (ready & EPOLLIN)))
            reported |= RunLoopDescriptorSource::Readable;
        if ((source->m_events & RunLoopDescriptorSource::Writable) && (broken || (ready & EPOLLOUT)))
            reported |= RunLoopDescriptorSource::Writable;
        if (reported == 0)
            continue;
        source->m_callback(*source, source->m_fd, reported, source->info());
        handled = true;
    }
    return handled;
}

} // namespace tn
