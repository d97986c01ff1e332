// SPDX-License-Identifier: MIT
// The measurement store's throughput in SQLite and PostgreSQL: 100,000 measurements in one session
// in one transaction, measurements committed one by one (as `tnd measure --record` and `tnd chart` do),
// and history queries over the 100,000. Each figure is min/median/max of five runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/PostgresServer.h"
#include "tools/store/MeasurementStore.h"

using namespace tn::store;

namespace {

// Reads the steady clock, so a wall clock change can't distort a figure. The value has no meaning
// by itself; callers subtract two of them.
double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Builds one row. Apart from the time stamp, only the patch index and a slight shift of the
// spectrum depend on i.
Measurement sample(int64_t session, int i) {
    Measurement m;
    m.sessionId = session;
    m.taken = currentTimeISO8601();
    m.deviceName = "Tenvar SimSpectro 1";
    m.devicePath = "/sim/spectro1";
    m.deviceSerial = "SIM-0001";
    m.mode = "SingleReflectance";
    m.illuminant = "D65";
    m.observer = "2";
    // Cycles through 1 to 24: i = 0 gives 1, i = 23 gives 24, i = 24 gives 1 again. Patch 13
    // therefore takes every 24th row.
    m.patchIndex = i % 24 + 1;
    m.patchName = "patch";
    // 380 to 730 in steps of 10 is (730 - 380) / 10 + 1 = 36 values, which the loop bound below
    // has to match.
    Spectrum s{380, 730, 10, {}};
    // The shift by i keeps the spectra of a batch different from each other. At i = 99,999 it is
    // just under 0.01, the step from one value to the next.
    for (int k = 0; k < 36; ++k)
        s.values.push_back(0.05 + 0.01 * k + i * 1e-7);
    m.spectrum = s;
    m.xyz = std::array<double, 3>{20.1, 21.2, 22.3};
    m.lab = std::array<double, 3>{53.2, -1.1, 2.2};
    m.srgb = std::array<int, 3>{120, 121, 122};
    return m;
}

// Each complete run appends one value to every vector, so after five runs each holds five.
struct Figures {
    std::vector<double> bulkPerSecond, commitMicroseconds, queryAllMilliseconds, queryPatchMilliseconds;
};

// Takes the values by copy because sorting reorders them. Needs at least one value; with five,
// index 2 is the median.
void line(const char* what, std::vector<double> values, const char* unit) {
    std::sort(values.begin(), values.end());
    printf("  %-44s min %10.1f  median %10.1f  max %10.1f %s\n", what, values.front(),
           values[values.size() / 2], values.back(), unit);
}

// Does one run against the store at the location: bulk insert, single commits, then the two
// queries, which rely on the rows written before them. False makes main exit with status 1 before
// it prints this backend's figures.
bool runOnce(const std::string& location, Figures& f) {
    std::string error;
    auto store = MeasurementStore::open(location, &error);
    if (!store) {
        fprintf(stderr, "tn-bench-store: %s\n", error.c_str());
        return false;
    }
    Session session;
    session.name = "bench";
    session.kind = "measure";
    const auto created = store->createSession(session, &error);
    // The batch is complete before the clock starts, so building the rows is not part of the bulk
    // figure. In the commit loop further down, building each row is inside the timed span.
    std::vector<Measurement> batch;
    for (int i = 0; i < 100000; ++i)
        batch.push_back(sample(created->id, i));
    double start = seconds();
    if (!store->addAll(batch, &error)) {
        fprintf(stderr, "tn-bench-store: %s\n", error.c_str());
        return false;
    }
    f.bulkPerSecond.push_back(100000 / (seconds() - start));

    constexpr int kCommits = 1000;
    start = seconds();
    for (int i = 0; i < kCommits; ++i)
        store->add(sample(created->id, i), &error);
    // Average per commit: 0.5 s for 1,000 commits gives 500 us.
    f.commitMicroseconds.push_back((seconds() - start) / kCommits * 1e6);

    MeasurementFilter all;
    all.sessionId = created->id;
    start = seconds();
    const auto everything = store->measurements(all, &error);
    f.queryAllMilliseconds.push_back((seconds() - start) * 1e3);
    MeasurementFilter patch = all;
    patch.patchIndex = 13;
    start = seconds();
    const auto one = store->measurements(patch, &error);
    f.queryPatchMilliseconds.push_back((seconds() - start) * 1e3);
    // The session must now hold 100,000 + 1,000 rows, so the bulk insert and the single commits
    // are both checked by the count. The patch query only has to find something.
    return everything && everything->size() == 100000 + kCommits && one && !one->empty();
}

} // namespace

int main() {
    namespace fs = std::filesystem;
    // The process id in the name keeps two benchmarks running at the same time out of each other's
    // files.
    const fs::path folder = fs::temp_directory_path() / ("tn-bench-store-" + std::to_string(getpid()));
    fs::create_directories(folder);
    auto& server = tn::test::PostgresServer::shared();
    struct Backend {
        const char* name;
        // Maps a run number to a store of its own, so no run starts with the rows of the one
        // before. It is called before runOnce, which keeps the preparation out of the timings.
        std::function<std::string(int)> location;
    } backends[] = {
        {"SQLite (WAL)",
         [&](int run) { return (folder / ("run" + std::to_string(run) + ".sqlite")).string(); }},
        {"PostgreSQL 15 (local socket)",
         [&](int run) {
             const std::string name = "bench" + std::to_string(run);
             // Each -c is sent as a command of its own, which matters because PostgreSQL refuses
             // CREATE DATABASE inside a transaction block. The raised message level hides the
             // notice DROP gives when the database does not exist.
             system(("psql -q '" + server.address() +
                     "' -c 'SET client_min_messages = warning' -c 'DROP DATABASE IF EXISTS " + name +
                     "' -c 'CREATE DATABASE " + name + "' >/dev/null")
                        .c_str());
             return server.address(name);
         }},
    };
    for (const Backend& backend : backends) {
        // rfind with position 0 tests for a prefix. Without a server the backend is reported as
        // skipped, and this does not change the exit status.
        if (std::string(backend.name).rfind("PostgreSQL", 0) == 0 && !server.available()) {
            printf("%s: skipped (%s)\n", backend.name, server.why().c_str());
            continue;
        }
        Figures f;
        for (int run = 0; run < 5; ++run) {
            if (!runOnce(backend.location(run), f))
                return 1;
        }
        printf("%s\n", backend.name);
        line("100,000 measurements in one transaction", f.bulkPerSecond, "per second");
        line("one measurement committed on its own", f.commitMicroseconds, "us");
        line("history of the session (101,000 rows)", f.queryAllMilliseconds, "ms");
        line("history of one patch (about 4,200 rows)", f.queryPatchMilliseconds, "ms");
    }
    fs::remove_all(folder);
    return 0;
}
