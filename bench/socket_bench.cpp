// SPDX-License-Identifier: MIT
// Frames through the socket layer and the notification center, beside raw sockets doing the same.
// The round trips have their two ends in two processes, as a client and the service are: the far end
// is this program again, started with TN_SOCKET_BENCH_PEER naming what it serves.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include <TenvarDevice/NotificationCenter.h>
#include <TenvarDevice/Protocol.h>
#include <TenvarDevice/TnRuntime.h>
#include "tests/support/LoopThread.h"
#include "tests/support/TcpPeer.h"

extern char** environ;

using Networking::Protocol;
using Networking::Ref;
using Networking::Socket;
using Networking::SocketData;

namespace {

constexpr size_t kPayloadSize = 100;
constexpr size_t kFrameSize = Protocol::kFormat3HeaderSize + kPayloadSize;

// The service side of a connection: cuts the received frames and counts them, or sends each back.
class FrameSink : public Socket {
  public:
    FrameSink(std::shared_ptr<tn::RunLoop> loop, int descriptor, bool echo)
        : Socket(std::move(loop), descriptor), m_echo(echo) {}
    void socketDataAvailable(Socket*) override {
        readAll(m_incoming);
        while (auto frame = Protocol::Create(m_incoming)) {
            if (m_echo) {
                const auto bytes = frame->frameBytes();
                write(bytes.data(), bytes.size());
            }
            s_frames.fetch_add(1, std::memory_order_release);
            s_frames.notify_all();
        }
    }
    static inline std::atomic<uint64_t> s_frames{0};

  private:
    SocketData m_incoming;
    bool m_echo;
};

class SinkServer : public Socket {
  public:
    SinkServer(std::shared_ptr<tn::RunLoop> loop, bool echo) : Socket(std::move(loop)), m_echo(echo) {}
    Socket* socketCreateNewClientSocket(Socket*, int descriptor) override {
        return new FrameSink(runLoop(), descriptor, m_echo);
    }
    void socketAccepted(Socket*, Socket* accepted) override {
        accepted->retain();
        m_accepted.store(accepted);
    }
    ~SinkServer() override = default;
    void closeAll() {
        if (Socket* accepted = m_accepted.exchange(nullptr)) {
            accepted->forceDisconnect();
            accepted->release();
        }
        forceDisconnect();
    }

  private:
    bool m_echo;
    std::atomic<Socket*> m_accepted{nullptr};
};

// A client center connected to a sink on loops of their own.
struct Connection {
    explicit Connection(bool echo) {
        TnRuntimeInitialize();
        server = Ref<SinkServer>::adopt(new SinkServer(serverLoop.loop(), echo));
        server->serve("127.0.0.1", 0);
        center = new NotificationCenter("bench", clientLoop.loop(), nullptr, nullptr, nullptr);
        center->connect("127.0.0.1", server->port());
        tn::test::waitFor([&] { return center->isConnected(); });
    }
    ~Connection() {
        center->forceDisconnect();
        center->release();
        server->closeAll();
    }
    tn::test::LoopThread serverLoop;
    tn::test::LoopThread clientLoop;
    Ref<SinkServer> server;
    NotificationCenter* center;
};

// Blocks (on a futex) until the counter reaches the target, as a blocking read would.
void waitUntil(const std::atomic<uint64_t>& counter, uint64_t target) {
    for (uint64_t seen = counter.load(std::memory_order_acquire); seen < target;
         seen = counter.load(std::memory_order_acquire))
        counter.wait(seen, std::memory_order_acquire);
}

// Posts from this thread; the run loop of the far end cuts and counts the frames.
void BM_OneWayFrames(benchmark::State& state) {
    Connection connection(false);
    const std::vector<char> payload(kPayloadSize, 'p');
    uint64_t sent = FrameSink::s_frames.load();
    for (auto _ : state) {
        connection.center->PostNotification("DeviceStatus", payload.data(), static_cast<int>(payload.size()));
        ++sent;
    }
    waitUntil(FrameSink::s_frames, sent);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneWayFrames)->Iterations(300000)->UseRealTime();

// The same frames written and read with blocking calls on a socket pair.
void BM_OneWayFrames_Baseline(benchmark::State& state) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    std::vector<uint8_t> frame(kFrameSize, 'p');
    std::vector<uint8_t> received(kFrameSize);
    for (auto _ : state) {
        (void)!write(pair[0], frame.data(), frame.size());
        size_t have = 0;
        while (have < received.size())
            have += static_cast<size_t>(read(pair[1], received.data() + have, received.size() - have));
        benchmark::DoNotOptimize(received.data());
    }
    close(pair[0]);
    close(pair[1]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneWayFrames_Baseline)->Iterations(300000)->UseRealTime();

void reportPercentiles(benchmark::State& state, std::vector<double>& microseconds) {
    std::sort(microseconds.begin(), microseconds.end());
    state.counters["p50_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
}

// Ping-pong driven from the observer on the client's run loop, the way a client answers in its
// callbacks: every reply posts the next notification until the batch is done.
struct PingPong {
    NotificationCenter* center = nullptr;
    std::vector<char> payload = std::vector<char>(kPayloadSize, 'r');
    uint64_t remaining = 0;
    std::chrono::steady_clock::time_point sent;
    std::vector<double> microseconds;
    std::atomic<uint64_t> finished{0};

    void send() {
        sent = std::chrono::steady_clock::now();
        center->PostNotification("DeviceStatus", payload.data(), static_cast<int>(payload.size()));
    }
    static void onReply(NotificationCenter*, void* observer, const char*, const void*, int) {
        auto* self = static_cast<PingPong*>(observer);
        self->microseconds.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - self->sent).count());
        if (--self->remaining > 0) {
            self->send();
            return;
        }
        self->finished.fetch_add(1, std::memory_order_release);
        self->finished.notify_all();
    }
    // Runs one batch of round trips and waits for the last reply.
    void run(tn::test::LoopThread& loop, uint64_t count) {
        remaining = count;
        const uint64_t target = finished.load() + 1;
        loop.performAndWait([this] { send(); });
        waitUntil(finished, target);
    }
};

void runPingPong(benchmark::State& state, uint16_t port) {
    TnRuntimeInitialize();
    tn::test::LoopThread loop;
    PingPong pingPong;
    pingPong.center = new NotificationCenter("bench", loop.loop(), nullptr, nullptr, nullptr);
    pingPong.center->AddObserver(&pingPong, "DeviceStatus", &PingPong::onReply, 0);
    pingPong.center->connect("127.0.0.1", port);
    tn::test::waitFor([&] { return pingPong.center->isConnected(); });
    while (state.KeepRunningBatch(static_cast<benchmark::IterationCount>(state.max_iterations)))
        pingPong.run(loop, state.max_iterations);
    pingPong.center->forceDisconnect();
    pingPong.center->release();
    reportPercentiles(state, pingPong.microseconds);
}

// The far end of a round trip in a process of its own: this program again, which prints the port it
// listens on and serves until its standard input closes.
class PeerProcess {
  public:
    explicit PeerProcess(const char* kind) {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
            abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> environment{std::string("TN_SOCKET_BENCH_PEER=") + kind};
        for (char** entry = environ; *entry; ++entry)
            environment.emplace_back(*entry);
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        char program[] = "/proc/self/exe";
        char* argv[] = {program, nullptr};
        if (posix_spawn(&m_pid, program, &actions, nullptr, argv, envp.data()) != 0)
            abort();
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_input = in[1];
        char line[32] = {};
        size_t have = 0;
        while (have + 1 < sizeof line) {
            const ssize_t got = read(out[0], line + have, 1);
            if (got <= 0 || line[have] == '\n')
                break;
            ++have;
        }
        close(out[0]);
        m_port = static_cast<uint16_t>(atoi(line));
        if (m_port == 0)
            abort();
    }
    ~PeerProcess() {
        close(m_input);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    uint16_t port() const { return m_port; }

  private:
    pid_t m_pid = -1;
    int m_input = -1;
    uint16_t m_port = 0;
};

// In the peer process: a plain blocking echo, byte for byte, of every connection in turn.
[[noreturn]] void serveRawEcho() {
    tn::test::TcpListener listener;
    printf("%u\n", listener.port());
    fflush(stdout);
    std::thread([] {
        char byte;
        while (read(STDIN_FILENO, &byte, 1) > 0) {
        }
        _exit(0);
    }).detach();
    std::vector<uint8_t> chunk(64 * 1024);
    for (;;) {
        tn::test::TcpConnection served = listener.accept();
        served.setNoDelay();
        for (;;) {
            const ssize_t got = recv(served.fd(), chunk.data(), chunk.size(), 0);
            if (got <= 0 || !served.sendAll(chunk.data(), static_cast<size_t>(got)))
                break;
        }
    }
}

// In the peer process: the socket layer on its own run loop, sending every frame back.
[[noreturn]] void serveSocketLayerEcho() {
    TnRuntimeInitialize();
    tn::test::LoopThread serviceLoop;
    auto server = Ref<SinkServer>::adopt(new SinkServer(serviceLoop.loop(), true));
    server->serve("127.0.0.1", 0);
    printf("%u\n", server->port());
    fflush(stdout);
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    _exit(0);
}

// Before the benchmarks start: in the peer process, serve instead.
const bool s_peerServed = [] {
    const char* kind = getenv("TN_SOCKET_BENCH_PEER");
    if (!kind)
        return false;
    if (strcmp(kind, "raw") == 0)
        serveRawEcho();
    serveSocketLayerEcho();
}();

// A 100-byte notification to a plain echo service in another process and back to the observer.
void BM_RoundTrip(benchmark::State& state) {
    PeerProcess service("raw");
    runPingPong(state, service.port());
}
BENCHMARK(BM_RoundTrip)->Iterations(20000)->UseRealTime();

// The same with the socket layer on the service side as well (its muxer and run loop in the path).
void BM_RoundTripSocketLayerService(benchmark::State& state) {
    PeerProcess service("socket-layer");
    runPingPong(state, service.port());
}
BENCHMARK(BM_RoundTripSocketLayerService)->Iterations(20000)->UseRealTime();

// The same bytes bounced over loopback TCP with blocking calls to the same plain echo process.
void BM_RoundTrip_Baseline(benchmark::State& state) {
    PeerProcess service("raw");
    tn::test::TcpConnection client = tn::test::TcpConnection::connectTo(service.port());
    client.setNoDelay();
    std::vector<uint8_t> frame(kFrameSize, 'r');
    std::vector<double> microseconds;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        client.sendAll(frame);
        benchmark::DoNotOptimize(client.readExactly(kFrameSize));
        microseconds.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    reportPercentiles(state, microseconds);
}
BENCHMARK(BM_RoundTrip_Baseline)->Iterations(20000)->UseRealTime();

} // namespace
