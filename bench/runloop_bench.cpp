// SPDX-License-Identifier: MIT
// Cross-thread wake latency: signal a source on one thread, its callback on the sleeping loop's
// thread; beside a bare eventfd+epoll ping-pong and, when available, libuv's uv_async_send.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include <TenvarDevice/RunLoop.h>

#ifdef TN_HAVE_LIBUV
#include <uv.h>
#endif

namespace {

int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the two threads share: the loop thread says when it is about to sleep, and stamps the wake.
struct PingPong {
    std::atomic<bool> sleeping{false};
    std::atomic<int64_t> wokenAt{0};
    std::atomic<bool> quit{false};
};

// Waits for the loop to go to sleep, wakes it through wake() and records the latency of each wake
// as the iteration's time; reports the median and the 99th percentile in microseconds.
template <typename Wake> void measure(benchmark::State& state, PingPong& shared, Wake wake) {
    std::vector<int64_t> samples;
    for (auto _ : state) {
        while (!shared.sleeping.load(std::memory_order_acquire)) {
        }
        shared.sleeping.store(false, std::memory_order_relaxed);
        shared.wokenAt.store(0, std::memory_order_relaxed);
        const int64_t start = nowNanoseconds();
        wake();
        int64_t woken;
        while ((woken = shared.wokenAt.load(std::memory_order_acquire)) == 0) {
        }
        samples.push_back(woken - start);
        state.SetIterationTime(static_cast<double>(woken - start) * 1e-9);
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["p50_us"] = samples[samples.size() / 2] * 1e-3;
        state.counters["p90_us"] = samples[samples.size() * 90 / 100] * 1e-3;
        state.counters["p99_us"] = samples[samples.size() * 99 / 100] * 1e-3;
    }
}

void BM_CrossThreadWake(benchmark::State& state) {
    PingPong shared;
    std::shared_ptr<tn::RunLoopSource> source;
    std::shared_ptr<tn::RunLoop> loop;
    std::atomic<bool> ready{false};
    std::thread loopThread([&] {
        loop = tn::RunLoop::current();
        source = tn::RunLoopSource::create(
            [](tn::RunLoopSource&, void* info) {
                static_cast<PingPong*>(info)->wokenAt.store(nowNanoseconds(), std::memory_order_release);
            },
            {&shared});
        auto beforeSleep = tn::RunLoopObserver::create(
            static_cast<uint32_t>(tn::RunLoopActivity::BeforeWaiting), tn::ObserverRepeats::Always, 0,
            [](tn::RunLoopObserver&, tn::RunLoopActivity, void* info) {
                static_cast<PingPong*>(info)->sleeping.store(true, std::memory_order_release);
            },
            {&shared});
        loop->addSource(source, tn::kRunLoopDefaultMode);
        loop->addObserver(beforeSleep, tn::kRunLoopDefaultMode);
        ready.store(true);
        loop->run();
        source->invalidate();
        beforeSleep->invalidate();
    });
    while (!ready.load()) {
    }
    measure(state, shared, [&] { source->signal(); });
    loop->stop();
    loopThread.join();
}
BENCHMARK(BM_CrossThreadWake)->UseManualTime();

// The plainest wake: write an eventfd that the other thread waits on with epoll_wait.
void BM_CrossThreadWake_Baseline(benchmark::State& state) {
    PingPong shared;
    const int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event registration{};
    registration.events = EPOLLIN;
    epoll_ctl(epoll, EPOLL_CTL_ADD, event, &registration);
    std::thread loopThread([&] {
        while (!shared.quit.load()) {
            shared.sleeping.store(true, std::memory_order_release);
            epoll_event ready;
            if (epoll_wait(epoll, &ready, 1, -1) == 1) {
                uint64_t counter;
                (void)!read(event, &counter, sizeof counter);
                shared.wokenAt.store(nowNanoseconds(), std::memory_order_release);
            }
        }
    });
    const uint64_t one = 1;
    measure(state, shared, [&] { (void)!write(event, &one, sizeof one); });
    shared.quit.store(true);
    (void)!write(event, &one, sizeof one);
    loopThread.join();
    close(epoll);
    close(event);
}
BENCHMARK(BM_CrossThreadWake_Baseline)->UseManualTime();

#ifdef TN_HAVE_LIBUV
// libuv's cross-thread wake: uv_async_send to a loop sleeping in uv_run; a prepare handle marks sleep.
void BM_CrossThreadWake_BaselineLibuv(benchmark::State& state) {
    PingPong shared;
    uv_loop_t uvLoop;
    uv_loop_init(&uvLoop);
    uv_async_t async;
    async.data = &shared;
    uv_async_init(&uvLoop, &async, [](uv_async_t* handle) {
        auto* pingPong = static_cast<PingPong*>(handle->data);
        pingPong->wokenAt.store(nowNanoseconds(), std::memory_order_release);
        if (pingPong->quit.load())
            uv_stop(handle->loop);
    });
    uv_prepare_t prepare;
    prepare.data = &shared;
    uv_prepare_init(&uvLoop, &prepare);
    uv_prepare_start(&prepare, [](uv_prepare_t* handle) {
        static_cast<PingPong*>(handle->data)->sleeping.store(true, std::memory_order_release);
    });
    std::thread loopThread([&] { uv_run(&uvLoop, UV_RUN_DEFAULT); });
    measure(state, shared, [&] { uv_async_send(&async); });
    shared.quit.store(true);
    uv_async_send(&async);
    loopThread.join();
    uv_close(reinterpret_cast<uv_handle_t*>(&async), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&prepare), nullptr);
    uv_run(&uvLoop, UV_RUN_DEFAULT);
    uv_loop_close(&uvLoop);
}
BENCHMARK(BM_CrossThreadWake_BaselineLibuv)->UseManualTime();
#endif

} // namespace
