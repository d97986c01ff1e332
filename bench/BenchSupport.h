// SPDX-License-Identifier: MIT
// Small helpers shared by the service benchmark programs: clocks, percentiles and the result lines
// that bench/service-bench reads ("RESULT <key> <value>").
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace tn::bench {

inline double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The value below which the given fraction of the samples lie (nearest rank); 0 for no samples.
inline double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    size_t rank = static_cast<size_t>(fraction * static_cast<double>(samples.size()));
    return samples[std::min(rank, samples.size() - 1)];
}

inline void result(const char* key, double value) {
    printf("RESULT %s %.3f\n", key, value);
    fflush(stdout);
}

// Latencies in microseconds as p50/p99/max result lines under a common prefix.
inline void latencyResults(const std::string& prefix, const std::vector<double>& microseconds) {
    result((prefix + "_p50_us").c_str(), percentile(microseconds, 0.50));
    result((prefix + "_p99_us").c_str(), percentile(microseconds, 0.99));
    result((prefix + "_max_us").c_str(), percentile(microseconds, 1.0));
}

[[noreturn]] inline void fail(const char* program, const std::string& why) {
    fprintf(stderr, "%s: %s\n", program, why.c_str());
    exit(1);
}

// The value after "--name" in argv, or the fallback.
inline std::string option(int argc, char** argv, const char* name, const std::string& fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == name)
            return argv[i + 1];
    }
    return fallback;
}

inline long optionInt(int argc, char** argv, const char* name, long fallback) {
    return std::stol(option(argc, argv, name, std::to_string(fallback)));
}

} // namespace tn::bench
