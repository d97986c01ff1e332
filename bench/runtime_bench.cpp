// SPDX-License-Identifier: MIT
// Retain + release of a runtime object beside a bare increment + decrement of a counter.
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnRuntime.h>

#include <benchmark/benchmark.h>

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

} // namespace
