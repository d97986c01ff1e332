// SPDX-License-Identifier: MIT
// File watches: every way a file changes is reported once per burst; other files in its folder are not.
#include "Linux/FileWatch.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

constexpr double kLatency = 0.1;

struct WatchCase {
    const char* name;
    bool fileAtStart;
    // Changes the file; runFor(seconds) runs the watch's loop in between, so events arrive in batches.
    std::function<void(const fs::path& file, const std::function<void(double)>& runFor)> change;
    int expectedReports;
};

class FileWatchChanges : public ::testing::TestWithParam<WatchCase> {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tn-watch-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
    }
    void TearDown() override { fs::remove_all(m_folder); }
    fs::path m_folder;
};

void write(const fs::path& path, const char* text) {
    std::ofstream(path) << text;
}

TEST_P(FileWatchChanges, ReportsOncePerBurstOnTheLoop) {
    const WatchCase& c = GetParam();
    const fs::path file = m_folder / "watched.plist";
    if (c.fileAtStart)
        write(file, "before");
    // On a thread of its own, so the watch reports on a fresh loop.
    std::thread([&] {
        int reports = 0;
        auto watch = tn::FileWatch::create(
            file.string(), kLatency, [](void* info) { ++*static_cast<int*>(info); }, &reports);
        ASSERT_NE(watch, nullptr);
        auto loop = tn::RunLoop::current();
        const auto runFor = [&](double seconds) {
            const tn::AbsoluteTime end = tn::absoluteTimeGetCurrent() + seconds;
            while (tn::absoluteTimeGetCurrent() < end)
                loop->runInMode(tn::kRunLoopDefaultMode, end - tn::absoluteTimeGetCurrent(),
                                tn::ReturnAfterSourceHandled::No);
        };
        c.change(file, runFor);
        // Long enough for a report to pass its latency and for a wrong second report to show.
        runFor(6 * kLatency);
        EXPECT_EQ(reports, c.expectedReports);
    }).join();
}

const WatchCase kWatchCases[] = {
    {"WrittenRepeatedlyWithinTheLatency", true,
     [](const fs::path& file, const auto& runFor) {
         for (int i = 0; i < 4; ++i) {
             write(file, "again");
             runFor(kLatency / 8);
         }
     },
     1},
    {"TwoBurstsApart", true,
     [](const fs::path& file, const auto& runFor) {
         write(file, "first");
         runFor(3 * kLatency);
         write(file, "second");
     },
     2},
    {"ReplacedByRename", true,
     [](const fs::path& file, const auto&) {
         write(file.string() + ".tmp", "new");
         fs::rename(file.string() + ".tmp", file);
     },
     1},
    {"CreatedAfterTheWatchBegan", false, [](const fs::path& file, const auto&) { write(file, "new"); }, 1},
    {"Deleted", true, [](const fs::path& file, const auto&) { fs::remove(file); }, 1},
    {"OtherFilesInTheFolderAreNotReported", true,
     [](const fs::path& file, const auto&) {
         write(file.parent_path() / "other.plist", "x");
         write(file.string() + ".bak", "x");
     },
     0},
};

INSTANTIATE_TEST_SUITE_P(Changes, FileWatchChanges, ::testing::ValuesIn(kWatchCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(FileWatch, AFolderThatDoesNotExistCannotBeWatched) {
    EXPECT_EQ(tn::FileWatch::create(
                  "/nonexistent/folder/file.plist", kLatency, [](void*) {}, nullptr),
              nullptr);
    EXPECT_EQ(tn::FileWatch::create(
                  "/tmp/", kLatency, [](void*) {}, nullptr),
              nullptr)
        << "no file name";
}

} // namespace
