// SPDX-License-Identifier: MIT
// What each hop of a command's round trip spends on the messages themselves: a command and its
// response coded to wire bytes and back, beside copying the same number of bytes twice (the least a
// hop does: write its output, take its input).
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/AutoreleasePool.h"
#include "Shared/Retained.h"

namespace {

using tn::Retained;

// On first use, not from a static constructor: the library's own globals may not be built yet then.
void initialise() {
    static const bool s_done = (TnRuntimeInitialize(), true);
    (void)s_done;
}

Retained<TnStringRef> text(const char* value) {
    return Retained<TnStringRef>::adopt(TnStringCreateWithCString(value));
}

// A command as a client sends it to a device: name, device name and path, the "Device" argument.
Retained<TnDeviceCommandRef> makeCommand() {
    initialise();
    auto command = Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(text("BenchEcho").get()));
    TnDeviceCommandSetDeviceName(command.get(), text("Tenvar Bench Echo").get());
    TnDeviceCommandSetDevicePath(command.get(), text("/bench/echo").get());
    TnDeviceCommandSetArgument(command.get(), text("Device").get(), text("Tenvar Bench Echo").get());
    return command;
}

// The driver's answer to it: code and message.
Retained<TnDeviceCommandResponseRef> makeResponse() {
    auto response =
        Retained<TnDeviceCommandResponseRef>::adopt(TnDeviceCommandResponseCreate(makeCommand().get()));
    TnDeviceCommandResponseSetCode(response.get(), 0);
    TnDeviceCommandResponseSetMessage(response.get(), text("ok").get());
    return response;
}

void encodeDecode(benchmark::State& state, TnTypeRef object) {
    size_t bytes = 0;
    for (auto _ : state) {
        tn::AutoreleasePool pool;
        TnDataRef data = TnCoderCopyEncodedDataWithRootObject(object);
        bytes = TnDataGetLength(data);
        TnTypeRef decoded = TnCoderCopyDecodedObjectFromData(data);
        benchmark::DoNotOptimize(decoded);
        TnRelease(decoded);
        TnRelease(data);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

// The same byte count written into a fresh buffer and copied out of it again.
void copyTwice(benchmark::State& state, TnTypeRef object) {
    auto data = Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(object));
    const size_t bytes = TnDataGetLength(data.get());
    const auto* begin = static_cast<const unsigned char*>(TnDataGetBytes(data.get()));
    const std::vector<unsigned char> source(begin, begin + bytes);
    for (auto _ : state) {
        std::vector<unsigned char> wire(source);
        benchmark::DoNotOptimize(wire.data());
        std::vector<unsigned char> taken(wire);
        benchmark::DoNotOptimize(taken.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_CommandCoding(benchmark::State& state) {
    encodeDecode(state, makeCommand().get());
}
BENCHMARK(BM_CommandCoding);
void BM_CommandCoding_Baseline(benchmark::State& state) {
    copyTwice(state, makeCommand().get());
}
BENCHMARK(BM_CommandCoding_Baseline);

void BM_ResponseCoding(benchmark::State& state) {
    encodeDecode(state, makeResponse().get());
}
BENCHMARK(BM_ResponseCoding);
void BM_ResponseCoding_Baseline(benchmark::State& state) {
    copyTwice(state, makeResponse().get());
}
BENCHMARK(BM_ResponseCoding_Baseline);

} // namespace
