// SPDX-License-Identifier: MIT
// The device service over real sockets: garbage, rate limits, locks and crashed drivers, with raw
// protocol clients next to the simulated driver.
#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/NotificationCenter.h>
#include <TenvarDevice/Protocol.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnDeviceConstants.h>
#include <TenvarDevice/TnString.h>
#include "RawClient.h"
#include "ServiceProcess.h"
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "TestEnvironment.h"
#include "tools/ServiceVocabulary.h"
#include "tools/tndd/Frames.h"

namespace {

using Networking::Protocol;
using tn::Retained;
using tn::test::Frame;
using tn::test::RawClient;
using namespace std::chrono_literals;

// Takes over the reference that the create call returns. The result is a temporary in calls such
// as text(name).get(), so the raw pointer is good only until the end of that statement.
Retained<TnStringRef> text(const char* value) {
    return Retained<TnStringRef>::adopt(TnStringCreateWithCString(value));
}

// The bytes are copied into the vector because data releases its buffer when this function
// returns.
std::vector<std::byte> encoded(TnTypeRef object) {
    auto data = Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(object));
    const auto* bytes = reinterpret_cast<const std::byte*>(TnDataGetBytes(data.get()));
    return {bytes, bytes + TnDataGetLength(data.get())};
}

// Builds the payload of a command frame: the encoded command object with its target device path
// inside, which the service must decode to find the device.
std::vector<std::byte> command(const char* name, const char* path) {
    auto cmd = Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(text(name).get()));
    TnDeviceCommandSetDevicePath(cmd.get(), text(path).get());
    return encoded(cmd.get());
}

// Reverses encoded() for a response frame: wraps the payload in a data object, decodes it and
// reads the code while object still holds the decoded response.
int responseCode(const Frame& frame) {
    auto data = Retained<TnDataRef>::adopt(TnDataCreateWithBytes(
        reinterpret_cast<const uint8_t*>(frame.payload.data()), static_cast<uint32_t>(frame.payload.size())));
    auto object = Retained<TnTypeRef>::adopt(TnCoderCopyDecodedObjectFromData(data.get()));
    return TnDeviceCommandResponseGetCode(tn::dynamicCast<TnDeviceCommandResponseRef>(object.get()));
}

// gtest builds a new fixture for each test, so a lock, device or cut connection from one test
// cannot reach the next.
class Service : public ::testing::Test {
  protected:
    // A port of 0 means the service did not come up. A fatal failure here keeps the test body from
    // running.
    void SetUp() override { ASSERT_NE(m_service.port(), 0); }

    // A client subscribed to the device notifications, with the simulated spectro announced.
    void startSim(RawClient& watcher) {
        // Identifying and registering come before the simulator starts; otherwise its status post
        // could go out before this client is subscribed and the wait below would run out.
        ASSERT_TRUE(watcher.identify(1, "watcher"));
        for (uint32_t n : {Protocol::kProtocolNotificationStatus, Protocol::kProtocolNotificationDeviceClose,
                           Protocol::kProtocolNotificationResponse})
            ASSERT_TRUE(watcher.send(Protocol::kProtocolTypeRegister, n));
        ASSERT_TRUE(m_sim.start(std::string(TN_BUILD_DIR) + "/tools/tnd-sim",
                                {"--port", std::to_string(m_service.port()), "--measure-seconds", "0"}));
        // Waiting for the first status post ensures that the device is attached before a test
        // locks, measures or kills it.
        ASSERT_TRUE(
            watcher.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus, 5000ms));
    }

    // Declared before m_sim and so destroyed after it: the simulator object goes first, while the
    // service object still exists.
    tn::test::ServiceProcess m_service;
    tn::test::ChildProcess m_sim;
};

TEST_F(Service, AGarbageSenderIsCutOffWhileOthersKeepWorking) {
    RawClient garbage(m_service.port());
    ASSERT_TRUE(garbage.connected());
    // sizeof counts the terminating zero, so each send carries 28 bytes: 27 of text and the zero.
    const char junk[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // The deadline bounds the loop when the service never hangs up; the expectation after the loop
    // then fails.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!garbage.closedByPeer() && std::chrono::steady_clock::now() < deadline) {
        // The result is ignored because a send may fail once the service has closed the
        // connection, which is the outcome wanted here.
        garbage.sendBytes(junk, sizeof junk);
        (void)garbage.read(50ms);
    }
    EXPECT_TRUE(garbage.closedByPeer());

    // A new connection after the cut shows that the service still accepts clients, takes a driver
    // and passes on its status; the checks are inside startSim.
    RawClient watcher(m_service.port());
    startSim(watcher);
}

TEST_F(Service, AKilledDriverClosesItsDevicesWithinASecond) {
    RawClient watcher(m_service.port());
    startSim(watcher);
    // SIGKILL cannot be caught, so the driver has no chance to announce the close itself and the
    // service has to notice the loss.
    m_sim.kill9();
    const auto start = std::chrono::steady_clock::now();
    // The wait is twice the allowed second, so a close after 1.5 s still arrives and fails the
    // time check instead of looking like a missing frame.
    auto close =
        watcher.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationDeviceClose, 2000ms);
    ASSERT_TRUE(close);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    // The payload is the bare path without a terminating zero, so the string is built from pointer
    // and length; an extra byte would make the comparison fail.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(close->payload.data()), close->payload.size()),
              "/sim/spectro1");
}

TEST_F(Service, LocksRefuseOtherClientsAndGoWhenTheHolderDisconnects) {
    RawClient holder(m_service.port()), other(m_service.port());
    startSim(holder);
    ASSERT_TRUE(other.identify(1, "other"));
    // The second client needs only the responses, to see its own refusals and answers; the device
    // is already attached by now.
    ASSERT_TRUE(other.send(Protocol::kProtocolTypeRegister, Protocol::kProtocolNotificationResponse));

    ASSERT_TRUE(holder.send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                            command(tn::service::kCommandLock, "/sim/spectro1")));
    // The two connections have no order between them, so the lock must be confirmed before the
    // other client sends, or its Measure could arrive first.
    auto locked = holder.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse);
    ASSERT_TRUE(locked);
    EXPECT_EQ(responseCode(*locked), 0);

    ASSERT_TRUE(other.send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                           command("Measure", "/sim/spectro1")));
    auto refused = other.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse);
    ASSERT_TRUE(refused);
    EXPECT_EQ(responseCode(*refused), tn::service::kCodeLockedByAnotherClient);

    holder.close();
    // Once the holder is gone the command reaches the driver, which answers it (not calibrated).
    bool answeredByDriver = false;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // The service learns of the closed connection in its own time, so the first tries may still be
    // refused. Each round sends one command and waits for one response before trying again.
    while (!answeredByDriver && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(other.send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                               command("Measure", "/sim/spectro1")));
        auto answer = other.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse);
        // A missing answer counts as no success, and the && keeps responseCode from reading an
        // empty optional. Any code other than the lock refusal ends the loop, even an error from
        // the driver.
        answeredByDriver = answer && responseCode(*answer) != tn::service::kCodeLockedByAnotherClient;
    }
    EXPECT_TRUE(answeredByDriver);
}

// Large records come in many reads, the last of which may carry the start of the next frame: each
// reaches the subscribers byte for byte, whatever the pieces it was sent in.
TEST_F(Service, LargeFramesSentInPiecesArriveWhole) {
    RawClient watcher(m_service.port());
    ASSERT_TRUE(watcher.identify(NotificationCenter::kRoleClient, "watcher"));
    ASSERT_TRUE(watcher.send(Protocol::kProtocolTypeRegister, Protocol::kProtocolNotificationStatus));
    RawClient driver(m_service.port());
    ASSERT_TRUE(driver.identify(NotificationCenter::kRoleDevice, "driver"));

    // Builds an encoded device record whose size is set by the Blob attribute. The path is the
    // same each time, so the records differ only in blob length and fill letter.
    auto status = [](size_t blobLength, char fill) {
        auto device = Retained<TnDeviceRef>::adopt(TnDeviceCreate());
        TnDeviceSetAttributeForKey(device.get(), kTnDeviceAttributePath, text("/test/large").get());
        TnDeviceSetAttributeForKey(device.get(), text("Blob").get(),
                                   text(std::string(blobLength, fill).c_str()).get());
        return encoded(device.get());
    };
    struct Case {
        size_t blobLength;
        // The pieces must add up to less than both frames together, since the remainder is an
        // unsigned subtraction. The second case sends 200 + 71680 + 1 = 71881 bytes before the
        // rest.
        std::vector<size_t> pieces; // lengths of the first pieces; the rest and the next frame go last
    };
    const Case cases[] = {
        {100 * 1024, {10}},                        // header split
        {300 * 1024, {200, 70 * 1024, 1}},         // the rest in reads larger than the stack chunk
        {700 * 1024, {64 * 1024 + 3, 100 * 1024}}, // more than one direct read holds
    };
    // Goes up for each record, a and b for the first case up to e and f for the third, so a
    // payload left over from an earlier record cannot compare equal.
    char fill = 'a';
    for (const Case& c : cases) {
        SCOPED_TRACE("blob of " + std::to_string(c.blobLength) + " bytes");
        const std::vector<std::byte> large = status(c.blobLength, fill++);
        const std::vector<std::byte> small = status(10, fill++);
        std::vector<std::byte> bytes = tn::service::encodeFrame(
            Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus, 1, large);
        const auto next = tn::service::encodeFrame(Protocol::kProtocolTypePost,
                                                   Protocol::kProtocolNotificationStatus, 1, small);
        // Joining the frames makes the last send carry the tail of the large one and the whole
        // small one, so the reader must keep what follows a frame end.
        bytes.insert(bytes.end(), next.begin(), next.end());
        size_t sent = 0;
        for (size_t piece : c.pieces) {
            ASSERT_TRUE(driver.sendBytes(bytes.data() + sent, piece));
            sent += piece;
            // TCP keeps no send boundaries; the pause gives the service time to read each piece
            // before the next could merge with it.
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(driver.sendBytes(bytes.data() + sent, bytes.size() - sent));
        for (const auto* expected : {&large, &small}) {
            auto frame =
                watcher.readUntil(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus, 5000ms);
            ASSERT_TRUE(frame);
            // Compared inside EXPECT_TRUE so that a mismatch prints two sizes rather than hundreds
            // of thousands of bytes.
            EXPECT_TRUE(frame->payload == *expected)
                << frame->payload.size() << " bytes for " << expected->size();
        }
    }
}

TEST(ServiceRateLimit, AFloodingConnectionIsLimitedThenReleased) {
    char path[] = "/tmp/tndd-rate-XXXXXX.plist";
    // mkstemps fills in the X characters in place, so path must be a writable array; 6 is the
    // length of the ".plist" suffix it leaves alone.
    const int fd = mkstemps(path, 6);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the service starts and reads it.
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>TndRateFramesPerSecond</key><integer>200</integer>"
                           "<key>TndRateBurst</key><integer>50</integer></dict></plist>\n";
    tn::test::ServiceProcess service({"--config", path});
    ASSERT_NE(service.port(), 0);
    RawClient flooder(service.port());
    ASSERT_TRUE(flooder.identify(1, "flooder"));
    // With a burst of 50 and 200 frames per second, these 200 frames would need about 0.75 s to
    // stay within the limit; sent back to back they exceed it.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(flooder.send(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage));
    // The flooder registered for no notification, so plain reads suffice: the first frame must be
    // the start of the limit and the next its end.
    auto begin = flooder.read();
    ASSERT_TRUE(begin);
    EXPECT_EQ(begin->type, Protocol::kProtocolRateLimitBegin);
    auto end = flooder.read(3000ms);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->type, Protocol::kProtocolRateLimitEnd);
    unlink(path);
}

} // namespace
