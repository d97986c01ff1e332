// SPDX-License-Identifier: MIT
// The device service as its administrator sees it: what it logs and where, its statistics as JSON,
// and what a reload of its configuration reports. Real tndd processes, real clients.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnString.h>
#include "RawClient.h"
#include "ServiceProcess.h"
#include "Shared/Retained.h"
#include "TestEnvironment.h"
#include "tools/ServiceVocabulary.h"

namespace {

namespace fs = std::filesystem;
using Networking::Protocol;
using nlohmann::json;
using tn::Retained;
using tn::test::ChildProcess;
using tn::test::RawClient;
using namespace std::chrono_literals;

const std::string kBuild = TN_BUILD_DIR;

std::vector<std::string> linesOf(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// Waits until a line of the file contains the text; the lines read last.
bool waitForLine(const fs::path& path, const std::string& text, std::vector<std::string>* lines = nullptr,
                 std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> read;
    for (;;) {
        read = linesOf(path);
        for (const std::string& line : read) {
            if (line.find(text) != std::string::npos) {
                if (lines)
                    *lines = read;
                return true;
            }
        }
        if (std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(20ms);
    }
    if (lines)
        *lines = read;
    return false;
}

// A private folder that goes with the test.
struct TemporaryFolder {
    TemporaryFolder() {
        char pattern[] = "/tmp/tndd-admin-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// Sets an environment variable for the processes a test starts, and puts it back afterwards.
struct ScopedEnvironment {
    ScopedEnvironment(const char* variable, const std::string& value) : name(variable) {
        if (const char* old = getenv(variable))
            previous = old;
        setenv(variable, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (previous)
            setenv(name, previous->c_str(), 1);
        else
            unsetenv(name);
    }
    const char* name;
    std::optional<std::string> previous;
};

// Starts tndd with exactly these arguments (no log level of the test's choosing) and its standard
// error in a file; the bound port from its first line, 0 when it did not come up.
uint16_t startService(ChildProcess& process, const std::vector<std::string>& args, const fs::path& errors) {
    if (!process.start(kBuild + "/tools/tndd", args, errors.string()))
        return 0;
    const std::string line = process.readLine();
    const size_t colon = line.rfind(':');
    if (line.find("listening on") == std::string::npos || colon == std::string::npos)
        return 0;
    return static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
}

// Runs a program to its end: its exit status and its first line of output.
std::pair<int, std::string> runTool(const std::string& program, const std::vector<std::string>& args) {
    ChildProcess tool;
    if (!tool.start(kBuild + "/tools/" + program, args, "/dev/null"))
        return {-1, {}};
    std::string line = tool.readLine();
    return {tool.wait(), line};
}

json statsOf(uint16_t port) {
    auto [status, line] = runTool("tndd", {"--stats", "--json", "--port", std::to_string(port)});
    EXPECT_EQ(status, 0) << line;
    return json::parse(line, nullptr, false);
}

bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    std::getline(stat, content);
    // Gone, or a zombie waiting for whoever adopted it.
    const size_t close = content.rfind(')');
    return content.empty() ||
           (close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z');
}

Retained<TnStringRef> text(const char* value) {
    return Retained<TnStringRef>::adopt(TnStringCreateWithCString(value));
}

std::vector<std::byte> command(const char* name, const char* path) {
    auto cmd = Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(text(name).get()));
    TnDeviceCommandSetDevicePath(cmd.get(), text(path).get());
    auto data = Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(cmd.get()));
    const auto* bytes = reinterpret_cast<const std::byte*>(TnDataGetBytes(data.get()));
    return {bytes, bytes + TnDataGetLength(data.get())};
}

TEST(ServiceLog, AHundredListRunsLeaveTheDefaultLevelQuietAndNoFilesInTheForeground) {
    TemporaryFolder state;
    ScopedEnvironment stateHome("XDG_STATE_HOME", state.path.string());
    ChildProcess service;
    const fs::path errors = state.path / "tndd.err";
    const uint16_t port = startService(service, {"--foreground", "--port", "0"}, errors);
    ASSERT_NE(port, 0);
    ChildProcess sim;
    ASSERT_TRUE(sim.start(kBuild + "/tools/tnd-sim", {"--port", std::to_string(port)}, "/dev/null"));
    ASSERT_TRUE(waitForLine(errors, "announced"));

    for (int run = 0; run < 100; ++run) {
        auto [status, line] = runTool("tnd", {"--port", std::to_string(port), "list"});
        ASSERT_EQ(status, 0) << "run " << run << ": " << line;
    }
    // Connections that come, ask and go are the everyday work of the service: its start and the
    // driver's device are all there is to say about them.
    const std::vector<std::string> lines = linesOf(errors);
    EXPECT_LE(lines.size(), 3u) << joined(lines);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("tndd -"), std::string::npos) << line;
        EXPECT_EQ(line.find("tndd["), std::string::npos) << line;
    }

    // Debugging says more: each connection then shows, once identified, once closed.
    EXPECT_EQ(service.stop(), 0);
    sim.kill9();
    const fs::path debug = state.path / "tndd-debug.err";
    const uint16_t debugPort =
        startService(service, {"--foreground", "--port", "0", "--log-level", "1"}, debug);
    ASSERT_NE(debugPort, 0);
    ASSERT_EQ(runTool("tnd", {"--port", std::to_string(debugPort), "list"}).first, 0);
    std::vector<std::string> debugLines;
    ASSERT_TRUE(waitForLine(debug, "closed", &debugLines));
    size_t identified = 0;
    for (const std::string& line : debugLines)
        identified += line.find("identified") != std::string::npos;
    EXPECT_GE(identified, 1u) << joined(debugLines);
    EXPECT_LE(identified, 2u) << joined(debugLines); // at most two connections per run, once each
    EXPECT_EQ(service.stop(), 0);

    // In the foreground, standard error is the whole log.
    for (const auto& entry : fs::recursive_directory_iterator(state.path))
        EXPECT_NE(entry.path().extension(), ".log") << entry.path();
}

// Under systemd, standard error is the journal: lines carry their priority for it, and no time.
TEST(ServiceLog, LinesToTheJournalCarryTheirPriority) {
    TemporaryFolder state;
    const fs::path errors = state.path / "journal";
    std::ofstream(errors).close();
    struct stat status {};
    ASSERT_EQ(stat(errors.c_str(), &status), 0);
    ScopedEnvironment journal("JOURNAL_STREAM",
                              std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino));
    ChildProcess service;
    const uint16_t port = startService(service, {"--foreground", "--port", "0"}, errors);
    ASSERT_NE(port, 0);
    RawClient impostor(port);
    ASSERT_TRUE(impostor.identify(1, "impostor"));
    ASSERT_TRUE(impostor.send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationDeviceClose));
    std::vector<std::string> lines;
    ASSERT_TRUE(waitForLine(errors, "dropped a frame", &lines));
    EXPECT_EQ(service.stop(), 0);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("<6>info: listening on 127.0.0.1:", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("<4>warning: dropped a frame from connection", 0), 0u) << lines[1];
}

TEST(ServiceLog, ADetachedServiceLogsUnderTheDaemonsProcessId) {
    TemporaryFolder state;
    ScopedEnvironment stateHome("XDG_STATE_HOME", state.path.string());
    ChildProcess starter;
    const uint16_t port = startService(starter, {"--port", "0"}, state.path / "tndd.err");
    ASSERT_NE(port, 0);
    const pid_t started = starter.pid();
    EXPECT_EQ(starter.wait(), 0); // the process started returns once the daemon runs

    const json stats = statsOf(port);
    ASSERT_TRUE(stats.is_object());
    const pid_t daemon = stats.at("pid").get<pid_t>();
    EXPECT_NE(daemon, started);
    ASSERT_GT(daemon, 1);

    // The daemon's own log file: named after its process, opened after it detached.
    std::vector<fs::path> logs;
    for (const auto& entry : fs::recursive_directory_iterator(state.path)) {
        if (entry.path().extension() == ".log")
            logs.push_back(entry.path());
    }
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].filename().string().find("_" + std::to_string(daemon) + "_tndd.log"), std::string::npos)
        << logs[0];
    std::vector<std::string> lines;
    EXPECT_TRUE(waitForLine(logs[0], "started as process " + std::to_string(daemon), &lines))
        << joined(lines);

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!processGone(daemon) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(processGone(daemon));
    EXPECT_TRUE(waitForLine(logs[0], "stopped", &lines)) << joined(lines);
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("tndd -"), std::string::npos) << line;
    // Nothing of what a detached service logs reaches the terminal it was started from.
    EXPECT_TRUE(linesOf(state.path / "tndd.err").empty()) << joined(linesOf(state.path / "tndd.err"));
}

TEST(ServiceStats, JsonShowsRolesOwnersLockHoldersAndFramesByKind) {
    tn::test::ServiceProcess service;
    ASSERT_NE(service.port(), 0);
    RawClient holder(service.port());
    ASSERT_TRUE(holder.identify(1, "holder"));
    for (uint32_t n : {Protocol::kProtocolNotificationStatus, Protocol::kProtocolNotificationResponse})
        ASSERT_TRUE(holder.send(Protocol::kProtocolTypeRegister, n));
    ChildProcess sim;
    ASSERT_TRUE(
        sim.start(kBuild + "/tools/tnd-sim", {"--port", std::to_string(service.port())}, "/dev/null"));
    ASSERT_TRUE(holder.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus, 5000ms));
    ASSERT_TRUE(holder.send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                            command(tn::service::kCommandLock, "/sim/spectro1")));
    ASSERT_TRUE(holder.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse));
    // A client posting what only drivers post: refused twice, counted under its kind.
    RawClient impostor(service.port());
    ASSERT_TRUE(impostor.identify(1, "impostor"));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(impostor.send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationDeviceClose));
    RawClient silent(service.port()); // never identifies
    std::this_thread::sleep_for(100ms);

    const json stats = statsOf(service.port());
    ASSERT_TRUE(stats.is_object());
    EXPECT_EQ(stats.at("pid").get<pid_t>(), service.process().pid());
    EXPECT_GT(stats.at("uptime_seconds").get<double>(), 0.0);
    EXPECT_LT(stats.at("uptime_seconds").get<double>(), 120.0);

    const json& connections = stats.at("connections");
    EXPECT_EQ(connections.at("device").get<int>(), 1);
    EXPECT_EQ(connections.at("client").get<int>(), 3); // holder, impostor and the statistics' own
    EXPECT_EQ(connections.at("unidentified").get<int>(), 1);
    EXPECT_EQ(connections.at("total").get<int>(), 5);

    ASSERT_EQ(stats.at("devices").size(), 1u);
    const json& device = stats.at("devices").at(0);
    EXPECT_EQ(device.at("path"), "/sim/spectro1");
    EXPECT_EQ(device.at("owner").at("uid").get<uid_t>(), getuid());
    EXPECT_EQ(device.at("driver").at("pid").get<pid_t>(), sim.pid());
    ASSERT_TRUE(device.at("lock_holder").is_object()) << device.dump();
    EXPECT_EQ(device.at("lock_holder").at("name"), "holder");
    EXPECT_EQ(device.at("lock_holder").at("pid").get<pid_t>(), getpid());
    EXPECT_EQ(device.at("lock_holder").at("uid").get<uid_t>(), getuid());

    const json& routed = stats.at("frames").at("routed");
    const json& dropped = stats.at("frames").at("dropped");
    EXPECT_GE(routed.at("by_kind").at("status").get<int>(), 1);
    EXPECT_GE(routed.at("by_kind").at("command").get<int>(), 2); // the lock and the statistics' own
    EXPECT_EQ(dropped.at("by_kind").at("device_close").get<int>(), 2);
    EXPECT_EQ(dropped.at("total").get<int>(), 2);
    uint64_t sum = 0;
    for (const auto& [kind, count] : routed.at("by_kind").items())
        sum += count.get<uint64_t>();
    EXPECT_EQ(sum, routed.at("total").get<uint64_t>());

    // Unlocked, the device has no holder.
    ASSERT_TRUE(holder.send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                            command(tn::service::kCommandUnlock, "/sim/spectro1")));
    ASSERT_TRUE(holder.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse));
    EXPECT_TRUE(statsOf(service.port()).at("devices").at(0).at("lock_holder").is_null());
}

TEST(ServiceStats, CommandLineErrors) {
    const uint16_t closedPort = [] {
        // A port nothing listens on: bound, then let go.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }();
    const std::vector<std::string> rows[] = {
        {"--json"},                                                  // --json goes with --stats
        {"--stats", "--json", "--port", std::to_string(closedPort)}, // no service
    };
    for (const auto& args : rows) {
        auto [status, line] = runTool("tndd", args);
        EXPECT_NE(status, 0) << joined(args);
        EXPECT_TRUE(line.empty()) << line; // nothing on standard output
    }
}

// Each step writes the configuration file, sends SIGHUP and expects these lines of the log and not
// those.
struct ReloadStep {
    std::string keys;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
};

std::string plist(const std::string& keys) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + keys +
           "</dict></plist>\n";
}

TEST(ServiceReload, LogsEachChangedKeyWithItsOldAndNewValue) {
    TemporaryFolder folder;
    const fs::path config = folder.path / "tndd.plist";
    std::ofstream(config) << plist("<key>TndMaxConnections</key><integer>100</integer>");
    const fs::path errors = folder.path / "tndd.err";
    tn::test::ServiceProcess service({"--config", config.string()}, 0, errors.string());
    ASSERT_NE(service.port(), 0);

    const ReloadStep steps[] = {
        {"<key>TndMaxConnections</key><integer>100</integer>", {"no change"}, {"\u2192"}},
        {"<key>TndMaxConnections</key><integer>200</integer><key>TndDriverUsers</key><array><integer>0</"
         "integer>"
         "</array><key>TndRateBurst</key><real>10000</real>",
         {"TndMaxConnections 100 \u2192 200", "TndDriverUsers every local user \u2192 uids 0"},
         {"TndRateBurst", "no change"}},
        // The socket keeps its address until the service starts again, and says so.
        {"<key>TndMaxConnections</key><integer>200</integer><key>TndDriverUsers</key><array><integer>0</"
         "integer>"
         "</array><key>TndListenAddress</key><string>127.0.0.2</string><key>TndListenBeyondLoopback</"
         "key><true/>",
         {"TndListenAddress 127.0.0.1 \u2192 127.0.0.2 (at the next start)"},
         {"TndMaxConnections", "TndDriverUsers"}},
        // Back to the defaults: every key the file no longer names changes back.
        {"",
         {"TndMaxConnections 200 \u2192 10000", "TndDriverUsers uids 0 \u2192 every local user"},
         {"TndListenAddress"}},
        {"", {"no change"}, {"\u2192"}},
    };
    size_t seen = linesOf(errors).size();
    for (size_t i = 0; i < std::size(steps); ++i) {
        std::ofstream(config) << plist(steps[i].keys);
        service.process().signal(SIGHUP);
        // A reload's lines are written together, in one turn of the service's loop.
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        auto reported = [&] {
            lines = linesOf(errors);
            for (size_t n = seen; n < lines.size(); ++n) {
                if (lines[n].find("reloaded") != std::string::npos)
                    return true;
            }
            return false;
        };
        while (!reported() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(100ms);
        lines = linesOf(errors);
        const std::vector<std::string> step(lines.begin() + static_cast<long>(seen), lines.end());
        seen = lines.size();
        for (const std::string& wanted : steps[i].expected) {
            bool found = false;
            for (const std::string& line : step)
                found = found || line.find(wanted) != std::string::npos;
            EXPECT_TRUE(found) << "step " << i << ": no \"" << wanted << "\" in\n" << joined(step);
        }
        for (const std::string& unwanted : steps[i].absent) {
            for (const std::string& line : step)
                EXPECT_EQ(line.find(unwanted), std::string::npos) << "step " << i << ": " << line;
        }
    }
}

} // namespace
