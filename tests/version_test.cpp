// SPDX-License-Identifier: MIT
// Every program says which release it is, and the library tells its version without a center.
#include <cstdio>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <TenvarDevice/TenvarDevice.h>

namespace {

TEST(Version, LibraryGivesItsVersionWithoutACenter) {
    TnRuntimeInitialize();
    TnStringRef version = TnDeviceCenterGetVersion(nullptr);
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(TnStringGetCString(version), TN_VERSION_STRING);
    EXPECT_EQ(TnDeviceCenterGetVersion(nullptr), version); // the same string each time, owned by the library
    uint32_t major = 99, minor = 99, patch = 99, build = 99;
    TnDeviceCenterGetVersionValues(nullptr, &major, &minor, &patch, &build);
    EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch),
              TN_VERSION_STRING);
    EXPECT_EQ(build, 0u);
}

TEST(Version, EveryProgramPrintsNameAndVersionAndSucceeds) {
    for (const char* program : {"tnd", "tndd", "tnd-sim", "tnd-update"}) {
        SCOPED_TRACE(program);
        // Options before and after --version change nothing: it answers before any work.
        for (const char* args : {" --version", " --port 1 --version"}) {
            if (std::string(program) == "tnd-update" && std::string(args).find("--port") != std::string::npos)
                continue; // tnd-update takes no --port
            const std::string command = std::string(TN_BUILD_DIR) + "/tools/" + program + args + " 2>&1";
            FILE* pipe = popen(command.c_str(), "r");
            ASSERT_NE(pipe, nullptr);
            std::string out;
            char buffer[256];
            while (fgets(buffer, sizeof buffer, pipe))
                out += buffer;
            const int status = pclose(pipe);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << ": " << out;
            EXPECT_EQ(out, std::string(program) + " " + TN_VERSION_STRING + "\n") << command;
        }
    }
}

} // namespace
