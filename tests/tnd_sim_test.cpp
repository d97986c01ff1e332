// SPDX-License-Identifier: MIT
// The simulated instrument through the real service and the tnd tool: every mode, and every injected
// fault arriving at the user as the documented exit code and a message.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ServiceProcess.h"
#include "support/ToolRun.h"

namespace {

using json = nlohmann::json;

using tn::test::slurp;
using tn::test::tnd;
using tn::test::ToolRun;

// Drives the tnd tool as separate processes against a live service and simulator, and judges each
// run by its exit status, output and error text. Tests share one of two setups: a fixture with
// fixed options and a calibrated instrument, or SimWith, where the test picks the simulator's
// options and calibrates if it needs to. In both, the service must have its port before the
// simulator starts, and the device must be known to the service before commands are sent.
// Simulated durations are chosen around the 5 s limit that tnd() puts on a run.
class SimThroughTnd : public ::testing::Test {
  protected:
    void SetUp() override {
        // The steps depend on each other, so each is an ASSERT: a fatal failure in SetUp makes
        // GoogleTest skip the test body, and the first broken step is reported instead of its
        // consequences.
        ASSERT_NE(m_service.port(), 0);
        ASSERT_TRUE(m_sim.start(std::string(TN_BUILD_DIR) + "/tools/tnd-sim",
                                {"--port", std::to_string(m_service.port()), "--calibration-seconds", "0.1",
                                 "--measure-seconds", "0", "--unplug-seconds", "1.5"}));
        ASSERT_NE(m_sim.readLine().find("/sim/spectro1"), std::string::npos);
        // The line read above comes from the simulator itself. The watch goes through the service,
        // so its success shows that the device is known there before the calibration is addressed
        // to it.
        ToolRun arrived = tnd(m_service.port(), {"watch", "--count", "1"});
        ASSERT_EQ(arrived.status, 0) << arrived.err;
        ASSERT_EQ(tnd(m_service.port(), {"calibrate"}).status, 0);
    }
    ToolRun run(std::vector<std::string> args) { return tnd(m_service.port(), std::move(args)); }

    // Members are destroyed in reverse order, so the simulator object goes first while the service
    // it is connected to still exists.
    tn::test::ServiceProcess m_service;
    tn::test::ChildProcess m_sim;
};

TEST_F(SimThroughTnd, EveryModeMeasures) {
    struct Row {
        const char* mode;
        size_t measurements;
        // Compared as a whole vector, so the order of the colour spaces counts as well as their
        // presence, and an extra space fails the row too.
        std::vector<std::string> spaces;
        const char* spectralUnit;
        const char* xyzUnit;
        bool lux;
    };
    const Row rows[] = {
        {"SingleReflectance",
         1,
         {"Spectral", "XYZ", "Lab", "yxY", "sRGB"},
         "reflectance factor",
         "relative (white Y = 100)",
         false},
        {"SingleEmission", 1, {"Spectral", "XYZ", "yxY"}, "W/(sr m2 nm)", "cd/m2", false},
        {"SingleAmbientLight", 1, {"Spectral", "XYZ", "yxY", "LUX"}, "W/(m2 nm)", "lux", true},
        {"ScanningReflectance",
         24,
         {"Spectral", "XYZ", "Lab", "yxY", "sRGB"},
         "reflectance factor",
         "relative (white Y = 100)",
         false},
    };
    for (const Row& row : rows) {
        ToolRun measured = run({"measure", "--mode", row.mode, "--json"});
        ASSERT_EQ(measured.status, 0) << row.mode << ": " << measured.err;
        // The output is one JSON document per line, so it is parsed line by line: a scan yields 24
        // documents, which a single parse of the whole text would reject.
        std::istringstream lines(measured.out);
        std::string line;
        size_t count = 0;
        while (std::getline(lines, line)) {
            if (line.empty())
                continue;
            const json m = json::parse(line);
            EXPECT_EQ(m["mode"], row.mode);
            std::vector<std::string> spaces;
            for (const json& color : m["colors"]) {
                spaces.push_back(color["space"]);
                // Units: spectra name their quantity and wavelengths; sRGB is three integers.
                if (color["space"] == "Spectral") {
                    EXPECT_EQ(color["unit"], row.spectralUnit) << row.mode;
                    // 380 to 730 nm in steps of 10 nm gives (730 - 380) / 10 + 1 = 36 bands.
                    EXPECT_EQ(color["wavelengths_nm"].size(), 36u);
                } else if (color["space"] == "XYZ") {
                    EXPECT_EQ(color["unit"], row.xyzUnit) << row.mode;
                } else if (color["space"] == "sRGB") {
                    ASSERT_EQ(color["values"].size(), 3u);
                    for (const json& channel : color["values"])
                        EXPECT_TRUE(channel.is_number_integer() && channel >= 0 && channel <= 255) << channel;
                }
            }
            EXPECT_EQ(spaces, row.spaces) << row.mode;
            // Illuminance is one named number.
            EXPECT_EQ(m.contains("lux"), row.lux) << line;
            if (row.lux) {
                EXPECT_NEAR(m["lux"].get<double>(), 500.0, 0.01);
            }
            ++count;
        }
        EXPECT_EQ(count, row.measurements) << row.mode;
    }
}

// Conditions asked of tnd give what the instrument itself gives when set to them, and leave its
// settings as they were.
TEST_F(SimThroughTnd, ConditionsComputedInTndAgreeWithTheInstrumentsOwn) {
    // Indexes the colours by space name so that the two measurements can be compared without
    // relying on their order. If a space occurred twice, the later entry would replace the earlier
    // one.
    auto spaces = [](const std::string& out) {
        std::map<std::string, json> byName;
        const json measurement = json::parse(out);
        for (const json& color : measurement["colors"])
            byName[color["space"].get<std::string>()] = color;
        return byName;
    };
    // The reference run: the instrument is set to D50 and 10 degrees and does the conversion
    // itself. The same patch, 13, is selected again for the second run, so the conditions are the
    // only difference between the two.
    for (const auto& setting :
         std::vector<std::vector<std::string>>{{"SpotIndex", "13"}, {"Ill", "D50"}, {"Obs", "10"}})
        ASSERT_EQ(run({"set", setting[0], setting[1]}).status, 0);
    const ToolRun own = run({"measure", "--json"});
    ASSERT_EQ(own.status, 0) << own.err;
    // The device now holds D65 and 2 degrees, both different from what the next command asks for.
    // Without that difference, the final check could not tell untouched settings from settings
    // that had been overwritten.
    for (const auto& setting :
         std::vector<std::vector<std::string>>{{"SpotIndex", "13"}, {"Ill", "D65"}, {"Obs", "2"}})
        ASSERT_EQ(run({"set", setting[0], setting[1]}).status, 0);
    // The process ID in the name keeps test processes running at the same time from sharing a
    // database.
    const std::string database =
        testing::TempDir() + "tnd_conditions_" + std::to_string(getpid()) + ".sqlite";
    const ToolRun computed =
        run({"measure", "--json", "--ill", "D50", "--obs", "10", "--record", "--db", database});
    ASSERT_EQ(computed.status, 0) << computed.err;
    // What is recorded says the conditions it was computed under, the session too.
    for (const std::vector<std::string>& what : std::vector<std::vector<std::string>>{{"--sessions"}, {}}) {
        std::vector<std::string> args = {"history", "--json", "--db", database};
        args.insert(args.end(), what.begin(), what.end());
        const ToolRun history = run(args);
        ASSERT_EQ(history.status, 0) << history.err;
        const json recorded = json::parse(history.out);
        ASSERT_EQ(recorded.size(), 1u) << history.out;
        EXPECT_EQ(recorded[0]["illuminant"], "D50") << history.out;
        EXPECT_EQ(recorded[0]["observer"], "10") << history.out;
    }
    // SQLite in write-ahead mode keeps -wal and -shm files beside the database. Unlinking one that
    // does not exist merely returns an error, which is ignored here.
    for (const char* suffix : {"", "-wal", "-shm"})
        unlink((database + suffix).c_str());
    // Both maps are non-const because operator[] is used on them. A colour space missing from got
    // then reads as a null value of size 0, which the size assertion catches before any element is
    // accessed.
    auto expected = spaces(own.out), got = spaces(computed.out);
    for (const char* space : {"XYZ", "Lab", "yxY"}) {
        ASSERT_EQ(got[space]["values"].size(), 3u) << space;
        for (size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(got[space]["values"][i].get<double>(), expected[space]["values"][i].get<double>(),
                        2e-6)
                << space;
        EXPECT_EQ(got[space]["attributes"], (json{{"Ill", "D50"}, {"Obs", "10"}})) << space;
    }
    const json device = json::parse(run({"list", "--json"}).out)[0];
    EXPECT_EQ(device["attributes"]["Ill"], "D65");
    EXPECT_EQ(device["attributes"]["Obs"], "2");
}

// The two clients ask for different formats, so an answer delivered to the wrong client or mixed
// with the other one shows up in the line counts. Each thread writes its own ToolRun, and these
// are read after both joins, so no lock is needed.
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
        // Arming the fault is itself a successful command with status 0; the failure belongs to
        // the measurement that follows.
        ASSERT_EQ(run({"send", "SimFault", std::string("fault=") + row.fault}).status, 0) << row.fault;
        ToolRun measured = run({"measure"});
        EXPECT_EQ(measured.status, row.measureStatus) << row.fault << ": " << measured.err;
        EXPECT_NE(measured.err.find(row.message), std::string::npos) << row.fault << ": " << measured.err;
        // Restores the calibrated state for the next row, which matters after needs-calibration,
        // and confirms that the instrument accepts work again once the fault has been met.
        ASSERT_EQ(run({"calibrate"}).status, 0);
    }
}

TEST_F(SimThroughTnd, AnUnpluggedInstrumentLeavesAndComesBack) {
    ASSERT_EQ(run({"send", "SimFault", "fault=unplug"}).status, 0);
    // It leaves the list for the unplug time (1.5 s here), then is listed again.
    bool away = false, back = false;
    // Being listed counts as back only after an absence has been seen, since the first polls may
    // still find the device before it leaves. For the sequence listed, absent, absent, listed,
    // away turns true at the second poll and back at the fourth. The pauses alone allow 5 s, well
    // over the unplug time.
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
    // Naming the path explicitly shows what becomes of a device whose driver is gone: the status
    // is 4, distinct from the 6 given to the command during which the driver died.
    ToolRun after = run({"measure", "--device", "/sim/spectro1"});
    EXPECT_EQ(after.status, 4) << after.err;
}

// ---- Simulators started with options of their own.

const std::string kSim = std::string(TN_BUILD_DIR) + "/tools/tnd-sim";

// A tnd-sim whose output goes to a file, so a test can wait for a line without blocking on a pipe.
class SimProcess {
  public:
    SimProcess() {
        // mkstemp fills in the name and creates the file. The descriptor is closed at once because
        // the child opens the log again by name.
        char path[] = "/tmp/tnd-sim-test-log-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0)
            close(fd);
        m_log = path;
    }
    ~SimProcess() {
        stop();
        unlink(m_log.c_str());
    }
    // Success means that the process was spawned, not that it has connected or announced a device;
    // callers wait for that through waitFor or by polling the service.
    bool start(uint16_t port, std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", std::to_string(port)});
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // There is no O_CREAT because the constructor has already made the file. O_TRUNC empties
        // it, so a later start does not find text from an earlier run. Standard error is not
        // redirected and stays that of the test program.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_log.c_str(), O_WRONLY | O_TRUNC, 0);
        std::vector<char*> argv{const_cast<char*>(kSim.c_str())};
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const bool started = posix_spawn(&m_pid, kSim.c_str(), &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        return started;
    }
    // True once the output holds the text, false after the seconds pass.
    bool waitFor(const std::string& needle, double seconds) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // The whole log is read again at each poll, so text printed before the call is found, and
        // so is text that arrived in several writes. The text is not consumed: a second wait for
        // the same words succeeds at once.
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(needle) != std::string::npos)
                return true;
            usleep(20000);
        }
        return false;
    }
    std::string output() const { return slurp(m_log); }
    pid_t pid() const { return m_pid; }
    void stop() {
        // Makes a second call harmless, as when the destructor follows an explicit stop. The guard
        // also matters for kill itself, where a pid of -1 would signal every process the caller is
        // permitted to signal.
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        // Blocks until the simulator has exited and reaps it, so on return its process is gone,
        // not merely asked to leave.
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

  private:
    std::string m_log;
    pid_t m_pid = -1;
};

// A service with one simulator started with the given options, its devices listed before the test.
class SimWith {
  public:
    // A constructor cannot use ASSERT macros, because they return from the enclosing function with
    // an expression. A failed start or a device that does not appear therefore just leaves m_ready
    // false, and each test asserts ready() before doing anything else.
    explicit SimWith(std::vector<std::string> args, size_t devices = 1) {
        if (m_service.port() == 0 || !m_sim.start(m_service.port(), std::move(args)))
            return;
        for (int i = 0; i < 200 && !m_ready; ++i) {
            const ToolRun listed = run({"list"});
            // The list has to hold more lines than there are devices, so one line is allowed for
            // besides the device rows: with devices = 4, the fifth newline makes it ready. The
            // loop gives up after 200 polls, at least 4 s of pauses.
            m_ready = static_cast<size_t>(std::count(listed.out.begin(), listed.out.end(), '\n')) > devices;
            if (!m_ready)
                usleep(20000);
        }
    }
    bool ready() const { return m_ready; }
    uint16_t port() const { return m_service.port(); }
    SimProcess& sim() { return m_sim; }
    ToolRun run(std::vector<std::string> args) const { return tnd(m_service.port(), std::move(args)); }

  private:
    tn::test::ServiceProcess m_service;
    SimProcess m_sim;
    bool m_ready = false;
};

// The values of one colour space in one line of `tnd measure --json`.
std::vector<double> valuesOf(const std::string& line, const std::string& space) {
    // Takes exactly one JSON document, so the several lines of a scan would make the parse throw.
    // An absent space gives an empty vector, which is why callers assert the size before indexing.
    const json m = json::parse(line);
    for (const json& color : m["colors"])
        if (color["space"] == space)
            return color["values"].get<std::vector<double>>();
    return {};
}

// Zero is the edge case for a timed operation: its completion must still be delivered, or tnd
// would run into its time limit. The measurement afterwards shows that the calibration took
// effect, as the starting mode is refused without one.
TEST(SimOperations, AZeroSecondCalibrationCompletes) {
    SimWith sim({"--calibration-seconds", "0", "--measure-seconds", "0"});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(sim.run({"calibrate"}).status, 0);
    EXPECT_NE(sim.run({"list"}).out.find(" calibrated"), std::string::npos);
    const ToolRun measured = sim.run({"measure"});
    EXPECT_EQ(measured.status, 0) << measured.err;
}

// What the busy answer names for an operation that is running.
const char* busyWith(const std::string& command) {
    return command == "measure" ? "busy measuring" : "busy calibrating";
}

TEST(SimOperations, OneOperationAtATimeTheRestIsBusy) {
    // Two operations sent close together: whichever reaches the instrument first runs, the other is
    // answered busy, naming what runs.
    const std::pair<const char*, const char*> rows[] = {{"measure", "measure"},
                                                        {"calibrate", "measure"},
                                                        {"measure", "calibrate"},
                                                        {"calibrate", "calibrate"}};
    // Three seconds is long enough for the second command to arrive while the first is running,
    // and short enough for the one that runs to finish within tnd's 5 s.
    SimWith sim({"--calibration-seconds", "3", "--measure-seconds", "3"});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(sim.run({"calibrate"}).status, 0);
    for (const auto& [a, b] : rows) {
        ToolRun first;
        // The init-capture a = a is needed because C++17 does not let a lambda capture a
        // structured binding directly.
        std::thread running([&, a = a] { first = sim.run({a}); });
        usleep(300000);
        const ToolRun second = sim.run({b});
        running.join();
        const std::string row = std::string(a) + " then " + b;
        // Each comparison counts as 0 or 1, so the sum is 1 when exactly one command succeeded.
        // The pause makes the first command the likely winner but does not guarantee it, so the
        // checks below work out which one ran.
        ASSERT_EQ((first.status == 0) + (second.status == 0), 1) << row << ": " << first.err << second.err;
        const bool firstRan = first.status == 0;
        const ToolRun& refused = firstRan ? second : first;
        EXPECT_EQ(refused.status, 6) << row;
        // The message has to name the running operation, not the refused one: when a calibration
        // runs and a measurement is refused, the text is "busy calibrating".
        EXPECT_NE(refused.err.find(busyWith(firstRan ? a : b)), std::string::npos)
            << row << ": " << refused.err;
    }
    // Once nothing runs, the instrument takes commands again.
    EXPECT_EQ(sim.run({"measure"}).status, 0);
}

TEST(SimOperations, CancelMeasureStopsWhatRuns) {
    // Operations far longer than tnd's 5 s timeout: only a cancellation answers them in time.
    SimWith sim({"--calibration-seconds", "20", "--measure-seconds", "20"});
    ASSERT_TRUE(sim.ready());
    // Cancelling while idle is a success with its own message. The loop below depends on this,
    // since its early attempts may arrive before the operation does.
    const ToolRun idle = sim.run({"send", "CancelMeasure"});
    EXPECT_EQ(idle.status, 0);
    EXPECT_NE(idle.out.find("nothing to cancel"), std::string::npos) << idle.out;

    struct Row {
        const char* mode; // emission needs no calibration
        const char* command;
        const char* answer;
    };
    const Row rows[] = {{"SingleReflectance", "calibrate", "calibration cancelled"},
                        {"SingleEmission", "measure", "measurement cancelled"}};
    for (const Row& row : rows) {
        ASSERT_EQ(sim.run({"set-mode", row.mode}).status, 0);
        ToolRun cancelled;
        std::thread running([&] { cancelled = sim.run({row.command}); });
        // Cancel as soon as the operation has reached the instrument.
        ToolRun cancel;
        // Repeats until the answer names the cancelled operation. If that never happens, the loop
        // ends after 40 attempts, and the join still returns because tnd's own time limit ends the
        // other command.
        for (int i = 0; i < 40; ++i) {
            cancel = sim.run({"send", "CancelMeasure"});
            if (cancel.out.find(row.answer) != std::string::npos)
                break;
            usleep(100000);
        }
        running.join();
        EXPECT_EQ(cancel.status, 0) << cancel.err;
        EXPECT_NE(cancel.out.find(row.answer), std::string::npos) << cancel.out;
        EXPECT_EQ(cancelled.status, 6) << row.command << ": " << cancelled.err;
        EXPECT_NE(cancelled.err.find("cancelled"), std::string::npos) << cancelled.err;
        // A cancelled calibration leaves the instrument as it was before: not calibrated.
        EXPECT_NE(sim.run({"list"}).out.find("not calibrated"), std::string::npos) << row.command;
    }
}

TEST(SimOperations, CtrlCDuringAMeasurementOrCalibrationCancelsItAtTheDevice) {
    struct Row {
        const char* command;
        const char* said;
    };
    for (const Row& row : {Row{"measure", "the measurement was cancelled at the device /sim/spectro1"},
                           Row{"calibrate", "the calibration was cancelled at the device /sim/spectro1"}}) {
        // Each row gets a fresh service and simulator, so the measurement left running at the end
        // of one row cannot make the next one busy.
        SimWith sim({"--measure-seconds", "20", "--calibration-seconds", "20"});
        ASSERT_TRUE(sim.ready());
        ASSERT_EQ(sim.run({"set-mode", "SingleEmission"}).status, 0); // measures without a calibration
        char errors[] = "/tmp/tnd-sim-test-cancel-XXXXXX";
        close(mkstemp(errors));
        tn::test::ChildProcess running;
        // Started as a child rather than through run(), which returns only after the tool has
        // ended and so leaves nothing to interrupt. The limit of 30 s exceeds the 20 s operation,
        // so the tool is still waiting when the signal comes.
        ASSERT_TRUE(running.start(std::string(TN_BUILD_DIR) + "/tools/tnd",
                                  {"--port", std::to_string(sim.port()), "--timeout", "30", row.command},
                                  errors));
        // Long enough for tnd to connect and send (the instrument takes 20 s).
        usleep(1500000);
        running.signal(SIGINT);
        // 130 is the shell convention for a program ended by SIGINT: 128 plus signal number 2.
        EXPECT_EQ(running.wait(), 130) << row.command;
        const std::string said = slurp(errors);
        unlink(errors);
        EXPECT_NE(said.find(std::string("tnd: interrupted: ") + row.said), std::string::npos) << said;
        // The instrument is free again at once: a new measurement starts there (and takes its
        // time) instead of being answered busy.
        const ToolRun measured = sim.run({"measure", "--timeout", "1"});
        // Status 5 is the expected result of tnd giving up after its time limit, while a refusal
        // would have come back as 6, as in the busy tests.
        EXPECT_EQ(measured.status, 5) << measured.err;
        EXPECT_EQ(measured.err.find("busy"), std::string::npos) << measured.err;
    }
}

TEST(SimOperations, ConditionsWithoutASpectrumAreSetOnTheDeviceWithANote) {
    SimWith sim({"--spectros", "0", "--colorimeters", "1", "--measure-seconds", "0"});
    ASSERT_TRUE(sim.ready());
    const ToolRun measured = sim.run({"measure", "--obs", "10", "--json"});
    ASSERT_EQ(measured.status, 0) << measured.err;
    // The note goes to the error output, so standard output remains a single line that parses as
    // JSON.
    EXPECT_NE(measured.err.find("tnd: note: /sim/colorimeter1 gives no spectrum"), std::string::npos)
        << measured.err;
    EXPECT_EQ(std::count(measured.out.begin(), measured.out.end(), '\n'), 1) << measured.out;
    const json m = json::parse(measured.out);
    for (const json& color : m["colors"])
        if (color["space"] == "XYZ") {
            EXPECT_EQ(color["attributes"]["Obs"], "10") << color;
        }
    // Without a spectrum the observer cannot be applied in tnd, so the setting stays on the device
    // afterwards. This is the opposite of the spectrometer case, where the device keeps its own
    // conditions.
    EXPECT_NE(sim.run({"list", "--json"}).out.find("\"Obs\":\"10\""), std::string::npos);
}

TEST(SimOperations, AnExpiredCalibrationIsPublished) {
    SimWith sim({"--calibration-seconds", "0", "--calibration-lifetime", "1", "--measure-seconds", "0"});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(sim.run({"calibrate"}).status, 0);
    EXPECT_EQ(sim.run({"list"}).out.find("not calibrated"), std::string::npos);
    // No command in between: the record changes by itself when the lifetime ends.
    bool expired = false;
    // Polls with list, which does not touch the calibration, for at least 5 s against a lifetime
    // of 1 s.
    for (int i = 0; i < 100 && !expired; ++i) {
        expired = sim.run({"list"}).out.find("not calibrated") != std::string::npos;
        usleep(50000);
    }
    EXPECT_TRUE(expired);
    const ToolRun measured = sim.run({"measure"});
    EXPECT_EQ(measured.status, 6);
    EXPECT_NE(measured.err.find("expired"), std::string::npos) << measured.err;
    // A calibration cleared on purpose has not expired: the message says which.
    ASSERT_EQ(sim.run({"send", "ClearCalibration"}).status, 0);
    const ToolRun cleared = sim.run({"measure"});
    EXPECT_NE(cleared.err.find("not calibrated"), std::string::npos) << cleared.err;
}

TEST(SimOperations, EveryInstrumentHasItsOwnSerialNumber) {
    // The second argument makes the setup wait for all four devices; with the default of 1 the
    // list could be read while some were still missing.
    SimWith sim({"--spectros", "2", "--colorimeters", "2"}, 4);
    ASSERT_TRUE(sim.ready());
    const std::string listed = sim.run({"list", "--json"}).out;
    std::set<std::string> serials;
    const std::regex serial("\"serialNumber\":\"([^\"]*)\"");
    // The iterator keeps positions inside listed, so the text must be a named string that outlives
    // the loop. Group 1 is the bare serial number, and the set drops repeats: two devices sharing
    // a number would leave 3 entries.
    for (auto it = std::sregex_iterator(listed.begin(), listed.end(), serial); it != std::sregex_iterator();
         ++it)
        serials.insert((*it)[1]);
    EXPECT_EQ(serials.size(), 4u) << listed;
}

TEST(SimOperations, EveryFaultCanBeArmedAtStart) {
    // A colorimeter measures without calibrating, so the first measurement meets the fault.
    struct Row {
        const char* fault;
        std::vector<std::string> command;
        int status;
        const char* message; // in the output or the error output
    };
    const Row rows[] = {
        {"busy", {"measure"}, 6, "busy"},
        {"misread", {"measure"}, 6, "could not be read"},
        {"needs-calibration", {"list"}, 0, "not calibrated"},
        {"unplug", {"measure"}, 6, "unplugged"},
        {"crash", {"measure"}, 6, "-2004"},
    };
    for (const Row& row : rows) {
        // A new simulator per row, because the fault is given at start and some faults take the
        // device away. Waiting for readiness uses list alone, so the fault is still armed when the
        // row's command runs.
        SimWith sim(
            {"--fault", row.fault, "--measure-seconds", "0", "--colorimeters", "1", "--spectros", "0"});
        ASSERT_TRUE(sim.ready()) << row.fault;
        const ToolRun ran = sim.run(row.command);
        EXPECT_EQ(ran.status, row.status) << row.fault << ": " << ran.err;
        // Both streams are searched together because needs-calibration shows up in the normal
        // output of list, while the failing measurements report on the error output.
        EXPECT_NE((ran.out + ran.err).find(row.message), std::string::npos)
            << row.fault << ": " << ran.out << ran.err;
    }
}

TEST(SimAnnouncement, ARefusedPathIsReportedAndRetriedUntilItIsFree) {
    SimWith first({"--spectros", "1"});
    ASSERT_TRUE(first.ready());
    SimProcess second;
    // The second simulator joins the first one's service and asks for the same single
    // spectrometer, so their device paths collide. It is a bare SimProcess because SimWith would
    // bring a service of its own.
    ASSERT_TRUE(second.start(first.port(), {"--spectros", "1"}));
    EXPECT_TRUE(second.waitFor("refused", 10)) << second.output();
    // The refusal must identify the holder of the path by its process ID, so the user can tell
    // which program to stop.
    EXPECT_NE(second.output().find("pid " + std::to_string(first.sim().pid())), std::string::npos)
        << second.output();
    // The path becomes free when the first driver leaves: the second one's retry takes it.
    first.sim().stop();
    EXPECT_TRUE(second.waitFor("is published now", 15)) << second.output();
    EXPECT_EQ(first.run({"list"}).status, 0);
}

TEST(SimAnnouncement, APortWithNoServiceIsReported) {
    // A port that was free a moment ago: nothing listens there.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which makes bind choose a free one; getsockname then reveals it. The
    // socket is not put into listening state, and closing it releases the number for the simulator
    // to try.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t port = ntohs(address.sin_port);
    close(probe);
    SimProcess sim;
    ASSERT_TRUE(sim.start(port, {}));
    EXPECT_TRUE(sim.waitFor("no device service answers at 127.0.0.1:" + std::to_string(port), 10))
        << sim.output();
}

TEST(SimSpectra, EmissionMeasuresADisplayWhoseWhiteIsTheSumOfItsPrimaries) {
    SimWith sim({"--measure-seconds", "0"});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(sim.run({"set-mode", "SingleEmission"}).status, 0);
    std::map<std::string, std::vector<double>> xyz, spectral;
    for (const char* patch : {"white", "red", "green", "blue"}) {
        ASSERT_EQ(sim.run({"set", "DisplayPatch", patch}).status, 0) << patch;
        const ToolRun measured = sim.run({"measure", "--json"});
        ASSERT_EQ(measured.status, 0) << measured.err;
        xyz[patch] = valuesOf(measured.out, "XYZ");
        spectral[patch] = valuesOf(measured.out, "Spectral");
        // The sizes are asserted here because the checks below index three values and 36 bands
        // without looking again.
        ASSERT_EQ(xyz[patch].size(), 3u) << patch;
        ASSERT_EQ(spectral[patch].size(), 36u) << patch;
        // A display emits light, it never absorbs: no primary is weighted below zero.
        EXPECT_GE(*std::min_element(spectral[patch].begin(), spectral[patch].end()), 0.0) << patch;
    }
    // White: D65 chromaticity at 120 cd/m2, and the sum of the three primaries, band by band.
    const std::vector<double>& white = xyz["white"];
    EXPECT_NEAR(white[1], 120.0, 0.01);
    // Chromaticity is each value's share of the sum X + Y + Z. With Y = 120 and y = 0.3290 the sum
    // is about 364.7, so x = 0.3127 corresponds to an X of about 114.
    EXPECT_NEAR(white[0] / (white[0] + white[1] + white[2]), 0.3127, 0.001);
    EXPECT_NEAR(white[1] / (white[0] + white[1] + white[2]), 0.3290, 0.001);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(xyz["red"][c] + xyz["green"][c] + xyz["blue"][c], white[c], 0.01) << c;
    for (size_t i = 0; i < 36; ++i)
        EXPECT_NEAR(spectral["red"][i] + spectral["green"][i] + spectral["blue"][i], spectral["white"][i],
                    5e-6)
            << i;
    // Each primary is a narrow band: red peaks at long, blue at short wavelengths.
    auto peak = [&](const char* patch) {
        const auto& s = spectral[patch];
        // Turns a band index into its wavelength: index 18 is 380 + 180 = 560 nm. With 10 nm
        // steps, red above 590 means a peak at 600 nm or later, and blue below 470 means 460 nm or
        // earlier.
        return 380 + 10 * static_cast<int>(std::max_element(s.begin(), s.end()) - s.begin());
    };
    EXPECT_GT(peak("red"), 590);
    EXPECT_LT(peak("blue"), 470);
    EXPECT_GT(peak("green"), peak("blue"));
    EXPECT_LT(peak("green"), peak("red"));
    // An unknown patch name has to be refused rather than accepted and ignored.
    EXPECT_NE(sim.run({"set", "DisplayPatch", "purple"}).status, 0);
}

TEST(SimSpectra, AmbientLightMeasuresATungstenLampInLux) {
    SimWith sim({"--measure-seconds", "0"});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(sim.run({"set-mode", "SingleAmbientLight"}).status, 0);
    const ToolRun measured = sim.run({"measure", "--json"});
    ASSERT_EQ(measured.status, 0) << measured.err;
    const std::vector<double> lux = valuesOf(measured.out, "LUX");
    const std::vector<double> spectrum = valuesOf(measured.out, "Spectral");
    ASSERT_EQ(lux.size(), 1u);
    EXPECT_NEAR(lux[0], 500.0, 0.01);
    ASSERT_EQ(spectrum.size(), 36u);
    // The shape of CIE illuminant A: the ratio to the published table is the same at every band.
    std::ifstream table(std::string(TN_SIM_DATA_DIR) + "/illuminant_a.csv");
    std::string line;
    std::map<int, double> a;
    // Discards the first line of the table, the column headings. In the rows, stoi stops at the
    // comma and yields the wavelength, and the text after the comma is the value.
    std::getline(table, line);
    while (std::getline(table, line))
        a[std::stoi(line)] = std::stod(line.substr(line.find(',') + 1));
    // The measured lamp is scaled to its illuminance, so absolute values differ from the table and
    // the shape alone is compared. Band 18 and the table's 560 nm entry are the same wavelength;
    // their quotient is the scale that every other band must match within 1 percent.
    const double ratio = spectrum[18] / a[560];
    for (size_t i = 0; i < 36; ++i)
        EXPECT_NEAR(spectrum[i] / a[380 + 10 * static_cast<int>(i)], ratio, ratio * 0.01) << 380 + 10 * i;
}

} // namespace
