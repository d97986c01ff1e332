// SPDX-License-Identifier: MIT
// Sockets against real peers: queued writes, event delivery on the owner's run loop, accepting,
// closing, a peer that never reads, and thousands of connections at once.
#include <dirent.h>
#include <future>
#include <mutex>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <TenvarDevice/Muxer.h>
#include <TenvarDevice/Socket.h>
#include <TenvarDevice/TnRuntime.h>
#include "TestEnvironment.h"
#include "support/LoopThread.h"
#include "support/TcpPeer.h"

using Networking::ISocketEvents;
using Networking::Muxer;
using Networking::Ref;
using Networking::Socket;
using Networking::SocketData;
using tn::test::Bytes;
using tn::test::LoopThread;
using tn::test::TcpConnection;
using tn::test::TcpListener;
using tn::test::waitFor;

namespace {

Bytes bytesOf(const SocketData& data) {
    const auto* first = reinterpret_cast<const uint8_t*>(data.readOnlyBytes());
    return {first, first + data.length()};
}

Bytes text(const char* characters) {
    return Bytes(characters, characters + strlen(characters));
}

enum class Kind { Connected, Failed, Disconnected, Data };

struct Event {
    Kind kind;
    std::thread::id thread;
    bool onMuxerThread;
};

// Records every event with the thread it arrived on, and collects the received bytes.
class Recorder : public ISocketEvents {
  public:
    void socketConnected(Socket*, bool connected) override {
        add(connected ? Kind::Connected : Kind::Failed);
    }
    void socketDisconnected(Socket*) override { add(Kind::Disconnected); }
    void socketDataAvailable(Socket* socket) override {
        SocketData data;
        socket->readAll(data);
        std::lock_guard hold(m_lock);
        const Bytes bytes = bytesOf(data);
        m_received.insert(m_received.end(), bytes.begin(), bytes.end());
        m_events.push_back({Kind::Data, std::this_thread::get_id(), Muxer::instance().isMuxerThread()});
    }

    std::vector<Event> events() {
        std::lock_guard hold(m_lock);
        return m_events;
    }
    size_t count(Kind kind) {
        std::lock_guard hold(m_lock);
        return static_cast<size_t>(std::count_if(m_events.begin(), m_events.end(),
                                                 [kind](const Event& event) { return event.kind == kind; }));
    }
    Bytes received() {
        std::lock_guard hold(m_lock);
        return m_received;
    }

  private:
    void add(Kind kind) {
        std::lock_guard hold(m_lock);
        m_events.push_back({kind, std::this_thread::get_id(), Muxer::instance().isMuxerThread()});
    }
    std::mutex m_lock;
    std::vector<Event> m_events;
    Bytes m_received;
};

// Echoes what it receives; made by the serving socket for every accepted connection.
class EchoSocket : public Socket {
  public:
    EchoSocket(std::shared_ptr<tn::RunLoop> loop, int descriptor) : Socket(std::move(loop), descriptor) {}
    void socketDataAvailable(Socket*) override {
        SocketData data;
        readAll(data);
        write(data.readOnlyBytes(), data.length());
    }
    void socketDisconnected(Socket*) override { s_closed.fetch_add(1); }
    static inline std::atomic<int> s_closed{0};
};

// Serves on an ephemeral port; accepted connections become EchoSockets (or are refused on request).
class EchoServer : public Socket {
  public:
    explicit EchoServer(std::shared_ptr<tn::RunLoop> loop) : Socket(std::move(loop)) {}
    Socket* socketCreateNewClientSocket(Socket*, int descriptor) override {
        if (m_refuse)
            return nullptr;
        return new EchoSocket(runLoop(), descriptor);
    }
    void socketAccepted(Socket*, Socket* accepted) override {
        accepted->retain();
        std::lock_guard hold(m_lock);
        m_accepted.push_back(accepted);
        m_acceptedCount.fetch_add(1);
    }
    // Closes every accepted connection and drops them.
    void closeAccepted() {
        std::lock_guard hold(m_lock);
        for (Socket* socket : m_accepted) {
            socket->forceDisconnect();
            socket->release();
        }
        m_accepted.clear();
    }
    std::atomic<bool> m_refuse{false};
    std::atomic<size_t> m_acceptedCount{0};

  private:
    std::mutex m_lock;
    std::vector<Socket*> m_accepted;
};

class SocketTest : public testing::Test {
  protected:
    void SetUp() override { m_poolBefore = Muxer::instance().poolSize(); }
    void TearDown() override {
        EXPECT_TRUE(waitFor([&] { return Muxer::instance().poolSize() == m_poolBefore; }))
            << "sockets left in the muxer";
    }
    Recorder m_recorder;
    LoopThread m_loop;
    size_t m_poolBefore = 0;
};

void expectDeliveredOnLoop(const std::vector<Event>& events, std::thread::id loopThread) {
    for (const Event& event : events) {
        EXPECT_EQ(event.thread, loopThread);
        EXPECT_FALSE(event.onMuxerThread);
    }
}

TEST_F(SocketTest, WritesBeforeTheConnectionCompletesGoOutInOrder) {
    TcpListener listener;
    auto socket = Ref<Socket>::adopt(new Socket(m_loop.loop(), &m_recorder));
    ASSERT_TRUE(socket->write("one,", 4));
    ASSERT_TRUE(socket->write("two,", 4));
    ASSERT_TRUE(socket->connect("127.0.0.1", listener.port()));
    ASSERT_TRUE(socket->write("three", 5));
    TcpConnection peer = listener.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer.readExactly(13), text("one,two,three"));
    ASSERT_TRUE(waitFor([&] { return m_recorder.count(Kind::Connected) == 1; }));
    ASSERT_TRUE(peer.sendAll(text("back")));
    ASSERT_TRUE(waitFor([&] { return m_recorder.received().size() == 4; }));
    EXPECT_EQ(m_recorder.received(), text("back"));
    EXPECT_TRUE(socket->isLocal());
    expectDeliveredOnLoop(m_recorder.events(), m_loop.threadID());
    socket->disconnect();
    EXPECT_TRUE(peer.waitForClose());
    ASSERT_TRUE(waitFor([&] { return m_recorder.count(Kind::Disconnected) == 1; }));
}

TEST_F(SocketTest, PeerCloseDeliversTheLastBytesThenDisconnected) {
    TcpListener listener;
    auto socket = Ref<Socket>::adopt(new Socket(m_loop.loop(), &m_recorder));
    ASSERT_TRUE(socket->connect("127.0.0.1", listener.port()));
    TcpConnection peer = listener.accept();
    ASSERT_TRUE(waitFor([&] { return m_recorder.count(Kind::Connected) == 1; }));
    ASSERT_TRUE(peer.sendAll(text("last words")));
    peer.close();
    ASSERT_TRUE(waitFor([&] { return m_recorder.count(Kind::Disconnected) == 1; }));
    const auto events = m_recorder.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, Kind::Connected);
    EXPECT_EQ(events.back().kind, Kind::Disconnected);
    EXPECT_EQ(m_recorder.received(), text("last words"));
    EXPECT_FALSE(socket->isConnected());
    expectDeliveredOnLoop(events, m_loop.threadID());
}

TEST_F(SocketTest, FailedConnectionsAreReportedOnceOrRefusedAtOnce) {
    uint16_t closedPort;
    {
        TcpListener listener;
        closedPort = listener.port();
    }
    auto refused = Ref<Socket>::adopt(new Socket(m_loop.loop(), &m_recorder));
    // The kernel may refuse a loopback connection at once or report it through the descriptor.
    if (refused->connect("127.0.0.1", closedPort)) {
        ASSERT_TRUE(waitFor([&] { return m_recorder.count(Kind::Failed) == 1; }));
    }
    Recorder silent;
    auto invalid = Ref<Socket>::adopt(new Socket(m_loop.loop(), &silent));
    EXPECT_FALSE(invalid->connect("not an address", 80));
    EXPECT_EQ(invalid->callbacks(), 0);
    m_loop.performAndWait([] {});
    EXPECT_TRUE(silent.events().empty());
    EXPECT_EQ(m_recorder.count(Kind::Connected), 0u);
}

TEST_F(SocketTest, DisconnectRequestsAndForcedCloses) {
    TcpListener listener;
    auto socket = Ref<Socket>::adopt(new Socket(m_loop.loop(), &m_recorder));
    socket->disconnect(); // not connected: nothing happens
    EXPECT_EQ(socket->callbacks(), 0);
    ASSERT_TRUE(socket->connect("127.0.0.1", listener.port()));
    TcpConnection peer = listener.accept();
    ASSERT_TRUE(waitFor([&] { return m_recorder.count(Kind::Connected) == 1; }));
    EXPECT_EQ(Muxer::instance().poolSize(), m_poolBefore + 1);
    socket->forceDisconnect();
    EXPECT_EQ(socket->descriptor(), -1);
    EXPECT_FALSE(socket->isConnected());
    EXPECT_EQ(Muxer::instance().poolSize(), m_poolBefore) << "a zero mask leaves the pool";
    EXPECT_TRUE(peer.waitForClose());
    m_loop.performAndWait([] {});
    EXPECT_EQ(m_recorder.count(Kind::Disconnected), 0u) << "a forced close delivers nothing";

    // A fresh descriptor, the same address: the completion is reported again.
    ASSERT_TRUE(socket->reconnect());
    TcpConnection again = listener.accept();
    ASSERT_TRUE(again);
    ASSERT_TRUE(waitFor([&] { return m_recorder.count(Kind::Connected) == 2; }));
    ASSERT_TRUE(socket->write("x", 1));
    EXPECT_EQ(again.readExactly(1), text("x"));
    socket->forceDisconnect();
}

TEST_F(SocketTest, ServingSocketAcceptsAndRefusesConnections) {
    auto server = Ref<EchoServer>::adopt(new EchoServer(m_loop.loop()));
    ASSERT_TRUE(server->serve("127.0.0.1", 0));
    ASSERT_NE(server->port(), 0);
    TcpConnection client = TcpConnection::connectTo(server->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client.sendAll(text("ping")));
    EXPECT_EQ(client.readExactly(4), text("ping"));

    // A connection the owner makes no socket for is closed, not leaked.
    server->m_refuse = true;
    TcpConnection refused = TcpConnection::connectTo(server->port());
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused.waitForClose());
    server->closeAccepted();
    server->forceDisconnect();
}

// A peer that never reads fills the queue; the writer never blocks, the connection is dropped at the
// limit, and other connections carry on.
TEST_F(SocketTest, PeerThatNeverReadsIsDroppedAtTheQueueLimit) {
    TcpListener listener;
    auto socket = Ref<Socket>::adopt(new Socket(m_loop.loop(), &m_recorder));
    socket->setWriteQueueLimit(1 << 20);
    ASSERT_TRUE(socket->connect("127.0.0.1", listener.port()));
    TcpConnection sleeper = listener.accept();
    ASSERT_TRUE(waitFor([&] { return m_recorder.count(Kind::Connected) == 1; }));

    const std::vector<uint8_t> chunk(64 * 1024, 0x5A);
    const auto started = std::chrono::steady_clock::now();
    size_t written = 0;
    while (socket->write(chunk.data(), chunk.size()))
        ASSERT_LT(written += chunk.size(), 512u << 20) << "the queue limit never struck";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_TRUE(waitFor([&] { return m_recorder.count(Kind::Disconnected) == 1; }));

    Recorder otherEvents;
    auto server = Ref<EchoServer>::adopt(new EchoServer(m_loop.loop()));
    ASSERT_TRUE(server->serve("127.0.0.1", 0));
    auto other = Ref<Socket>::adopt(new Socket(m_loop.loop(), &otherEvents));
    ASSERT_TRUE(other->connect("127.0.0.1", server->port()));
    ASSERT_TRUE(other->write("still here", 10));
    ASSERT_TRUE(waitFor([&] { return otherEvents.received().size() == 10; }));
    other->forceDisconnect();
    server->closeAccepted();
    server->forceDisconnect();
}

// An owner whose run loop is busy does not take its bytes: the socket stops reading at its high-water
// mark (the peer is held back by flow control) and delivers everything, in order, once it is taken.
TEST_F(SocketTest, ReadingPausesWhileTheOwnerDoesNotTakeTheBytes) {
    TcpListener listener;
    auto socket = Ref<Socket>::adopt(new Socket(m_loop.loop(), &m_recorder));
    ASSERT_TRUE(socket->connect("127.0.0.1", listener.port()));
    TcpConnection peer = listener.accept();
    ASSERT_TRUE(waitFor([&] { return m_recorder.count(Kind::Connected) == 1; }));

    std::promise<void> release;
    std::thread blocker([&] { m_loop.performAndWait([&] { release.get_future().wait(); }); });
    constexpr size_t kTotal = 64u << 20;
    Bytes sent(kTotal);
    for (size_t i = 0; i < kTotal; ++i)
        sent[i] = static_cast<uint8_t>(i % 251);
    std::atomic<bool> senderDone{false};
    std::thread sender([&] {
        peer.sendAll(sent);
        senderDone = true;
    });
    ASSERT_TRUE(waitFor([&] { return (socket->callbacks() & Socket::kSocketCallbackRead) == 0; }));
    EXPECT_GE(socket->bufferedBytes(), Socket::kReadBufferHighWater);
    EXPECT_LE(socket->bufferedBytes(), Socket::kReadBufferHighWater + 15360);
    EXPECT_FALSE(senderDone) << "the peer is held back while reading is paused";

    release.set_value();
    blocker.join();
    ASSERT_TRUE(waitFor([&] { return m_recorder.received().size() == kTotal; }));
    sender.join();
    EXPECT_TRUE(m_recorder.received() == sent);
    socket->forceDisconnect();
}

// A run loop that is gone delivers nothing and holds nothing: pending events must not keep its
// sockets (and through them the loop) alive.
TEST_F(SocketTest, EventsForARunLoopThatIsGoneAreDropped) {
    TcpListener listener;
    Recorder events;
    auto loop = std::make_unique<LoopThread>();
    auto socket = Ref<Socket>::adopt(new Socket(loop->loop(), &events));
    ASSERT_TRUE(socket->connect("127.0.0.1", listener.port()));
    TcpConnection peer = listener.accept();
    ASSERT_TRUE(waitFor([&] { return events.count(Kind::Connected) == 1; }));
    loop.reset();
    EXPECT_EQ(socket->runLoop(), nullptr);

    ASSERT_TRUE(peer.sendAll(text("into the void")));
    peer.close();
    ASSERT_TRUE(waitFor([&] { return socket->descriptor() == -1; }));
    EXPECT_TRUE(waitFor([&] { return socket->refCount() == 1; })) << "an undeliverable event kept the socket";
    EXPECT_EQ(events.events().size(), 1u);
}

// Out of descriptors, a listener sheds the connection it cannot take instead of spinning on it, and
// accepts again once descriptors are free.
TEST_F(SocketTest, ListenerOutOfDescriptorsShedsConnections) {
    auto server = Ref<EchoServer>::adopt(new EchoServer(m_loop.loop()));
    ASSERT_TRUE(server->serve("127.0.0.1", 0));
    EchoSocket::s_closed = 0;
    {
        TcpConnection warmUp = TcpConnection::connectTo(server->port());
        ASSERT_TRUE(waitFor([&] { return server->m_acceptedCount.load() == 1; }));
    }
    ASSERT_TRUE(waitFor([&] { return EchoSocket::s_closed.load() == 1; }))
        << "its descriptor must be free again";
    // Every free number below the highest open descriptor is filled, and the limit leaves room for
    // the client's descriptor and nothing more.
    int highest = 0;
    if (DIR* directory = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(directory))
            highest = std::max(highest, atoi(entry->d_name));
        closedir(directory);
    }
    std::vector<int> fillers;
    for (int filler = dup(0); filler >= 0; filler = dup(0)) {
        if (filler > highest) {
            close(filler);
            break;
        }
        fillers.push_back(filler);
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest) + 2;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    TcpConnection shed = TcpConnection::connectTo(server->port());
    const bool connected = static_cast<bool>(shed);
    const bool closed = connected && shed.waitForClose(5000);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int filler : fillers)
        close(filler);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(closed) << "the connection was neither taken nor refused";

    TcpConnection later = TcpConnection::connectTo(server->port());
    ASSERT_TRUE(later.sendAll(text("served")));
    EXPECT_EQ(later.readExactly(6), text("served"));
    server->closeAccepted();
    server->forceDisconnect();
}

size_t openDescriptors() {
    size_t count = 0;
    if (DIR* directory = opendir("/proc/self/fd")) {
        while (readdir(directory))
            ++count;
        closedir(directory);
    }
    return count;
}

// Thousands of connections at once: both ends in this process, descriptors far above 1024.
TEST_F(SocketTest, TwoThousandConnectionsExchangeAndClose) {
    constexpr int kConnections = 2000;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 3 * kConnections) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 3 * kConnections + 256);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    if (limit.rlim_cur < 2 * kConnections + 64)
        GTEST_SKIP() << "the hard descriptor limit is too low";
    const size_t descriptorsBefore = openDescriptors();
    EchoSocket::s_closed = 0;

    auto server = Ref<EchoServer>::adopt(new EchoServer(m_loop.loop()));
    ASSERT_TRUE(server->serve("127.0.0.1", 0));
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::vector<Ref<Socket>> clients;
    int highestDescriptor = 0;
    for (int i = 0; i < kConnections; ++i) {
        recorders.push_back(std::make_unique<Recorder>());
        clients.push_back(Ref<Socket>::adopt(new Socket(m_loop.loop(), recorders.back().get())));
        const std::string message = "message " + std::to_string(i) + ";";
        ASSERT_TRUE(clients.back()->write(message.data(), message.size()));
        ASSERT_TRUE(clients.back()->connect("127.0.0.1", server->port()));
        highestDescriptor = std::max(highestDescriptor, clients.back()->descriptor());
    }
    EXPECT_GT(highestDescriptor, 1024);
    for (int i = 0; i < kConnections; ++i) {
        const std::string message = "message " + std::to_string(i) + ";";
        ASSERT_TRUE(waitFor([&] { return recorders[i]->received().size() == message.size(); })) << i;
        EXPECT_EQ(recorders[i]->received(), Bytes(message.begin(), message.end()));
    }
    EXPECT_EQ(server->m_acceptedCount.load(), static_cast<size_t>(kConnections));
    for (auto& client : clients)
        client->disconnect();
    ASSERT_TRUE(waitFor([&] { return EchoSocket::s_closed.load() == kConnections; }));
    for (auto& recorder : recorders)
        ASSERT_TRUE(waitFor([&] { return recorder->count(Kind::Disconnected) == 1; }));
    server->closeAccepted();
    server->forceDisconnect();
    clients.clear();
    ASSERT_TRUE(waitFor([&] { return Muxer::instance().poolSize() == m_poolBefore; }));
    EXPECT_TRUE(waitFor([&] { return openDescriptors() <= descriptorsBefore; })) << "descriptors leaked";
}

} // namespace
