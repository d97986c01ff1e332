// SPDX-License-Identifier: MIT
// The binding layer: value conversions without a service, and centers, devices, observers and
// commands against the real tndd and tnd-sim on a free loopback port.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <TenvarDevice/TenvarDevice.hpp>
#include "ServiceProcess.h"
#include "Shared/TnCast.h"
#include "TestEnvironment.h"

namespace {

using namespace std::chrono_literals;

// Durations are taken on the steady clock, which never steps back, so a wall-clock adjustment
// during a test cannot upset the bounds checked with them.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TnStringRef str(const char* text) {
    return TnStringWithCString(text);
}

// ---- Values and conversions

struct RoundTrip {
    // Becomes the last part of the test's name, so each label must be unique and hold only
    // letters, digits and underscores.
    const char* label;
    TdValue value;
};

class ValueRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Takes each value to its core object and back twice, once directly and once through the coder's
// encoded bytes, so a loss in either path shows up separately.
TEST_P(ValueRoundTrip, ComesBackEqualAndOfTheSameKind) {
    const TdValue& value = GetParam().value;
    TnTypeRef core = TdType::TnTypeForObject(value);
    ASSERT_NE(core, nullptr);
    const TdValue back = TdType::objectForTnType(core);
    // Comparing the storage index as well as the value catches a result that landed in another
    // alternative, for instance an integer that came back as a real.
    EXPECT_EQ(back.storage().index(), value.storage().index());
    EXPECT_TRUE(back == value);
    // And through the wire format, as it crosses between processes.
    auto data = tn::Ref<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(core));
    auto decoded = tn::Ref<TnTypeRef>::adopt(TnCoderCopyDecodedObjectFromData(data.get()));
    EXPECT_TRUE(TdType::objectForTnType(decoded.get()) == value);
}

// The values sit where a careless conversion would lose something. 9007199254740993 is 2^53 + 1,
// which a double would round to 9007199254740992, so it passes only if integers stay integers. The
// byte row starts with 0, which must not end the data, and the nested row mixes kinds inside
// containers.
INSTANTIATE_TEST_SUITE_P(
    Binding, ValueRoundTrip,
    ::testing::Values(
        RoundTrip{"true", TdValue(true)}, RoundTrip{"false", TdValue(false)},
        RoundTrip{"twoTo53PlusOne", TdValue(9007199254740993LL)},
        RoundTrip{"int64Max", TdValue(static_cast<long long>(INT64_MAX))},
        RoundTrip{"int64Min", TdValue(static_cast<long long>(INT64_MIN))}, RoundTrip{"negative", TdValue(-5)},
        RoundTrip{"real", TdValue(0.1)}, RoundTrip{"utf8", TdValue("Spektrometer \xc3\xa9\xe2\x82\xac")},
        RoundTrip{"bytes", TdValue(TdValue::Bytes{0, 1, 254, 255})},
        RoundTrip{"nested", TdValue(TdValue::Dictionary{
                                {"modes", TdValue(TdValue::Array{TdValue("A"), TdValue(2), TdValue(2.5)})},
                                {"serial", TdValue(1234567890123456789LL)},
                                {"inner", TdValue(TdValue::Dictionary{{"on", TdValue(true)}})}})}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(BindingConversion, CoreNumbersArriveAsTheirKind) {
    struct Row {
        TnNumberRef number;
        // Index of the expected alternative in TdValue's storage; in the rows below 1 goes with
        // the boolean, 2 with the integers and 3 with the reals.
        size_t kind;
        double real;
    };
    // 4000000000 is above the signed 32-bit maximum of 2147483647, so a detour through that type
    // would give -294967296. The expected reals are all exact in binary, which is why they can be
    // compared without a tolerance.
    const Row rows[] = {
        {TnNumberWithInt32(3), 2, 3.0},
        {TnNumberWithInt8(-7), 2, -7.0},
        {TnNumberWithUInt32(4000000000u), 2, 4000000000.0},
        {TnNumberWithFloat(1.5f), 3, 1.5},
        {TnNumberWithDouble(-2.25), 3, -2.25},
        {TnNumberWithBoolean(1), 1, 1.0},
    };
    for (const Row& row : rows) {
        const TdValue value = TdType::objectForTnType(row.number);
        EXPECT_EQ(value.storage().index(), row.kind) << row.real;
        EXPECT_EQ(value.toReal(), row.real);
    }
    // The largest unsigned 64-bit value has no signed form: it arrives as a real, not wrapped.
    const TdValue huge = TdType::objectForTnType(TnNumberWithUInt64(UINT64_MAX));
    ASSERT_TRUE(huge.is<double>());
    // As a double the value is about 1.845e19; reinterpreted as a signed integer it would have
    // been -1.
    EXPECT_GT(huge.toReal(), 1.8e19);
}

TEST(BindingConversion, WrappersCrossAsTheObjectsTheyWrapAndUnknownClassesBecomePlainWrappers) {
    auto record = tn::Ref<TnDeviceRef>::adopt(TnDeviceCreate());
    TnDeviceSetName(record.get(), str("Probe"));
    // object<T>() answers empty when the wrapped object is not a T, so this line also tests that a
    // device record gets the device class.
    auto device = TdType::objectForTnType(record.get()).object<TdDevice>();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name(), "Probe");

    // Inside a dictionary the record itself crosses, not a copy.
    auto core = tn::as<TnDictionaryRef>(
        TdType::TnTypeForObject(TdValue(TdValue::Dictionary{{"device", TdValue(device)}})));
    // This compares addresses: the dictionary must hold the very record made above, so changes to
    // the record stay visible through it.
    EXPECT_EQ(TnDictionaryGetObjectForKey(core, str("device")), record.get());

    // Two conversions give two wrappers that are equal; a wrapper never equals a string.
    auto again = TdType::objectForTnType(record.get()).object<TdDevice>();
    // Compares the two shared pointers, so it checks that the wrappers are distinct objects;
    // isEqual on the next line compares what they wrap.
    EXPECT_NE(again, device);
    EXPECT_TRUE(device->isEqual(*again));
    EXPECT_FALSE(device->isEqual(TdValue("Probe")));

    // A class without a binding still crosses, and back as itself.
    auto message = tn::Ref<TnDeviceMessageRef>::adopt(TnDeviceMessageCreate());
    const TdValue wrapped = TdType::objectForTnType(message.get());
    // The message arrives in the base class TdType, which only carries the core object, and must
    // not pass for a device.
    ASSERT_TRUE(wrapped.object<TdType>());
    EXPECT_FALSE(wrapped.object<TdDevice>());
    EXPECT_EQ(TdType::TnTypeForObject(wrapped), message.get());
}

// Returns a reference that the caller must release. The values are given as text and become
// numbers only when components() reads them; a null illumination or range leaves that attribute
// unset.
TnMeasurementColorRef makeColor(const char* space, std::initializer_list<const char*> values,
                                const char* illumination, const char* range) {
    TnMeasurementColorRef color = TnMeasurementColorCreate();
    TnMeasurementColorSetColorSpace(color, str(space));
    TnArrayRef array = TnArray();
    for (const char* value : values)
        TnArrayAppendValue(array, str(value));
    TnMeasurementColorSetValues(color, array);
    if (illumination)
        TnMeasurementColorSetAttribute(color, kTnDeviceAttributeIllumination, str(illumination));
    if (range)
        TnMeasurementColorSetAttribute(color, kTnDeviceSpectralRange, str(range));
    return color;
}

// Two Lab colours (under M0 and M2) and one spectral colour with a range.
tn::Ref<TnMeasurementRef> makeMeasurement() {
    auto measurement = tn::Ref<TnMeasurementRef>::adopt(TnMeasurementCreate());
    // All three colours are created before the first pass of the loop, and each carries one
    // reference owned by this function.
    for (TnMeasurementColorRef color : {makeColor("Lab", {"50", "1", "2"}, "M0", nullptr),
                                        makeColor("Lab", {"51", "3", "4"}, "M2", nullptr),
                                        makeColor("Spectral", {"0.1", "0.2"}, nullptr, "380,730,10")}) {
        // The colours are read from the measurement long after this loop, so it must keep a
        // reference of its own; the one from makeColor is given up right after adding.
        TnMeasurementAddColor(measurement.get(), color);
        TnRelease(color);
    }
    return measurement;
}

TEST(BindingMeasurement, ColoursBySpaceAndIlluminationAndTheirRanges) {
    auto record = makeMeasurement();
    TdMeasurement measurement(record.get());
    // The colours come in the order they were added: 0 is Lab under M0, 1 is Lab under M2 and 2 is
    // the spectral one. The checks below index by that order.
    const auto colors = measurement.measurementColors();
    ASSERT_EQ(colors.size(), 3u);
    const auto twice = measurement.measurementColors();
    for (size_t i = 0; i < colors.size(); ++i)
        EXPECT_EQ(colors[i], twice[i]) << "the same colour objects each time";

    EXPECT_EQ(measurement.measurementColorForColorSpace("Lab", std::string("M2")), colors[1]);
    // No colour was made under M1, so the lookup gives null and does not fall back to another Lab
    // colour.
    EXPECT_EQ(measurement.measurementColorForColorSpace("Lab", std::string("M1")), nullptr);
    // Without an illumination the first colour of the space wins, here the one under M0 with 50,
    // 1, 2.
    EXPECT_EQ(measurement.measurementColorForColorSpace("Lab", std::nullopt)->components(),
              (std::vector<double>{50, 1, 2}));
    // The range is a start and a length, not a start and an end: "380,730,10" gives 380 and 730 -
    // 380 = 350, and the third number does not enter into it.
    EXPECT_EQ(colors[2]->spectralRange(), (TdRange{380, 350}));
    // A colour without the range attribute answers with a marker value, so callers must test for
    // kTdNotFound before using the location.
    EXPECT_EQ(colors[0]->spectralRange(), (TdRange{kTdNotFound, 0}));
    // There is one entry per colour, in order and with repeats, so a caller who wants distinct
    // spaces has to remove the duplicates.
    EXPECT_EQ(measurement.availableColorSpaces(), (std::vector<std::string>{"Lab", "Lab", "Spectral"}));

    // A set crosses as an array of measurements, one each.
    auto set = tn::Ref<TnMeasurementSetRef>::adopt(TnMeasurementSetCreate());
    TnMeasurementSetAddMeasurement(set.get(), record.get());
    // The temporary measurement is released at the end of this statement, so the set has to hold
    // its own reference for the conversion below to find two.
    TnMeasurementSetAddMeasurement(set.get(), makeMeasurement().get());
    const TdValue converted = TdType::objectForTnType(set.get());
    ASSERT_TRUE(converted.is<TdValue::Array>());
    ASSERT_EQ(converted.get<TdValue::Array>()->size(), 2u);
    for (const TdValue& element : *converted.get<TdValue::Array>())
        EXPECT_TRUE(element.object<TdMeasurement>());
}

TEST(BindingCommand, ResponseErrorsCarryCodeDomainAndMessage) {
    struct Row {
        TnInteger code;
        const char* message;
        bool error;
    };
    // The three rows are a success whose message must not turn it into an error, a failure without
    // a message, and a failure with one.
    for (const Row& row : {Row{0, "fine", false}, Row{-5, nullptr, true}, Row{-2002, "locked", true}}) {
        auto record = tn::Ref<TnDeviceCommandResponseRef>::adopt(
            TnDeviceCommandResponseCreate(TnDeviceCommandWithName(str("Measure"))));
        TnDeviceCommandResponseSetCode(record.get(), row.code);
        if (row.message)
            TnDeviceCommandResponseSetMessage(record.get(), str(row.message));
        TdCommandResponse response(record.get());
        const auto error = response.error();
        // This has to be fatal: the lines below dereference the error, which is only valid when
        // its presence matches the row.
        ASSERT_EQ(error.has_value(), row.error) << row.code;
        EXPECT_EQ(response.command()->name(), "Measure");
        if (!error)
            continue;
        EXPECT_EQ(error->code, row.code);
        EXPECT_EQ(error->domain, kTdCommandResponseErrorDomain);
        // A missing message leaves userInfo empty, and the description is then an empty string.
        EXPECT_EQ(error->userInfo.empty(), row.message == nullptr);
        EXPECT_EQ(error->localizedDescription(), row.message ? row.message : "");
    }
}

TEST(BindingCommand, ArchivesAndReadsBackAndMapsFiles) {
    auto command = TdCommand::create("SetAttribute", {{"key", TdValue("SpotIndex")}, {"value", TdValue(13)}});
    TdArchive archive;
    // The archive is a keyed container; the command goes in as a single byte value under
    // kTdArchiveKey.
    command->encode(archive);
    ASSERT_TRUE(archive.at(kTdArchiveKey).is<TdValue::Bytes>());
    // decode returns the base type, so the cast succeeds only if the archived bytes restored the
    // command's own class.
    auto decoded = std::dynamic_pointer_cast<TdCommand>(TdType::decode(archive));
    ASSERT_TRUE(decoded);
    // The decoded command wraps a new core object, yet keeps the ticket of the original, as
    // checked below.
    EXPECT_NE(decoded->command(), command->command());
    EXPECT_EQ(decoded->name(), "SetAttribute");
    EXPECT_EQ(decoded->arguments().at("value").toInteger(), 13);
    EXPECT_EQ(decoded->receipt()->ticket(), command->receipt()->ticket());
    // An archive without the key, and one whose bytes do not decode, both give null, so callers
    // must check the result before using it.
    EXPECT_EQ(TdType::decode({}), nullptr);
    EXPECT_EQ(TdType::decode({{kTdArchiveKey, TdValue(TdValue::Bytes{1, 2, 3})}}), nullptr);

    EXPECT_EQ(command->JSONValue().dump().find("SpotIndex") != std::string::npos, true);
    // The timestamp counts seconds from a point 978307200 seconds after the Unix epoch. The
    // tolerance of 5 covers the time passed since the command was created and the whole-second
    // steps of time().
    EXPECT_NEAR(command->timestamp(), static_cast<double>(time(nullptr)) - 978307200.0, 5.0);

    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/binding-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "profile", 7), 7);
    close(fd);
    EXPECT_EQ(TdCommand::createWithFile("Load", {}, path)->data(),
              (TdValue::Bytes{'p', 'r', 'o', 'f', 'i', 'l', 'e'}));
    unlink(path);
    // A file that cannot be opened still yields a command, only one with empty data; a caller
    // cannot tell it from an empty file by the data alone.
    EXPECT_TRUE(TdCommand::createWithFile("Load", {}, path)->data().empty());
}

TEST(BindingDevice, CalibrationStatusTexts) {
    // A status outside the three known ones gives no text at all, which differs from an empty
    // string.
    const std::pair<TnInteger, std::optional<std::string>> rows[] = {
        {1, "Calibrated"}, {0, "Not Calibrated"}, {-1, "Calibrating..."}, {2, std::nullopt}};
    for (const auto& [status, text] : rows) {
        auto record = tn::Ref<TnDeviceRef>::adopt(TnDeviceCreate());
        TnDeviceSetCalibrationStatus(record.get(), status);
        TnDeviceSetIsProxy(record.get(), 0);
        EXPECT_EQ(TdDevice(record.get()).calibrationStatusString(), text) << status;
    }
}

TEST(BindingRunLoop, RunsEndAtTheirConditionOrDeadlineNotLater) {
    // A condition made true by a timer ends the run at that timer, long before the deadline.
    bool done = false;
    // The closure refers to a local variable, so it must have run before the test returns; the run
    // below waits for exactly that.
    TdRunLoop::after(0.05, [&] { done = true; });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(TdRunLoop::runUntil([&] { return done; }, 10));
    EXPECT_LT(secondsSince(start), 1.0);

    // Nothing happens: the run lasts its time, and a false condition is answered.
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(TdRunLoop::runUntil([] { return false; }, 0.2));
    // The bound is a little under the 0.2 seconds asked for, so that timer rounding does not fail
    // the test.
    EXPECT_GE(secondsSince(start), 0.19);

    // A stop from another thread (as from a signal handler) ends a run without limit at once.
    start = std::chrono::steady_clock::now();
    std::thread stopper([] {
        // The pause gives the run below time to begin, so the stop reaches a run in progress.
        usleep(50000);
        TdRunLoop::stop();
    });
    // The answer is that of the condition, not of the way the run ended: a stopped run reports
    // false because its condition is still false.
    EXPECT_FALSE(TdRunLoop::runUntil([] { return false; }, -1));
    stopper.join();
    EXPECT_LT(secondsSince(start), 2.0);

    // Closures run in the order of their times; a nested run inside one still serves the others.
    std::vector<int> order;
    // At 0.03 s this adds 1 and starts a nested run; the closure due at 0.06 s adds 2 inside it,
    // which ends the nested run, and 3 follows. If nested runs did not serve other closures, this
    // one would wait out its 2 seconds and the order would be 1, 3, 2.
    TdRunLoop::after(0.03, [&] {
        order.push_back(1);
        TdRunLoop::runUntil([&] { return order.size() == 2; }, 2);
        order.push_back(3);
    });
    TdRunLoop::after(0.06, [&] { order.push_back(2); });
    EXPECT_TRUE(TdRunLoop::runUntil([&] { return order.size() == 3; }, 2));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(BindingRunLoop, TimersRepeatMoveAndStayQuietOnceCancelled) {
    int repeats = 0, cancelled = 0, moved = 0;
    // The first number is the delay to the first call and the last one the period after it, so
    // calls fall due at about 0.01, 0.03 and 0.05 s.
    auto repeating = TdTimer::schedule(
        0.01, [&] { ++repeats; }, 0.02);
    auto quiet = TdTimer::schedule(0.02, [&] { ++cancelled; });
    auto later = TdTimer::schedule(5, [&] { ++moved; });
    // Cancelled before the loop has run at all, so not even the first call may happen.
    quiet->cancel();
    // Moves the timer from 5 s to 0.05 s. The run below gives up after 3 s, so it can only succeed
    // if the new time replaced the old one.
    later->fireAfter(0.05);
    EXPECT_TRUE(TdRunLoop::runUntil([&] { return repeats >= 3 && moved == 1; }, 3));
    // The cancelled timer was due at 0.02 s and the run lasted until the moved one fired at about
    // 0.05 s, so its time has surely passed.
    EXPECT_EQ(cancelled, 0);
    EXPECT_FALSE(quiet->isPending());
    EXPECT_FALSE(later->isPending()) << "a one-shot timer is done once it fired";
    repeating.reset(); // destroying the handle cancels
    // The run that follows lasts five periods of the repeating timer, long enough for a timer that
    // survived its handle to show itself.
    const int before = repeats;
    TdRunLoop::runFor(0.1);
    EXPECT_EQ(repeats, before);
}

// ---- Against the service

constexpr const char* kSpectro1 = "Tenvar SimSpectro 1";
constexpr const char* kSpectro2 = "Tenvar SimSpectro 2";

// Gives every test its own service, simulator and center. The order matters: the service's port is
// needed to start the simulator and to reach the center, and a test body begins only once both
// simulated devices are listed.
class BindingService : public ::testing::Test {
  protected:
    // A fatal failure here skips the test body, but TearDown still runs, so it has to cope with a
    // half-built fixture.
    void SetUp() override {
        ASSERT_NE(m_service.port(), 0) << "tndd did not start";
        ASSERT_TRUE(m_sim.start(std::string(TN_BUILD_DIR) + "/tools/tnd-sim",
                                {"--port", std::to_string(m_service.port()), "--spectros", "2",
                                 "--calibration-seconds", "0.05", "--measure-seconds", "0.02"}));
        m_center = TdDeviceCenter::deviceCenterAt("127.0.0.1", m_service.port());
        ASSERT_TRUE(m_center);
        // Devices are announced through the run loop, so the list fills only while the loop runs.
        ASSERT_TRUE(TdRunLoop::runUntil([&] { return m_center->devices().size() == 2; }, 10));
    }
    void TearDown() override {
        // A test may have suspended the simulator and failed before resuming it. A suspended
        // process does not act on an ordinary termination signal until it is continued, so this
        // must come before the stop.
        m_sim.signal(SIGCONT);
        m_sim.stop();
        // Ending the service breaks the connection, and the run below lets the center notice that
        // before the next test starts. The center is null if SetUp failed before creating it.
        m_service.process().stop();
        if (m_center)
            (void)TdRunLoop::runUntil([&] { return !m_center->isConnected(); }, 3);
    }

    std::shared_ptr<TdDevice> spectro() { return m_center->deviceWithName(kSpectro1); }

    // Members are destroyed in reverse order, so the center reference goes first and the service
    // last.
    tn::test::ServiceProcess m_service;
    tn::test::ChildProcess m_sim;
    std::shared_ptr<TdDeviceCenter> m_center;
};

TEST_F(BindingService, OneWrapperPerCenterUntilTheApplicationDeactivates) {
    // Asking again for the same address gives the same wrapper, not merely an equal one.
    EXPECT_EQ(TdDeviceCenter::deviceCenterAt("127.0.0.1", m_service.port()), m_center);
    EXPECT_EQ(spectro()->deviceCenter(), m_center);
    TnLocalNotificationPost(kTnAppDidDeactivateNotification, nullptr, nullptr);
    auto fresh = TdDeviceCenter::deviceCenterAt("127.0.0.1", m_service.port());
    // The fixture still holds the old wrapper, so the new one cannot have taken over its address
    // and the comparison is meaningful.
    EXPECT_NE(fresh, m_center);
    EXPECT_TRUE(fresh->isEqual(*m_center)) << "both wrap the one shared center";
}

TEST_F(BindingService, ADeviceObserverWithoutANameHearsEveryListedDeviceAtOnce) {
    std::vector<std::pair<std::string, TnDeviceEventType>> heard;
    auto holder =
        m_center->registerDeviceObserver(std::nullopt, [&](const auto& device, TnDeviceEventType event) {
            heard.emplace_back(device->name(), event);
        });
    // No run loop turns between registering and this check, so both calls must have been made
    // synchronously. A closure therefore has to be ready for use before it is registered.
    ASSERT_EQ(heard.size(), 2u) << "inside the registering call";
    EXPECT_EQ(heard[0], std::make_pair(std::string(kSpectro1), TnDeviceEventType(kTnDeviceEventArrival)));
    EXPECT_EQ(heard[1], std::make_pair(std::string(kSpectro2), TnDeviceEventType(kTnDeviceEventArrival)));
    // The closure refers to a local of this test while the center outlives the body, so it has to
    // be unregistered before returning.
    m_center->unregisterObserver(holder);
}

TEST_F(BindingService, AResponseObserverForMeasureIgnoresCalibrateAndUnregistersInsideItsOwnClosure) {
    std::vector<std::string> heard;
    // Declared before registering because the closure captures it by reference and must see the
    // holder assigned afterwards.
    std::shared_ptr<TdDeviceCenterResponseObserver> holder;
    size_t countDuringCall = 0;
    holder = m_center->registerResponseObserver(
        kSpectro1,
        [&](const auto& response) {
            heard.push_back(response->command()->name());
            // Unregistering from inside the call must not destroy the closure that is still
            // running, which is why the count drops only later.
            m_center->unregisterObserver(holder);
            countDuringCall = m_center->observerCount();
        },
        std::string("Measure"));
    // Counted with the observer registered, so this number minus one is what must remain once it
    // is gone.
    const size_t before = m_center->observerCount();
    auto device = spectro();
    ASSERT_EQ(device->calibrate(5)->code(), 0);
    EXPECT_TRUE(heard.empty()) << "a calibration is not a measurement";
    ASSERT_EQ(device->measure(5)->code(), 0);
    ASSERT_EQ(heard, std::vector<std::string>{"Measure"});
    EXPECT_EQ(countDuringCall, before) << "the holder stays until the next pass";
    ASSERT_TRUE(TdRunLoop::runUntil([&] { return m_center->observerCount() == before - 1; }, 2));
    ASSERT_EQ(device->measure(5)->code(), 0);
    EXPECT_EQ(heard.size(), 1u) << "no call after unregistering";
}

TEST_F(BindingService, MeasuresWithAHandlerAndDropsTheHandlerOfAReleasedDevice) {
    auto device = spectro();
    ASSERT_EQ(device->calibrate(5)->code(), 0);
    std::shared_ptr<TdCommandResponse> answer;
    device->sendCommand(
        TdCommand::commandForMeasuring(), [&](const auto& response) { answer = response; }, 5);
    // The handler is kept until its answer is delivered, which needs the run loop, so it is still
    // counted here.
    EXPECT_EQ(device->pendingHandlerCount(), 1u);
    ASSERT_TRUE(TdRunLoop::runUntil([&] { return answer != nullptr; }, 5));
    EXPECT_EQ(device->pendingHandlerCount(), 0u);
    const auto measurements = answer->measurements();
    // Guards the dereferences below: an answer may carry no measurements.
    ASSERT_TRUE(measurements && measurements->size() == 1);
    const auto lab = measurements->front()->measurementColorForColorSpace("Lab");
    ASSERT_TRUE(lab);
    EXPECT_EQ(lab->numberOfComponents(), 3u);
    EXPECT_GT(lab->components()[0], 0.0);

    // The device wrapper goes before the answer comes: the handler is not called, and the pending
    // command (which owns the holder) is still answered and freed without touching the device.
    bool calledAfterRelease = false;
    bool observed = false;
    // Proves that the answer really came in. Without it, a handler that was never called could
    // just mean that nothing had arrived yet.
    auto watcher = m_center->registerResponseObserver(kSpectro1, [&](const auto&) { observed = true; });
    {
        // This relies on the lookup giving a wrapper of its own: the earlier one is still held,
        // and if both were one object, leaving the scope would release nothing.
        auto shortLived = spectro();
        shortLived->sendCommand(
            TdCommand::commandForMeasuring(), [&](const auto&) { calledAfterRelease = true; }, 5);
    }
    ASSERT_TRUE(TdRunLoop::runUntil([&] { return observed; }, 5));
    // Leaves time for a handler that would be called after the observer for the same answer.
    TdRunLoop::runFor(0.05);
    EXPECT_FALSE(calledAfterRelease);

    // Without a handler it is a plain send.
    observed = false;
    // With a null handler nothing is stored, so the pending count stays at zero; the watcher shows
    // that the command was answered all the same.
    device->sendCommand(TdCommand::commandForMeasuring(), nullptr);
    EXPECT_TRUE(TdRunLoop::runUntil([&] { return observed; }, 5));
    EXPECT_EQ(device->pendingHandlerCount(), 0u);
    m_center->unregisterObserver(watcher);
}

TEST_F(BindingService, AnUnansweredCommandEndsWithTheLocalTimeoutResponse) {
    auto device = spectro();
    m_sim.signal(SIGSTOP); // the driver hears nothing now
    const auto start = std::chrono::steady_clock::now();
    // Blocks for up to 0.3 seconds. The caller gets a response object with the timeout code rather
    // than null, so it can treat this like other failures.
    const auto response = device->measure(0.3);
    const double waited = secondsSince(start);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->code(), kTnDeviceCommandResponseCodeTimeout);
    EXPECT_GE(waited, 0.25);
    EXPECT_LT(waited, 2.0);
    // TearDown resumes the simulator as well, which covers the case where an assertion above
    // returned early.
    m_sim.signal(SIGCONT);
}

TEST_F(BindingService, WaitsForDevicesByPathOrNameAndGivesUpAtTheDeadline) {
    // The path matches although the service reports it in lower case, so the comparison ignores
    // case.
    EXPECT_EQ(m_center->waitForDevice("/SIM/SPECTRO2", 1)->name(), kSpectro2);
    EXPECT_EQ(m_center->waitForDevice(kSpectro1, 1)->path(), "/sim/spectro1");
    const auto start = std::chrono::steady_clock::now();
    // A name that never appears uses up the whole wait and then gives null, which the caller must
    // check for.
    EXPECT_EQ(m_center->waitForDevice("Tenvar SimSpectro 9", 0.3), nullptr);
    EXPECT_GE(secondsSince(start), 0.25);
    EXPECT_LT(secondsSince(start), 2.0);
}

TEST_F(BindingService, ReportsConnectionChanges) {
    EXPECT_TRUE(m_center->isConnected());
    std::vector<bool> changes;
    m_center->setConnectionHandler([&](bool connected) { changes.push_back(connected); });
    m_service.process().stop();
    ASSERT_TRUE(TdRunLoop::runUntil([&] { return !changes.empty(); }, 5));
    // Exactly one change is expected: the handler was set while connected and is told of the loss
    // once, not of the state it started in.
    EXPECT_EQ(changes, std::vector<bool>{false});
    EXPECT_FALSE(m_center->isConnected());
    EXPECT_TRUE(m_center->devices().empty());
    // The handler refers to a local vector, and TearDown runs the loop again after this body has
    // ended, so it must be cleared here.
    m_center->setConnectionHandler(nullptr);
}

TEST_F(BindingService, DeviceObserversHearWhatTheirNamesAdmitUntilReleased) {
    struct Heard {
        std::vector<std::string> arrivals, updates, removals, commands, responses;
    };
    // Builds an observer that logs into the given record. The blocks capture the caller's object
    // through the reference, so they stay valid after this lambda returns. Setting them after
    // creation loses no arrival, as registration waits for the run loop.
    auto follow = [&](std::vector<std::string> names, Heard& heard) {
        auto observer = TdDeviceObserver::create(std::move(names), m_center);
        observer->setDeviceArrivalBlock(
            [&heard](const auto& device) { heard.arrivals.push_back(device->name()); });
        observer->setDeviceUpdateBlock(
            [&heard](const auto& device) { heard.updates.push_back(device->name()); });
        observer->setDeviceRemovalBlock(
            [&heard](const auto& device) { heard.removals.push_back(device->name()); });
        observer->setDeviceCommandBlock(
            [&heard](const auto& command) { heard.commands.push_back(command->name()); });
        observer->setDeviceResponseBlock(
            [&heard](const auto& response) { heard.responses.push_back(response->command()->name()); });
        return observer;
    };
    // Declared before the observers, so the records outlive the blocks that write into them.
    Heard all, one, absent;
    // An empty list of names admits every device; the third observer names one that does not exist
    // and must stay silent.
    auto everyDevice = follow({}, all);
    auto spectroOne = follow({kSpectro1}, one);
    auto missing = follow({"Tenvar SimSpectro 9"}, absent);
    EXPECT_TRUE(all.arrivals.empty()) << "registration waits for the main run loop";
    ASSERT_TRUE(TdRunLoop::runUntil([&] { return all.arrivals.size() == 2 && one.arrivals.size() == 1; }, 5));
    EXPECT_EQ(one.arrivals, std::vector<std::string>{kSpectro1});
    // Narrowing the names at this point must have no effect, which the two removals at the end of
    // the test show.
    everyDevice->setDeviceNames({kSpectro1});

    (void)spectro()->measure(5); // answered with an error or a measurement: either is a response
    ASSERT_TRUE(TdRunLoop::runUntil([&] { return !one.responses.empty(); }, 5));
    EXPECT_EQ(one.responses, std::vector<std::string>{"Measure"});
    EXPECT_TRUE(all.commands.empty());
    EXPECT_TRUE(all.responses.empty()) << "an observer of every device hears no commands or responses";
    EXPECT_TRUE(absent.arrivals.empty() && absent.responses.empty());

    // Released observers hear nothing more, even of deliveries already under way.
    spectroOne.reset();
    // Both measurements below wait for their answers, so a delivery to the released observer would
    // have changed this count by the time it is compared.
    const size_t responsesBefore = one.responses.size();
    (void)m_center->deviceWithName(kSpectro2)->measure(5);
    (void)spectro()->measure(5);
    EXPECT_EQ(one.responses.size(), responsesBefore);

    // The first observer still follows both devices: names changed after registration count for nothing.
    m_sim.stop();
    // Two removals, one for each device, arrive although the observer's names now list only the
    // first.
    ASSERT_TRUE(TdRunLoop::runUntil([&] { return all.removals.size() == 2; }, 5));
    EXPECT_TRUE(absent.removals.empty());
}

} // namespace
