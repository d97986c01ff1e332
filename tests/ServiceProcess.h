// SPDX-License-Identifier: MIT
// Runs the device service (or another tool) as a child process for integration tests: started on an
// ephemeral loopback port, its bound port read from its first line of output, stopped at the end.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tn::test {

class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    // Starts the program with its standard output on a pipe (and its standard error in errorPath when
    // one is named); false when it cannot be started.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::string& errorPath = {}) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        if (!errorPath.empty())
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const int result = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (result != 0) {
            ::close(pipeFds[0]);
            m_pid = -1;
            return false;
        }
        m_output = fdopen(pipeFds[0], "r");
        return true;
    }

    // The next line of the child's standard output, without its newline; empty at end of output.
    std::string readLine() {
        if (!m_output)
            return {};
        char line[4096];
        if (!fgets(line, sizeof line, m_output))
            return {};
        line[strcspn(line, "\n")] = '\0';
        return line;
    }

    pid_t pid() const { return m_pid; }

    void signal(int number) {
        if (m_pid > 0)
            kill(m_pid, number);
    }

    // SIGTERM, then SIGKILL after two seconds; returns the exit status (-1 when killed or never run).
    int stop() {
        if (m_pid <= 0)
            return -1;
        kill(m_pid, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            usleep(10000);
        }
        m_pid = -1;
        if (m_output) {
            fclose(m_output);
            m_output = nullptr;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits for the child to end by itself; its exit status (-1 when killed or never run).
    int wait() {
        if (m_pid <= 0)
            return -1;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Kills without warning, as a crash would, and reaps the child.
    void kill9() {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

  private:
    pid_t m_pid = -1;
    FILE* m_output = nullptr;
};

// Starts tndd on 127.0.0.1 with an ephemeral port; port() is 0 when it did not come up.
class ServiceProcess {
  public:
    explicit ServiceProcess(std::vector<std::string> extraArgs = {}, uint16_t port = 0,
                            std::string errorPath = {}) {
        start(extraArgs, port, errorPath);
    }

    bool start(std::vector<std::string> extraArgs = {}, uint16_t port = 0,
               const std::string& errorPath = {}) {
        std::vector<std::string> args = {"--foreground", "--port", std::to_string(port), "--log-level", "3"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        m_port = 0;
        if (!m_process.start(std::string(TN_BUILD_DIR) + "/tools/tndd", args, errorPath))
            return false;
        const std::string line = m_process.readLine();
        const size_t colon = line.rfind(':');
        if (line.find("listening on") == std::string::npos || colon == std::string::npos)
            return false;
        m_port = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
        return true;
    }

    uint16_t port() const { return m_port; }
    ChildProcess& process() { return m_process; }

  private:
    ChildProcess m_process;
    uint16_t m_port = 0;
};

} // namespace tn::test
