// SPDX-License-Identifier: MIT
// End to end between two hosts on a private link, each with its own bus and avahi-daemon: host B
// runs an advertising tndd and the simulated instrument; this program, on host A, finds B through
// the device-center browser and through tnd, sees B's device and measures it.
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/TenvarDevice.h>
#include "ServiceProcess.h"
#include "Shared/TnCast.h"
#include "TestEnvironment.h"
#include "support/AvahiNamespace.h"
#include "support/LoopThread.h"

namespace {

using namespace std::chrono_literals;
using tn::test::ChildProcess;
using tn::test::runMainLoopUntil;

// Runs a program of the build tree on host B.
bool startOnHostB(ChildProcess& process, const std::string& tool, const std::vector<std::string>& args) {
    // nsenter joins the network, mount and UTS namespaces of the process standing for host B; "--"
    // ends its own options so that the tool's flags pass through. TN_HOST_B_PID must be set, which
    // SetUp asserts before the first call.
    std::vector<std::string> all = {
        "-t", getenv("TN_HOST_B_PID"), "-n", "-m", "-u", "--", std::string(TN_BUILD_DIR) + "/tools/" + tool};
    all.insert(all.end(), args.begin(), args.end());
    return process.start("/usr/bin/nsenter", all);
}

// What a shell command printed and its exit status, or -1 when it could not be started or did not
// exit normally.
struct Output {
    std::string text;
    int status;
};
Output run(const std::string& command) {
    Output out{{}, -1};
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        // Reads to the end of the output before pclose; a command with more output than the pipe
        // holds would otherwise be stuck or cut short.
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.text.append(buffer, n);
        const int status = pclose(pipe);
        // pclose gives a wait status, not an exit code; a program killed by a signal becomes -1
        // and so cannot pass for success.
        out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return out;
}
// Builds a shell line for run(). Standard error is merged in, so tests can look for error
// messages, and an exact comparison also fails on unexpected ones.
std::string tnd(const std::string& args) {
    return std::string(TN_BUILD_DIR) + "/tools/tnd " + args + " 2>&1";
}

class TwoHosts : public ::testing::Test {
  protected:
    void SetUp() override {
        TN_REQUIRE_AVAHI_NAMESPACE();
        ASSERT_NE(getenv("TN_HOST_B_PID"), nullptr);
        m_address = getenv("TN_HOST_B_ADDRESS");
        // Port 0 lets the system choose a free port; the real one is read from the first line of
        // output below.
        ASSERT_TRUE(startOnHostB(
            m_tndd, "tndd",
            {"--foreground", "--listen", m_address, "--port", "0", "--advertise", "--log-level", "3"}));
        // Reading this line also orders the start: the simulator is launched only after the
        // service has said that it listens.
        const std::string line = m_tndd.readLine();
        ASSERT_NE(line.find("listening on " + m_address + ":"), std::string::npos) << line;
        // The port is what follows the last colon: a line ending in ":40123" gives 40123.
        m_port = std::stoi(line.substr(line.rfind(':') + 1));
        // One colorimeter and no spectro leave a single device on B, which the tests rely on for
        // the path and for "devices":1.
        ASSERT_TRUE(startOnHostB(m_sim, "tnd-sim",
                                 {"--host", m_address, "--port", std::to_string(m_port), "--spectros", "0",
                                  "--colorimeters", "1", "--measure-seconds", "0"}));
    }

    std::string m_address;
    int m_port = 0;
    ChildProcess m_tndd;
    ChildProcess m_sim;
};

// Keeps the browser's events in the order they came. The centers are stored as plain pointers
// without a reference of their own.
struct Recorder {
    std::vector<std::pair<TnDeviceCenterBrowserEvent, TnDeviceCenterRef>> events;
    std::string addedKey;
    static void callback(TnDeviceCenterBrowserRef browser, TnDeviceCenterBrowserEvent event,
                         TnDeviceCenterRef center, void* context) {
        auto* self = static_cast<Recorder*>(context);
        self->events.emplace_back(event, center);
        // The key is copied into a std::string during the callback, while the browser has the
        // center at hand.
        if (event == kTnDeviceCenterBrowserCenterAdded)
            self->addedKey = TnStringGetCString(TnDeviceCenterBrowserGetKeyForCenter(browser, center));
    }
    // Returns the center of the first event of this kind, or null when there was none yet, which
    // makes it usable as a wait condition.
    TnDeviceCenterRef center(TnDeviceCenterBrowserEvent event) const {
        for (const auto& [e, c] : events)
            if (e == event)
                return c;
        return nullptr;
    }
};

struct Arrivals {
    TnDeviceRef device = nullptr;
    static void observe(void* observer, TnDeviceRef device, TnDeviceEventType event) {
        // The test uses the device after this callback has returned, so a reference is taken here;
        // the test releases it when done.
        if (event == kTnDeviceEventArrival)
            static_cast<Arrivals*>(observer)->device = tn::as<TnDeviceRef>(TnRetain(device));
    }
};

struct Measured {
    bool done = false;
    // Starts at -1 so that a command never answered cannot look like success, which is 0.
    TnInteger code = -1;
    uint32_t measurements = 0;
    static void answer(void* target, TnDeviceRef, TnDeviceCommandResponseRef response) {
        auto* self = static_cast<Measured*>(target);
        self->done = true;
        self->code = TnDeviceCommandResponseGetCode(response);
        // The copy belongs to this function, so the count is taken before the release. A response
        // without measurements counts as 0.
        TnMeasurementSetRef set = TnDeviceCommandResponseCopyMeasurementSet(response);
        self->measurements = set ? TnMeasurementSetGetCount(set) : 0;
        TnRelease(set);
    }
};

TEST_F(TwoHosts, TheBrowserFindsBMeasuresThroughItAndSeesItGo) {
    Recorder recorder;
    // The browser gets the address of recorder as its context, so recorder must live until the
    // browser is released at the end of the test.
    TnDeviceCenterBrowserRef browser = TnDeviceCenterBrowserCreate(Recorder::callback, &recorder);
    TnDeviceCenterBrowserStart(browser);
    ASSERT_TRUE(
        runMainLoopUntil([&] { return recorder.center(kTnDeviceCenterBrowserCenterAdded) != nullptr; }));
    EXPECT_EQ(recorder.addedKey, m_address + "_" + std::to_string(m_port));
    TnDeviceCenterRef center = recorder.center(kTnDeviceCenterBrowserCenterAdded);
    EXPECT_STREQ(TnStringGetCString(TnDeviceCenterGetComputerName(center)), "tnd-host-b");

    Arrivals arrivals;
    // The observer is identified by the address of arrivals, and unregistering below passes the
    // same observer and null pair.
    TnDeviceCenterRegisterDeviceObserver(center, &arrivals, nullptr, Arrivals::observe);
    ASSERT_TRUE(runMainLoopUntil([&] { return arrivals.device != nullptr; }))
        << "B's instrument arrives on A";
    EXPECT_STREQ(TnStringGetCString(TnDeviceGetPath(arrivals.device)), "/sim/colorimeter1");
    Measured measured;
    TnDeviceSendCommandWithCallback(arrivals.device, TnDeviceCommandGetMeasureCommand(), Measured::answer,
                                    &measured, 10);
    // measured is on the stack and the answer writes into it, so the test waits for done before
    // reading its fields.
    ASSERT_TRUE(runMainLoopUntil([&] { return measured.done; }));
    EXPECT_EQ(measured.code, 0);
    EXPECT_GT(measured.measurements, 0u);
    // Unregistered before the instrument stops, so no later device event reaches arrivals; then
    // the reference taken in observe is given back.
    TnDeviceCenterUnregisterDeviceObserver(center, &arrivals, nullptr);
    TnRelease(arrivals.device);

    // Drops the added event, so that the count of two below covers the removal alone.
    recorder.events.clear();
    m_sim.stop();
    m_tndd.stop(); // withdraws its advertisement on the way out
    // Removed is the last of the pair, so waiting for it ensures that the will-be-removed event
    // has been recorded too.
    ASSERT_TRUE(
        runMainLoopUntil([&] { return recorder.center(kTnDeviceCenterBrowserCenterRemoved) != nullptr; }));
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[0].first,
              TnDeviceCenterBrowserEvent{kTnDeviceCenterBrowserCenterWillBeRemoved});
    EXPECT_EQ(recorder.events[1].first, TnDeviceCenterBrowserEvent{kTnDeviceCenterBrowserCenterRemoved});
    // Both events must name the center found at the start. Only the pointers are compared; nothing
    // is read through them after the removal.
    EXPECT_EQ(recorder.events[0].second, center);
    EXPECT_EQ(recorder.events[1].second, center);
    EXPECT_EQ(TnArrayGetCount(TnDeviceCenterBrowserGetDeviceCenters(browser)), 0u);
    TnRelease(browser);
}

TEST_F(TwoHosts, TndBrowsesBAndMeasuresThroughItByName) {
    // B's advertisement is seen by avahi's own browser first, so tnd's answer is not a race.
    ASSERT_TRUE(tn::test::waitFor(
        [] {
            // -t makes avahi-browse end after listing what it knows, so each poll finishes. Lines
            // starting with "=" are resolved entries, with interface, protocol and name next,
            // separated by semicolons.
            return run("avahi-browse -rpt _tndovertcp._tcp").text.find("=;vA;IPv4;tnd-host-b;") !=
                   std::string::npos;
        },
        15000ms));
    // The service may be listed before its instrument is counted, so the exact comparison below
    // waits until one device is reported.
    ASSERT_TRUE(tn::test::waitFor(
        [&] { return run(tnd("browse --json")).text.find("\"devices\":1") != std::string::npos; }, 15000ms));
    const Output listed = run(tnd("browse --json"));
    EXPECT_EQ(listed.status, 0);
    // The whole output is compared, so a second service or any message on standard error would
    // fail this too.
    EXPECT_EQ(listed.text, "{\"name\":\"tnd-host-b\",\"address\":\"" + m_address +
                               "\",\"port\":" + std::to_string(m_port) + ",\"devices\":1}\n");
    const Output table = run(tnd("browse"));
    EXPECT_NE(table.text.find("tnd-host-b  " + m_address), std::string::npos) << table.text;

    const Output measured = run(tnd("--service tnd-host-b measure --json"));
    EXPECT_EQ(measured.status, 0) << measured.text;
    EXPECT_NE(measured.text.find("\"XYZ\""), std::string::npos) << measured.text;
    // A name nobody advertises must end in exit status 3 and a message with that name, rather than
    // falling back to another service.
    const Output missing = run(tnd("--timeout 2 --service nobody list"));
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.text.find("no device service named \"nobody\""), std::string::npos) << missing.text;
}

} // namespace

int main(int argc, char** argv) {
    // The helper runs the tests in place of a plain gtest main, since they need the separate hosts
    // set up around them.
    return tn::test::runTestsInAvahiNamespace(argc, argv, "avahi-two-hosts");
}
