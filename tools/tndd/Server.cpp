// SPDX-License-Identifier: MIT
// The device service's epoll loop: listening socket, connections, signals and the rate-limit tick.
#include "tools/tndd/Server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <TenvarDevice/Protocol.h>
#include "Shared/TnSystemCall.h"
#include "tools/tndd/Frames.h"
#include "tools/tndd/ServiceLog.h"

namespace tn::service {

namespace {

// Identifiers of the loop's own descriptors in epoll's data; connections use their ConnectionId,
// which starts above these.
constexpr uint64_t kListenToken = 0;
constexpr uint64_t kWakeToken = ~uint64_t(0);
constexpr uint64_t kSignalToken = ~uint64_t(0) - 1;
constexpr uint64_t kRateTimerToken = ~uint64_t(0) - 2;
constexpr uint64_t kHousekeepingToken = ~uint64_t(0) - 3;
constexpr uint64_t kAcceptTimerToken = ~uint64_t(0) - 4;

// How often limited connections are looked at again while any is rate limited.
constexpr long kRateTickNanoseconds = 50 * 1000 * 1000;
constexpr size_t kReadChunk = 64 * 1024;
// The most one read of a large frame's rest brings into the input buffer (which its user's budget
// then holds).
constexpr size_t kDirectReadLimit = 1024 * 1024;
constexpr int kMaxEvents = 256;
// The work one connection gets per loop pass: one read of kReadChunk and this many frames. A
// connection with more waiting is served again on the next pass, after every other one.
constexpr int kFramesPerPass = 32;
// While descriptors have run out, the listener is left unwatched this long before trying again.
constexpr long kAcceptPauseNanoseconds = 250 * 1000 * 1000;
// Refusals at accept are logged at most this often.
constexpr double kAcceptLogSeconds = 10;
// Descriptors kept free beside the connections: listener, epoll, timers, log file, netlink.
constexpr size_t kReservedDescriptors = 32;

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
    : m_settings(std::move(settings)), m_broker(*this, m_settings.broker),
      m_pid(static_cast<uint32_t>(getpid())) {
    // Large frames (a scan's answer is hundreds of KB) come and go all the time. glibc would map each
    // one afresh, fault its pages in and unmap it when freed, and give the heap's top back after
    // every large free; instead blocks of up to 4 MiB come from the heap and up to 8 MiB of free
    // heap stays with the service.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_rateTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    m_housekeepingTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    m_acceptTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event wake{EPOLLIN, {.u64 = kWakeToken}};
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake);
    epoll_event timer{EPOLLIN, {.u64 = kRateTimerToken}};
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_rateTimer, &timer);
    epoll_event housekeeping{EPOLLIN, {.u64 = kHousekeepingToken}};
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_housekeepingTimer, &housekeeping);
    epoll_event acceptTimer{EPOLLIN, {.u64 = kAcceptTimerToken}};
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_acceptTimer, &acceptTimer);
    // Identity deadlines, device-path grace times and refusal counts are looked at twice a second.
    itimerspec spec{};
    spec.it_value.tv_nsec = spec.it_interval.tv_nsec = 500 * 1000 * 1000;
    timerfd_settime(m_housekeepingTimer, 0, &spec, nullptr);
    m_broker.setStartedAt(monotonicSeconds());
    clampSettings();
}

// The limits that depend on each other or on the process: a frame fits a receiver's queue four
// times over, and there are never more connections than descriptors to hold them.
void Server::clampSettings() {
    m_settings.maxFrameBytes = std::min(m_settings.maxFrameBytes, m_settings.maxOutputBytes / 4);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const size_t usable = limit.rlim_cur > kReservedDescriptors * 2
                                  ? limit.rlim_cur - kReservedDescriptors
                                  : limit.rlim_cur / 2;
        if (m_settings.maxConnections > usable) {
            TNDD_LOG_WARNING("%zu connections at most: the descriptor limit is %llu\n", usable,
                             static_cast<unsigned long long>(limit.rlim_cur));
            m_settings.maxConnections = usable;
        }
    }
}

Server::~Server() {
    for (auto& [id, c] : m_connections)
        ::close(c.fd);
    for (int fd : {m_listen, m_wake, m_signals, m_rateTimer, m_housekeepingTimer, m_acceptTimer, m_epoll}) {
        if (fd >= 0)
            ::close(fd);
    }
}

Result<void> Server::listen() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_settings.port);
    if (inet_pton(AF_INET, m_settings.listenAddress.c_str(), &address.sin_addr) != 1)
        return Failure{"not an IPv4 address: " + m_settings.listenAddress};
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        return Failure{std::string("socket: ") + strerror(errno)};
    const int on = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Failure{"cannot listen on " + m_settings.listenAddress + ":" +
                       std::to_string(m_settings.port) + ": " + strerror(errno)};
    if (::listen(m_listen, SOMAXCONN) != 0)
        return Failure{std::string("listen: ") + strerror(errno)};
    socklen_t length = sizeof address;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_boundPort = ntohs(address.sin_port);
    epoll_event event{EPOLLIN, {.u64 = kListenToken}};
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listen, &event);
    TNDD_LOG_INFO("listening on %s:%u\n", m_settings.listenAddress.c_str(), m_boundPort);
    if (!m_credentials.available())
        TNDD_LOG_ERROR("no socket diagnostics (NETLINK_SOCK_DIAG: %s): the users of local connections are "
                       "unknown, and such connections are refused\n",
                       strerror(m_credentials.openError()));
    return {};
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
    m_settings.maxConnectionsPerPrincipal = settings.maxConnectionsPerPrincipal;
    m_settings.maxFrameBytes = settings.maxFrameBytes;
    m_settings.maxOutputBytes = settings.maxOutputBytes;
    m_settings.maxMalformedFrames = settings.maxMalformedFrames;
    m_settings.broker = settings.broker;
    clampSettings();
    m_broker.setSettings(settings.broker);
}

std::string Server::statsLine() const {
    return m_broker.statsLine();
}
std::string Server::statsJson() const {
    return m_broker.statsJson(monotonicSeconds());
}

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
        ++m_pass;
        // Connections with frames left over from their last turn do not let the loop sleep.
        const int count = tn::retryOnInterrupt(
            [&] { return epoll_wait(m_epoll, events, kMaxEvents, m_ready.empty() ? -1 : 0); });
        if (count < 0) {
            TNDD_LOG_ERROR("epoll_wait failed: %s\n", strerror(errno));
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
            } else if (token == kHousekeepingToken) {
                uint64_t expirations;
                (void)!read(m_housekeepingTimer, &expirations, sizeof expirations);
                housekeeping();
            } else if (token == kAcceptTimerToken) {
                uint64_t expirations;
                (void)!read(m_acceptTimer, &expirations, sizeof expirations);
                m_acceptPaused = false;
                epoll_event event{EPOLLIN, {.u64 = kListenToken}};
                epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listen, &event);
            } else {
                auto it = m_connections.find(token);
                if (it == m_connections.end())
                    continue;
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    serve(token, it->second);
                it = m_connections.find(token);
                if (it != m_connections.end() && (events[i].events & EPOLLOUT))
                    writeTo(token, it->second);
            }
        }
        // Then the turns of connections that had more frames than one turn takes.
        std::vector<ConnectionId> ready;
        ready.swap(m_ready);
        for (ConnectionId id : ready) {
            auto it = m_connections.find(id);
            if (it == m_connections.end())
                continue;
            Connection& c = it->second;
            c.queued = false;
            if (!c.ready || c.closing)
                continue;
            if (c.servedInPass != m_pass) {
                serve(id, c);
            } else {
                // Already had its turn in this pass (an event came for it): the next pass.
                c.queued = true;
                m_ready.push_back(id);
            }
        }
        // Closing is deferred to here so that no handler above runs on a connection freed under it.
        std::vector<ConnectionId> closing;
        closing.swap(m_pendingClose);
        for (ConnectionId id : closing)
            closeNow(id);
    }
    TNDD_LOG_INFO("stopped (%s)\n", statsLine().c_str());
    return 0;
}

void Server::handleSignal() {
    signalfd_siginfo info{};
    while (read(m_signals, &info, sizeof info) == sizeof info) {
        switch (info.ssi_signo) {
        case SIGTERM:
        case SIGINT:
            TNDD_LOG_INFO("signal %u, stopping\n", info.ssi_signo);
            m_running = false;
            break;
        case SIGHUP:
            TNDD_LOG_DEBUG("SIGHUP, reloading the configuration\n");
            if (m_reload)
                m_reload(*this);
            break;
        case SIGUSR1:
            TNDD_LOG_ALWAYS("%s\n", statsLine().c_str());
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
    // A bounded batch per pass, so that a storm of connections does not starve the open ones.
    for (int accepted = 0; accepted < kMaxEvents; ++accepted) {
        const int fd = tn::retryOnInterrupt(
            [&] { return accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); });
        if (fd < 0) {
            if (errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            pauseAccepting(errno);
            return;
        }
        Principal principal;
        std::string peer;
        if (!admitConnection(fd, principal, peer)) {
            ::close(fd);
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const ConnectionId id = m_nextId++;
        Connection& c = m_connections[id];
        c.fd = fd;
        c.principal = principal;
        ++m_connectionsPerPrincipal[principal.id()];
        epoll_event event{EPOLLIN | EPOLLRDHUP, {.u64 = id}};
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
        m_broker.connectionOpened(id, peer, monotonicSeconds(), principal);
    }
}

// Who is on the other end, and whether the service takes one more connection of theirs. A peer on
// this machine is the user owning its socket; a peer elsewhere is its host. A loopback peer whose
// owner the kernel cannot name (gone already, or no socket diagnostics) is not taken: it would
// otherwise escape the per-user bounds.
bool Server::admitConnection(int fd, Principal& principal, std::string& peer) {
    sockaddr_in local{}, remote{};
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 ||
        remote.sin_family != AF_INET)
        return false;
    peer = peerName(fd);
    if (m_connections.size() >= m_settings.maxConnections) {
        ++m_refusedAtLimit;
        return false;
    }
    if (std::optional<uint32_t> uid = m_credentials.uidOfPeer(local, remote)) {
        principal = Principal::localUser(*uid);
    } else if ((ntohl(remote.sin_addr.s_addr) >> 24) == 127) {
        ++m_refusedUnknownUser;
        return false;
    } else {
        principal = Principal::remoteHost(ntohl(remote.sin_addr.s_addr));
    }
    auto count = m_connectionsPerPrincipal.find(principal.id());
    if (count != m_connectionsPerPrincipal.end() && count->second >= m_settings.maxConnectionsPerPrincipal) {
        ++m_refusedPerPrincipal;
        return false;
    }
    return true;
}

// Out of descriptors (or kernel memory): the pending connection stays in the backlog, and the
// listener would report it again at once, so it is left unwatched for a moment instead of spinning.
void Server::pauseAccepting(int error) {
    ++m_acceptPauses;
    const double now = monotonicSeconds();
    if (now - m_lastAcceptLog >= kAcceptLogSeconds) {
        TNDD_LOG_ERROR("accept failed: %s; not accepting for %ld ms (%llu pauses so far)\n", strerror(error),
                       kAcceptPauseNanoseconds / 1000000, static_cast<unsigned long long>(m_acceptPauses));
        m_lastAcceptLog = now;
    }
    if (m_acceptPaused)
        return;
    m_acceptPaused = true;
    epoll_event event{0, {.u64 = kListenToken}};
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listen, &event);
    itimerspec spec{};
    spec.it_value.tv_nsec = kAcceptPauseNanoseconds;
    timerfd_settime(m_acceptTimer, 0, &spec, nullptr);
}

void Server::housekeeping() {
    const double now = monotonicSeconds();
    m_broker.housekeeping(now);
    const uint64_t refused = m_refusedAtLimit + m_refusedPerPrincipal + m_refusedUnknownUser;
    if (refused > 0 && now - m_lastAcceptLog >= kAcceptLogSeconds) {
        TNDD_LOG_WARNING(
            "refused %llu connections: %llu over the limit of %zu, %llu over the limit of %zu per "
            "user or host, %llu of no known user\n",
            static_cast<unsigned long long>(refused), static_cast<unsigned long long>(m_refusedAtLimit),
            m_settings.maxConnections, static_cast<unsigned long long>(m_refusedPerPrincipal),
            m_settings.maxConnectionsPerPrincipal, static_cast<unsigned long long>(m_refusedUnknownUser));
        m_refusedAtLimit = m_refusedPerPrincipal = m_refusedUnknownUser = 0;
        m_lastAcceptLog = now;
    }
}

// One turn of a connection: the frames already waiting, or else one read. Whatever is left waits for
// the next pass, so a connection that floods cannot hold the loop while others wait.
void Server::serve(ConnectionId id, Connection& c) {
    if (c.closing)
        return;
    c.servedInPass = m_pass;
    if (!c.ready && readIntoInput(id, c))
        return;
    if (!c.ready) {
        std::byte chunk[kReadChunk];
        const ssize_t n = tn::retryOnInterrupt([&] { return recv(c.fd, chunk, sizeof chunk, 0); });
        if (n == 0) {
            closeAtLevel(id, "peer closed the connection", kTnLogLevelDebug);
            return;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                closeAtLevel(id, strerror(errno), kTnLogLevelDebug);
            return;
        }
        std::span<const std::byte> received(chunk, static_cast<size_t>(n));
        // The rest of a frame refused for its size is skipped as it arrives, never buffered.
        const size_t skipped = std::min(c.discarding, received.size());
        c.discarding -= skipped;
        received = received.subspan(skipped);
        if (received.empty())
            return;
        if (!c.input)
            c.input = std::make_unique<Networking::SocketData>();
        if (!c.input->appendData(received.data(), received.size())) {
            close(id, "out of memory for its input");
            return;
        }
    }
    c.ready = false;
    processFrames(id, c);
    if (c.closing)
        return;
    // A connection between frames gives its buffer back: most connections are idle clients, and the
    // block (at least 4 KiB) would otherwise stay with each of them after its first frame.
    if (c.input && c.input->length() == 0)
        c.input.reset();
    chargeInput(id, c);
    armRateTimer(m_broker.tick(monotonicSeconds()));
}

// The rest of a large frame whose header has arrived is read straight into the input buffer, up to
// kDirectReadLimit at a time, instead of kReadChunk at a time through the stack. Returns false (nothing
// read) when the buffer holds no such frame; true when it read, processed and closed as serve would.
bool Server::readIntoInput(ConnectionId id, Connection& c) {
    if (!c.input || c.discarding != 0 || c.input->length() == 0)
        return false;
    const Networking::FrameScan scan = Networking::scanFrame(c.input->span());
    const size_t total = scan.header.totalLength;
    const size_t held = c.input->length();
    if (scan.status != Networking::FrameScanStatus::Incomplete || total <= held + kReadChunk ||
        total > m_settings.maxFrameBytes)
        return false;
    const size_t want = std::min(total - held, kDirectReadLimit);
    if (!c.input->accommodateBufferLength(held + want)) {
        close(id, "out of memory for its input");
        return true;
    }
    const ssize_t n =
        tn::retryOnInterrupt([&] { return recv(c.fd, c.input->writableBytes() + held, want, 0); });
    // Shrinking to what arrived always succeeds: the block is already large enough.
    (void)c.input->accommodateBufferLength(held + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) {
        close(id, "peer closed the connection");
        return true;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            close(id, strerror(errno));
        chargeInput(id, c);
        return true;
    }
    c.ready = false;
    processFrames(id, c);
    if (c.closing)
        return true;
    if (c.input && c.input->length() == 0)
        c.input.reset();
    chargeInput(id, c);
    armRateTimer(m_broker.tick(monotonicSeconds()));
    return true;
}

void Server::processFrames(ConnectionId id, Connection& c) {
    for (int frames = 0; c.input && c.input->length() > 0; ++frames) {
        const Networking::FrameScan scan = Networking::scanFrame(c.input->span());
        const size_t total = scan.header.totalLength;
        if (scan.status == Networking::FrameScanStatus::Malformed || total > m_settings.maxFrameBytes) {
            const bool tooLarge = scan.status != Networking::FrameScanStatus::Malformed;
            if (++c.malformedFrames >= m_settings.maxMalformedFrames) {
                close(id, tooLarge ? "sent frames larger than the service takes" : "sent malformed frames");
                return;
            }
            if (tooLarge) {
                // Refused at its sender: the frame is skipped whole and the connection goes on.
                TNDD_LOG_WARNING(
                    "refused a frame of %zu bytes from connection %llu: the service takes %zu at "
                    "most\n",
                    total, static_cast<unsigned long long>(id), m_settings.maxFrameBytes);
                const size_t buffered = std::min(total, c.input->length());
                c.input->removeFirstBytes(buffered);
                c.discarding = total - buffered;
                continue;
            }
            TNDD_LOG_WARNING("malformed frame from connection %llu, its input was reset\n",
                             static_cast<unsigned long long>(id));
            c.input->clear();
            return;
        }
        if (scan.status == Networking::FrameScanStatus::Incomplete)
            return;
        if (frames == kFramesPerPass) {
            // Its turn is over; it comes back after the others.
            c.ready = true;
            if (!c.queued) {
                c.queued = true;
                m_ready.push_back(id);
            }
            return;
        }
        // Routed from where it was received: nothing the broker does while it handles the frame touches
        // this connection's input (a close only marks it), and the frame is dropped from it afterwards.
        const std::span<const std::byte> payload = c.input->span().subspan(
            Networking::frameHeaderSize(scan.header.format),
            Networking::framePayloadLength(scan.header.format, static_cast<uint32_t>(total)));
        m_cause = id;
        m_broker.frameReceived(id, scan.header.type, scan.header.notification, payload, monotonicSeconds());
        m_cause = 0;
        c.input->removeFirstBytes(total);
        if (c.closing)
            return;
    }
}

// Partial frames are held for their sender: their buffer is charged to its user's budget, and a
// connection that would go over it is closed (its user's other connections and other users are not
// affected).
void Server::chargeInput(ConnectionId id, Connection& c) {
    const size_t held = c.input ? c.input->capacity() : 0;
    MemoryBudget& budget = m_broker.budget();
    if (held <= c.inputCharged) {
        budget.release(c.principal.id(), c.inputCharged - held);
        c.inputCharged = held;
        return;
    }
    if (!budget.charge(c.principal.id(), held - c.inputCharged)) {
        TNDD_LOG_WARNING(
            "connection %llu (%s): its partial frames reach its user's memory budget (%zu bytes held)\n",
            static_cast<unsigned long long>(id), c.principal.describe().c_str(),
            budget.used(c.principal.id()));
        close(id, "its partial frames reach its user's memory budget");
        return;
    }
    c.inputCharged = held;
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
    // Output is held on the account of the user whose frame caused it (a status fanned out to many
    // subscribers, a command for a driver), or else of its receiver. Past that user's budget the
    // cause is refused, not its receivers: the sender is cut off (a receiver that does not read is
    // cut off by its own queue's bound above).
    auto cause = m_cause != 0 ? m_connections.find(m_cause) : m_connections.end();
    const PrincipalId account =
        cause != m_connections.end() ? cause->second.principal.id() : c.principal.id();
    if (!m_broker.budget().charge(account, frame.size())) {
        if (cause != m_connections.end()) {
            TNDD_LOG_WARNING(
                "connection %llu (%s): the output its frames cause reaches its user's memory budget\n",
                static_cast<unsigned long long>(m_cause), cause->second.principal.describe().c_str());
            close(m_cause, "the output its frames cause reaches its user's memory budget");
        } else {
            close(to, "does not read: its user's queued output reaches the memory budget");
        }
        return;
    }
    const bool wasIdle = c.output.empty();
    c.outputBytes += frame.size();
    c.output.push_back({std::move(frame), account});
    if (wasIdle)
        writeTo(to, c);
}

void Server::writeTo(ConnectionId id, Connection& c) {
    while (!c.output.empty()) {
        const QueuedFrame& front = c.output.front();
        const ssize_t n = tn::retryOnInterrupt([&] {
            return ::send(c.fd, front.bytes.data() + c.outputOffset, front.bytes.size() - c.outputOffset,
                          MSG_NOSIGNAL);
        });
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            closeAtLevel(id, strerror(errno), kTnLogLevelDebug);
            return;
        }
        c.outputOffset += static_cast<size_t>(n);
        c.outputBytes -= static_cast<size_t>(n);
        m_broker.budget().release(front.chargedTo, static_cast<size_t>(n));
        if (c.outputOffset == front.bytes.size()) {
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
    epoll_event event{EPOLLIN | EPOLLRDHUP | (c.output.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT)),
                      {.u64 = id}};
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &event);
}

void Server::close(ConnectionId which, const char* reason) {
    closeAtLevel(which, reason, kTnLogLevelInfo);
}

// The service's own decisions to close are logged at information level; a peer that hangs up or
// resets is the everyday end of a connection, logged only when debugging.
void Server::closeAtLevel(ConnectionId which, const char* reason, uint32_t level) {
    auto it = m_connections.find(which);
    if (it == m_connections.end() || it->second.closing)
        return;
    it->second.closing = true;
    TNDD_LOG_AT(level, "closing connection %llu: %s\n", static_cast<unsigned long long>(which), reason);
    m_pendingClose.push_back(which);
}

void Server::closeNow(ConnectionId id) {
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    Connection& c = it->second;
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    m_broker.budget().release(c.principal.id(), c.inputCharged);
    for (const QueuedFrame& queued : c.output) {
        m_broker.budget().release(queued.chargedTo, queued.bytes.size() - c.outputOffset);
        c.outputOffset = 0;
    }
    if (auto count = m_connectionsPerPrincipal.find(c.principal.id());
        count != m_connectionsPerPrincipal.end() && --count->second == 0)
        m_connectionsPerPrincipal.erase(count);
    m_connections.erase(it);
    // The broker may send to others (device close, lock release) but never to this one any more.
    m_broker.connectionClosed(id);
}

} // namespace tn::service
