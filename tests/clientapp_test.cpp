// SPDX-License-Identifier: MIT
// The receipt exception: set at initialisation from the kernel's short name of the process.
//
// Nothing in this program initialises the library itself: each name is tried in a forked child,
// which initialises it under that name.
#include <cstdio>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <TenvarDevice/TnRuntime.h>

namespace {

TEST(ReceiptException, FollowsTheKernelsShortNameOfTheProcess) {
    struct Case {
        const char* name;
        bool affected;
    };
    const Case cases[] = {
        {"HueLedger", true},
        {"HueLedgerX", false},
        {"Hue", true}, // a leading part of an affected name counts
        {"Proofline Contro", true},
        {"Proofline Control", true}, // the kernel keeps 15 characters, a leading part again
        {"Proofline", true},
        {"ProoflineX", false},
        {"runtime", false},
    };
    for (const Case& c : cases) {
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_NAME, c.name);
            TnRuntimeInitialize();
            _exit(TnRuntimeGetDontAutoreleaseReceipts());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.affected ? 1 : 0) << c.name;
    }
}

} // namespace
