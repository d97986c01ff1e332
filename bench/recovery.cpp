// SPDX-License-Identifier: MIT
// tn-bench-recovery: how long a client's device takes to come back after the device service restarts,
// beside the time a fresh client process (tnd list) takes to see the same device on a running service.
//   tn-bench-recovery --build BUILD_DIR [--rounds N]
// Starts tndd on a free loopback port and tnd-sim, keeps a center of its own, and in each round waits
// for a settled connection, stops tndd (SIGTERM), starts it again on the same port and times from the
// new service's "listening" line until the device is listed again. Prints min/median/max of both.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnDeviceCenter.h>
#include <TenvarDevice/TnRuntime.h>
#include "bench/BenchSupport.h"

namespace {

using namespace tn::bench;

constexpr const char* kProgram = "tn-bench-recovery";

struct Child {
    pid_t pid = -1;
    FILE* output = nullptr; // its standard output, when asked for
};

Child spawn(const std::vector<std::string>& args, bool readOutput) {
    int pipeFds[2] = {-1, -1};
    if (readOutput && pipe(pipeFds) != 0)
        fail(kProgram, "pipe failed");
    const pid_t pid = fork();
    if (pid < 0)
        fail(kProgram, "fork failed");
    if (pid == 0) {
        if (readOutput) {
            dup2(pipeFds[1], STDOUT_FILENO);
            close(pipeFds[0]);
            close(pipeFds[1]);
        } else {
            freopen("/dev/null", "w", stdout);
        }
        freopen("/dev/null", "w", stderr);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    Child child{pid, nullptr};
    if (readOutput) {
        close(pipeFds[1]);
        child.output = fdopen(pipeFds[0], "r");
    }
    return child;
}

void stop(Child& child) {
    if (child.pid <= 0)
        return;
    kill(child.pid, SIGTERM);
    int status = 0;
    waitpid(child.pid, &status, 0);
    if (child.output)
        fclose(child.output);
    child = Child{};
}

// Starts tndd and reads its bound port from the "listening on ADDRESS:PORT" line.
Child startService(const std::string& build, uint16_t port, uint16_t* boundPort) {
    Child child = spawn({build + "/tools/tndd", "--foreground", "--port", std::to_string(port), "--config",
                         "/nonexistent/tndd.plist"},
                        true);
    char line[512];
    while (child.output && fgets(line, sizeof line, child.output)) {
        const std::string text = line;
        const size_t at = text.find("listening on");
        const size_t colon = text.rfind(':');
        if (at != std::string::npos && colon != std::string::npos && colon > at) {
            *boundPort = static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
            return child;
        }
    }
    fail(kProgram, "tndd did not start");
}

template <typename Condition> bool runUntil(Condition condition, double seconds) {
    const double deadline = monotonicSeconds() + seconds;
    while (!condition()) {
        if (monotonicSeconds() > deadline)
            return false;
        (void)tn::RunLoop::main()->runInMode(tn::kRunLoopDefaultMode, 0.002,
                                             tn::ReturnAfterSourceHandled::Yes);
    }
    return true;
}

void summary(const char* name, const std::vector<double>& milliseconds) {
    printf("%-44s min %8.1f  median %8.1f  max %8.1f ms\n", name, percentile(milliseconds, 0),
           percentile(milliseconds, 0.5), percentile(milliseconds, 1.0));
}

} // namespace

int main(int argc, char** argv) {
    const std::string build = option(argc, argv, "--build", "build/release");
    const long rounds = optionInt(argc, argv, "--rounds", 10);
    TnRuntimeInitialize();
    TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();

    uint16_t port = 0;
    Child service = startService(build, 0, &port);
    Child sim = spawn({build + "/tools/tnd-sim", "--port", std::to_string(port)}, false);
    TnDeviceCenterRef center = TnDeviceCenterGetDistributedCenterByAddress("127.0.0.1", port, nullptr);
    TnRetain(center);
    auto listed = [&] { return TnArrayGetCount(TnDeviceCenterGetDeviceList(center)) > 0; };
    if (!runUntil(listed, 10))
        fail(kProgram, "the simulated device never arrived");

    std::vector<double> recovery, freshClient;
    for (long round = 0; round < rounds; ++round) {
        // A settled connection, as a long-running application has it when the service restarts.
        (void)runUntil([] { return false; }, 1.5);
        // Baseline: a fresh client process that connects, asks for the devices and prints them.
        const double listStart = monotonicSeconds();
        Child list = spawn({build + "/tools/tnd", "list", "--port", std::to_string(port)}, false);
        int status = 0;
        waitpid(list.pid, &status, 0);
        freshClient.push_back((monotonicSeconds() - listStart) * 1000);

        stop(service);
        if (!runUntil([&] { return !listed(); }, 5))
            fail(kProgram, "the device did not depart when the service stopped");
        uint16_t again = 0;
        service = startService(build, port, &again);
        const double restarted = monotonicSeconds();
        if (!runUntil(listed, 20))
            fail(kProgram, "the device did not come back after the restart");
        recovery.push_back((monotonicSeconds() - restarted) * 1000);
    }
    summary("device back after a service restart", recovery);
    summary("baseline: a fresh 'tnd list' on a running service", freshClient);
    const double ratio = percentile(recovery, 0.5) / percentile(freshClient, 0.5);
    printf("recovery is %.2fx %s than a fresh client's whole run (medians, %ld rounds)\n",
           ratio >= 1 ? ratio : 1 / ratio, ratio >= 1 ? "slower" : "faster", rounds);

    stop(sim);
    stop(service);
    TnRelease(center);
    TnRelease(pool);
    return 0;
}
