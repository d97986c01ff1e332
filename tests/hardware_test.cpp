// SPDX-License-Identifier: MIT
// Hardware discovery against umockdev device trees: matching by class and IDs, the duplicate filter,
// hot-plug on the main run loop, the device tree walk, display names from EDID, and callbacks that
// tear the manager down while it reports. Runs under umockdev-wrapper.
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnHardwareDevice.h>
#include <TenvarDevice/TnHardwareManager.h>
#include <TenvarDevice/TnLog.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnHardwareInternal.h"
#include "Shared/TnLogInternal.h"
#include "TestEnvironment.h"
#include "support/EdidBytes.h"
#include "support/Testbed.h"

namespace {

using tn::Retained;
using tn::test::Testbed;

// The paths build on one another as in sysfs: the sensor hangs below the hub and its hidraw node
// below the sensor. Tests compare them as whole strings with what the manager reports.
const std::string kHub = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
const std::string kSensor = kHub + "/1-2";
// The directory name 0003:1209:c010.0001 repeats the vendor and product of the USB device, the
// same values as the two constants below.
const std::string kSensorNode = kSensor + "/1-2:1.0/0003:1209:c010.0001/hidraw/hidraw0";
const std::string kDisplay = std::string(Testbed::kCard) + "/card0-HDMI-A-1";
constexpr int kSensorVendor = 0x1209;
constexpr int kSensorProduct = 0xc010;

// Turns a null string into a visible marker, so a missing name shows up as a failed comparison and
// not as a null pointer given to std::string.
std::string text(TnStringRef string) {
    return string ? TnStringGetCString(string) : "<none>";
}

// Describes one kind of device to look for. An ID that is not given leaves its key out of the
// dictionary, and a missing key matches any value.
Retained<TnDictionaryRef> criterion(TnStringRef deviceClass, std::optional<int> vendor = std::nullopt,
                                    std::optional<int> product = std::nullopt) {
    auto dictionary = Retained<TnDictionaryRef>::adopt(TnDictionaryCreate());
    TnDictionarySetObjectForKey(dictionary.get(), deviceClass, kTnHardwareDeviceClass);
    if (vendor)
        TnDictionarySetObjectForKey(dictionary.get(), TnNumberWithInt32(*vendor), kTnHardwareVendorID);
    if (product)
        TnDictionarySetObjectForKey(dictionary.get(), TnNumberWithInt32(*product), kTnHardwareProductID);
    return dictionary;
}

// Collects the dictionaries in the order given. An empty list yields an empty array, which tests
// use both as criteria that match nothing and as a start for arrays with unusable entries.
Retained<TnArrayRef> criteria(std::initializer_list<Retained<TnDictionaryRef>> dictionaries) {
    auto array = Retained<TnArrayRef>::adopt(TnArrayCreate());
    for (const auto& dictionary : dictionaries)
        TnArrayAppendValue(array.get(), dictionary.get());
    return array;
}

// A device as it was at the moment of the callback. The texts are copied, so tests can still check
// them when the device or its manager is gone.
struct Event {
    std::string path;
    std::string name;
    std::string deviceClass;
    int vendor;
    int product;
    // True when the callback came from the main run loop while it was running. It is false for a
    // report made inside Open, even on the same thread.
    bool onRunningMainLoop;
};

// What the callbacks saw, and what a callback should do to the manager.
struct Recorder {
    std::vector<Event> matched;
    std::vector<Event> removed;
    // Left empty, it does nothing. It runs after the event was stored, so the event counts even
    // when the hook releases the manager.
    std::function<void(TnHardwareManagerRef)> onMatch;
    std::function<void(TnHardwareManagerRef)> onRemoval;

    // Being on the main loop's thread is not enough to tell the two kinds of report apart, as the
    // tests call Open there too. The loop has a current mode only while it runs, which is what
    // separates a hot-plug report from one made inside Open.
    static Event eventOf(TnHardwareDeviceRef device) {
        auto loop = tn::RunLoop::main();
        return {text(TnHardwareDeviceGetPath(device)),
                text(TnHardwareDeviceGetName(device)),
                text(TnHardwareDeviceGetDeviceClass(device)),
                TnHardwareDeviceGetVendorID(device),
                TnHardwareDeviceGetProductID(device),
                loop->isCurrent() && loop->copyCurrentMode().has_value()};
    }
    // A static function because the manager takes a plain function pointer; the recorder comes
    // back through the context. Nothing may touch the manager after the hook has run, since the
    // hook may have released the last reference.
    static void matchedCallback(TnHardwareManagerRef manager, TnHardwareDeviceRef device, void* context) {
        auto* self = static_cast<Recorder*>(context);
        self->matched.push_back(eventOf(device));
        if (self->onMatch)
            self->onMatch(manager);
    }
    static void removedCallback(TnHardwareManagerRef manager, TnHardwareDeviceRef device, void* context) {
        auto* self = static_cast<Recorder*>(context);
        self->removed.push_back(eventOf(device));
        if (self->onRemoval)
            self->onRemoval(manager);
    }
    // Registers this object's address as context, so the recorder must stay where it is and
    // outlive the manager's reports.
    void attach(TnHardwareManagerRef manager) {
        TnHardwareManagerRegisterDeviceMatchingCallback(manager, matchedCallback, this);
        TnHardwareManagerRegisterDeviceRemovalCallback(manager, removedCallback, this);
    }
    // A set drops order and repeats. Tests that care whether a device was reported twice look at
    // the size of the matched list as well.
    std::set<std::string> matchedPaths() const {
        std::set<std::string> paths;
        for (const Event& event : matched)
            paths.insert(event.path);
        return paths;
    }
};

// Log lines written to stderr while it lives (the system log copies every line there).
class StderrCapture {
  public:
    // The current log settings are saved in the initialiser list, before the body changes them.
    // gtest allows one stderr capture at a time, so two of these must not overlap.
    StderrCapture() : m_enabled(tn::g_logEnabled), m_level(TnLogGetLevel()) {
        tn::g_logEnabled = true;
        TnLogSetLevel(kTnLogLevelError);
        testing::internal::CaptureStderr();
    }
    // Ends the capture when a test leaves early through a failed ASSERT, so the settings and
    // stderr are restored for the tests that follow.
    ~StderrCapture() { finish(); }
    // Can be called again: the first call restores the settings and stores the text, later ones
    // and the destructor just use what was stored.
    std::string finish() {
        if (!m_done) {
            tn::g_logEnabled = m_enabled;
            TnLogSetLevel(m_level);
            m_text = testing::internal::GetCapturedStderr();
            m_done = true;
        }
        return m_text;
    }

  private:
    bool m_enabled;
    uint32_t m_level;
    bool m_done = false;
    std::string m_text;
};

// The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string& haystack, const std::string& needle) {
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++count;
    return count;
}

// Has to equal the manager's message character for character, because the tests count it as a
// plain substring of the log.
constexpr const char* kDoubleLine =
    "TnHardwareManagerDidMatchPlatformDevice, just matched a double device, ignoring it.";

// Runs the main run loop until the condition holds or the time is up.
bool runMainLoopUntil(const std::function<bool()>& done, double seconds = 5.0) {
    // The steady clock keeps the limit right when the system time is changed during a test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto loop = tn::RunLoop::main();
    // The condition comes first: if it already holds, the loop is not run at all, and an event
    // that arrived in the last pass still counts after the deadline.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Short passes that also end after a handled source, so the condition is looked at soon
        // after an event and at least about every 20 ms.
        loop->runInMode(tn::kRunLoopDefaultMode, 0.02, tn::ReturnAfterSourceHandled::Yes);
    }
    return true;
}

class Hardware : public testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so the tests do not touch the real
        // devices of the machine.
        if (!Testbed::available())
            GTEST_SKIP() << "needs umockdev-wrapper";
        ASSERT_TRUE(m_testbed.addFromFile(std::string(TN_SOURCE_DIR) +
                                          "/tests/data/hardware/colour-sensor.umockdev"));
    }
    // Lets go of the manager first, while the recorder its callbacks point to and the device tree
    // it watches still exist.
    void TearDown() override { m_manager = {}; }

    // The order matters. Devices already present are reported inside Open, so callbacks and
    // criteria must be in place before it. The returned pointer is still owned by the fixture.
    TnHardwareManagerRef open(const Retained<TnArrayRef>& what) {
        m_manager = Retained<TnHardwareManagerRef>::adopt(TnHardwareManagerCreate());
        m_recorder.attach(m_manager.get());
        TnHardwareManagerSetDeviceMultipleMatchingCriteria(m_manager.get(), what.get());
        TnHardwareManagerOpen(m_manager.get());
        return m_manager.get();
    }
    // Counts the manager's own list, which can differ from the number of callbacks seen: reopening
    // empties the list but takes back no report.
    uint32_t listed() const {
        auto devices = Retained<TnArrayRef>::adopt(TnHardwareManagerCopyDevices(m_manager.get()));
        return TnArrayGetCount(devices.get());
    }

    Testbed m_testbed;
    Recorder m_recorder;
    // Declared last, so it is also destroyed before the recorder and the testbed.
    Retained<TnHardwareManagerRef> m_manager;
};

// ---- Matching.

struct MatchCase {
    const char* name;
    // A function and not a finished array, so the Tn objects are made in the test body and not
    // while gtest registers the table.
    std::function<Retained<TnArrayRef>()> criteria;
    // The complete result: a device missing from it fails the test just as one too many does.
    std::set<std::string> paths;
};

// The parameter interface is added beside the fixture, because the fixture already derives from
// testing::Test.
class HardwareMatching : public Hardware, public testing::WithParamInterface<MatchCase> {};

TEST_P(HardwareMatching, ReportsTheMatchingDevicesInsideOpen) {
    open(GetParam().criteria());
    // The checks follow directly on Open without running the loop, so a report that came later
    // would be missed and the test would fail.
    EXPECT_EQ(m_recorder.matchedPaths(), GetParam().paths);
    EXPECT_EQ(listed(), GetParam().paths.size());
    for (const Event& event : m_recorder.matched)
        EXPECT_FALSE(event.onRunningMainLoop) << "devices present are reported synchronously";
}

// The sensor is 1209:c010 and the hub 1d6b:0002. Vendor 1209 alone therefore finds the sensor,
// product 2 alone finds the hub, and 1209 with c011 finds nothing, as both IDs must fit. The HID
// rows compare the IDs of the USB device above the node but report the path of the node.
INSTANTIATE_TEST_SUITE_P(
    Rows, HardwareMatching,
    testing::Values(
        MatchCase{"EveryUSBDevice",
                  [] { return criteria({criterion(kTnHardwareDeviceClassUSB)}); },
                  {kHub, kSensor}},
        MatchCase{"USBByVendor",
                  [] { return criteria({criterion(kTnHardwareDeviceClassUSB, kSensorVendor)}); },
                  {kSensor}},
        MatchCase{
            "USBByVendorAndProduct",
            [] { return criteria({criterion(kTnHardwareDeviceClassUSB, kSensorVendor, kSensorProduct)}); },
            {kSensor}},
        MatchCase{"USBOtherProduct",
                  [] { return criteria({criterion(kTnHardwareDeviceClassUSB, kSensorVendor, 0xc011)}); },
                  {}},
        MatchCase{"USBByProductAlone",
                  [] { return criteria({criterion(kTnHardwareDeviceClassUSB, std::nullopt, 2)}); },
                  {kHub}},
        MatchCase{
            "HIDThroughItsUSBDevice",
            [] { return criteria({criterion(kTnHardwareDeviceClassHID, kSensorVendor, kSensorProduct)}); },
            {kSensorNode}},
        MatchCase{
            "HIDOtherVendor", [] { return criteria({criterion(kTnHardwareDeviceClassHID, 0x1d6b)}); }, {}},
        MatchCase{
            "Displays", [] { return criteria({criterion(kTnHardwareDeviceClassDisplay)}); }, {kDisplay}},
        MatchCase{"SensorAndDisplays",
                  [] {
                      // Several criteria add up: a device is reported when one of them fits.
                      return criteria({criterion(kTnHardwareDeviceClassUSB, kSensorVendor),
                                       criterion(kTnHardwareDeviceClassDisplay)});
                  },
                  {kSensor, kDisplay}},
        MatchCase{"UnknownClassSkipped",
                  [] { return criteria({criterion(TnStringWithCString("kTnHardwareDeviceClassSerial"))}); },
                  {}},
        MatchCase{"DictionaryWithoutClassSkipped",
                  [] {
                      // Starts from an empty array to add entries that are no criteria: a
                      // dictionary that names no class and an object that is no dictionary. They
                      // are passed over without a match.
                      auto array = criteria({});
                      TnArrayAppendValue(array.get(), TnDictionary());
                      TnArrayAppendValue(array.get(), TnStringWithCString("not a dictionary"));
                      return array;
                  },
                  {}}),
    [](const testing::TestParamInfo<MatchCase>& row) { return row.param.name; });

TEST_F(Hardware, DevicesCarryNameClassAndIDs) {
    open(criteria(
        {criterion(kTnHardwareDeviceClassHID, kSensorVendor), criterion(kTnHardwareDeviceClassDisplay)}));
    // An ASSERT, because the lines below index both events.
    ASSERT_EQ(m_recorder.matched.size(), 2u);
    // The order in which the two criteria report is not part of the contract tested here, so the
    // events are told apart by path.
    const Event& display =
        m_recorder.matched[0].path == kDisplay ? m_recorder.matched[0] : m_recorder.matched[1];
    const Event& sensor =
        m_recorder.matched[0].path == kDisplay ? m_recorder.matched[1] : m_recorder.matched[0];
    EXPECT_EQ(sensor.path, kSensorNode);
    EXPECT_EQ(sensor.name, "Test Colour Sensor");
    EXPECT_EQ(sensor.deviceClass, "kTnHardwareDeviceClassUSB") << "a HID match reports the USB class";
    EXPECT_EQ(sensor.vendor, kSensorVendor);
    EXPECT_EQ(sensor.product, kSensorProduct);
    EXPECT_EQ(display.name, "Probe Panel") << "from the EDID's monitor-name descriptor";
    EXPECT_EQ(display.deviceClass, "kTnHardwareDeviceClassDisplay");
    // A display has IDs of 0. A path without a device gives -1 instead, so the two cases stay
    // distinguishable.
    EXPECT_EQ(display.vendor, 0);
    EXPECT_EQ(display.product, 0);
}

TEST_F(Hardware, OnlyConnectedConnectorsAreDisplays) {
    // Both connectors exist before Open, so they are found by its first look at the tree and not
    // by hot-plug.
    m_testbed.addConnector("card0-DP-1", "disconnected", {});
    m_testbed.addConnector("card0-DP-2", "connected", tn::test::edidBlock(tn::test::withName("Second")));
    open(criteria({criterion(kTnHardwareDeviceClassDisplay)}));
    EXPECT_EQ(m_recorder.matchedPaths(),
              (std::set<std::string>{kDisplay, std::string(Testbed::kCard) + "/card0-DP-2"}));
}

// ---- The duplicate filter.

struct DoubleCase {
    const char* name;
    std::function<Retained<TnArrayRef>()> criteria;
};

// The rows describe one instrument through two criteria, so it is found twice and has to be
// filtered once.
class HardwareDoubles : public Hardware, public testing::WithParamInterface<DoubleCase> {};

TEST_P(HardwareDoubles, AreReportedOnceWithOneErrorLine) {
    // Must start before Open, since the line about the double is written while Open reports the
    // devices present.
    StderrCapture capture;
    open(GetParam().criteria());
    const std::string log = capture.finish();
    EXPECT_EQ(m_recorder.matched.size(), 1u);
    EXPECT_EQ(listed(), 1u);
    // Two hits on one device give one report and one line. A second line would mean the device was
    // met a third time.
    EXPECT_EQ(occurrences(log, kDoubleLine), 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HardwareDoubles,
    testing::Values(DoubleCase{"TwoUSBCriteria",
                               [] {
                                   // Both criteria lead to the same sysfs path, the plain case of
                                   // a double.
                                   return criteria(
                                       {criterion(kTnHardwareDeviceClassUSB, kSensorVendor),
                                        criterion(kTnHardwareDeviceClassUSB, kSensorVendor, kSensorProduct)});
                               }},
                    DoubleCase{"USBAndHIDOfOneInstrument",
                               [] {
                                   // Here the two hits have different paths, the USB device and
                                   // its hidraw node, and are still taken for one device. The
                                   // first one found is kept.
                                   return criteria({criterion(kTnHardwareDeviceClassUSB, kSensorVendor),
                                                    criterion(kTnHardwareDeviceClassHID, kSensorVendor)});
                               }}),
    [](const testing::TestParamInfo<DoubleCase>& row) { return row.param.name; });

TEST_F(Hardware, PathsDifferingInCaseAreOneDevice) {
    // Two connectors whose sysfs names differ only in case.
    const std::string other = m_testbed.addConnector("card0-hdmi-a-1", "connected", tn::test::edidBlock());
    StderrCapture capture;
    open(criteria({criterion(kTnHardwareDeviceClassDisplay)}));
    const std::string log = capture.finish();
    EXPECT_EQ(m_recorder.matched.size(), 1u);
    EXPECT_EQ(occurrences(log, kDoubleLine), 1u) << log;

    // The same pair is compared as records made directly from the paths, without the manager, to
    // show that the filter agrees with TnEqual.
    auto upper = Retained<TnHardwareDeviceRef>::adopt(
        TnHardwareDeviceCreateWithPath(TnStringWithCString(kDisplay.c_str())));
    auto lower = Retained<TnHardwareDeviceRef>::adopt(
        TnHardwareDeviceCreateWithPath(TnStringWithCString(other.c_str())));
    EXPECT_TRUE(TnEqual(upper.get(), lower.get()));
    // Equal objects must have equal hashes, so the hash has to ignore case in the path as the
    // comparison does.
    EXPECT_EQ(TnHash(upper.get()), TnHash(lower.get()));
    // The path is spelled in a third way that matches neither connector exactly, so the lookup
    // cannot succeed by comparing bytes.
    TnHardwareDeviceRef found = TnHardwareManagerGetDeviceWithPath(
        m_manager.get(),
        TnStringWithCString("/SYS/DEVICES/pci0000:00/0000:00:02.0/drm/card0/CARD0-hdmi-A-1"));
    ASSERT_TRUE(found);
    EXPECT_TRUE(TnEqual(found, upper.get()));
}

TEST_F(Hardware, EqualRecordsHashAlike) {
    // The USB device and its HID node are one piece of hardware under two paths.
    auto usb = Retained<TnHardwareDeviceRef>::adopt(
        TnHardwareDeviceCreateWithPath(TnStringWithCString(kSensor.c_str())));
    auto hid = Retained<TnHardwareDeviceRef>::adopt(
        TnHardwareDeviceCreateWithPath(TnStringWithCString(kSensorNode.c_str())));
    auto hub = Retained<TnHardwareDeviceRef>::adopt(
        TnHardwareDeviceCreateWithPath(TnStringWithCString(kHub.c_str())));
    // Equality goes by the hardware behind the path. The paths themselves differ, the node's being
    // much longer.
    EXPECT_TRUE(TnEqual(usb.get(), hid.get()));
    EXPECT_EQ(TnHash(usb.get()), TnHash(hid.get()));
    // The hub is the parent of the same sensor, so a shared path prefix is not enough to be equal.
    EXPECT_FALSE(TnEqual(usb.get(), hub.get()));
    auto copy = Retained<TnHardwareDeviceRef>::adopt(tn::as<TnHardwareDeviceRef>(TnCopy(hid.get())));
    ASSERT_TRUE(copy);
    // The copy is an object of its own, unlike the copy of a manager, which is the manager itself.
    EXPECT_NE(copy.get(), hid.get());
    EXPECT_TRUE(TnEqual(copy.get(), hid.get()));
    // Since the USB device is equal to this record too, the path is checked separately: the copy
    // keeps the node's path and not that of its equal.
    EXPECT_EQ(text(TnHardwareDeviceGetPath(copy.get())), kSensorNode);
    EXPECT_EQ(text(TnHardwareDeviceGetName(copy.get())), "Test Colour Sensor");
}

// ---- Open, close, criteria changes.

TEST_F(Hardware, ReopeningEmptiesTheListWithoutMatchingAgain) {
    open(criteria({criterion(kTnHardwareDeviceClassUSB, kSensorVendor)}));
    ASSERT_EQ(m_recorder.matched.size(), 1u);
    // Open on a manager that is already open. It clears the list and reports nothing, so the count
    // of matches stays at 1.
    TnHardwareManagerOpen(m_manager.get());
    EXPECT_EQ(listed(), 0u);
    EXPECT_EQ(m_recorder.matched.size(), 1u);
    // A removal for a device no longer listed still reaches the callback, with a record of its own.
    m_testbed.uevent(kSensor, "remove");
    // Waiting with an ASSERT protects the index below it. The event alone is sent and the device
    // stays in sysfs, so its name can still be read for a record made at this point.
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.removed.size() == 1; }));
    EXPECT_EQ(m_recorder.removed[0].path, kSensor);
    EXPECT_EQ(m_recorder.removed[0].name, "Test Colour Sensor");
    EXPECT_EQ(listed(), 0u);
    // Attached again, it is reported again.
    m_testbed.uevent(kSensor, "add");
    // The list is empty at this point, so the same device is no double and goes through as a new
    // arrival.
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.matched.size() == 2; }));
    EXPECT_EQ(listed(), 1u);
}

TEST_F(Hardware, CloseKeepsTheListAndStopsEvents) {
    open(criteria({criterion(kTnHardwareDeviceClassUSB, kSensorVendor)}));
    // Stops the watching but not the list: a caller can still read the devices known at that
    // moment.
    TnHardwareManagerClose(m_manager.get());
    EXPECT_EQ(listed(), 1u);
    m_testbed.uevent(kSensor, "remove");
    // Success here means that 0.3 seconds passed without a removal.
    EXPECT_FALSE(runMainLoopUntil([&] { return !m_recorder.removed.empty(); }, 0.3));
    // Opening again lists what is attached now.
    TnHardwareManagerOpen(m_manager.get());
    // One match from the first Open and one from the second. After a Close the devices are looked
    // up again, in contrast to an Open on an open manager. The sensor is found because the event
    // sent above took nothing out of the tree.
    EXPECT_EQ(m_recorder.matched.size(), 2u);
    EXPECT_EQ(listed(), 1u);
}

TEST_F(Hardware, CriteriaChangedToEmptyWhileOpenKeepTheList) {
    open(criteria({criterion(kTnHardwareDeviceClassUSB, kSensorVendor)}));
    // Changing the criteria of an open manager takes effect at once. With nothing to look for, the
    // known devices stay listed and are not reported again.
    TnHardwareManagerSetDeviceMultipleMatchingCriteria(m_manager.get(), criteria({}).get());
    EXPECT_EQ(listed(), 1u);
    EXPECT_EQ(m_recorder.matched.size(), 1u);
    const std::string added = m_testbed.addUSBDevice("1-3", kHub, "1209", "c011", "Second Sensor");
    m_testbed.uevent(added, "add");
    // The new sensor has the vendor of the old criterion, so a match here would mean that the old
    // criterion still applies.
    EXPECT_FALSE(runMainLoopUntil([&] { return m_recorder.matched.size() > 1; }, 0.3));
}

TEST_F(Hardware, CriteriaChangedWhileOpenMatchAgainAndFilterDoubles) {
    open(criteria({criterion(kTnHardwareDeviceClassUSB, kSensorVendor)}));
    // Begins after the first Open, so the log holds what the change of criteria causes and nothing
    // else.
    StderrCapture capture;
    // The wider criterion fits the hub and the sensor. The hub is new and gets reported; the
    // sensor is already listed and gives the one line about a double. That makes two matches in
    // all, one from each step.
    TnHardwareManagerSetDeviceMatchingCriteria(m_manager.get(), criterion(kTnHardwareDeviceClassUSB).get());
    const std::string log = capture.finish();
    EXPECT_EQ(m_recorder.matchedPaths(), (std::set<std::string>{kSensor, kHub}));
    EXPECT_EQ(m_recorder.matched.size(), 2u);
    EXPECT_EQ(occurrences(log, kDoubleLine), 1u) << log;
}

TEST(HardwareManager, NullManagerDoesNothing) {
    TnHardwareManagerRef none = nullptr;
    // The null context is harmless because no callback can come from a null manager; the callback
    // itself would dereference it.
    TnHardwareManagerRegisterDeviceMatchingCallback(none, Recorder::matchedCallback, nullptr);
    TnHardwareManagerRegisterDeviceRemovalCallback(none, Recorder::removedCallback, nullptr);
    TnHardwareManagerSetDeviceMatchingCriteria(none, nullptr);
    TnHardwareManagerSetDeviceMultipleMatchingCriteria(none, nullptr);
    TnHardwareManagerOpen(none);
    TnHardwareManagerClose(none);
    auto devices = Retained<TnArrayRef>::adopt(TnHardwareManagerCopyDevices(none));
    // The result is an empty array and not null, so a caller may count or walk it without a check.
    ASSERT_TRUE(devices);
    EXPECT_EQ(TnArrayGetCount(devices.get()), 0u);
    EXPECT_EQ(TnHardwareManagerGetFirstDevice(none), nullptr);
    EXPECT_EQ(TnHardwareManagerGetDeviceWithPath(none, TnStringWithCString("/sys")), nullptr);
    // A string is no manager either.
    TnHardwareManagerOpen(reinterpret_cast<TnHardwareManagerRef>(TnStringWithCString("manager")));
}

// Two managers with the same, empty configuration are still different objects, so equality is
// identity here.
TEST(HardwareManager, ManagersAreEqualOnlyToThemselves) {
    auto a = Retained<TnHardwareManagerRef>::adopt(TnHardwareManagerCreate());
    auto b = Retained<TnHardwareManagerRef>::adopt(TnHardwareManagerCreate());
    EXPECT_TRUE(TnEqual(a.get(), a.get()));
    EXPECT_FALSE(TnEqual(a.get(), b.get()));
    // Copying gives back the same manager. A caller that wants a second, independent one has to
    // create it.
    auto copy = Retained<TnTypeRef>::adopt(TnCopy(a.get()));
    EXPECT_EQ(copy.get(), a.get());
}

// ---- Hot-plug.

TEST_F(Hardware, HotPlugReachesTheCallbacksOnTheMainRunLoop) {
    open(criteria({criterion(kTnHardwareDeviceClassUSB, kSensorVendor)}));
    ASSERT_EQ(m_recorder.matched.size(), 1u);
    const std::string added = m_testbed.addUSBDevice("1-3", kHub, "1209", "c011", "Second Sensor");
    m_testbed.uevent(added, "add");
    // The arrival is delivered by the run loop, so nothing would be recorded without running it
    // here.
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.matched.size() == 2; }));
    EXPECT_EQ(m_recorder.matched[1].path, added);
    EXPECT_EQ(m_recorder.matched[1].name, "Second Sensor");
    EXPECT_EQ(m_recorder.matched[1].product, 0xc011);
    // The counterpart of the check for devices present at Open, which are reported with this flag
    // false.
    EXPECT_TRUE(m_recorder.matched[1].onRunningMainLoop);
    EXPECT_EQ(listed(), 2u);

    // The event is handled after sysfs lost the device: the values come from its arrival.
    m_testbed.uevent(added, "remove");
    m_testbed.remove(added);
    // Both the event and the deletion from the tree are done before the loop runs, so the manager
    // cannot read the name or the IDs at this point and must have kept them.
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.removed.size() == 1; }));
    EXPECT_EQ(m_recorder.removed[0].path, added);
    EXPECT_EQ(m_recorder.removed[0].name, "Second Sensor");
    EXPECT_EQ(m_recorder.removed[0].vendor, 0x1209);
    EXPECT_EQ(m_recorder.removed[0].product, 0xc011);
    EXPECT_TRUE(m_recorder.removed[0].onRunningMainLoop);
    EXPECT_EQ(listed(), 1u);
    // The device that was there first is the one left, so the removal took out the right entry.
    EXPECT_EQ(text(TnHardwareDeviceGetPath(TnHardwareManagerGetFirstDevice(m_manager.get()))), kSensor);
}

TEST_F(Hardware, HotPlugOfDisplays) {
    open(criteria({criterion(kTnHardwareDeviceClassDisplay)}));
    ASSERT_EQ(m_recorder.matched.size(), 1u);
    // The connector brings its own EDID name, which shows that a hot-plugged display is read like
    // one found by Open.
    const std::string added =
        m_testbed.addConnector("card0-DP-1", "connected", tn::test::edidBlock(tn::test::withName("Plugged")));
    m_testbed.uevent(added, "add");
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.matched.size() == 2; }));
    EXPECT_EQ(m_recorder.matched[1].name, "Plugged");
    // A change of the card that connects or disconnects nothing reports nothing.
    m_testbed.uevent(Testbed::kCard, "change");
    // Watches for both kinds of report, since a needless change event could wrongly look like an
    // arrival or a removal.
    EXPECT_FALSE(
        runMainLoopUntil([&] { return m_recorder.matched.size() > 2 || !m_recorder.removed.empty(); }, 0.2));
    // A monitor unplugged: the card reports a change and the connector's status changes.
    m_testbed.setAttribute(added, "status", "disconnected");
    m_testbed.uevent(Testbed::kCard, "change");
    // The event names the card and not the connector, so the manager has to compare the connectors
    // with its list to find which one was lost.
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.removed.size() == 1; }));
    EXPECT_EQ(m_recorder.removed[0].path, added);
    EXPECT_EQ(m_recorder.removed[0].name, "Plugged");
    EXPECT_EQ(listed(), 1u);
}

TEST_F(Hardware, HIDNodeHotPlug) {
    open(criteria({criterion(kTnHardwareDeviceClassHID, kSensorVendor)}));
    ASSERT_EQ(m_recorder.matched.size(), 1u);
    // The node alone goes away while its USB device stays. A HID criterion follows the node, so
    // this counts as a removal.
    m_testbed.uevent(kSensorNode, "remove");
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder.removed.size() == 1; }));
    EXPECT_EQ(m_recorder.removed[0].path, kSensorNode);
    EXPECT_EQ(listed(), 0u);
}

// ---- Callbacks that tear the manager down while it reports.

TEST_F(Hardware, CallbackReleasingTheManagerDuringOpen) {
    // Held as a bare pointer and not in the fixture's holder, because the callbacks give up the
    // references and a second release would follow otherwise.
    auto manager = TnHardwareManagerCreate();
    Recorder recorder;
    // Gives up one reference per match. The hub and the sensor match, so two are needed: the one
    // from creation and the one retained below.
    recorder.onMatch = [](TnHardwareManagerRef m) { TnRelease(m); };
    recorder.attach(manager);
    TnHardwareManagerSetDeviceMatchingCriteria(manager, criterion(kTnHardwareDeviceClassUSB).get());
    TnRetain(manager); // one reference for each of the two devices' callbacks
    // The second callback drops the last reference held by the test while Open is still running.
    // Open has to survive that, and the pointer must not be used after it returns.
    TnHardwareManagerOpen(manager);
    EXPECT_EQ(recorder.matched.size(), 2u);
}

TEST_F(Hardware, CallbackClosingTheManagerDuringOpenStopsTheReport) {
    // The hub and the sensor both match, but the first report closes the manager and the second
    // one must not come.
    m_recorder.onMatch = [](TnHardwareManagerRef m) { TnHardwareManagerClose(m); };
    open(criteria({criterion(kTnHardwareDeviceClassUSB)}));
    EXPECT_EQ(m_recorder.matched.size(), 1u);
    // The device whose callback closed the manager is already listed, so it was entered before its
    // report.
    EXPECT_EQ(listed(), 1u);
}

TEST_F(Hardware, CallbackChangingCriteriaDuringOpen) {
    // The hook runs for the display's own match as well and sets the same criterion again. That
    // does not go on forever, because a display already listed is filtered as a double and causes
    // no callback.
    m_recorder.onMatch = [](TnHardwareManagerRef m) {
        TnHardwareManagerSetDeviceMatchingCriteria(m, criterion(kTnHardwareDeviceClassDisplay).get());
    };
    open(criteria({criterion(kTnHardwareDeviceClassUSB)}));
    // Just the display is asked for. How many USB devices were reported before the change took
    // hold is left open.
    EXPECT_EQ(m_recorder.matchedPaths().count(kDisplay), 1u);
}

TEST_F(Hardware, CallbackReleasingTheManagerDuringHotPlug) {
    auto manager = TnHardwareManagerCreate();
    // Lives in the test and not in the manager's hands, so it can show whether anything is still
    // delivered after the manager is gone.
    Recorder recorder;
    recorder.attach(manager);
    TnHardwareManagerSetDeviceMatchingCriteria(manager,
                                               criterion(kTnHardwareDeviceClassUSB, kSensorVendor).get());
    TnHardwareManagerOpen(manager);
    const std::string added = m_testbed.addUSBDevice("1-3", kHub, "1209", "c011", "Second Sensor");
    // The arrival is reported without an add event being sent by hand. Both sensors must be listed
    // before the hook is set, so that two removals are pending later.
    ASSERT_TRUE(runMainLoopUntil([&] { return recorder.matched.size() == 2; }));
    // The manager has the single reference from its creation, so the first removal releases it for
    // good.
    recorder.onRemoval = [](TnHardwareManagerRef m) { TnRelease(m); };
    // Both removals are read in one pass of the loop; the first one's callback releases the manager.
    m_testbed.uevent(added, "remove");
    m_testbed.uevent(kSensor, "remove");
    // The exact count matters: if both removals came through in one pass, the size would jump to
    // 2, the condition would not hold and the wait would fail.
    ASSERT_TRUE(runMainLoopUntil([&] { return recorder.removed.size() == 1; }));
    // The manager is gone: nothing else reaches the recorder.
    m_testbed.uevent(added, "add");
    // The limits are the counts reached so far, one removal and two matches, so a single further
    // callback of either kind ends the wait and fails the test.
    EXPECT_FALSE(
        runMainLoopUntil([&] { return recorder.removed.size() > 1 || recorder.matched.size() > 2; }, 0.3));
}

// ---- The device tree.

TEST_F(Hardware, ParentAndFirstSibling) {
    // Placed below the same hub as the sensor, which makes the two siblings.
    const std::string sibling = m_testbed.addUSBDevice("1-3", kHub, "1209", "c011", "Second Sensor");
    auto sensor = Retained<TnHardwareDeviceRef>::adopt(
        TnHardwareDeviceCreateWithPath(TnStringWithCString(kSensor.c_str())));
    auto parent = Retained<TnHardwareDeviceRef>::adopt(TnHardwareDeviceCopyParent(sensor.get()));
    ASSERT_TRUE(parent);
    // The parent of a USB device skips nothing: it is the hub the sensor is plugged into, with the
    // hub's own IDs.
    EXPECT_EQ(text(TnHardwareDeviceGetPath(parent.get())), kHub);
    EXPECT_EQ(TnHardwareDeviceGetVendorID(parent.get()), 0x1d6b);
    EXPECT_EQ(TnHardwareDeviceGetProductID(parent.get()), 0x0002);

    // Looks among the children of the sensor's parent for the given vendor and product.
    auto second = Retained<TnHardwareDeviceRef>::adopt(
        TnHardwareDeviceCopyFirstSiblingWithInfo(sensor.get(), 0x1209, 0xc011));
    ASSERT_TRUE(second);
    EXPECT_EQ(text(TnHardwareDeviceGetPath(second.get())), sibling);
    EXPECT_EQ(text(TnHardwareDeviceGetName(second.get())), "Second Sensor");
    auto self = Retained<TnHardwareDeviceRef>::adopt(
        TnHardwareDeviceCopyFirstSiblingWithInfo(sensor.get(), kSensorVendor, kSensorProduct));
    ASSERT_TRUE(self);
    EXPECT_TRUE(TnEqual(self.get(), sensor.get())) << "the device itself qualifies";
    // No child of the hub has these IDs. The result is null, so there is no reference to hold.
    EXPECT_FALSE(TnHardwareDeviceCopyFirstSiblingWithInfo(sensor.get(), 0x1234, 0x5678));
    // The HID node's parent is its HID device, with the IDs of its HID_ID.
    auto node = Retained<TnHardwareDeviceRef>::adopt(
        TnHardwareDeviceCreateWithPath(TnStringWithCString(kSensorNode.c_str())));
    auto hidParent = Retained<TnHardwareDeviceRef>::adopt(TnHardwareDeviceCopyParent(node.get()));
    ASSERT_TRUE(hidParent);
    // The HID device has no USB attributes of its own at this level, yet it must answer with the
    // same IDs as the sensor above it.
    EXPECT_EQ(TnHardwareDeviceGetVendorID(hidParent.get()), kSensorVendor);
    EXPECT_EQ(TnHardwareDeviceGetProductID(hidParent.get()), kSensorProduct);
}

TEST_F(Hardware, DisplaysHaveNoParentOrSiblings) {
    auto display = Retained<TnHardwareDeviceRef>::adopt(
        TnHardwareDeviceCreateWithPath(TnStringWithCString(kDisplay.c_str())));
    EXPECT_EQ(text(TnHardwareDeviceGetName(display.get())), "Probe Panel");
    EXPECT_FALSE(TnHardwareDeviceCopyParent(display.get()));
    // The IDs 0 and 0 are the ones the display itself reports, so it would qualify if displays
    // took part in the search. A USB device does find itself this way.
    EXPECT_FALSE(TnHardwareDeviceCopyFirstSiblingWithInfo(display.get(), 0, 0));
}

// ---- Display names from EDID bytes that come from outside.

struct EdidCase {
    const char* name;
    std::vector<uint8_t> edid;
    // Empty when no name can be given, in which case the record must return null and not an empty
    // string.
    std::optional<std::string> displayName;
    // Separate from the name: an intact EDID that holds no name gives no name and no error, while
    // a damaged one gives no name and an error.
    bool errorLogged;
};

class HardwareEdid : public Hardware, public testing::WithParamInterface<EdidCase> {};

TEST_P(HardwareEdid, NamesTheDisplayOrLogsWhyNot) {
    const std::string path = m_testbed.addConnector("card0-DP-9", "connected", GetParam().edid);
    // Opened before the record is made, because the EDID is read and judged while the record is
    // created.
    StderrCapture capture;
    auto display = Retained<TnHardwareDeviceRef>::adopt(
        TnHardwareDeviceCreateWithPath(TnStringWithCString(path.c_str())));
    const std::string log = capture.finish();
    // A damaged EDID costs the name, not the record: the display is still there and can be used by
    // its path.
    ASSERT_TRUE(display);
    EXPECT_EQ(TnHardwareDeviceGetVendorID(display.get()), 0);
    auto name = Retained<TnStringRef>::adopt(TnHardwareDeviceCopyName(display.get()));
    if (GetParam().displayName) {
        ASSERT_TRUE(name);
        EXPECT_EQ(text(name.get()), *GetParam().displayName);
    } else {
        EXPECT_FALSE(name);
    }
    // Compares two truth values, so a missing error line fails the test and so does a line for a
    // good EDID.
    EXPECT_EQ(log.find("EDID") != std::string::npos, GetParam().errorLogged) << log;
}

std::vector<uint8_t> badChecksum() {
    auto block = tn::test::edidBlock();
    // The 128 bytes of an EDID block must add up to 0 modulo 256 and byte 127 makes up the
    // difference. Flipping its lowest bit puts the sum off by one and leaves the rest of the block
    // intact.
    block[127] ^= 1;
    return block;
}

// Each bad row breaks one thing. The truncated one has 100 of 128 bytes. The one with the bad
// header has the full size, and its sum is 128 * 0x5A = 0x2D00, which is 0 modulo 256, so its
// checksum holds and the header must be what is refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, HardwareEdid,
    testing::Values(
        EdidCase{"Good", tn::test::edidBlock(tn::test::withName("Studio 27")), "Studio 27", false},
        EdidCase{"NoNameDescriptor", tn::test::edidBlock(tn::test::withName("")), std::nullopt, false},
        EdidCase{"Empty", {}, std::nullopt, true},
        EdidCase{"Truncated", tn::test::edidPrefix(100), std::nullopt, true},
        EdidCase{"BadChecksum", badChecksum(), std::nullopt, true},
        EdidCase{"BadHeader", std::vector<uint8_t>(128, 0x5A), std::nullopt, true}),
    [](const testing::TestParamInfo<EdidCase>& row) { return row.param.name; });

// ---- Records made from paths.

TEST_F(Hardware, PathsThatAreNoPathAreRefusedWithAnErrorLine) {
    // 0xD800 is the first half of a surrogate pair and the second half is missing, so the text has
    // no valid UTF-8 form and cannot name a file.
    const TnUniChar lone[] = {'/', 's', 'y', 's', 0xD800};
    auto unpaired = Retained<TnStringRef>::adopt(TnStringCreateWithCharacters(lone, 5));
    // Three ways to be no path: null, a string that cannot be converted, and an object of another
    // type passed as a string.
    for (TnStringRef path : {static_cast<TnStringRef>(nullptr), unpaired.get(),
                             reinterpret_cast<TnStringRef>(TnNumberWithInt32(1))}) {
        // One capture for each path, ended before the next begins, so a line for one path cannot
        // stand in for another.
        StderrCapture capture;
        EXPECT_EQ(TnHardwareDeviceCreateWithPath(path), nullptr);
        EXPECT_NE(capture.finish().find("TnHardwareDeviceCreateWithPath - "), std::string::npos);
    }
    auto missing = Retained<TnHardwareDeviceRef>::adopt(
        TnHardwareDeviceCreateWithPath(TnStringWithCString("/sys/devices/no/such/device")));
    // A proper path with nothing behind it is no error. The record exists but has no name and no
    // path, and its IDs are -1.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(TnHardwareDeviceGetName(missing.get()));
    EXPECT_FALSE(TnHardwareDeviceGetPath(missing.get()));
    EXPECT_EQ(TnHardwareDeviceGetVendorID(missing.get()), -1);
}

// A platform object of the test's own, for what the record does with the values it is given.
struct FixedDevice final : IHardwareDevice {
    // An unset value stands for a device that cannot supply it.
    std::optional<std::string> name, path;
    // When the text is missing, the function returns false and leaves out untouched. Otherwise the
    // comma expression assigns first and then yields true.
    bool getUTF8Name(std::string& out) const override { return name && (out = *name, true); }
    bool getUTF8Path(std::string& out) const override { return path && (out = *path, true); }
    const IHardwarePlatformDeviceInfo* getPlatformDevice() const override { return nullptr; }
    int32_t vendorID() const override { return 7; }
    int32_t productID() const override { return 8; }
    IHardwareDevice* copyParent() const override { return nullptr; }
    IHardwareDevice* copyFirstSiblingWithInfo(int32_t, int32_t) const override { return nullptr; }
};

TEST(HardwareDevice, DescriptionShowsMissingValuesAndLongTextsWhole) {
    // The record returns this same pointer further down, so it wraps the object and does not clone
    // it.
    auto* unnamed = new FixedDevice;
    unnamed->path = "/devices/x";
    auto record = Retained<TnHardwareDeviceRef>::adopt(TnHardwareDeviceCreateWithIHardwareDevice(unnamed));
    ASSERT_TRUE(record);
    auto description = Retained<TnStringRef>::adopt(TnCopyDescription(record.get()));
    const std::string lines = text(description.get());
    // Searching backwards from position 0 tests for a prefix. What follows the angle bracket
    // differs between runs, so it is not compared.
    EXPECT_EQ(lines.rfind("TnHardwareDevice <", 0), 0u) << lines;
    EXPECT_NE(lines.find(" {\n\tname = <NULL>\n\tpath = /devices/x\n}\n"), std::string::npos) << lines;
    EXPECT_EQ(TnHardwareDeviceGetIHardwareDevice(record.get()), unnamed);

    // Names and paths longer than any fixed buffer come back whole.
    auto* longer = new FixedDevice;
    // Ends in a two-byte UTF-8 character, 5002 bytes in all, so a cut at the end or inside that
    // character would change the text.
    longer->name = std::string(5000, 'n') + "\xC3\xA9";
    longer->path = "/" + std::string(9000, 'p');
    auto big = Retained<TnHardwareDeviceRef>::adopt(TnHardwareDeviceCreateWithIHardwareDevice(longer));
    EXPECT_EQ(text(TnHardwareDeviceGetName(big.get())), *longer->name);
    EXPECT_EQ(text(TnHardwareDeviceGetPath(big.get())), *longer->path);
    // Both objects report the IDs 7 and 8, so equal IDs alone do not make two records equal.
    EXPECT_FALSE(TnEqual(big.get(), record.get()));
}

TEST(HardwareDevice, NullDevicesGiveNeutralValues) {
    EXPECT_EQ(TnHardwareDeviceCreateWithIHardwareDevice(nullptr), nullptr);
    EXPECT_EQ(TnHardwareDeviceCreateWithPlatformDevice(nullptr), nullptr);
    // The Copy functions give a number object even for a null device. It holds -1, the same value
    // the Get functions return.
    auto vendor = Retained<TnNumberRef>::adopt(TnHardwareDeviceCopyVendorID(nullptr));
    auto product = Retained<TnNumberRef>::adopt(TnHardwareDeviceCopyProductID(nullptr));
    ASSERT_TRUE(vendor);
    ASSERT_TRUE(product);
    EXPECT_EQ(TnNumberGetInt32(vendor.get()), -1);
    EXPECT_EQ(TnNumberGetInt32(product.get()), -1);
    EXPECT_EQ(TnHardwareDeviceGetVendorID(nullptr), -1);
    EXPECT_EQ(TnHardwareDeviceGetName(nullptr), nullptr);
    EXPECT_EQ(TnHardwareDeviceCopyParent(nullptr), nullptr);
    EXPECT_EQ(TnHardwareDeviceGetPlatformDevice(nullptr), nullptr);
    EXPECT_EQ(TnHash(nullptr), 0u);
}

// ---- tnd.

std::string runTnd(const std::string& arguments) {
    const std::string command = std::string(TN_BUILD_DIR) + "/tools/tnd " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    // Without a process the result is empty, and the searches in the calling test then fail.
    if (!pipe)
        return {};
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    // Waits for the tool to end. The value is 0 only for a normal exit with status 0, so a crash
    // after complete output is noticed too.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

TEST_F(Hardware, TndListsTheSensorAndTheDisplayAsJSON) {
    const std::string output = runTnd("hardware --json");
    EXPECT_NE(output.find("\"path\":\"" + kSensor + "\""), std::string::npos) << output;
    // IDs are printed as four hexadecimal digits in quotes, as sysfs writes them.
    EXPECT_NE(output.find("\"vendor\":\"1209\",\"product\":\"c010\""), std::string::npos) << output;
    EXPECT_NE(output.find("\"name\":\"Test Colour Sensor\""), std::string::npos) << output;
    EXPECT_NE(output.find("\"path\":\"" + kDisplay + "\""), std::string::npos) << output;
    EXPECT_NE(output.find("\"name\":\"Probe Panel\""), std::string::npos) << output;
    EXPECT_NE(output.find("\"manufacturer\":\"PRB\""), std::string::npos) << output;
    // A plain decimal number, unlike the IDs above: 4660 is 0x1234.
    EXPECT_NE(output.find("\"productCode\":4660"), std::string::npos) << output;
}

TEST_F(Hardware, TndWatchPrintsArrivalsAndRemovals) {
    // The vendor filter lets both sensors through and keeps the hub out. The tool must end by
    // itself, since the last reading loop goes on until its output closes.
    const std::string command =
        std::string(TN_BUILD_DIR) + "/tools/tnd hardware --watch --json --usb 1209 --for 3 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    char line[4096];
    std::string output;
    // The devices present come first; once the sensor is printed, tnd listens.
    while (output.find(kSensor) == std::string::npos && fgets(line, sizeof line, pipe))
        output += line;
    // Done after the sensor was printed, so this device cannot be among those present at the start
    // and must appear as an arrival.
    const std::string added = m_testbed.addUSBDevice("1-3", kHub, "1209", "c011", "Second Sensor");
    m_testbed.uevent(added, "remove");
    // Collects the remaining output up to the end of the tool. A line longer than the buffer comes
    // in pieces, which are joined again here.
    while (fgets(line, sizeof line, pipe))
        output += line;
    EXPECT_EQ(pclose(pipe), 0);
    // The three searches tell the kinds of event apart by product: c010 was present, c011 arrived
    // and was removed. Their order in the output is not checked.
    EXPECT_NE(
        output.find("{\"event\":\"present\",\"class\":\"USB\",\"vendor\":\"1209\",\"product\":\"c010\""),
        std::string::npos)
        << output;
    EXPECT_NE(output.find("{\"event\":\"arrival\",\"class\":\"USB\",\"vendor\":\"1209\",\"product\":\"c011\","
                          "\"name\":\"Second Sensor\""),
              std::string::npos)
        << output;
    EXPECT_NE(
        output.find("{\"event\":\"removal\",\"class\":\"USB\",\"vendor\":\"1209\",\"product\":\"c011\""),
        std::string::npos)
        << output;
}

} // namespace
