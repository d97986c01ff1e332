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
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Shared/TnCast.h"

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

// The service's own no-op: it answers at once, after everything this connection sent before it.
constexpr const char* kBarrierCommand = "__ServiceStats__";

// Looks the host up (names and numeric forms) and gives its IPv4 address in numeric form.
std::string resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return {};
    char numeric[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, numeric, sizeof numeric);
    freeaddrinfo(found);
    return numeric;
}

// A plain TCP connect that is dropped at once: tells a refused or silent port from a live service
// without waiting for the device center's background retries.
bool probe(const std::string& numericHost, int port, double seconds) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, numericHost.c_str(), &address.sin_addr);
    bool reached = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!reached && errno == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        const int milliseconds = seconds < 0 ? -1 : static_cast<int>(seconds * 1000);
        if (poll(&entry, 1, milliseconds) == 1) {
            int error = 0;
            socklen_t length = sizeof error;
            reached = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    close(fd);
    return reached;
}


// The answer to one command; shared with the handler, which may outlive the wait.
struct PendingAnswer {
    bool arrived = false;
    std::shared_ptr<TdCommandResponse> response;
};

} // namespace

bool interrupted() { return s_interrupted != 0; }
void clearInterrupted() { s_interrupted = 0; }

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

Client::Client(std::string host, int port, double timeout) : m_host(std::move(host)), m_port(port), m_timeout(timeout) {}

Client::~Client() {
    if (m_binding && m_responses)
        m_binding->unregisterNow(m_responses);
}

void Client::connect() {
    const Failure unreachable{kExitUnreachable,
                              "cannot reach the device service at " + address() + " — is tndd running?"};
    m_numericHost = resolve(m_host);
    if (m_numericHost.empty())
        throw Failure{kExitUnreachable, "cannot resolve the host \"" + m_host + "\" — check --host"};
    if (!probe(m_numericHost, m_port, m_timeout))
        throw unreachable;
    m_binding = TdDeviceCenter::deviceCenterAt(m_numericHost, m_port);
    if (!m_binding)
        throw unreachable;
    m_binding->setSourceName("tnd");
    m_responses = m_binding->registerResponseObserver(std::nullopt, [this](const auto& response) {
        auto command = response->command();
        if (!m_awaitedTicket.empty() && command && command->receipt() && command->receipt()->ticket() == m_awaitedTicket)
            m_awaitedArrived = true;
    });
    const double deadline = m_timeout < 0 ? -1 : now() + m_timeout;
    auto remaining = [deadline] { return deadline < 0 ? -1 : std::max(0.0, deadline - now()); };
    const double connecting = now();
    if (!runUntil([this] { return m_binding->isConnected(); }, remaining()))
        throw interrupted() ? Failure{kExitInterrupted, "interrupted"} : unreachable;
    const double quietSeconds = std::max(kDeviceListQuietFloorSeconds, kDeviceListQuietRoundTrips * (now() - connecting));
    // Each quiet period is one run until its deadline; another follows only when devices arrived.
    size_t arrivals = 0;
    auto counter = m_binding->registerDeviceObserver(std::nullopt, [&arrivals](const auto&, TnDeviceEventType) {
        ++arrivals;
    });
    size_t seen = arrivals;
    do {
        seen = arrivals;
        const double quiet = deadline < 0 ? quietSeconds : std::min(quietSeconds, remaining());
        (void)runUntil([] { return false; }, quiet); // only the time passing ends it
    } while (arrivals != seen && !interrupted() && (deadline < 0 || now() < deadline));
    m_binding->unregisterNow(counter);
    if (interrupted())
        throw Failure{kExitInterrupted, "interrupted"};
    if (!m_binding->isConnected())
        throw unreachable;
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

bool Client::sync(double seconds) {
    auto barrier = TdCommand::create(kBarrierCommand);
    m_awaitedTicket = barrier->receipt()->ticket();
    m_awaitedArrived = false;
    TnDeviceCenterForwardCommand(center(), barrier->command());
    const bool arrived = runUntil([this] { return m_awaitedArrived; }, seconds);
    m_awaitedTicket.clear();
    return arrived;
}

TnDeviceRef Client::findDevice(const std::string& name) {
    // The center lets go of a record when its device departs or the connection drops; the record
    // must outlive the waits that follow (error messages still name its path).
    const auto device = findListedDevice(name);
    return as<TnDeviceRef>(TnAutorelease(TnRetain(device->device())));
}

std::shared_ptr<TdDevice> Client::findListedDevice(const std::string& name) {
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
        if (TnStringCompare(TnDeviceGetDisplayName(device->device()), wanted, kTnStringCompareCaseInsensitive) == 0)
            return device;
    }
    throw Failure{kExitNoSuchDevice, "no device \"" + name + "\" is attached — `tnd list` shows the devices"};
}

TnDeviceCommandResponseRef Client::send(TnDeviceRef device, TnDeviceCommandRef command) {
    auto pending = std::make_shared<PendingAnswer>();
    const double sent = now();
    // The library answers with a timeout response itself; the run loop waits a little longer so
    // that it is its answer, not this loop's deadline, that ends the wait. Without a limit the
    // command still ends when the connection drops.
    constexpr double kNoLimitSeconds = 1.0e9;
    auto target = std::make_shared<TdDevice>(device);
    auto wrapped = std::make_shared<TdCommand>(command);
    target->sendCommand(wrapped, [pending](const auto& response) {
        pending->arrived = true;
        pending->response = response;
    }, m_timeout <= 0 ? kNoLimitSeconds : m_timeout);
    runUntil([&] { return pending->arrived; }, m_timeout <= 0 ? -1 : m_timeout + 2.0);
    const std::string what = "\"" + text(TnDeviceCommandGetCommandName(command)) + "\" to " +
                             text(TnDeviceGetPath(device));
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%g", m_timeout);
    const Failure timedOut{kExitTimeout, "no answer to " + what + " within " + seconds +
                                             " s — raise --timeout or check the instrument's driver"};
    if (!pending->response) {
        if (interrupted())
            throw Failure{kExitInterrupted, "interrupted while waiting for the answer to " + what};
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
        throw deviceFailure(device, answer);
    return tn::as<TnDeviceCommandResponseRef>(TnRetain(answer));
}

Failure deviceFailure(TnDeviceRef device, TnDeviceCommandResponseRef response) {
    const TnInteger code = TnDeviceCommandResponseGetCode(response);
    const std::string path = text(TnDeviceGetPath(device));
    std::string message = text(TnDeviceCommandResponseGetMessage(response));
    if (code == kServiceCodeUnknownDevice)
        return {kExitNoSuchDevice, "the device " + path + " is no longer attached — `tnd list` shows the devices"};
    if (code == kServiceCodeLockedByAnotherClient)
        return {kExitDeviceError, "the device " + path + " is locked by another client (" +
                                      text(TnDeviceGetLockHolder(device)) + ") — wait for it to unlock"};
    return {kExitDeviceError, "the device " + path + " answered with error " + std::to_string(code) +
                                  (message.empty() ? "" : ": " + message) + " — check the instrument"};
}

} // namespace tnd
