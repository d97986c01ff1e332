// SPDX-License-Identifier: MIT
// Reaching the device service, waiting on the main run loop, finding devices and sending commands.
#include "tools/tnd/Client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Shared/TnCast.h"
#include "tools/ServiceVocabulary.h"
#include "tools/tnd/Output.h"

namespace tnd {

namespace {

volatile sig_atomic_t s_interrupted = 0;

// The run loop sleeps until something happens: stopping it (an atomic store and an eventfd write,
// both safe here) ends the wait at once, and every wait's condition looks at the flag.
void onInterrupt(int) {
    s_interrupted = 1;
    TdRunLoop::stop();
}

// The device list counts as complete once no device has arrived for a quiet time after the
// connection came up: the service answers "poll" with one status per device and no end mark. The
// answer takes one round trip, as the connection's handshake did, so the quiet time is a few times
// what connecting took, and never below a floor for a loaded machine.
constexpr double kDeviceListQuietFloorSeconds = 0.1;
constexpr double kDeviceListQuietRoundTrips = 4.0;
// How often a wait with a progress hook draws.
constexpr double kWaitHookSeconds = 0.1;

// Until a connection is made this long, nothing is asked of the port itself; a local service is
// connected well before.
constexpr double kConnectBeforeProbeSeconds = 0.25;
// How long an interrupted measurement waits for the device to confirm that it cancelled.
constexpr double kCancelAnswerSeconds = 2.0;

// The device service is reached over IPv4. Gives the numeric IPv4 address of the host (a name or
// a numeric form); IPv6's loopback and IPv4-mapped addresses name their IPv4 forms. Throws Failure
// (usage) for a host with IPv6 addresses only, and (unreachable) for one that does not resolve.
std::string resolve(const std::string& host) {
    in6_addr six{};
    if (inet_pton(AF_INET6, host.c_str(), &six) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&six))
            return "127.0.0.1";
        if (IN6_IS_ADDR_V4MAPPED(&six)) {
            char numeric[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &six.s6_addr[12], numeric, sizeof numeric);
            return numeric;
        }
        throw Failure{kExitUsage,
                      "the device service is reached over IPv4 and \"" + host +
                          "\" is an IPv6 address — give an IPv4 address or a host name that has one"};
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        hints.ai_family = AF_INET6;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
            freeaddrinfo(found);
            throw Failure{kExitUsage, "the host \"" + host +
                                          "\" has IPv6 addresses only and the device service is "
                                          "reached over IPv4 — give an IPv4 address"};
        }
        throw Failure{kExitUnreachable, "cannot resolve the host \"" + host + "\" — check --host"};
    }
    char numeric[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, numeric, sizeof numeric);
    freeaddrinfo(found);
    return numeric;
}

// What a plain TCP connection to the port finds: nothing listening, a service that closes the
// connection at once (it is at its connection limit), one that accepts and waits, or no answer at all.
enum class Probe { Refused, ClosedAtOnce, Accepted, Silent };

// Made only when the device center has not connected: it tells the user why.
Probe probe(const std::string& numericHost, int port, double seconds) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Probe::Silent;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, numericHost.c_str(), &address.sin_addr);
    const int milliseconds = seconds < 0 ? 10000 : static_cast<int>(std::min(seconds, 10.0) * 1000);
    Probe result = Probe::Silent;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        if (poll(&entry, 1, milliseconds) == 1) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error == ECONNREFUSED) {
                result = Probe::Refused;
            } else if (error == 0) {
                // A service that takes the connection waits for its identity; one at its limit
                // closes it as soon as it accepts.
                result = Probe::Accepted;
                pollfd readable{fd, POLLIN, 0};
                char byte;
                if (poll(&readable, 1, 500) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0)
                    result = Probe::ClosedAtOnce;
            }
        }
    } else if (errno == ECONNREFUSED) {
        result = Probe::Refused;
    }
    close(fd);
    return result;
}

// The answer to one command; shared with the handler, which may outlive the wait.
struct PendingAnswer {
    bool arrived = false;
    std::shared_ptr<TdCommandResponse> response;
};

} // namespace

bool interrupted() {
    return s_interrupted != 0;
}
void clearInterrupted() {
    s_interrupted = 0;
}

void installInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string text(TnStringRef string) {
    const char* bytes = string ? TnStringGetCString(string) : nullptr;
    return bytes ? bytes : "";
}

Client::Client(std::string host, int port, double timeout)
    : m_host(std::move(host)), m_port(port), m_timeout(timeout) {}

Client::~Client() {
    if (m_binding)
        m_binding->setConnectionHandler(nullptr);
}

Failure Client::unreachable(bool droppedAtOnce) const {
    if (droppedAtOnce)
        return {kExitUnreachable,
                "the device service at " + address() +
                    " closed the connection at once — it is at its connection limit "
                    "(TndMaxConnections, TndMaxConnectionsPerUser) or does not take this user; "
                    "try again later"};
    switch (probe(m_numericHost, m_port, m_timeout)) {
    case Probe::Refused:
        return {kExitUnreachable,
                "nothing listens at " + address() + " — is tndd running? (check --host and --port)"};
    case Probe::ClosedAtOnce:
        return unreachable(true);
    case Probe::Accepted:
    case Probe::Silent:
        break;
    }
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%g", m_timeout);
    return {kExitTimeout, "the device service at " + address() + " did not answer within " + seconds +
                              " s — raise --timeout, or check that tndd is not stopped or overloaded"};
}

void Client::connect() {
    m_numericHost = resolve(m_host);
    m_binding = TdDeviceCenter::deviceCenterAt(m_numericHost, m_port);
    if (!m_binding)
        throw Failure{kExitUsage, "cannot use the address " + address() + " — check --host and --port"};
    m_binding->setSourceName("tnd");
    m_binding->setConnectionHandler([this](bool connected) {
        if (connected)
            m_everConnected = true;
        else if (m_everConnected)
            ++m_drops;
        if (m_connectionHook)
            m_connectionHook(connected);
    });
    const double deadline = m_timeout < 0 ? -1 : now() + m_timeout;
    auto remaining = [deadline] { return deadline < 0 ? -1 : std::max(0.0, deadline - now()); };
    const double connecting = now();
    auto connected = [this] { return m_binding->isConnected(); };
    // One connection per run: the port is probed only when the center is slow to connect, to tell
    // a port nothing listens on (said at once) from a service that is slow or full.
    const double first =
        deadline < 0 ? kConnectBeforeProbeSeconds : std::min(kConnectBeforeProbeSeconds, remaining());
    if (!runUntil(connected, first)) {
        if (interrupted())
            throw Failure{kExitInterrupted, "interrupted"};
        if (m_drops > 0)
            throw unreachable(true);
        const Probe found = probe(m_numericHost, m_port, std::min(1.0, remaining() < 0 ? 1.0 : remaining()));
        if (found == Probe::Refused || found == Probe::ClosedAtOnce)
            throw unreachable(found == Probe::ClosedAtOnce);
        if (!runUntil(connected, remaining()))
            throw interrupted() ? Failure{kExitInterrupted, "interrupted"} : unreachable(m_drops > 0);
    }
    m_quietSeconds =
        std::max(kDeviceListQuietFloorSeconds, kDeviceListQuietRoundTrips * (now() - connecting));
    // Each quiet period is one run until its deadline; another follows only when devices arrived.
    size_t arrivals = 0;
    auto counter = m_binding->registerDeviceObserver(
        std::nullopt, [&arrivals](const auto&, TnDeviceEventType) { ++arrivals; });
    size_t seen = arrivals;
    do {
        seen = arrivals;
        const double quiet = deadline < 0 ? m_quietSeconds : std::min(m_quietSeconds, remaining());
        (void)runUntil([] { return false; }, quiet); // only the time passing ends it
    } while (arrivals != seen && !interrupted() && (deadline < 0 || now() < deadline));
    m_binding->unregisterNow(counter);
    if (interrupted())
        throw Failure{kExitInterrupted, "interrupted"};
    if (!m_binding->isConnected())
        throw unreachable(true);
}

void Client::settle() {
    (void)runUntil([] { return false; }, m_quietSeconds);
}

bool Client::runUntil(const std::function<bool()>& done, double seconds) {
    // The progress hook draws from a timer while this wait lasts; the flag outlives the wait.
    auto waiting = std::make_shared<bool>(true);
    if (m_waitHook) {
        auto hook = m_waitHook;
        auto tick = std::make_shared<std::function<void()>>();
        *tick = [waiting, hook, weakTick = std::weak_ptr<std::function<void()>>(tick)] {
            if (!*waiting)
                return;
            hook();
            if (auto again = weakTick.lock())
                TdRunLoop::after(kWaitHookSeconds, *again);
        };
        hook();
        TdRunLoop::after(kWaitHookSeconds, *tick);
        const bool result = TdRunLoop::runUntil([&] { return interrupted() || done(); }, seconds);
        *waiting = false;
        return result && done();
    }
    return TdRunLoop::runUntil([&] { return interrupted() || done(); }, seconds) && done();
}

// The wrapper holds its record: it outlives the device's departure and the waits that follow
// (error messages still name its path).
std::shared_ptr<TdDevice> Client::findDevice(const std::string& name) {
    const auto devices = m_binding->devices();
    if (name.empty()) {
        if (devices.size() == 1)
            return devices.front();
        if (devices.empty())
            throw Failure{kExitNoSuchDevice, "no device is attached to the service at " + address() +
                                                 " — connect an instrument or start its driver"};
        std::string names;
        for (const auto& device : devices)
            names += (names.empty() ? "" : ", ") + device->path();
        throw Failure{kExitUsage, "several devices are attached (" + names + ") — choose one with --device"};
    }
    if (auto byPath = m_binding->deviceWithPath(name))
        return byPath;
    if (auto byName = m_binding->deviceWithName(name))
        return byName;
    PoolScope pool;
    TnStringRef wanted = TnStringWithCString(name.c_str());
    for (const auto& device : devices) {
        if (TnStringCompare(TnStringWithCString(device->displayName().c_str()), wanted,
                            kTnStringCompareCaseInsensitive) == 0)
            return device;
    }
    throw Failure{kExitNoSuchDevice, "no device \"" + name + "\" is attached — `tnd list` shows the devices"};
}

TnDeviceCommandResponseRef Client::send(const std::shared_ptr<TdDevice>& device, TnDeviceCommandRef command) {
    auto pending = std::make_shared<PendingAnswer>();
    const double sent = now();
    // The library answers with a timeout response itself; the run loop waits a little longer so
    // that it is its answer, not this loop's deadline, that ends the wait. Without a limit the
    // command still ends when the connection drops.
    constexpr double kNoLimitSeconds = 1.0e9;
    const auto& target = device;
    auto wrapped = std::make_shared<TdCommand>(command);
    target->sendCommand(
        wrapped,
        [pending](const auto& response) {
            pending->arrived = true;
            pending->response = response;
        },
        m_timeout <= 0 ? kNoLimitSeconds : m_timeout);
    runUntil([&] { return pending->arrived; }, m_timeout <= 0 ? -1 : m_timeout + 2.0);
    const std::string what = "\"" + text(TnDeviceCommandGetCommandName(command)) + "\" to " + device->path();
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%g", m_timeout);
    const Failure timedOut{
        kExitTimeout,
        "no answer to " + what + " within " + seconds +
            " s — raise --timeout, or see whether the instrument's driver still runs (tnd list)"};
    if (!pending->response) {
        if (interrupted())
            throw cancelAtDevice(target, text(TnDeviceCommandGetCommandName(command)), what);
        throw timedOut;
    }
    TnDeviceCommandResponseRef answer = pending->response->response();
    // The library's own answer when the time ran out, or earlier when the connection dropped.
    if (TnDeviceCommandResponseGetCode(answer) == kTnDeviceCommandResponseCodeTimeout) {
        if (m_timeout < 0 || now() - sent < m_timeout * 0.9)
            throw Failure{kExitUnreachable, "lost the connection to the device service at " + address() +
                                                " while waiting for " + what + " — is tndd still running?"};
        throw timedOut;
    }
    if (TnDeviceCommandResponseGetCode(answer) != 0)
        throw deviceFailure(*device, answer);
    return tn::as<TnDeviceCommandResponseRef>(TnRetain(answer));
}

Failure Client::cancelAtDevice(const std::shared_ptr<TdDevice>& device, const std::string& name,
                               const std::string& what) {
    const bool cancellable = name == text(kTnDeviceCommandMeasure) || name == text(kTnDeviceCommandCalibrate);
    if (!cancellable)
        return {kExitInterrupted, "interrupted while waiting for the answer to " + what};
    // The interruption is acted on: the wait for the cancel's answer may run.
    clearInterrupted();
    // The handler may be called after this wait (a late answer): it owns what it writes.
    auto answer = std::make_shared<std::optional<TnInteger>>();
    auto cancel = TdCommand::create(text(kTnDeviceCommandCancelMeasure));
    device->sendCommand(
        cancel,
        [answer](const auto& response) { *answer = TnDeviceCommandResponseGetCode(response->response()); },
        kCancelAnswerSeconds);
    runUntil([&answer] { return answer->has_value(); }, kCancelAnswerSeconds + 0.5);
    const bool answered = answer->has_value();
    const TnInteger code = answer->value_or(0);
    s_interrupted = 1;
    const std::string operation = name == text(kTnDeviceCommandMeasure) ? "measurement" : "calibration";
    if (answered && code == 0)
        return {kExitInterrupted,
                "interrupted: the " + operation + " was cancelled at the device " + device->path()};
    return {kExitInterrupted,
            "interrupted: the device " + device->path() + " did not confirm cancelling the " + operation +
                (answered ? " (code " + std::to_string(code) + ")" : "") + " — it may still be " +
                (operation == "measurement" ? "measuring" : "calibrating")};
}

Failure deviceFailure(const TdDevice& device, TnDeviceCommandResponseRef response) {
    using namespace tn::service;
    const TnInteger code = TnDeviceCommandResponseGetCode(response);
    const std::string path = device.path();
    const std::string command =
        text(TnDeviceCommandGetCommandName(TnDeviceCommandResponseGetCommand(response)));
    const std::string message = text(TnDeviceCommandResponseGetMessage(response));
    const std::string detail = message.empty() ? "" : " (" + message + ")";
    // The service's own codes are named in the text and kept for searching the documentation.
    const std::string service = "error " + std::to_string(code) + ": ";
    switch (code) {
    case kCodeUnknownDevice:
        return {kExitNoSuchDevice,
                service + "the device " + path + " is no longer attached — `tnd list` shows the devices"};
    case kCodeLockedByAnotherClient: {
        const std::string holder = lockHolderOf(device).value_or("");
        return {kExitDeviceError,
                service + "the device " + path + " is locked by " +
                    (holder.empty() ? std::string("another client") : "\"" + holder + "\"") +
                    " — wait until it unlocks (tnd watch shows when)"};
    }
    case kCodeNotPermitted:
        return {kExitDeviceError, service + "the device service does not let this client send \"" + command +
                                      "\" to " + path + detail + " — only the lock's holder unlocks it"};
    case kCodeDriverGone:
        return {kExitDeviceError, service + "the driver of " + path + " went away before it answered \"" +
                                      command + "\" — wait for the device to come back and try again"};
    case kCodeAmbiguousDevice:
        return {kExitUsage,
                service + "more than one device is named like " + path + " — give its path with --device"};
    case kCodeOverBudget:
        return {kExitDeviceError,
                service + "the device service holds as many of this user's commands as it allows — "
                          "wait for earlier commands to be answered and try again"};
    default:
        break;
    }
    // The driver's own answer: its message says what went wrong with the instrument.
    return {kExitDeviceError,
            "the device " + path + " answered \"" + command + "\" with error " + std::to_string(code) +
                (message.empty() ? " and no explanation — see the driver's documentation" : ": " + message)};
}

} // namespace tnd
