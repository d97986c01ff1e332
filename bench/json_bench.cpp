// SPDX-License-Identifier: MIT
// JSON parser and writer against RapidJSON and nlohmann::json on the same measurement documents:
// time per document and peak heap per parsed document, each contender beside the others in the
// same run. A small driver rather than Google Benchmark, so that every repetition times all three
// back to back and each ratio compares times taken moments apart on this shared machine.
//
//   json_bench [--repetitions N] [--seconds S]   (defaults 7 and 0.2 s per sample)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <TenvarDevice/JSON.h>

// ---- Heap accounting: every allocation of the program, the library's and the baselines' alike,
// passes through these, which count the bytes in use and their peak while s_counting is set (only
// around the heap measurements, so the timings run on the plain allocator).

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<bool> s_counting{false};
std::atomic<long long> s_inUse{0};
std::atomic<long long> s_peak{0};

void counted(void* block) {
    if (!block || !s_counting.load(std::memory_order_relaxed))
        return;
    const long long now = s_inUse.fetch_add(static_cast<long long>(malloc_usable_size(block))) +
                          static_cast<long long>(malloc_usable_size(block));
    long long peak = s_peak.load();
    while (now > peak && !s_peak.compare_exchange_weak(peak, now)) {
    }
}

void uncounted(void* block) {
    if (block && s_counting.load(std::memory_order_relaxed))
        s_inUse.fetch_sub(static_cast<long long>(malloc_usable_size(block)));
}

} // namespace

extern "C" {
void* malloc(size_t size) {
    void* block = __libc_malloc(size);
    counted(block);
    return block;
}
void* calloc(size_t count, size_t size) {
    void* block = __libc_calloc(count, size);
    counted(block);
    return block;
}
void* realloc(void* block, size_t size) {
    uncounted(block);
    void* moved = __libc_realloc(block, size);
    // A failed realloc leaves the old block in place.
    counted(moved ? moved : (size ? block : nullptr));
    return moved;
}
void free(void* block) {
    uncounted(block);
    __libc_free(block);
}
void* memalign(size_t alignment, size_t size) {
    void* block = __libc_memalign(alignment, size);
    counted(block);
    return block;
}
void* aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    void* block = __libc_memalign(alignment, size);
    if (!block)
        return ENOMEM;
    counted(block);
    *out = block;
    return 0;
}
}

namespace {

// glibc hands a freed heap top back to the kernel past a threshold that moves with the sizes freed, so
// whether a loop that builds and drops a large tree faults all its pages in again on every round
// depends on where its blocks happen to lie. The thresholds are pinned for the whole program, so every
// contender runs on a heap that keeps its pages, and runs compare the code.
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

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "json_bench: %s\n", what);
    std::exit(1);
}

// ---- The contenders: parse the text into a tree and drop it; write a tree parsed beforehand.

void parseOurs(const std::string& text) {
    JSONParser parser;
    JSONValue value;
    if (!parser.jsonValueFromString(text, value))
        fail("our parse failed");
}

void parseRapidJSON(const std::string& text) {
    rapidjson::Document value;
    value.Parse(text.data(), text.size());
    if (value.HasParseError())
        fail("RapidJSON's parse failed");
}

void parseNlohmann(const std::string& text) {
    nlohmann::json value = nlohmann::json::parse(text);
    if (!value.is_object())
        fail("nlohmann's parse failed");
}

struct Trees {
    JSONValue ours;
    rapidjson::Document rapid;
    nlohmann::json other;
};

size_t s_sink = 0;

void writeOurs(const Trees& trees) {
    std::string out;
    JSONWriter writer;
    writer.pretty = false;
    if (!writer.jsonStringFromValue(trees.ours, out))
        fail("our write failed");
    s_sink += out.size();
}

void writeRapidJSON(const Trees& trees) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    trees.rapid.Accept(writer);
    s_sink += out.GetSize();
}

void writeNlohmann(const Trees& trees) {
    s_sink += trees.other.dump().size();
}

// ---- Timing.

double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds per call, over as many calls as fill `budget` (at least one).
double timePerCall(const std::function<void()>& call, double budget) {
    call(); // warm: pages faulted in, caches filled
    size_t calls = 0;
    const double start = secondsNow();
    double elapsed = 0;
    do {
        call();
        ++calls;
        elapsed = secondsNow() - start;
    } while (elapsed < budget);
    return elapsed / static_cast<double>(calls);
}

struct Spread {
    double min, median, max;
};

Spread spreadOf(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples.front(), samples[samples.size() / 2], samples.back()};
}

// "2.41x slower" or "1.30x faster": the ratio of our time to the baseline's, in words.
std::string inWords(double ours, double baseline) {
    char text[64];
    if (ours >= baseline)
        std::snprintf(text, sizeof text, "%.2fx slower", ours / baseline);
    else
        std::snprintf(text, sizeof text, "%.2fx faster", baseline / ours);
    return text;
}

const char* const kNames[3] = {"ours", "RapidJSON", "nlohmann"};

// Times the three contenders `repetitions` times, back to back in a rotating order, and prints
// their times and our time's ratio to each baseline, per repetition paired.
void compare(const char* what, const std::function<void()> (&calls)[3], int repetitions, double budget) {
    std::vector<double> times[3];
    std::vector<double> ratios[2];
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        double sample[3];
        for (int turn = 0; turn < 3; ++turn) {
            const int contender = (turn + repetition) % 3;
            sample[contender] = timePerCall(calls[contender], budget);
        }
        for (int contender = 0; contender < 3; ++contender)
            times[contender].push_back(sample[contender]);
        ratios[0].push_back(sample[0] / sample[1]);
        ratios[1].push_back(sample[0] / sample[2]);
    }
    std::printf("%s (ms per document, min / median / max of %d):\n", what, repetitions);
    for (int contender = 0; contender < 3; ++contender) {
        const Spread spread = spreadOf(times[contender]);
        std::printf("  %-10s %9.3f / %9.3f / %9.3f\n", kNames[contender], spread.min * 1e3,
                    spread.median * 1e3, spread.max * 1e3);
    }
    for (int baseline = 1; baseline < 3; ++baseline) {
        // Our time over the baseline's, paired within each repetition.
        const Spread ratio = spreadOf(ratios[baseline - 1]);
        std::printf("  ours %s than %s (median; repetitions from %s to %s)\n",
                    inWords(ratio.median, 1.0).c_str(), kNames[baseline], inWords(ratio.min, 1.0).c_str(),
                    inWords(ratio.max, 1.0).c_str());
    }
}

// Peak heap while parsing, and heap the parsed tree keeps, in bytes above what was in use before.
struct HeapUse {
    long long peak;
    long long kept;
};

template <typename Parse> HeapUse heapOfParse(Parse parse) {
    s_counting.store(true);
    const long long before = s_inUse.load();
    s_peak.store(before);
    auto tree = parse();
    HeapUse use{s_peak.load() - before, s_inUse.load() - before};
    tree.reset();
    s_counting.store(false);
    return use;
}

void compareHeap(const char* what, const std::string& text) {
    const HeapUse uses[3] = {
        heapOfParse([&] {
            auto value = std::make_unique<JSONValue>();
            JSONParser parser;
            if (!parser.jsonValueFromString(text, *value))
                fail("our parse failed");
            return value;
        }),
        heapOfParse([&] {
            auto value = std::make_unique<rapidjson::Document>();
            value->Parse(text.data(), text.size());
            return value;
        }),
        heapOfParse([&] { return std::make_unique<nlohmann::json>(nlohmann::json::parse(text)); }),
    };
    std::printf("%s, heap (MB; the text is %.1f MB):\n", what, static_cast<double>(text.size()) / kMegabyte);
    for (int contender = 0; contender < 3; ++contender)
        std::printf("  %-10s peak while parsing %8.1f, kept by the tree %8.1f\n", kNames[contender],
                    static_cast<double>(uses[contender].peak) / kMegabyte,
                    static_cast<double>(uses[contender].kept) / kMegabyte);
    for (int baseline = 1; baseline < 3; ++baseline) {
        const double ratio = static_cast<double>(uses[0].peak) / static_cast<double>(uses[baseline].peak);
        char words[64];
        if (ratio >= 1)
            std::snprintf(words, sizeof words, "%.2fx more than", ratio);
        else
            std::snprintf(words, sizeof words, "%.2fx less than", 1 / ratio);
        std::printf("  our peak %s %s's\n", words, kNames[baseline]);
    }
}

double optionValue(int argc, char** argv, const char* name, double fallback) {
    for (int index = 1; index + 1 < argc; ++index) {
        if (std::strcmp(argv[index], name) == 0)
            return std::atof(argv[index + 1]);
    }
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    const int repetitions = std::max(1, static_cast<int>(optionValue(argc, argv, "--repetitions", 7)));
    const double budget = optionValue(argc, argv, "--seconds", 0.2);
    (void)s_heapPinned;
    for (const size_t megabytes : {size_t{1}, size_t{20}}) {
        const std::string text = makeDocument(megabytes * kMegabyte);
        char what[64];
        std::snprintf(what, sizeof what, "parse %zu MB", megabytes);
        const std::function<void()> parses[3] = {[&] { parseOurs(text); }, [&] { parseRapidJSON(text); },
                                                 [&] { parseNlohmann(text); }};
        compare(what, parses, repetitions, budget);
        compareHeap(what, text);

        Trees trees;
        if (!JSONValue::fromJSONString(text, trees.ours))
            fail("our parse failed");
        trees.rapid.Parse(text.data(), text.size());
        trees.other = nlohmann::json::parse(text);
        std::snprintf(what, sizeof what, "write %zu MB", megabytes);
        const std::function<void()> writes[3] = {[&] { writeOurs(trees); }, [&] { writeRapidJSON(trees); },
                                                 [&] { writeNlohmann(trees); }};
        compare(what, writes, repetitions, budget);
        std::printf("\n");
    }
    return s_sink == 0;
}
