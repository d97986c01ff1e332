// SPDX-License-Identifier: MIT
// The simulated instrument through the real service and the tnd tool: every mode, and every injected
// fault arriving at the user as the documented exit code and a message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ServiceProcess.h"

namespace {

using json = nlohmann::json;

struct ToolRun {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs tnd to completion with its output in temporary files.
ToolRun tnd(uint16_t port, std::vector<std::string> args) {
    char outPath[] = "/tmp/tnd-sim-test-out-XXXXXX";
    char errPath[] = "/tmp/tnd-sim-test-err-XXXXXX";
    const int outFd = mkstemp(outPath);
    const int errFd = mkstemp(errPath);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    const std::string program = std::string(TN_BUILD_DIR) + "/tools/tnd";
    args.insert(args.begin(), {"--port", std::to_string(port), "--timeout", "5"});
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    ToolRun result;
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(outFd);
    close(errFd);
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    unlink(outPath);
    unlink(errPath);
    return result;
}

class SimThroughTnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(m_service.port(), 0);
        ASSERT_TRUE(m_sim.start(std::string(TN_BUILD_DIR) + "/tools/tnd-sim",
                                {"--port", std::to_string(m_service.port()), "--calibration-seconds", "0.1",
                                 "--measure-seconds", "0", "--unplug-seconds", "1.5"}));
        ASSERT_NE(m_sim.readLine().find("/sim/spectro1"), std::string::npos);
        ToolRun arrived = tnd(m_service.port(), {"watch", "--count", "1"});
        ASSERT_EQ(arrived.status, 0) << arrived.err;
        ASSERT_EQ(tnd(m_service.port(), {"calibrate"}).status, 0);
    }
    ToolRun run(std::vector<std::string> args) { return tnd(m_service.port(), std::move(args)); }

    tn::test::ServiceProcess m_service;
    tn::test::ChildProcess m_sim;
};

TEST_F(SimThroughTnd, EveryModeMeasures) {
    struct Row {
        const char* mode;
        size_t measurements;
        std::vector<std::string> spaces;
    };
    const Row rows[] = {
        {"SingleReflectance", 1, {"Spectral", "XYZ", "Lab", "yxY", "sRGB"}},
        {"SingleEmission", 1, {"Spectral", "XYZ", "yxY"}},
        {"SingleAmbientLight", 1, {"Spectral", "XYZ", "yxY", "LUX"}},
        {"ScanningReflectance", 24, {"Spectral", "XYZ", "Lab", "yxY", "sRGB"}},
    };
    for (const Row& row : rows) {
        ToolRun measured = run({"measure", "--mode", row.mode, "--json"});
        ASSERT_EQ(measured.status, 0) << row.mode << ": " << measured.err;
        std::istringstream lines(measured.out);
        std::string line;
        size_t count = 0;
        while (std::getline(lines, line)) {
            if (line.empty())
                continue;
            const json m = json::parse(line);
            EXPECT_EQ(m["mode"], row.mode);
            std::vector<std::string> spaces;
            for (const json& color : m["colors"])
                spaces.push_back(color["space"]);
            EXPECT_EQ(spaces, row.spaces) << row.mode;
            ++count;
        }
        EXPECT_EQ(count, row.measurements) << row.mode;
    }
}

TEST_F(SimThroughTnd, TwoClientsMeasuringAtOnceEachGetTheirOwnAnswer) {
    // Two client processes with different patches in flight at the same time.
    ToolRun first, second;
    std::thread a([&] { first = run({"measure", "--mode", "ScanningReflectance", "--json"}); });
    std::thread b([&] { second = run({"measure", "--mode", "ScanningReflectance", "--csv"}); });
    a.join();
    b.join();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    // Each got a whole answer in its own format: 24 JSON lines, a header and 24 CSV rows.
    EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 24) << first.out.substr(0, 200);
    EXPECT_EQ(std::count(second.out.begin(), second.out.end(), '\n'), 25) << second.out.substr(0, 200);
    EXPECT_EQ(first.out.front(), '{');
}

TEST_F(SimThroughTnd, InjectedFaultsReachTheUserAsExitCodesAndMessages) {
    struct Row {
        const char* fault;
        int measureStatus;
        const char* message;
    };
    const Row rows[] = {
        {"busy", 6, "busy"},
        {"misread", 6, "could not be read"},
        {"needs-calibration", 6, "not calibrated"},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(run({"send", "SimFault", std::string("fault=") + row.fault}).status, 0) << row.fault;
        ToolRun measured = run({"measure"});
        EXPECT_EQ(measured.status, row.measureStatus) << row.fault << ": " << measured.err;
        EXPECT_NE(measured.err.find(row.message), std::string::npos) << row.fault << ": " << measured.err;
        ASSERT_EQ(run({"calibrate"}).status, 0);
    }
}

TEST_F(SimThroughTnd, AnUnpluggedInstrumentLeavesAndComesBack) {
    ASSERT_EQ(run({"send", "SimFault", "fault=unplug"}).status, 0);
    // It leaves the list for the unplug time (1.5 s here), then is listed again.
    bool away = false, back = false;
    for (int i = 0; i < 100 && !back; ++i) {
        const bool listed = run({"list"}).out.find("/sim/spectro1") != std::string::npos;
        away = away || !listed;
        back = away && listed;
        usleep(50000);
    }
    EXPECT_TRUE(away);
    EXPECT_TRUE(back);
}

TEST_F(SimThroughTnd, ACrashedDriverIsReportedNotWaitedFor) {
    ToolRun crashed = run({"send", "SimFault", "fault=crash"});
    // The driver exits without answering: the service answers "driver gone", a device error.
    EXPECT_EQ(crashed.status, 6) << crashed.err;
    EXPECT_NE(crashed.err.find("-2004"), std::string::npos) << crashed.err;
    ToolRun after = run({"measure", "--device", "/sim/spectro1"});
    EXPECT_EQ(after.status, 4) << after.err;
}

} // namespace
