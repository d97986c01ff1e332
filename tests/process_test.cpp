// SPDX-License-Identifier: MIT
// Process utilities: ids, short names with truncation, wall-clock seconds, canonical UUID text.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "Shared/Platform.h"

using namespace TenvarDevice;

namespace {

// The kernel's short name of this program: its file name cut to 15 characters.
std::string expectedShortName() {
    return std::string(program_invocation_short_name).substr(0, 15);
}

// Process IDs stay below pid_max, so pid_max + 1 belongs to no process. With the fallback this
// gives 4194305, which still fits an int.
int beyondLargestPid() {
    long largest = 4194304; // the kernel's upper limit, when pid_max cannot be read
    if (FILE* file = fopen("/proc/sys/kernel/pid_max", "re")) {
        if (fscanf(file, "%ld", &largest) != 1)
            largest = 4194304;
        fclose(file);
    }
    return static_cast<int>(largest + 1);
}

TEST(ProcessUtilities, ProcessIdAndSecondsDescribeThisProcessNow) {
    EXPECT_EQ(GetProcessID(), getpid());
    // time() drops the fraction, so the reading that follows should not be smaller. If the clock
    // stands at 100.9, before is 100 and the limit 102, which leaves 1.1 seconds for the calls
    // between.
    const double before = static_cast<double>(time(nullptr));
    const double seconds = GetSeconds();
    EXPECT_GE(seconds, before);
    EXPECT_LT(seconds, before + 2.0);
}

TEST(ProcessUtilities, NameOfThisProcessIsItsShortNameCutToTheBuffer) {
    const std::string full = expectedShortName();
    struct Case {
        size_t size;
        std::string expected;
    };
    // Size 1 has room for the terminator alone and gives an empty name, size 4 gives three
    // characters, and the last two hold the whole name. A cut name still counts as success.
    const Case cases[] = {{1, ""}, {4, full.substr(0, 3)}, {full.size() + 1, full}, {1204, full}};
    for (const Case& c : cases) {
        // Eight spare bytes lie behind the size that is passed on, so a terminator written one
        // place too far replaces a '#' and shows.
        std::string buffer(c.size + 8, '#');
        ASSERT_TRUE(ProcessNameFromPID(GetProcessID(), buffer.data(), c.size)) << "size " << c.size;
        EXPECT_STREQ(buffer.c_str(), c.expected.c_str()) << "size " << c.size;
        EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer of size " << c.size;
    }
}

TEST(ProcessUtilities, NameOfNoProcessOrIntoNoBufferIsFalse) {
    char buffer[32] = "unchanged";
    for (int pid : {0, -1, INT_MIN, beyondLargestPid()})
        EXPECT_FALSE(ProcessNameFromPID(pid, buffer, sizeof buffer)) << "pid " << pid;
    EXPECT_FALSE(ProcessNameFromPID(GetProcessID(), nullptr, 32));
    EXPECT_FALSE(ProcessNameFromPID(GetProcessID(), buffer, 0));
    EXPECT_STREQ(buffer, "unchanged");
}

TEST(ProcessUtilities, UniqueIdentifiersAreFreshCanonicalUpperCaseText) {
    // The 4 that opens the third group is the version of random UUIDs; 8, 9, A or B at the start
    // of the fourth is the variant.
    const std::regex canonical("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    // 37 is the smallest size that works: 32 digits, 4 hyphens and the terminator.
    for (size_t size : {37u, 40u, 1204u}) {
        std::string buffer(size, '#');
        ASSERT_TRUE(CreateUniqueIdentifier(buffer.data(), size)) << "size " << size;
        EXPECT_TRUE(std::regex_match(buffer.c_str(), canonical)) << buffer.c_str();
        EXPECT_EQ(buffer.find_first_not_of('\0', 36), std::string::npos) << "the rest is zero-filled";
        seen.insert(buffer.c_str());
    }
    EXPECT_EQ(seen.size(), 3u);

    // One byte short: the 36 characters would fit but not their terminator, and the refusal must
    // come before the first byte is written.
    char small[36];
    memset(small, '#', sizeof small);
    EXPECT_FALSE(CreateUniqueIdentifier(small, sizeof small));
    EXPECT_FALSE(CreateUniqueIdentifier(nullptr, 64));
    EXPECT_EQ(small[0], '#');
}

std::string uniqueIdentifier() {
    char text[37];
    EXPECT_TRUE(CreateUniqueIdentifier(text, sizeof text));
    return text;
}

// Identifiers come from random bytes kept per thread: threads must not share them, and a forked child
// must not hand out the ones its parent holds next.
TEST(ProcessUtilities, UniqueIdentifiersStayUniqueAcrossThreadsAndFork) {
    constexpr int kThreads = 4;
    constexpr int kEach = 2000; // many times what one draw from the kernel covers
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    // The four lists exist before the threads start, and thread t appends to made[t] alone, so no
    // lock is needed.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kEach; ++i)
                made[t].push_back(uniqueIdentifier());
        });
    for (std::thread& thread : threads)
        thread.join();
    std::set<std::string> seen;
    for (const auto& list : made)
        seen.insert(list.begin(), list.end());
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));

    (void)uniqueIdentifier(); // this thread holds random bytes now
    constexpr int kAfterFork = 8;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < kAfterFork; ++i) {
            char text[37];
            CreateUniqueIdentifier(text, sizeof text);
            // Records are 36 bytes without a terminator. All eight take 288 bytes, which the pipe
            // can hold, so the child finishes even if the parent reads late.
            if (write(pipeFds[1], text, 36) != 36)
                _exit(1);
        }
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which exit
        // would run and flush a second time.
        _exit(0);
    }
    // As long as the parent holds a write end itself, read cannot report the end of the data and
    // the loop below would hang.
    close(pipeFds[1]);
    std::set<std::string> parent;
    for (int i = 0; i < kAfterFork; ++i)
        parent.insert(uniqueIdentifier());
    char text[36];
    int fromChild = 0;
    while (read(pipeFds[0], text, sizeof text) == static_cast<ssize_t>(sizeof text)) {
        ++fromChild;
        EXPECT_EQ(parent.count(std::string(text, sizeof text)), 0u)
            << "the child repeated its parent's identifier";
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Without this count a child that wrote nothing would pass, since the loop above would have
    // had nothing to compare.
    EXPECT_EQ(fromChild, kAfterFork);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
