// SPDX-License-Identifier: MIT
// A Google Benchmark reporter that, after the usual table, prints each measured figure beside its
// baseline from the same run as a ratio with its direction in words, with min/median/max over the
// repetitions. A program lists its pairs and calls runWithRatios from its own main.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace tn::bench {

struct RatioPair {
    const char* subject;  // benchmark name of the figure
    const char* baseline; // benchmark name of what it is compared with
    const char* label;    // what the baseline is, in words ("an inline std::atomic pair")
};

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    explicit RatioReporter(std::vector<RatioPair> pairs) : m_pairs(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                m_times[run.run_name.function_name].push_back(
                    run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit));
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        bool header = false;
        for (const RatioPair& pair : m_pairs) {
            const auto subject = m_times.find(pair.subject);
            const auto baseline = m_times.find(pair.baseline);
            if (subject == m_times.end() || baseline == m_times.end())
                continue; // filtered out on the command line
            if (!header) {
                printf("\nRatios (each repetition's figure over its baseline's; min / median / max):\n");
                header = true;
            }
            // Repetitions of all benchmarks are interleaved, so figure and baseline saw the same spread
            // of machine load; the i-th of each are paired.
            const size_t n = std::min(subject->second.size(), baseline->second.size());
            std::vector<double> ratios;
            for (size_t i = 0; i < n; ++i)
                ratios.push_back(subject->second[i] / baseline->second[i]);
            printf("  %s: %s (times %s / %s / %s; baseline %s / %s / %s)\n", pair.subject,
                   words(median(ratios), pair.label).c_str(), fmt(min(subject->second)).c_str(),
                   fmt(median(subject->second)).c_str(), fmt(max(subject->second)).c_str(),
                   fmt(min(baseline->second)).c_str(), fmt(median(baseline->second)).c_str(),
                   fmt(max(baseline->second)).c_str());
            printf("      ratio min %.2f, median %.2f, max %.2f over %zu repetitions\n", min(ratios),
                   median(ratios), max(ratios), n);
        }
        fflush(stdout);
    }

    // "1.35x slower than X" or "1.20x faster than X" for a time ratio (figure over baseline).
    static std::string words(double ratio, const char* label) {
        char text[256];
        if (ratio >= 1.0)
            snprintf(text, sizeof text, "%.2fx slower than %s", ratio, label);
        else
            snprintf(text, sizeof text, "%.2fx faster than %s", ratio > 0 ? 1.0 / ratio : 0.0, label);
        return text;
    }

  private:
    static double min(const std::vector<double>& v) {
        return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
    }
    static double max(const std::vector<double>& v) {
        return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    }
    static double median(std::vector<double> v) {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        const size_t mid = v.size() / 2;
        return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
    }
    std::string fmt(double nanoseconds) const {
        char text[64];
        if (nanoseconds >= 1e6)
            snprintf(text, sizeof text, "%.2f ms", nanoseconds / 1e6);
        else if (nanoseconds >= 1e3)
            snprintf(text, sizeof text, "%.2f us", nanoseconds / 1e3);
        else
            snprintf(text, sizeof text, "%.2f ns", nanoseconds);
        return text;
    }

    std::vector<RatioPair> m_pairs;
    std::map<std::string, std::vector<double>> m_times; // real time per iteration, in ns, per repetition
};

// Runs the registered benchmarks with five interleaved repetitions unless the command line asks for
// other ones, then prints the ratios.
inline int runWithRatios(int argc, char** argv, std::vector<RatioPair> pairs) {
    std::vector<char*> args(argv, argv + argc);
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (int i = 1; i < argc; ++i)
        given = given || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!given) {
        args.insert(args.begin() + 1, interleave);
        args.insert(args.begin() + 1, repetitions);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace tn::bench
