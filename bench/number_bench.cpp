// SPDX-License-Identifier: MIT
// Numbers and data on their hot paths, each beside the plainest code doing the same work.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnRuntime.h>

namespace {

struct PlainNumber {
    int32_t type;
    uint64_t bits;
};

const bool s_initialized = [] {
    TnRuntimeInitialize();
    return true;
}();

void BM_NumberCreateRelease(benchmark::State& state) {
    int32_t value = 0;
    for (auto _ : state) {
        TnNumberRef number = TnNumberCreateWithInt32(++value);
        benchmark::DoNotOptimize(number);
        TnRelease(number);
    }
}
BENCHMARK(BM_NumberCreateRelease);

// The same heap round trip without the runtime: one zeroed block in, filled, freed.
void BM_NumberCreateRelease_Baseline(benchmark::State& state) {
    int32_t value = 0;
    for (auto _ : state) {
        auto* number = static_cast<PlainNumber*>(calloc(1, sizeof(PlainNumber) + 16));
        number->type = 4;
        number->bits = static_cast<uint64_t>(++value);
        benchmark::DoNotOptimize(number);
        free(number);
    }
}
BENCHMARK(BM_NumberCreateRelease_Baseline);

void BM_NumberHashDouble(benchmark::State& state) {
    TnNumberRef number = TnNumberCreateWithDouble(5.0);
    for (auto _ : state)
        benchmark::DoNotOptimize(TnHash(number));
    TnRelease(number);
}
BENCHMARK(BM_NumberHashDouble);

// The byte hash of the stored 8 bytes alone, which the canonical form adds a whole-number check to.
void BM_NumberHashDouble_Baseline(benchmark::State& state) {
    const double value = 5.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&value);
        benchmark::DoNotOptimize(TnHashBytes(&value, sizeof value));
    }
}
BENCHMARK(BM_NumberHashDouble_Baseline);

void BM_NumberCompareMixed(benchmark::State& state) {
    TnNumberRef integer = TnNumberCreateWithInt32(5);
    TnNumberRef floating = TnNumberCreateWithDouble(5.0);
    for (auto _ : state)
        benchmark::DoNotOptimize(TnCompareObjects(integer, floating));
    TnRelease(integer);
    TnRelease(floating);
}
BENCHMARK(BM_NumberCompareMixed);

void BM_NumberCompareMixed_Baseline(benchmark::State& state) {
    int32_t integer = 5;
    double floating = 5.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&integer);
        benchmark::DoNotOptimize(&floating);
        benchmark::DoNotOptimize(static_cast<double>(integer) < floating);
    }
}
BENCHMARK(BM_NumberCompareMixed_Baseline);

// Builds a 64 KiB payload from 64-byte pieces, as an encoder does.
void BM_DataAppend(benchmark::State& state) {
    const std::vector<uint8_t> piece(64, 0x5A);
    for (auto _ : state) {
        TnDataRef data = TnDataCreate();
        for (int i = 0; i < 1024; ++i)
            TnDataAppendBytes(data, piece.data(), static_cast<uint32_t>(piece.size()));
        benchmark::DoNotOptimize(TnDataGetBytes(data));
        TnRelease(data);
    }
}
BENCHMARK(BM_DataAppend);

void BM_DataAppend_Baseline(benchmark::State& state) {
    const std::vector<uint8_t> piece(64, 0x5A);
    for (auto _ : state) {
        std::vector<uint8_t> data;
        data.reserve(256);
        for (int i = 0; i < 1024; ++i)
            data.insert(data.end(), piece.begin(), piece.end());
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(BM_DataAppend_Baseline);

} // namespace
