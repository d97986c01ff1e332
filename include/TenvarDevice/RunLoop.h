// SPDX-License-Identifier: MIT
// Per-thread event loops on epoll: timers, signalled sources, descriptor sources and observers in modes.
//
// Threads. Every loop belongs to one thread, its owner: the thread whose RunLoop::current() made it.
// Only the owner runs it (run, runInMode) and every callback of a loop runs on its owner, one at a
// time. Adding and removing items, signalling sources, invalidating items, changing fire times, stop
// and wakeUp are safe from any thread; a change made from another thread wakes a sleeping loop so it
// takes effect at once. No lock is held while a callback runs, so callbacks may add, remove,
// invalidate, signal and even run the loop again (nested runs, in any mode).
//
// Items. Timers, sources, descriptor sources and observers are shared objects: the creator and every
// loop mode holding one keep it alive. An item belongs to at most one loop (in any number of modes); an
// attempt to add it to a second loop is refused. Invalidating an item removes it from every mode of its
// loop: on the loop's thread its callback never starts afterwards; from another thread, a callback the
// loop is just starting may still run once (the loop tests validity right before each call). The
// context's info is retained once at creation and released once when the item is destroyed: after
// its last callback has returned and its last reference is gone, on the thread that dropped it.
// The create functions give null for a missing callback, a NaN fire time, a negative descriptor or an
// empty event or activity mask.
//
// Modes. A run processes only the items of the mode it runs in. kRunLoopCommonModes is a set of modes
// (at first only the default mode; addCommonMode extends it): an item added "in the common modes" is in
// each of them, including those added to the set later.
//
// Sleeping. An idle loop blocks in epoll_wait: timers are one timerfd per loop armed to the earliest
// fire time of the running mode, wake-ups are one eventfd.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <TenvarDevice/ThreadSafety.h>
#include <TenvarDevice/TnBase.h>

struct epoll_event;

namespace tn {

// Seconds since 2001-01-01 00:00:00 UTC, from the wall clock. Timer fire times are in this scale.
using AbsoluteTime = double;
TN_EXPORT AbsoluteTime absoluteTimeGetCurrent();
// Seconds from 1970-01-01 to 2001-01-01 UTC: absolute time plus this is Unix time.
constexpr double kAbsoluteTimeIntervalSince1970 = 978307200.0;

inline constexpr std::string_view kRunLoopDefaultMode = "kCFRunLoopDefaultMode";
inline constexpr std::string_view kRunLoopCommonModes = "kCFRunLoopCommonModes";
// Modes in which callbacks must still run while an application tracks the pointer or shows a modal panel.
inline constexpr std::string_view kRunLoopEventTrackingMode = "NSEventTrackingRunLoopMode";
inline constexpr std::string_view kRunLoopModalPanelMode = "NSModalPanelRunLoopMode";

// The caller's data for an item's callback. retain (when given) is called once at creation and its
// result is what the callback receives; release (when given) is called once when the item is destroyed.
struct RunLoopContext {
    void* info = nullptr;
    void* (*retain)(void* info) = nullptr;
    void (*release)(void* info) = nullptr;
};

class RunLoop;

// What every item shares: validity, the context, the order among items of its kind and the loop.
class TN_EXPORT RunLoopItem {
  public:
    RunLoopItem(const RunLoopItem&) = delete;
    RunLoopItem& operator=(const RunLoopItem&) = delete;
    virtual ~RunLoopItem();

    // Any thread. Removes the item from its loop for good (see the file comment for the fine print).
    void invalidate();
    bool isValid() const { return m_valid.load(std::memory_order_acquire); }
    void* info() const { return m_info; }
    // Lower orders run first among items of the same kind; equal orders run in the order they were added.
    int64_t order() const { return m_order; }

  protected:
    RunLoopItem(const RunLoopContext& context, int64_t order);
    std::shared_ptr<RunLoop> loop() const;

  private:
    friend class RunLoop;
    // Binds the item to the loop; false when it already belongs to another one.
    bool attach(const std::shared_ptr<RunLoop>& loop);

    std::atomic<bool> m_valid{true};
    void* m_info;
    void (*m_release)(void*);
    int64_t m_order;
    // Creation order, so items of equal order (and timers of equal fire time) keep a stable order.
    uint64_t m_sequence;
    mutable Mutex m_loopLock;
    std::weak_ptr<RunLoop> m_loop TN_GUARDED_BY(m_loopLock);
};

// Fires at its fire time; with an interval of 0 once (then it invalidates itself), otherwise every
// interval seconds after the first fire time (missed fire times are skipped, never fired in a burst).
// A fire time in the past fires on the next pass of the loop.
class TN_EXPORT RunLoopTimer final : public RunLoopItem {
  public:
    using Callback = void (*)(RunLoopTimer& timer, void* info);
    static std::shared_ptr<RunLoopTimer> create(AbsoluteTime fireTime, double interval, Callback callback,
                                                const RunLoopContext& context = {});

    AbsoluteTime nextFireTime() const { return m_fireTime.load(std::memory_order_acquire); }
    // Any thread. Also re-arms a one-shot timer from inside its own callback.
    void setNextFireTime(AbsoluteTime fireTime);
    double interval() const { return m_interval; }

  private:
    friend class RunLoop;
    RunLoopTimer(AbsoluteTime fireTime, double interval, Callback callback, const RunLoopContext& context);
    std::atomic<AbsoluteTime> m_fireTime;
    const double m_interval;
    const Callback m_callback;
    bool m_firing = false; // owner thread only: its callback is running (nested runs skip it)
};

// Runs its perform callback on its loop once after one or more signals: signals that arrive before
// the perform starts are one burst. Signalling wakes the loop.
class TN_EXPORT RunLoopSource final : public RunLoopItem {
  public:
    using Perform = void (*)(RunLoopSource& source, void* info);
    static std::shared_ptr<RunLoopSource> create(Perform perform, const RunLoopContext& context = {},
                                                 int64_t order = 0);

    // Any thread. Marks the source and wakes its loop (only the first signal of a burst wakes it).
    void signal();
    bool isSignalled() const { return m_signalled.load(std::memory_order_acquire); }

  private:
    friend class RunLoop;
    RunLoopSource(Perform perform, const RunLoopContext& context, int64_t order);
    std::atomic<bool> m_signalled{false};
    const Perform m_perform;
};

// Watches a file descriptor (level-triggered): the callback runs on each pass in which the descriptor
// is ready. The caller keeps owning the descriptor and invalidates the source before closing it. An
// error or hang-up is reported as readable, so the reader sees the end of the stream.
class TN_EXPORT RunLoopDescriptorSource final : public RunLoopItem {
  public:
    enum Event : uint32_t { Readable = 1u << 0, Writable = 1u << 1 };
    using Callback = void (*)(RunLoopDescriptorSource& source, int fd, uint32_t readyEvents, void* info);
    static std::shared_ptr<RunLoopDescriptorSource>
    create(int fd, uint32_t events, Callback callback, const RunLoopContext& context = {}, int64_t order = 0);
    int fd() const { return m_fd; }
    uint32_t events() const { return m_events; }

  private:
    friend class RunLoop;
    RunLoopDescriptorSource(int fd, uint32_t events, Callback callback, const RunLoopContext& context,
                            int64_t order);
    const int m_fd;
    const uint32_t m_events;
    const Callback m_callback;
};

// The points of a loop's pass that observers can see, in the order a pass goes through them.
enum class RunLoopActivity : uint32_t {
    Entry = 1u << 0,         // a run (run, runInMode) begins
    BeforeTimers = 1u << 1,  // the pass is about to fire due timers
    BeforeSources = 1u << 2, // the pass is about to perform signalled sources
    BeforeWaiting = 1u << 5, // the loop is about to sleep
    AfterWaiting = 1u << 6,  // the loop woke up
    Exit = 1u << 7,          // the run ends
};
constexpr uint32_t kRunLoopAllActivities = 0x0FFFFFFFu;

enum class ObserverRepeats { Once, Always };

// Called at the activities in its mask; a non-repeating observer invalidates itself after one call.
class TN_EXPORT RunLoopObserver final : public RunLoopItem {
  public:
    using Callback = void (*)(RunLoopObserver& observer, RunLoopActivity activity, void* info);
    static std::shared_ptr<RunLoopObserver> create(uint32_t activities, ObserverRepeats repeats,
                                                   int64_t order, Callback callback,
                                                   const RunLoopContext& context = {});
    uint32_t activities() const { return m_activities; }

  private:
    friend class RunLoop;
    RunLoopObserver(uint32_t activities, ObserverRepeats repeats, int64_t order, Callback callback,
                    const RunLoopContext& context);
    const uint32_t m_activities;
    const ObserverRepeats m_repeats;
    const Callback m_callback;
};

// Why runInMode returned.
enum class RunLoopResult {
    Finished = 1,      // the mode has no timers, sources or descriptor sources (at entry or later)
    Stopped = 2,       // stop() was called (before the run or during it)
    TimedOut = 3,      // the time given to runInMode passed
    HandledSource = 4, // a source or descriptor source ran and the caller asked to return after one
};

enum class ReturnAfterSourceHandled { No, Yes };

class TN_EXPORT RunLoop : public std::enable_shared_from_this<RunLoop> {
  public:
    // Any thread. The calling thread's loop, made on first use; it stays alive while referenced.
    static std::shared_ptr<RunLoop> current();
    // Any thread. The main loop: the loop of the thread that initialised the library (the first
    // thread to ask for it, which TnRuntimeInitialize does on its loading thread).
    static std::shared_ptr<RunLoop> main();

    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Any thread. True when the calling thread owns this loop (or stands in for its owner).
    bool isCurrent() const;

    // Any thread. mode may be kRunLoopCommonModes. Adding an invalid item or one bound to another loop
    // does nothing; adding twice to a mode keeps one entry.
    void addTimer(const std::shared_ptr<RunLoopTimer>& timer, std::string_view mode);
    void removeTimer(const std::shared_ptr<RunLoopTimer>& timer, std::string_view mode);
    bool containsTimer(const std::shared_ptr<RunLoopTimer>& timer, std::string_view mode) const;
    void addSource(const std::shared_ptr<RunLoopSource>& source, std::string_view mode);
    void removeSource(const std::shared_ptr<RunLoopSource>& source, std::string_view mode);
    bool containsSource(const std::shared_ptr<RunLoopSource>& source, std::string_view mode) const;
    void addDescriptorSource(const std::shared_ptr<RunLoopDescriptorSource>& source, std::string_view mode);
    void removeDescriptorSource(const std::shared_ptr<RunLoopDescriptorSource>& source,
                                std::string_view mode);
    void addObserver(const std::shared_ptr<RunLoopObserver>& observer, std::string_view mode);
    void removeObserver(const std::shared_ptr<RunLoopObserver>& observer, std::string_view mode);
    bool containsObserver(const std::shared_ptr<RunLoopObserver>& observer, std::string_view mode) const;

    // Any thread. Adds a mode to the common modes; the items already in the common modes join it.
    void addCommonMode(std::string_view mode);

    // Any thread. While neither the owner nor another thread is running this loop, runs body with the
    // calling thread standing in for the owner (body may run the loop; the owner's own runs wait until
    // it returns). False, and body not called, while the loop is being run elsewhere. This serves
    // programs whose owning thread never runs its loop, and drive it from a worker instead.
    template <typename Body> bool runAsStandIn(Body&& body) {
        if (isCurrent()) {
            body();
            return true;
        }
        std::unique_lock hold(m_runLock, std::try_to_lock);
        if (!hold.owns_lock())
            return false;
        m_standIn.store(pthread_self(), std::memory_order_release);
        struct Restore {
            std::atomic<pthread_t>& standIn;
            ~Restore() { standIn.store(pthread_t{}, std::memory_order_release); }
        } restore{m_standIn};
        body();
        return true;
    }

    // Owner thread only. Runs the default mode until stopped or until it has nothing left to run.
    void run();
    // Owner thread only. Runs mode for up to seconds (0: one pass that does not sleep; a negative
    // time counts as 0), returning early when stopped, when the mode is empty, or after the first
    // source handled if asked to.
    RunLoopResult runInMode(std::string_view mode, double seconds, ReturnAfterSourceHandled returnAfter);

    // Any thread. Makes the innermost run of this loop return Stopped; when it is not running, the
    // next run returns Stopped at once.
    void stop();
    // Any thread. Makes a sleeping loop run a pass.
    void wakeUp();
    // Any thread. True while the loop sleeps in epoll_wait.
    bool isWaiting() const { return m_waiting.load(std::memory_order_acquire); }
    // Any thread. The mode of the innermost run, or none when the loop is not running.
    std::optional<std::string> copyCurrentMode() const;

  private:
    struct ModeItems {
        std::vector<std::shared_ptr<RunLoopTimer>> timers;
        std::vector<std::shared_ptr<RunLoopSource>> sources;
        std::vector<std::shared_ptr<RunLoopDescriptorSource>> descriptors;
        std::vector<std::shared_ptr<RunLoopObserver>> observers;
        bool hasWork() const { return !timers.empty() || !sources.empty() || !descriptors.empty(); }
        template <typename T> std::vector<std::shared_ptr<T>>& of() {
            if constexpr (std::is_same_v<T, RunLoopTimer>)
                return timers;
            else if constexpr (std::is_same_v<T, RunLoopSource>)
                return sources;
            else if constexpr (std::is_same_v<T, RunLoopDescriptorSource>)
                return descriptors;
            else
                return observers;
        }
        template <typename T> const std::vector<std::shared_ptr<T>>& of() const {
            return const_cast<ModeItems*>(this)->of<T>();
        }
    };
    using Graveyard = std::vector<std::shared_ptr<RunLoopItem>>;
    friend class RunLoopItem;
    friend class RunLoopSource;
    friend class RunLoopTimer;

    RunLoop();
    template <typename T> void addItem(const std::shared_ptr<T>& item, std::string_view mode);
    template <typename T> void removeItem(const std::shared_ptr<T>& item, std::string_view mode);
    template <typename T> bool containsItem(const std::shared_ptr<T>& item, std::string_view mode) const;
    // Removes the item from every mode; called by RunLoopItem::invalidate.
    void removeEverywhere(const RunLoopItem* item);
    ModeItems& modeNamed(std::string_view mode) TN_REQUIRES(m_lock);

    // The running mode's items are passed by reference: map nodes stay put and modes are never erased,
    // so a run looks its mode up once. Their lists are still read under m_lock.
    RunLoopResult runPasses(const std::string& mode, ModeItems& items, AbsoluteTime deadline,
                            ReturnAfterSourceHandled returnAfter);
    void notifyObservers(ModeItems& items, RunLoopActivity activity);
    void fireDueTimers(ModeItems& items);
    bool performSignalledSources(ModeItems& items);
    void synchroniseDescriptors(const std::string& mode, ModeItems& items);
    void armTimer(ModeItems& items);
    bool dispatch(const ::epoll_event* events, int count);
    bool modeHasWork(const ModeItems& items) const;

    const pthread_t m_owner;
    // Held by whichever thread runs the loop (recursive: runs nest); a stand-in for the owner is named
    // in m_standIn while it holds it (pthread_t{} when none).
    std::recursive_mutex m_runLock;
    std::atomic<pthread_t> m_standIn{pthread_t{}};
    int m_epoll = -1;
    int m_wakeEvent = -1;
    int m_timer = -1;

    // Guards the mode tables, the common modes, the mode stack and m_itemsVersion. Never held while a
    // callback runs (items removed under it are destroyed after it is released).
    mutable Mutex m_lock;
    std::map<std::string, ModeItems, std::less<>> m_modes TN_GUARDED_BY(m_lock);
    ModeItems m_commonItems TN_GUARDED_BY(m_lock);
    std::vector<std::string> m_commonModes TN_GUARDED_BY(m_lock);
    std::vector<std::string> m_modeStack TN_GUARDED_BY(m_lock);
    uint64_t m_itemsVersion TN_GUARDED_BY(m_lock) = 0;

    // Owner thread only: what epoll watches now and for which item version and mode.
    std::vector<std::shared_ptr<RunLoopDescriptorSource>> m_registered;
    uint64_t m_registeredVersion = UINT64_MAX;
    std::string m_registeredMode;
    AbsoluteTime m_armedFireTime = -1;

    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_wakePending{false};
    std::atomic<bool> m_waiting{false};
};

} // namespace tn
