// SPDX-License-Identifier: MIT
// How the installer asks the user: a modal question on the terminal or in a desktop dialog.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tn {

struct InstallerAlert {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons; // in the order shown; the first is the default
};

// Runs on the thread that shows alerts (the main run loop's) and blocks until the user answers.
class InstallerPrompt {
  public:
    virtual ~InstallerPrompt() = default;
    // The index of the chosen button, or -1 when nobody could be asked (which counts as the last,
    // cancelling choice).
    virtual int run(const InstallerAlert& alert) = 0;

    // The form this process can use: the terminal when standard input and standard error both are one;
    // else a desktop dialog through zenity or kdialog when a display is set and one of them is found;
    // else a prompt that only logs what it would have asked.
    static std::shared_ptr<InstallerPrompt> forThisProcess();
};

// Opens a file or an address with the desktop's default handler; none on success, else the reason.
using InstallerOpener = std::function<std::optional<std::string>(const std::string& target)>;
InstallerOpener defaultOpener();

// Starts a program detached from this process (its own session, never waited for); false when it
// cannot be started.
using InstallerLauncher = std::function<bool(const std::string& program)>;
InstallerLauncher defaultLauncher();

// Runs argv[0] found on PATH with the arguments, no shell in between, waits for it and gives its exit
// status (-1 when it cannot run), with its standard output in *output when asked.
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

} // namespace tn
