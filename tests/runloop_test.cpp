// SPDX-License-Identifier: MIT
// Run loops: timer order and precision, cross-thread wake-ups, signal bursts, observers, modes, results.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/RunLoop.h>

using namespace tn;

namespace {

// Lateness a timer may show on a loaded test machine; an idle one stays well under a millisecond.
constexpr double kTimerSlack = 0.010;

// Each test body runs on a thread of its own, so it gets a fresh loop that no other test has touched.
void onFreshThread(const std::function<void(RunLoop&)>& body) {
    // current() has to be called inside the lambda, on the new thread; called outside, it would
    // hand over the loop of the test's own thread. The join lets bodies capture the test's locals
    // by reference.
    std::thread thread([&] { body(*RunLoop::current()); });
    thread.join();
}

// Keeps a mode non-empty without ever running.
std::shared_ptr<RunLoopSource> idleSource() {
    // A run ends as Finished once its mode has no sources or timers, so tests that need a loop to
    // wait or to end for another reason add one of these.
    return RunLoopSource::create([](RunLoopSource&, void*) {});
}

// Callbacks receive their data as a bare pointer. asInfo and fromInfo must be used with the same
// T, because nothing checks the type on the way back.
template <typename T> void* asInfo(T* value) {
    return static_cast<void*>(value);
}
template <typename T> T& fromInfo(void* info) {
    return *static_cast<T*>(info);
}

// Lets another thread act while the loop is really asleep, so that a wake-up is tested and not
// just a check made before sleeping. After five seconds it gives up without reporting it, so a
// loop that fails to sleep cannot hang the test here.
void waitUntilSleeping(const RunLoop& loop) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!loop.isWaiting() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

// One record per callback: which timer ran, when it was due and when it really ran. Order and
// lateness are judged from these after the run.
struct Fired {
    int label;
    AbsoluteTime scheduled;
    AbsoluteTime fired;
};

// The context of one timer: its own label, and the list that all timers of the test append to.
struct TimerLabel {
    int label;
    std::vector<Fired>* fired;
};

TEST(RunLoop, TimersFireInFireTimeOrderAndOnTime) {
    onFreshThread([](RunLoop& loop) {
        struct Case {
            int label;
            double delay; // seconds from now; negative is already due
        };
        // Added in this order; they fire sorted by delay, and equal delays keep the order they were made in.
        const std::vector<Case> cases = {{1, 0.040}, {2, 0.010}, {3, -0.5}, {4, 0.025}, {5, 0.025}, {6, 0.0}};
        // By delay the labels are 3 (-0.5), 6 (0), 2 (0.010), 4 and 5 (both 0.025), then 1
        // (0.040).
        const std::vector<int> expectedOrder = {3, 6, 2, 4, 5, 1};
        std::vector<Fired> fired;
        std::vector<TimerLabel> labels;
        // The timers keep pointers to elements of labels. Without the reserve, a push_back could
        // move the elements and leave earlier timers with dangling pointers.
        labels.reserve(cases.size());
        // One reading serves all cases: timers 4 and 5 then get exactly the same fire time, and
        // their order depends on the tie rule and not on the clock moving between two calls.
        const AbsoluteTime start = absoluteTimeGetCurrent();
        std::vector<std::shared_ptr<RunLoopTimer>> timers;
        for (const Case& c : cases) {
            labels.push_back({c.label, &fired});
            auto timer = RunLoopTimer::create(
                start + c.delay, 0,
                [](RunLoopTimer& t, void* info) {
                    auto& label = fromInfo<TimerLabel>(info);
                    // Inside the callback, nextFireTime() is taken as the time this firing was
                    // due.
                    label.fired->push_back({label.label, t.nextFireTime(), absoluteTimeGetCurrent()});
                },
                {asInfo(&labels.back())});
            timers.push_back(timer);
            loop.addTimer(timer, kRunLoopDefaultMode);
        }
        // Finished, not TimedOut: the last timer leaves after about 40 ms and the empty mode ends
        // the run long before the 2 seconds are over.
        EXPECT_EQ(loop.runInMode(kRunLoopDefaultMode, 2.0, ReturnAfterSourceHandled::No),
                  RunLoopResult::Finished);
        // Fatal on a mismatch, because the loop below indexes expectedOrder by the position in
        // fired.
        ASSERT_EQ(fired.size(), cases.size());
        for (size_t i = 0; i < fired.size(); ++i) {
            EXPECT_EQ(fired[i].label, expectedOrder[i]) << "position " << i;
            EXPECT_GE(fired[i].fired, fired[i].scheduled) << "timer " << fired[i].label << " fired early";
            // A timer that was overdue when made cannot fire before the run, so its lateness
            // counts from start. Timer 3 may fire up to start + 0.010, timer 1 up to start +
            // 0.050.
            EXPECT_LT(fired[i].fired, std::max(fired[i].scheduled, start) + kTimerSlack)
                << "timer " << fired[i].label << " fired late";
        }
        for (const auto& timer : timers)
            EXPECT_FALSE(timer->isValid()) << "a one-shot timer ends after it fired";
    });
}

// Counts retains and releases of a timer's context, which must pair up once the timer is gone.
struct CountedContext {
    std::atomic<int> retains{0};
    std::atomic<int> releases{0};
    std::atomic<int> fires{0};
    static void* retain(void* info) {
        // The pointer returned here is the one handed back, so the context goes on pointing at the
        // same counters.
        ++fromInfo<CountedContext>(info).retains;
        return info;
    }
    static void release(void* info) { ++fromInfo<CountedContext>(info).releases; }
    RunLoopContext context() { return {asInfo(this), retain, release}; }
};

TEST(RunLoop, RepeatingTimerFiresUntilInvalidatedAndReleasesItsContextOnce) {
    // Declared outside the thread so that the counters outlive the loop and the release can be
    // checked after both are gone.
    CountedContext counted;
    onFreshThread([&](RunLoop& loop) {
        const double interval = 0.005;
        auto timer = RunLoopTimer::create(
            absoluteTimeGetCurrent() + interval, interval,
            [](RunLoopTimer& t, void* info) {
                auto& context = fromInfo<CountedContext>(info);
                // The timer ends itself from its own callback. With a period of 5 ms the fifth
                // firing comes after about 25 ms; the mode is then empty and the run finishes. A
                // sixth firing would show in the count below.
                if (++context.fires == 5)
                    t.invalidate();
            },
            counted.context());
        // Added to the common modes but run in the default mode, which works because the default
        // mode is one of them.
        loop.addTimer(timer, kRunLoopCommonModes);
        // The creator drops its reference: the loop keeps the timer alive until it is invalidated.
        timer.reset();
        // Creating the timer and adding it to the loop make one retain together, not one each.
        EXPECT_EQ(counted.retains, 1);
        EXPECT_EQ(loop.runInMode(kRunLoopDefaultMode, 2.0, ReturnAfterSourceHandled::No),
                  RunLoopResult::Finished);
        EXPECT_EQ(counted.fires, 5);
    });
    EXPECT_EQ(counted.retains, 1);
    // Checked after the thread has been joined, so the timer and its loop have had their last
    // chance to release the context. A count of 2 would mean a double release, 0 a leak.
    EXPECT_EQ(counted.releases, 1);
}

TEST(RunLoop, ATimerWhoseCallbackRunsTheLoopAgainFiresOnce) {
    // The callback of a due one-shot timer runs the loop (as a blocking wait inside an event
    // handler does); the nested run serves other timers but never fires the running one again.
    struct Counts {
        int outer = 0;
        int other = 0;
    } counts;
    // Due after 20 ms, within the 100 ms that the callback of outer may spend in its nested run,
    // so it is the nested run that has to serve it.
    auto other = RunLoopTimer::create(absoluteTimeGetCurrent() + 0.02, 0,
                                      [](RunLoopTimer&, void* info) { ++static_cast<Counts*>(info)->other; },
                                      {&counts});
    auto outer = RunLoopTimer::create(absoluteTimeGetCurrent(), 0,
                                      [](RunLoopTimer&, void* info) {
                                          ++static_cast<Counts*>(info)->outer;
                                          (void)RunLoop::current()->runInMode(kRunLoopDefaultMode, 0.1,
                                                                              ReturnAfterSourceHandled::No);
                                      },
                                      {&counts});
    // This test uses the loop of the test's own thread, not a fresh one; both timers are one-shot
    // and leave it empty again.
    RunLoop::current()->addTimer(outer, kRunLoopDefaultMode);
    RunLoop::current()->addTimer(other, kRunLoopDefaultMode);
    (void)RunLoop::current()->runInMode(kRunLoopDefaultMode, 0.2, ReturnAfterSourceHandled::No);
    // If the nested run still saw outer as due, its callback would be entered again before the
    // first call had returned, and this count would pass 1.
    EXPECT_EQ(counts.outer, 1);
    EXPECT_EQ(counts.other, 1);
}

TEST(RunLoop, TimerAddedFromAnotherThreadWakesASleepingLoop) {
    onFreshThread([](RunLoop& loop) {
        // Without this source the mode would be empty and the run would finish before the other
        // thread could add its timer.
        auto keepAlive = idleSource();
        loop.addSource(keepAlive, kRunLoopDefaultMode);
        // Fetched here because current() on the adder thread would give that thread's own loop.
        // The shared pointer also keeps the loop alive for the adder.
        std::shared_ptr<RunLoop> target = RunLoop::current();
        // A plain variable is enough: the adder writes it, and this thread reads it after the
        // join.
        AbsoluteTime scheduled = 0;
        std::thread adder([&] {
            waitUntilSleeping(*target);
            scheduled = absoluteTimeGetCurrent() + 0.005;
            // The callback runs on the thread that runs the loop, so current() is the sleeping
            // loop and not the adder's. The adder drops its pointer on return and leaves the timer
            // to the loop.
            auto timer =
                RunLoopTimer::create(scheduled, 0, [](RunLoopTimer&, void*) { RunLoop::current()->stop(); });
            target->addTimer(timer, kRunLoopDefaultMode);
        });
        const AbsoluteTime start = absoluteTimeGetCurrent();
        const RunLoopResult result = loop.runInMode(kRunLoopDefaultMode, 10.0, ReturnAfterSourceHandled::No);
        const AbsoluteTime end = absoluteTimeGetCurrent();
        adder.join();
        EXPECT_EQ(result, RunLoopResult::Stopped);
        EXPECT_GE(end, scheduled);
        // A missed wake-up would let the run sleep its full 10 seconds, so one second tells the
        // two apart even on a slow machine.
        EXPECT_LT(end - start, 1.0) << "the loop slept through the new timer";
        keepAlive->invalidate();
    });
}

TEST(RunLoop, SignalledSourceRunsOncePerBurstOfSignals) {
    onFreshThread([](RunLoop& loop) {
        std::atomic<int> performs{0};
        auto source = RunLoopSource::create(
            [](RunLoopSource&, void* info) { ++fromInfo<std::atomic<int>>(info); }, {asInfo(&performs)});
        loop.addSource(source, kRunLoopDefaultMode);
        // A timeout of zero makes one pass without sleeping: what is already signalled gets
        // handled, and nothing is waited for.
        const auto run = [&] { return loop.runInMode(kRunLoopDefaultMode, 0, ReturnAfterSourceHandled::No); };

        std::thread burst([&] {
            for (int i = 0; i < 100; ++i)
                source->signal();
        });
        // All 100 signals are in before the first pass. A signal sets a mark and does not count
        // up, so that pass performs once and clears it.
        burst.join();
        run();
        EXPECT_EQ(performs, 1);
        run();
        EXPECT_EQ(performs, 1) << "no signal, no perform";

        // A signal from another thread wakes the sleeping loop, which returns after handling it.
        std::shared_ptr<RunLoop> target = RunLoop::current();
        std::thread signaller([&] {
            waitUntilSleeping(*target);
            source->signal();
        });
        const AbsoluteTime start = absoluteTimeGetCurrent();
        // With Yes the run returns as soon as a source has been handled; with No it would go on
        // until the 10 seconds are over.
        EXPECT_EQ(loop.runInMode(kRunLoopDefaultMode, 10.0, ReturnAfterSourceHandled::Yes),
                  RunLoopResult::HandledSource);
        EXPECT_LT(absoluteTimeGetCurrent() - start, 1.0);
        signaller.join();
        EXPECT_EQ(performs, 2);

        // The signal is still pending when the source is invalidated, and the invalidation must
        // win over it.
        source->signal();
        source->invalidate();
        run();
        EXPECT_EQ(performs, 2) << "an invalidated source never performs";
    });
}

TEST(RunLoop, ObserversSeeTheActivitiesOfAPassInOrder) {
    onFreshThread([](RunLoop& loop) {
        std::vector<std::pair<int, RunLoopActivity>> seen;
        // All three observers share this callback and list. Their orders, -3, 1 and 7, tell them
        // apart in the records.
        const auto record = [](RunLoopObserver& o, RunLoopActivity activity, void* info) {
            fromInfo<std::vector<std::pair<int, RunLoopActivity>>>(info).emplace_back(
                static_cast<int>(o.order()), activity);
        };
        // Added in reverse order of their orders: the lower order still goes first.
        auto late = RunLoopObserver::create(kRunLoopAllActivities, ObserverRepeats::Always, 7, record,
                                            {asInfo(&seen)});
        auto early = RunLoopObserver::create(kRunLoopAllActivities, ObserverRepeats::Always, -3, record,
                                             {asInfo(&seen)});
        // It asks for BeforeTimers alone and ends after its first call. Order 1 puts it between
        // the other two, and the common modes bring it into the default mode.
        auto once = RunLoopObserver::create(static_cast<uint32_t>(RunLoopActivity::BeforeTimers),
                                            ObserverRepeats::Once, 1, record, {asInfo(&seen)});
        loop.addObserver(late, kRunLoopDefaultMode);
        loop.addObserver(early, kRunLoopDefaultMode);
        loop.addObserver(once, kRunLoopCommonModes);
        // One timer makes the loop sleep once, wake, fire and find the mode empty.
        auto timer = RunLoopTimer::create(absoluteTimeGetCurrent() + 0.005, 0, [](RunLoopTimer&, void*) {});
        loop.addTimer(timer, kRunLoopDefaultMode);
        timer.reset();
        // The run finishes although two observers are still in the mode: observers do not keep a
        // mode alive, sources and timers do.
        EXPECT_EQ(loop.runInMode(kRunLoopDefaultMode, 2.0, ReturnAfterSourceHandled::No),
                  RunLoopResult::Finished);

        using A = RunLoopActivity;
        // The activities in the order expected of a run that sleeps twice. The first sleep ends
        // when the timer is due.
        const std::vector<A> pass = {A::Entry,        A::BeforeTimers, A::BeforeSources, A::BeforeWaiting,
                                     A::AfterWaiting, A::BeforeTimers, A::BeforeSources, A::BeforeWaiting,
                                     A::AfterWaiting, A::Exit};
        std::vector<std::pair<int, RunLoopActivity>> expected;
        for (size_t i = 0; i < pass.size(); ++i) {
            expected.emplace_back(-3, pass[i]);
            // Index 1 is the first BeforeTimers. The one at index 5 gets no entry for the one-time
            // observer, which has ended by then.
            if (i == 1)
                expected.emplace_back(1, pass[i]);
            expected.emplace_back(7, pass[i]);
        }
        // The second pass may or may not sleep again before the timer is due; compare the common prefix
        // and the end.
        ASSERT_GE(seen.size(), 14u);
        // Eleven entries cover everything up to the first AfterWaiting: two observers for five
        // activities make ten, and the one-time observer adds one.
        EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 11),
                  std::vector(expected.begin(), expected.begin() + 11));
        // Order 7 is the highest, so its record of Exit must be the last of all.
        EXPECT_EQ(seen.back(), std::make_pair(7, A::Exit));
        EXPECT_FALSE(once->isValid());
        int onceCalls = 0;
        for (const auto& entry : seen)
            onceCalls += entry.first == 1;
        EXPECT_EQ(onceCalls, 1);
    });
}

// One way for a run to end: how the loop is prepared, how it is run, and the result and the
// shortest duration expected.
struct ResultCase {
    const char* name;
    // Sets up the loop's default mode (and may stop it); returns the run-in-mode timeout.
    std::function<double(RunLoop&, std::vector<std::shared_ptr<RunLoopItem>>&)> setUp;
    ReturnAfterSourceHandled returnAfter;
    RunLoopResult expected;
    double minimumSeconds; // the run must not return before this
};

class RunLoopResults : public ::testing::TestWithParam<ResultCase> {};

TEST_P(RunLoopResults, RunInModeReturnsTheReason) {
    const ResultCase& c = GetParam();
    onFreshThread([&](RunLoop& loop) {
        std::vector<std::shared_ptr<RunLoopItem>> items;
        // Runs on the loop's own thread before the clock is read. Items left in the list are
        // invalidated at the end, once the result has been checked.
        const double timeout = c.setUp(loop, items);
        const AbsoluteTime start = absoluteTimeGetCurrent();
        EXPECT_EQ(loop.runInMode(kRunLoopDefaultMode, timeout, c.returnAfter), c.expected);
        const double elapsed = absoluteTimeGetCurrent() - start;
        EXPECT_GE(elapsed, c.minimumSeconds);
        // The cases with a timeout of 5 seconds all expect an earlier end, so this bound also
        // catches a right result that came too late.
        EXPECT_LT(elapsed, c.minimumSeconds + 1.0);
        EXPECT_FALSE(loop.copyCurrentMode().has_value()) << "no mode once the run is over";
        // The pipe's source has already ended itself in its callback, so invalidate() must put up
        // with a second call.
        for (const auto& item : items)
            item->invalidate();
    });
}

// Serves as a whole case, where the 0 it returns is the timeout, and as a helper for other cases,
// which ignore that value and return their own.
double withIdleSource(RunLoop& loop, std::vector<std::shared_ptr<RunLoopItem>>& items) {
    auto source = idleSource();
    loop.addSource(source, kRunLoopDefaultMode);
    items.push_back(source);
    return 0;
}

// One-shot, with the delay counted from this call and not from the start of the run.
std::shared_ptr<RunLoopTimer> timerIn(double delay, RunLoopTimer::Callback callback) {
    return RunLoopTimer::create(absoluteTimeGetCurrent() + delay, 0, callback);
}

// The write end of a pipe holding one byte, read by a descriptor source.
double withReadablePipe(RunLoop& loop, std::vector<std::shared_ptr<RunLoopItem>>& items) {
    // Static, so that the callback, which captures nothing, can still close both ends.
    static int fds[2];
    if (pipe(fds) != 0 || write(fds[1], "x", 1) != 1)
        ADD_FAILURE() << "pipe";
    auto source =
        RunLoopDescriptorSource::create(fds[0], RunLoopDescriptorSource::Readable,
                                        [](RunLoopDescriptorSource& s, int fd, uint32_t ready, void*) {
                                            char byte;
                                            EXPECT_EQ(ready, RunLoopDescriptorSource::Readable);
                                            EXPECT_EQ(read(fd, &byte, 1), 1);
                                            // The source is invalidated before its descriptor is
                                            // closed, so the loop does not go on watching a number
                                            // the system may give to another file.
                                            s.invalidate();
                                            close(fds[0]);
                                            close(fds[1]);
                                        });
    loop.addDescriptorSource(source, kRunLoopDefaultMode);
    items.push_back(source);
    // Keeps the mode from being empty once the pipe's source has ended, so the run returns because
    // a source was handled and not because nothing was left.
    withIdleSource(loop, items);
    return 5.0;
}

const ResultCase kResultCases[] = {
    {"EmptyModeFinishesAtOnce", [](RunLoop&, auto&) { return 5.0; }, ReturnAfterSourceHandled::No,
     RunLoopResult::Finished, 0},
    {"ZeroTimeoutIsOnePassWithoutSleeping", withIdleSource, ReturnAfterSourceHandled::No,
     RunLoopResult::TimedOut, 0},
    {"TimesOutAfterItsTimeBeforeAFarTimer",
     [](RunLoop& loop, auto& items) {
         // A fire time this far off must not upset the calculation of the waiting time: the 30 ms
         // timeout is nearer and has to decide.
         auto never = RunLoopTimer::create(1e300, 0, [](RunLoopTimer&, void*) { ADD_FAILURE() << "fired"; });
         loop.addTimer(never, kRunLoopDefaultMode);
         items.push_back(never);
         return 0.030;
     },
     ReturnAfterSourceHandled::No, RunLoopResult::TimedOut, 0.030},
    {"StopBeforeTheRunStopsItAtOnce",
     [](RunLoop& loop, auto& items) {
         withIdleSource(loop, items);
         // The stop comes while no run is active. It has to be remembered, so the next run returns
         // Stopped instead of waiting 5 seconds.
         loop.stop();
         return 5.0;
     },
     ReturnAfterSourceHandled::No, RunLoopResult::Stopped, 0},
    {"StopFromATimerCallback",
     [](RunLoop& loop, auto& items) {
         // The idle source stays after the timer has fired, so an empty mode cannot be what ends
         // the run.
         withIdleSource(loop, items);
         loop.addTimer(timerIn(0.020, [](RunLoopTimer&, void*) { RunLoop::current()->stop(); }),
                       kRunLoopDefaultMode);
         return 5.0;
     },
     ReturnAfterSourceHandled::No, RunLoopResult::Stopped, 0.020},
    {"SignalledSourceReturnsWhenAsked",
     [](RunLoop& loop, auto& items) {
         withIdleSource(loop, items);
         auto signalled = idleSource();
         // The source belongs to no loop yet, so the signal has nothing to wake. The mark must
         // stay on the source until the run finds it.
         signalled->signal(); // before it joins the loop
         loop.addSource(signalled, kRunLoopDefaultMode);
         items.push_back(signalled);
         return 5.0;
     },
     ReturnAfterSourceHandled::Yes, RunLoopResult::HandledSource, 0},
    {"ReadableDescriptorReturnsWhenAsked", withReadablePipe, ReturnAfterSourceHandled::Yes,
     RunLoopResult::HandledSource, 0},
    {"TimerDoesNotCountAsASource",
     [](RunLoop& loop, auto& items) {
         withIdleSource(loop, items);
         // The timer is due at once and fires, yet the run goes on to its 20 ms timeout: returning
         // after a handled source applies to sources alone.
         loop.addTimer(timerIn(0, [](RunLoopTimer&, void*) {}), kRunLoopDefaultMode);
         return 0.020;
     },
     ReturnAfterSourceHandled::Yes, RunLoopResult::TimedOut, 0.020},
    {"ModeEmptiedByItsLastTimerFinishes",
     [](RunLoop& loop, auto&) {
         // No idle source here: the timer is the only item, so the mode is empty after about 10
         // ms.
         loop.addTimer(timerIn(0.010, [](RunLoopTimer&, void*) {}), kRunLoopDefaultMode);
         return 5.0;
     },
     ReturnAfterSourceHandled::No, RunLoopResult::Finished, 0.010},
};

INSTANTIATE_TEST_SUITE_P(Reasons, RunLoopResults, ::testing::ValuesIn(kResultCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(RunLoop, ModesIsolateTheirItemsAndCommonModesReachAddedModes) {
    onFreshThread([](RunLoop& loop) {
        constexpr std::string_view kPrivate = "PrivateMode";
        std::vector<std::string> performedIn;
        // Records the mode the loop is in while the source performs, so the list shows both how
        // often and where each run did its work.
        const auto perform = [](RunLoopSource&, void* info) {
            fromInfo<std::vector<std::string>>(info).push_back(
                RunLoop::current()->copyCurrentMode().value_or("none"));
        };
        auto privateSource = RunLoopSource::create(perform, {asInfo(&performedIn)});
        auto commonSource = RunLoopSource::create(perform, {asInfo(&performedIn)});
        loop.addSource(privateSource, kPrivate);
        loop.addSource(commonSource, kRunLoopCommonModes);
        // A source added to the common modes is found under that name and also in each real mode
        // that belongs to them.
        EXPECT_TRUE(loop.containsSource(commonSource, kRunLoopCommonModes));
        EXPECT_TRUE(loop.containsSource(commonSource, kRunLoopDefaultMode));
        EXPECT_FALSE(loop.containsSource(privateSource, kRunLoopDefaultMode));

        privateSource->signal();
        commonSource->signal();
        // Both sources are signalled, but this run serves the default mode alone. The private
        // source keeps its mark.
        loop.runInMode(kRunLoopDefaultMode, 0, ReturnAfterSourceHandled::No);
        EXPECT_EQ(performedIn, std::vector<std::string>{std::string(kRunLoopDefaultMode)});
        // No new signal is needed: the mark set before the first run is still pending and is
        // served now.
        loop.runInMode(kPrivate, 0, ReturnAfterSourceHandled::No);
        EXPECT_EQ(performedIn.back(), kPrivate);
        EXPECT_EQ(performedIn.size(), 2u);

        // A mode that joins the common modes later gets the common items; the private one stays out.
        commonSource->signal();
        privateSource->signal();
        // The common source was added before this mode joined, so joining must bring in the
        // existing items and not just later ones.
        loop.addCommonMode(kRunLoopModalPanelMode);
        loop.runInMode(kRunLoopModalPanelMode, 0, ReturnAfterSourceHandled::No);
        EXPECT_EQ(performedIn.back(), kRunLoopModalPanelMode);
        EXPECT_EQ(performedIn.size(), 3u);
        EXPECT_TRUE(privateSource->isSignalled());

        // Removal under the common name must reach the modes the source was spread to, including
        // the one that joined later.
        loop.removeSource(commonSource, kRunLoopCommonModes);
        EXPECT_FALSE(loop.containsSource(commonSource, kRunLoopModalPanelMode));
        privateSource->invalidate();
        EXPECT_FALSE(loop.containsSource(privateSource, kPrivate));
    });
}

TEST(RunLoop, ItemsBelongToOneLoopAndLoopsToTheirThreads) {
    std::shared_ptr<RunLoop> mainLoop = RunLoop::main();
    std::shared_ptr<RunLoop> threadLoop;
    std::shared_ptr<RunLoop> mainSeenFromThread;
    onFreshThread([&](RunLoop& loop) {
        // The shared pointer keeps the loop after its thread has ended, so the checks below still
        // have an object to work on.
        threadLoop = loop.shared_from_this();
        mainSeenFromThread = RunLoop::main();
        EXPECT_TRUE(loop.isCurrent());
    });
    EXPECT_EQ(mainLoop, mainSeenFromThread);
    EXPECT_EQ(mainLoop, RunLoop::current());
    EXPECT_NE(threadLoop, mainLoop);
    EXPECT_FALSE(threadLoop->isCurrent());

    auto timer = RunLoopTimer::create(absoluteTimeGetCurrent() + 100, 0, [](RunLoopTimer&, void*) {});
    threadLoop->addTimer(timer, kRunLoopDefaultMode);
    // The second loop ignores the timer without reporting an error; containsTimer is how the test
    // can tell.
    mainLoop->addTimer(timer, kRunLoopDefaultMode);
    EXPECT_TRUE(threadLoop->containsTimer(timer, kRunLoopDefaultMode));
    EXPECT_FALSE(mainLoop->containsTimer(timer, kRunLoopDefaultMode)) << "a timer joins one loop only";
    timer->invalidate();
    EXPECT_FALSE(threadLoop->containsTimer(timer, kRunLoopDefaultMode));
}

TEST(RunLoop, AStandInRunsALoopWhoseOwnerIsNotRunningItAndOnlyThen) {
    // The owner thread makes its loop, then blocks; other threads take turns running it.
    std::promise<std::shared_ptr<RunLoop>> made;
    std::atomic<bool> ownerMayRun{false};
    std::atomic<bool> ownerRunning{false};
    std::atomic<int> fired{0};
    std::thread owner([&] {
        std::shared_ptr<RunLoop> loop = RunLoop::current();
        made.set_value(loop);
        while (!ownerMayRun)
            std::this_thread::yield();
        // The owner's run: a stand-in is refused until it ends. The mark is set from inside the run.
        auto keepAlive = idleSource();
        // Keeps the owner's run going for its full half second after the mark has fired, so the
        // refusal below is tested while the run is active.
        loop->addSource(keepAlive, kRunLoopDefaultMode);
        auto mark =
            RunLoopTimer::create(absoluteTimeGetCurrent(), 0,
                                 [](RunLoopTimer&, void* info) { fromInfo<std::atomic<bool>>(info) = true; },
                                 {asInfo(&ownerRunning)});
        loop->addTimer(mark, kRunLoopDefaultMode);
        (void)loop->runInMode(kRunLoopDefaultMode, 0.5, ReturnAfterSourceHandled::No);
        ownerRunning = false;
    });
    // Blocks until the owner has made its loop and handed it over.
    const std::shared_ptr<RunLoop> loop = made.get_future().get();

    auto timer = RunLoopTimer::create(absoluteTimeGetCurrent(), 0,
                                      [](RunLoopTimer&, void* info) { ++fromInfo<std::atomic<int>>(info); },
                                      {asInfo(&fired)});
    loop->addTimer(timer, kRunLoopDefaultMode);
    EXPECT_FALSE(loop->isCurrent());
    bool currentInside = false;
    // The body runs on this thread, which counts as the loop's current thread for that time. The
    // single pass inside fires the timer that is already due.
    EXPECT_TRUE(loop->runAsStandIn([&] {
        currentInside = loop->isCurrent();
        (void)loop->runInMode(kRunLoopDefaultMode, 0, ReturnAfterSourceHandled::No);
    }));
    EXPECT_TRUE(currentInside);
    EXPECT_FALSE(loop->isCurrent()) << "the stand-in gives the loop back";
    EXPECT_EQ(fired, 1);

    ownerMayRun = true;
    // Without this wait the second attempt could come before the owner's run had begun, and would
    // then be allowed.
    while (!ownerRunning)
        std::this_thread::yield();
    bool ran = false;
    EXPECT_FALSE(loop->runAsStandIn([&] { ran = true; })) << "the owner is running it";
    // A refusal must skip the body altogether, not just return false after running it.
    EXPECT_FALSE(ran);
    // The owner uses this function's locals by reference, so it has to end before they do.
    owner.join();
}

} // namespace
