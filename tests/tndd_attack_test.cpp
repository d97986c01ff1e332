// SPDX-License-Identifier: MIT
// The device service against other local users: a running tndd attacked over raw connections made
// by a second user (a child process drops to an unprivileged uid and hands its socket over), next to
// the simulated driver and the tnd client as their owners use them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnString.h>
#include "RawClient.h"
#include "ServiceProcess.h"
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "TestEnvironment.h"
#include "tools/ServiceVocabulary.h"
#include "tools/tndd/Server.h"

namespace {

using Networking::Protocol;
using tn::Retained;
using tn::test::connectAsUser;
using tn::test::Frame;
using tn::test::RawClient;
using namespace std::chrono_literals;

// Users of the machine in these tests besides root; they need no account, only a uid.
constexpr uid_t kVictimUid = 61000;
// Must be neither 0 nor kVictimUid: the tests rely on the service seeing three users here, root,
// the victim and this one. The exhaustion test uses the same number as a group id as well.
constexpr uid_t kAttackerUid = 61001;

// Handed to RawClient::identify as the kind of connection. The kind decides what may be posted:
// the rate limit test sends a device status under kRoleClient and expects each one refused.
constexpr uint32_t kRoleClient = 1, kRoleDriver = 2;
constexpr size_t kMiB = 1024 * 1024;

// The bound on tndd's peak resident set under a memory attack that asks it to hold gigabytes. The
// address sanitizer keeps freed blocks in quarantine (256 MiB by default), so its builds get more.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kPeakBoundMiB = 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The check for the sanitizer stays in an #if of its own, because a preprocessor without
// __has_feature could not parse the call even behind a defined() on the same line.
constexpr double kPeakBoundMiB = 1024;
#else
constexpr double kPeakBoundMiB = 400;
#endif
#else
constexpr double kPeakBoundMiB = 400;
#endif

// The create call returns a reference that adopt takes over, so the holder releases it. At call
// sites such as text(name).get() the holder is a temporary that lives until the end of the full
// expression, so the raw pointer stays valid during the call it is passed to, but must not be
// stored from there.
Retained<TnStringRef> text(const std::string& value) {
    return Retained<TnStringRef>::adopt(TnStringCreateWithCString(value.c_str()));
}

// Different bytes each time, so that no two payloads are alike.
Retained<TnDataRef> bytes(size_t count) {
    // The seed lives on between calls, which makes one payload differ from the next, yet it starts
    // at 1 in each run, so a failure can be repeated. It has no lock: the tests build their
    // payloads on their main thread and leave the helper threads to read or to send bytes already
    // made.
    static unsigned s_seed = 1;
    std::vector<uint8_t> values(count);
    for (uint8_t& value : values)
        value = static_cast<uint8_t>(rand_r(&s_seed));
    return Retained<TnDataRef>::adopt(TnDataCreateWithBytes(values.data(), static_cast<uint32_t>(count)));
}

std::vector<std::byte> encoded(TnTypeRef object) {
    auto data = Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(object));
    const auto* bytes = reinterpret_cast<const std::byte*>(TnDataGetBytes(data.get()));
    // The pointers lead into data, which is released on return. The braces pick the vector's
    // iterator-range constructor, so the bytes are copied out before that happens.
    return {bytes, bytes + TnDataGetLength(data.get())};
}

// The caller must keep the returned holder for as long as it uses a pointer cast from it, as
// responseCode and pathOfStatus do with their local object.
Retained<TnTypeRef> decoded(const Frame& frame) {
    auto data = Retained<TnDataRef>::adopt(TnDataCreateWithBytes(
        reinterpret_cast<const uint8_t*>(frame.payload.data()), static_cast<uint32_t>(frame.payload.size())));
    return Retained<TnTypeRef>::adopt(TnCoderCopyDecodedObjectFromData(data.get()));
}

// A device record; padding adds an attribute of that many bytes.
std::vector<std::byte> deviceStatus(const std::string& name, const std::string& path, size_t padding = 0) {
    // The path goes in as the plain attribute DevicePath, and pathOfStatus reads it back through
    // TnDeviceGetPath; the tests that compare paths depend on the two meaning the same thing. The
    // padding makes a record large without changing its name or path.
    auto device = Retained<TnDeviceRef>::adopt(TnDeviceCreate());
    TnDeviceSetName(device.get(), text(name).get());
    TnDeviceSetAttributeForKey(device.get(), text("DevicePath").get(), text(path).get());
    if (padding > 0)
        TnDeviceSetAttributeForKey(device.get(), text("Padding").get(), bytes(padding).get());
    return encoded(device.get());
}

// A command by path (or by name when byName), with an argument of padding bytes.
std::vector<std::byte> command(const std::string& name, const std::string& device, bool byName = false,
                               size_t padding = 0) {
    // Name and path are alternatives: just one of them is set, so a command by name leaves it to
    // the service to find the device. Each call creates a new command object, which matters to the
    // memory test that sends hundreds of them.
    auto cmd = Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(text(name).get()));
    if (byName)
        TnDeviceCommandSetDeviceName(cmd.get(), text(device).get());
    else
        TnDeviceCommandSetDevicePath(cmd.get(), text(device).get());
    if (padding > 0)
        TnDeviceCommandSetArgumentForKey(cmd.get(), text("password").get(), bytes(padding).get());
    return encoded(cmd.get());
}

// Meant for frames already matched as responses. Unlike pathOfStatus, it does not look at the
// result of the cast before using it.
int responseCode(const Frame& frame) {
    Retained<TnTypeRef> object = decoded(frame);
    return TnDeviceCommandResponseGetCode(tn::dynamicCast<TnDeviceCommandResponseRef>(object.get()));
}

// Yields an empty string when the payload is not a device or the device has no path, so statusOf
// simply passes over such a frame.
std::string pathOfStatus(const Frame& frame) {
    Retained<TnTypeRef> object = decoded(frame);
    auto* device = tn::dynamicCast<TnDeviceRef>(object.get());
    if (!device)
        return {};
    const char* path = TnStringGetCString(TnDeviceGetPath(device));
    return path ? path : "";
}

// A raw connection of another user, identified and subscribed.
std::unique_ptr<RawClient> connectedAs(uid_t uid, uint16_t port, uint32_t role, const char* name,
                                       std::initializer_list<uint32_t> subscriptions = {}) {
    // A null result means that the connection or its identity failed, and callers test for it
    // before use. The subscriptions follow the identity on the same connection, so whatever the
    // caller sends next comes after them.
    auto client = std::make_unique<RawClient>(connectAsUser(uid, port));
    if (!client->connected() || !client->identify(role, name))
        return nullptr;
    for (uint32_t n : subscriptions)
        client->send(Protocol::kProtocolTypeRegister, n);
    return client;
}

// A file that cannot be opened gives an empty string rather than an error.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string& haystack, const std::string& needle) {
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++count;
    return count;
}

// A value from /proc/PID/status in MiB (VmHWM: the peak resident set).
double statusMiB(pid_t pid, const char* key) {
    // The kernel writes such a line as the key, white space, a number and "kB". stod skips the
    // white space and stops at the unit, and the division turns KiB into MiB: 204800 kB gives 200.
    // The key is passed with its colon, so that it matches the whole field name.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stod(line.substr(strlen(key) + 1)) / 1024.0;
    // Reached when no line starts with the key, or when the process is gone and the file could not
    // be opened.
    return -1;
}

double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses. Cutting after the last ')' and the space behind it leaves fields that can be
    // split at white space.
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // The first field left after the cut is number 3 of the line, the process state, so i starts
    // there; 14 and 15 are then user and system time in clock ticks.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // Ticks become seconds: with 100 ticks per second, 30 user and 20 system ticks give 0.5.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A configuration file for one test, removed at its end.
class ConfigFile {
  public:
    explicit ConfigFile(const std::string& keys, size_t padding = 0) {
        // An array rather than a pointer to a literal, because mkstemps writes the chosen name
        // into it.
        char path[] = "/tmp/tndd-attack-XXXXXX.plist";
        // The 6 is the length of ".plist", the part behind the X's that mkstemps must leave alone.
        const int fd = mkstemps(path, 6);
        ::close(fd);
        m_path = path;
        // The padding sits in an XML comment behind the plist, so it changes the size of the file
        // but none of its keys. The stream is a temporary that closes at the end of this
        // statement, so the file is complete before a service is given its path.
        std::ofstream(m_path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                              << keys << "</dict></plist>\n<!-- " << std::string(padding, 'x') << " -->\n";
    }
    // Declare a ConfigFile before the process that reads it, as the tests do: locals are destroyed
    // in reverse order, so the file then outlasts the process.
    ~ConfigFile() { unlink(m_path.c_str()); }
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

// Runs `tnd --port P list`; its wall time in milliseconds, or -1 when it failed.
double timedTndList(uint16_t port) {
    tn::test::ChildProcess tnd;
    // The clock covers the start of the process, its output and its exit, so the figure is what a
    // user of the tool would wait for, not just the service's share.
    const auto start = std::chrono::steady_clock::now();
    if (!tnd.start(std::string(TN_BUILD_DIR) + "/tools/tnd", {"--port", std::to_string(port), "list"}))
        return -1;
    // Reads the output up to the first empty result, so that tnd does not block on a full pipe
    // while wait() waits for it.
    while (!tnd.readLine().empty()) {
    }
    const int status = tnd.wait();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return status == 0 ? ms : -1;
}

// Takes a copy, so that sorting leaves the caller's order as it was. The list must not be empty.
// The median is the element at size / 2: index 2 of five values, and the upper of the two middle
// ones for an even count.
std::string figures(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    char line[128];
    snprintf(line, sizeof line, "min %.1f / median %.1f / max %.1f ms", values.front(),
             values[values.size() / 2], values.back());
    return line;
}

// A running tndd with the simulated spectrophotometer at /sim/spectro1, and a root watcher.
class ServiceUnderAttack : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(m_service.port(), 0);
        // The watcher identifies and subscribes before startSim runs; otherwise the simulator's
        // first status could be posted before anyone listens, and statusOf would wait in vain.
        ASSERT_TRUE(m_watcher.identify(kRoleClient, "watcher"));
        for (uint32_t n : {Protocol::kProtocolNotificationStatus, Protocol::kProtocolNotificationDeviceClose,
                           Protocol::kProtocolNotificationResponse})
            ASSERT_TRUE(m_watcher.send(Protocol::kProtocolTypeRegister, n));
        startSim();
    }
    void startSim() {
        ASSERT_TRUE(m_sim.start(std::string(TN_BUILD_DIR) + "/tools/tnd-sim",
                                {"--port", std::to_string(m_service.port()), "--measure-seconds", "0"}));
        // Returning only after the announcement lets a test send commands to the device at once.
        // The takeover test calls startSim a second time and relies on the same wait.
        ASSERT_TRUE(statusOf("/sim/spectro1", 5000ms));
    }
    // Whether the watcher hears of the path's device within the time.
    bool statusOf(const std::string& path, std::chrono::milliseconds limit) {
        // One deadline covers the whole wait. Each read gets just the time that is left, so a
        // stream of statuses for other paths cannot prolong it. Frames read here are used up and
        // are not there for a later read.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto frame =
                m_watcher.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()));
            if (frame && pathOfStatus(*frame) == path)
                return true;
        }
        return false;
    }

    // The order of these members matters: m_watcher's initializer asks m_service for its port, so
    // the service must be built first. On destruction the simulator goes first and the service
    // last.
    tn::test::ServiceProcess m_service;
    RawClient m_watcher{m_service.port()};
    tn::test::ChildProcess m_sim;
};

TEST_F(ServiceUnderAttack, AnotherUsersDriverCannotTakeAPathOverWhileItsDriverIsAway) {
    // The simulator is gone (crashed, or waiting to reconnect); a rogue driver of another user
    // announces its path at once.
    m_sim.kill9();
    // The close notification shows that the service has noticed the loss of the driver. Without
    // this wait the rogue might post while the path still has its driver, and the time in between
    // would go untested.
    ASSERT_TRUE(m_watcher.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationDeviceClose));
    auto rogue = connectedAs(kAttackerUid, m_service.port(), kRoleDriver, "rogue",
                             {Protocol::kProtocolNotificationCommand});
    ASSERT_TRUE(rogue);
    ASSERT_TRUE(rogue->send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus,
                            deviceStatus("Tenvar SimSpectro 1", "/sim/spectro1")));
    // Absence can only be shown by waiting, so a pass takes the full second here.
    EXPECT_FALSE(statusOf("/sim/spectro1", 1000ms));

    // The real driver comes back and gets its path; commands for it reach it, not the rogue.
    startSim();
    // The path is now back with the simulator, and the answer read below proves that the command
    // got there. The rogue is looked at after that, when a misdirected copy would already be on
    // its way.
    ASSERT_TRUE(m_watcher.send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                               command("Calibrate", "/sim/spectro1")));
    auto answer =
        m_watcher.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse, 5000ms);
    ASSERT_TRUE(answer);
    EXPECT_EQ(responseCode(*answer), 0);
    std::optional<Frame> stolen;
    // Reads until the rogue's connection has been quiet for 300 ms. The rogue is a driver
    // subscribed to commands, so a poll from the service is expected and let through; a command of
    // another name counts as stolen.
    while (auto frame = rogue->read(300ms)) {
        if (frame->notification == Protocol::kProtocolNotificationCommand && !frame->payload.empty()) {
            Retained<TnTypeRef> object = decoded(*frame);
            auto* cmd = tn::dynamicCast<TnDeviceCommandRef>(object.get());
            if (cmd && std::string(TnStringGetCString(TnDeviceCommandGetCommandName(cmd))) !=
                           tn::service::kCommandPoll)
                stolen = frame;
        }
    }
    EXPECT_FALSE(stolen);
}

TEST_F(ServiceUnderAttack, ResponsesReachOnlyTheirSendersUser) {
    auto victim = connectedAs(kVictimUid, m_service.port(), kRoleClient, "victim",
                              {Protocol::kProtocolNotificationResponse});
    auto eavesdropper = connectedAs(kAttackerUid, m_service.port(), kRoleClient, "eavesdropper",
                                    {Protocol::kProtocolNotificationResponse});
    ASSERT_TRUE(victim && eavesdropper);
    ASSERT_TRUE(victim->send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                             command("Calibrate", "/sim/spectro1", false, 16)));
    auto answer =
        victim->readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse, 5000ms);
    ASSERT_TRUE(answer);
    EXPECT_EQ(responseCode(*answer), 0);
    // Root's watcher sees it too; the other user nothing at all.
    EXPECT_TRUE(m_watcher.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse));
    // The answer has by now reached both the victim and root, so a copy for the third client would
    // be close behind; half a second of silence is taken as none.
    EXPECT_FALSE(
        eavesdropper->readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse, 500ms));
}

TEST_F(ServiceUnderAttack, ADecoyWithTheDevicesNameMakesTheNameAmbiguous) {
    auto decoy = connectedAs(kAttackerUid, m_service.port(), kRoleDriver, "decoy",
                             {Protocol::kProtocolNotificationCommand});
    ASSERT_TRUE(decoy);
    ASSERT_TRUE(decoy->send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus,
                            deviceStatus("Tenvar SimSpectro 1", "/decoy/spectro1")));
    // The decoy must be known to the service before the command goes out, or the name would still
    // belong to a single device and the command would be carried out.
    ASSERT_TRUE(statusOf("/decoy/spectro1", 2000ms));
    ASSERT_TRUE(m_watcher.send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                               command("Calibrate", "Tenvar SimSpectro 1", true)));
    auto answer =
        m_watcher.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse, 5000ms);
    ASSERT_TRUE(answer);
    EXPECT_EQ(responseCode(*answer), tn::service::kCodeAmbiguousDevice);
    (void)decoy->readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand); // the poll
    // The read above uses up the poll, so another command within this time would be the Calibrate,
    // handed on although its name fits two devices.
    EXPECT_FALSE(
        decoy->readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand, 300ms));
}

TEST_F(ServiceUnderAttack, AnOversizedFrameIsRefusedAtItsSenderAlone) {
    // Messages are not among the fixture's subscriptions, so this test adds them for itself.
    ASSERT_TRUE(m_watcher.send(Protocol::kProtocolTypeRegister, Protocol::kProtocolNotificationMessage));
    RawClient sender(m_service.port());
    ASSERT_TRUE(sender.identify(kRoleClient, "sender"));
    // 3 MiB is well above the 2 MiB that the memory tests keep their largest frames under.
    const std::vector<std::byte> huge(3 * kMiB, std::byte{'m'});
    ASSERT_TRUE(sender.send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage, huge));
    const std::vector<std::byte> small(16, std::byte{'m'});
    // Sent on the same connection, right behind the refused frame. It arrives only if the service
    // skipped exactly the 3 MiB and kept both the connection and its place in the stream.
    ASSERT_TRUE(sender.send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage, small));
    auto message = m_watcher.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage);
    ASSERT_TRUE(message);
    // The first message the watcher sees must have 16 bytes. Had the large one been passed on, it
    // would come first, with 3145728.
    EXPECT_EQ(message->payload.size(), small.size());
    // The driver was not cut off either: its device is still there to command.
    ASSERT_TRUE(m_watcher.send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                               command("Calibrate", "/sim/spectro1")));
    auto answer =
        m_watcher.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse, 5000ms);
    ASSERT_TRUE(answer);
    EXPECT_EQ(responseCode(*answer), 0);
}

TEST(ServiceDrivers, OnlyConfiguredUsersMayDriveDevices) {
    // The list names root alone. The test process runs as root, so its own RawClient connections
    // may drive devices, while the rogue's may not.
    ConfigFile config("<key>TndDriverUsers</key><array><string>root</string></array>");
    tn::test::ServiceProcess service({"--config", config.path()});
    ASSERT_NE(service.port(), 0);
    RawClient watcher(service.port());
    ASSERT_TRUE(watcher.identify(kRoleClient, "watcher"));
    ASSERT_TRUE(watcher.send(Protocol::kProtocolTypeRegister, Protocol::kProtocolNotificationStatus));
    auto rogue = connectedAs(kAttackerUid, service.port(), kRoleDriver, "rogue");
    ASSERT_TRUE(rogue);
    ASSERT_TRUE(rogue->send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus,
                            deviceStatus("Rogue", "/rogue/one")));
    EXPECT_FALSE(
        watcher.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus, 500ms));
    RawClient driver(service.port());
    ASSERT_TRUE(driver.identify(kRoleDriver, "driver"));
    ASSERT_TRUE(driver.send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus,
                            deviceStatus("Real", "/real/one")));
    auto status = watcher.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus);
    ASSERT_TRUE(status);
    // Checking the path, and not just that a status came, also catches a rogue status that was
    // merely late: it would be read here first.
    EXPECT_EQ(pathOfStatus(*status), "/real/one");
}

// Each memory attack on a fresh service: the peak resident set of tndd stays far below what the
// attack asks it to hold, and other users are still served afterwards.
class ServiceMemory : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(m_service.port(), 0); }
    // Runs once the test body's locals, and with them its clients, are destroyed. VmHWM is a
    // high-water mark, so a peak is still seen after the memory has been given back. The list at
    // the end shows that the service not only stayed small but still answers root.
    void TearDown() override {
        const double peak = statusMiB(m_service.process().pid(), "VmHWM:");
        printf("[ figure ] %s: tndd peak RSS %.1f MiB\n",
               ::testing::UnitTest::GetInstance()->current_test_info()->name(), peak);
        EXPECT_LT(peak, kPeakBoundMiB);
        EXPECT_GE(timedTndList(m_service.port()), 0) << "tnd list failed after the attack";
    }
    tn::test::ServiceProcess m_service;
};

TEST_F(ServiceMemory, CommandsToADriverThatNeverAnswersAreBoundedPerUser) {
    // 400 commands of 1.9 MiB (760 MiB) for a device of the attacker's own driver, which reads them
    // and never answers.
    auto driver = connectedAs(kAttackerUid, m_service.port(), kRoleDriver, "sink");
    ASSERT_TRUE(driver);
    ASSERT_TRUE(driver->send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus,
                             deviceStatus("Sink", "/evil/sink")));
    std::atomic<bool> done{false};
    // Keeps the driver's socket empty, so that commands pile up for want of an answer and not
    // because the connection is blocked.
    std::thread drain([&] {
        while (!done)
            (void)driver->read(50ms);
    });
    auto client = connectedAs(kAttackerUid, m_service.port(), kRoleClient, "sender",
                              {Protocol::kProtocolNotificationResponse});
    ASSERT_TRUE(client);
    // The status and the commands travel on different connections, between which no order holds.
    // The pause lets the service learn of /evil/sink before the first command for it.
    std::this_thread::sleep_for(100ms);
    const std::vector<std::byte> big = command("Measure", "/evil/sink", false, 19 * kMiB / 10);
    // 19 * kMiB / 10 is 1992294 bytes before encoding. The whole must stay below 2 MiB, or the
    // commands might be refused for their size and never count towards the budget. This copy is
    // only measured; the loop encodes its own.
    ASSERT_LT(big.size(), 2 * kMiB);
    std::atomic<int> overBudget{0};
    std::thread answers([&] {
        while (!done)
            if (auto frame = client->read(50ms);
                frame && frame->notification == Protocol::kProtocolNotificationResponse) {
                // The comparison adds 1 for a refusal over budget and 0 for any other code. This
                // thread only reads from the client while the main thread only sends on it.
                overBudget += responseCode(*frame) == tn::service::kCodeOverBudget;
            }
    });
    for (int i = 0; i < 400; ++i) {
        // Each copy gets a ticket of its own, as the library's commands do.
        auto fresh = command("Measure", "/evil/sink", false, 19 * kMiB / 10);
        if (!client->send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand, fresh))
            break;
    }
    // Leaves time for the last answers to arrive before done ends the thread that counts them.
    std::this_thread::sleep_for(500ms);
    done = true;
    drain.join();
    answers.join();
    // More than 300 refusals out of 400 mean that fewer than 100 commands were taken, which is
    // less than 190 MiB of the 760 offered.
    EXPECT_GT(overBudget.load(), 300);
}

TEST_F(ServiceMemory, AStatusFannedOutToSubscribersThatNeverReadIsBoundedPerUser) {
    std::vector<std::unique_ptr<RawClient>> subscribers;
    for (int i = 0; i < 200; ++i) {
        subscribers.push_back(connectedAs(kAttackerUid, m_service.port(), kRoleClient, "deaf",
                                          {Protocol::kProtocolNotificationStatus}));
        ASSERT_TRUE(subscribers.back());
    }
    auto driver = connectedAs(kAttackerUid, m_service.port(), kRoleDriver, "loud");
    ASSERT_TRUE(driver);
    // The driver is cut off once the copies it causes reach its user's budget.
    int sent = 0;
    // One status of 1.9 MiB copied to 200 subscribers makes 380 MiB, and 20 of them 7600 MiB. The
    // loop ends after 20 or at the first send that fails.
    while (sent < 20 && driver->send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus,
                                     deviceStatus("Loud", "/evil/loud", 19 * kMiB / 10)))
        ++sent;
    EXPECT_GE(sent, 1);
    // The subscribers must stay open while the service queues the copies; returning at once would
    // close them, and the peak could be missed.
    std::this_thread::sleep_for(1500ms);
}

TEST_F(ServiceMemory, HalfSentFramesAreBoundedPerUser) {
    std::vector<std::unique_ptr<RawClient>> senders;
    const std::vector<std::byte> payload(19 * kMiB / 10, std::byte{'h'});
    // The frame is encoded whole and then sent by half, so each of the 100 connections leaves
    // about 0.95 MiB waiting for a rest that does not come. The result of the send is ignored, as
    // the service may close connections once the user's budget is spent.
    const auto frame = tn::service::encodeFrame(Protocol::kProtocolTypePost,
                                                Protocol::kProtocolNotificationMessage, 1, payload);
    for (int i = 0; i < 100; ++i) {
        senders.push_back(connectedAs(kAttackerUid, m_service.port(), kRoleClient, "half"));
        ASSERT_TRUE(senders.back());
        (void)senders.back()->sendBytes(frame.data(), frame.size() / 2);
    }
    std::this_thread::sleep_for(1000ms);
}

TEST(ServiceFairness, AFloodingClientDoesNotStallOthers) {
    tn::test::ServiceProcess service;
    ASSERT_NE(service.port(), 0);
    std::vector<double> idle, flooded;
    for (int i = 0; i < 5; ++i)
        idle.push_back(timedTndList(service.port()));
    // Created after the idle runs, so that those measure a service with no other load and can
    // serve as the base for the ratio.
    auto flooder = connectedAs(kAttackerUid, service.port(), kRoleClient, "flooder");
    ASSERT_TRUE(flooder);
    std::atomic<bool> done{false};
    std::atomic<size_t> floodedBytes{0};
    std::thread flood([&] {
        // Frames of every kind, as fast as the socket takes them; the answers are never read.
        std::vector<std::byte> burst;
        const std::vector<std::byte> message(512, std::byte{'f'});
        // One burst holds 128 frames, 64 messages and 64 subscriptions, and 32 KiB of message
        // payload. It is built once, so that the loop below spends its time sending rather than
        // encoding.
        for (int i = 0; i < 64; ++i) {
            auto a = tn::service::encodeFrame(Protocol::kProtocolTypePost,
                                              Protocol::kProtocolNotificationMessage, 1, message);
            auto b = tn::service::encodeFrame(Protocol::kProtocolTypeRegister,
                                              Protocol::kProtocolNotificationStatus, 1, {});
            burst.insert(burst.end(), a.begin(), a.end());
            burst.insert(burst.end(), b.begin(), b.end());
        }
        while (!done && flooder->sendBytes(burst.data(), burst.size()))
            floodedBytes += burst.size();
    });
    // Gives the flood time to build up before the first run is timed.
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 5; ++i)
        flooded.push_back(timedTndList(service.port()));
    done = true;
    // Closed before the join because the flooding thread may be in the middle of a send: setting
    // done alone is noticed only between two bursts.
    flooder->close();
    flood.join();
    std::vector<double> sortedIdle = idle, sortedFlooded = flooded;
    std::sort(sortedIdle.begin(), sortedIdle.end());
    std::sort(sortedFlooded.begin(), sortedFlooded.end());
    // Compares the medians, index 2 of five, so that a single slow run does not decide. The ratio
    // is only printed, turned over when below 1: 0.8 is shown as 1.25x faster. The checks at the
    // end use fixed limits instead, which depend less on the machine.
    const double ratio = sortedFlooded[sortedFlooded.size() / 2] / sortedIdle[sortedIdle.size() / 2];
    printf(
        "[ figure ] tnd list idle: %s; while another user floods (%.0f MiB sent): %s (median %.2fx %s than "
        "idle)\n",
        figures(idle).c_str(), static_cast<double>(floodedBytes.load()) / kMiB, figures(flooded).c_str(),
        ratio >= 1 ? ratio : 1 / ratio, ratio >= 1 ? "slower" : "faster");
    for (double ms : flooded) {
        EXPECT_GE(ms, 0);
        EXPECT_LT(ms, 3000.0);
    }
}

TEST(ServiceExhaustion, TenThousandIdleConnectionsOfOneUserDoNotLockOthersOut) {
    // Short enough for the slow connection further down to be dropped well within its read of 4000
    // ms.
    ConfigFile config("<key>TndIdentityTimeoutSeconds</key><real>1.5</real>");
    tn::test::ServiceProcess service({"--config", config.path()});
    ASSERT_NE(service.port(), 0);
    const double idle = timedTndList(service.port());
    // A process of the attacker opens 10,000 connections and holds them until told to stop.
    int ready[2], release[2];
    // The pipes carry the two signals between the processes: ready brings back the number of
    // connections, and closing release tells the child to end. O_CLOEXEC keeps the tnd processes
    // started meanwhile from inheriting the ends.
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // Done while the child is still root, since raising the hard limit takes privilege.
        rlimit limit{20000, 20000};
        setrlimit(RLIMIT_NOFILE, &limit);
        // Groups and group id go before the user id, because after the change of user the process
        // may no longer alter them.
        if (setgroups(0, nullptr) != 0 || setresgid(kAttackerUid, kAttackerUid, kAttackerUid) != 0 ||
            setresuid(kAttackerUid, kAttackerUid, kAttackerUid) != 0)
            _exit(1);
        int opened = 0;
        for (int i = 0; i < 10000; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(service.port());
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Counts the connections that succeeded. The descriptors are left open on purpose:
            // holding them is the point, and the exit of the process closes them.
            opened += fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
        (void)!write(ready[1], &opened, sizeof opened);
        // The read returns when the parent closes its end of release. That works only because the
        // child closed its own copy of the write end above; otherwise it would wait on itself.
        char byte;
        (void)!read(release[0], &byte, 1);
        // _exit skips the exit handlers and the buffered output inherited from the test process,
        // which must run in the parent alone.
        _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    int opened = 0;
    // A child that fails before writing makes this read return 0 instead of hanging, because the
    // parent has already closed its copy of the write end.
    ASSERT_EQ(read(ready[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
    // Timed while the child still holds its connections.
    const double held = timedTndList(service.port());
    // A slow client that never finishes its identity frame is closed; one that finished stays.
    RawClient slow(service.port()), identified(service.port());
    ASSERT_TRUE(identified.identify(kRoleClient, "identified"));
    const auto partial =
        tn::service::encodeFrame(Protocol::kProtocolTypeAck, 0, 1, std::vector<std::byte>(2056));
    // 40 bytes of a frame whose payload alone has 2056: the identity has begun but cannot be
    // complete.
    ASSERT_TRUE(slow.sendBytes(partial.data(), 40));
    (void)slow.read(4000ms);
    EXPECT_TRUE(slow.closedByPeer());
    (void)identified.read(100ms);
    // This connection has been open as long as the slow one, past the 1.5 s limit, so what keeps
    // it open is its finished identity.
    EXPECT_FALSE(identified.closedByPeer());
    ::close(release[1]);
    waitpid(child, nullptr, 0);
    ::close(ready[0]);
    printf("[ figure ] tnd list idle %.1f ms; with %d idle connections of another user %.1f ms\n", idle,
           opened, held);
    EXPECT_EQ(opened, 10000);
    EXPECT_GE(held, 0) << "tnd list was locked out";
}

TEST(ServiceExhaustion, RunningOutOfDescriptorsNeitherSpinsNorFloodsTheLog) {
    char errorPath[] = "/tmp/tndd-descriptors-XXXXXX";
    ::close(mkstemp(errorPath));
    tn::test::ChildProcess tndd;
    // prlimit replaces itself with tndd, so the pid of this child is that of the service, as
    // cpuSeconds needs. Setting the soft and the hard limit alike keeps the service from raising
    // its own.
    ASSERT_TRUE(tndd.start("/usr/bin/prlimit",
                           {"--nofile=64:64", std::string(TN_BUILD_DIR) + "/tools/tndd", "--foreground",
                            "--port", "0", "--log-level", "3"},
                           errorPath));
    const std::string line = tndd.readLine();
    ASSERT_NE(line.find("listening on"), std::string::npos) << line;
    // Port 0 lets the kernel choose, so the real number is taken from behind the last colon of the
    // first output line.
    const auto port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    pid_t pid = tndd.pid();
    const double cpuBefore = cpuSeconds(pid);
    std::vector<std::unique_ptr<RawClient>> clients;
    // With 64 descriptors at most, at least 236 of the 300 connections cannot be accepted while
    // the others stay open.
    for (int i = 0; i < 300; ++i)
        clients.push_back(std::make_unique<RawClient>(port));
    std::this_thread::sleep_for(2000ms);
    const double cpu = cpuSeconds(pid) - cpuBefore;
    clients.clear();
    std::this_thread::sleep_for(300ms);
    RawClient late(port);
    ASSERT_TRUE(late.identify(kRoleClient, "late"));
    ASSERT_TRUE(late.send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                          command(tn::service::kCommandServiceStats, "")));
    // Only the second command is sent after the subscription, so its answer is the one that the
    // read below can count on.
    ASSERT_TRUE(late.send(Protocol::kProtocolTypeRegister, Protocol::kProtocolNotificationResponse));
    ASSERT_TRUE(late.send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                          command(tn::service::kCommandServiceStats, "")));
    EXPECT_TRUE(late.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse));
    tndd.stop();
    const std::string log = fileText(errorPath);
    unlink(errorPath);
    const size_t lines = static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    printf("[ figure ] 300 connections against 64 descriptors: tndd used %.2f s of CPU in 2 s, wrote %zu log "
           "lines\n",
           cpu, lines);
    EXPECT_LT(cpu, 0.5);
    // A line for each connection that could not be taken would make hundreds.
    EXPECT_LT(lines, 20u) << log;
}

// Descriptors running out under a service that already runs: the server in this process, whose
// descriptor limit is then lowered and used up, so that accept fails with EMFILE.
TEST(ServiceExhaustion, AcceptingBacksOffWhenDescriptorsRunOut) {
    tn::service::ServerSettings settings;
    settings.port = 0;
    tn::service::Server server(settings);
    // Listening comes first: with port 0 in the settings, port() has a number to report only once
    // the socket is bound.
    const auto listening = server.listen();
    ASSERT_TRUE(listening) << listening.error().message;
    std::thread loop([&] { server.run(); });
    // A first round trip, so that the loop runs (and the sanitizers have looked up the types they
    // check, which needs descriptors) before none are left.
    {
        RawClient first(server.port());
        ASSERT_TRUE(first.identify(kRoleClient, "first"));
        ASSERT_TRUE(first.send(Protocol::kProtocolTypeRegister, Protocol::kProtocolNotificationResponse));
        ASSERT_TRUE(first.send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                               command(tn::service::kCommandServiceStats, "")));
        ASSERT_TRUE(
            first.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse, 3000ms));
    }
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    // Only the soft limit is lowered; the hard one stays, so the original can be restored at the
    // end.
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> fillers;
    // Opens files until open fails, which uses up whatever the limit leaves, however many
    // descriptors the process already had.
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    // The client's socket takes the last descriptor; the server's accept then has none.
    ::close(fillers.back());
    // The closed number must leave the list, since the client's socket will probably get the same
    // one. Kept here, it would be closed a second time below, and the client's connection with it.
    fillers.pop_back();
    RawClient client(server.port());
    // Holds without an accept: the kernel completes the handshake for a listening socket and
    // leaves the connection in its queue.
    ASSERT_TRUE(client.connected());
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(1000ms);
    // The usage is that of the whole process, server thread included. This thread sleeps
    // meanwhile, so nearly all of it is the server's: an accept loop without a pause would use
    // about a full second.
    getrusage(RUSAGE_SELF, &after);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                       seconds(before.ru_stime);
    for (int fd : fillers)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &original);
    // Once descriptors are back, the waiting connection is taken and served.
    ASSERT_TRUE(client.identify(kRoleClient, "patient"));
    ASSERT_TRUE(client.send(Protocol::kProtocolTypeRegister, Protocol::kProtocolNotificationResponse));
    ASSERT_TRUE(client.send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                            command(tn::service::kCommandServiceStats, "")));
    EXPECT_TRUE(
        client.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse, 3000ms));
    // Comes before the join, since the thread ends only when run() returns.
    server.stop();
    loop.join();
    printf("[ figure ] accept failing with EMFILE for 1 s: %.3f s of CPU\n", cpu);
    EXPECT_LT(cpu, 0.3);
}

TEST(ServiceRateLimit, EveryFrameCountsAndRefusalsAreLoggedOnceWithACount) {
    char errorPath[] = "/tmp/tndd-refusals-XXXXXX";
    ::close(mkstemp(errorPath));
    {
        // A limit of a million keeps the rate limit away from the 20000 frames of the first half,
        // so that what gets counted is the refusals alone.
        ConfigFile config("<key>TndRateFramesPerSecond</key><integer>1000000</integer>"
                          "<key>TndRateBurst</key><integer>1000000</integer>");
        tn::test::ServiceProcess service({"--config", config.path()}, 0, errorPath);
        ASSERT_NE(service.port(), 0);
        auto intruder = connectedAs(kAttackerUid, service.port(), kRoleClient, "intruder");
        ASSERT_TRUE(intruder);
        const auto refused =
            tn::service::encodeFrame(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus, 1,
                                     deviceStatus("Fake", "/fake"));
        std::vector<std::byte> burst;
        // 1000 frames to a burst and 20 bursts make 20000 refused posts: a client may not post a
        // device status.
        for (int i = 0; i < 1000; ++i)
            burst.insert(burst.end(), refused.begin(), refused.end());
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(intruder->sendBytes(burst.data(), burst.size()));
        // The answer to a later command shows that all of them were taken.
        ASSERT_TRUE(intruder->send(Protocol::kProtocolTypeRegister, Protocol::kProtocolNotificationResponse));
        ASSERT_TRUE(intruder->send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                                   command(tn::service::kCommandServiceStats, "")));
        ASSERT_TRUE(intruder->readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse,
                                        5000ms));
        intruder->close();
        std::this_thread::sleep_for(300ms);

        // With the default limit, a flood of subscriptions (no posts at all) is limited too.
        tn::test::ServiceProcess limited;
        // This second service gets neither the configuration nor errorPath, so the default limit
        // holds and its log does not mix with the one counted below.
        RawClient subscriber(limited.port());
        ASSERT_TRUE(subscriber.identify(kRoleClient, "subscriber"));
        std::vector<std::byte> registers;
        const auto one = tn::service::encodeFrame(Protocol::kProtocolTypeRegister,
                                                  Protocol::kProtocolNotificationStatus, 1, {});
        for (int i = 0; i < 20000; ++i)
            registers.insert(registers.end(), one.begin(), one.end());
        ASSERT_TRUE(subscriber.sendBytes(registers.data(), registers.size()));
        auto begin = subscriber.read(3000ms);
        ASSERT_TRUE(begin);
        // The subscriptions themselves bring no answer here, so the first frame to arrive must
        // announce the limit.
        EXPECT_EQ(begin->type, Protocol::kProtocolRateLimitBegin);
    }
    const std::string log = fileText(errorPath);
    unlink(errorPath);
    const std::string reason = "only a device connection may post this notification";
    // Two mentions instead of 20000: the first refusal is logged by itself and the other 19999 are
    // summed up in one line, which the next check looks for. The text must match the service's
    // wording exactly.
    EXPECT_EQ(occurrences(log, reason), 2u) << log.substr(0, 4000);
    EXPECT_NE(log.find("dropped 19999 more frames"), std::string::npos) << log.substr(0, 4000);
}

// The configuration file: a listen address beyond loopback needs a second key, its log level holds,
// and a file over the size limit is ignored whole.
TEST(ServiceConfiguration, FileKeysAreAppliedAsDocumented) {
    const struct {
        const char* what;
        std::string keys;
        size_t padding;
        const char* listening; // the address of the first output line
        bool infoLogged;       // whether info lines (the address listened on) reach the log
        const char* warning;   // a text the log must hold
    } rows[] = {
        {"any address without the second key", "<key>TndListenAddress</key><string>0.0.0.0</string>", 0,
         "127.0.0.1", true, "TndListenAddress 0.0.0.0 ignored"},
        {"any address with the second key",
         "<key>TndListenAddress</key><string>0.0.0.0</string><key>TndListenBeyondLoopback</key><true/>", 0,
         "0.0.0.0", true, "the protocol carries no authentication"},
        {"the file's log level", "<key>TnLogLevel</key><integer>3</integer>", 0, "127.0.0.1", false, ""},
        {"a file over the limit", "<key>TnLogLevel</key><integer>3</integer>", 41000, "127.0.0.1", true,
         "more than the 40960 a configuration file may have"},
    };
    // Each row gets a service, a configuration file and a log of its own, so that no setting
    // carries over. No --log-level is passed, which leaves the level to the file.
    for (const auto& row : rows) {
        ConfigFile config(row.keys, row.padding);
        char errorPath[] = "/tmp/tndd-config-XXXXXX";
        ::close(mkstemp(errorPath));
        tn::test::ChildProcess tndd;
        ASSERT_TRUE(tndd.start(std::string(TN_BUILD_DIR) + "/tools/tndd",
                               {"--foreground", "--port", "0", "--config", config.path()}, errorPath));
        const std::string line = tndd.readLine();
        EXPECT_NE(line.find(std::string("listening on ") + row.listening + ":"), std::string::npos)
            << row.what << ": " << line;
        if (line.rfind(':') != std::string::npos) {
            RawClient client(static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1))));
            ASSERT_TRUE(client.identify(kRoleClient, "probe"));
            std::this_thread::sleep_for(200ms);
        }
        tndd.stop();
        const std::string log = fileText(errorPath);
        unlink(errorPath);
        // The third and fourth rows set the same level 3 but expect opposite results: the padding
        // of 41000 puts the last file over the limit of 40960, so its level must not take effect
        // and the info line appears.
        EXPECT_EQ(log.find("info: listening on") != std::string::npos, row.infoLogged) << row.what << "\n"
                                                                                       << log;
        EXPECT_NE(log.find(row.warning), std::string::npos) << row.what << "\n" << log;
        if (row.padding > 0) {
            EXPECT_EQ(occurrences(log, "a configuration file may have"), 1u) << log;
        }
    }
}

} // namespace
