// SPDX-License-Identifier: MIT
// The device service's routing rules, driven directly with frames and records: no sockets involved.
#include "tools/tndd/Broker.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/Protocol.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnStringInternal.h"
#include "TestEnvironment.h"
#include "tools/ServiceVocabulary.h"

namespace {

using Networking::Protocol;
using tn::Retained;
using tn::service::ConnectionId;
using tn::service::Principal;

// One frame handed to the output. The payload is a copy, because send() receives a span that does
// not own its bytes.
struct Sent {
    ConnectionId to;
    uint32_t type;
    uint32_t notification;
    std::vector<std::byte> payload;
};

// Stands in for the network side: every send and close is appended to a list, so a test can count
// what went where. Nothing is delivered, so a forwarded command stays unanswered until the test
// posts a response as the driver.
class RecordingOutput : public tn::service::BrokerOutput {
  public:
    void send(ConnectionId to, uint32_t type, uint32_t notification,
              std::span<const std::byte> payload) override {
        sent.push_back({to, type, notification, {payload.begin(), payload.end()}});
    }
    void close(ConnectionId which, const char*) override { closed.push_back(which); }
    // Frames of one notification that reached one connection.
    std::vector<Sent> to(ConnectionId id, uint32_t notification) const {
        std::vector<Sent> result;
        // The scan keeps sending order, so element 0 is the earliest match and back() the latest.
        // It returns copies, which stay usable after the test clears the sent list.
        for (const Sent& s : sent)
            if (s.to == id && s.notification == notification)
                result.push_back(s);
        return result;
    }
    // Grows until a test clears it. Clear it after any setup step that makes the broker send, or
    // the counts that follow include those frames.
    std::vector<Sent> sent;
    std::vector<ConnectionId> closed;
};

// The returned holder is a temporary in most calls below. It lives to the end of the full
// expression, so the pointer from get() lasts through the call it is passed to and must not be
// stored beyond that.
Retained<TnStringRef> text(const char* value) {
    return Retained<TnStringRef>::adopt(TnStringCreateWithCString(value));
}

std::vector<std::byte> encoded(TnTypeRef object) {
    auto data = Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(object));
    // These bytes belong to the data object. The returned vector is built from them before the
    // local holder is destroyed, so the caller gets an independent copy.
    const auto* bytes = reinterpret_cast<const std::byte*>(TnDataGetBytes(data.get()));
    return {bytes, bytes + TnDataGetLength(data.get())};
}

// The reverse of encoded(). The caller must keep the returned holder for as long as it uses a
// pointer taken from it.
Retained<TnTypeRef> decoded(const std::vector<std::byte>& payload) {
    auto data = Retained<TnDataRef>::adopt(TnDataCreateWithBytes(
        reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size())));
    return Retained<TnTypeRef>::adopt(TnCoderCopyDecodedObjectFromData(data.get()));
}

// Builds the payload of the frame with which a connection identifies itself. The tests use role 1
// for clients and 2 for drivers. The buffer starts zeroed and the name begins at 1032, which
// leaves 1024 bytes; a longer name would be written past the end.
std::vector<std::byte> identity(uint32_t role, const char* name) {
    std::vector<std::byte> payload(2056);
    // Just the low byte of the role is stored and the bytes after it stay zero, so a role must be
    // below 256.
    payload[0] = static_cast<std::byte>(role);
    memcpy(payload.data() + 1032, name, strlen(name));
    return payload;
}

// An encoded device record as a driver would post it. The path goes in as an attribute, and
// announced() reads it back with TnDeviceGetPath.
std::vector<std::byte> deviceStatus(const char* name, const char* path) {
    auto device = Retained<TnDeviceRef>::adopt(TnDeviceCreate());
    TnDeviceSetName(device.get(), text(name).get());
    TnDeviceSetAttributeForKey(device.get(), text("DevicePath").get(), text(path).get());
    return encoded(device.get());
}

// A null path leaves the path unset, as the poll commands need. A test that will answer the
// command must keep the returned bytes, since the response is built from that very command.
std::vector<std::byte> command(const char* name, const char* path) {
    auto cmd = Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(text(name).get()));
    if (path)
        TnDeviceCommandSetDevicePath(cmd.get(), text(path).get());
    return encoded(cmd.get());
}

// The payload must hold an encoded command response. The decoded object is held in a local so that
// it outlives the read of its code.
int32_t responseCode(const Sent& sent) {
    Retained<TnTypeRef> object = decoded(sent.payload);
    return TnDeviceCommandResponseGetCode(tn::dynamicCast<TnDeviceCommandResponseRef>(object.get()));
}

// The fixture has the same short name as the class under test and hides nothing by accident only
// because the service's class is written out as tn::service::Broker. GoogleTest builds a new
// fixture for each test, so no device, lock or count carries over.
class Broker : public ::testing::Test {
  protected:
    // These connections all open as local user 0, so differences between them in these tests come
    // from role and connection, not from user. BrokerUsers covers rules that depend on the user.
    static constexpr ConnectionId kDriver = 1, kClientA = 2, kClientB = 3, kIntruder = 4;

    // Leaves one driver that has announced /sim/spectro0 and three clients subscribed to statuses,
    // responses and closes. The list is cleared last, so each test starts counting from zero.
    void SetUp() override {
        open(kDriver, 2, "driver");
        open(kClientA, 1, "client A");
        open(kClientB, 1, "client B");
        open(kIntruder, 1, "intruder");
        for (ConnectionId id : {kClientA, kClientB, kIntruder})
            for (uint32_t n : {Protocol::kProtocolNotificationStatus, Protocol::kProtocolNotificationResponse,
                               Protocol::kProtocolNotificationDeviceClose})
                frame(id, Protocol::kProtocolTypeRegister, n, {});
        frame(kDriver, Protocol::kProtocolTypeRegister, Protocol::kProtocolNotificationCommand, {});
        // Posted after the driver has identified itself, since a status from a connection in the
        // client role is dropped. This is the device the tests address.
        post(kDriver, Protocol::kProtocolNotificationStatus, deviceStatus("Spectro", "/sim/spectro0"));
        out.sent.clear();
    }

    // Opening takes two steps: the broker learns of the connection and its principal first, and
    // the role arrives afterwards in an identity frame.
    void open(ConnectionId id, uint32_t role, const char* name, uint32_t uid = 0) {
        broker.connectionOpened(id, "test", m_now, tn::service::Principal::localUser(uid));
        frame(id, Protocol::kProtocolTypeAck, 0, identity(role, name));
    }
    void frame(ConnectionId from, uint32_t type, uint32_t notification,
               const std::vector<std::byte>& payload) {
        broker.frameReceived(from, type, notification, payload, m_now);
    }
    void post(ConnectionId from, uint32_t notification, const std::vector<std::byte>& payload) {
        frame(from, Protocol::kProtocolTypePost, notification, payload);
    }

    // Declared before the broker, which is given a reference to it. Members are destroyed in
    // reverse order, so the recorder outlives the broker.
    RecordingOutput out;
    tn::service::Broker broker{out, {}};
    // The broker is told the time with each call instead of reading a clock, so the tests never
    // wait. This value stays fixed for the whole test.
    double m_now = 100.0;
};

TEST_F(Broker, StatusFansOutToSubscribersButNeverBackToTheSender) {
    // SetUp already posted this same status, so the test also shows that an unchanged record is
    // passed on again.
    post(kDriver, Protocol::kProtocolNotificationStatus, deviceStatus("Spectro", "/sim/spectro0"));
    EXPECT_EQ(out.to(kClientA, Protocol::kProtocolNotificationStatus).size(), 1u);
    EXPECT_EQ(out.to(kClientB, Protocol::kProtocolNotificationStatus).size(), 1u);
    EXPECT_TRUE(out.to(kDriver, Protocol::kProtocolNotificationStatus).empty());
}

TEST_F(Broker, PollIsAnsweredFromTheCacheToThePollerOnly) {
    // One device is cached, so one status comes back. The driver sees no command, which shows that
    // the answer came from the service.
    post(kClientA, Protocol::kProtocolNotificationCommand, command(tn::service::kCommandPoll, nullptr));
    ASSERT_EQ(out.to(kClientA, Protocol::kProtocolNotificationStatus).size(), 1u);
    EXPECT_TRUE(out.to(kClientB, Protocol::kProtocolNotificationStatus).empty());
    EXPECT_TRUE(out.to(kDriver, Protocol::kProtocolNotificationCommand).empty());
}

TEST_F(Broker, CommandsReachOnlyTheOwnerAndUnknownPathsGetTheServiceCode) {
    post(kClientA, Protocol::kProtocolNotificationCommand,
         command("Measure", "/SIM/Spectro0")); // case-insensitive
    EXPECT_EQ(out.to(kDriver, Protocol::kProtocolNotificationCommand).size(), 1u);
    EXPECT_TRUE(out.to(kClientB, Protocol::kProtocolNotificationCommand).empty());

    // The first command produced no response, because the recorded driver never answers. The
    // single response found below therefore belongs to this command.
    post(kClientA, Protocol::kProtocolNotificationCommand, command("Measure", "/sim/none"));
    auto answers = out.to(kClientA, Protocol::kProtocolNotificationResponse);
    // The assertion ends the test on a mismatch, which keeps answers[0] from being read out of an
    // empty vector.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(responseCode(answers[0]), tn::service::kCodeUnknownDevice);
}

TEST_F(Broker, RoleViolationsAreDropped) {
    struct Row {
        const char* what;
        ConnectionId from;
        uint32_t notification;
        std::vector<std::byte> payload;
    };
    // A device close carries the bare bytes of the path, not an encoded record, which is why that
    // row spells out characters.
    const Row rows[] = {
        {"client announcing a device", kIntruder, Protocol::kProtocolNotificationStatus,
         deviceStatus("Fake", "/fake")},
        {"client closing a device",
         kIntruder,
         Protocol::kProtocolNotificationDeviceClose,
         {std::byte('/'), std::byte('s')}},
        {"client answering a command", kIntruder, Protocol::kProtocolNotificationResponse, {}},
    };
    for (const Row& row : rows) {
        out.sent.clear();
        // Read anew for each row, so the check measures this one frame and is not disturbed by
        // drops from earlier rows.
        const uint64_t droppedBefore = broker.stats().framesDropped;
        post(row.from, row.notification, row.payload);
        EXPECT_TRUE(out.sent.empty()) << row.what;
        EXPECT_EQ(broker.stats().framesDropped, droppedBefore + 1) << row.what;
    }
    // A second driver may not take over a path the first one owns.
    open(9, 2, "second driver");
    // Opening a driver can itself cause traffic, such as the poll command a newly accepted driver
    // is sent, so the list is cleared before the post under test.
    out.sent.clear();
    // Both drivers run as user 0, so the refusal here rests on the first connection still owning
    // the path, not on a difference of users.
    post(9, Protocol::kProtocolNotificationStatus, deviceStatus("Spectro", "/sim/spectro0"));
    EXPECT_TRUE(out.sent.empty());
}

TEST_F(Broker, LockRefusesOtherClientsAndGoesWithItsHolder) {
    // The recorded driver never replies, so the response with code 0 comes from the service
    // itself.
    post(kClientA, Protocol::kProtocolNotificationCommand,
         command(tn::service::kCommandLock, "/sim/spectro0"));
    ASSERT_EQ(out.to(kClientA, Protocol::kProtocolNotificationResponse).size(), 1u);
    EXPECT_EQ(responseCode(out.to(kClientA, Protocol::kProtocolNotificationResponse)[0]), 0);
    // The status now names the holder.
    auto statuses = out.to(kClientB, Protocol::kProtocolNotificationStatus);
    // The last status is the one to inspect, as it reflects the state after the lock was taken.
    ASSERT_FALSE(statuses.empty());
    Retained<TnTypeRef> record = decoded(statuses.back().payload);
    EXPECT_TRUE(TnDeviceGetIsLocked(tn::as<TnDeviceRef>(record.get())));

    out.sent.clear();
    post(kClientB, Protocol::kProtocolNotificationCommand, command("Measure", "/sim/spectro0"));
    ASSERT_EQ(out.to(kClientB, Protocol::kProtocolNotificationResponse).size(), 1u);
    EXPECT_EQ(responseCode(out.to(kClientB, Protocol::kProtocolNotificationResponse)[0]),
              tn::service::kCodeLockedByAnotherClient);
    EXPECT_TRUE(out.to(kDriver, Protocol::kProtocolNotificationCommand).empty());

    // Closing the holder's connection must release the lock without an unlock command. The list is
    // cleared after the close, so the one command counted below is client B's retry.
    broker.connectionClosed(kClientA);
    out.sent.clear();
    post(kClientB, Protocol::kProtocolNotificationCommand, command("Measure", "/sim/spectro0"));
    EXPECT_EQ(out.to(kDriver, Protocol::kProtocolNotificationCommand).size(), 1u);
}

TEST_F(Broker, OnlyTheHolderMayUnlock) {
    post(kClientA, Protocol::kProtocolNotificationCommand,
         command(tn::service::kCommandLock, "/sim/spectro0"));
    out.sent.clear();
    // Client B has the same user as the holder and is still refused: the lock belongs to the
    // connection that took it.
    post(kClientB, Protocol::kProtocolNotificationCommand,
         command(tn::service::kCommandUnlock, "/sim/spectro0"));
    auto answers = out.to(kClientB, Protocol::kProtocolNotificationResponse);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(responseCode(answers[0]), tn::service::kCodeNotPermitted);
}

TEST_F(Broker, CommandsPendingWhenTheirDriverGoesAwayAreAnsweredDriverGone) {
    const std::vector<std::byte> answered = command("Measure", "/sim/spectro0");
    const std::vector<std::byte> pending = command("Calibrate", "/sim/spectro0");
    post(kClientA, Protocol::kProtocolNotificationCommand, answered);
    post(kClientB, Protocol::kProtocolNotificationCommand, pending);
    // The driver answers the first one only.
    Retained<TnTypeRef> first = decoded(answered);
    // The response is made from the decoded command, which ties it to that command and settles
    // client A's entry, leaving client B's pending.
    auto response = Retained<TnDeviceCommandResponseRef>::adopt(
        TnDeviceCommandResponseCreate(tn::as<TnDeviceCommandRef>(first.get())));
    post(kDriver, Protocol::kProtocolNotificationResponse, encoded(response.get()));
    // Removes client A's real answer. Any response to A found after the driver closes would then
    // be a second one, which the last check rules out.
    out.sent.clear();
    broker.connectionClosed(kDriver);
    auto toB = out.to(kClientB, Protocol::kProtocolNotificationResponse);
    ASSERT_EQ(toB.size(), 1u);
    EXPECT_EQ(responseCode(toB[0]), tn::service::kCodeDriverGone);
    EXPECT_TRUE(out.to(kClientA, Protocol::kProtocolNotificationResponse).empty()); // already answered
}

TEST_F(Broker, ADriverThatGoesAwayClosesItsDevices) {
    broker.connectionClosed(kDriver);
    auto closes = out.to(kClientA, Protocol::kProtocolNotificationDeviceClose);
    ASSERT_EQ(closes.size(), 1u);
    // The payload is the path without a promised terminator, so the string is built with an
    // explicit length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(closes[0].payload.data()), closes[0].payload.size()),
              "/sim/spectro0");
    EXPECT_EQ(broker.stats().devices, 0u);
}

TEST_F(Broker, RateLimitBeginsOverTheBucketAndEndsOnceRefilled) {
    RecordingOutput limitedOut;
    tn::service::BrokerSettings settings;
    // With a burst of 5 and 10 frames per second, eight frames at time 0 exceed the bucket by
    // three, yet one begin frame is expected, not one per excess frame.
    settings.rateFramesPerSecond = 10.0;
    settings.rateBurst = 5.0;
    tn::service::Broker limited(limitedOut, settings);
    // No identity is ever sent on this connection, so the limit is shown to apply before a peer
    // has identified itself.
    limited.connectionOpened(1, "test", 0.0);
    for (int i = 0; i < 8; ++i)
        limited.frameReceived(1, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage, {},
                              0.0);
    // Rate limit frames carry notification 0, hence the lookup under 0.
    ASSERT_EQ(limitedOut.to(1, 0).size(), 1u);
    EXPECT_EQ(limitedOut.to(1, 0)[0].type, Protocol::kProtocolRateLimitBegin);
    // tick() reports whether a connection is still limited. After 0.01 s only a tenth of a frame
    // has been refilled; by 2.0 s the bucket has had time to fill, so the end is sent and the
    // result turns false.
    EXPECT_TRUE(limited.tick(0.01));
    EXPECT_FALSE(limited.tick(2.0));
    ASSERT_EQ(limitedOut.to(1, 0).size(), 2u);
    EXPECT_EQ(limitedOut.to(1, 0)[1].type, Protocol::kProtocolRateLimitEnd);

    // A connection that leaves while limited is limited no more, and is never sent the end.
    limited.connectionOpened(2, "test", 2.0);
    for (int i = 0; i < 8; ++i)
        limited.frameReceived(2, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage, {},
                              2.0);
    EXPECT_TRUE(limited.tick(2.01));
    limited.connectionClosed(2);
    EXPECT_FALSE(limited.tick(2.02));
    // Long after a refill would have happened, the departed connection still has just its begin
    // frame.
    EXPECT_FALSE(limited.tick(10.0));
    EXPECT_EQ(limitedOut.to(2, 0).size(), 1u);
}

// Leaves the path unset, so the service has to find the device by its name.
std::vector<std::byte> commandByName(const char* name, const char* deviceName) {
    auto cmd = Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(text(name).get()));
    TnDeviceCommandSetDeviceName(cmd.get(), text(deviceName).get());
    return encoded(cmd.get());
}

// Pass the exact bytes that were posted as the command. Building a new command with the same name
// and path would not be an answer to the posted one.
std::vector<std::byte> responseTo(const std::vector<std::byte>& commandPayload) {
    Retained<TnTypeRef> object = decoded(commandPayload);
    auto response = Retained<TnDeviceCommandResponseRef>::adopt(
        TnDeviceCommandResponseCreate(tn::as<TnDeviceCommandRef>(object.get())));
    return encoded(response.get());
}

// Connections of several users around one driver of uid 1000: who may do what.
class BrokerUsers : public ::testing::Test {
  protected:
    // SetUp walks from kSender to kRemote by counting up, so the client ids must stay consecutive
    // and the driver must stay outside that range.
    static constexpr ConnectionId kDriver = 1, kSender = 2, kSendersOther = 3, kStranger = 4, kRoot = 5,
                                  kMonitor = 6, kRemote = 7;
    // kSender and kSendersOther share 1001, which separates rules about a user from rules about a
    // connection.
    static constexpr uint32_t kDriverUid = 1000, kSenderUid = 1001, kStrangerUid = 1002, kMonitorUid = 1003;

    // Unlike the first fixture, the driver does not register for commands here, yet the tests
    // expect commands to reach it.
    void SetUp() override {
        settings.monitorUsers = {kMonitorUid};
        broker.setSettings(settings);
        open(kDriver, 2, "driver", Principal::localUser(kDriverUid));
        open(kSender, 1, "sender", Principal::localUser(kSenderUid));
        open(kSendersOther, 1, "sender's other", Principal::localUser(kSenderUid));
        open(kStranger, 1, "stranger", Principal::localUser(kStrangerUid));
        open(kRoot, 1, "root", Principal::localUser(0));
        open(kMonitor, 1, "monitor", Principal::localUser(kMonitorUid));
        open(kRemote, 1, "remote", Principal::remoteHost(0xC0000207));
        for (ConnectionId id = kSender; id <= kRemote; ++id)
            for (uint32_t n :
                 {Protocol::kProtocolNotificationStatus, Protocol::kProtocolNotificationResponse})
                frame(id, Protocol::kProtocolTypeRegister, n, {});
        post(kDriver, Protocol::kProtocolNotificationStatus, deviceStatus("Spectro", "/sim/spectro0"));
        out.sent.clear();
    }
    void open(ConnectionId id, uint32_t role, const char* name, Principal principal) {
        broker.connectionOpened(id, "test", now, principal);
        frame(id, Protocol::kProtocolTypeAck, 0, identity(role, name));
    }
    void frame(ConnectionId from, uint32_t type, uint32_t notification,
               const std::vector<std::byte>& payload) {
        broker.frameReceived(from, type, notification, payload, now);
    }
    void post(ConnectionId from, uint32_t notification, const std::vector<std::byte>& payload) {
        frame(from, Protocol::kProtocolTypePost, notification, payload);
    }
    // Asks the broker for its devices by polling as kSender and compares paths exactly, including
    // case. It clears the recorded frames first, so read any earlier results before calling it.
    bool announced(const char* path) {
        out.sent.clear();
        post(kSender, Protocol::kProtocolNotificationCommand, command(tn::service::kCommandPoll, nullptr));
        for (const Sent& s : out.to(kSender, Protocol::kProtocolNotificationStatus)) {
            Retained<TnTypeRef> object = decoded(s.payload);
            auto* device = tn::as<TnDeviceRef>(object.get());
            if (tn::utf8String(TnDeviceGetPath(device)) == path)
                return true;
        }
        return false;
    }

    RecordingOutput out;
    // The test's own copy of the settings. Changing a field has no effect until setSettings() is
    // called, and earlier changes remain in the copy for the next call.
    tn::service::BrokerSettings settings;
    tn::service::Broker broker{out, {}};
    double now = 100.0;
};

TEST_F(BrokerUsers, AResponseReachesTheSendersUserRootAndMonitorsOnly) {
    const std::vector<std::byte> measure = command("Measure", "/sim/spectro0");
    post(kSender, Protocol::kProtocolNotificationCommand, measure);
    ASSERT_EQ(out.to(kDriver, Protocol::kProtocolNotificationCommand).size(), 1u);
    // The first response matches the forwarded command and uses it up, which is why the identical
    // response posted later no longer reaches the sender.
    post(kDriver, Protocol::kProtocolNotificationResponse, responseTo(measure));
    const struct {
        ConnectionId who;
        bool receives;
    } rows[] = {{kSender, true},    {kSendersOther, true}, {kRoot, true},   {kMonitor, true},
                {kStranger, false}, {kRemote, false},      {kDriver, false}};
    for (const auto& row : rows)
        EXPECT_EQ(out.to(row.who, Protocol::kProtocolNotificationResponse).size(), row.receives ? 1u : 0u)
            << "connection " << row.who;

    // A response to nothing the service forwarded (made up, or answered twice) reaches root and the
    // monitors alone.
    out.sent.clear();
    post(kDriver, Protocol::kProtocolNotificationResponse, responseTo(measure));
    EXPECT_TRUE(out.to(kSender, Protocol::kProtocolNotificationResponse).empty());
    EXPECT_TRUE(out.to(kStranger, Protocol::kProtocolNotificationResponse).empty());
    EXPECT_EQ(out.to(kRoot, Protocol::kProtocolNotificationResponse).size(), 1u);
}

TEST_F(BrokerUsers, APathStaysWithItsUserWhileItsDriverIsAway) {
    // The path stays bound to user 1000 after this, so the announcement by user 1002 is refused
    // although no driver is connected for it.
    broker.connectionClosed(kDriver);
    open(10, 2, "rogue", Principal::localUser(kStrangerUid));
    post(10, Protocol::kProtocolNotificationStatus, deviceStatus("Spectro", "/sim/spectro0"));
    EXPECT_FALSE(announced("/sim/spectro0"));
    // Other paths are free for the rogue; the driver's user gets its own path back.
    post(10, Protocol::kProtocolNotificationStatus, deviceStatus("Other", "/rogue/one"));
    EXPECT_TRUE(announced("/rogue/one"));
    open(11, 2, "driver again", Principal::localUser(kDriverUid));
    // The different case serves two checks: the binding ignores case, and the exact comparison in
    // announced() proves that this new record is the one listed.
    post(11, Protocol::kProtocolNotificationStatus, deviceStatus("Spectro", "/SIM/spectro0"));
    EXPECT_TRUE(announced("/SIM/spectro0"));
    // A command for the path reaches the driver, not the rogue.
    out.sent.clear();
    post(kSender, Protocol::kProtocolNotificationCommand, command("Measure", "/sim/spectro0"));
    EXPECT_EQ(out.to(11, Protocol::kProtocolNotificationCommand).size(), 1u);
    EXPECT_TRUE(out.to(10, Protocol::kProtocolNotificationCommand).empty());
}

TEST_F(BrokerUsers, AGraceTimeReleasesAPathWhoseDeviceStaysAway) {
    settings.bindingGraceSeconds = 30;
    broker.setSettings(settings);
    broker.connectionClosed(kDriver);
    open(10, 2, "successor", Principal::localUser(kStrangerUid));
    // The driver left at 100 with a grace of 30 s, so the path is still held at 129 and free at
    // 131. The posts themselves keep the time 100; it is the housekeeping call that carries the
    // later time.
    broker.housekeeping(now + 29);
    post(10, Protocol::kProtocolNotificationStatus, deviceStatus("Spectro", "/sim/spectro0"));
    EXPECT_FALSE(announced("/sim/spectro0"));
    broker.housekeeping(now + 31);
    post(10, Protocol::kProtocolNotificationStatus, deviceStatus("Spectro", "/sim/spectro0"));
    EXPECT_TRUE(announced("/sim/spectro0"));
}

TEST_F(BrokerUsers, OnlyConfiguredUsersDriveDevices) {
    settings.driverUsers = {kDriverUid};
    broker.setSettings(settings);
    const struct {
        const char* what;
        Principal principal;
        bool remoteDrivers;
        bool announces;
    } rows[] = {
        {"listed user", Principal::localUser(kDriverUid), false, true},
        {"unlisted user", Principal::localUser(kStrangerUid), false, false},
        {"remote host", Principal::remoteHost(0xC0000207), false, false},
        {"remote host, remote drivers allowed", Principal::remoteHost(0xC0000208), true, true},
    };
    ConnectionId id = 20;
    for (const auto& row : rows) {
        // Set for every row, because the settings object persists through the loop.
        settings.remoteDrivers = row.remoteDrivers;
        broker.setSettings(settings);
        open(++id, 2, row.what, row.principal);
        // The id was incremented in the call above, so the first row uses /test/21. A path of its
        // own keeps each row clear of paths bound by earlier ones.
        const std::string path = "/test/" + std::to_string(id);
        // A refused driver is a client: it is not polled for devices, and its announcements are dropped.
        EXPECT_EQ(out.to(id, Protocol::kProtocolNotificationCommand).size(), row.announces ? 1u : 0u)
            << row.what;
        post(id, Protocol::kProtocolNotificationStatus, deviceStatus("Device", path.c_str()));
        EXPECT_EQ(announced(path.c_str()), row.announces) << row.what;
    }
}

TEST_F(BrokerUsers, ANameTwoDevicesShareAddressesNeither) {
    open(10, 2, "decoy", Principal::localUser(kStrangerUid));
    post(10, Protocol::kProtocolNotificationStatus, deviceStatus("Spectro", "/decoy/spectro"));
    out.sent.clear();
    // Two devices are now called Spectro, so the service answers for itself and forwards to
    // neither driver.
    post(kSender, Protocol::kProtocolNotificationCommand, commandByName("Calibrate", "Spectro"));
    auto answers = out.to(kSender, Protocol::kProtocolNotificationResponse);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(responseCode(answers[0]), tn::service::kCodeAmbiguousDevice);
    EXPECT_TRUE(out.to(kDriver, Protocol::kProtocolNotificationCommand).empty());
    EXPECT_TRUE(out.to(10, Protocol::kProtocolNotificationCommand).empty());
    // By its path, or once the name is unique again, it gets through.
    post(kSender, Protocol::kProtocolNotificationCommand, command("Calibrate", "/sim/spectro0"));
    EXPECT_EQ(out.to(kDriver, Protocol::kProtocolNotificationCommand).size(), 1u);
    broker.connectionClosed(10);
    post(kSender, Protocol::kProtocolNotificationCommand, commandByName("Calibrate", "Spectro"));
    // The list was not cleared since the command sent by path, so the count is two: that one and
    // this one.
    EXPECT_EQ(out.to(kDriver, Protocol::kProtocolNotificationCommand).size(), 2u);
}

TEST_F(BrokerUsers, PendingCommandsAreBoundedPerUserAndGiveBackWhenAnswered) {
    settings.memory = {64 * 1024, 1024 * 1024};
    broker.setSettings(settings);
    std::vector<std::vector<std::byte>> forwarded;
    int refused = 0;
    // Sends commands until one is refused. The cap of 200 only stops a run in which the budget
    // never takes effect, and the assertion after the loop then fails.
    for (int i = 0; i < 200 && refused == 0; ++i) {
        // Cleared each round, so that a response found below can belong only to the command just
        // posted.
        out.sent.clear();
        auto measure = command("Measure", "/sim/spectro0");
        post(kSender, Protocol::kProtocolNotificationCommand, measure);
        auto answers = out.to(kSender, Protocol::kProtocolNotificationResponse);
        if (!answers.empty()) {
            EXPECT_EQ(responseCode(answers[0]), tn::service::kCodeOverBudget);
            ++refused;
        } else {
            // Kept so that it can be answered later. The refused command is left out, as the
            // driver never received it.
            forwarded.push_back(measure);
        }
    }
    ASSERT_EQ(refused, 1);
    EXPECT_LE(broker.budget().used(Principal::localUser(kSenderUid).id()), 64u * 1024);
    // Another user is not affected; and answers give the sender its room back.
    out.sent.clear();
    post(kStranger, Protocol::kProtocolNotificationCommand, command("Measure", "/sim/spectro0"));
    EXPECT_EQ(out.to(kDriver, Protocol::kProtocolNotificationCommand).size(), 1u);
    for (const auto& measure : forwarded)
        post(kDriver, Protocol::kProtocolNotificationResponse, responseTo(measure));
    // The stranger's command is still pending, but it is charged to the stranger, so the sender's
    // use drops to exactly zero.
    EXPECT_EQ(broker.budget().used(Principal::localUser(kSenderUid).id()), 0u);
    out.sent.clear();
    post(kSender, Protocol::kProtocolNotificationCommand, command("Measure", "/sim/spectro0"));
    EXPECT_EQ(out.to(kDriver, Protocol::kProtocolNotificationCommand).size(), 1u);
}

TEST(BrokerHousekeeping, ConnectionsThatNeverIdentifyAreClosedAndEveryFrameIsRateLimited) {
    RecordingOutput out;
    tn::service::BrokerSettings settings;
    settings.identityTimeoutSeconds = 3;
    settings.rateFramesPerSecond = 10;
    settings.rateBurst = 5;
    tn::service::Broker broker(out, settings);
    broker.connectionOpened(1, "silent", 0.0, Principal::localUser(1000));
    broker.connectionOpened(2, "identified", 0.0, Principal::localUser(1000));
    // Connection 2 identifies itself at 0.5 s and is spared. Connection 1 stays silent and is past
    // the 3 s limit at 3.1 s but not at 2.9 s.
    broker.frameReceived(2, Protocol::kProtocolTypeAck, 0, identity(1, "client"), 0.5);
    broker.housekeeping(2.9);
    EXPECT_TRUE(out.closed.empty());
    broker.housekeeping(3.1);
    EXPECT_EQ(out.closed, std::vector<ConnectionId>{1});

    // Subscriptions count like posts: a flood of them is limited too.
    for (int i = 0; i < 20; ++i)
        broker.frameReceived(2, Protocol::kProtocolTypeRegister, Protocol::kProtocolNotificationStatus, {},
                             3.2);
    // Of twenty frames at one instant five fit the burst, leaving about fifteen to drop. They
    // still produce a single begin frame.
    ASSERT_EQ(out.to(2, 0).size(), 1u);
    EXPECT_EQ(out.to(2, 0)[0].type, Protocol::kProtocolRateLimitBegin);
    EXPECT_GE(broker.stats().framesDropped, 14u);
}

} // namespace
