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
#include "support/ToolRun.h"

namespace {

using json = nlohmann::json;

using tn::test::ToolRun;
using tn::test::tnd;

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
