// SPDX-License-Identifier: MIT
// The tnd command-line client end to end: a real tndd on an ephemeral port, a driver in this test
// program publishing one instrument, and tnd run as a child process whose output and exit code are
// checked while this program's run loop serves the driver.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <TenvarDevice/NotificationCenter.h>
#include <TenvarDevice/Protocol.h>
#include <TenvarDevice/TenvarDevice.h>
#include "ServiceProcess.h"
#include "Shared/TnCast.h"
#include "TestEnvironment.h"
#include "tools/ServiceVocabulary.h"
#include "tools/sim/Colorimetry.h"
#include "tools/tndd/Frames.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The tests select the instrument by this path or by the name below, while tnd's messages and JSON
// are expected to identify it by the path.
constexpr const char* kDevicePath = "/test/spectro1";
constexpr const char* kDeviceName = "spectro1";

using tn::as;
// Callers do not release the result. Objects from the Create and Copy calls, in contrast, are
// paired with a TnRelease throughout these tests.
TnStringRef str(const char* text) {
    return TnStringWithCString(text);
}
// Null becomes an empty string, so a missing name or ticket can be compared like any other. The
// characters are copied, and the result does not depend on the string object living on.
std::string text(TnStringRef string) {
    return string ? TnStringGetCString(string) : "";
}

// A fixed eight turns, not a loop until idle, so that the caller soon gets control back to look at
// its condition, its deadline or its child process.
void pump(TnDeviceCenterRef center) {
    for (int i = 0; i < 8; ++i)
        TnDeviceCenterRunLoopOnce(center);
}

// Runs the loop until the condition holds or five seconds pass.
bool pumpUntil(TnDeviceCenterRef center, const std::function<bool()>& done) {
    // The condition is tested before the deadline: one that already holds returns true without a
    // single turn of the loop. The steady clock keeps a change of the system time from shortening
    // or stretching the wait.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        pump(center);
        usleep(1000);
    }
    return true;
}

// One instrument, answering commands the way a driver does. "Fail" answers with an error code,
// "Ignore" is never answered.
class TestDriver {
  public:
    // Connects and fills in the device record, but announces nothing: the service learns of the
    // instrument from publish(). Callbacks arrive only while somebody pumps center(), which is why
    // the waits in Tnd and pumpUntil do so.
    explicit TestDriver(uint16_t port) {
        // Retained here and released in the destructor, so the center lasts as long as the driver
        // uses it.
        m_center = as<TnDeviceCenterRef>(
            TnRetain(TnDeviceCenterGetDistributedCenterByAddress("127.0.0.1", port, nullptr)));
        TnDeviceCenterRegisterSourceNameAsServer(m_center, str("tnd-test-driver"));
        TnDeviceCenterRegisterCommandObserver(m_center, this, nullptr, commandArrived, 0);
        TnDeviceCenterRegisterCommandResponseObserver(m_center, this, nullptr, responseArrived, 0);
        // A record of no center of its own: it must never reach the service on the default port.
        m_device = as<TnDeviceRef>(TnRuntimeCreateInstanceWithTypeID(TnDeviceGetTypeID()));
        TnDeviceSetDistributedCenter(m_device, m_center);
        TnDeviceSetName(m_device, str(kDeviceName));
        TnDeviceSetAttributeForKey(m_device, kTnDeviceAttributePath, str(kDevicePath));
        TnDeviceSetConnected(m_device, 1);
        TnDeviceSetAvailable(m_device, 1);
        TnDeviceSetMode(m_device, kTnDeviceModeSpotReflectance);
        // The order of the modes matters to the list test, which expects the JSON array to be
        // SingleReflectance, then SingleEmission.
        TnArrayRef modes = TnArray();
        TnArrayAppendValue(modes, kTnDeviceModeSpotReflectance);
        TnArrayAppendValue(modes, kTnDeviceModeSpotEmission);
        TnDeviceSetModes(m_device, modes);
    }
    // The observers hold a bare pointer to this object, so they are unregistered before anything
    // is released; a later callback would otherwise reach a destroyed driver.
    ~TestDriver() {
        TnDeviceCenterUnregisterCommandObserver(m_center, this, nullptr);
        TnDeviceCenterUnregisterCommandResponseObserver(m_center, this, nullptr);
        TnRelease(m_device);
        TnRelease(m_center);
    }

    TnDeviceCenterRef center() const { return m_center; }
    TnDeviceRef device() const { return m_device; }
    const std::vector<std::string>& commands() const { return m_commands; }

    // Publishes the record and waits until the service has it.
    bool publish() {
        TnDevicePostStatus(m_device);
        return sync();
    }
    // Waits like publish() does, so that a client started afterwards finds the device already
    // gone.
    bool close() {
        TnDevicePostClose(m_device);
        return sync();
    }

  private:
    // Sends a command whose answer serves as a barrier: it goes out on the same center after the
    // status or close, so its answer shows that the service has got past them. Answers false when
    // none comes within pumpUntil's five seconds.
    bool sync() {
        TnDeviceCommandRef barrier = TnDeviceCommandWithName(str(tn::service::kCommandServiceStats));
        // The ticket is noted and the flag cleared before the command is sent, so that the answer
        // is recognised however early it comes and an earlier barrier's answer does not count.
        m_awaited = text(TnReceiptGetTicket(TnDeviceCommandGetReceipt(barrier)));
        m_synced = false;
        TnDeviceCenterForwardCommand(m_center, barrier);
        return pumpUntil(m_center, [this] { return m_synced; });
    }

    // Compares tickets and not names, because other responses may arrive here too; only the one to
    // the latest barrier ends the wait.
    static void responseArrived(void* observer, TnDeviceCommandResponseRef response) {
        auto* self = static_cast<TestDriver*>(observer);
        TnDeviceCommandRef command = TnDeviceCommandResponseGetCommand(response);
        if (text(TnReceiptGetTicket(TnDeviceCommandGetReceipt(command))) == self->m_awaited)
            self->m_synced = true;
    }

    // Builds the same result for each Measure, whatever mode the device was set to. The sample
    // name holds a comma and quotation marks to exercise the quoting of CSV and JSON. The caller
    // owns the returned set and must release it.
    static TnMeasurementSetRef measurement(TnDeviceRef device) {
        TnMeasurementSetRef set = TnMeasurementSetCreate();
        TnMeasurementRef measurement = TnMeasurementCreate();
        TnMeasurementSetMode(measurement, kTnDeviceModeSpotReflectance);
        TnMeasurementSetName(measurement, str("Sample, \"one\""));
        auto addColor = [&](TnStringRef space, std::vector<const char*> values, const char* range) {
            TnMeasurementColorRef color = TnMeasurementColorCreate();
            TnMeasurementColorSetColorSpace(color, space);
            TnArrayRef array = TnArray();
            for (const char* value : values)
                TnArrayAppendValue(array, str(value));
            TnMeasurementColorSetValues(color, array);
            // The device's illuminant and observer are copied to a color only when they are set.
            // Nothing sets them at the start, so the colors then carry no such attributes.
            for (TnStringRef key : {kTnDeviceIlluminant, kTnDeviceObserver})
                if (TnStringRef value = TnDeviceGetAttributeForKeyAsString(device, key))
                    TnMeasurementColorSetAttribute(color, key, value);
            // Only the spectrum is given a range; Lab and XYZ pass null.
            if (range)
                TnMeasurementColorSetAttribute(color, kTnDeviceSpectralRange, str(range));
            TnMeasurementAddColor(measurement, color);
            TnRelease(color);
        };
        addColor(kTnDeviceColorSpaceLab, {"50.5", "-2.25", "10"}, nullptr);
        addColor(kTnDeviceColorSpaceXYZ, {"18.4", "19.0", "9.75"}, nullptr);
        std::vector<std::string> spectral;
        // The values climb from 0.1 to 0.1 + 0.02 * 35 = 0.8. The JSON test computes its expected
        // color from the same formula, so the two must be changed together.
        for (int i = 0; i < 36; ++i)
            spectral.push_back(std::to_string(0.1 + 0.02 * i));
        // The pointers are collected in a second loop, once all strings exist: growing the vector
        // could move the strings and leave earlier pointers dangling.
        std::vector<const char*> pointers;
        for (const std::string& value : spectral)
            pointers.push_back(value.c_str());
        addColor(kTnDeviceColorSpaceSpectral, pointers, "380,730,10");
        TnMeasurementSetAddMeasurement(set, measurement);
        TnRelease(measurement);
        return set;
    }

    // Plays the instrument: notes the command, changes the record or fills in a result, then posts
    // one response. A name without a branch of its own still gets a plain response.
    static void commandArrived(void* observer, TnDeviceCommandRef command) {
        auto* self = static_cast<TestDriver*>(observer);
        const std::string name = text(TnDeviceCommandGetCommandName(command));
        // These commands are neither noted nor answered, so the tests can compare commands() with
        // an exact list of what tnd was asked to send.
        if (name.rfind("__", 0) == 0 || name == tn::service::kCommandPoll)
            return;
        // Noted before the check for "Ignore", because a test waits for that command to show up
        // here before it stops the service.
        self->m_commands.push_back(name);
        if (name == "Ignore")
            return;
        TnDeviceCommandResponseRef response = TnDeviceCommandResponseCreate(command);
        if (name == "Measure") {
            TnMeasurementSetRef set = measurement(self->m_device);
            TnDeviceCommandResponseSetMeasurementSet(response, set);
            TnRelease(set);
        } else if (name == "SetMode") {
            // The changed record is posted before the response below, so the new state is on its
            // way before the client hears that the command is done. SetAttribute and Calibrate
            // keep the same order.
            TnDeviceSetMode(self->m_device, TnDeviceCommandGetArgument(command, kTnDeviceCommandArgMode));
            TnDevicePostStatus(self->m_device);
        } else if (name == "SetAttribute") {
            TnDeviceSetAttributeForKey(self->m_device,
                                       TnDeviceCommandGetArgument(command, kTnDeviceCommandArgKey),
                                       TnDeviceCommandGetArgumentForKey(command, kTnDeviceCommandArgValue));
            TnDevicePostStatus(self->m_device);
        } else if (name == "Calibrate") {
            TnDeviceSetCalibrationStatus(self->m_device, 1);
            TnDevicePostStatus(self->m_device);
        } else if (name == "Fail") {
            // The code and the message both have to reach the user: the DeviceError row expects
            // "error -7: lamp failure" and exit code 6.
            TnDeviceCommandResponseSetCode(response, -7);
            TnDeviceCommandResponseSetMessage(response, str("lamp failure"));
        }
        TnDeviceCommandResponsePost(response);
        TnRelease(response);
    }

    TnDeviceCenterRef m_center = nullptr;
    TnDeviceRef m_device = nullptr;
    std::vector<std::string> m_commands;
    // The ticket of the barrier that sync() is waiting for; responseArrived() sets m_synced when
    // the answer to it comes.
    std::string m_awaited;
    bool m_synced = false;
};

// tnd as a child process; every wait runs the driver's loop so that the driver keeps answering.
class Tnd {
  public:
    // Standard input is the file named by input, when one is given.
    Tnd(TnDeviceCenterRef loop, std::vector<std::string> args, std::vector<std::string> environment = {},
        const std::string& input = {})
        : m_loop(loop) {
        // Both pipes are non-blocking, so that drain() stops when there is nothing to read, and
        // close-on-exec, so that the child keeps only the copies made by dup2 as its standard
        // output and error.
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // Without an input file the child shares the standard input of the test program.
        if (!input.empty())
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
        const std::string program = std::string(TN_BUILD_DIR) + "/tools/tnd";
        // These are pointers into program and args, not copies. Both stay alive and unchanged
        // until posix_spawn has returned, and the null pointer ends the list.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // The test's own settings come before the inherited ones, so a lookup that takes the first
        // match finds them even if the variable is already set outside.
        std::vector<std::string> env(environment);
        for (char** e = environ; *e; ++e)
            env.push_back(*e);
        std::vector<char*> envp;
        for (std::string& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        // After a failed start there is no process to wait for: with -1 here, wait() answers -1 at
        // once and neither signal() nor the destructor sends anything.
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        // The file actions are needed only for the spawn and the write ends only by the child.
        // Closing them here leaves the child as their holder, so its exit hangs up the pipes.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    // Ends a child that is still running, as after a failed assertion, and collects it so that no
    // zombie is left. After a completed wait() m_pid is -1, and nobody else's process that got the
    // same number is hit.
    ~Tnd() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }

    // Waits for the exit (ten seconds at most) and answers the exit code, -1 when it did not end.
    int wait() {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        // Once the child has been collected the loop is skipped and the stored code returned, so
        // wait() may be called again. The tests rely on it: run() has already waited, and they
        // call wait() just to get the code.
        while (m_pid > 0 && Clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                // Takes in what the child wrote between the last turn and its exit; without it the
                // end of the output could be missing.
                drain();
                // A child ended by a signal has no exit code and gives -1, the same as one that
                // never ended.
                m_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            turn();
        }
        return m_code;
    }
    // The next whole line of standard output, waiting up to five seconds; empty when none came.
    std::string readLine() {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            // The buffer is searched before waiting, so lines that arrived together are handed out
            // one by one. A returned line is removed: after "a\nb" gives "a", out() and lines()
            // show only "b". An unfinished line stays until its newline arrives.
            if (const size_t newline = m_stdout.find('\n'); newline != std::string::npos) {
                std::string line = m_stdout.substr(0, newline);
                m_stdout.erase(0, newline + 1);
                return line;
            }
            turn();
        }
        return {};
    }
    // Does nothing once the child has been collected, since its number may then belong to another
    // process.
    void signal(int number) {
        if (m_pid > 0)
            kill(m_pid, number);
    }
    const std::string& out() const { return m_stdout; }
    const std::string& err() const { return m_stderr; }
    // Splits what readLine() has not taken yet. A last line without a newline counts as a line
    // too.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(m_stdout);
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    }

  private:
    // Reads each pipe until read() gives 0 at its end or -1 when it is empty for now. Both streams
    // are emptied each time, so a child that writes a lot to one of them is not held up by a full
    // pipe.
    void drain() {
        char buffer[4096];
        ssize_t n;
        while ((n = read(m_out, buffer, sizeof buffer)) > 0)
            m_stdout.append(buffer, static_cast<size_t>(n));
        while ((n = read(m_err, buffer, sizeof buffer)) > 0)
            m_stderr.append(buffer, static_cast<size_t>(n));
    }
    // One step of waiting: serves the driver, then sleeps up to 2 ms for output. The short limit
    // matters because tnd may itself be waiting for the driver to answer. Tests without a driver
    // in this process pass a null loop.
    void turn() {
        if (m_loop)
            pump(m_loop);
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        poll(fds, 2, 2);
        drain();
    }

    TnDeviceCenterRef m_loop;
    // Above zero while a child is there to be signalled or collected; -1 before a start, after a
    // failed one and once wait() has collected it.
    pid_t m_pid = -1;
    int m_out = -1, m_err = -1;
    int m_code = -1;
    std::string m_stdout, m_stderr;
};

// Gives each test a fresh tndd with one instrument, already known to the service when the body
// begins. m_driver is declared after m_service and so is destroyed first, while the service may
// still be there.
class TndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(m_service.port(), 0) << "tndd did not start";
        m_driver = std::make_unique<TestDriver>(m_service.port());
        ASSERT_TRUE(m_driver->publish());
    }

    // The fixture's port comes first, so that a --port among the test's own arguments comes later
    // and wins, as the TheLastPortHolds row expects.
    std::vector<std::string> args(std::vector<std::string> rest) {
        std::vector<std::string> all = {"--port", std::to_string(m_service.port())};
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    }
    // Runs tnd to its end.
    std::unique_ptr<Tnd> run(std::vector<std::string> rest, std::vector<std::string> environment = {}) {
        // The returned child has ended or used up its ten seconds; its output and code remain
        // readable.
        auto tnd = std::make_unique<Tnd>(m_driver->center(), args(rest), environment);
        tnd->wait();
        return tnd;
    }
    // Returns at once, for tests that act while tnd is running. The driver answers only during
    // later waits or reads.
    std::unique_ptr<Tnd> start(std::vector<std::string> rest) {
        return std::make_unique<Tnd>(m_driver->center(), args(rest));
    }

    tn::test::ServiceProcess m_service;
    std::unique_ptr<TestDriver> m_driver;
};

// A loopback port nothing listens on.
uint16_t closedPort() {
    // Binding to port 0 makes the system pick a free port, which getsockname then reports. The
    // socket never listens, so a connection to that port is refused once it is closed.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST_F(TndTest, ListShowsTheDeviceAndWhoHoldsItsLock) {
    auto table = run({"list"});
    ASSERT_EQ(table->wait(), 0) << table->err();
    EXPECT_NE(table->out().find(kDevicePath), std::string::npos) << table->out();
    // The mode that the driver sets as kTnDeviceModeSpotReflectance is printed under the name
    // SingleReflectance.
    EXPECT_NE(table->out().find("SingleReflectance"), std::string::npos);

    auto holder = start({"lock", "--device", kDeviceName});
    // Waiting for this line makes sure that the lock is held before the other clients try; without
    // it they could get in first.
    ASSERT_NE(holder->readLine().find("locked /test/spectro1"), std::string::npos) << holder->err();
    auto listed = run({"list", "--json"});
    ASSERT_EQ(listed->wait(), 0) << listed->err();
    // The list is one document: an array of devices.
    const json all = json::parse(listed->out());
    ASSERT_TRUE(all.is_array()) << listed->out();
    ASSERT_EQ(all.size(), 1u) << listed->out();
    const json& device = all[0];
    EXPECT_EQ(device["path"], kDevicePath);
    EXPECT_EQ(device["name"], kDeviceName);
    EXPECT_EQ(device["modes"], json::array({"SingleReflectance", "SingleEmission"}));
    // The holder is given by the name of its program. The clients refused below are called "tnd"
    // as well, but are still other clients.
    EXPECT_EQ(device["lockHolder"], "tnd");

    // Another client is refused while the lock is held, and the holder releases it on SIGTERM.
    auto refused = run({"measure"});
    EXPECT_EQ(refused->wait(), 6);
    EXPECT_NE(refused->err().find("locked by \"tnd\" — wait until it unlocks"), std::string::npos)
        << refused->err();
    // A second lock is refused, naming who holds it.
    auto second = run({"lock"});
    EXPECT_EQ(second->wait(), 6);
    EXPECT_NE(second->err().find("is locked by \"tnd\""), std::string::npos) << second->err();
    // The wait after the signal lets the holder finish unlocking, so the measurement that follows
    // has to succeed with 0 where the same command ended with 6 before.
    holder->signal(SIGTERM);
    EXPECT_EQ(holder->wait(), 0) << holder->err();
    EXPECT_EQ(run({"measure"})->wait(), 0);
}

// A local user sends the service commands whose payloads are dictionaries keyed by dictionaries (every
// dictionary hashes alike), over several connections at once. Decoded pairwise, such frames kept the
// service busy for seconds each, and another user's `tnd list` timed out behind them; decoded in
// linear time they are dropped at once as the non-commands they are.
TEST_F(TndTest, DictionariesKeyedByContainersDoNotStallTheService) {
    constexpr int kKeys = 1700; // 1.9 MB a frame: under the service's frame limit
    // 30 MB in all, under the memory budget of one user: the driver here is the attacker's user too.
    constexpr int kConnections = 8;
    constexpr int kFramesEach = 2;
    TnDictionaryRef dictionary = TnDictionaryCreate();
    for (int i = 0; i < kKeys; ++i) {
        // In these calls the object comes before the key, so each inner dictionary maps i to 0.
        // The 1700 keys therefore differ in content although they are all of the same kind and
        // size.
        TnDictionaryRef key = TnDictionaryCreate();
        TnDictionarySetObjectForKey(key, TnNumberWithInt32(0), TnNumberWithInt32(i));
        TnDictionarySetObjectForKey(dictionary, TnNumberWithInt32(i), key);
        TnRelease(key);
    }
    TnDataRef encoded = TnCoderCopyEncodedDataWithRootObject(dictionary);
    // The span points into encoded, which is why encoded is released only after the frames have
    // been built.
    const std::span<const std::byte> payload(static_cast<const std::byte*>(TnDataGetBytes(encoded)),
                                             TnDataGetLength(encoded));
    // Each connection first introduces itself with an identity frame and then sends the large
    // command frames. The stream is built once and shared by all threads, which only read it.
    std::vector<std::byte> stream = tn::service::encodeFrame(
        Networking::Protocol::kProtocolTypeAck, 0, static_cast<uint32_t>(getpid()),
        NotificationCenter::IdentityPayload(NotificationCenter::kRoleClient, getpid(), "raw", "attacker"));
    for (int i = 0; i < kFramesEach; ++i) {
        const auto frame = tn::service::encodeFrame(Networking::Protocol::kProtocolTypePost,
                                                    Networking::Protocol::kProtocolNotificationCommand,
                                                    static_cast<uint32_t>(getpid()), payload);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    TnRelease(encoded);
    TnRelease(dictionary);

    std::vector<int> sockets;
    std::vector<std::thread> attackers;
    for (int c = 0; c < kConnections; ++c) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_service.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        sockets.push_back(fd);
        // A blocking send can stall while the service is busy, so each connection has its own
        // thread. The stream is captured by reference and must outlive the threads, which the
        // joins below ensure.
        attackers.emplace_back([fd, &stream] {
            for (size_t sent = 0; sent < stream.size();) {
                // A send may take only part of the data, so the loop goes on from where it
                // stopped. MSG_NOSIGNAL turns a connection closed by the service into an error
                // return instead of a SIGPIPE that would end the whole test program.
                const ssize_t n = ::send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
        });
    }
    usleep(300000); // the first frames are in
    auto list = run({"--timeout", "8", "list"});
    // The service answers in time. (Whether it still lists the driver's device depends on the
    // service's memory budget, which the attacker shares with the driver here: one user runs both.)
    EXPECT_EQ(list->wait(), 0) << list->err();
    // Shutting down first wakes a thread that is still stuck in send, or the join could hang. The
    // descriptors are closed only after the joins, so no thread can write to a number that has
    // been given out again.
    for (int fd : sockets)
        shutdown(fd, SHUT_RDWR);
    for (std::thread& attacker : attackers)
        attacker.join();
    for (int fd : sockets)
        ::close(fd);
}

// A lock ends with its connection: when the service goes away under a running `tnd lock`, it says the
// lock is lost and fails, instead of holding nothing and printing "unlocked" at the end.
TEST_F(TndTest, LockSaysSoWhenTheServiceTakesItAway) {
    auto holder = start({"lock", "--device", kDeviceName});
    ASSERT_NE(holder->readLine().find("locked /test/spectro1"), std::string::npos) << holder->err();
    m_service.process().signal(SIGTERM);
    // Exit code 3 is the one used for an unreachable service, here for one that was lost while
    // running.
    EXPECT_EQ(holder->wait(), 3) << holder->out() << holder->err();
    EXPECT_NE(holder->err().find("lost the lock on /test/spectro1"), std::string::npos) << holder->err();
    // readLine() has already taken the "locked" line, so only output written after that is
    // searched.
    EXPECT_EQ(holder->out().find("unlocked"), std::string::npos) << holder->out();
}

// Names from the wire reach every user's terminal: a driver naming its device with a newline, a fake
// row and an escape sequence forges nothing in `tnd list` or `tnd watch`.
TEST_F(TndTest, NamesFromTheWireAreShownEscaped) {
    TnDeviceSetName(m_driver->device(), str("Evil\n/fake/device  Forged  ready\x1b]0;owned\x07"));
    TnDevicePostStatus(m_driver->device());
    // The new name was posted without a barrier, so the first listings may still show the old one.
    // Up to 50 attempts are made, and the checks run on the first table that has the new name.
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto table = run({"list"});
        ASSERT_EQ(table->wait(), 0) << table->err();
        if (table->out().find("Evil") == std::string::npos) {
            usleep(20000);
            continue;
        }
        // One heading and one device make two lines. A newline printed as it is from the name
        // would add a third.
        EXPECT_EQ(table->lines().size(), 2u) << table->out();
        // The newline must appear as \n, the escape character as \e and the bell as \x07, each
        // spelled out in printable characters.
        EXPECT_NE(table->out().find("Evil\\n/fake/device  Forged  ready\\e]0;owned\\x07"), std::string::npos)
            << table->out();
        EXPECT_EQ(table->out().find('\x1b'), std::string::npos);
        return;
    }
    FAIL() << "the renamed device never showed";
}

TEST_F(TndTest, MeasureJSONCarriesEverySpaceWithValuesAndConditions) {
    auto tnd =
        run({"measure", "--json", "--count", "2", "--ill", "D50", "--obs", "10", "--mode", "singleemission"});
    ASSERT_EQ(tnd->wait(), 0) << tnd->err();
    // The mode (matched without regard to case) was set first, then two measurements taken; the
    // conditions are computed from the spectrum and the device's own settings are left alone.
    EXPECT_EQ(m_driver->commands(), (std::vector<std::string>{"SetMode", "Measure", "Measure"}));
    EXPECT_EQ(TnDeviceGetAttributeForKeyAsString(m_driver->device(), kTnDeviceObserver), nullptr);
    EXPECT_EQ(TnDeviceGetAttributeForKeyAsString(m_driver->device(), kTnDeviceIlluminant), nullptr);
    // The expected colour: the driver's reflectance under D50 and the 10-degree observer.
    const auto tables = tn::sim::ColorTables::load(TN_SIM_DATA_DIR);
    ASSERT_TRUE(tables) << tables.error().message;
    // The same 36 values that the driver reports. They have only two decimals, so sending them as
    // text with six loses nothing, and 1e-4 is room enough for the comparison.
    tn::sim::Spectrum reflectance{};
    for (int i = 0; i < 36; ++i)
        reflectance[static_cast<size_t>(i)] = 0.1 + 0.02 * i;
    const tn::sim::XYZ xyz =
        tables->reflectanceToXYZ(reflectance, tn::sim::Illuminant::D50, tn::sim::Observer::TenDegree);
    const tn::sim::Lab lab =
        tn::sim::xyzToLab(xyz, tables->whitePoint(tn::sim::Illuminant::D50, tn::sim::Observer::TenDegree));
    // JSON Lines: one measurement a line.
    ASSERT_EQ(tnd->lines().size(), 2u) << tnd->out();
    for (const std::string& line : tnd->lines()) {
        const json measurement = json::parse(line);
        EXPECT_EQ(measurement["device"], kDevicePath);
        // The mode comes from the measurement and not from the device: the driver marks each
        // result as reflectance, even though SetMode has just asked for emission.
        EXPECT_EQ(measurement["mode"], "SingleReflectance");
        EXPECT_EQ(measurement["name"], "Sample, \"one\"");
        EXPECT_EQ(std::string(measurement["time"]).size(), 24u)
            << measurement["time"]; // 2026-12-25T06:40:01.123Z
        // Keyed by color space so that the checks do not depend on the order of the colors. A
        // space listed twice would collapse into one entry.
        std::map<std::string, json> spaces;
        for (const json& color : measurement["colors"])
            spaces[color["space"]] = color;
        ASSERT_EQ(spaces.size(), 4u) << line; // the device's Lab, XYZ and spectrum, and the computed xyY
        // The driver reports 50.5, -2.25 and 10 for Lab, so a match with the computed values shows
        // that the color was worked out anew from the spectrum under D50 and the 10-degree
        // observer.
        const json& labColor = spaces["Lab"];
        ASSERT_EQ(labColor["values"].size(), 3u);
        EXPECT_NEAR(labColor["values"][0], lab.L, 1e-4);
        EXPECT_NEAR(labColor["values"][1], lab.a, 1e-4);
        EXPECT_NEAR(labColor["values"][2], lab.b, 1e-4);
        EXPECT_EQ(labColor["attributes"], (json{{"Ill", "D50"}, {"Obs", "10"}}));
        EXPECT_NEAR(spaces["XYZ"]["values"][1], xyz.Y, 1e-4);
        EXPECT_EQ(spaces["XYZ"]["unit"], "relative (white Y = 100)");
        const json& spectral = spaces["Spectral"];
        EXPECT_EQ(spectral["values"].size(), 36u);
        EXPECT_EQ(spectral["unit"], "reflectance factor");
        // One wavelength for each value, derived from the range "380,730,10": the last is 380 + 35
        // * 10 = 730.
        ASSERT_EQ(spectral["wavelengths_nm"].size(), 36u);
        EXPECT_EQ(spectral["wavelengths_nm"][0], 380);
        EXPECT_EQ(spectral["wavelengths_nm"][35], 730);
    }
}

// What --json prints is read by a JSON reader: a set as one document, a stream as JSON Lines.
TEST_F(TndTest, EveryJSONOutputIsReadByAJSONReader) {
    struct Row {
        std::vector<std::string> args;
        bool document; // one document, else one object a line
        size_t objects;
    };
    const Row rows[] = {
        {{"list", "--json"}, true, 1},
        {{"watch", "--json", "--count", "1"}, false, 1},
        {{"measure", "--json", "--count", "3"}, false, 3},
        {{"send", "Measure", "--json"}, false, 2}, // the answer, then its measurement
    };
    // A document is parsed as a whole and must be an array. Otherwise each line has to parse by
    // itself, which fails if an object is spread over several lines or other text is mixed in.
    for (const Row& row : rows) {
        auto tnd = run(row.args);
        ASSERT_EQ(tnd->wait(), 0) << row.args.front() << ": " << tnd->err();
        if (row.document) {
            const json document = json::parse(tnd->out());
            ASSERT_TRUE(document.is_array()) << tnd->out();
            EXPECT_EQ(document.size(), row.objects);
            continue;
        }
        ASSERT_EQ(tnd->lines().size(), row.objects) << tnd->out();
        for (const std::string& line : tnd->lines())
            EXPECT_TRUE(json::parse(line).is_object()) << line;
    }
}

TEST_F(TndTest, MeasureCSVHasOneHeaderAndOneQuotedRowPerMeasurement) {
    auto tnd = run({"measure", "--csv", "--count", "2"});
    ASSERT_EQ(tnd->wait(), 0) << tnd->err();
    const std::vector<std::string> lines = tnd->lines();
    // One heading and two rows: the heading is not repeated for the second measurement.
    ASSERT_EQ(lines.size(), 3u) << tnd->out();
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(
        lines[0].rfind("device,mode,name,Lab:L,Lab:a,Lab:b,XYZ:X,XYZ:Y,XYZ:Z,Spectral:380,Spectral:390", 0),
        0u)
        << lines[0];
    // No illuminant or observer was asked for, so the row shows the driver's own Lab and XYZ. The
    // name Sample, "one" is put in quotation marks because of its comma, and the marks inside it
    // are doubled.
    EXPECT_NE(lines[0].find("Spectral:730"), std::string::npos);
    EXPECT_EQ(
        lines[1].rfind("/test/spectro1,SingleReflectance,\"Sample, \"\"one\"\"\",50.5,-2.25,10,18.4,", 0), 0u)
        << lines[1];
    // The driver returns the same values each time, so two equal rows also mean that no column
    // holds a time or a running number.
    EXPECT_EQ(lines[1], lines[2]);
}

struct ExitRow {
    const char* name;
    std::vector<std::string> args;
    int code;
    // In a row with code 0 this text is looked for on standard output instead, and standard error
    // must be empty.
    const char* error; // part of the one line on standard error
};

class TndExit : public TndTest, public ::testing::WithParamInterface<ExitRow> {};

TEST_P(TndExit, EndsWithTheDocumentedCodeAndOneLineSayingWhatToDo) {
    const ExitRow& row = GetParam();
    std::vector<std::string> arguments = row.args;
    // CLOSED is a placeholder for arguments with a port that can be found only when the test runs,
    // not when the table is built.
    if (arguments.front() == "CLOSED")
        arguments = {"--port", std::to_string(closedPort()), "--timeout", "2", "list"};
    else
        arguments = args(arguments);
    Tnd tnd(m_driver->center(), arguments);
    EXPECT_EQ(tnd.wait(), row.code) << tnd.err();
    if (row.code == 0) {
        EXPECT_EQ(tnd.err(), "");
        EXPECT_NE(tnd.out().find(row.error), std::string::npos) << tnd.out();
        return;
    }
    // One line, prefixed with the program's name, usage errors too.
    EXPECT_EQ(tnd.err().rfind("tnd: ", 0), 0u) << tnd.err();
    EXPECT_NE(tnd.err().find(row.error), std::string::npos) << tnd.err();
    // Exactly one newline: a usage text or a second message after the first would fail here.
    EXPECT_EQ(std::count(tnd.err().begin(), tnd.err().end(), '\n'), 1) << tnd.err();
    for (const char* wrong : {"check the instrument", "A subcommand is required", "cannot resolve"})
        EXPECT_EQ(tnd.err().find(wrong), std::string::npos) << tnd.err();
}

// Each row becomes a test named after its first field, so the names must be unique and made of
// letters, digits or underscores. Options given after the subcommand are covered too, as is a
// count of twenty nines, which does not fit into 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Codes, TndExit,
    ::testing::Values(
        ExitRow{"Unreachable", {"CLOSED"}, 3, "nothing listens at 127.0.0.1:"},
        ExitRow{"UnknownSubcommand", {"frobnicate", "--json"}, 2, "\"frobnicate\" is not a tnd command"},
        ExitRow{"NoSubcommand", {"--timeout", "3"}, 2, "a subcommand is required — `tnd --help` lists them"},
        ExitRow{"CountZero", {"measure", "--count", "0"}, 2, "--count: must be a whole number from 1"},
        ExitRow{"CountHuge", {"measure", "-n", "99999999999999999999"}, 2, "--count"},
        ExitRow{"EmptyMessage", {"message", ""}, 2, "needs a title that is not empty"},
        ExitRow{"DumpFolder", {"dump", "/"}, 1, "/ is a folder"},
        ExitRow{"SvgNowhere",
                {"spectrum", "--svg", "/nonexistent/plot.svg"},
                1,
                "cannot write /nonexistent/plot.svg: No such file or directory — give a path in a folder you "
                "can write"},
        ExitRow{"OtherIPv6", {"--host", "2001:db8::1", "list"}, 2, "is an IPv6 address"},
        ExitRow{
            "OptionsAfterTheSubcommand", {"list", "--host", "::1", "--timeout", "5"}, 0, "/test/spectro1"},
        ExitRow{"LoopbackByName", {"--host", "localhost", "list"}, 0, "/test/spectro1"},
        ExitRow{"TheLastPortHolds",
                {"list", "--port", "1"},
                3,
                "nothing listens at 127.0.0.1:1 — is tndd running?"},
        ExitRow{"NoSuchDevice", {"measure", "--device", "/test/none"}, 4, "no device \"/test/none\""},
        ExitRow{"Timeout",
                {"--timeout", "0.5", "send", "Ignore"},
                5,
                "no answer to \"Ignore\" to /test/spectro1"},
        ExitRow{"DeviceError",
                {"send", "Fail", "reason=test"},
                6,
                "answered \"Fail\" with error -7: lamp failure"},
        ExitRow{"UnknownMode", {"set-mode", "Scanning"}, 2, "has no mode \"Scanning\""},
        ExitRow{"BadIlluminant", {"measure", "--ill", "A"}, 2, "--ill"},
        ExitRow{"BadArgument", {"send", "Fail", "novalue"}, 2, "is not key=value"}),
    [](const ::testing::TestParamInfo<ExitRow>& row) { return std::string(row.param.name); });

TEST_F(TndTest, LosingTheServiceWhileWaitingCountsAsUnreachableNotAsTimeout) {
    // The 20 seconds are longer than both wait()'s ten and the five checked below, so the client's
    // own timeout cannot be what ends it.
    auto waiting = start({"--timeout", "20", "send", "Ignore"});
    // The service is stopped only after the driver has seen the command. By then tnd has
    // connected, sent it and is waiting for an answer that will not come.
    ASSERT_TRUE(pumpUntil(m_driver->center(), [this] { return !m_driver->commands().empty(); }));
    const auto before = Clock::now();
    m_service.process().signal(SIGTERM);
    EXPECT_EQ(waiting->wait(), 3) << waiting->err();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
    EXPECT_NE(waiting->err().find("lost the connection to the device service"), std::string::npos)
        << waiting->err();
}

// A service at its connection limit closes new connections at once: that is no "is tndd running?".
TEST(TndConnection, AServiceAtItsConnectionLimitIsToldApartFromNoService) {
    const std::string config = testing::TempDir() + "tnd_full_" + std::to_string(getpid()) + ".plist";
    std::ofstream(config) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>TndMaxConnections</key><integer>1</integer></dict></plist>\n";
    tn::test::ServiceProcess service({"--config", config});
    ASSERT_NE(service.port(), 0);
    // The one connection it takes, held without an identity for less than the identity timeout.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(service.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    usleep(100000); // accepted by now
    Tnd full(nullptr, {"--port", std::to_string(service.port()), "--timeout", "3", "list"});
    // The code is the same 3 as for a port where nothing listens; only the message tells the two
    // cases apart.
    EXPECT_EQ(full.wait(), 3) << full.err();
    EXPECT_NE(full.err().find("closed the connection at once — it is at its connection limit"),
              std::string::npos)
        << full.err();
    ::close(holder);
    std::filesystem::remove(config);
}

TEST_F(TndTest, WatchPrintsArrivalsUpdatesAndDeparturesAsJSONLines) {
    // The five events are the arrival, the calibration update, the message, the update to
    // disconnected and the departure. With the last one the count is reached, and watch ends by
    // itself with 0.
    auto watch = start({"watch", "--json", "--count", "5"});
    const json arrival = json::parse(watch->readLine());
    EXPECT_EQ(arrival["event"], "arrival");
    EXPECT_EQ(arrival["device"]["path"], kDevicePath);

    TnDeviceSetCalibrationStatus(m_driver->device(), 1);
    // The change is made on the driver's own record and sent as a whole; watch has to find out by
    // comparison that only the calibration is different.
    ASSERT_TRUE(m_driver->publish());
    const json update = json::parse(watch->readLine());
    EXPECT_EQ(update["event"], "update");
    EXPECT_EQ(update["changes"], json::array({"calibration"}));
    EXPECT_EQ(update["device"]["calibration"], "calibrated");

    auto message = run({"message", "Lamp", "replace the lamp"});
    EXPECT_EQ(message->wait(), 0) << message->err();
    json posted = json::parse(watch->readLine());
    // Each event carries its time in ISO 8601 (UTC).
    EXPECT_TRUE(std::regex_match(std::string(posted["time"]),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << posted;
    // The time differs on each run, so once its form has been checked it is removed and the rest
    // can be compared as a whole.
    posted.erase("time");
    EXPECT_EQ(posted, (json{{"event", "message"}, {"title", "Lamp"}, {"content", "replace the lamp"}}));

    // A closing device is first shown disconnected, then leaves the list.
    ASSERT_TRUE(m_driver->close());
    const json closing = json::parse(watch->readLine());
    EXPECT_EQ(closing["event"], "update");
    EXPECT_EQ(closing["device"]["connected"], false);
    const json departure = json::parse(watch->readLine());
    EXPECT_EQ(departure["event"], "departure");
    EXPECT_EQ(departure["device"]["path"], kDevicePath);
    EXPECT_EQ(watch->wait(), 0) << watch->err();
}

TEST_F(TndTest, WatchShowsTheServiceGoingAwayAndComingBack) {
    auto watch = start({"watch", "--json"});
    EXPECT_EQ(json::parse(watch->readLine())["event"], "arrival");
    // Kept so that the service can be started again on the same port, which is where the running
    // watch looks for it.
    const uint16_t port = m_service.port();
    m_service.process().stop();
    // Every line is read as it comes: the lost service is said, after or before its devices depart.
    auto until = [&](const std::string& event) {
        // Passes over events of other kinds, such as a departure, until the wanted one comes. It
        // gives a null value when no line arrives for five seconds.
        for (std::string line = watch->readLine(); !line.empty(); line = watch->readLine()) {
            const json parsed = json::parse(line);
            EXPECT_TRUE(parsed.contains("time")) << line;
            if (parsed["event"] == event)
                return parsed;
        }
        return json();
    };
    const json lost = until("service-lost");
    EXPECT_EQ(lost["service"], "127.0.0.1:" + std::to_string(port)) << lost;
    ASSERT_TRUE(m_service.start({}, port));
    EXPECT_EQ(until("service-back")["service"], "127.0.0.1:" + std::to_string(port));
    // An interrupt is the normal way to end a watch without a count, so it must give 0 and not a
    // failure.
    watch->signal(SIGINT);
    EXPECT_EQ(watch->wait(), 0) << watch->err();
}

TEST_F(TndTest, SpectrumPlotsOnTheTerminalAndAsSVG) {
    auto plot = run({"spectrum", "--height", "8"});
    ASSERT_EQ(plot->wait(), 0) << plot->err();
    // A height of 8 gives ten lines, two more than the height asked for.
    EXPECT_EQ(plot->lines().size(), 10u) << plot->out();
    EXPECT_NE(plot->out().find("380"), std::string::npos);
    EXPECT_NE(plot->out().find("730"), std::string::npos);

    // The process id keeps the files of test programs running side by side apart in the shared
    // temporary folder.
    const std::string svg = testing::TempDir() + "tnd_spectrum_" + std::to_string(getpid()) + ".svg";
    ASSERT_EQ(run({"spectrum", "--svg", svg})->wait(), 0);
    std::ifstream in(svg);
    const std::string picture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(picture.rfind("<svg", 0), 0u);
    EXPECT_NE(picture.find("<polyline"), std::string::npos);
    std::filesystem::remove(svg);
}

// The simulated instrument driver: a separate process with instruments that need calibrating.
TEST(TndSim, CalibratesThenMeasuresTheSimulatedSpectrophotometer) {
    tn::test::ServiceProcess service;
    ASSERT_NE(service.port(), 0);
    const std::string port = std::to_string(service.port());
    tn::test::ChildProcess sim;
    ASSERT_TRUE(sim.start(
        std::string(TN_BUILD_DIR) + "/tools/tnd-sim",
        {"--port", port, "--colorimeters", "1", "--calibration-seconds", "0.3", "--measure-seconds", "0"}));
    ASSERT_NE(sim.readLine().find("/sim/spectro1"), std::string::npos);
    // Two arrivals say the service lists both instruments.
    Tnd arrivals(nullptr, {"--port", port, "watch", "--count", "2"});
    ASSERT_EQ(arrivals.wait(), 0) << arrivals.err();
    // With two instruments and no --device there is nothing to choose by, which is treated as a
    // usage error, 2, and not as a missing device, 4.
    Tnd ambiguous(nullptr, {"--port", port, "measure"});
    EXPECT_EQ(ambiguous.wait(), 2);
    EXPECT_NE(ambiguous.err().find("choose one with --device"), std::string::npos) << ambiguous.err();

    // The path is written in capitals on purpose: reaching the refusal for missing calibration, 6,
    // shows that it was matched without regard to case.
    Tnd uncalibrated(nullptr, {"--port", port, "measure", "--device", "/SIM/SPECTRO1"});
    EXPECT_EQ(uncalibrated.wait(), 6);
    EXPECT_NE(uncalibrated.err().find("not calibrated"), std::string::npos) << uncalibrated.err();
    // This time the instrument is chosen by its name. The same instrument must answer, as the path
    // in the output shows.
    Tnd calibrate(nullptr, {"--port", port, "calibrate", "--device", "Tenvar SimSpectro 1"});
    ASSERT_EQ(calibrate.wait(), 0) << calibrate.err();
    EXPECT_EQ(calibrate.out().rfind("calibrated /sim/spectro1", 0), 0u) << calibrate.out();

    Tnd measure(nullptr, {"--host", "localhost", "--port", port, "measure", "-d", "/sim/spectro1", "--json",
                          "--ill", "D50", "--obs", "10"});
    ASSERT_EQ(measure.wait(), 0) << measure.err();
    const json result = json::parse(measure.out());
    EXPECT_EQ(result["device"], "/sim/spectro1");
    // Without this flag the loop would pass without checking anything if the result held no Lab
    // color.
    bool sawLab = false;
    for (const json& color : result["colors"]) {
        if (color["space"] != "Lab")
            continue;
        sawLab = true;
        EXPECT_EQ(color["values"].size(), 3u);
        EXPECT_EQ(color["attributes"]["Ill"], "D50");
        EXPECT_EQ(color["attributes"]["Obs"], "10");
    }
    EXPECT_TRUE(sawLab) << measure.out();
}

// ---- Reading recordings and streams (no service needed).

void appendBigEndian(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    // Starts with the highest byte: 32 in four bytes becomes 00 00 00 20 in hexadecimal. The count
    // may be 8 at most, which keeps the shift within the 64 bits of the value.
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Copies the bytes, so the data object can be released right after the call.
std::vector<uint8_t> bytesOf(TnDataRef data) {
    const auto* begin = static_cast<const uint8_t*>(TnDataGetBytes(data));
    return std::vector<uint8_t>(begin, begin + TnDataGetLength(data));
}

TEST(TndDump, ReadsFramesOfEveryFormatAndSurvivesDamage) {
    TnDeviceRef device = as<TnDeviceRef>(TnRuntimeCreateInstanceWithTypeID(TnDeviceGetTypeID()));
    TnDeviceSetName(device, str("dumped"));
    TnDeviceSetAttributeForKey(device, kTnDeviceAttributePath, str("/dump/1"));
    TnDataRef encoded = TnCoderCopyEncodedDataWithRootObject(device);
    const std::vector<uint8_t> status = bytesOf(encoded);
    TnRelease(encoded);
    TnRelease(device);

    std::vector<uint8_t> file;
    // Format 3: marker, total length, format word 3, pid 77, post, DeviceStatus, send time, payload.
    appendBigEndian(file, 0xFFFFFFFF, 4);
    // The total length counts the header too: six words of 4 bytes and the 8 bytes of the send
    // time make 32.
    appendBigEndian(file, 32 + status.size(), 4);
    appendBigEndian(file, 3, 4);
    appendBigEndian(file, 77, 4);
    appendBigEndian(file, 4, 4);
    appendBigEndian(file, 2, 4);
    appendBigEndian(file, 1766361600, 8); // 2025-12-22T00:00:00Z
    file.insert(file.end(), status.begin(), status.end());
    // Bytes that start no frame.
    for (uint8_t junk : {0x00, 0x01, 0xFF, 0x42, 0x00})
        file.push_back(junk);
    // Format 2 (format word 1): DeviceClose carrying the path's bytes.
    const std::string path = "/dump/1";
    appendBigEndian(file, 0xFFFFFFFF, 4);
    // This format has no send time, so its header is 24 bytes long; with the 7 bytes of the path
    // the total is 31.
    appendBigEndian(file, 24 + path.size(), 4);
    appendBigEndian(file, 1, 4);
    appendBigEndian(file, 78, 4);
    appendBigEndian(file, 4, 4);
    appendBigEndian(file, 5, 4);
    file.insert(file.end(), path.begin(), path.end());
    // A format 3 header claiming 100 bytes, cut short by the end of the recording.
    appendBigEndian(file, 0xFFFFFFFF, 4);
    // Only 24 bytes of this frame are written, fewer than the 100 it claims, so the reader runs
    // into the end of the file.
    appendBigEndian(file, 100, 4);
    appendBigEndian(file, 3, 4);
    appendBigEndian(file, 79, 4);
    appendBigEndian(file, 4, 4);
    appendBigEndian(file, 2, 4);

    const std::string name = testing::TempDir() + "tnd_dump_test_" + std::to_string(getpid()) + ".tndb";
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    Tnd tnd(nullptr, {"dump", "--json", name});
    ASSERT_EQ(tnd.wait(), 0) << tnd.err();
    const std::vector<std::string> lines = tnd.lines();
    // One line each for the whole format 3 frame, the run of junk, the format 2 frame and the cut
    // one.
    ASSERT_EQ(lines.size(), 4u) << tnd.out();
    const json first = json::parse(lines[0]), junk = json::parse(lines[1]), close = json::parse(lines[2]),
               cut = json::parse(lines[3]);
    EXPECT_EQ(first["format"], 3);
    EXPECT_EQ(first["pid"], 77);
    EXPECT_EQ(first["notification"], "DeviceStatus");
    EXPECT_EQ(first["time"], "2025-12-22T00:00:00Z");
    EXPECT_EQ(first["payload"]["name"], "dumped");
    EXPECT_EQ(first["payload"]["path"], "/dump/1");
    // The five stray bytes are reported together as one entry, and reading picks up again at the
    // next marker.
    EXPECT_EQ(junk["unreadable"], 5);
    EXPECT_EQ(close["format"], 2);
    EXPECT_EQ(close["notification"], "DeviceClose");
    EXPECT_EQ(close["payload"], "/dump/1");
    EXPECT_EQ(cut["truncated"], true);
    // The length is the one claimed by the header, not the number of bytes found.
    EXPECT_EQ(cut["length"], 100);

    Tnd missing(nullptr, {"dump", name + ".missing"});
    EXPECT_EQ(missing.wait(), 1);
    std::filesystem::remove(name);
}

// The library records what tnd receives when binary logging is on; dump reads that recording back.
TEST_F(TndTest, DumpReadsARecordingTheLibraryMade) {
    const std::filesystem::path state =
        std::filesystem::path(testing::TempDir()) / ("tnd_state_" + std::to_string(getpid()));
    std::filesystem::remove_all(state);
    // Logging is turned on for this child alone, and its state folder is moved to one of the
    // test's own, so that exactly one recording is to be found there.
    auto listed = run({"list"}, {"TnEnableBinaryLogging=1", "XDG_STATE_HOME=" + state.string()});
    ASSERT_EQ(listed->wait(), 0) << listed->err();
    std::vector<std::filesystem::path> recordings;
    for (const auto& entry : std::filesystem::directory_iterator(state / "tnd_b"))
        recordings.push_back(entry.path());
    ASSERT_EQ(recordings.size(), 1u);
    EXPECT_EQ(recordings[0].extension(), ".tndb");

    Tnd dump(nullptr, {"dump", "--json", recordings[0].string()});
    ASSERT_EQ(dump.wait(), 0) << dump.err();
    bool sawStatus = false;
    for (const std::string& line : dump.lines()) {
        const json frame = json::parse(line);
        // A recording made by the library must be readable from end to end, with no bytes left
        // over between frames.
        EXPECT_FALSE(frame.contains("unreadable")) << line;
        if (frame["notification"] == "DeviceStatus" && frame["payload"]["path"] == kDevicePath)
            sawStatus = true;
    }
    EXPECT_TRUE(sawStatus) << dump.out();
    Tnd readable(nullptr, {"dump", recordings[0].string()});
    ASSERT_EQ(readable.wait(), 0) << readable.err();
    EXPECT_NE(readable.out().find("post DeviceStatus"), std::string::npos) << readable.out();
    EXPECT_NE(readable.out().find("device /test/spectro1 \"spectro1\", mode SingleReflectance"),
              std::string::npos)
        << readable.out();
    std::filesystem::remove_all(state);
}

TEST(TndDecode, PrintsAStreamReadFromStandardInput) {
    // A set with a name and no measurements is enough here: it shows that the name survives and
    // that an empty list is printed as an empty array.
    TnMeasurementSetRef set = TnMeasurementSetCreate();
    TnMeasurementSetSetName(set, str("decoded set"));
    TnDataRef encoded = TnCoderCopyEncodedDataWithRootObject(set);
    const std::string file = testing::TempDir() + "tnd_decode_test_" + std::to_string(getpid()) + ".tnd";
    std::ofstream(file, std::ios::binary)
        .write(static_cast<const char*>(TnDataGetBytes(encoded)), TnDataGetLength(encoded));
    TnRelease(encoded);
    TnRelease(set);

    // Here decode gets no file name and must read its standard input, which is connected to the
    // file. The second run below passes the name instead.
    Tnd decode(nullptr, {"decode"}, {}, file);
    ASSERT_EQ(decode.wait(), 0) << decode.err();
    const json decoded = json::parse(decode.out());
    EXPECT_EQ(decoded["name"], "decoded set");
    EXPECT_EQ(decoded["measurements"], json::array());
    EXPECT_EQ(decoded["__tnheader"]["TnClassName"], "TnMeasurementSetRef");

    // Opening the file for output again empties it first, so nothing of the earlier stream is
    // left.
    std::ofstream(file, std::ios::binary) << "not a stream";
    Tnd garbage(nullptr, {"decode", file});
    EXPECT_EQ(garbage.wait(), 1);
    EXPECT_NE(garbage.err().find("no coder stream"), std::string::npos);
    std::filesystem::remove(file);
}

// A recording holds what peers sent: `tnd dump` shows a forged message title escaped, and mapped data
// in a recorded payload opens none of the files it names.
TEST(TndDump, RecordedPeerBytesForgeNothingAndOpenNoFile) {
    const std::string secret = testing::TempDir() + "tnd_dump_secret_" + std::to_string(getpid());
    std::ofstream(secret) << "TOP-SECRET";
    TnDeviceMessageRef message = TnDeviceMessageCreate();
    // The title holds a newline followed by text shaped like a line of dump's own output, and then
    // a screen-clearing escape sequence.
    TnDeviceMessageSetTitle(message, str("Evil\n#9 @0 format 3  post DeviceStatus\x1b[2J"));
    TnArrayRef array = TnArrayCreate();
    TnDataRef mapped = TnDataCreateWithMappedFileAtPath(str(secret.c_str()));
    TnArrayAppendValue(array, mapped);
    std::vector<std::byte> recording;
    // Both objects are framed as messages, although the second is an array. Each frame has its own
    // copy of the payload, so the encoded data can be released within the loop.
    for (TnTypeRef object : {static_cast<TnTypeRef>(message), static_cast<TnTypeRef>(array)}) {
        TnDataRef encoded = TnCoderCopyEncodedDataWithRootObject(object);
        const auto frame = tn::service::encodeFrame(
            Networking::Protocol::kProtocolTypePost, Networking::Protocol::kProtocolNotificationMessage, 1,
            std::span(static_cast<const std::byte*>(TnDataGetBytes(encoded)), TnDataGetLength(encoded)));
        recording.insert(recording.end(), frame.begin(), frame.end());
        TnRelease(encoded);
    }
    TnRelease(mapped);
    TnRelease(array);
    TnRelease(message);
    const std::string file = testing::TempDir() + "tnd_dump_forged_" + std::to_string(getpid()) + ".tndb";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(recording.data()),
               static_cast<std::streamsize>(recording.size()));

    Tnd dump(nullptr, {"dump", file});
    ASSERT_EQ(dump.wait(), 0) << dump.err();
    // The title must still be shown, with its newline spelled out; leaving it out altogether would
    // not pass.
    EXPECT_NE(dump.out().find("Evil\\n#9 @0"), std::string::npos) << dump.out();
    EXPECT_EQ(dump.out().find('\x1b'), std::string::npos);
    // If the newline had been printed as it is, the text after it would begin a line of its own.
    for (const std::string& line : dump.lines())
        EXPECT_NE(line.rfind("#9 @0", 0), 0u) << "forged frame line: " << line;
    // The contents are looked for in several spellings, since a payload need not be printed as
    // plain text.
    for (const char* leaked : {"TOP-SECRET", "544f502d534543524554", "544F502D534543524554"})
        EXPECT_EQ(dump.out().find(leaked), std::string::npos) << dump.out();
    std::filesystem::remove(file);
    std::filesystem::remove(secret);
}

// A stream handed to `tnd decode` is someone else's: mapped data in it names a file of the user who
// runs the tool, whose contents must not come out in the JSON.
TEST(TndDecode, NeverOpensFilesTheStreamNames) {
    const std::string secret = testing::TempDir() + "tnd_decode_secret_" + std::to_string(getpid());
    std::ofstream(secret) << "TOP-SECRET";
    TnArrayRef array = TnArrayCreate();
    TnDataRef mapped = TnDataCreateWithMappedFileAtPath(str(secret.c_str()));
    TnArrayAppendValue(array, mapped);
    TnArrayAppendValue(array, str("visible"));
    TnDataRef encoded = TnCoderCopyEncodedDataWithRootObject(array);
    const std::string file = testing::TempDir() + "tnd_decode_mapped_" + std::to_string(getpid()) + ".tnd";
    std::ofstream(file, std::ios::binary)
        .write(static_cast<const char*>(TnDataGetBytes(encoded)), TnDataGetLength(encoded));
    TnRelease(encoded);
    TnRelease(mapped);
    TnRelease(array);

    Tnd decode(nullptr, {"decode", file});
    ASSERT_EQ(decode.wait(), 0) << decode.err();
    // The harmless neighbour in the same array must come out, so that the absence of the secret is
    // not just the result of a failed decode.
    EXPECT_NE(decode.out().find("visible"), std::string::npos) << decode.out();
    for (const char* leaked :
         {"TOP-SECRET", "VE9QLVNFQ1JFVA", "544f502d534543524554", "544F502D534543524554"})
        EXPECT_EQ(decode.out().find(leaked), std::string::npos) << decode.out();
    std::filesystem::remove(file);
    std::filesystem::remove(secret);
}

// A device service reduced to the protocol itself: it answers "poll" with one status record per
// device and nothing else (no barrier command, no statistics, no responses), on its own thread.
class PollOnlyService {
  public:
    // Port 0 lets the system choose. If a step fails, port() stays 0 and no thread is started,
    // which the tests check before they go on. The stop pipe must exist before the thread, which
    // polls it from its first turn.
    explicit PollOnlyService(std::vector<std::string> paths) : m_paths(std::move(paths)) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 8) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        pipe2(m_stop, O_CLOEXEC);
        m_thread = std::thread([this] { serve(); });
    }
    // The thread sleeps in poll without a time limit, so a byte on the stop pipe is what wakes it.
    // The descriptors are closed only after the join because the thread uses them until then.
    ~PollOnlyService() {
        if (m_thread.joinable()) {
            (void)!write(m_stop[1], "x", 1);
            m_thread.join();
        }
        for (int fd : {m_listener, m_stop[0], m_stop[1]})
            if (fd >= 0)
                ::close(fd);
    }
    uint16_t port() const { return m_port; }
    int pollsAnswered() const { return m_polls.load(); }
    int messagesReceived() const { return m_messages.load(); }

  private:
    struct Peer {
        int fd;
        // Bytes that do not yet make a whole frame wait here for the next read.
        std::vector<std::byte> received;
    };

    void serve() {
        // This thread creates library objects of its own, such as the strings from str(), so it
        // has its own pool, released when the loop ends.
        TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
        std::vector<Peer> peers;
        for (;;) {
            // Rebuilt on each turn: entry 0 is the stop pipe, entry 1 the listener, and entry i
            // belongs to peers[i - 2].
            std::vector<pollfd> fds = {{m_stop[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
            for (const Peer& peer : peers)
                fds.push_back({peer.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0 || fds[0].revents)
                break;
            if (fds[1].revents & POLLIN)
                peers.push_back({accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC), {}});
            // Runs over fds and not over peers: a peer accepted just above has no entry yet and
            // gets its turn with the next poll.
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                Peer& peer = peers[i - 2];
                std::byte buffer[65536];
                const ssize_t n = read(peer.fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(peer.fd);
                    // Only marked here and removed after the loop, because erasing it now would
                    // shift the peers behind it and break the pairing with fds.
                    peer.fd = -1;
                    continue;
                }
                peer.received.insert(peer.received.end(), buffer, buffer + n);
                handleFrames(peer);
            }
            std::erase_if(peers, [](const Peer& peer) { return peer.fd < 0; });
        }
        for (const Peer& peer : peers)
            ::close(peer.fd);
        TnRelease(pool);
    }

    // A single read can bring several frames or only part of one, so whole frames are handled
    // until the scan finds no more. Frames other than polls and messages are dropped without an
    // answer.
    void handleFrames(Peer& peer) {
        using Networking::Protocol;
        for (;;) {
            const Networking::FrameScan scan = Networking::scanFrame(peer.received);
            if (scan.status != Networking::FrameScanStatus::Complete)
                return;
            const size_t headerSize = Networking::frameHeaderSize(scan.header.format);
            const uint32_t payloadLength =
                Networking::framePayloadLength(scan.header.format, scan.header.totalLength);
            if (scan.header.type == Protocol::kProtocolTypePost &&
                scan.header.notification == Protocol::kProtocolNotificationCommand &&
                isPoll(peer.received.data() + headerSize, payloadLength))
                answerPoll(peer.fd);
            if (scan.header.type == Protocol::kProtocolTypePost &&
                scan.header.notification == Protocol::kProtocolNotificationMessage)
                ++m_messages;
            // Removes header and payload together. This must come last, since isPoll() reads the
            // payload straight from this buffer.
            peer.received.erase(peer.received.begin(), peer.received.begin() + scan.header.totalLength);
        }
    }

    static bool isPoll(const std::byte* payload, uint32_t length) {
        TnDataRef data = TnDataWithBytes(payload, length);
        TnTypeRef object = TnCoderCopyDecodedObjectFromData(data);
        // The type is checked before the cast, so an object that is not a command is never read as
        // one.
        const bool poll =
            TnGetTypeID(object) == TnDeviceCommandGetTypeID() &&
            text(TnDeviceCommandGetCommandName(as<TnDeviceCommandRef>(object))) == tn::service::kCommandPoll;
        TnRelease(object);
        return poll;
    }

    void answerPoll(int fd) {
        // Counts requests and not the status frames sent: a service without devices answers
        // nothing but still counts the poll.
        ++m_polls;
        for (const std::string& path : m_paths) {
            TnDeviceRef device = TnDeviceCreate();
            TnDeviceSetName(device, str(("Bare " + path).c_str()));
            TnDeviceSetAttributeForKey(device, kTnDeviceAttributePath, str(path.c_str()));
            TnDeviceSetConnected(device, 1);
            TnDeviceSetAvailable(device, 1);
            TnDataRef payload = TnCoderCopyEncodedDataWithRootObject(device);
            Networking::Protocol::Header header;
            header.type = Networking::Protocol::kProtocolTypePost;
            header.notification = Networking::Protocol::kProtocolNotificationStatus;
            // The buffer has room for the largest header; only the headerSize bytes actually
            // filled are put in front of the payload.
            std::array<std::byte, Networking::Protocol::kMaximumHeaderSize> bytes{};
            const size_t headerSize = Networking::encodeFrameHeader(bytes, header, TnDataGetLength(payload));
            std::vector<std::byte> frame(bytes.begin(), bytes.begin() + static_cast<long>(headerSize));
            const auto* body = static_cast<const std::byte*>(TnDataGetBytes(payload));
            frame.insert(frame.end(), body, body + TnDataGetLength(payload));
            (void)!write(fd, frame.data(), frame.size());
            TnRelease(payload);
            TnRelease(device);
        }
    }

    std::vector<std::string> m_paths;
    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    uint16_t m_port = 0;
    // Both counters are raised on the service's thread and read by the test's thread, hence
    // atomic.
    std::atomic<int> m_polls{0};
    std::atomic<int> m_messages{0};
    std::thread m_thread;
};

TEST(TndAgainstAnyService, ListsEveryDeviceOfAServiceThatOnlyAnswersPoll) {
    struct Row {
        std::vector<std::string> paths;
        // Used only for the row without devices, whose plain table is compared with it.
        const char* expected;
    };
    for (const Row& row :
         {Row{{"/bare/one", "/bare/two", "/bare/three"}, ""}, Row{{}, "no devices attached\n"}}) {
        PollOnlyService service(row.paths);
        ASSERT_NE(service.port(), 0);
        Tnd list(nullptr, {"--port", std::to_string(service.port()), "--timeout", "5", "list", "--json"});
        ASSERT_EQ(list.wait(), 0) << list.err();
        // Checked before the second run below, so it covers a single list: one poll must be
        // enough, without repeated asking.
        EXPECT_EQ(service.pollsAnswered(), 1);
        std::vector<std::string> paths;
        for (const json& device : json::parse(list.out()))
            paths.push_back(device["path"]);
        // The devices must be listed in the order in which the service sent them. For no devices
        // the JSON is still an array, an empty one.
        EXPECT_EQ(paths, row.paths);
        if (row.paths.empty()) {
            Tnd table(nullptr, {"--port", std::to_string(service.port()), "--timeout", "5", "list"});
            ASSERT_EQ(table.wait(), 0) << table.err();
            EXPECT_EQ(table.out(), row.expected);
        }
    }
}

// watch and message need nothing of the service beyond the protocol: no barrier command of tndd's.
TEST(TndAgainstAnyService, WatchCountsTheListedDevicesAndAMessageIsDelivered) {
    PollOnlyService service({"/bare/one", "/bare/two", "/bare/three"});
    ASSERT_NE(service.port(), 0);
    const std::string port = std::to_string(service.port());
    // The replayed arrivals are the events counted: two of three are printed, then watch ends.
    Tnd watch(nullptr, {"--port", port, "--timeout", "5", "watch", "--json", "--count", "2"});
    ASSERT_EQ(watch.wait(), 0) << watch.err();
    ASSERT_EQ(watch.lines().size(), 2u) << watch.out();
    for (const std::string& line : watch.lines())
        EXPECT_EQ(json::parse(line)["event"], "arrival") << line;

    Tnd message(nullptr, {"--port", port, "--timeout", "5", "message", "Lamp", "replace the lamp"});
    ASSERT_EQ(message.wait(), 0) << message.err();
    EXPECT_EQ(message.err(), "");
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // tnd may end before the service's thread has read the message, so the count is given up to
    // five seconds. No loop has to be pumped, because the service runs on its own thread.
    while (service.messagesReceived() == 0 && Clock::now() < deadline)
        usleep(10000);
    EXPECT_EQ(service.messagesReceived(), 1);
}

} // namespace
