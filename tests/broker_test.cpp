// SPDX-License-Identifier: MIT
// The device service's routing rules, driven directly with frames and records: no sockets involved.
#include "tools/tndd/Broker.h"

#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnString.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Shared/Retained.h"
#include "TestEnvironment.h"
#include <TenvarDevice/Protocol.h>
#include "tools/tndd/ServiceCodes.h"

namespace {

using Networking::Protocol;
using tn::Retained;
using tn::service::ConnectionId;

struct Sent {
    ConnectionId to;
    uint32_t type;
    uint32_t notification;
    std::vector<std::byte> payload;
};

class RecordingOutput : public tn::service::BrokerOutput {
  public:
    void send(ConnectionId to, uint32_t type, uint32_t notification, std::span<const std::byte> payload) override {
        sent.push_back({to, type, notification, {payload.begin(), payload.end()}});
    }
    void close(ConnectionId which, const char*) override { closed.push_back(which); }
    // Frames of one notification that reached one connection.
    std::vector<Sent> to(ConnectionId id, uint32_t notification) const {
        std::vector<Sent> result;
        for (const Sent& s : sent)
            if (s.to == id && s.notification == notification)
                result.push_back(s);
        return result;
    }
    std::vector<Sent> sent;
    std::vector<ConnectionId> closed;
};

Retained<TnStringRef> text(const char* value) { return Retained<TnStringRef>::adopt(TnStringCreateWithCString(value)); }

std::vector<std::byte> encoded(TnTypeRef object) {
    auto data = Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(object));
    const auto* bytes = reinterpret_cast<const std::byte*>(TnDataGetBytes(data.get()));
    return {bytes, bytes + TnDataGetLength(data.get())};
}

Retained<TnTypeRef> decoded(const std::vector<std::byte>& payload) {
    auto data = Retained<TnDataRef>::adopt(
        TnDataCreateWithBytes(reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size())));
    return Retained<TnTypeRef>::adopt(TnCoderCopyDecodedObjectFromData(data.get()));
}

std::vector<std::byte> identity(uint32_t role, const char* name) {
    std::vector<std::byte> payload(2056);
    payload[0] = static_cast<std::byte>(role);
    memcpy(payload.data() + 1032, name, strlen(name));
    return payload;
}

std::vector<std::byte> deviceStatus(const char* name, const char* path) {
    auto device = Retained<TnDeviceRef>::adopt(TnDeviceCreate());
    TnDeviceSetName(device.get(), text(name).get());
    TnDeviceSetAttributeForKey(device.get(), text("DevicePath").get(), text(path).get());
    return encoded(device.get());
}

std::vector<std::byte> command(const char* name, const char* path) {
    auto cmd = Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(text(name).get()));
    if (path)
        TnDeviceCommandSetDevicePath(cmd.get(), text(path).get());
    return encoded(cmd.get());
}

int32_t responseCode(const Sent& sent) {
    Retained<TnTypeRef> object = decoded(sent.payload);
    return TnDeviceCommandResponseGetCode(
        static_cast<TnDeviceCommandResponseRef>(const_cast<void*>(__TnDynamicCastHelper(object.get(), "TnDeviceCommandResponseRef"))));
}

class Broker : public ::testing::Test {
  protected:
    static constexpr ConnectionId kDriver = 1, kClientA = 2, kClientB = 3, kIntruder = 4;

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
        post(kDriver, Protocol::kProtocolNotificationStatus, deviceStatus("Spectro", "/sim/spectro0"));
        out.sent.clear();
    }

    void open(ConnectionId id, uint32_t role, const char* name) {
        broker.connectionOpened(id, "test", m_now);
        frame(id, Protocol::kProtocolTypeAck, 0, identity(role, name));
    }
    void frame(ConnectionId from, uint32_t type, uint32_t notification, const std::vector<std::byte>& payload) {
        broker.frameReceived(from, type, notification, payload, m_now);
    }
    void post(ConnectionId from, uint32_t notification, const std::vector<std::byte>& payload) {
        frame(from, Protocol::kProtocolTypePost, notification, payload);
    }

    RecordingOutput out;
    tn::service::Broker broker{out, {}};
    double m_now = 100.0;
};

TEST_F(Broker, StatusFansOutToSubscribersButNeverBackToTheSender) {
    post(kDriver, Protocol::kProtocolNotificationStatus, deviceStatus("Spectro", "/sim/spectro0"));
    EXPECT_EQ(out.to(kClientA, Protocol::kProtocolNotificationStatus).size(), 1u);
    EXPECT_EQ(out.to(kClientB, Protocol::kProtocolNotificationStatus).size(), 1u);
    EXPECT_TRUE(out.to(kDriver, Protocol::kProtocolNotificationStatus).empty());
}

TEST_F(Broker, PollIsAnsweredFromTheCacheToThePollerOnly) {
    post(kClientA, Protocol::kProtocolNotificationCommand, command("poll", nullptr));
    ASSERT_EQ(out.to(kClientA, Protocol::kProtocolNotificationStatus).size(), 1u);
    EXPECT_TRUE(out.to(kClientB, Protocol::kProtocolNotificationStatus).empty());
    EXPECT_TRUE(out.to(kDriver, Protocol::kProtocolNotificationCommand).empty());
}

TEST_F(Broker, CommandsReachOnlyTheOwnerAndUnknownPathsGetTheServiceCode) {
    post(kClientA, Protocol::kProtocolNotificationCommand, command("Measure", "/SIM/Spectro0")); // case-insensitive
    EXPECT_EQ(out.to(kDriver, Protocol::kProtocolNotificationCommand).size(), 1u);
    EXPECT_TRUE(out.to(kClientB, Protocol::kProtocolNotificationCommand).empty());

    post(kClientA, Protocol::kProtocolNotificationCommand, command("Measure", "/sim/none"));
    auto answers = out.to(kClientA, Protocol::kProtocolNotificationResponse);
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
    const Row rows[] = {
        {"client announcing a device", kIntruder, Protocol::kProtocolNotificationStatus, deviceStatus("Fake", "/fake")},
        {"client closing a device", kIntruder, Protocol::kProtocolNotificationDeviceClose,
         {std::byte('/'), std::byte('s')}},
        {"client answering a command", kIntruder, Protocol::kProtocolNotificationResponse, {}},
    };
    for (const Row& row : rows) {
        out.sent.clear();
        const uint64_t droppedBefore = broker.stats().framesDropped;
        post(row.from, row.notification, row.payload);
        EXPECT_TRUE(out.sent.empty()) << row.what;
        EXPECT_EQ(broker.stats().framesDropped, droppedBefore + 1) << row.what;
    }
    // A second driver may not take over a path the first one owns.
    open(9, 2, "second driver");
    out.sent.clear();
    post(9, Protocol::kProtocolNotificationStatus, deviceStatus("Spectro", "/sim/spectro0"));
    EXPECT_TRUE(out.sent.empty());
}

TEST_F(Broker, LockRefusesOtherClientsAndGoesWithItsHolder) {
    post(kClientA, Protocol::kProtocolNotificationCommand, command("Lock", "/sim/spectro0"));
    ASSERT_EQ(out.to(kClientA, Protocol::kProtocolNotificationResponse).size(), 1u);
    EXPECT_EQ(responseCode(out.to(kClientA, Protocol::kProtocolNotificationResponse)[0]), 0);
    // The status now names the holder.
    auto statuses = out.to(kClientB, Protocol::kProtocolNotificationStatus);
    ASSERT_FALSE(statuses.empty());
    Retained<TnTypeRef> record = decoded(statuses.back().payload);
    EXPECT_TRUE(TnDeviceGetIsLocked(static_cast<TnDeviceRef>(const_cast<void*>(record.get()))));

    out.sent.clear();
    post(kClientB, Protocol::kProtocolNotificationCommand, command("Measure", "/sim/spectro0"));
    ASSERT_EQ(out.to(kClientB, Protocol::kProtocolNotificationResponse).size(), 1u);
    EXPECT_EQ(responseCode(out.to(kClientB, Protocol::kProtocolNotificationResponse)[0]),
              tn::service::kCodeLockedByAnotherClient);
    EXPECT_TRUE(out.to(kDriver, Protocol::kProtocolNotificationCommand).empty());

    broker.connectionClosed(kClientA);
    out.sent.clear();
    post(kClientB, Protocol::kProtocolNotificationCommand, command("Measure", "/sim/spectro0"));
    EXPECT_EQ(out.to(kDriver, Protocol::kProtocolNotificationCommand).size(), 1u);
}

TEST_F(Broker, OnlyTheHolderMayUnlock) {
    post(kClientA, Protocol::kProtocolNotificationCommand, command("Lock", "/sim/spectro0"));
    out.sent.clear();
    post(kClientB, Protocol::kProtocolNotificationCommand, command("Unlock", "/sim/spectro0"));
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
    auto response = Retained<TnDeviceCommandResponseRef>::adopt(
        TnDeviceCommandResponseCreate(static_cast<TnDeviceCommandRef>(const_cast<void*>(first.get()))));
    post(kDriver, Protocol::kProtocolNotificationResponse, encoded(response.get()));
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
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(closes[0].payload.data()), closes[0].payload.size()),
              "/sim/spectro0");
    EXPECT_EQ(broker.stats().devices, 0u);
}

TEST_F(Broker, RateLimitBeginsOverTheBucketAndEndsOnceRefilled) {
    RecordingOutput limitedOut;
    tn::service::Broker limited(limitedOut, {10.0, 5.0});
    limited.connectionOpened(1, "test", 0.0);
    for (int i = 0; i < 8; ++i)
        limited.frameReceived(1, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage, {}, 0.0);
    ASSERT_EQ(limitedOut.to(1, 0).size(), 1u);
    EXPECT_EQ(limitedOut.to(1, 0)[0].type, Protocol::kProtocolRateLimitBegin);
    EXPECT_TRUE(limited.tick(0.01));
    EXPECT_FALSE(limited.tick(2.0));
    ASSERT_EQ(limitedOut.to(1, 0).size(), 2u);
    EXPECT_EQ(limitedOut.to(1, 0)[1].type, Protocol::kProtocolRateLimitEnd);

    // A connection that leaves while limited is limited no more, and is never sent the end.
    limited.connectionOpened(2, "test", 2.0);
    for (int i = 0; i < 8; ++i)
        limited.frameReceived(2, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage, {}, 2.0);
    EXPECT_TRUE(limited.tick(2.01));
    limited.connectionClosed(2);
    EXPECT_FALSE(limited.tick(2.02));
    EXPECT_FALSE(limited.tick(10.0));
    EXPECT_EQ(limitedOut.to(2, 0).size(), 1u);
}

} // namespace
