// SPDX-License-Identifier: MIT
// Logging costs: a filtered-out trace call beside an empty call, and file lines beside fprintf+fflush.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <TenvarDevice/TnLog.h>
#include <TenvarDevice/TnRuntime.h>

namespace {

// Logging on at the warning level, into a scratch folder. The system log's copy on stderr goes to
// /dev/null, so the file write is what is measured beside its baseline (the syslog call stays in).
struct Initialised {
    std::string folder;
    Initialised() {
        char pattern[] = "/tmp/tn-log-bench-XXXXXX";
        folder = mkdtemp(pattern) ? pattern : "/tmp";
        setenv("XDG_STATE_HOME", folder.c_str(), 1);
        setenv("TND_CONFIG", "/nonexistent/tndd.plist", 1);
        setenv("TnEnableLogging", "1", 1);
        setenv("TnLogLevel", "3", 1);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDERR_FILENO);
        TnRuntimeInitialize();
    }
    // The lines written add up to megabytes; the open log file may go with its folder.
    ~Initialised() { std::filesystem::remove_all(folder); }
} s_initialised;

__attribute__((noinline)) void emptyCall(const char* format, int value) {
    benchmark::DoNotOptimize(format);
    benchmark::DoNotOptimize(value);
}

void BM_FilteredLogRuntime(benchmark::State& state) {
    int i = 0;
    for (auto _ : state)
        TnLogRuntime("BM_FilteredLogRuntime - value %d\n", ++i);
}
BENCHMARK(BM_FilteredLogRuntime);

// The least a call through the exported interface can cost: one out-of-line call that does nothing.
void BM_FilteredLogRuntime_Baseline(benchmark::State& state) {
    int i = 0;
    for (auto _ : state)
        emptyCall("BM_FilteredLogRuntime - value %d\n", ++i);
}
BENCHMARK(BM_FilteredLogRuntime_Baseline);

void BM_LogLineToFile(benchmark::State& state) {
    int i = 0;
    for (auto _ : state)
        TnLogWarning("BM_LogLineToFile - a warning line of ordinary length, number %d\n", ++i);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineToFile);

// The same line with its stamp, written and flushed with stdio alone.
void BM_LogLineToFile_Baseline(benchmark::State& state) {
    FILE* file = fopen((s_initialised.folder + "/baseline.log").c_str(), "ae");
    int i = 0;
    for (auto _ : state) {
        char stamp[64];
        const time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        strftime(stamp, sizeof stamp, "[%Y-%m-%d-%H%M%S] ", &local);
        fprintf(file, "%sBM_LogLineToFile - a warning line of ordinary length, number %d\n", stamp, ++i);
        fflush(file);
    }
    fclose(file);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineToFile_Baseline);

} // namespace
