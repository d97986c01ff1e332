// SPDX-License-Identifier: MIT
// A realistic command response (24 patches, each a 36-value spectral colour, Lab and XYZ) through the
// second binary format, against copying the same bytes and against nlohmann::json's CBOR on an
// equivalent tree.
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnDeviceConstants.h>
#include <TenvarDevice/TnMeasurement.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/BinaryCoder2Format.h"
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "bench/ScanningChart.h"

namespace {

// glibc hands a freed heap top back to the kernel past a threshold that moves with the sizes freed, so
// whether a loop that builds and drops a large tree faults all its pages in again on every round
// depends on where its blocks happen to lie: the same code measured 400 or 630 us from one build to the
// next. The thresholds are pinned for the whole program, so every contender runs on a heap that keeps
// its pages, and runs compare the code.
const bool s_heapPinned = [] {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    return true;
}();

// The chart of a scanning instrument's answer: kPatches patches of spectral, Lab and XYZ colours.
using namespace tn::bench::chart;
tn::Retained<TnMeasurementSetRef> makeSet() {
    return makeChart(kPatches);
}

tn::Retained<TnDeviceCommandResponseRef> makeResponse(TnMeasurementSetRef set) {
    auto command = tn::Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(kTnDeviceCommandMeasure));
    TnDeviceCommandSetDeviceName(command.get(), string("Spectro TX1").get());
    TnDeviceCommandSetDevicePath(command.get(), string("usb:1-2.3").get());
    auto response =
        tn::Retained<TnDeviceCommandResponseRef>::adopt(TnDeviceCommandResponseCreate(command.get()));
    TnDeviceCommandResponseSetMessage(response.get(), string("OK").get());
    TnDeviceCommandResponseSetMeasurementSet(response.get(), set);
    return response;
}

nlohmann::json makeJSONResponse() {
    nlohmann::json measurements = nlohmann::json::array();
    for (int p = 0; p < kPatches; ++p) {
        nlohmann::json colours = nlohmann::json::array();
        for (const ColourShape& shape : kColours) {
            nlohmann::json values = nlohmann::json::array();
            for (int i = 0; i < shape.count; ++i)
                values.push_back(valueText(sampleValue(p, i)));
            nlohmann::json attributes = shape.count == kSpectralValues
                                            ? nlohmann::json{{"Range", "380,730,10"}}
                                            : nlohmann::json{{"Ill", "D50"}, {"Obs", "2"}};
            colours.push_back({{"attributes", attributes}, {"colorspace", shape.space}, {"values", values}});
        }
        measurements.push_back(
            {{"mode", "SingleReflectance"}, {"name", "Patch " + std::to_string(p)}, {"ctypes", colours}});
    }
    nlohmann::json command = {
        {"receipt", {{"ticket", "6F9619FF-8B86-4011-B42D-00C04FC964FF"}, {"source", "app"}, {"pid", "42"}}},
        {"cmdName", "Measure"},
        {"deviceName", "Spectro TX1"},
        {"arguments", {{"DevicePath", "usb:1-2.3"}}},
        {"timestamp", 1700000000.5}};
    return {{"cmd", command},
            {"msg", "OK"},
            {"data", {{"name", "Chart"}, {"measurements", measurements}}},
            {"code", 0},
            {"timestamp", 1700000001.25}};
}

struct Fixture {
    tn::Retained<TnMeasurementSetRef> set;
    tn::Retained<TnDeviceCommandResponseRef> response;
    tn::Retained<TnDataRef> encoded;
    tn::Retained<TnDataRef> encodedSet; // the stream the response carries
    tn::binary2::ByteSpan setBytes() const {
        return {static_cast<const std::byte*>(TnDataGetBytes(encodedSet.get())),
                TnDataGetLength(encodedSet.get())};
    }
    nlohmann::json json;
    std::vector<uint8_t> cbor;
};

const Fixture& fixture() {
    static const Fixture s_fixture = [] {
        TnRuntimeInitialize();
        Fixture f;
        f.set = makeSet();
        f.response = makeResponse(f.set.get());
        f.encoded = tn::Retained<TnDataRef>::adopt(
            TnCoderCopyEncodedDataWithRootObjectAndType(f.response.get(), kTnCoderFormatBinary2));
        f.encodedSet = tn::Retained<TnDataRef>::adopt(
            TnCoderCopyEncodedDataWithRootObjectAndType(f.set.get(), kTnCoderFormatBinary2));
        f.json = makeJSONResponse();
        f.cbor = nlohmann::json::to_cbor(f.json);
        return f;
    }();
    return s_fixture;
}

// Every benchmark counts the bytes of the second-format stream, so the rates read as time ratios.
void countBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            TnDataGetLength(fixture().encoded.get()));
    state.counters["cbor_bytes"] = static_cast<double>(fixture().cbor.size());
}

void copyEncodedBytes(benchmark::State& state) {
    const Fixture& f = fixture();
    const uint32_t length = TnDataGetLength(f.encoded.get());
    std::vector<uint8_t> out(length);
    for (auto _ : state) {
        memcpy(out.data(), TnDataGetBytes(f.encoded.get()), length);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    countBytes(state);
}

// A driver's work: the set goes into the response's data, then the response is encoded.
void BM_EncodeResponse(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        TnDeviceCommandResponseSetMeasurementSet(f.response.get(), f.set.get());
        TnDataRef data = TnCoderCopyEncodedDataWithRootObjectAndType(f.response.get(), kTnCoderFormatBinary2);
        benchmark::DoNotOptimize(data);
        TnRelease(data);
    }
    countBytes(state);
}
BENCHMARK(BM_EncodeResponse);

void BM_EncodeResponse_Baseline(benchmark::State& state) {
    copyEncodedBytes(state);
}
BENCHMARK(BM_EncodeResponse_Baseline);

void BM_EncodeResponse_Cbor(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        std::vector<uint8_t> cbor = nlohmann::json::to_cbor(f.json);
        benchmark::DoNotOptimize(cbor.data());
    }
    countBytes(state);
}
BENCHMARK(BM_EncodeResponse_Cbor);

// An application's work: the response is decoded, then its measurement set.
void BM_DecodeResponse(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        TnTypeRef response = TnCoderCopyDecodedObjectFromData(f.encoded.get());
        TnMeasurementSetRef set =
            TnDeviceCommandResponseCopyMeasurementSet(tn::as<TnDeviceCommandResponseRef>(response));
        benchmark::DoNotOptimize(set);
        TnRelease(set);
        TnRelease(response);
    }
    countBytes(state);
}
BENCHMARK(BM_DecodeResponse);

void BM_DecodeResponse_Baseline(benchmark::State& state) {
    copyEncodedBytes(state);
}
BENCHMARK(BM_DecodeResponse_Baseline);

void BM_DecodeResponse_Cbor(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        nlohmann::json tree = nlohmann::json::from_cbor(f.cbor);
        benchmark::DoNotOptimize(tree);
    }
    countBytes(state);
}
BENCHMARK(BM_DecodeResponse_Cbor);

// A floor for any decoder that makes these objects: creating and releasing as many runtime objects
// (empty strings, the most common kind here) as the set's stream holds object entries, with nothing
// read or filled in.
void BM_DecodeFloor_ObjectsOnly(benchmark::State& state) {
    const Fixture& f = fixture();
    const tn::binary2::ByteSpan bytes = f.setBytes();
    const auto uuid = tn::binary2::readStreamUUID(bytes);
    size_t objects = 0;
    for (size_t offset = 0; uuid && offset < bytes.size(); ++offset) {
        auto header = tn::binary2::decodeEntryHeader(bytes, offset, *uuid);
        objects += header && header->code == static_cast<uint32_t>(tn::binary2::EntryCode::Object);
    }
    std::vector<TnStringRef> made(objects);
    for (auto _ : state) {
        for (TnStringRef& string : made)
            string = TnStringCreate();
        benchmark::DoNotOptimize(made.data());
        for (TnStringRef string : made)
            TnRelease(string);
    }
    state.counters["objects"] = static_cast<double>(objects);
    countBytes(state);
}
BENCHMARK(BM_DecodeFloor_ObjectsOnly);

// The decode's phases, for finding where its time goes: indexing the set's stream, and decoding the set
// alone (the response's own fields and its copy of the set's bytes left out).
void BM_DecodePhase_IndexSet(benchmark::State& state) {
    const Fixture& f = fixture();
    const tn::binary2::ByteSpan bytes = f.setBytes();
    for (auto _ : state) {
        auto index = tn::binary2::StreamIndex::build(bytes);
        benchmark::DoNotOptimize(index);
    }
    countBytes(state);
}
BENCHMARK(BM_DecodePhase_IndexSet);

void BM_DecodePhase_Set(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        TnTypeRef set = TnCoderCopyDecodedObjectFromData(f.encodedSet.get());
        benchmark::DoNotOptimize(set);
        TnRelease(set);
    }
    countBytes(state);
}
BENCHMARK(BM_DecodePhase_Set);

} // namespace
