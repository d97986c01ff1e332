// SPDX-License-Identifier: MIT
// tn-bench-load: thousands of idle clients and one driver on the device service, written as raw frames
// on non-blocking sockets under one epoll loop so that the load itself costs next to nothing. Measures
// the service's memory per idle connection and how long one device status takes to reach every
// subscribed client. With --hold N it only holds N idle clients until it is stopped.
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <TenvarDevice/NotificationCenter.h>
#include <TenvarDevice/Protocol.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnDeviceConstants.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnSystemCall.h"
#include "bench/BenchSupport.h"
#include "tools/ServiceVocabulary.h"

namespace {

using Networking::Protocol;
using tn::Retained;
using namespace tn::bench;

constexpr const char* kProgram = "tn-bench-load";
constexpr const char* kDevicePath = "/bench/load-device";
// Connections being set up at once; the listen backlog of the service is larger.
constexpr size_t kConnectWindow = 256;
constexpr double kStepSeconds = 30;

struct Peer {
    int fd = -1;
    bool connected = false;
    bool subscribed = false;
    std::vector<std::byte> in;
    std::vector<std::byte> out;
    size_t outOffset = 0;
    uint64_t statusFrames = 0;
};

std::vector<Peer> s_peers; // [0] is the driver
int s_epoll = -1;
uint32_t s_pid = 0;
size_t s_connected = 0;
// The fan-out round in progress: subscribed clients still waiting for their frame, and when the
// last one got it.
uint64_t s_roundTarget = 0;
size_t s_roundRemaining = 0;
double s_roundDone = 0;
uint64_t s_strayFrames = 0;
std::string s_lastResponse;
bool s_responseArrived = false;

Retained<TnStringRef> text(const char* value) {
    return Retained<TnStringRef>::adopt(TnStringCreateWithCString(value));
}

std::vector<std::byte> frame(Protocol::Type type, uint32_t notification, std::span<const std::byte> payload) {
    Protocol::Header header;
    header.processID = s_pid;
    header.type = type;
    header.notification = notification;
    header.sendTime = static_cast<uint64_t>(time(nullptr));
    std::array<std::byte, Protocol::kMaximumHeaderSize> head{};
    const size_t size =
        Networking::encodeFrameHeader(std::span(head), header, static_cast<uint32_t>(payload.size()));
    std::vector<std::byte> bytes(head.begin(), head.begin() + static_cast<long>(size));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::vector<std::byte> encoded(TnTypeRef object) {
    auto data = Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(object));
    const auto* bytes = reinterpret_cast<const std::byte*>(TnDataGetBytes(data.get()));
    return std::vector<std::byte>(bytes, bytes + TnDataGetLength(data.get()));
}

void flush(size_t index) {
    Peer& p = s_peers[index];
    while (p.outOffset < p.out.size()) {
        const ssize_t n = tn::retryOnInterrupt(
            [&] { return send(p.fd, p.out.data() + p.outOffset, p.out.size() - p.outOffset, MSG_NOSIGNAL); });
        if (n < 0) {
            if (errno == EAGAIN)
                break;
            fail(kProgram, "send failed: " + std::string(strerror(errno)));
        }
        p.outOffset += static_cast<size_t>(n);
    }
    if (p.outOffset == p.out.size()) {
        p.out.clear();
        p.outOffset = 0;
    }
    epoll_event event{EPOLLIN | (p.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT)), {.u64 = index}};
    epoll_ctl(s_epoll, EPOLL_CTL_MOD, p.fd, &event);
}

void queue(size_t index, const std::vector<std::byte>& bytes) {
    Peer& p = s_peers[index];
    p.out.insert(p.out.end(), bytes.begin(), bytes.end());
    if (p.connected)
        flush(index);
}

void frameArrived(size_t index, const Protocol::Header& header, std::span<const std::byte> payload) {
    if (header.type != Protocol::kProtocolTypePost)
        return;
    Peer& p = s_peers[index];
    if (index == 0) {
        if (header.notification == Protocol::kProtocolNotificationResponse) {
            auto data = Retained<TnDataRef>::adopt(TnDataCreateWithBytes(
                reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size())));
            auto object = Retained<TnTypeRef>::adopt(TnCoderCopyDecodedObjectFromData(data.get()));
            auto response = tn::as<TnDeviceCommandResponseRef>(object.get());
            TnStringRef message = response ? TnDeviceCommandResponseGetMessage(response) : nullptr;
            s_lastResponse = message && TnStringGetCString(message) ? TnStringGetCString(message) : "";
            s_responseArrived = true;
        }
        return;
    }
    if (header.notification != Protocol::kProtocolNotificationStatus)
        return;
    ++p.statusFrames;
    if (!p.subscribed) {
        ++s_strayFrames;
    } else if (p.statusFrames == s_roundTarget && s_roundRemaining > 0 && --s_roundRemaining == 0) {
        s_roundDone = monotonicSeconds();
    }
}

void readable(size_t index) {
    Peer& p = s_peers[index];
    std::byte chunk[64 * 1024];
    for (;;) {
        const ssize_t n = tn::retryOnInterrupt([&] { return recv(p.fd, chunk, sizeof chunk, 0); });
        if (n == 0)
            fail(kProgram, "the service closed connection " + std::to_string(index));
        if (n < 0) {
            if (errno == EAGAIN)
                return;
            fail(kProgram, "recv failed: " + std::string(strerror(errno)));
        }
        // Frames are cut straight from the chunk; only a frame split across reads is buffered.
        std::span<const std::byte> bytes(chunk, static_cast<size_t>(n));
        if (!p.in.empty()) {
            p.in.insert(p.in.end(), bytes.begin(), bytes.end());
            bytes = p.in;
        }
        size_t used = 0;
        for (;;) {
            const Networking::FrameScan scan = Networking::scanFrame(bytes.subspan(used));
            if (scan.status == Networking::FrameScanStatus::Malformed)
                fail(kProgram, "malformed frame from the service");
            if (scan.status == Networking::FrameScanStatus::Incomplete)
                break;
            const size_t headerSize = Networking::frameHeaderSize(scan.header.format);
            frameArrived(index, scan.header,
                         bytes.subspan(used + headerSize, scan.header.totalLength - headerSize));
            used += scan.header.totalLength;
        }
        std::vector<std::byte> rest(bytes.begin() + static_cast<long>(used), bytes.end());
        p.in.swap(rest);
        if (static_cast<size_t>(n) < sizeof chunk)
            return;
    }
}

void connected(size_t index) {
    Peer& p = s_peers[index];
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0)
        fail(kProgram, "connect failed: " + std::string(strerror(error)));
    p.connected = true;
    ++s_connected;
    flush(index);
}

// Runs the loop until the condition holds; fails the program after the deadline.
template <typename Condition>
void pumpUntil(Condition condition, const char* what, double seconds = kStepSeconds) {
    const double deadline = monotonicSeconds() + seconds;
    epoll_event events[512];
    while (!condition()) {
        const double left = deadline - monotonicSeconds();
        if (left <= 0)
            fail(kProgram, std::string("timed out waiting for ") + what);
        // Conditions on the clock are looked at again at least every 50 ms.
        const int count = epoll_wait(s_epoll, events, 512, static_cast<int>(std::min(left, 0.05) * 1000) + 1);
        for (int i = 0; i < count; ++i) {
            const size_t index = events[i].data.u64;
            if (!s_peers[index].connected && (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                connected(index);
                continue;
            }
            if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
                readable(index);
            if (events[i].events & EPOLLOUT)
                flush(index);
        }
    }
}

size_t openPeer(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail(kProgram, "socket: " + std::string(strerror(errno)));
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
        fail(kProgram, "connect: " + std::string(strerror(errno)));
    s_peers.emplace_back();
    const size_t index = s_peers.size() - 1;
    s_peers[index].fd = fd;
    epoll_event event{EPOLLOUT | EPOLLIN, {.u64 = index}};
    epoll_ctl(s_epoll, EPOLL_CTL_ADD, fd, &event);
    return index;
}

std::vector<std::byte> identity(NotificationCenter::Role role, const std::string& name) {
    return frame(Protocol::kProtocolTypeAck, Protocol::kProtocolNotificationNone,
                 NotificationCenter::IdentityPayload(role, static_cast<int>(s_pid), name, name.c_str()));
}

// The service's own count of connections, asked over the driver's connection. The answer also tells
// that the service has worked through what reached it before the question.
size_t serviceConnections() {
    auto command = Retained<TnDeviceCommandRef>::adopt(
        TnDeviceCommandCreate(text(tn::service::kCommandServiceStats).get()));
    s_responseArrived = false;
    queue(0,
          frame(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand, encoded(command.get())));
    pumpUntil([] { return s_responseArrived; }, "the service's statistics");
    // "connections N, devices N, ..."
    return std::stoul(s_lastResponse.substr(s_lastResponse.find(' ') + 1));
}

void settle(size_t connections) {
    pumpUntil([&] { return serviceConnections() == connections; }, "the service to count every connection");
    // Two more questions: frames that reached the service before them have been handled.
    (void)serviceConnections();
    (void)serviceConnections();
}

long serviceRssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    fail(kProgram, "no VmRSS in /proc/" + std::to_string(pid) + "/status");
}

uint64_t s_statusSerial = 0;

std::vector<std::byte> statusFrame() {
    auto device = Retained<TnDeviceRef>::adopt(TnDeviceCreate());
    TnDeviceSetName(device.get(), text("Bench Load Device").get());
    TnDeviceSetAttributeForKey(device.get(), kTnDeviceAttributePath, text(kDevicePath).get());
    TnDeviceSetAttributeForKey(device.get(), text("BenchSerial").get(),
                               text(std::to_string(++s_statusSerial).c_str()).get());
    return frame(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus, encoded(device.get()));
}

// One status change: post sends it, and the result is the time until the last subscribed client
// has it, in us.
template <typename Post> double fanOutRound(Post post) {
    size_t subscribers = 0;
    uint64_t target = 0;
    for (size_t i = 1; i < s_peers.size(); ++i) {
        if (!s_peers[i].subscribed)
            continue;
        if (subscribers++ == 0)
            target = s_peers[i].statusFrames + 1;
        else if (s_peers[i].statusFrames + 1 != target)
            fail(kProgram, "subscribed clients out of step");
    }
    std::vector<std::byte> status = statusFrame();
    s_roundTarget = target;
    s_roundRemaining = subscribers;
    const double start = monotonicSeconds();
    post(std::move(status));
    pumpUntil([] { return s_roundRemaining == 0; }, "every subscriber to get the status", 5);
    return (s_roundDone - start) * 1e6;
}

// The driver posts the status through the service.
double serviceFanOutRound() {
    return fanOutRound([](std::vector<std::byte> status) { queue(0, status); });
}

std::vector<double> serviceFanOutRounds(int rounds) {
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i)
        samples.push_back(serviceFanOutRound());
    return samples;
}

// The baseline: the same frame written by a bare loop of blocking sends in a thread of this process
// to as many loopback connections, read by the same loop as the service's clients. What remains is
// the kernel's cost of a loopback send per recipient, which the service pays too.
std::vector<double> rawFanOutRounds(size_t count, int rounds) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail(kProgram, "cannot listen for the baseline: " + std::string(strerror(errno)));
    for (Peer& p : s_peers)
        p.subscribed = false; // the service's clients stay quiet meanwhile
    std::vector<int> senders;
    for (size_t i = 0; i < count; ++i) {
        const size_t index = openPeer(ntohs(address.sin_port));
        s_peers[index].subscribed = true;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            fail(kProgram, "accept for the baseline: " + std::string(strerror(errno)));
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        senders.push_back(fd);
        pumpUntil([&] { return s_peers.size() - s_connected < kConnectWindow; }, "baseline connections");
    }
    pumpUntil([&] { return s_connected == s_peers.size(); }, "baseline connections");
    close(listener);

    std::mutex lock;
    std::condition_variable wake;
    std::vector<std::byte> pending;
    bool stop = false;
    std::thread sender([&] {
        std::unique_lock hold(lock);
        for (;;) {
            wake.wait(hold, [&] { return stop || !pending.empty(); });
            if (stop)
                return;
            const std::vector<std::byte> frameBytes = std::move(pending);
            pending.clear();
            for (int fd : senders) {
                if (send(fd, frameBytes.data(), frameBytes.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(frameBytes.size()))
                    fail(kProgram, "baseline send failed");
            }
        }
    });
    auto post = [&](std::vector<std::byte> status) {
        {
            std::lock_guard hold(lock);
            pending = std::move(status);
        }
        wake.notify_one();
    };
    (void)fanOutRound(post);
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i)
        samples.push_back(fanOutRound(post));
    {
        std::lock_guard hold(lock);
        stop = true;
    }
    wake.notify_one();
    sender.join();
    for (int fd : senders)
        close(fd);
    return samples;
}

// Holds idle clients that identify and subscribe to device status and command responses, as an
// application waiting for its instruments does, until it is stopped. Run under another uid, they
// show what other users' connections cost one user's round trip.
int holdIdleClients(uint16_t port, size_t count) {
    const std::vector<std::byte> subscriptions = [] {
        std::vector<std::byte> bytes =
            frame(Protocol::kProtocolTypeRegister, Protocol::kProtocolNotificationStatus, {});
        const std::vector<std::byte> responses =
            frame(Protocol::kProtocolTypeRegister, Protocol::kProtocolNotificationResponse, {});
        bytes.insert(bytes.end(), responses.begin(), responses.end());
        return bytes;
    }();
    for (size_t i = 0; i < count; ++i) {
        const size_t index = openPeer(port);
        std::vector<std::byte> hello =
            identity(NotificationCenter::kRoleClient, "tn-bench-load idle " + std::to_string(i));
        hello.insert(hello.end(), subscriptions.begin(), subscriptions.end());
        queue(index, hello);
        s_peers[index].subscribed = true;
        pumpUntil([&] { return s_peers.size() - s_connected < kConnectWindow; }, "connections to complete");
    }
    pumpUntil([&] { return s_connected == s_peers.size(); }, "connections to complete");
    // The service has read every identity once it answers nothing more for a while.
    const double quiet = monotonicSeconds() + 0.5;
    pumpUntil([&] { return monotonicSeconds() > quiet; }, "a quiet moment");
    printf("tn-bench-load: holding %zu idle clients\n", count);
    fflush(stdout);
    alarm(0);
    for (;;)
        pumpUntil([] { return false; }, "", 1e9);
}

} // namespace

int main(int argc, char** argv) {
    const uint16_t port = static_cast<uint16_t>(optionInt(argc, argv, "--port", 0));
    if (const long hold = optionInt(argc, argv, "--hold", 0); hold > 0 && port != 0) {
        TnRuntimeInitialize();
        s_pid = static_cast<uint32_t>(getpid());
        s_epoll = epoll_create1(EPOLL_CLOEXEC);
        s_peers.reserve(static_cast<size_t>(hold));
        return holdIdleClients(port, static_cast<size_t>(hold));
    }
    const pid_t servicePid = static_cast<pid_t>(optionInt(argc, argv, "--pid", 0));
    const size_t idle = static_cast<size_t>(optionInt(argc, argv, "--clients", 5000));
    const size_t subscribers = static_cast<size_t>(optionInt(argc, argv, "--subscribers", 1000));
    const int rounds = static_cast<int>(optionInt(argc, argv, "--rounds", 50));
    if (port == 0 || servicePid <= 0 || subscribers > idle)
        fail(kProgram, "usage: tn-bench-load --port P --pid SERVICE_PID [--clients 5000] [--subscribers "
                       "1000] [--rounds 50]");
    // The load ends by itself even if the service stops answering.
    alarm(180);

    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < idle + 64)
        fail(kProgram, "the hard limit of open files (" + std::to_string(limit.rlim_max) + ") is too low");
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    TnRuntimeInitialize();
    s_pid = static_cast<uint32_t>(getpid());
    s_epoll = epoll_create1(EPOLL_CLOEXEC);
    s_peers.reserve(1 + idle + subscribers);

    // The driver announces its device; the service then asks it for its devices (answered by nothing
    // more: the status already went out).
    openPeer(port);
    queue(0, identity(NotificationCenter::kRoleDevice, "tn-bench-load driver"));
    queue(0, statusFrame());
    pumpUntil([] { return s_peers[0].connected; }, "the driver to connect");
    settle(1);
    const long rssBefore = serviceRssKiB(servicePid);

    const std::vector<std::byte> subscribe =
        frame(Protocol::kProtocolTypeRegister, Protocol::kProtocolNotificationStatus, {});
    const double connectStart = monotonicSeconds();
    for (size_t i = 0; i < idle; ++i) {
        const size_t index = openPeer(port);
        std::vector<std::byte> hello =
            identity(NotificationCenter::kRoleClient, "tn-bench-load client " + std::to_string(i));
        hello.insert(hello.end(), subscribe.begin(), subscribe.end());
        queue(index, hello);
        s_peers[index].subscribed = true;
        pumpUntil([&] { return s_peers.size() - s_connected < kConnectWindow; }, "connections to complete");
    }
    pumpUntil([&] { return s_connected == s_peers.size(); }, "connections to complete");
    settle(idle + 1);
    const double connectSeconds = monotonicSeconds() - connectStart;
    const long rssAfter = serviceRssKiB(servicePid);

    result("load_clients", static_cast<double>(idle));
    result("load_connect_s", connectSeconds);
    result("load_rss_before_kib", static_cast<double>(rssBefore));
    result("load_rss_after_kib", static_cast<double>(rssAfter));
    result("load_rss_per_connection_kib",
           static_cast<double>(rssAfter - rssBefore) / static_cast<double>(idle));

    // Every client subscribed: the status goes to all of them. The first round warms the path.
    (void)serviceFanOutRound();
    latencyResults("fanout_all", serviceFanOutRounds(rounds));

    // All but the subscribers withdraw; they stay connected, so the service still holds every
    // connection while it serves the subscribers.
    const std::vector<std::byte> unsubscribe =
        frame(Protocol::kProtocolTypeUnregister, Protocol::kProtocolNotificationStatus, {});
    for (size_t i = 1 + subscribers; i < s_peers.size(); ++i) {
        queue(i, unsubscribe);
        s_peers[i].subscribed = false;
    }
    settle(idle + 1);
    s_strayFrames = 0;
    (void)serviceFanOutRound();
    latencyResults("fanout_subscribers", serviceFanOutRounds(rounds));
    result("fanout_subscribers_count", static_cast<double>(subscribers));
    result("fanout_stray_frames", static_cast<double>(s_strayFrames));

    latencyResults("fanout_raw", rawFanOutRounds(subscribers, rounds));

    for (Peer& p : s_peers)
        close(p.fd);
    close(s_epoll);
    return 0;
}
