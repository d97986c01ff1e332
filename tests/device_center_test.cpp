// SPDX-License-Identifier: MIT
// The device center end to end: the real service on an ephemeral loopback port, the simulated
// instrument driver as a separate process, and this process as the client.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/NotificationCenter.h>
#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCenter.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnDeviceConstants.h>
#include <TenvarDevice/TnMeasurement.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "ServiceProcess.h"
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnDeviceCenterInternal.h"
#include "Shared/TnDeviceInternal.h"
#include "TestEnvironment.h"

namespace {

using tn::Retained;
using namespace std::chrono_literals;

Retained<TnStringRef> text(const char* value) {
    return Retained<TnStringRef>::adopt(TnStringCreateWithCString(value));
}
std::string utf8(TnStringRef s) {
    return s && TnStringGetCString(s) ? TnStringGetCString(s) : "";
}

// Runs the main run loop until the condition holds or the deadline passes.
bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        (void)tn::RunLoop::main()->runInMode(tn::kRunLoopDefaultMode, 0.02,
                                             tn::ReturnAfterSourceHandled::Yes);
    }
    return true;
}

struct Event {
    TnDeviceEventType type;
    std::string name;
    TnDeviceRef device;
};

struct Recorder {
    std::vector<Event> events;
    size_t count(TnDeviceEventType type) const {
        size_t n = 0;
        for (const Event& e : events)
            n += e.type == type;
        return n;
    }
    static void callback(void* observer, TnDeviceRef device, TnDeviceEventType event) {
        static_cast<Recorder*>(observer)->events.push_back({event, utf8(TnDeviceGetName(device)), device});
    }
};

struct Answer {
    int calls = 0;
    int code = 0;
    std::string message;
    Retained<TnDeviceCommandResponseRef> response;
    static void callback(void* target, TnDeviceRef, TnDeviceCommandResponseRef response) {
        auto* answer = static_cast<Answer*>(target);
        ++answer->calls;
        answer->code = TnDeviceCommandResponseGetCode(response);
        answer->message = utf8(TnDeviceCommandResponseGetMessage(response));
        answer->response = Retained<TnDeviceCommandResponseRef>::retain(response);
    }
};

const char* const kSpectroName = "Tenvar SimSpectro 1";

class DeviceCenter : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(m_service.port(), 0) << "tndd did not start";
        m_center = Retained<TnDeviceCenterRef>::retain(
            TnDeviceCenterGetDistributedCenterByAddress("127.0.0.1", m_service.port(), nullptr));
        ASSERT_TRUE(m_center);
        TnDeviceCenterRegisterSourceName(m_center.get(), text("device_center_test").get());
        TnDeviceCenterRegisterDeviceObserver(m_center.get(), &m_recorder, nullptr, Recorder::callback);
    }
    void TearDown() override {
        TnDeviceCenterUnregisterDeviceObserver(m_center.get(), &m_recorder, nullptr);
        m_sim.stop();
        m_service.process().stop();
        // The center reacts to the drop on its run loop; let it, so nothing is left pending.
        (void)runUntil([&] { return TnArrayGetCount(TnDeviceCenterGetDeviceList(m_center.get())) == 0; },
                       2000ms);
    }

    bool startSim(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--port",
                                         std::to_string(m_service.port()),
                                         "--calibration-seconds",
                                         "0.1",
                                         "--measure-seconds",
                                         "0.05",
                                         "--unplug-seconds",
                                         "0.5"};
        args.insert(args.end(), extra.begin(), extra.end());
        return m_sim.start(std::string(TN_BUILD_DIR) + "/tools/tnd-sim", args);
    }

    TnDeviceRef spectro() { return TnDeviceCenterGetDeviceByName(m_center.get(), text(kSpectroName).get()); }

    bool waitForSpectro() {
        return runUntil([&] { return spectro() != nullptr; });
    }

    Answer send(TnDeviceCommandRef command, double timeout = 5.0) {
        Answer answer;
        sendTo(answer, command, timeout);
        EXPECT_TRUE(runUntil([&] { return answer.calls > 0; }, 8000ms));
        return answer;
    }
    void sendTo(Answer& answer, TnDeviceCommandRef command, double timeout = 5.0) {
        TnDeviceSendCommandWithCallback(spectro(), command, Answer::callback, &answer, timeout);
    }

    tn::test::ServiceProcess m_service;
    tn::test::ChildProcess m_sim;
    Retained<TnDeviceCenterRef> m_center;
    Recorder m_recorder;
};

TEST_F(DeviceCenter, DriverDevicesArriveUpdateAndDepart) {
    ASSERT_TRUE(startSim());
    ASSERT_TRUE(waitForSpectro());
    EXPECT_EQ(m_recorder.count(kTnDeviceEventArrival), 1u);
    TnDeviceRef device = spectro();
    EXPECT_EQ(utf8(TnDeviceGetPath(device)), "/sim/spectro1");

    // A changed attribute is an update of the same record, never a second arrival.
    Answer set = send(TnDeviceCommandGetSetAttributeCommand(kTnDeviceIlluminant, kTnDeviceIlluminantD50));
    EXPECT_EQ(set.code, 0) << set.message;
    ASSERT_TRUE(runUntil(
        [&] { return utf8(TnDeviceGetAttributeForKeyAsString(device, kTnDeviceIlluminant)) == "D50"; }));
    EXPECT_GE(m_recorder.count(kTnDeviceEventUpdate), 1u);
    EXPECT_EQ(m_recorder.count(kTnDeviceEventArrival), 1u);
    EXPECT_EQ(spectro(), device);

    // A driver that closes its devices (clean stop) makes them depart.
    m_sim.stop();
    ASSERT_TRUE(runUntil([&] { return m_recorder.count(kTnDeviceEventDeparture) == 1; }));
    EXPECT_EQ(spectro(), nullptr);
}

TEST_F(DeviceCenter, AKilledDriverStillDepartsAndAReturningDeviceIsTheSameRecord) {
    ASSERT_TRUE(startSim());
    ASSERT_TRUE(waitForSpectro());
    TnDeviceRef first = spectro();
    TnRetain(first);
    // Unplugged: it closes, then comes back under the same name.
    auto unplug = Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(text("SimFault").get()));
    TnDeviceCommandSetArgument(unplug.get(), text("fault").get(), text("unplug").get());
    (void)send(unplug.get());
    ASSERT_TRUE(runUntil([&] { return m_recorder.count(kTnDeviceEventDeparture) == 1; }));
    ASSERT_TRUE(runUntil([&] { return spectro() != nullptr; }));
    EXPECT_EQ(spectro(), first);
    TnRelease(first);

    m_sim.kill9();
    ASSERT_TRUE(runUntil([&] { return m_recorder.count(kTnDeviceEventDeparture) == 2; }, 3000ms));
}

TEST_F(DeviceCenter, MeasureWithCallbackAfterCalibration) {
    ASSERT_TRUE(startSim());
    ASSERT_TRUE(waitForSpectro());
    Answer refused = send(TnDeviceCommandGetMeasureCommand());
    EXPECT_EQ(refused.calls, 1);
    EXPECT_NE(refused.code, 0); // never calibrated
    Answer calibrated = send(TnDeviceCommandGetCalibrateCommand());
    EXPECT_EQ(calibrated.code, 0) << calibrated.message;
    Answer measured = send(TnDeviceCommandGetMeasureCommand());
    ASSERT_EQ(measured.code, 0) << measured.message;
    auto set = Retained<TnTypeRef>::adopt(TnDeviceCommandResponseCopyMeasurementSet(measured.response.get()));
    auto measurements = tn::as<TnMeasurementSetRef>(set.get());
    ASSERT_EQ(TnMeasurementSetGetCount(measurements), 1u);
    TnMeasurementRef measurement = TnMeasurementSetGetMeasurementAtIndex(measurements, 0);
    TnMeasurementColorRef spectral =
        TnMeasurementGetColorForColorSpace(measurement, kTnDeviceColorSpaceSpectral);
    EXPECT_EQ(TnMeasurementColorGetNumberOfValues(spectral), 36u);
    EXPECT_NE(TnMeasurementGetColorForColorSpace(measurement, kTnDeviceColorSpaceLab), nullptr);
}

TEST_F(DeviceCenter, UnansweredCommandsGetTheTimeoutResponseAndParallelCommandsTheirOwn) {
    ASSERT_TRUE(startSim({"--measure-seconds", "3"}));
    ASSERT_TRUE(waitForSpectro());
    (void)send(TnDeviceCommandGetCalibrateCommand());
    const auto start = std::chrono::steady_clock::now();
    Answer late = send(TnDeviceCommandGetMeasureCommand(), 0.5);
    EXPECT_EQ(late.calls, 1);
    EXPECT_EQ(late.code, -1024);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

    // Two commands in flight at once: each callback gets the answer to its own command.
    Answer a, b;
    sendTo(a, TnDeviceCommandGetSetModeCommand(kTnDeviceModeSpotEmission));
    sendTo(b, TnDeviceCommandGetSetModeCommand(text("NoSuchMode").get()));
    ASSERT_TRUE(runUntil([&] { return a.calls && b.calls; })) << a.calls << " " << b.calls << " " << a.code;
    EXPECT_EQ(a.code, 0);
    EXPECT_NE(b.code, 0);
    EXPECT_EQ(a.calls + b.calls, 2);
}

struct SelfRemover {
    TnDeviceCenterRef center;
    int calls = 0;
    static void callback(void* observer, TnDeviceRef, TnDeviceEventType) {
        auto* self = static_cast<SelfRemover*>(observer);
        ++self->calls;
        TnDeviceCenterUnregisterDeviceObserver(self->center, self, nullptr);
    }
};

TEST_F(DeviceCenter, NamedObserversAndRemovalInsideTheirOwnCallback) {
    ASSERT_TRUE(startSim({"--spectros", "2"}));
    ASSERT_TRUE(runUntil([&] { return TnArrayGetCount(TnDeviceCenterGetDeviceList(m_center.get())) == 2; }));
    Recorder named;
    TnDeviceCenterRegisterDeviceObserver(m_center.get(), &named, text("Tenvar SimSpectro 2").get(),
                                         Recorder::callback);
    ASSERT_EQ(named.events.size(), 1u); // replayed at once, for the named device only
    EXPECT_EQ(named.events[0].name, "Tenvar SimSpectro 2");

    SelfRemover remover{m_center.get()};
    TnDeviceCenterRegisterDeviceObserver(m_center.get(), &remover, nullptr, SelfRemover::callback);
    EXPECT_EQ(remover.calls, 1); // the first replayed arrival removes it; the second never reaches it
    TnDeviceCenterUnregisterDeviceObserver(m_center.get(), &named, text("Tenvar SimSpectro 2").get());
}

TEST_F(DeviceCenter, ServiceRestartDepartsEverythingAndTheCenterReconnects) {
    ASSERT_TRUE(startSim());
    ASSERT_TRUE(waitForSpectro());
    const uint16_t port = m_service.port();
    // Each cycle waits out the 5-second reconnection; the sanitizer run asks for many to find leaks.
    const char* cyclesSetting = getenv("TN_TEST_RESTART_CYCLES");
    const int cycles = cyclesSetting ? std::max(1, atoi(cyclesSetting)) : 2;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        m_service.process().kill9();
        ASSERT_TRUE(runUntil(
            [&] { return TnArrayGetCount(TnDeviceCenterGetDeviceList(m_center.get())) == 0; }, 2000ms));
        ASSERT_TRUE(m_service.start({}, port)) << "cycle " << cycle;
        // The center tries again at once and then ever less often; the driver does too and is asked for
        // its devices again. Restarts in quick succession come back more slowly each time.
        ASSERT_TRUE(runUntil([&] { return spectro() != nullptr; }, 12000ms)) << "cycle " << cycle;
    }
}

TEST_F(DeviceCenter, AProgramWithoutALoopOfItsOwnDrivesTheCenterWithRunLoopOnce) {
    ASSERT_TRUE(startSim());
    // Only TnDeviceCenterRunLoopOnce, never the run loop itself: arrivals and answers still come.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!spectro() && std::chrono::steady_clock::now() < deadline) {
        TnDeviceCenterRunLoopOnce(m_center.get());
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(spectro(), nullptr);
    Answer calibrated;
    sendTo(calibrated, TnDeviceCommandGetCalibrateCommand());
    while (!calibrated.calls && std::chrono::steady_clock::now() < deadline + 5s) {
        TnDeviceCenterRunLoopOnce(m_center.get());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(calibrated.calls, 1);
    EXPECT_EQ(calibrated.code, 0);
}

TEST_F(DeviceCenter, AWorkerDrivesTheCenterWhileTheMainThreadNeverRunsItsLoop) {
    ASSERT_TRUE(startSim());
    // The main thread only waits; everything reaches the program through the worker's calls.
    std::atomic<bool> sawDevice{false};
    Answer calibrated;
    std::thread worker([&] {
        TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
        const auto deadline = std::chrono::steady_clock::now() + 8s;
        while (!spectro() && std::chrono::steady_clock::now() < deadline) {
            TnDeviceCenterRunLoopOnce(m_center.get());
            std::this_thread::sleep_for(5ms);
        }
        sawDevice = spectro() != nullptr;
        if (sawDevice) {
            sendTo(calibrated, TnDeviceCommandGetCalibrateCommand());
            TnRunLoopRef loop = TnDeviceCenterGetRunLoop(m_center.get());
            while (!calibrated.calls && std::chrono::steady_clock::now() < deadline)
                EXPECT_TRUE(TnRunLoopRunForSeconds(loop, 0.02));
        }
        TnRelease(pool);
    });
    worker.join();
    EXPECT_TRUE(sawDevice);
    EXPECT_EQ(calibrated.calls, 1);
    EXPECT_EQ(calibrated.code, 0) << calibrated.message;
    EXPECT_EQ(TnDeviceCenterGetRunLoop(nullptr), nullptr);
}

TEST_F(DeviceCenter, ACommandSentTwiceGetsOneAnswerPerSend) {
    ASSERT_TRUE(startSim({"--measure-seconds", "1"}));
    ASSERT_TRUE(waitForSpectro());
    ASSERT_EQ(send(TnDeviceCommandGetCalibrateCommand()).code, 0);
    // One command object, sent twice: the first send times out long before the second is answered.
    auto measure = Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(kTnDeviceCommandMeasure));
    Answer first, second;
    sendTo(first, measure.get(), 0.3);
    sendTo(second, measure.get(), 6.0);
    ASSERT_TRUE(runUntil([&] { return first.calls && second.calls; }, 8000ms));
    (void)runUntil([] { return false; }, 300ms); // nothing more may arrive
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(first.code, -1024);
    EXPECT_NE(second.code, -1024) << "the second send's own answer was lost";
    // Each answer carries its own send's receipt.
    auto firstCommand =
        Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandResponseCopyCommand(first.response.get()));
    auto secondCommand =
        Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandResponseCopyCommand(second.response.get()));
    EXPECT_FALSE(TnEqual(TnDeviceCommandGetReceipt(firstCommand.get()),
                         TnDeviceCommandGetReceipt(secondCommand.get())));
}

TEST_F(DeviceCenter, AnotherThreadWakesAndStopsTheMainLoop) {
    ASSERT_TRUE(startSim());
    // The main thread blocks in TnDeviceCenterRunLoop; a worker asks it for passes and then stops it.
    std::atomic<bool> sawDevice{false};
    std::thread worker([&] {
        TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline && !sawDevice) {
            TnDeviceCenterRunLoopOnce(m_center.get());
            std::this_thread::sleep_for(10ms);
            sawDevice = TnArrayGetCount(TnDeviceCenterGetDeviceList(m_center.get())) > 0;
        }
        TnDeviceCenterStopRunLoop(m_center.get());
        TnRelease(pool);
    });
    TnDeviceCenterRunLoop(m_center.get());
    worker.join();
    EXPECT_TRUE(sawDevice);
}

// A center of its own to the service of the fixture-less tests below, under an address key no
// other center shares.
Retained<TnDeviceCenterRef> centerFor(const char* address, uint16_t port) {
    TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
    auto center = Retained<TnDeviceCenterRef>::retain(
        TnDeviceCenterGetDistributedCenterByAddress(address, port, nullptr));
    TnRelease(pool); // the caller's reference is the only one
    return center;
}

// A record for a center (none: a bare record, as a driver fills one before publishing it).
Retained<TnDeviceRef> localDevice(TnDeviceCenterRef center, const char* name, const char* path,
                                  const char* serial) {
    auto device = Retained<TnDeviceRef>::adopt(
        tn::as<TnDeviceRef>(TnRuntimeCreateInstanceWithTypeID(TnDeviceGetTypeID())));
    TnDeviceSetName(device.get(), text(name).get());
    TnDeviceSetAttributeForKey(device.get(), text("DevicePath").get(), text(path).get());
    if (serial)
        TnDeviceSetSerialNumber(device.get(), text(serial).get());
    if (center)
        TnDeviceSetDistributedCenter(device.get(), center);
    return device;
}

TEST(DeviceCenterLifetime, ADestroyedCenterAnswersItsPendingCommandsAndItsRecordsFindItGone) {
    tn::test::ServiceProcess service;
    ASSERT_NE(service.port(), 0);
    Retained<TnDeviceCenterRef> center = centerFor("127.0.0.1", service.port());
    Retained<TnDeviceRef> device = localDevice(center.get(), "Kept", "/kept/1", nullptr);
    Answer timed, untimed;
    TnDeviceSendCommandWithCallback(device.get(), TnDeviceCommandGetMeasureCommand(), Answer::callback,
                                    &timed, 0.3);
    TnDeviceSendCommandWithCallback(device.get(), TnDeviceCommandGetCalibrateCommand(), Answer::callback,
                                    &untimed, 0);
    // A callback that asks for a center of the same address while the old one is being destroyed
    // gets a new, whole one.
    struct Reopener {
        uint16_t port;
        Retained<TnDeviceCenterRef> reopened;
        static void callback(void* target, TnDeviceRef, TnDeviceCommandResponseRef) {
            auto* self = static_cast<Reopener*>(target);
            self->reopened = Retained<TnDeviceCenterRef>::retain(
                TnDeviceCenterGetDistributedCenterByAddress("127.0.0.1", self->port, nullptr));
        }
    } reopener{service.port(), {}};
    TnDeviceSendCommandWithCallback(device.get(), TnDeviceCommandGetMeasureCommand(), Reopener::callback,
                                    &reopener, 0);

    // The last reference goes while both wait: each is answered once, and no timer outlives the center.
    center = Retained<TnDeviceCenterRef>();
    EXPECT_EQ(timed.calls, 1);
    EXPECT_EQ(timed.code, -1024);
    EXPECT_EQ(untimed.calls, 1);
    EXPECT_EQ(untimed.code, -1024);
    (void)runUntil([] { return false; }, 600ms);
    EXPECT_EQ(timed.calls, 1);
    ASSERT_TRUE(reopener.reopened);
    EXPECT_NE(TnDeviceCenterGetUniqueIdentifier(reopener.reopened.get()), nullptr);
    reopener.reopened = Retained<TnDeviceCenterRef>();

    // The record the application kept has no center to send through: answered at once, nothing sent.
    EXPECT_EQ(TnDeviceGetDistributedCenter(device.get()), nullptr);
    EXPECT_EQ(TnDeviceGetDeviceCenter(device.get()), nullptr);
    Answer late;
    TnDeviceSendCommandWithCallback(device.get(), TnDeviceCommandGetMeasureCommand(), Answer::callback, &late,
                                    5.0);
    EXPECT_EQ(late.calls, 1);
    EXPECT_EQ(late.code, -1024);
    (void)TnDeviceSendStatusCommand(device.get());
    TnDevicePostStatus(device.get());

    // A targeted response made by the caller outlives its center just as safely.
    Retained<TnDeviceCenterRef> other = centerFor("127.0.0.1", service.port());
    static int s_timeouts = 0;
    s_timeouts = 0;
    auto status = Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(text("Status").get()));
    auto pending = Retained<TnTargetedResponseRef>::adopt(TnTargetedResponseCreate(
        status.get(), other.get(), nullptr, nullptr, [](TnTargetedResponseRef) { ++s_timeouts; }, 0.2));
    ASSERT_TRUE(pending);
    TnTargetedResponseStartTimeoutTimer(pending.get());
    other = Retained<TnDeviceCenterRef>();
    ASSERT_TRUE(runUntil([] { return s_timeouts > 0; }, 2000ms));
    TnTargetedResponseStartTimeoutTimer(pending.get());
    TnTargetedResponseStopTimeoutTimer(pending.get());
    (void)runUntil([] { return false; }, 400ms);
    EXPECT_EQ(s_timeouts, 1);
    EXPECT_EQ(TnTargetedResponseCreate(nullptr, nullptr, nullptr, nullptr, nullptr, 1.0), nullptr);
}

// A driver answers through the center its command arrived on, however often it answers and from
// whichever copy (a response holds a copy of its command); once that center is gone the command
// names none, so the answer cannot reach freed memory.
TEST(DeviceCenterLifetime, AReceivedCommandNamesItsCenterUntilThatCenterGoes) {
    tn::test::ServiceProcess service;
    ASSERT_NE(service.port(), 0);
    Retained<TnDeviceCenterRef> center = centerFor("127.0.0.1", service.port());
    auto command = Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(text("Measure").get()));
    EXPECT_EQ(tn::deviceCommandOrigin(command.get()), nullptr); // made here: no center of origin

    tn::deviceCommandSetOrigin(command.get(), center.get());
    auto first = Retained<TnDeviceCommandResponseRef>::adopt(TnDeviceCommandResponseCreate(command.get()));
    auto second = Retained<TnDeviceCommandResponseRef>::adopt(TnDeviceCommandResponseCreate(command.get()));
    EXPECT_EQ(tn::deviceCommandOrigin(TnDeviceCommandResponseGetCommand(first.get())), center.get());
    EXPECT_EQ(tn::deviceCommandOrigin(TnDeviceCommandResponseGetCommand(second.get())), center.get());
    EXPECT_EQ(tn::deviceCommandOrigin(command.get()), center.get()); // reading does not use it up

    center = Retained<TnDeviceCenterRef>();
    EXPECT_EQ(tn::deviceCommandOrigin(command.get()), nullptr);
    EXPECT_EQ(tn::deviceCommandOrigin(TnDeviceCommandResponseGetCommand(first.get())), nullptr);
}

// A driver speaking to the service through a notification center of its own (the exported class),
// so that it is not this process's shared center for the address.
class RawDriver {
  public:
    explicit RawDriver(uint16_t port)
        : m_center(new NotificationCenter("raw-driver", tn::RunLoop::main(), nullptr, nullptr, nullptr)) {
        m_center->RegisterAsDevice("raw_driver");
        EXPECT_TRUE(m_center->connect("127.0.0.1", port));
    }
    ~RawDriver() {
        m_center->forceDisconnect();
        m_center->release();
    }
    RawDriver(const RawDriver&) = delete;
    RawDriver& operator=(const RawDriver&) = delete;

    void post(TnDeviceRef device) {
        auto data = Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(device));
        ASSERT_TRUE(data);
        EXPECT_TRUE(m_center->PostNotification(NotificationCenterDeviceStatus, TnDataGetBytes(data.get()),
                                               static_cast<int>(TnDataGetLength(data.get()))));
    }
    void close(const std::string& path) {
        EXPECT_TRUE(m_center->PostNotification(NotificationCenterDeviceClose, path.data(),
                                               static_cast<int>(path.size())));
    }

  private:
    NotificationCenter* m_center;
};

TEST(DeviceCenterDeparted, AReturningNameTakesBackItsRecordOnlyWhenTheSerialNumbersAgree) {
    tn::test::ServiceProcess service;
    ASSERT_NE(service.port(), 0);
    Retained<TnDeviceCenterRef> client = centerFor("127.0.0.1", service.port());
    TnDeviceCenterRegisterSourceName(client.get(), text("departed_client").get());
    RawDriver driver(service.port());

    auto listedAt = [&](const char* path) {
        return TnDeviceCenterGetDeviceByPath(client.get(), text(path).get());
    };
    auto announce = [&](TnDeviceRef device, const char* path) {
        driver.post(device);
        return runUntil([&] { return listedAt(path) != nullptr; });
    };
    auto close = [&](const char* path) {
        driver.close(path);
        return runUntil([&] { return listedAt(path) == nullptr; });
    };
    Retained<TnDeviceRef> first = localDevice(nullptr, "Twin", "/twin/a", "A-1");
    Retained<TnDeviceRef> second = localDevice(nullptr, "Twin", "/twin/b", "B-2");
    Retained<TnDeviceRef> unnumbered = localDevice(nullptr, "Twin", "/twin/c", nullptr);

    ASSERT_TRUE(announce(first.get(), "/twin/a"));
    auto held = Retained<TnDeviceRef>::retain(listedAt("/twin/a"));
    ASSERT_TRUE(close("/twin/a"));
    // Another instrument of the same name: a record of its own, the held one untouched.
    ASSERT_TRUE(announce(second.get(), "/twin/b"));
    EXPECT_NE(listedAt("/twin/b"), held.get());
    {
        tn::InternalCallScope internal;
        EXPECT_EQ(utf8(TnDeviceGetPath(held.get())), "/twin/a");
        EXPECT_EQ(utf8(TnDeviceGetSerialNumber(held.get())), "A-1");
    }
    // The first one plugged in again gets its record back.
    ASSERT_TRUE(announce(first.get(), "/twin/a"));
    EXPECT_EQ(listedAt("/twin/a"), held.get());
    ASSERT_TRUE(close("/twin/a"));
    // A record without a serial number cannot be told apart: it takes the departed record.
    ASSERT_TRUE(announce(unnumbered.get(), "/twin/c"));
    EXPECT_EQ(listedAt("/twin/c"), held.get());
}

size_t openDescriptors() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir && readdir(dir))
        ++count;
    if (dir)
        closedir(dir);
    return count;
}

TEST(DeviceCenterRetry, APortOutsideTheTcpRangeGivesNoCenter) {
    for (int port : {0, -1, 65536, 70000})
        EXPECT_EQ(TnDeviceCenterGetDistributedCenterByAddress("127.0.0.1", port, nullptr), nullptr) << port;
}

TEST(DeviceCenterRetry, ARefusingAddressIsRetriedWithoutGrowingDescriptors) {
    // A port nobody listens on: bind one, note it, close it.
    tn::test::ServiceProcess probe;
    const uint16_t port = probe.port();
    probe.process().kill9();
    auto center = Retained<TnDeviceCenterRef>::retain(
        TnDeviceCenterGetDistributedCenterByAddress("127.0.0.1", port, nullptr));
    (void)runUntil([] { return false; }, 1000ms);
    const size_t before = openDescriptors();
    (void)runUntil([] { return false; }, 11000ms); // two retries
    EXPECT_LE(openDescriptors(), before + 1);
}

} // namespace
