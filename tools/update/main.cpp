// SPDX-License-Identifier: MIT
// tnd-update, the device service's updater: installs a newer release from the update feed, verified.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include <TenvarDevice/TnRuntime.h>
#include "LanguageBindings/InstallerPrompt.h"
#include "LanguageBindings/InstallerRelease.h"

namespace {

// Runs one update pass as a straight line of steps, each of which can end the process with its own
// exit status. The configuration yields the settings, the settings yield the release on offer, and
// its number is compared with the one built into this program. Only a higher number leads on to
// the question, the download and the opening of the package.
constexpr const char* kDescription = R"(tnd-update - install the latest release of Tenvar Device Services

SYNOPSIS
  tnd-update [--check] [--yes]

DESCRIPTION
  Reads the update feed (configuration key TnUpdateFeedURL) and, when it offers a release newer
  than this one, asks whether to download and install it. The release is downloaded over HTTPS,
  unpacked into a private folder and its package opened with the desktop's installer only when
  its Ed25519 signature by the configured key (TnUpdatePublicKey) checks out. Applications that
  carry their own copy of the library start tnd-update when the service is installed.

EXIT STATUS
  0 up to date, installed, or declined; 1 the release was refused or could not be opened;
  2 usage error; 3 the feed could not be read.)";

} // namespace

int main(int argc, char** argv) {
    TnRuntimeInitialize();
    CLI::App app{kDescription, "tnd-update"};
    bool checkOnly = false;
    bool yes = false;
    app.add_flag("--check", checkOnly, "only say whether a newer release is offered");
    app.add_flag("--yes", yes, "install a newer release without asking");
    app.set_version_flag("--version", std::string("tnd-update ") + TN_VERSION_STRING);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 also throws for --help and --version, where exit() prints the text and returns 0;
        // its various nonzero codes for bad arguments are folded into 2.
        return app.exit(error) == 0 ? 0 : 2;
    }

    const tn::InstallerSettings settings = tn::InstallerSettings::fromConfiguration();
    tn::ReleaseFailure failure = tn::ReleaseFailure::Other;
    std::string error;
    const auto release = tn::fetchLatestRelease(settings, &failure, &error);
    if (!release) {
        fprintf(stderr, "tnd-update: %s\n", error.c_str());
        return 3;
    }
    // Equal counts as up to date, and an older offer never downgrades: with TN_RELEASE_NUMBER at
    // 12, offers of 11 and 12 stop here and 13 goes on.
    if (release->version() <= TN_RELEASE_NUMBER) {
        printf("Tenvar Device Services is up to date (release %d).\n", TN_RELEASE_NUMBER);
        return 0;
    }
    // Exits 0 just as the up-to-date case does, so a calling script has to tell them apart by the
    // printed text.
    if (checkOnly) {
        printf("Release %d is available (this is release %d).\n", release->version(), TN_RELEASE_NUMBER);
        return 0;
    }
    // Created even with --yes, because a failed download is reported through it too.
    auto prompt = tn::InstallerPrompt::forThisProcess();
    if (!yes) {
        const tn::InstallerAlert question{"Tenvar Device Services",
                                          "Release " + std::to_string(release->version()) +
                                              " of Tenvar Device Services is available (this is " +
                                              std::to_string(TN_RELEASE_NUMBER) +
                                              "). Would you like to download and install it now?",
                                          {"Download", "Cancel"}};
        // Only a result of 0 goes on; any other ends the run as declined, which is not an error.
        if (prompt->run(question) != 0)
            return 0;
    }
    const auto package = tn::downloadVerifiedRelease(settings, *release, &error);
    if (!package) {
        fprintf(stderr, "tnd-update: %s\n", error.c_str());
        prompt->run({error, "", {"OK"}});
        return 1;
    }
    // The opener returns its error, so a value here means failure and an empty result means
    // success.
    if (const auto failed = tn::defaultOpener()(*package)) {
        fprintf(stderr, "tnd-update: %s\n", failed->c_str());
        return 1;
    }
    printf("Opened %s\n", package->c_str());
    return 0;
}
