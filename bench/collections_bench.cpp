// SPDX-License-Identifier: MIT
// Collections against the standard containers doing the same work: string-keyed dictionary
// insertions and lookups against std::unordered_map and GLib's GHashTable, array appends against
// std::vector push_back.
#include <benchmark/benchmark.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#ifdef TN_HAVE_GLIB
#include <glib.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchRatio.h"

namespace {

// Times the library's array and dictionary against standard and GLib containers fed with the same
// data. The inputs are built once, on first use, by elements() and keys(), which also initialize
// the runtime; each benchmark fetches them before its timed loop and only reads them. A benchmark
// and its baseline process the same number of items, so their times can be divided. main() hands
// the pairs to the ratio runner by name.
constexpr int kAppendCount = 1000000;
constexpr int kKeyCount = 100000;

// Describes a minimal class whose instances are no larger than TnRuntimeBase, so the array
// benchmark handles objects without payload. elements() registers this very object and then reads
// its typeID, so it has to stay in static storage.
TnRuntimeClassDefinition s_elementClass = {0,       "BenchElementRef", sizeof(TnRuntimeBase),
                                           nullptr, nullptr,           nullptr,
                                           nullptr, nullptr,           nullptr,
                                           nullptr, nullptr,           nullptr,
                                           nullptr};

// One million distinct objects, made once for every benchmark of the program.
const std::vector<TnTypeRef>& elements() {
    static const std::vector<TnTypeRef> s_elements = [] {
        // The order matters: the runtime is initialized, then the class is registered, and only
        // then is typeID read for the creations below.
        TnRuntimeInitialize();
        (void)TnRuntimeRegisterClass(&s_elementClass); // the table has room: checked by the creations
        std::vector<TnTypeRef> made;
        made.reserve(kAppendCount);
        // The vector holds plain references that are not released here, so the objects stay valid
        // for every later benchmark.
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
        // Using the count keeps the compiler from treating the appends as work without a result.
        benchmark::DoNotOptimize(TnArrayGetCount(array));
        TnRelease(array);
    }
    state.SetItemsProcessed(state.iterations() * kAppendCount);
}
BENCHMARK(BM_ArrayAppend)->Unit(benchmark::kMillisecond);

// Pushes the same pointers into a vector that starts empty and reserves nothing, so its repeated
// growth is part of the time. It stores bare pointers without touching reference counts, and the
// vector is freed inside the timed loop, as the array is.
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

// The texts "key0" to "key99999", twice as strings (the keys stored, and distinct equal ones to look
// up with) and twice as UTF-16 standard strings for the baseline.
struct Keys {
    std::vector<TnStringRef> stored;
    std::vector<TnStringRef> probes;
    std::vector<std::u16string> storedText;
    std::vector<std::u16string> probeText;
    std::vector<std::string> storedBytes; // the same texts as C strings, for GHashTable
    std::vector<std::string> probeBytes;
};

// Builds every form of the keys in one loop, so index i means the same text in all the vectors.
// The probes are separate objects with equal contents, so a lookup has to match by text and cannot
// rely on finding the same pointer.
const Keys& keys() {
    static const Keys s_keys = [] {
        TnRuntimeInitialize();
        Keys made;
        for (int i = 0; i < kKeyCount; ++i) {
            // The longest text, "key99999", needs 8 characters and a terminator, so 16 bytes leave
            // room to spare.
            char text[16];
            snprintf(text, sizeof text, "key%d", i);
            made.stored.push_back(TnStringCreateWithCString(text));
            made.probes.push_back(TnStringCreateWithCString(text));
            // The iterator range widens each char to one char16_t, which is correct because the
            // texts are plain ASCII.
            made.storedText.emplace_back(text, text + strlen(text));
            made.probeText.emplace_back(text, text + strlen(text));
            made.storedBytes.emplace_back(text);
            made.probeBytes.emplace_back(text);
        }
        return made;
    }();
    return s_keys;
}

// Fills a new dictionary (each key mapped to itself), looks every key up through an equal string,
// then releases the dictionary.
void BM_DictionaryInsertLookup(benchmark::State& state) {
    const Keys& k = keys();
    for (auto _ : state) {
        TnDictionaryRef dictionary = TnDictionaryCreate();
        for (TnStringRef key : k.stored)
            TnDictionarySetObjectForKey(dictionary, key, key);
        // Every probe equals a stored key, so this should reach 100000. It is not checked; it
        // gives the lookups a result that has to be computed.
        size_t found = 0;
        for (TnStringRef probe : k.probes)
            found += TnDictionaryGetObjectForKey(dictionary, probe) != nullptr;
        benchmark::DoNotOptimize(found);
        TnRelease(dictionary);
    }
    // One item here is an insertion plus a lookup, so the rate is not comparable with those of the
    // separate benchmarks below.
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_DictionaryInsertLookup)->Unit(benchmark::kMillisecond);

// Does the same fill and lookup with UTF-16 keys. emplace copies each key's text into the map, and
// the map is destroyed within the timed pass, matching the release of the dictionary.
void BM_DictionaryInsertLookup_Baseline(benchmark::State& state) {
    const Keys& k = keys();
    for (auto _ : state) {
        std::unordered_map<std::u16string, const void*> map;
        for (size_t i = 0; i < k.storedText.size(); ++i)
            map.emplace(k.storedText[i], k.stored[i]);
        size_t found = 0;
        for (const std::u16string& probe : k.probeText)
            found += map.find(probe) != map.end();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_DictionaryInsertLookup_Baseline)->Unit(benchmark::kMillisecond);

// Insertion and lookup apart, each beside GHashTable doing the same with g_str_hash and g_str_equal
// over the texts as C strings (GLib's own string-keyed table; it retains nothing).
void BM_DictionaryInsert(benchmark::State& state) {
    const Keys& k = keys();
    for (auto _ : state) {
        TnDictionaryRef dictionary = TnDictionaryCreate();
        for (TnStringRef key : k.stored)
            TnDictionarySetObjectForKey(dictionary, key, key);
        benchmark::DoNotOptimize(TnDictionaryGetCount(dictionary));
        // The release is kept out of the time, so only creation and insertion count. The pause
        // itself costs a little, which is negligible beside 100000 insertions per pass.
        state.PauseTiming();
        TnRelease(dictionary);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_DictionaryInsert)->Unit(benchmark::kMillisecond);

// Fills the dictionary once before the loop and releases it after, so only lookups are timed, all
// against the same unchanged table.
void BM_DictionaryLookup(benchmark::State& state) {
    const Keys& k = keys();
    TnDictionaryRef dictionary = TnDictionaryCreate();
    for (TnStringRef key : k.stored)
        TnDictionarySetObjectForKey(dictionary, key, key);
    for (auto _ : state) {
        size_t found = 0;
        for (TnStringRef probe : k.probes)
            found += TnDictionaryGetObjectForKey(dictionary, probe) != nullptr;
        benchmark::DoNotOptimize(found);
    }
    TnRelease(dictionary);
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_DictionaryLookup)->Unit(benchmark::kMillisecond);

#ifdef TN_HAVE_GLIB
// Mirrors BM_DictionaryInsert, including the untimed teardown.
void BM_DictionaryInsert_BaselineGHashTable(benchmark::State& state) {
    const Keys& k = keys();
    for (auto _ : state) {
        // A table made this way has no destroy functions and keeps only the pointers it is given.
        // They point into the strings held by keys(), which must therefore outlive the table;
        // destroying the table leaves the texts alone.
        GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
        for (const std::string& key : k.storedBytes)
            g_hash_table_insert(table, const_cast<char*>(key.c_str()), const_cast<char*>(key.c_str()));
        benchmark::DoNotOptimize(g_hash_table_size(table));
        state.PauseTiming();
        g_hash_table_destroy(table);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_DictionaryInsert_BaselineGHashTable)->Unit(benchmark::kMillisecond);

// Mirrors BM_DictionaryLookup: the table is filled before timing starts and destroyed after it
// ends.
void BM_DictionaryLookup_BaselineGHashTable(benchmark::State& state) {
    const Keys& k = keys();
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    for (const std::string& key : k.storedBytes)
        g_hash_table_insert(table, const_cast<char*>(key.c_str()), const_cast<char*>(key.c_str()));
    for (auto _ : state) {
        size_t found = 0;
        for (const std::string& probe : k.probeBytes)
            found += g_hash_table_lookup(table, probe.c_str()) != nullptr;
        benchmark::DoNotOptimize(found);
    }
    g_hash_table_destroy(table);
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_DictionaryLookup_BaselineGHashTable)->Unit(benchmark::kMillisecond);
#endif

} // namespace

// Each row gives a benchmark, its baseline and a description of the baseline. The names are plain
// strings that must match the registered functions, so renaming a benchmark means changing its row
// too; the compiler will not notice a mismatch.
int main(int argc, char** argv) {
    return tn::bench::runWithRatios(argc, argv,
                                    {{"BM_DictionaryInsert", "BM_DictionaryInsert_BaselineGHashTable",
                                      "GHashTable inserting the same keys"},
                                     {"BM_DictionaryLookup", "BM_DictionaryLookup_BaselineGHashTable",
                                      "GHashTable looking the same keys up"},
                                     {"BM_DictionaryInsertLookup", "BM_DictionaryInsertLookup_Baseline",
                                      "std::unordered_map filling and looking up"},
                                     {"BM_ArrayAppend", "BM_ArrayAppend_Baseline", "std::vector push_back"}});
}
