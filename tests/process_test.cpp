// SPDX-License-Identifier: MIT
// Process utilities: ids, short names with truncation, wall-clock seconds, canonical UUID text.
#include "Linux/ProcessUtilities.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>

using namespace TenvarDevice;

namespace {

// The kernel's short name of this program: its file name cut to 15 characters.
std::string expectedShortName() { return std::string(program_invocation_short_name).substr(0, 15); }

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
    const Case cases[] = {{1, ""}, {4, full.substr(0, 3)}, {full.size() + 1, full}, {1204, full}};
    for (const Case& c : cases) {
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
    const std::regex canonical("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (size_t size : {37u, 40u, 1204u}) {
        std::string buffer(size, '#');
        ASSERT_TRUE(CreateUniqueIdentifier(buffer.data(), size)) << "size " << size;
        EXPECT_TRUE(std::regex_match(buffer.c_str(), canonical)) << buffer.c_str();
        EXPECT_EQ(buffer.find_first_not_of('\0', 36), std::string::npos) << "the rest is zero-filled";
        seen.insert(buffer.c_str());
    }
    EXPECT_EQ(seen.size(), 3u);

    char small[36];
    memset(small, '#', sizeof small);
    EXPECT_FALSE(CreateUniqueIdentifier(small, sizeof small));
    EXPECT_FALSE(CreateUniqueIdentifier(nullptr, 64));
    EXPECT_EQ(small[0], '#');
}

} // namespace
