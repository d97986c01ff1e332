// SPDX-License-Identifier: MIT
// Runs the tnd tool to completion, as a user would, with its output and errors captured.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Spawns the tool as a child process, waits for it to end and hands back its exit status with both
// output streams. The streams go to two temporary files, which are read after the wait and then
// unlinked, so a long output cannot fill a pipe and stall the child. The child inherits this
// process's environment through environ.
extern char** environ;

namespace tn::test {

struct ToolRun {
    // Stays -1 when the spawn fails or a signal ends the tool, so neither passes for an exit code.
    int status = -1;
    std::string out, err;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs tnd to completion with its output in temporary files.
inline ToolRun tnd(uint16_t port, std::vector<std::string> args) {
    char outPath[] = "/tmp/tnd-sim-test-out-XXXXXX";
    char errPath[] = "/tmp/tnd-sim-test-err-XXXXXX";
    const int outFd = mkstemp(outPath);
    const int errFd = mkstemp(errPath);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    const std::string program = std::string(TN_BUILD_DIR) + "/tools/tnd";
    // Global options go ahead of the caller's arguments: {"measure"} becomes --port N --timeout 5
    // measure.
    args.insert(args.begin(), {"--port", std::to_string(port), "--timeout", "5"});
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    // The pointers refer into args, which must stay unchanged until the spawn.
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    ToolRun result;
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(outFd);
    close(errFd);
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    unlink(outPath);
    unlink(errPath);
    return result;
}

} // namespace tn::test
