// SPDX-License-Identifier: MIT
// JSON parser and writer against RapidJSON and nlohmann::json on the same measurement documents.
#include <TenvarDevice/JSON.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <malloc.h>
#include <map>
#include <string>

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

constexpr size_t kMegabyte = 1024 * 1024;

// A document like the ones the library carries: a device list and measurement sets whose
// measurements hold colour values and 31-band spectra, numbers written with six decimals.
std::string makeDocument(size_t minimumSize) {
    std::string text = "{\"devices\":[";
    char buffer[160];
    for (int device = 0; device < 8; ++device) {
        std::snprintf(
            buffer, sizeof buffer,
            "%s{\"name\":\"Tenvar i%d\",\"path\":\"usb/1-%d\",\"serial\":%d,\"locked\":%s,\"owner\":null}",
            device ? "," : "", device, device, 100000 + device * 7, device % 2 ? "true" : "false");
        text += buffer;
    }
    text += "],\"measurementSets\":[";
    unsigned state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % 1000000;
    };
    for (int set = 0; text.size() < minimumSize; ++set) {
        std::snprintf(
            buffer, sizeof buffer,
            "%s{\"device\":\"Tenvar i%d\",\"receipt\":\"5F0C%08X-1A2B-4C3D\",\"illuminant\":\"D50\","
            "\"observer\":2,\"measurements\":[",
            set ? "," : "", set % 8, set);
        text += buffer;
        for (int patch = 0; patch < 4; ++patch) {
            std::snprintf(
                buffer, sizeof buffer,
                "%s{\"name\":\"Patch %d\",\"Lab\":[%u.%06u,-%u.%06u,%u.%06u],\"spectral\":{\"start\":380,"
                "\"step\":10,\"values\":[",
                patch ? "," : "", patch, next() % 100, next(), next() % 100, next(), next() % 100, next());
            text += buffer;
            for (int band = 0; band < 31; ++band) {
                std::snprintf(buffer, sizeof buffer, "%s0.%06u", band ? "," : "", next());
                text += buffer;
            }
            text += "]}}";
        }
        text += "]}";
    }
    text += "]}";
    return text;
}

const std::string& document(int64_t megabytes) {
    static std::map<int64_t, std::string> documents;
    auto found = documents.find(megabytes);
    if (found == documents.end())
        found = documents.emplace(megabytes, makeDocument(static_cast<size_t>(megabytes) * kMegabyte)).first;
    return found->second;
}

void finish(benchmark::State& state, const std::string& text) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Parse(benchmark::State& state) {
    const std::string& text = document(state.range(0));
    for (auto _ : state) {
        JSONParser parser;
        JSONValue value;
        if (!parser.jsonValueFromString(text, value))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(value);
    }
    finish(state, text);
}

void BM_Parse_BaselineRapidJSON(benchmark::State& state) {
    const std::string& text = document(state.range(0));
    for (auto _ : state) {
        rapidjson::Document value;
        value.Parse(text.data(), text.size());
        if (value.HasParseError())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(value);
    }
    finish(state, text);
}

void BM_Parse_BaselineNlohmann(benchmark::State& state) {
    const std::string& text = document(state.range(0));
    for (auto _ : state) {
        nlohmann::json value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    finish(state, text);
}

// Writing is measured against the size of the source document, so the rates compare times for
// the same tree although each library formats numbers its own way.
void BM_Write(benchmark::State& state) {
    const std::string& text = document(state.range(0));
    JSONValue value;
    JSONParser parser;
    if (!parser.jsonValueFromString(text, value))
        state.SkipWithError("parse failed");
    for (auto _ : state) {
        std::string out;
        JSONWriter writer;
        writer.pretty = false;
        if (!writer.jsonStringFromValue(value, out))
            state.SkipWithError("write failed");
        benchmark::DoNotOptimize(out);
    }
    finish(state, text);
}

void BM_Write_BaselineRapidJSON(benchmark::State& state) {
    const std::string& text = document(state.range(0));
    rapidjson::Document value;
    value.Parse(text.data(), text.size());
    for (auto _ : state) {
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer> writer(out);
        value.Accept(writer);
        benchmark::DoNotOptimize(out.GetString());
    }
    finish(state, text);
}

void BM_Write_BaselineNlohmann(benchmark::State& state) {
    const std::string& text = document(state.range(0));
    const nlohmann::json value = nlohmann::json::parse(text);
    for (auto _ : state) {
        std::string out = value.dump();
        benchmark::DoNotOptimize(out);
    }
    finish(state, text);
}

} // namespace

BENCHMARK(BM_Parse)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse_BaselineRapidJSON)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse_BaselineNlohmann)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write_BaselineRapidJSON)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write_BaselineNlohmann)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);
