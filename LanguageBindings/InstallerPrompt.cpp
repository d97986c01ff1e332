// SPDX-License-Identifier: MIT
// The installer's prompts, opener and launcher: child processes without a shell in between.
#include "LanguageBindings/InstallerPrompt.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <TenvarDevice/TnLog.h>
#include "Shared/TnSystemCall.h"

// Puts a question to the user on the terminal or through a zenity or kdialog child process, and
// starts other programs. forThisProcess picks one prompt, and each prompt turns its own kind of
// reply into a button index, with 0 for the first button and -1 for no answer. The dialog prompts
// and the opener go through runProgram, which spawns, collects output if asked, and waits, so they
// block their caller. The launcher spawns by itself and leaves the waiting to a detached thread.
extern char** environ;

namespace tn {

namespace {

// The pointers borrow from argv, which must stay alive and unchanged until the spawn call has
// returned. The null at the end is what marks the end of the list for the child.
std::vector<char*> argumentVector(const std::vector<std::string>& argv) {
    std::vector<char*> vector;
    for (const std::string& argument : argv)
        vector.push_back(const_cast<char*>(argument.c_str()));
    vector.push_back(nullptr);
    return vector;
}

// Walks PATH as a shell would, except that empty parts are skipped: "/usr/bin::/bin" tries only
// the two named folders. An unset or empty PATH falls back to the usual system folders.
bool onPath(const char* program) {
    const char* path = getenv("PATH");
    std::string folders = path && *path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

std::string joined(const InstallerAlert& alert) {
    return alert.informative.empty() ? alert.message : alert.message + "\n\n" + alert.informative;
}

// Writes to standard error and reads standard input, which leaves standard output free for
// redirection.
class TerminalPrompt final : public InstallerPrompt {
  public:
    int run(const InstallerAlert& alert) override {
        std::cerr << "\n" << alert.message << "\n";
        if (!alert.informative.empty())
            std::cerr << alert.informative << "\n";
        // With one button or none there is nothing to choose, so the message is shown and nothing
        // is read.
        if (alert.buttons.size() <= 1)
            return 0;
        for (;;) {
            for (size_t i = 0; i < alert.buttons.size(); ++i)
                std::cerr << "  " << i + 1 << ") " << alert.buttons[i] << "\n";
            std::cerr << "Choose 1-" << alert.buttons.size() << " [1]: " << std::flush;
            std::string line;
            // End of input must leave the loop; asking again would fail the same way forever.
            if (!std::getline(std::cin, line))
                return -1;
            if (line.empty())
                return 0;
            char* end = nullptr;
            const long choice = strtol(line.c_str(), &end, 10);
            // The whole line has to be a number in range: "2" gives index 1, while "2x", "0" and
            // "abc" bring the question up again.
            if (end && *end == '\0' && choice >= 1 && static_cast<size_t>(choice) <= alert.buttons.size())
                return static_cast<int>(choice - 1);
        }
    }
};

class ZenityPrompt final : public InstallerPrompt {
  public:
    int run(const InstallerAlert& alert) override {
        if (alert.buttons.size() <= 1) {
            runProgram(
                {"zenity", "--info", "--no-markup", "--title", alert.message, "--text", joined(alert)});
            return 0;
        }
        // Three buttons: the first as "OK", the last as "Cancel", the middle ones as extra buttons that
        // print their label.
        std::vector<std::string> argv = {"zenity",         "--question",        "--no-markup",
                                         "--title",        alert.message,       "--text",
                                         joined(alert),    "--ok-label",        alert.buttons.front(),
                                         "--cancel-label", alert.buttons.back()};
        for (size_t i = 1; i + 1 < alert.buttons.size(); ++i) {
            argv.push_back("--extra-button");
            argv.push_back(alert.buttons[i]);
        }
        std::string output;
        const int status = runProgram(argv, &output);
        // Status 0 is the OK button, which carries the first label, so the output need not be
        // looked at.
        if (status == 0)
            return 0;
        // The label arrives with a line end, which has to go before the comparison below can
        // match.
        while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
            output.pop_back();
        for (size_t i = 1; i + 1 < alert.buttons.size(); ++i) {
            if (output == alert.buttons[i])
                return static_cast<int>(i);
        }
        // No extra label matched, so the dialog was cancelled or closed: with three buttons that
        // gives index 2. A negative status means zenity gave no answer at all.
        return status < 0 ? -1 : static_cast<int>(alert.buttons.size() - 1);
    }
};

class KDialogPrompt final : public InstallerPrompt {
  public:
    int run(const InstallerAlert& alert) override {
        if (alert.buttons.size() <= 1) {
            runProgram({"kdialog", "--title", alert.message, "--msgbox", joined(alert)});
            return 0;
        }
        if (alert.buttons.size() == 2) {
            const int status = runProgram({"kdialog", "--title", alert.message, "--yesno", joined(alert),
                                           "--yes-label", alert.buttons[0], "--no-label", alert.buttons[1]});
            // Every exit status other than 0, closing the dialog included, counts as the second,
            // cancelling button.
            return status == 0 ? 0 : (status < 0 ? -1 : 1);
        }
        const int status = runProgram({"kdialog", "--title", alert.message, "--yesnocancel", joined(alert),
                                       "--yes-label", alert.buttons[0], "--no-label", alert.buttons[1],
                                       "--cancel-label", alert.buttons.back()});
        // kdialog exits with 0 for yes and 1 for no, which already are the indices of the first
        // two buttons; other exit statuses become the last button.
        if (status == 0 || status == 1)
            return status;
        return status < 0 ? -1 : static_cast<int>(alert.buttons.size() - 1);
    }
};

// Nobody to ask: the question goes to the log, and the answer is the cancelling one.
class LoggingPrompt final : public InstallerPrompt {
  public:
    int run(const InstallerAlert& alert) override {
        TnLogWarning("TdFirstInstallAddedObserver - no terminal or display to ask: %.200s %.400s\n",
                     alert.message.c_str(), alert.informative.c_str());
        return -1;
    }
};

} // namespace

// The -1 stands for an empty argv, a failed pipe, spawn or wait, and also for a child ended by a
// signal, so callers can tell it from any real exit status.
int runProgram(const std::vector<std::string>& argv, std::string* output) {
    if (argv.empty())
        return -1;
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return -1;
        }
        // The copy on standard output does not inherit close-on-exec, while both pipe ends have
        // it, so the child keeps just that one descriptor.
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    }
    auto vector = argumentVector(argv);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, vector[0], &actions, nullptr, vector.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output) {
        // The parent's write end must be closed before reading; while it is open, the read below
        // would never see end of file.
        close(pipeFds[1]);
        if (spawned == 0) {
            char buffer[4096];
            for (;;) {
                const ssize_t got =
                    tn::retryOnInterrupt([&] { return read(pipeFds[0], buffer, sizeof buffer); });
                if (got <= 0)
                    break;
                // Past the cap the output is still read but dropped, because a child facing a full
                // pipe would block and the wait below would never end. The test precedes the
                // append, so the text can pass 65536 by less than one buffer.
                if (output->size() < 65536)
                    output->append(buffer, static_cast<size_t>(got));
            }
        }
        close(pipeFds[0]);
    }
    if (spawned != 0)
        return -1;
    int status = 0;
    if (tn::retryOnInterrupt([&] { return waitpid(pid, &status, 0); }) < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::shared_ptr<InstallerPrompt> InstallerPrompt::forThisProcess() {
    // Standard error is tested rather than standard output because that is where TerminalPrompt
    // writes.
    if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO))
        return std::make_shared<TerminalPrompt>();
    const char* x11 = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    if ((x11 && *x11) || (wayland && *wayland)) {
        if (onPath("zenity"))
            return std::make_shared<ZenityPrompt>();
        if (onPath("kdialog"))
            return std::make_shared<KDialogPrompt>();
    }
    return std::make_shared<LoggingPrompt>();
}

// The target is passed as a single argument, so spaces and shell characters in it have no special
// meaning. Messages quote at most its first 200 bytes.
InstallerOpener defaultOpener() {
    return [](const std::string& target) -> std::optional<std::string> {
        const int status = runProgram({"xdg-open", target});
        if (status == 0)
            return std::nullopt;
        if (status < 0)
            return std::string("cannot run xdg-open to open ") + target.substr(0, 200);
        return "xdg-open could not open " + target.substr(0, 200) + " (status " + std::to_string(status) +
               ")";
    };
}

InstallerLauncher defaultLauncher() {
    return [](const std::string& program) {
        // posix_spawn with its own session, and a reaper of its own: the updater outlives nothing of ours
        // and leaves no zombie behind.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // With a session of its own, the program is not hit by a hangup or an interrupt key on
        // this process's terminal.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        const std::vector<std::string> argv = {program};
        auto vector = argumentVector(argv);
        pid_t pid = -1;
        // Unlike posix_spawnp in runProgram, this does no PATH search: the program has to be given
        // as a path.
        const int spawned = posix_spawn(&pid, program.c_str(), nullptr, &attributes, vector.data(), environ);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0)
            return false;
        // The wait would block for the program's whole life, so it runs on a detached thread. pid
        // is captured by value because this function returns long before the thread ends.
        std::thread([pid] {
            int status = 0;
            (void)tn::retryOnInterrupt([&] { return waitpid(pid, &status, 0); }); // only reaps the child
        }).detach();
        return true;
    };
}

} // namespace tn
