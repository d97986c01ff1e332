// SPDX-License-Identifier: MIT
// The device service's epoll loop: listening socket, connections, signals and the rate-limit tick.
#include "tools/tndd/Server.h"

#include <TenvarDevice/TnLog.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <TenvarDevice/Protocol.h>
#include "tools/tndd/Frames.h"

namespace tn::service {

namespace {

// Identifiers of the loop's own descriptors in epoll's data; connections use their ConnectionId,
// which starts above these.
constexpr uint64_t kListenToken = 0;
constexpr uint64_t kWakeToken = ~uint64_t(0);
constexpr uint64_t kSignalToken = ~uint64_t(0) - 1;
constexpr uint64_t kRateTimerToken = ~uint64_t(0) - 2;

// How often limited connections are looked at again while any is rate limited.
constexpr long kRateTickNanoseconds = 50 * 1000 * 1000;
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kMaxEvents = 256;

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string peerName(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return "unknown peer";
    char host[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

} // namespace

Server::Server(ServerSettings settings)
    : m_settings(std::move(settings)), m_broker(*this, m_settings.broker), m_pid(static_cast<uint32_t>(getpid())) {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_rateTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event wake{EPOLLIN, {.u64 = kWakeToken}};
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake);
    epoll_event timer{EPOLLIN, {.u64 = kRateTimerToken}};
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_rateTimer, &timer);
}

Server::~Server() {
    for (auto& [id, c] : m_connections)
        ::close(c.fd);
    for (int fd : {m_listen, m_wake, m_signals, m_rateTimer, m_epoll}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool Server::listen(std::string& error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_settings.port);
    if (inet_pton(AF_INET, m_settings.listenAddress.c_str(), &address.sin_addr) != 1) {
        error = "not an IPv4 address: " + m_settings.listenAddress;
        return false;
    }
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listen < 0) {
        error = std::string("socket: ") + strerror(errno);
        return false;
    }
    const int on = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = "cannot listen on " + m_settings.listenAddress + ":" + std::to_string(m_settings.port) + ": " +
                strerror(errno);
        return false;
    }
    if (::listen(m_listen, SOMAXCONN) != 0) {
        error = std::string("listen: ") + strerror(errno);
        return false;
    }
    socklen_t length = sizeof address;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_boundPort = ntohs(address.sin_port);
    epoll_event event{EPOLLIN, {.u64 = kListenToken}};
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listen, &event);
    TnLogInfo("tndd - listening on %s:%u\n", m_settings.listenAddress.c_str(), m_boundPort);
    return true;
}

void Server::handleSignals(void (*reload)(Server&)) {
    m_reload = reload;
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_signals = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    epoll_event event{EPOLLIN, {.u64 = kSignalToken}};
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_signals, &event);
}

void Server::applySettings(const ServerSettings& settings) {
    m_settings.maxConnections = settings.maxConnections;
    m_settings.maxFrameBytes = settings.maxFrameBytes;
    m_settings.maxOutputBytes = settings.maxOutputBytes;
    m_settings.maxMalformedFrames = settings.maxMalformedFrames;
    m_settings.broker = settings.broker;
    m_broker.setSettings(settings.broker);
}

std::string Server::statsLine() const { return m_broker.statsLine(); }

void Server::stop() {
    m_running = false;
    const uint64_t one = 1;
    // A full eventfd counter still wakes the loop, so a failed write needs no handling.
    (void)!write(m_wake, &one, sizeof one);
}

int Server::run() {
    m_running = true;
    epoll_event events[kMaxEvents];
    while (m_running) {
        const int count = epoll_wait(m_epoll, events, kMaxEvents, -1);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            TnLogError("tndd - epoll_wait failed: %s\n", strerror(errno));
            return 1;
        }
        for (int i = 0; i < count; ++i) {
            const uint64_t token = events[i].data.u64;
            if (token == kListenToken) {
                acceptAll();
            } else if (token == kWakeToken) {
                uint64_t value;
                (void)!read(m_wake, &value, sizeof value); // only the wake-up matters
            } else if (token == kSignalToken) {
                handleSignal();
            } else if (token == kRateTimerToken) {
                uint64_t expirations;
                (void)!read(m_rateTimer, &expirations, sizeof expirations);
                armRateTimer(m_broker.tick(monotonicSeconds()));
            } else {
                auto it = m_connections.find(token);
                if (it == m_connections.end())
                    continue;
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    readFrom(token, it->second);
                it = m_connections.find(token);
                if (it != m_connections.end() && (events[i].events & EPOLLOUT))
                    writeTo(token, it->second);
            }
        }
        // Closing is deferred to here so that no handler above runs on a connection freed under it.
        std::vector<ConnectionId> closing;
        closing.swap(m_pendingClose);
        for (ConnectionId id : closing)
            closeNow(id);
    }
    TnLogInfo("tndd - stopped (%s)\n", statsLine().c_str());
    return 0;
}

void Server::handleSignal() {
    signalfd_siginfo info{};
    while (read(m_signals, &info, sizeof info) == sizeof info) {
        switch (info.ssi_signo) {
        case SIGTERM:
        case SIGINT:
            TnLogInfo("tndd - signal %u, stopping\n", info.ssi_signo);
            m_running = false;
            break;
        case SIGHUP:
            TnLogInfo("tndd - SIGHUP, reloading the configuration\n");
            if (m_reload)
                m_reload(*this);
            break;
        case SIGUSR1:
            TnLog("tndd - %s\n", statsLine().c_str());
            break;
        default:
            break;
        }
    }
}

void Server::armRateTimer(bool limited) {
    if (limited == m_rateTimerArmed)
        return;
    itimerspec spec{};
    if (limited)
        spec.it_value.tv_nsec = spec.it_interval.tv_nsec = kRateTickNanoseconds;
    timerfd_settime(m_rateTimer, 0, &spec, nullptr);
    m_rateTimerArmed = limited;
}

void Server::acceptAll() {
    for (;;) {
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                TnLogError("tndd - accept failed: %s\n", strerror(errno));
            return;
        }
        if (m_connections.size() >= m_settings.maxConnections) {
            TnLogWarning("tndd - refusing %s: %zu connections is the limit\n", peerName(fd).c_str(),
                         m_settings.maxConnections);
            ::close(fd);
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const ConnectionId id = m_nextId++;
        Connection& c = m_connections[id];
        c.fd = fd;
        epoll_event event{EPOLLIN | EPOLLRDHUP, {.u64 = id}};
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
        m_broker.connectionOpened(id, peerName(fd), monotonicSeconds());
    }
}

void Server::readFrom(ConnectionId id, Connection& c) {
    if (c.closing)
        return;
    std::byte chunk[kReadChunk];
    for (;;) {
        const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
        if (n == 0) {
            close(id, "peer closed the connection");
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            close(id, strerror(errno));
            return;
        }
        if (!c.input)
            c.input = std::make_unique<Networking::SocketData>();
        if (!c.input->appendData(chunk, static_cast<size_t>(n))) {
            close(id, "out of memory for its input");
            return;
        }
        // Frames are taken as soon as they are complete, so one connection never holds more than
        // one frame plus one read chunk.
        for (;;) {
            const Networking::FrameScan scan = Networking::scanFrame(c.input->span());
            const bool tooLarge = scan.header.totalLength > m_settings.maxFrameBytes;
            if (scan.status == Networking::FrameScanStatus::Malformed || tooLarge) {
                c.input->clear();
                if (++c.malformedFrames >= m_settings.maxMalformedFrames) {
                    close(id, tooLarge ? "sent frames larger than the service takes" : "sent malformed frames");
                    return;
                }
                TnLogWarning("tndd - malformed frame from connection %llu, its input was reset\n",
                             static_cast<unsigned long long>(id));
                break;
            }
            if (scan.status == Networking::FrameScanStatus::Incomplete)
                break;
            std::unique_ptr<Networking::Protocol> frame = Networking::Protocol::Create(*c.input);
            if (!frame)
                break;
            m_broker.frameReceived(id, frame->type(), frame->notification(), frame->payload(), monotonicSeconds());
            if (c.closing)
                return;
        }
        if (static_cast<size_t>(n) < sizeof chunk)
            break;
    }
    // A connection between frames gives its buffer back: most connections are idle clients, and the
    // block (at least 4 KiB) would otherwise stay with each of them after its first frame.
    if (c.input && c.input->length() == 0)
        c.input.reset();
    armRateTimer(m_broker.tick(monotonicSeconds()));
}

void Server::send(ConnectionId to, uint32_t type, uint32_t notification, std::span<const std::byte> payload) {
    auto it = m_connections.find(to);
    if (it == m_connections.end() || it->second.closing)
        return;
    Connection& c = it->second;
    std::vector<std::byte> frame = encodeFrame(type, notification, m_pid, payload);
    if (c.outputBytes + frame.size() > m_settings.maxOutputBytes) {
        close(to, "does not read: its output queue is full");
        return;
    }
    const bool wasIdle = c.output.empty();
    c.outputBytes += frame.size();
    c.output.push_back(std::move(frame));
    if (wasIdle)
        writeTo(to, c);
}

void Server::writeTo(ConnectionId id, Connection& c) {
    while (!c.output.empty()) {
        const std::vector<std::byte>& front = c.output.front();
        const ssize_t n = ::send(c.fd, front.data() + c.outputOffset, front.size() - c.outputOffset, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            close(id, strerror(errno));
            return;
        }
        c.outputOffset += static_cast<size_t>(n);
        c.outputBytes -= static_cast<size_t>(n);
        if (c.outputOffset == front.size()) {
            c.output.pop_front();
            c.outputOffset = 0;
        }
    }
    updateInterest(id, c);
}

void Server::updateInterest(ConnectionId id, Connection& c) {
    // Most sends leave the queue empty again; the kernel is only told when writability starts or
    // stops mattering, not once per frame.
    const bool watchWrites = !c.output.empty();
    if (watchWrites == c.watchingWrites)
        return;
    c.watchingWrites = watchWrites;
    epoll_event event{EPOLLIN | EPOLLRDHUP | (c.output.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT)), {.u64 = id}};
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &event);
}

void Server::close(ConnectionId which, const char* reason) {
    auto it = m_connections.find(which);
    if (it == m_connections.end() || it->second.closing)
        return;
    it->second.closing = true;
    TnLogInfo("tndd - closing connection %llu: %s\n", static_cast<unsigned long long>(which), reason);
    m_pendingClose.push_back(which);
}

void Server::closeNow(ConnectionId id) {
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
    ::close(it->second.fd);
    m_connections.erase(it);
    // The broker may send to others (device close, lock release) but never to this one any more.
    m_broker.connectionClosed(id);
}

} // namespace tn::service
