// SPDX-License-Identifier: MIT
// The device-center browser against a private avahi-daemon: the centers it hands out for advertised
// device services, the order of its events, pausing with the application, and a daemon that dies.
#include <TenvarDevice/BonjourService.h>
#include <TenvarDevice/TenvarDevice.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ServiceProcess.h"
#include "TestEnvironment.h"
#include "support/AvahiNamespace.h"
#include "support/LoopThread.h"

namespace {

using namespace std::chrono_literals;
using tn::test::runMainLoopFor;
using tn::test::runMainLoopUntil;

constexpr const char* kType = "_tndovertcp._tcp";
constexpr uint32_t kLoopback = 1; // lo's interface index in a fresh namespace

struct Event {
    TnDeviceCenterBrowserEvent event;
    TnDeviceCenterRef center;
    std::string key;
    std::thread::id thread;
};

struct Recorder {
    std::vector<Event> events;
    bool releaseOnAdded = false;
    TnDeviceCenterBrowserRef browser = nullptr;

    static void callback(TnDeviceCenterBrowserRef browser, TnDeviceCenterBrowserEvent event,
                         TnDeviceCenterRef center, void* context) {
        auto* self = static_cast<Recorder*>(context);
        TnStringRef key = center ? TnDeviceCenterBrowserGetKeyForCenter(browser, center) : nullptr;
        self->events.push_back(
            {event, center, key ? TnStringGetCString(key) : "", std::this_thread::get_id()});
        if (event == kTnDeviceCenterBrowserCenterAdded && self->releaseOnAdded) {
            self->releaseOnAdded = false;
            TnRelease(self->browser);
            self->browser = nullptr;
        }
    }
    size_t count(TnDeviceCenterBrowserEvent event) const {
        return std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.event == event; });
    }
    std::vector<TnDeviceCenterBrowserEvent> kinds() const {
        std::vector<TnDeviceCenterBrowserEvent> out;
        for (const Event& e : events)
            out.push_back(e.event);
        return out;
    }
};

// A device service advertised on loopback (tndd refuses to advertise a loopback address, which no
// other host could reach; inside one namespace loopback is all there is).
class Advertised {
  public:
    Advertised(const std::string& name, uint16_t port) {
        m_service.setType(kType);
        m_service.setName(name);
        m_service.setPort(port);
        m_service.setInterfaceIndex(kLoopback);
        m_started = m_service.start() && m_service.waitForRegistration(10);
    }
    bool started() const { return m_started; }
    void stop() { m_service.stop(); }

  private:
    BonjourService m_service;
    bool m_started = false;
};

struct DeviceCount {
    int arrivals = 0;
    static void observe(void* observer, TnDeviceRef, TnDeviceEventType event) {
        if (event == kTnDeviceEventArrival)
            ++static_cast<DeviceCount*>(observer)->arrivals;
    }
};

class DeviceCenterBrowserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TN_REQUIRE_AVAHI_NAMESPACE();
        // A fresh daemon: nothing cached from an earlier test is reported again.
        tn::test::killAvahiDaemon();
        ASSERT_TRUE(tn::test::startAvahiDaemon());
        ASSERT_NE(m_tndd.port(), 0);
        m_recorder.browser = TnDeviceCenterBrowserCreate(Recorder::callback, &m_recorder);
        ASSERT_NE(m_recorder.browser, nullptr);
    }
    void TearDown() override {
        TnRelease(m_recorder.browser);
        runMainLoopFor(50ms);
    }
    std::string key() const { return "127.0.0.1_" + std::to_string(m_tndd.port()); }

    tn::test::ServiceProcess m_tndd;
    Recorder m_recorder;
};

TEST_F(DeviceCenterBrowserTest, HandsOutACenterForAnAdvertisedServiceAndWithdrawsItWhenItGoes) {
    tn::test::ChildProcess sim;
    ASSERT_TRUE(
        sim.start(std::string(TN_BUILD_DIR) + "/tools/tnd-sim", {"--port", std::to_string(m_tndd.port())}));
    EXPECT_EQ(TnArrayGetCount(TnDeviceCenterBrowserGetDeviceCenters(m_recorder.browser)), 0u);
    TnDeviceCenterBrowserStart(m_recorder.browser);
    EXPECT_TRUE(TnDeviceCenterBrowserIsRunning(m_recorder.browser));
    ASSERT_EQ(m_recorder.kinds(),
              std::vector<TnDeviceCenterBrowserEvent>{kTnDeviceCenterBrowserDidStartBrowsing});

    Advertised service("Lab Bench", m_tndd.port());
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.count(kTnDeviceCenterBrowserCenterAdded) == 1; }));
    const Event added = m_recorder.events.back();
    EXPECT_EQ(added.key, key());
    EXPECT_STREQ(TnStringGetCString(TnDeviceCenterGetComputerName(added.center)), "Lab Bench");
    TnArrayRef centers = TnDeviceCenterBrowserGetDeviceCenters(m_recorder.browser);
    ASSERT_EQ(TnArrayGetCount(centers), 1u);
    EXPECT_EQ(TnArrayGetValueAtIndex(centers, 0), added.center);

    DeviceCount devices;
    TnDeviceCenterRegisterDeviceObserver(added.center, &devices, nullptr, DeviceCount::observe);
    EXPECT_TRUE(runMainLoopUntil([&] { return devices.arrivals == 1; }))
        << "the simulated instrument arrives";
    TnDeviceCenterUnregisterDeviceObserver(added.center, &devices, nullptr);

    service.stop();
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.count(kTnDeviceCenterBrowserCenterRemoved) == 1; }));
    const size_t n = m_recorder.events.size();
    EXPECT_EQ(m_recorder.events[n - 2].event, kTnDeviceCenterBrowserCenterWillBeRemoved);
    EXPECT_EQ(m_recorder.events[n - 2].key, key()) << "still listed just before it leaves";
    EXPECT_EQ(m_recorder.events[n - 1].center, added.center);
    EXPECT_EQ(m_recorder.events[n - 1].key, "") << "no longer listed after";
    EXPECT_EQ(TnArrayGetCount(TnDeviceCenterBrowserGetDeviceCenters(m_recorder.browser)), 0u);
}

TEST_F(DeviceCenterBrowserTest, StopReportsOnceThenWithdrawsEveryCenter) {
    TnDeviceCenterBrowserStop(m_recorder.browser);
    EXPECT_TRUE(m_recorder.events.empty()) << "a browser that is not running reports nothing";
    Advertised a("Bench A", m_tndd.port());
    ASSERT_TRUE(a.started());
    TnDeviceCenterBrowserStart(m_recorder.browser);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.count(kTnDeviceCenterBrowserCenterAdded) == 1; }));
    m_recorder.events.clear();
    TnDeviceCenterBrowserStop(m_recorder.browser);
    EXPECT_FALSE(TnDeviceCenterBrowserIsRunning(m_recorder.browser));
    EXPECT_EQ(m_recorder.kinds(),
              (std::vector<TnDeviceCenterBrowserEvent>{kTnDeviceCenterBrowserDidStopBrowsing,
                                                       kTnDeviceCenterBrowserCenterWillBeRemoved,
                                                       kTnDeviceCenterBrowserCenterRemoved}));
    TnDeviceCenterBrowserStop(m_recorder.browser);
    runMainLoopFor(300ms);
    EXPECT_EQ(m_recorder.events.size(), 3u);
}

TEST_F(DeviceCenterBrowserTest, TwoServicesAtOneAddressAndPortShareOneEntry) {
    TnDeviceCenterBrowserStart(m_recorder.browser);
    Advertised a("Twin A", m_tndd.port()), b("Twin B", m_tndd.port());
    ASSERT_TRUE(a.started() && b.started());
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.count(kTnDeviceCenterBrowserCenterAdded) == 2; }));
    EXPECT_EQ(m_recorder.events[1].center, m_recorder.events[2].center) << "one center per address and port";
    EXPECT_EQ(TnArrayGetCount(TnDeviceCenterBrowserGetDeviceCenters(m_recorder.browser)), 1u);
}

TEST_F(DeviceCenterBrowserTest, DeactivationPausesBrowsingAndActivationResumesIt) {
    Advertised a("Paused Bench", m_tndd.port());
    ASSERT_TRUE(a.started());
    TnDeviceCenterBrowserStart(m_recorder.browser);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.count(kTnDeviceCenterBrowserCenterAdded) == 1; }));
    m_recorder.events.clear();
    // Posted on another thread: the browser carries it over to the loop it runs on.
    std::thread([] { TnLocalNotificationPost(kTnAppDidDeactivateNotification, nullptr, nullptr); }).join();
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.count(kTnDeviceCenterBrowserCenterRemoved) == 1; }));
    EXPECT_EQ(m_recorder.kinds(),
              (std::vector<TnDeviceCenterBrowserEvent>{kTnDeviceCenterBrowserDidStopBrowsing,
                                                       kTnDeviceCenterBrowserCenterWillBeRemoved,
                                                       kTnDeviceCenterBrowserCenterRemoved}));
    EXPECT_FALSE(TnDeviceCenterBrowserIsRunning(m_recorder.browser));
    for (const Event& e : m_recorder.events)
        EXPECT_EQ(e.thread, std::this_thread::get_id());
    TnLocalNotificationPost(kTnAppDidActivateNotification, nullptr, nullptr);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.count(kTnDeviceCenterBrowserCenterAdded) == 1; }));
    EXPECT_EQ(m_recorder.events[3].event, kTnDeviceCenterBrowserDidStartBrowsing);
    EXPECT_TRUE(TnDeviceCenterBrowserIsRunning(m_recorder.browser));
}

TEST_F(DeviceCenterBrowserTest, EventsArriveOnTheLoopOfTheThreadThatStarted) {
    tn::test::LoopThread loop;
    Advertised a("Threaded Bench", m_tndd.port());
    ASSERT_TRUE(a.started());
    size_t added = 0;
    loop.performAndWait([&] { TnDeviceCenterBrowserStart(m_recorder.browser); });
    ASSERT_TRUE(runMainLoopUntil([&] {
        loop.performAndWait([&] { added = m_recorder.count(kTnDeviceCenterBrowserCenterAdded); });
        return added == 1;
    }));
    loop.performAndWait([&] {
        for (const Event& e : m_recorder.events)
            EXPECT_EQ(e.thread, loop.threadID());
        TnDeviceCenterBrowserStop(m_recorder.browser);
        TnRelease(m_recorder.browser);
        m_recorder.browser = nullptr;
    });
}

TEST_F(DeviceCenterBrowserTest, ReleasingTheBrowserInsideItsCallbackIsSafe) {
    Advertised a("Released Bench", m_tndd.port());
    ASSERT_TRUE(a.started());
    m_recorder.releaseOnAdded = true;
    TnDeviceCenterBrowserStart(m_recorder.browser);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.browser == nullptr; }));
    const size_t seen = m_recorder.events.size();
    a.stop();
    runMainLoopFor(1500ms);
    EXPECT_EQ(m_recorder.events.size(), seen) << "a destroyed browser reports nothing";
}

TEST_F(DeviceCenterBrowserTest, ADaemonThatDiesStopsBrowsingAndWithdrawsTheCenters) {
    Advertised a("Orphaned Bench", m_tndd.port());
    ASSERT_TRUE(a.started());
    TnDeviceCenterBrowserStart(m_recorder.browser);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.count(kTnDeviceCenterBrowserCenterAdded) == 1; }));
    m_recorder.events.clear();
    tn::test::killAvahiDaemon();
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.count(kTnDeviceCenterBrowserCenterRemoved) == 1; }));
    EXPECT_EQ(m_recorder.kinds(),
              (std::vector<TnDeviceCenterBrowserEvent>{kTnDeviceCenterBrowserDidStopBrowsing,
                                                       kTnDeviceCenterBrowserCenterWillBeRemoved,
                                                       kTnDeviceCenterBrowserCenterRemoved}));
    EXPECT_FALSE(TnDeviceCenterBrowserIsRunning(m_recorder.browser));
    m_recorder.events.clear();
    TnDeviceCenterBrowserStart(m_recorder.browser);
    EXPECT_EQ(m_recorder.kinds(),
              std::vector<TnDeviceCenterBrowserEvent>{kTnDeviceCenterBrowserDidStopBrowsing})
        << "no daemon: browsing fails to start";
    EXPECT_TRUE(tn::test::startAvahiDaemon());
}

} // namespace

int main(int argc, char** argv) {
    return tn::test::runTestsInAvahiNamespace(argc, argv);
}
