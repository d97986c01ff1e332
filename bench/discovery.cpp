// SPDX-License-Identifier: MIT
// Service-discovery figures, each beside avahi's own tools in the same run (bench/discovery-bench
// runs this program in private namespaces):
//   latency  (two hosts): from B's tndd coming up with --advertise to A's center-added event and to
//            A's device arrival, beside the moment `avahi-browse -rp` on A sees and resolves B.
//   many     (one host): 100 advertised services browsed at once: time until all are seen and the
//            memory it takes, beside `avahi-browse -rpt` listing the same services.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <vector>

#include <TenvarDevice/BonjourBrowser.h>
#include <TenvarDevice/BonjourService.h>
#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/TenvarDevice.h>
#include "Shared/AutoreleasePool.h"
#include "bench/BenchSupport.h"
#include "tests/ServiceProcess.h"

namespace {

using tn::bench::monotonicSeconds;
using tn::test::ChildProcess;

// Times the device-center browser and avahi-browse against the same advertisements, then prints
// the spread and the ratio of medians. main() picks latency() or many(), and many() starts this
// same program again as advertise-many to hold the services. Browser callbacks write into a state
// struct handed over as context, and the waiting loops alternate short turns of the main run loop
// with checks of that struct. The struct has to outlive its browser, so each round stops and
// releases the browser before the struct leaves scope.
void runLoopFor(double seconds) {
    tn::RunLoop::main()->runInMode(tn::kRunLoopDefaultMode, seconds, tn::ReturnAfterSourceHandled::No);
}

struct Stats {
    double min, median, max;
};
// Takes its samples by value so that sorting leaves the caller's order alone; latency() later
// pairs two of these vectors by index. With an even count the median is the upper of the two
// middle values: 10, 20, 30, 40 gives index 2, so 30. An empty vector gives three zeros.
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty())
        return {0, 0, 0};
    return {v.front(), v[v.size() / 2], v.back()};
}
void row(const char* what, const std::vector<double>& values, const char* unit) {
    const Stats s = stats(values);
    printf("  %-46s min %8.1f  median %8.1f  max %8.1f %s\n", what, s.min, s.median, s.max, unit);
}
// Prints the factor as a number of at least 1 and lets the wording carry the direction: medians of
// 50 against 100 give r = 0.5, printed as 2.00x with the `less` text. A base median of zero, which
// is also what an empty vector yields, prints nothing.
void ratio(const char* what, const std::vector<double>& ours, const std::vector<double>& base,
           const char* more, const char* less) {
    const double o = stats(ours).median, b = stats(base).median;
    if (b <= 0)
        return;
    const double r = o / b;
    printf("  %s: %.2fx %s (medians)\n", what, r >= 1 ? r : 1 / r, r >= 1 ? more : less);
}

// Scans for the VmRSS line and lets atol skip the padding after the six-character label and stop
// at the unit. Returns 0 when there is no such line.
long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return 0;
}

// A child's standard output, read line by line without blocking.
class LineReader {
  public:
    // Adds O_NONBLOCK to the flags already set, so that lines() comes back at once when the child
    // is quiet. The descriptor stays the caller's: nothing here closes it.
    explicit LineReader(int fd) : m_fd(fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
    std::vector<std::string> lines() {
        char buffer[8192];
        ssize_t n;
        // Stops on end of file and on "nothing waiting" alike, so a caller can't tell a child that
        // has exited from a silent one.
        while ((n = read(m_fd, buffer, sizeof buffer)) > 0)
            m_pending.append(buffer, static_cast<size_t>(n));
        std::vector<std::string> out;
        // Hands out complete lines and keeps an unfinished tail for the next call: "+;a\n=;b"
        // yields "+;a" and leaves "=;b" pending until its newline arrives.
        for (size_t at; (at = m_pending.find('\n')) != std::string::npos;) {
            out.push_back(m_pending.substr(0, at));
            m_pending.erase(0, at + 1);
        }
        return out;
    }

  private:
    int m_fd;
    std::string m_pending;
};

// Starts a program found through PATH with its output on a pipe and its errors discarded. The
// caller gets the read end in outFd and must reap the returned pid. If the pipe can't be made, it
// returns -1 and leaves outFd untouched.
pid_t spawnReading(const std::vector<std::string>& args, int& outFd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // The copy made by dup2 doesn't carry O_CLOEXEC, so standard output survives the exec
        // while both original pipe ends close.
        dup2(fds[1], STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the flush of stdio buffers inherited from
        // the parent, which would otherwise print the parent's pending text twice.
        _exit(127);
    }
    // The parent has to drop its write end, or a reader waiting for end of file, as many() does,
    // would wait forever.
    close(fds[1]);
    outFd = fds[0];
    return pid;
}

// ---- latency

struct LatencyRound {
    // Times on the monotonic clock, where -1 means the event hasn't happened yet. The callbacks
    // fill a field only while it is negative, so the first event of a round counts and repeats
    // don't move it.
    double added = -1, arrival = -1;
    bool removed = false;
    // Kept so that latency() can unregister the observer from the same center it was registered
    // with.
    TnDeviceCenterRef center = nullptr;
    static void browserEvent(TnDeviceCenterBrowserRef, TnDeviceCenterBrowserEvent event,
                             TnDeviceCenterRef center, void* context) {
        auto* self = static_cast<LatencyRound*>(context);
        if (event == kTnDeviceCenterBrowserCenterAdded && self->added < 0) {
            self->added = monotonicSeconds();
            self->center = center;
            // Registering from inside the added event is what makes device events reach this
            // round, so an arrival time implies an added time. The struct itself is the observer,
            // and deviceEvent() casts it back.
            TnDeviceCenterRegisterDeviceObserver(center, self, nullptr, deviceEvent);
        }
        if (event == kTnDeviceCenterBrowserCenterRemoved)
            self->removed = true;
    }
    static void deviceEvent(void* observer, TnDeviceRef, TnDeviceEventType event) {
        auto* self = static_cast<LatencyRound*>(observer);
        if (event == kTnDeviceEventArrival && self->arrival < 0)
            self->arrival = monotonicSeconds();
    }
};

// Enters the network, mount and UTS namespaces of the process named by TN_HOST_B_PID and runs one
// of the built tools there. The variable must be set, which latency() checks first. The "--" keeps
// nsenter from reading the tool's own options as its own.
bool startOnHostB(ChildProcess& process, const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> all = {
        "-t", getenv("TN_HOST_B_PID"), "-n", "-m", "-u", "--", std::string(TN_BUILD_DIR) + "/tools/" + tool};
    all.insert(all.end(), args.begin(), args.end());
    return process.start("/usr/bin/nsenter", all);
}

// Each round brings up a fresh browser first and host B's tndd second, so the browser is already
// looking when the advertisement appears. Returns 2 without the two-host environment and 1 when
// tndd can't be started.
int latency(int rounds) {
    const std::string address = getenv("TN_HOST_B_ADDRESS") ? getenv("TN_HOST_B_ADDRESS") : "";
    if (address.empty() || !getenv("TN_HOST_B_PID")) {
        fprintf(stderr, "latency: run under tests/support/avahi-two-hosts\n");
        return 2;
    }
    int avahiFd = -1;
    // One avahi-browse serves all rounds. Without -t it keeps running and reporting, so its
    // start-up time isn't part of a sample.
    const pid_t avahi = spawnReading({"avahi-browse", "-rp", "_tndovertcp._tcp"}, avahiFd);
    LineReader avahiLines(avahiFd);
    std::vector<double> seen, resolved, added, arrival;
    for (int round = 0; round < rounds; ++round) {
        LatencyRound state;
        TnDeviceCenterBrowserRef browser = TnDeviceCenterBrowserCreate(LatencyRound::browserEvent, &state);
        TnDeviceCenterBrowserStart(browser);
        runLoopFor(0.3);
        // Throws away lines that came in before this round's tndd, so they can't be taken for its
        // announcement.
        avahiLines.lines();
        ChildProcess tndd, sim;
        if (!startOnHostB(tndd, "tndd", {"--foreground", "--listen", address, "--port", "0", "--advertise"}))
            return 1;
        const std::string line = tndd.readLine();
        const double t0 = monotonicSeconds();
        // With --port 0 the port is known only from tndd's first line, whose text after the last
        // colon is taken: a line ending in ":40123" gives "40123". The clock was started just
        // before, once that line had been read.
        const std::string port = line.substr(line.rfind(':') + 1);
        startOnHostB(sim, "tnd-sim",
                     {"--host", address, "--port", port, "--spectros", "0", "--colorimeters", "1"});
        double tSeen = -1, tResolved = -1;
        // Waits for the slower of the two sides, the device arrival and avahi's resolution, for at
        // most 20 seconds.
        while (monotonicSeconds() - t0 < 20 && (state.arrival < 0 || tResolved < 0)) {
            // The slice is short because avahi's lines are stamped only when they are read between
            // slices, while the browser's events are stamped in their callbacks. A longer slice
            // would make avahi look slower.
            runLoopFor(0.002);
            for (const std::string& l : avahiLines.lines()) {
                // The port ties a resolved line to this round's tndd, as an earlier one had the
                // same host name. The semicolons on both sides make it match the whole field, so
                // 4012 doesn't match 40123. A "+" line carries no port, so the check below goes by
                // name alone.
                const bool ours = l.find(";tnd-host-b;") != std::string::npos &&
                                  l.find(";" + port + ";") != std::string::npos;
                if (l.rfind("+;", 0) == 0 && l.find(";tnd-host-b;") != std::string::npos && tSeen < 0)
                    tSeen = monotonicSeconds();
                if (l.rfind("=;", 0) == 0 && ours && tResolved < 0)
                    tResolved = monotonicSeconds();
            }
        }
        // An event that was never seen leaves no sample, so its -1 doesn't distort the figures.
        if (tSeen > 0)
            seen.push_back((tSeen - t0) * 1000);
        if (tResolved > 0)
            resolved.push_back((tResolved - t0) * 1000);
        if (state.added > 0)
            added.push_back((state.added - t0) * 1000);
        if (state.arrival > 0)
            arrival.push_back((state.arrival - t0) * 1000);
        sim.stop();
        tndd.stop();
        const double t1 = monotonicSeconds();
        // Keeps the loop turning until the browser reports a removal, for up to 10 seconds, so the
        // old center doesn't linger into the next round.
        while (!state.removed && monotonicSeconds() - t1 < 10)
            runLoopFor(0.01);
        // The observer is the address of `state`, which ends with this round, so the registration
        // has to go first.
        if (state.center)
            TnDeviceCenterUnregisterDeviceObserver(state.center, &state, nullptr);
        TnDeviceCenterBrowserStop(browser);
        TnRelease(browser);
        runLoopFor(0.5); // goodbyes settle before the next round
        avahiLines.lines();
    }
    // avahi-browse doesn't end by itself in this mode; it is told to stop and then reaped.
    kill(avahi, SIGTERM);
    waitpid(avahi, nullptr, 0);
    printf("discovery latency over a veth link, %d rounds, from B's tndd listening with --advertise (ms):\n",
           rounds);
    row("avahi-browse -rp on A: instance seen (+)", seen, "ms");
    row("avahi-browse -rp on A: instance resolved (=)", resolved, "ms");
    row("TnDeviceCenterBrowser on A: center added", added, "ms");
    row("TnDeviceCenterBrowser on A: B's device arrived", arrival, "ms");
    ratio("center added vs avahi-browse resolved", added, resolved, "slower than avahi's own resolution",
          "faster than avahi's own resolution");
    ratio("device arrival vs avahi-browse resolved", arrival, resolved, "slower than avahi's own resolution",
          "faster than avahi's own resolution");
    // A negative gap means the center was added before avahi had resolved the instance: 90 ms
    // against 100 ms gives -10.
    std::vector<double> gap;
    for (size_t i = 0; i < std::min(added.size(), resolved.size()); ++i)
        gap.push_back(added[i] - resolved[i]);
    row("center added minus avahi-browse resolved", gap, "ms");
    return 0;
}

// ---- many

constexpr int kManyServices = 100;

// The body of the advertiser process. It registers the services, reports "ready" on standard
// output and holds everything until its standard input closes. Returns 1 if a service can't be
// started or registered.
int advertiseMany() {
    std::vector<int> sockets;
    std::vector<std::unique_ptr<BonjourService>> services;
    for (int i = 0; i < kManyServices; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname
        // below reads it back for the advertisement. The sockets stay open until the process ends,
        // so the advertised ports keep listening.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 64);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        sockets.push_back(fd);
        auto service = std::make_unique<BonjourService>();
        service->setType("_tndovertcp._tcp");
        char name[32];
        // The names run from "Bench 000" to "Bench 099". They must differ, because ProxyCount
        // counts distinct names.
        snprintf(name, sizeof name, "Bench %03d", i);
        service->setName(name);
        service->setPort(ntohs(a.sin_port));
        service->setInterfaceIndex(1);
        if (!service->start())
            return 1;
        services.push_back(std::move(service));
    }
    // Waiting starts only after all services have been started, so the registrations overlap
    // instead of running one after another.
    for (auto& s : services)
        if (!s->waitForRegistration(30))
            return 1;
    printf("ready\n");
    // Standard output is a pipe here and therefore fully buffered; without the flush the parent
    // would wait for "ready" while this process waits for its input to close.
    fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}

// A set of centers, so one announced twice counts once. Removals are ignored, so the count never
// drops during a round.
struct ManyCount {
    std::set<TnDeviceCenterRef> centers;
    static void event(TnDeviceCenterBrowserRef, TnDeviceCenterBrowserEvent event, TnDeviceCenterRef center,
                      void* context) {
        if (event == kTnDeviceCenterBrowserCenterAdded)
            static_cast<ManyCount*>(context)->centers.insert(center);
    }
};

// Counts by name, so a service announced more than once still counts as one.
struct ProxyCount {
    std::set<std::string> names;
    static void added(BonjourBrowser*, BonjourServiceProxy& proxy, void* context) {
        static_cast<ProxyCount*>(context)->names.insert(proxy.name());
    }
};

int many(int rounds, const char* self) {
    // The advertiser is a process of its own, so its 100 registrations weigh nothing here.
    int toChild[2], fromChild[2];
    // O_CLOEXEC matters for the advertiser: if its copy of the write end to its own standard input
    // survived the exec, it would never see that input close.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        return 1;
    const pid_t advertiser = fork();
    if (advertiser == 0) {
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        // execl doesn't search PATH, so the program has to be started with a path that still
        // resolves from the current directory.
        execl(self, self, "advertise-many", nullptr);
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    char ready[16] = {};
    // Blocks until the advertiser writes or exits; an exit shows up as end of file because the
    // parent has closed its own write end. The last byte of the buffer stays zero to terminate the
    // text.
    if (read(fromChild[0], ready, sizeof ready - 1) <= 0 || strncmp(ready, "ready", 5) != 0) {
        fprintf(stderr, "many: the advertiser did not come up\n");
        return 1;
    }
    std::vector<double> avahiTime, avahiMemory, ourTime, ourMemory, proxyTime, proxyMemory;
    for (int round = 0; round < rounds; ++round) {
        // Baseline: avahi-browse resolving every instance and exiting once all are listed.
        int fd = -1;
        const double a0 = monotonicSeconds();
        const pid_t avahi = spawnReading({"avahi-browse", "-rpt", "_tndovertcp._tcp"}, fd);
        std::string out;
        char buffer[8192];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(n));
        rusage usage{};
        int status = 0;
        // Collects the resource usage of this one child. On Linux ru_maxrss is in KiB, the unit
        // residentKilobytes() returns too.
        wait4(avahi, &status, 0, &usage);
        close(fd);
        avahiTime.push_back((monotonicSeconds() - a0) * 1000);
        avahiMemory.push_back(static_cast<double>(usage.ru_maxrss));
        size_t resolvedLines = 0;
        // Counts lines that begin with "=;" by looking for the newline before them, so a match on
        // the very first line needs the extra check below: "=;a\n=;b\n" gives one from the loop
        // and one from the check.
        for (size_t at = 0; (at = out.find("\n=;", at)) != std::string::npos; ++at)
            ++resolvedLines;
        if (out.rfind("=;", 0) == 0)
            ++resolvedLines;
        if (resolvedLines < kManyServices)
            fprintf(stderr, "many: avahi-browse listed %zu of %d\n", resolvedLines, kManyServices);

        {
            ManyCount count;
            const long before = residentKilobytes();
            const double t0 = monotonicSeconds();
            TnDeviceCenterBrowserRef browser = TnDeviceCenterBrowserCreate(ManyCount::event, &count);
            TnDeviceCenterBrowserStart(browser);
            while (count.centers.size() < static_cast<size_t>(kManyServices) && monotonicSeconds() - t0 < 60)
                runLoopFor(0.002);
            ourTime.push_back((monotonicSeconds() - t0) * 1000);
            // Read while the browser and its centers are still alive, so the growth includes them.
            ourMemory.push_back(static_cast<double>(residentKilobytes() - before));
            TnDeviceCenterBrowserStop(browser);
            TnRelease(browser);
            runLoopFor(0.2);
        }
        {
            ProxyCount count;
            const long before = residentKilobytes();
            const double t0 = monotonicSeconds();
            auto* browser = new BonjourBrowser;
            browser->setType("_tndovertcp._tcp");
            browser->setServiceAddedCallback(ProxyCount::added);
            browser->setContext(&count);
            // Type, callback and context are set before this call, so the first announcement
            // already finds them in place.
            browser->start(tn::RunLoop::main());
            while (count.names.size() < static_cast<size_t>(kManyServices) && monotonicSeconds() - t0 < 120)
                runLoopFor(0.002);
            proxyTime.push_back((monotonicSeconds() - t0) * 1000);
            proxyMemory.push_back(static_cast<double>(residentKilobytes() - before));
            browser->stop();
            browser->release();
            runLoopFor(0.2);
        }
    }
    // Closing this end is the advertiser's signal to leave. It has to come before waitpid, which
    // would otherwise never return.
    close(toChild[1]);
    waitpid(advertiser, nullptr, 0);
    printf("%d advertised services browsed at once, %d rounds:\n", kManyServices, rounds);
    row("avahi-browse -rpt: all listed, exited", avahiTime, "ms");
    row("TnDeviceCenterBrowser: all 100 centers added", ourTime, "ms");
    row("BonjourBrowser: all 100 announced", proxyTime, "ms");
    ratio("TnDeviceCenterBrowser vs avahi-browse", ourTime, avahiTime, "slower than avahi-browse",
          "faster than avahi-browse");
    ratio("BonjourBrowser vs avahi-browse", proxyTime, avahiTime, "slower than avahi-browse",
          "faster than avahi-browse");
    row("avahi-browse: peak resident memory (whole process)", avahiMemory, "KiB");
    row("TnDeviceCenterBrowser: resident growth (100 centers)", ourMemory, "KiB");
    row("BonjourBrowser: resident growth", proxyMemory, "KiB");
    // Later rounds reuse what the first one freed: the first round's growth is the honest figure.
    printf("  TnDeviceCenterBrowser, first round: %.0f KiB for %d centers (%.1f KiB each); BonjourBrowser, "
           "first "
           "round: %.0f KiB\n",
           ourMemory.front(), kManyServices, ourMemory.front() / kManyServices, proxyMemory.front());
    ratio("TnDeviceCenterBrowser first-round growth vs avahi-browse peak", {ourMemory.front()}, avahiMemory,
          "more memory than the whole avahi-browse process",
          "less memory than the whole avahi-browse process");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Silences the notice that avahi's Bonjour compatibility library prints. It is set before the
    // mode is chosen so that the advertiser has it as well.
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "advertise-many")
        return advertiseMany();
    TnRuntimeInitialize();
    tn::AutoreleasePool pool;
    const int rounds = argc > 2 ? atoi(argv[2]) : 5;
    int status = 2;
    if (mode == "latency")
        status = latency(rounds);
    else if (mode == "many")
        status = many(rounds, argv[0]);
    else
        fprintf(stderr, "usage: %s latency|many [ROUNDS]  (see bench/discovery-bench)\n", argv[0]);
    return status;
}
