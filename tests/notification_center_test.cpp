// SPDX-License-Identifier: MIT
// The notification center against a real service-side peer: the exact frames on the wire, delivery
// on the owner's run loop, rate limiting, renewal, bad input and the recording of received bytes.
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sys/stat.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <TenvarDevice/Muxer.h>
#include <TenvarDevice/NotificationCenter.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnLog.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Platform.h"
#include "Shared/TnCast.h"
#include "Shared/TnLogInternal.h"
#include "TestEnvironment.h"
#include "WindowsTCP/ReceivedBytesRecording.h"
#include "support/LoopThread.h"
#include "support/TcpPeer.h"

using Networking::Muxer;
using Networking::Ref;
using tn::test::Bytes;
using tn::test::LoopThread;
using tn::test::TcpConnection;
using tn::test::TcpListener;
using tn::test::waitFor;

namespace {

Bytes text(const std::string& characters) {
    return Bytes(characters.begin(), characters.end());
}

void pushBigEndian32(Bytes& out, uint32_t value) {
    // Shifts of 24, 16, 8 and 0 put the highest byte first, so 4242, which is 0x1092, is written
    // as 00 00 10 92.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// A format-3 frame as the service writes it, built from the header layout.
Bytes serviceFrame(uint32_t type, uint32_t notification, const Bytes& payload = {}) {
    Bytes frame;
    pushBigEndian32(frame, 0xFFFFFFFF);
    // The length word counts the whole frame, its 32 header bytes included: a payload of "status!"
    // gives 32 + 7 = 39.
    pushBigEndian32(frame, static_cast<uint32_t>(32 + payload.size()));
    pushBigEndian32(frame, 3);
    pushBigEndian32(frame, 4242);
    pushBigEndian32(frame, type);
    pushBigEndian32(frame, notification);
    // The last two header words are the high and low halves of one 64-bit send time, which
    // parseWire joins again for frames going the other way.
    pushBigEndian32(frame, 0);
    pushBigEndian32(frame, 0x5F000000);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// A frame the center wrote, read field by field.
struct WireFrame {
    // total is the length the header claims, header included. parseWire checks it against the
    // number of bytes that really arrived.
    uint32_t total, format, processID, type, notification;
    uint64_t sendTime;
    Bytes payload;
};

WireFrame parseWire(const Bytes& bytes) {
    // EXPECT is used because gtest's ASSERT macros only work in functions returning void. The
    // fields are read at fixed offsets, so callers must pass a complete frame of at least 32
    // bytes.
    EXPECT_GE(bytes.size(), 32u);
    EXPECT_EQ(tn::test::bigEndian32(bytes.data()), 0xFFFFFFFFu);
    WireFrame frame{tn::test::bigEndian32(&bytes[4]),
                    tn::test::bigEndian32(&bytes[8]),
                    tn::test::bigEndian32(&bytes[12]),
                    tn::test::bigEndian32(&bytes[16]),
                    tn::test::bigEndian32(&bytes[20]),
                    (uint64_t(tn::test::bigEndian32(&bytes[24])) << 32) | tn::test::bigEndian32(&bytes[28]),
                    Bytes(bytes.begin() + 32, bytes.end())};
    EXPECT_EQ(frame.total, bytes.size());
    EXPECT_EQ(frame.format, 3u);
    // The center runs inside the test process, so the sender it writes into the header must be
    // this process.
    EXPECT_EQ(frame.processID, static_cast<uint32_t>(getpid()));
    return frame;
}

// Reads the next frame and checks its type and notification; returns its payload.
Bytes expectFrame(TcpConnection& peer, uint32_t type, uint32_t notification) {
    auto bytes = peer.readFrame();
    EXPECT_TRUE(bytes) << "no frame of type " << type;
    // A missing frame has already been recorded as a failure above. The empty result only keeps
    // the test going, so an empty payload alone does not prove that a frame came.
    if (!bytes)
        return {};
    const WireFrame frame = parseWire(*bytes);
    EXPECT_EQ(frame.type, type);
    EXPECT_EQ(frame.notification, notification);
    return frame.payload;
}

// One observer callback as the test saw it. The callbacks fill in the first four fields; record()
// sets the two thread flags, so the values passed for them are placeholders.
struct Delivery {
    void* observer;
    std::string name;
    Bytes bytes;
    bool decoded; // a deserialised callback; bytes then hold the decoded number's value, if any
    bool onLoopThread;
    bool onMuxerThread;
};

// Owns the run loop, the service side and the centers of one test; records every delivery.
class NotificationCenterTest : public testing::Test {
  protected:
    void TearDown() override {
        for (NotificationCenter* center : m_centers) {
            // The centers hold this fixture as their callback context, and its members are
            // destroyed soon after TearDown returns. Each center is therefore disconnected and
            // released first, and the wait below holds the fixture until the muxer's pool is
            // empty.
            center->forceDisconnect();
            center->release();
        }
        m_centers.clear();
        EXPECT_TRUE(waitFor([] { return Muxer::instance().poolSize() == 0; }));
    }

    NotificationCenter* makeCenter(const char* uniqueID = "center-unique-id") {
        auto* center = new NotificationCenter(uniqueID, m_loop.loop(), &onConnect, &onDisconnect, this);
        // The fixture keeps the reference made by new and releases it in TearDown, so a test must
        // not release a center it got here.
        m_centers.push_back(center);
        return center;
    }
    // Connects the center and accepts its connection on the service side.
    TcpConnection connect(NotificationCenter* center) {
        // Connecting and accepting in one step pairs the returned peer with this center. A test
        // with two centers calls this once for each, in turn, so the two peers cannot be mixed up
        // on the shared listener.
        EXPECT_TRUE(center->connect("127.0.0.1", m_listener.port()));
        TcpConnection peer = m_listener.accept();
        EXPECT_TRUE(peer);
        return peer;
    }

    static void onConnect(NotificationCenter*, void* context, int connected) {
        auto* self = static_cast<NotificationCenterTest*>(context);
        std::lock_guard hold(self->m_lock);
        (connected ? self->m_connected : self->m_failed)++;
    }
    static void onDisconnect(NotificationCenter*, void* context) {
        auto* self = static_cast<NotificationCenterTest*>(context);
        std::lock_guard hold(self->m_lock);
        self->m_disconnected++;
    }
    static void onRaw(NotificationCenter*, void* observer, const char* name, const void* bytes, int length) {
        const auto* first = static_cast<const uint8_t*>(bytes);
        // Observer callbacks get no context, and the observer pointer is just an identity, so the
        // fixture is found through s_current. The bytes are copied here, which lets the checks run
        // after the callback has returned.
        s_current->record({observer, name, Bytes(first, first + length), false, false, false});
    }
    // Records what was decoded: a number as its value, a device record as "device:" and its name.
    static void onDecoded(NotificationCenter*, void* observer, const char* name, TnTypeRef object) {
        // The value stays empty when no object came. An object of another type becomes "other", so
        // a failed decode can be told apart from an unexpected type.
        Bytes value;
        if (object && TnGetTypeID(object) == TnNumberGetTypeID())
            value = text(std::to_string(TnNumberGetInt32(tn::as<TnNumberRef>(object))));
        else if (object && TnGetTypeID(object) == TnDeviceGetTypeID())
            value = text(std::string("device:") +
                         TnStringGetCString(TnDeviceGetName(tn::as<TnDeviceRef>(object))));
        else if (object)
            value = text("other");
        s_current->record({observer, name, value, true, false, false});
    }
    void record(Delivery delivery) {
        // Both thread checks must run inside the callback, on the thread that delivers, since the
        // test thread that later reads the record could not find this out.
        delivery.onLoopThread = std::this_thread::get_id() == m_loop.threadID();
        delivery.onMuxerThread = Muxer::instance().isMuxerThread();
        std::lock_guard hold(m_lock);
        m_deliveries.push_back(std::move(delivery));
    }
    // Returns a copy made under the lock, so a test can walk the list while further deliveries are
    // still being added.
    std::vector<Delivery> deliveries() {
        std::lock_guard hold(m_lock);
        return m_deliveries;
    }
    size_t deliveryCount() {
        std::lock_guard hold(m_lock);
        return m_deliveries.size();
    }
    // The counter is taken by reference so that it is read after the lock is held. Passed by
    // value, it would be read at the call, before the lock.
    int counter(const int& value) {
        std::lock_guard hold(m_lock);
        return value;
    }

    // gtest builds a new fixture for each test, so the pointer is set again here, before the test
    // body can create a center whose callbacks use it.
    void SetUp() override { s_current = this; }
    static inline NotificationCenterTest* s_current = nullptr;

    // Members are destroyed in reverse order, so the lock, the deliveries and the counters
    // declared ahead of m_loop outlive the run loop whose callbacks write to them.
    std::mutex m_lock;
    std::vector<Delivery> m_deliveries;
    int m_connected = 0, m_failed = 0, m_disconnected = 0;
    LoopThread m_loop;
    TcpListener m_listener;
    std::vector<NotificationCenter*> m_centers;
    // Only the addresses of these are used, as distinct observer identities; their values are
    // never read.
    int m_a = 0, m_b = 0, m_c = 0;
};

TEST_F(NotificationCenterTest, IdentityAndRegistrationsQueuedBeforeConnectGoOutInOrder) {
    NotificationCenter* center = makeCenter("center-unique-id");
    const double before = TenvarDevice::GetSeconds();
    // These four calls are made with no connection yet and must still succeed. Their frames are
    // then expected in call order once the service side accepts: the identity first, then three
    // registrations.
    ASSERT_TRUE(center->RegisterAsClient("Colour App"));
    ASSERT_TRUE(center->AddObserver(&m_a, "DeviceStatus", &onRaw, 0));
    // The different case and the last argument of 1 make no difference on the wire: this
    // registration is expected as the same type 2 frame for notification 2 as the one before it.
    ASSERT_TRUE(center->AddObserver(&m_b, "devicestatus", &onRaw, 1));
    ASSERT_TRUE(center->AddDeserializedObserver(&m_c, "DeviceControlResponse", &onDecoded, 0));
    TcpConnection peer = connect(center);

    auto identity = peer.readFrame();
    ASSERT_TRUE(identity);
    const WireFrame frame = parseWire(*identity);
    // The identity payload is 2056 bytes: a role word, a process ID word and two text fields of
    // 1024 bytes each, at offsets 8 and 1032 (8 + 1024 + 1024 = 2056).
    EXPECT_EQ(frame.total, 32u + 2056u);
    EXPECT_EQ(frame.type, 1u);
    EXPECT_EQ(frame.notification, 0u);
    // The lower bound leaves a second of slack: if before is 100.9 it is cut to 100, and a send
    // time of 99 still passes. The upper bound has none.
    EXPECT_GE(frame.sendTime + 1, static_cast<uint64_t>(before));
    EXPECT_LE(frame.sendTime, static_cast<uint64_t>(TenvarDevice::GetSeconds()));
    Bytes expected(2056, 0);
    const uint32_t pid = static_cast<uint32_t>(getpid());
    expected[0] = 1; // client, little-endian
    // Unlike the big-endian header, the payload words are little-endian: a process ID of 0x1092 is
    // stored as 92 10 00 00.
    for (int i = 0; i < 4; ++i)
        expected[4 + i] = static_cast<uint8_t>(pid >> (8 * i));
    const std::string uniqueID = "center-unique-id";
    const std::string source = "Colour App";
    std::copy(uniqueID.begin(), uniqueID.end(), expected.begin() + 8);
    std::copy(source.begin(), source.end(), expected.begin() + 1032);
    // Comparing all 2056 bytes also checks that the unused rest of both text fields is zero.
    EXPECT_EQ(frame.payload, expected);

    EXPECT_TRUE(expectFrame(peer, 2, 2).empty());
    EXPECT_TRUE(expectFrame(peer, 2, 2).empty());
    EXPECT_TRUE(expectFrame(peer, 2, 4).empty());
    ASSERT_TRUE(waitFor([&] { return counter(m_connected) == 1; }));
}

TEST_F(NotificationCenterTest, PostsReachTheirObserversOnTheOwnersRunLoop) {
    NotificationCenter* center = makeCenter();
    ASSERT_TRUE(center->AddObserver(&m_a, "DeviceStatus", &onRaw, 0));
    ASSERT_TRUE(center->AddObserver(&m_b, "DeviceStatus", &onRaw, 0));
    TcpConnection peer = connect(center);
    expectFrame(peer, 2, 2);
    expectFrame(peer, 2, 2);

    // A post for nobody, and frames that only travel towards the service, are dropped.
    Bytes arrivals = serviceFrame(4, 3, text("nobody listens"));
    // These frames carry notification 2, which has two observers, so a wrongly accepted type would
    // show up as extra deliveries. Everything goes out in one send with the real post last, so the
    // dropped frames are already behind it when its deliveries come.
    for (uint32_t type : {0u, 1u, 2u, 3u}) {
        const Bytes frame = serviceFrame(type, 2, text("not a post"));
        arrivals.insert(arrivals.end(), frame.begin(), frame.end());
    }
    const Bytes status = serviceFrame(4, 2, text("status!"));
    arrivals.insert(arrivals.end(), status.begin(), status.end());
    ASSERT_TRUE(peer.sendAll(arrivals));
    // One post makes two deliveries, one for each observer of the notification.
    ASSERT_TRUE(waitFor([&] { return deliveryCount() == 2; }));

    ASSERT_TRUE(center->RemoveObserver(&m_a, "DeviceStatus"));
    EXPECT_TRUE(expectFrame(peer, 3, 2).empty());
    // m_c was never registered. The call still reports success and a type 3 frame still goes out,
    // while the registration of m_b stays in place, as the next post shows.
    ASSERT_TRUE(center->RemoveObserver(&m_c, "DeviceStatus")) << "no entry: still sent";
    expectFrame(peer, 3, 2);
    ASSERT_TRUE(peer.sendAll(serviceFrame(4, 2, text("after"))));
    ASSERT_TRUE(waitFor([&] { return deliveryCount() == 3; }));

    const auto all = deliveries();
    ASSERT_EQ(all.size(), 3u);
    // The observers of one frame are called in the order they were added: m_a, then m_b. After m_a
    // is removed, the third delivery goes to m_b alone.
    EXPECT_EQ(all[0].observer, &m_a);
    EXPECT_EQ(all[1].observer, &m_b);
    EXPECT_EQ(all[2].observer, &m_b);
    EXPECT_EQ(all[0].bytes, text("status!"));
    EXPECT_EQ(all[2].bytes, text("after"));
    for (const Delivery& delivery : all) {
        EXPECT_EQ(delivery.name, "DeviceStatus");
        EXPECT_TRUE(delivery.onLoopThread);
        EXPECT_FALSE(delivery.onMuxerThread);
    }

    ASSERT_TRUE(center->PostNotification("DeviceControl", "cmd", 3));
    EXPECT_EQ(expectFrame(peer, 4, 1), text("cmd"));
}

TEST_F(NotificationCenterTest, DeserialisedObserversGetTheDecodedObjectOrNone) {
    NotificationCenter* center = makeCenter();
    // The decoding observer is added first, so each frame gives a pair of deliveries: an even
    // index for the decoded object and the odd index after it for the raw bytes.
    ASSERT_TRUE(center->AddDeserializedObserver(&m_c, "DeviceControlResponse", &onDecoded, 0));
    ASSERT_TRUE(center->AddObserver(&m_a, "DeviceControlResponse", &onRaw, 0));
    TcpConnection peer = connect(center);
    // A decoding observer registers with the same frame as a raw one, so the service cannot tell
    // the two apart; decoding is done on the receiving side.
    expectFrame(peer, 2, 4);
    expectFrame(peer, 2, 4);

    TnNumberRef number = TnNumberCreateWithInt32(1234);
    TnDataRef encoded = TnCoderCopyEncodedDataWithRootObject(number);
    ASSERT_NE(encoded, nullptr);
    const auto* first = static_cast<const uint8_t*>(TnDataGetBytes(encoded));
    // The payload is copied out before the encoded data is released, because the pointer from
    // TnDataGetBytes belongs to that object.
    const Bytes payload(first, first + TnDataGetLength(encoded));
    TnRelease(encoded);
    TnRelease(number);
    TnDeviceRef device = TnDeviceCreate();
    TnStringRef deviceName = TnStringCreateWithCString("Spectro One");
    TnDeviceSetName(device, deviceName);
    TnDataRef encodedDevice = TnCoderCopyEncodedDataWithRootObject(device);
    ASSERT_NE(encodedDevice, nullptr);
    const auto* deviceBytes = static_cast<const uint8_t*>(TnDataGetBytes(encodedDevice));
    const Bytes devicePayload(deviceBytes, deviceBytes + TnDataGetLength(encodedDevice));
    TnRelease(encodedDevice);
    TnRelease(deviceName);
    TnRelease(device);

    ASSERT_TRUE(peer.sendAll(serviceFrame(4, 4, payload)));
    ASSERT_TRUE(peer.sendAll(serviceFrame(4, 4, text("not a coder stream"))));
    ASSERT_TRUE(peer.sendAll(serviceFrame(4, 4, devicePayload)));
    // Three frames for two observers make six deliveries, including the pair for the payload that
    // cannot be decoded.
    ASSERT_TRUE(waitFor([&] { return deliveryCount() == 6; }));
    const auto all = deliveries();
    EXPECT_TRUE(all[0].decoded);
    EXPECT_EQ(all[0].bytes, text("1234"));
    EXPECT_EQ(all[1].bytes, payload) << "raw observers get the bytes";
    EXPECT_TRUE(all[2].decoded);
    EXPECT_TRUE(all[2].bytes.empty()) << "an undecodable payload reaches deserialised observers as none";
    EXPECT_EQ(all[3].bytes, text("not a coder stream"));
    EXPECT_EQ(all[4].bytes, text("device:Spectro One"));
    EXPECT_EQ(all[5].bytes, devicePayload);
}

struct NameCase {
    const char* name;
    int constant;
};

class NotificationNames : public testing::TestWithParam<NameCase> {};

TEST_P(NotificationNames, MatchIgnoringCase) {
    EXPECT_EQ(NotificationCenter::notifNameToConstant(GetParam().name), GetParam().constant);
}

// "DeviceStatu" is one letter short of a known name and must give 0, so a mere prefix does not
// match. The empty and null names also give 0 and do not crash.
INSTANTIATE_TEST_SUITE_P(NotificationCenter, NotificationNames,
                         testing::Values(NameCase{"DeviceControl", 1}, NameCase{"devicestatus", 2},
                                         NameCase{"TNOSMESSAGE", 3}, NameCase{"DeviceControlResponse", 4},
                                         NameCase{"DeviceClose", 5}, NameCase{"DeviceStatu", 0},
                                         NameCase{"", 0}, NameCase{nullptr, 0}));

// The instantiation prefix makes the parameterised suite "NotificationCenter/NotificationNames",
// so this plain test lands in a suite of its own, and gtest does not see two fixtures under one
// name.
TEST(NotificationNames, ConstantsMapBackToNames) {
    EXPECT_STREQ(NotificationCenter::notifConstantToName(3), "TnOSMessage");
    // Known constants run from 1 to 5. Values on either side give an empty string and not null,
    // which EXPECT_STREQ would treat as different.
    EXPECT_STREQ(NotificationCenter::notifConstantToName(0), "");
    EXPECT_STREQ(NotificationCenter::notifConstantToName(6), "");
    EXPECT_STREQ(NotificationCenter::notifConstantToName(-1), "");
}

TEST_F(NotificationCenterTest, UnknownNamesAreRefusedLocally) {
    NotificationCenter* center = makeCenter();
    TcpConnection peer = connect(center);
    EXPECT_FALSE(center->AddObserver(&m_a, "NoSuchNotification", &onRaw, 0));
    EXPECT_FALSE(center->AddDeserializedObserver(&m_a, "", &onDecoded, 0));
    EXPECT_FALSE(center->RemoveObserver(&m_a, nullptr));
    EXPECT_FALSE(center->PostNotification("DeviceStatu", "x", 1));
    EXPECT_FALSE(center->PostNotificationType(7, "DeviceStatus", "x", 1)) << "the peer would drop the stream";
    EXPECT_FALSE(center->PostNotification("DeviceStatus", nullptr, 5));
    EXPECT_EQ(center->observerCount(), 0u);
    // A valid post serves as a marker. Had one of the refused calls above sent something, the peer
    // would read that frame first and the check below would fail.
    ASSERT_TRUE(center->PostNotification("DeviceClose", "/dev/x", 6));
    EXPECT_EQ(expectFrame(peer, 4, 5), text("/dev/x")) << "nothing was sent before it";
}

// Every thread numbers its posts; the service side must see every frame whole and each thread's
// frames in order.
TEST_F(NotificationCenterTest, PostsFromEightThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kPosts = 10000;
    NotificationCenter* center = makeCenter();
    TcpConnection peer = connect(center);
    ASSERT_TRUE(waitFor([&] { return counter(m_connected) == 1; }));

    std::vector<std::thread> posters;
    // The posting threads only count their failures; the test thread checks the total once they
    // have been joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                // 100 bytes: thread, sequence, then filler derived from both.
                char payload[100];
                // Thread 3, post 42 starts with "3:000042:", which is nine characters, so the
                // filler begins at index 9 and overwrites the terminator. The payload is no C
                // string and is sent by its size.
                snprintf(payload, sizeof payload, "%d:%06d:", t, i);
                for (size_t k = strlen(payload); k < sizeof payload; ++k)
                    payload[k] = static_cast<char>('a' + (t + i + k) % 26);
                // Filler depends on thread, post and position: for thread 3, post 42, index 9 it
                // is (3 + 42 + 9) % 26 = 2, the letter c. Bytes mixed in from another post would
                // break the pattern.
                if (!center->PostNotification("DeviceStatus", payload, sizeof payload))
                    failures++;
            }
        });
    std::vector<int> next(kThreads, 0);
    int frames = 0;
    // Frames are read while the threads are still posting, so the service side drains the 80000
    // frames of 132 bytes as they come instead of letting them pile up until the join.
    for (; frames < kThreads * kPosts; ++frames) {
        auto bytes = peer.readFrame();
        ASSERT_TRUE(bytes) << "after " << frames << " frames";
        ASSERT_EQ(bytes->size(), 132u);
        ASSERT_EQ(tn::test::bigEndian32(&(*bytes)[16]), 4u);
        ASSERT_EQ(tn::test::bigEndian32(&(*bytes)[20]), 2u);
        const std::string payload(bytes->begin() + 32, bytes->end());
        // The thread number is read as a single digit, which limits kThreads to 10. The six-digit
        // post number follows the colon, from index 2.
        const int t = payload[0] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << payload;
        const int i = std::stoi(payload.substr(2, 6));
        // next holds the post number expected from each thread. Threads may be interleaved in any
        // order, but a lost, repeated or overtaking post breaks its own thread's count.
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
        next[t]++;
        for (size_t k = 9; k < payload.size(); ++k)
            ASSERT_EQ(payload[k], static_cast<char>('a' + (t + i + k) % 26)) << "torn frame";
    }
    for (auto& poster : posters)
        poster.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(frames, kThreads * kPosts);
}

// Counts the lines of log output written to stderr while it lives.
class StderrCapture {
  public:
    StderrCapture() {
        // The log switch and level are global to the process, so both are saved before they are
        // changed, and finish() puts them back.
        m_enabled = tn::g_logEnabled;
        m_level = TnLogGetLevel();
        tn::g_logEnabled = true;
        TnLogSetLevel(kTnLogLevelInfo);
        testing::internal::CaptureStderr();
    }
    ~StderrCapture() { finish(); }
    std::string finish() {
        // A gtest capture can be collected only once, so the text is kept and later calls return
        // it. The destructor also comes through here, which restores the log settings when an
        // assertion leaves the test early.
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

size_t occurrences(const std::string& haystack, const std::string& needle) {
    size_t count = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++count;
    return count;
}

TEST_F(NotificationCenterTest, RateLimitingRefusesSendsAndLogsOncePerPeriod) {
    NotificationCenter* center = makeCenter();
    ASSERT_TRUE(center->AddObserver(&m_a, "DeviceStatus", &onRaw, 0));
    TcpConnection peer = connect(center);
    expectFrame(peer, 2, 2);

    StderrCapture capture;
    // The probe shows whether log lines reach stderr at all. Without it, a build that logs
    // elsewhere would fail the counts at the end instead of skipping them.
    TnLogInfo("probe line\n");
    // A type 5 frame begins rate limiting and a type 6 frame ends it. Both only take effect when
    // the center has read them, hence the waits on isRateLimited().
    ASSERT_TRUE(peer.sendAll(serviceFrame(5, 0)));
    ASSERT_TRUE(waitFor([&] { return center->isRateLimited(); }));
    EXPECT_FALSE(center->PostNotification("DeviceStatus", "a", 1));
    EXPECT_FALSE(center->PostNotification("DeviceStatus", "b", 1));
    EXPECT_FALSE(center->AddObserver(&m_b, "DeviceStatus", &onRaw, 0));
    EXPECT_FALSE(center->RemoveObserver(&m_a, "DeviceStatus"));
    EXPECT_FALSE(center->RegisterAsClient("x"));
    EXPECT_EQ(center->observerCount(), 1u) << "nothing added or removed while rate limited";

    ASSERT_TRUE(peer.sendAll(serviceFrame(6, 0)));
    ASSERT_TRUE(waitFor([&] { return !center->isRateLimited(); }));
    // This is the first frame the peer reads since the registration, so a refused call that had
    // sent or queued something would show up before it.
    ASSERT_TRUE(center->PostNotification("DeviceStatus", "c", 1));
    EXPECT_EQ(expectFrame(peer, 4, 2), text("c")) << "nothing went out while rate limited";

    ASSERT_TRUE(peer.sendAll(serviceFrame(5, 0)));
    ASSERT_TRUE(waitFor([&] { return center->isRateLimited(); }));
    EXPECT_FALSE(center->PostNotification("DeviceStatus", "d", 1));
    EXPECT_FALSE(center->PostNotification("DeviceStatus", "e", 1));
    const std::string logged = capture.finish();
    if (occurrences(logged, "probe line") == 0)
        GTEST_SKIP() << "log lines do not reach stderr in this build; the refusals were checked";
    // Seven calls were refused, five in the first period and two in the second, but each period
    // logs the refusal once. The second period is still open here, so only one end is logged.
    EXPECT_EQ(occurrences(logged, "Cannot send data since we are being rate limited"), 2u) << logged;
    EXPECT_EQ(occurrences(logged, "Rate limiting has begun"), 2u);
    EXPECT_EQ(occurrences(logged, "Rate limiting has ended"), 1u);
}

// The service drops the connection (while rate limiting it): renewing introduces the process again,
// replays every registration and is not refused for want of an end frame.
TEST_F(NotificationCenterTest, RenewAfterTheServiceDropsTheConnection) {
    NotificationCenter* center = makeCenter();
    ASSERT_TRUE(center->RegisterAsDevice("Driver"));
    ASSERT_TRUE(center->AddObserver(&m_a, "DeviceControl", &onRaw, 0));
    // The same registration is made twice on purpose: duplicates are kept, and each one gets its
    // own frame, both now and after renewing.
    ASSERT_TRUE(center->AddObserver(&m_a, "DeviceControl", &onRaw, 0));
    ASSERT_TRUE(center->AddObserver(&m_b, "DeviceClose", &onRaw, 0));
    TcpConnection peer = connect(center);
    const Bytes identity = expectFrame(peer, 1, 0);
    ASSERT_EQ(identity.size(), 2056u);
    EXPECT_EQ(identity[0], 2) << "device role";
    expectFrame(peer, 2, 1);
    expectFrame(peer, 2, 1);
    expectFrame(peer, 2, 5);

    // The limit is switched on and never ended by the service, so the post after renewing can only
    // succeed if the new connection does not inherit it.
    ASSERT_TRUE(peer.sendAll(serviceFrame(5, 0)));
    ASSERT_TRUE(waitFor([&] { return center->isRateLimited(); }));
    peer.close();
    ASSERT_TRUE(waitFor([&] { return counter(m_disconnected) == 1; }));

    ASSERT_TRUE(center->renew());
    TcpConnection renewed = m_listener.accept();
    ASSERT_TRUE(renewed);
    // The replayed identity must match the first byte for byte, and the registrations follow it in
    // their original order.
    EXPECT_EQ(expectFrame(renewed, 1, 0), identity);
    expectFrame(renewed, 2, 1);
    expectFrame(renewed, 2, 1);
    expectFrame(renewed, 2, 5);
    ASSERT_TRUE(waitFor([&] { return counter(m_connected) == 2; }));
    ASSERT_TRUE(center->PostNotification("DeviceClose", "/dev/y", 6));
    EXPECT_EQ(expectFrame(renewed, 4, 5), text("/dev/y"));
    ASSERT_TRUE(renewed.sendAll(serviceFrame(4, 5, text("closed"))));
    ASSERT_TRUE(waitFor([&] { return deliveryCount() == 1; }));
    EXPECT_EQ(deliveries()[0].observer, &m_b);
}

struct BadInput {
    // The name becomes part of the gtest test name, so it must be unique and made of letters and
    // digits.
    const char* name;
    Bytes bytes;
};

Bytes header(uint32_t length, uint32_t word, uint32_t type, uint32_t notification) {
    Bytes bytes;
    // Eight words make a bare 32-byte header. A row that claims a length of 64 never sends the
    // other 32 bytes, so its fault has to be found from the header alone.
    for (uint32_t value : {0xFFFFFFFFu, length, word, 1u, type, notification, 0u, 0u})
        pushBigEndian32(bytes, value);
    return bytes;
}

class BadPeerInput : public NotificationCenterTest, public testing::WithParamInterface<BadInput> {};

// The bad connection throws its bytes away and resynchronises at a later arrival; the process and the
// other connection carry on untouched.
TEST_P(BadPeerInput, OnlyItsOwnConnectionLosesBytes) {
    NotificationCenter* bad = makeCenter("bad");
    NotificationCenter* good = makeCenter("good");
    ASSERT_TRUE(bad->AddObserver(&m_a, "DeviceStatus", &onRaw, 0));
    ASSERT_TRUE(good->AddObserver(&m_b, "DeviceStatus", &onRaw, 0));
    TcpConnection badPeer = connect(bad);
    TcpConnection goodPeer = connect(good);
    expectFrame(badPeer, 2, 2);
    expectFrame(goodPeer, 2, 2);

    const Bytes partial = serviceFrame(4, 2, text("half of a frame"));
    // The first 20 bytes end inside the 32-byte header. The good connection therefore holds an
    // unfinished frame while the bad bytes arrive on the other one, and must still complete it
    // with the rest.
    ASSERT_TRUE(goodPeer.sendAll(partial.data(), 20));
    ASSERT_TRUE(badPeer.sendAll(GetParam().bytes));
    ASSERT_TRUE(goodPeer.sendAll(partial.data() + 20, partial.size() - 20));

    // Until the bad bytes have been thrown away, a frame may land in the same arrival and go too.
    int attempt = 0;
    ASSERT_TRUE(waitFor([&] {
        const auto all = deliveries();
        if (std::any_of(all.begin(), all.end(), [&](const Delivery& d) { return d.observer == &m_a; }))
            return true;
        // Frames are sent again every 5 ms until one gets through, since any single one may be
        // thrown away with the bad bytes. The numbering makes each attempt distinct.
        badPeer.sendAll(serviceFrame(4, 2, text("resync " + std::to_string(attempt++))));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return false;
    }));
    ASSERT_TRUE(waitFor([&] {
        const auto all = deliveries();
        return std::any_of(all.begin(), all.end(), [&](const Delivery& d) { return d.observer == &m_b; });
    }));
    for (const Delivery& delivery : deliveries()) {
        if (delivery.observer == &m_b)
            EXPECT_EQ(delivery.bytes, text("half of a frame"));
        else
            EXPECT_EQ(std::string(delivery.bytes.begin(), delivery.bytes.begin() + 7), "resync ");
    }
    // Bad input costs bytes and not the connection: both centers must still be connected.
    EXPECT_TRUE(bad->isConnected());
    EXPECT_TRUE(good->isConnected());
}

// Measured against a header of length 64, format 3, type 4 and notification 2, each header row
// changes exactly one field, so each row tests one check. The garbage row does not even start with
// the frame marker.
INSTANTIATE_TEST_SUITE_P(NotificationCenter, BadPeerInput,
                         testing::Values(BadInput{"Garbage",
                                                  text("\x01\x02 this is not a frame at all \xFE\xFF")},
                                         BadInput{"LengthOverTheCap", header(0x10000001, 3, 4, 2)},
                                         BadInput{"TypeSeven", header(64, 3, 7, 2)},
                                         BadInput{"NotificationSix", header(64, 3, 4, 6)},
                                         BadInput{"UnknownFormatWord", header(64, 9, 4, 2)},
                                         BadInput{"LengthZero", header(0, 3, 4, 2)}),
                         [](const testing::TestParamInfo<BadInput>& row) { return row.param.name; });

TEST_F(NotificationCenterTest, PeerClosingMidFrameOnlyEndsItsOwnConnection) {
    NotificationCenter* closing = makeCenter("closing");
    NotificationCenter* other = makeCenter("other");
    ASSERT_TRUE(closing->AddObserver(&m_a, "DeviceStatus", &onRaw, 0));
    ASSERT_TRUE(other->AddObserver(&m_b, "DeviceStatus", &onRaw, 0));
    TcpConnection closingPeer = connect(closing);
    TcpConnection otherPeer = connect(other);
    expectFrame(closingPeer, 2, 2);
    expectFrame(otherPeer, 2, 2);

    const Bytes frame = serviceFrame(4, 2, text("never completed"));
    // The frame is 32 + 15 = 47 bytes long and 44 are sent, so the header is complete and the
    // payload is three bytes short when the connection closes.
    ASSERT_TRUE(closingPeer.sendAll(frame.data(), frame.size() - 3));
    closingPeer.close();
    ASSERT_TRUE(waitFor([&] { return counter(m_disconnected) == 1; }));
    ASSERT_TRUE(otherPeer.sendAll(serviceFrame(4, 2, text("fine"))));
    ASSERT_TRUE(waitFor([&] { return deliveryCount() == 1; }));
    EXPECT_EQ(deliveries()[0].observer, &m_b);
    EXPECT_TRUE(other->isConnected());
    EXPECT_FALSE(closing->isConnected());

    // The renewed connection starts clean: the torn frame's bytes are gone.
    ASSERT_TRUE(closing->renew());
    TcpConnection renewed = m_listener.accept();
    expectFrame(renewed, 2, 2);
    ASSERT_TRUE(renewed.sendAll(serviceFrame(4, 2, text("again"))));
    ASSERT_TRUE(waitFor([&] { return deliveryCount() == 2; }));
    // With two deliveries in total, the second being "again", the torn payload was neither
    // delivered nor joined to the new frame.
    EXPECT_EQ(deliveries()[1].observer, &m_a);
    EXPECT_EQ(deliveries()[1].bytes, text("again"));
}

// The only test of this program that switches recording on, so it opens the process's one file.
TEST_F(NotificationCenterTest, RecordingHoldsEveryReceivedByte) {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char directory[] = "/tmp/tnd_recording_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    setenv("XDG_STATE_HOME", directory, 1);
    snprintf(TENVAR_DEVICE_APP_NAME, sizeof TENVAR_DEVICE_APP_NAME, "%s", "");
    // Recording is switched on before the center connects, so that the very first received bytes
    // are in the file. The store is atomic because other threads may be reading the flag.
    __atomic_store_n(&_binaryLoggingEnabled, 1, __ATOMIC_RELAXED);

    NotificationCenter* center = makeCenter();
    ASSERT_TRUE(center->AddObserver(&m_a, "DeviceStatus", &onRaw, 0));
    TcpConnection peer = connect(center);
    expectFrame(peer, 2, 2);
    Bytes sent = serviceFrame(4, 2, text("first"));
    // Nobody observes notification 3, so this frame makes no delivery, yet its bytes must be in
    // the recording.
    const Bytes second = serviceFrame(4, 3, text("second, unobserved"));
    sent.insert(sent.end(), second.begin(), second.end());
    ASSERT_TRUE(peer.sendAll(sent.data(), 10));
    // Ten bytes are less than a header, so a path appearing now shows that recording starts with
    // the bytes themselves and does not wait for a whole frame. Holding back the rest also splits
    // the first frame across arrivals.
    ASSERT_TRUE(waitFor([] { return !Networking::recordingPath().empty(); }));
    ASSERT_TRUE(peer.sendAll(sent.data() + 10, sent.size() - 10));
    const Bytes third = serviceFrame(4, 2, text("third"));
    ASSERT_TRUE(peer.sendAll(third));
    sent.insert(sent.end(), third.begin(), third.end());
    ASSERT_TRUE(waitFor([&] { return deliveryCount() == 2; }));
    __atomic_store_n(&_binaryLoggingEnabled, 0, __ATOMIC_RELAXED);

    const std::string path = Networking::recordingPath();
    const std::string expectedDirectory = std::string(directory) + "/tnd_b/";
    ASSERT_EQ(path.substr(0, expectedDirectory.size()), expectedDirectory);
    const std::string name = path.substr(expectedDirectory.size());
    // With the application name cleared, the file name is expected to hold groups of 4, 2, 2 and 6
    // digits, this program's name and the process ID.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d{2}-\d{2}-\d{6}_notification_center_test_)" +
                                                  std::to_string(getpid()) + R"(\.tndb)")))
        << name;
    struct stat info {};
    ASSERT_EQ(stat(expectedDirectory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask 0077 picks out the permission bits of the group and of others, all of which must be
    // clear.
    EXPECT_EQ(info.st_mode & 0077, 0u) << "recordings are private";
    std::ifstream file(path, std::ios::binary);
    const Bytes recorded((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The file is the received stream and nothing else: no markers between arrivals, and not the
    // registration frame that the center sent.
    EXPECT_EQ(recorded, sent);
}

} // namespace

// Frames of every size reach the observer whole and in order, however the arrivals group them: many
// in one arrival, one cut across two, a large one alone (taken without a copy), one larger than the
// block a center keeps, and small ones after large ones (in the block the large one left).
TEST_F(NotificationCenterTest, FramesArriveWholeWhateverTheirGrouping) {
    NotificationCenter* center = makeCenter();
    ASSERT_TRUE(center->AddObserver(&m_a, "DeviceStatus", &onRaw, 0));
    TcpConnection peer = connect(center);
    expectFrame(peer, 2, 2);

    // Each byte depends on its position and on the frame's number, used as the seed: with seed 0
    // the bytes run 0, 131, 6 (262 - 256). As 131 is odd, the pattern repeats only after 256
    // bytes, so shifted or swapped pieces show.
    auto payload = [](size_t size, uint8_t seed) {
        Bytes bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t>(seed + i * 131);
        return bytes;
    };
    std::vector<Bytes> sent;
    // Puts one frame per size into a single send. cutAt is an offset into those joined bytes,
    // headers included, and 0 means no cut.
    auto send = [&](std::initializer_list<size_t> sizes, size_t cutAt = 0) {
        Bytes arrival;
        for (size_t size : sizes) {
            sent.push_back(payload(size, static_cast<uint8_t>(sent.size())));
            const Bytes frame = serviceFrame(4, 2, sent.back());
            arrival.insert(arrival.end(), frame.begin(), frame.end());
        }
        if (cutAt == 0)
            return peer.sendAll(arrival);
        const bool first = peer.sendAll(Bytes(arrival.begin(), arrival.begin() + cutAt));
        // This is the number of frames sent by earlier calls. The second part is held back until
        // all of those have been delivered.
        const size_t before = sent.size() - sizes.size();
        waitFor([&] { return deliveryCount() >= before; });
        return first && peer.sendAll(Bytes(arrival.begin() + cutAt, arrival.end()));
    };
    // The second round repeats the sizes on the same connection, so its small frames come after
    // the large ones of the first.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(send({0, 1, 17, 4000, 3}));
        ASSERT_TRUE(send({500000}));
        ASSERT_TRUE(waitFor([&] { return deliveryCount() == sent.size(); }));
        // The cut falls after the header and 35000 bytes of payload, halfway through the
        // 70000-byte frame, and the 9-byte frame follows in the second part.
        ASSERT_TRUE(send({70000, 9}, 32 + 35000));
        ASSERT_TRUE(send({(1u << 20) + 4096}));
        ASSERT_TRUE(send({12, 300000, 5}));
        ASSERT_TRUE(waitFor([&] { return deliveryCount() == sent.size(); }, std::chrono::seconds(20)));
    }
    const auto all = deliveries();
    ASSERT_EQ(all.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(all[i].bytes.size(), sent[i].size()) << "frame " << i;
        // Compared inside EXPECT_TRUE so that a mismatch does not print payloads of up to a
        // megabyte; the size check before it gives the readable message.
        EXPECT_TRUE(all[i].bytes == sent[i]) << "frame " << i;
        EXPECT_TRUE(all[i].onLoopThread);
    }
}
