// SPDX-License-Identifier: MIT
// Test programs that need DNS-SD run inside private namespaces with their own system bus and
// avahi-daemon (tests/support/avahi-ns): the program's main re-executes itself there. When the kernel
// refuses namespaces, every test of the program is skipped with that reason, never silently passed.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/RunLoop.h>

namespace tn::test {

inline constexpr const char* kNamespacesRefused = "TN_TEST_NAMESPACES_REFUSED";

// In a fixture's SetUp: skips the test when the program could not enter its namespaces.
#define TN_REQUIRE_AVAHI_NAMESPACE()                                                                         \
    do {                                                                                                     \
        if (getenv(::tn::test::kNamespacesRefused))                                                          \
            GTEST_SKIP() << "the kernel refuses to create network namespaces here (unshare failed), so "     \
                            "no private avahi-daemon can run: "                                              \
                         << getenv(::tn::test::kNamespacesRefused);                                          \
    } while (0)

// Re-executes the program under the namespace script, unless it already runs inside it; then runs
// the tests. script is relative to tests/support.
inline int runTestsInAvahiNamespace(int argc, char** argv, const char* script = "avahi-ns") {
    if (!getenv("AVAHI_NS_INNER") && !getenv(kNamespacesRefused)) {
        if (system("unshare --net --mount --pid --uts --fork --kill-child true >/dev/null 2>&1") != 0) {
            fprintf(stderr, "%s: the kernel refuses to create namespaces; every test here is skipped\n",
                    argv[0]);
            setenv(kNamespacesRefused, "unshare --net --mount --pid --uts failed", 1);
        } else {
            const std::string path = std::string(TN_SOURCE_DIR) + "/tests/support/" + script;
            std::vector<char*> args{const_cast<char*>(path.c_str())};
            for (int i = 0; i < argc; ++i)
                args.push_back(argv[i]);
            args.push_back(nullptr);
            setenv("AVAHI_COMPAT_NOWARN", "1", 1);
            execv(path.c_str(), args.data());
            perror("execv");
            return 1;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Runs the main run loop (this thread's: the library was initialised on it) until the condition
// holds or the time-out passes.
inline bool runMainLoopUntil(const std::function<bool()>& condition,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        RunLoop::main()->runInMode(kRunLoopDefaultMode, 0.01, ReturnAfterSourceHandled::No);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Runs the main run loop for a while (to show that something does not happen).
inline void runMainLoopFor(std::chrono::milliseconds duration) {
    runMainLoopUntil([] { return false; }, duration);
}

inline int shell(const std::string& command) {
    return system(command.c_str());
}

// The namespace's avahi-daemon: killed as a crash would, and started again with its configuration.
inline void killAvahiDaemon() {
    // Gone for good before it returns, so that a new daemon does not find the old one still there.
    shell("p=$(cat /run/avahi-daemon/pid 2>/dev/null); [ -n \"$p\" ] && kill -9 $p; "
          "for i in $(seq 1 250); do [ -n \"$p\" ] && kill -0 $p 2>/dev/null || break; sleep 0.02; done; "
          "rm -f /run/avahi-daemon/pid");
}
inline bool startAvahiDaemon() {
    bool started = false;
    for (int attempt = 0; attempt < 20 && !started; ++attempt) {
        started = shell("avahi-daemon -f /run/avahi-daemon.conf --no-drop-root --no-chroot --no-rlimits -D "
                        "2>/dev/null") == 0;
        if (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!started)
        return false;
    for (int i = 0; i < 100; ++i) {
        if (shell("avahi-resolve -n \"$(hostname).local\" >/dev/null 2>&1") == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace tn::test
