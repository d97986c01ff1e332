// SPDX-License-Identifier: MIT
// The second binary format against the plainest work on the same tree: copying its encoded bytes, and
// nlohmann::json's CBOR writer and reader on an equivalent JSON tree.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"

namespace {

// A record-like tree: 16 entries, each a dictionary with a name, a 16-byte blob, ten numbers and a
// nested dictionary of three numbers. About the shape of a device record with its attributes.
constexpr int kEntries = 16;
// Both tree builders loop to this count, so a change here keeps the two trees equivalent.
constexpr int kNumbers = 10;

// Adopts the reference that the create call hands over, so the wrapper's release balances it and
// no extra retain is needed.
tn::Retained<TnStringRef> string(const std::string& text) {
    return tn::Retained<TnStringRef>::adopt(TnStringCreateWithCString(text.c_str()));
}

// Takes the key before the value, while the library call takes the value first. The key string is
// a temporary released when the statement ends, so this relies on the dictionary holding its own
// reference.
void set(TnDictionaryRef dictionary, const std::string& key, TnTypeRef value) {
    TnDictionarySetObjectForKey(dictionary, value, string(key).get());
}

// Builds the library's tree bottom up, with each child released by its wrapper at the end of its
// scope and kept alive by its container alone. Keys, values and nesting must match makeJSONTree(),
// or the two formats would be timed on different work.
tn::Retained<TnDictionaryRef> makeTree() {
    auto root = tn::Retained<TnDictionaryRef>::adopt(TnDictionaryCreate());
    for (int e = 0; e < kEntries; ++e) {
        auto entry = tn::Retained<TnDictionaryRef>::adopt(TnDictionaryCreate());
        set(entry.get(), "name", string("entry number " + std::to_string(e)).get());
        uint8_t blob[16];
        // Entry e holds the bytes e * 16 to e * 16 + 15, so entry 15 ends at 255 and no two
        // entries share a blob. With more than 16 entries the cast would wrap and blobs would
        // repeat.
        for (int b = 0; b < 16; ++b)
            blob[b] = static_cast<uint8_t>(e * 16 + b);
        auto data = tn::Retained<TnDataRef>::adopt(TnDataCreateWithBytes(blob, sizeof blob));
        set(entry.get(), "blob", data.get());
        auto numbers = tn::Retained<TnArrayRef>::adopt(TnArrayCreate());
        for (int n = 0; n < kNumbers; ++n) {
            // Entry 3 gets 1.5, 2.5 and so on up to 10.5, created as doubles, whereas the position
            // numbers below are 32-bit integers.
            auto number = tn::Retained<TnNumberRef>::adopt(TnNumberCreateWithDouble(e * 0.5 + n));
            TnArrayAppendValue(numbers.get(), number.get());
        }
        set(entry.get(), "values", numbers.get());
        auto nested = tn::Retained<TnDictionaryRef>::adopt(TnDictionaryCreate());
        for (const char* key : {"x", "y", "z"}) {
            auto number = tn::Retained<TnNumberRef>::adopt(TnNumberCreateWithInt32(e));
            set(nested.get(), key, number.get());
        }
        set(entry.get(), "position", nested.get());
        set(root.get(), "entry" + std::to_string(e), entry.get());
    }
    return root;
}

// The JSON counterpart of makeTree(), which must be changed along with it.
nlohmann::json makeJSONTree() {
    nlohmann::json root = nlohmann::json::object();
    for (int e = 0; e < kEntries; ++e) {
        nlohmann::json entry = nlohmann::json::object();
        entry["name"] = "entry number " + std::to_string(e);
        std::vector<uint8_t> blob(16);
        for (int b = 0; b < 16; ++b)
            blob[b] = static_cast<uint8_t>(e * 16 + b);
        // The binary wrapper makes CBOR write a byte string; a plain vector would become an array
        // of sixteen numbers.
        entry["blob"] = nlohmann::json::binary(blob);
        nlohmann::json numbers = nlohmann::json::array();
        for (int n = 0; n < kNumbers; ++n)
            numbers.push_back(e * 0.5 + n);
        entry["values"] = numbers;
        // A braced list in which every element is a pair starting with a string becomes a JSON
        // object, not an array of arrays.
        entry["position"] = {{"x", e}, {"y", e}, {"z", e}};
        root["entry" + std::to_string(e)] = entry;
    }
    return root;
}

struct Fixture {
    tn::Retained<TnDictionaryRef> tree;
    tn::Retained<TnDataRef> encoded;
    nlohmann::json json;
    std::vector<uint8_t> cbor;
};

// Builds all inputs once, on the first call. Each benchmark calls this before its timed loop, so
// the construction is not measured. The runtime is initialized before any library object is made,
// and the CBOR bytes come from the same JSON tree that the encoder benchmark writes.
const Fixture& fixture() {
    static const Fixture s_fixture = [] {
        TnRuntimeInitialize();
        Fixture f;
        f.tree = makeTree();
        f.encoded = tn::Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(f.tree.get()));
        f.json = makeJSONTree();
        f.cbor = nlohmann::json::to_cbor(f.json);
        return f;
    }();
    return s_fixture;
}

// Shared by both baselines: a memcpy of the encoded stream gives the cost of merely moving that
// many bytes.
void copyEncodedBytes(benchmark::State& state) {
    const Fixture& f = fixture();
    const uint32_t length = TnDataGetLength(f.encoded.get());
    std::vector<uint8_t> out(length);
    for (auto _ : state) {
        memcpy(out.data(), TnDataGetBytes(f.encoded.get()), length);
        // Exposing the buffer and then clobbering memory makes the compiler treat each copy as
        // observed, so it cannot drop the repeated memcpy.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_EncodeTree(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        TnDataRef data = TnCoderCopyEncodedDataWithRootObject(f.tree.get());
        benchmark::DoNotOptimize(data);
        // Every pass creates a new data object, so its release is timed too, just as the CBOR loop
        // pays for destroying its vector.
        TnRelease(data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * TnDataGetLength(f.encoded.get()));
    // Reports the encoded size beside the same counter of the CBOR run, so speed can be read
    // together with stream length.
    state.counters["stream_bytes"] = TnDataGetLength(f.encoded.get());
}
BENCHMARK(BM_EncodeTree);

void BM_EncodeTree_Baseline(benchmark::State& state) {
    copyEncodedBytes(state);
}
BENCHMARK(BM_EncodeTree_Baseline);

void BM_EncodeTree_Cbor(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        std::vector<uint8_t> cbor = nlohmann::json::to_cbor(f.json);
        benchmark::DoNotOptimize(cbor.data());
    }
    state.counters["stream_bytes"] = static_cast<double>(f.cbor.size());
}
BENCHMARK(BM_EncodeTree_Cbor);

// Rebuilds the whole tree from the encoded bytes on each pass and releases it inside the timed
// loop, so teardown counts as well.
void BM_DecodeTree(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        TnTypeRef tree = TnCoderCopyDecodedObjectFromData(f.encoded.get());
        benchmark::DoNotOptimize(tree);
        TnRelease(tree);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * TnDataGetLength(f.encoded.get()));
}
BENCHMARK(BM_DecodeTree);

void BM_DecodeTree_Baseline(benchmark::State& state) {
    copyEncodedBytes(state);
}
BENCHMARK(BM_DecodeTree_Baseline);

void BM_DecodeTree_Cbor(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        // The parsed tree is destroyed at the end of each pass, which puts its teardown in the
        // measured time as in BM_DecodeTree.
        nlohmann::json tree = nlohmann::json::from_cbor(f.cbor);
        benchmark::DoNotOptimize(tree);
    }
}
BENCHMARK(BM_DecodeTree_Cbor);

} // namespace
