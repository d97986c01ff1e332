// SPDX-License-Identifier: MIT
// Retain + release of a runtime object beside a bare increment + decrement of a counter.
#include <atomic>

#include <benchmark/benchmark.h>

#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnRuntime.h>
#include "bench/BenchRatio.h"

namespace {

struct Initialised {
    Initialised() { TnRuntimeInitialize(); }
} s_initialised;

void BM_RetainRelease(benchmark::State& state) {
    TnAutoreleasePoolRef obj = TnAutoreleasePoolCreate();
    for (auto _ : state) {
        TnRetain(obj);
        TnRelease(obj);
        benchmark::DoNotOptimize(obj);
    }
    TnRelease(obj);
}
BENCHMARK(BM_RetainRelease);

// The baseline does the same memory traffic the plainest way: a counter in a heap object, bumped and
// dropped through a pointer the optimiser cannot see through.
void BM_RetainRelease_Baseline(benchmark::State& state) {
    auto* counter = new uint32_t(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(counter);
        ++*counter;
        benchmark::ClobberMemory();
        --*counter;
        benchmark::ClobberMemory();
    }
    delete counter;
}
BENCHMARK(BM_RetainRelease_Baseline);

// A second baseline: the same counter behind two out-of-line calls, which is the least any exported
// retain/release pair can cost.
__attribute__((noinline)) void bumpCounter(uint32_t* counter) {
    ++*counter;
    benchmark::ClobberMemory();
}
__attribute__((noinline)) void dropCounter(uint32_t* counter) {
    --*counter;
    benchmark::ClobberMemory();
}

void BM_RetainRelease_BaselineCalls(benchmark::State& state) {
    auto* counter = new uint32_t(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(counter);
        bumpCounter(counter);
        dropCounter(counter);
    }
    delete counter;
}
BENCHMARK(BM_RetainRelease_BaselineCalls);

// The aim for thread-safe counts: the same pair of atomic operations a retain and a release must make
// (relaxed increment, acquire-release decrement), inline, on a counter in a heap object.
void BM_RetainRelease_BaselineAtomic(benchmark::State& state) {
    auto* counter = new std::atomic<uint32_t>(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(counter);
        counter->fetch_add(1, std::memory_order_relaxed);
        benchmark::DoNotOptimize(counter->fetch_sub(1, std::memory_order_acq_rel));
    }
    delete counter;
}
BENCHMARK(BM_RetainRelease_BaselineAtomic);

} // namespace

int main(int argc, char** argv) {
    return tn::bench::runWithRatios(
        argc, argv,
        {{"BM_RetainRelease", "BM_RetainRelease_BaselineAtomic",
          "an inline std::atomic increment and decrement pair"},
         {"BM_RetainRelease", "BM_RetainRelease_Baseline", "a plain inline counter pair"},
         {"BM_RetainRelease", "BM_RetainRelease_BaselineCalls", "a plain counter pair behind two calls"}});
}
