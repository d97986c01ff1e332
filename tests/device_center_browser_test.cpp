// SPDX-License-Identifier: MIT
// The device-center browser against a private avahi-daemon: the centers it hands out for advertised
// device services, the order of its events, pausing with the application, and a daemon that dies.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/BonjourService.h>
#include <TenvarDevice/TenvarDevice.h>
#include <TenvarDevice/TenvarDevice.hpp>
#include "ServiceProcess.h"
#include "TestEnvironment.h"
#include "support/AvahiNamespace.h"
#include "support/LoopThread.h"

namespace {

using namespace std::chrono_literals;
using tn::test::runMainLoopFor;
using tn::test::runMainLoopUntil;

// Exercises the browser twice, first through the C functions and then through the
// TdDeviceCenterBrowser wrapper. Each fixture restarts avahi-daemon, creates a browser without
// starting it, and hooks in callbacks that append what they are told to a log held by the fixture.
// A test advertises a service that carries the port of the fixture's tndd, runs a loop until the
// expected event has been counted, and then compares the logged sequence. The logs have no lock,
// so they must be read on the thread that the events arrive on.
constexpr const char* kType = "_tndovertcp._tcp";
constexpr uint32_t kLoopback = 1; // lo's interface index in a fresh namespace

// One callback as it looked while it ran. The center is a plain reference that is not retained, so
// after a removal it serves only as an address to compare. The key is copied text and stays valid.
struct Event {
    TnDeviceCenterBrowserEvent event;
    TnDeviceCenterRef center;
    std::string key;
    std::thread::id thread;
};

// Passed to the browser by address as the callback context, so it must stay in place for as long
// as the browser can report.
struct Recorder {
    std::vector<Event> events;
    bool releaseOnAdded = false;
    // The one reference the fixture owns. TearDown releases whatever is here, so code that
    // releases it earlier must set it to null or it would be released twice.
    TnDeviceCenterBrowserRef browser = nullptr;

    static void callback(TnDeviceCenterBrowserRef browser, TnDeviceCenterBrowserEvent event,
                         TnDeviceCenterRef center, void* context) {
        auto* self = static_cast<Recorder*>(context);
        // Looking the key up during the callback shows whether the center is listed at that
        // moment. An empty string in the log therefore means either that the event had no center
        // or that the browser no longer knew it.
        TnStringRef key = center ? TnDeviceCenterBrowserGetKeyForCenter(browser, center) : nullptr;
        self->events.push_back(
            {event, center, key ? TnStringGetCString(key) : "", std::this_thread::get_id()});
        // The event is logged before the release, so the addition itself is still on record.
        // Clearing the flag first makes this a single release even if releasing the browser leads
        // to further callbacks, and the null pointer is what the waiting test looks for.
        if (event == kTnDeviceCenterBrowserCenterAdded && self->releaseOnAdded) {
            self->releaseOnAdded = false;
            TnRelease(self->browser);
            self->browser = nullptr;
        }
    }
    size_t count(TnDeviceCenterBrowserEvent event) const {
        return std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.event == event; });
    }
    // Reduces the log to its event kinds, so that one comparison checks order, number and the
    // absence of extra events.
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
    // A constructor cannot return failure, so the result is kept in m_started: it is true only if
    // the service started and its registration was confirmed within the wait. Tests assert
    // started() before they expect any event.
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
    // Counts arrivals alone; updates and departures of the same device leave the number unchanged,
    // so waiting for exactly 1 is not upset by them.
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
        // Port 0 means that tndd did not start. The check comes early because the advertised
        // services and the expected key are both built from this port.
        ASSERT_NE(m_tndd.port(), 0);
        m_recorder.browser = TnDeviceCenterBrowserCreate(Recorder::callback, &m_recorder);
        ASSERT_NE(m_recorder.browser, nullptr);
    }
    // The browser is released first, then the loop runs briefly so that work still queued is
    // handled while m_recorder exists.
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
    // No loop has run since the start call, so this also checks that the start event is delivered
    // inside the call itself.
    ASSERT_EQ(m_recorder.kinds(),
              std::vector<TnDeviceCenterBrowserEvent>{kTnDeviceCenterBrowserDidStartBrowsing});

    Advertised service("Lab Bench", m_tndd.port());
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.count(kTnDeviceCenterBrowserCenterAdded) == 1; }));
    // Taken as a copy because the vector grows with later events, which could leave a reference
    // into it dangling.
    const Event added = m_recorder.events.back();
    EXPECT_EQ(added.key, key());
    EXPECT_STREQ(TnStringGetCString(TnDeviceCenterGetComputerName(added.center)), "Lab Bench");
    TnArrayRef centers = TnDeviceCenterBrowserGetDeviceCenters(m_recorder.browser);
    ASSERT_EQ(TnArrayGetCount(centers), 1u);
    EXPECT_EQ(TnArrayGetValueAtIndex(centers, 0), added.center);

    DeviceCount devices;
    // The observer is a local variable, so it has to be unregistered below, with the same observer
    // and the same null name, before the test returns.
    TnDeviceCenterRegisterDeviceObserver(added.center, &devices, nullptr, DeviceCount::observe);
    EXPECT_TRUE(runMainLoopUntil([&] { return devices.arrivals == 1; }))
        << "the simulated instrument arrives";
    TnDeviceCenterUnregisterDeviceObserver(added.center, &devices, nullptr);

    service.stop();
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.count(kTnDeviceCenterBrowserCenterRemoved) == 1; }));
    // The removal is announced as a pair, so the last two entries are examined. With start, added,
    // will be removed and removed in the log, n is 4 and the pair sits at indexes 2 and 3.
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
    // Dropping the start and added entries lets the comparison below begin at the stop.
    m_recorder.events.clear();
    TnDeviceCenterBrowserStop(m_recorder.browser);
    EXPECT_FALSE(TnDeviceCenterBrowserIsRunning(m_recorder.browser));
    // All three events must already be logged when the stop call returns, since no loop runs in
    // between. The stop is reported before the centers are withdrawn.
    EXPECT_EQ(m_recorder.kinds(),
              (std::vector<TnDeviceCenterBrowserEvent>{kTnDeviceCenterBrowserDidStopBrowsing,
                                                       kTnDeviceCenterBrowserCenterWillBeRemoved,
                                                       kTnDeviceCenterBrowserCenterRemoved}));
    // A second stop must add nothing. The loop runs for 300 ms to give a late event the chance to
    // show up before the size is compared with 3.
    TnDeviceCenterBrowserStop(m_recorder.browser);
    runMainLoopFor(300ms);
    EXPECT_EQ(m_recorder.events.size(), 3u);
}

TEST_F(DeviceCenterBrowserTest, TwoServicesAtOneAddressAndPortShareOneEntry) {
    TnDeviceCenterBrowserStart(m_recorder.browser);
    Advertised a("Twin A", m_tndd.port()), b("Twin B", m_tndd.port());
    ASSERT_TRUE(a.started() && b.started());
    // Each service is announced, so two additions are expected although the list holds one center.
    // Index 0 is the start event, which puts the additions at indexes 1 and 2.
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
    // The removal is the last of the three events, so once it is counted the whole sequence is
    // there to compare.
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.count(kTnDeviceCenterBrowserCenterRemoved) == 1; }));
    EXPECT_EQ(m_recorder.kinds(),
              (std::vector<TnDeviceCenterBrowserEvent>{kTnDeviceCenterBrowserDidStopBrowsing,
                                                       kTnDeviceCenterBrowserCenterWillBeRemoved,
                                                       kTnDeviceCenterBrowserCenterRemoved}));
    EXPECT_FALSE(TnDeviceCenterBrowserIsRunning(m_recorder.browser));
    for (const Event& e : m_recorder.events)
        EXPECT_EQ(e.thread, std::this_thread::get_id());
    // Browsing resumes from the notification alone, with no new start call. The log is not cleared
    // here: indexes 0 to 2 hold the pause, so the restart is at index 3 and the addition follows
    // it.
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
    // The thread that makes the start call decides where events are delivered, so the call is made
    // on the loop thread and not on the test's own.
    loop.performAndWait([&] { TnDeviceCenterBrowserStart(m_recorder.browser); });
    ASSERT_TRUE(runMainLoopUntil([&] {
        // The callback fills the recorder on the loop thread. Counting there too, and waiting for
        // the result, keeps the read from racing with an append.
        loop.performAndWait([&] { added = m_recorder.count(kTnDeviceCenterBrowserCenterAdded); });
        return added == 1;
    }));
    loop.performAndWait([&] {
        for (const Event& e : m_recorder.events)
            EXPECT_EQ(e.thread, loop.threadID());
        // Stopping and releasing happen on the thread that delivers the events. The pointer is
        // then set to null so that TearDown does not release the browser again from the main
        // thread.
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
    // The baseline is taken after the release, so it includes anything logged during it.
    // Withdrawing the service next is a change that a living browser would report, which gives the
    // silence that follows its meaning.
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
    // Nobody calls stop here: the browser has to notice the lost daemon while the loop runs, and
    // then reports the same three events as an explicit stop.
    tn::test::killAvahiDaemon();
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.count(kTnDeviceCenterBrowserCenterRemoved) == 1; }));
    EXPECT_EQ(m_recorder.kinds(),
              (std::vector<TnDeviceCenterBrowserEvent>{kTnDeviceCenterBrowserDidStopBrowsing,
                                                       kTnDeviceCenterBrowserCenterWillBeRemoved,
                                                       kTnDeviceCenterBrowserCenterRemoved}));
    EXPECT_FALSE(TnDeviceCenterBrowserIsRunning(m_recorder.browser));
    m_recorder.events.clear();
    // A failed start is reported as a stop, within the call and with no start event before it.
    TnDeviceCenterBrowserStart(m_recorder.browser);
    EXPECT_EQ(m_recorder.kinds(),
              std::vector<TnDeviceCenterBrowserEvent>{kTnDeviceCenterBrowserDidStopBrowsing})
        << "no daemon: browsing fails to start";
    // Puts a daemon back before the advertised service goes out of scope. The next SetUp replaces
    // it with a fresh one.
    EXPECT_TRUE(tn::test::startAvahiDaemon());
}

// The binding layer's browser: what its handler and delegate hear, in which order, and on which thread.
struct Heard {
    // The three vectors grow together in note(), so one index describes one event in all of them.
    // Some tests clear the log alone; from then on its indexes no longer match the other two.
    std::vector<std::string> log;
    std::vector<std::shared_ptr<TdDeviceCenter>> centers;
    std::vector<std::thread::id> threads;
    void note(const std::string& what, const std::shared_ptr<TdDeviceCenter>& center) {
        log.push_back(what);
        centers.push_back(center);
        threads.push_back(std::this_thread::get_id());
    }
    size_t count(const std::string& what) const { return std::count(log.begin(), log.end(), what); }
};

// Writes into the same Heard as the fixture's handler, which is how the tests see which of the two
// is called first. It keeps only a reference, so the Heard must outlive it.
class RecordingDelegate : public TdDeviceCenterBrowserDelegate {
  public:
    explicit RecordingDelegate(Heard& heard) : m_heard(heard) {}
    void deviceCenterBrowserDidAddDeviceCenter(TdDeviceCenterBrowser&,
                                               const std::shared_ptr<TdDeviceCenter>& center) override {
        m_heard.note("added", center);
    }
    void deviceCenterBrowserDidRemoveDeviceCenter(TdDeviceCenterBrowser&,
                                                  const std::shared_ptr<TdDeviceCenter>& center) override {
        m_heard.note("removed", center);
    }
    void deviceCenterBrowserWillRemoveDeviceCenter(TdDeviceCenterBrowser& browser,
                                                   const std::shared_ptr<TdDeviceCenter>& center) override {
        // Asks the browser for its list during the event, so the logged text records whether the
        // center was still listed. The test for exactly one entry suits tests that advertise a
        // single service.
        m_heard.note(browser.deviceCenters().size() == 1 ? "will remove (listed)" : "will remove", center);
    }
    void deviceCenterBrowserDidStartBrowsing(TdDeviceCenterBrowser& browser) override {
        m_heard.note(browser.isRunning() ? "started (running)" : "started", nullptr);
    }
    void deviceCenterBrowserDidStopBrowsing(TdDeviceCenterBrowser&) override {
        m_heard.note("stopped", nullptr);
    }

  private:
    Heard& m_heard;
};

// Answers additions alone; the other events fall to the empty defaults.
class AdditionsOnly : public TdDeviceCenterBrowserDelegate {
  public:
    void deviceCenterBrowserDidAddDeviceCenter(TdDeviceCenterBrowser&,
                                               const std::shared_ptr<TdDeviceCenter>& center) override {
        added.push_back(center);
    }
    std::vector<std::shared_ptr<TdDeviceCenter>> added;
};

class BindingBrowserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TN_REQUIRE_AVAHI_NAMESPACE();
        tn::test::killAvahiDaemon();
        ASSERT_TRUE(tn::test::startAvahiDaemon());
        ASSERT_NE(m_tndd.port(), 0);
        m_browser = TdDeviceCenterBrowser::create();
        m_browser->setHandler(
            [this](const std::shared_ptr<TdDeviceCenter>& center, TnDeviceCenterBrowserEvent event) {
                // The event's number becomes part of the text. Paired with the delegate's words in
                // the expected logs, 1 is added, 2 removed, 3 will be removed, 4 started and 5
                // stopped.
                m_heard.note("handler " + std::to_string(event), center);
            });
    }
    void TearDown() override {
        // Destroying a running browser still calls its handler, which writes to m_heard, so the
        // browser goes while the fixture's other members are intact.
        m_browser.reset();
        runMainLoopFor(50ms);
    }

    tn::test::ServiceProcess m_tndd;
    Heard m_heard;
    std::shared_ptr<TdDeviceCenterBrowser> m_browser;
};

TEST_F(BindingBrowserTest, HandlerThenDelegateHearACenterComeAndGoAsItsSharedWrapper) {
    // The test must hold this pointer until it ends, because the browser does not keep its
    // delegate alive.
    auto delegate = std::make_shared<RecordingDelegate>(m_heard);
    m_browser->setDelegate(delegate);
    EXPECT_FALSE(m_browser->isRunning());
    m_browser->start();
    EXPECT_TRUE(m_browser->isRunning());
    EXPECT_EQ(m_heard.log, (std::vector<std::string>{"handler 4", "started (running)"}));

    Advertised service("Binding Bench", m_tndd.port());
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(runMainLoopUntil([&] { return m_heard.count("added") == 1; }));
    // Each event leaves two entries, handler first. The start takes indexes 0 and 1 and the
    // addition 2 and 3, so centers.back() is the delegate's center and centers[2] the handler's;
    // both must be the same wrapper.
    EXPECT_EQ(m_heard.log[2], "handler 1");
    const std::shared_ptr<TdDeviceCenter> center = m_heard.centers.back();
    ASSERT_NE(center, nullptr);
    EXPECT_EQ(m_heard.centers[2], center);
    EXPECT_EQ(center->computerName(), "Binding Bench");
    EXPECT_EQ(TdDeviceCenter::wrap(center->center()), center) << "the center's one wrapper";
    ASSERT_EQ(m_browser->deviceCenters().size(), 1u);
    EXPECT_EQ(m_browser->deviceCenters()[0], center);

    service.stop();
    ASSERT_TRUE(runMainLoopUntil([&] { return m_heard.count("removed") == 1; }));
    // Skips the four entries of the start and the addition, leaving the two pairs of the removal
    // at indexes 4 to 7.
    EXPECT_EQ(std::vector<std::string>(m_heard.log.begin() + 4, m_heard.log.end()),
              (std::vector<std::string>{"handler 3", "will remove (listed)", "handler 2", "removed"}));
    for (size_t i = 4; i < m_heard.centers.size(); ++i)
        EXPECT_EQ(m_heard.centers[i], center) << m_heard.log[i];
    EXPECT_TRUE(m_browser->deviceCenters().empty());

    // Only the log is cleared. The thread list keeps its earlier entries, so the loop at the end
    // checks the whole test. The center has already gone, so this stop has no removals to report.
    m_heard.log.clear();
    m_browser->stop();
    EXPECT_FALSE(m_browser->isRunning());
    EXPECT_EQ(m_heard.log, (std::vector<std::string>{"handler 5", "stopped"}));
    for (std::thread::id thread : m_heard.threads)
        EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST_F(BindingBrowserTest, APartialDelegateHearsAdditionsAndADestroyedBrowserStillReportsItsStop) {
    auto delegate = std::make_shared<AdditionsOnly>();
    m_browser->setDelegate(delegate);
    Advertised service("Partial Bench", m_tndd.port());
    ASSERT_TRUE(service.started());
    m_browser->start();
    ASSERT_TRUE(runMainLoopUntil([&] { return delegate->added.size() == 1; }));
    EXPECT_EQ(delegate->added[0]->computerName(), "Partial Bench");
    m_heard.log.clear();
    // Drops the last reference while a center is still listed. The handler hears the stop and then
    // the two removal events before reset() returns, as no loop runs before the comparison.
    m_browser.reset();
    EXPECT_EQ(m_heard.log, (std::vector<std::string>{"handler 5", "handler 3", "handler 2"}))
        << "the stop of a browser that goes still reaches its handler";
    EXPECT_EQ(delegate->added.size(), 1u);
}

TEST_F(BindingBrowserTest, TheDelegateIsHeldWeaklyAndAHandlerMayLetTheBrowserGo) {
    auto delegate = std::make_shared<RecordingDelegate>(m_heard);
    m_browser->setDelegate(delegate);
    EXPECT_EQ(m_browser->delegate(), delegate);
    delegate.reset();
    EXPECT_EQ(m_browser->delegate(), nullptr) << "the browser keeps no delegate alive";

    Advertised service("Dropped Bench", m_tndd.port());
    ASSERT_TRUE(service.started());
    auto late = std::make_shared<RecordingDelegate>(m_heard);
    m_browser->setDelegate(late);
    // Replaces the fixture's handler before the browser starts, so each event is still logged only
    // once for the handler side.
    m_browser->setHandler([this](const std::shared_ptr<TdDeviceCenter>&, TnDeviceCenterBrowserEvent event) {
        m_heard.note("handler " + std::to_string(event), nullptr);
        if (event == kTnDeviceCenterBrowserCenterAdded)
            m_browser.reset(); // the last reference, from inside its own event
    });
    m_browser->start();
    ASSERT_TRUE(runMainLoopUntil([&] { return m_browser == nullptr; }));
    // The handler drops the browser at "handler 1", yet "added" comes next: the delegate hears the
    // current event before the stop and the removal are reported. Each of those again reaches the
    // handler first.
    EXPECT_EQ(m_heard.log, (std::vector<std::string>{"handler 4", "started (running)", "handler 1", "added",
                                                     "handler 5", "stopped", "handler 3",
                                                     "will remove (listed)", "handler 2", "removed"}))
        << "the delegate still hears the addition, then the browser's last events";
    const size_t seen = m_heard.log.size();
    service.stop();
    runMainLoopFor(1500ms);
    EXPECT_EQ(m_heard.log.size(), seen) << "a destroyed browser reports nothing";
}

} // namespace

// The whole run goes through the namespace helper, on which the fixtures' SetUp check and the
// fixed loopback index both depend.
int main(int argc, char** argv) {
    return tn::test::runTestsInAvahiNamespace(argc, argv);
}
