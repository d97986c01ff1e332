// SPDX-License-Identifier: MIT
// Collections against the standard containers doing the same work: array appends against
// std::vector push_back.
#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnRuntime.h>
#include <benchmark/benchmark.h>
#include <vector>

namespace {

constexpr int kAppendCount = 1000000;

TnRuntimeClassDefinition s_elementClass = {0,       "BenchElementRef", sizeof(TnRuntimeBase),
                                           nullptr, nullptr,           nullptr,
                                           nullptr, nullptr,           nullptr,
                                           nullptr, nullptr,           nullptr,
                                           nullptr};

// One million distinct objects, made once for every benchmark of the program.
const std::vector<TnTypeRef>& elements() {
    static const std::vector<TnTypeRef> s_elements = [] {
        TnRuntimeInitialize();
        (void)TnRuntimeRegisterClass(&s_elementClass); // the table has room: checked by the creations
        std::vector<TnTypeRef> made;
        made.reserve(kAppendCount);
        for (int i = 0; i < kAppendCount; ++i)
            made.push_back(TnRuntimeCreateInstanceWithTypeID(s_elementClass.typeID));
        return made;
    }();
    return s_elements;
}

// Appends every object to a new array, then releases the array (and with it each reference).
void BM_ArrayAppend(benchmark::State& state) {
    const std::vector<TnTypeRef>& objects = elements();
    for (auto _ : state) {
        TnArrayRef array = TnArrayCreate();
        for (TnTypeRef object : objects)
            TnArrayAppendValue(array, object);
        benchmark::DoNotOptimize(TnArrayGetCount(array));
        TnRelease(array);
    }
    state.SetItemsProcessed(state.iterations() * kAppendCount);
}
BENCHMARK(BM_ArrayAppend)->Unit(benchmark::kMillisecond);

void BM_ArrayAppend_Baseline(benchmark::State& state) {
    const std::vector<TnTypeRef>& objects = elements();
    for (auto _ : state) {
        std::vector<const void*> vector;
        for (TnTypeRef object : objects)
            vector.push_back(object);
        benchmark::DoNotOptimize(vector.data());
    }
    state.SetItemsProcessed(state.iterations() * kAppendCount);
}
BENCHMARK(BM_ArrayAppend_Baseline)->Unit(benchmark::kMillisecond);

} // namespace
