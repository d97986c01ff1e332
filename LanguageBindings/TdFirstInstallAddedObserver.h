// SPDX-License-Identifier: MIT
// Offers the device service to an application that carries its own copy of the library.
//
// Registered once per process by the shared library's load-time initialiser, the observer waits for
// the first notification-center observer of the process. If the library in use is a private copy, it
// starts the system install's updater when the service is installed, and otherwise asks the user once
// whether to download and install it. Nothing is downloaded unless the user chooses "Download"; a
// release is unpacked into a private folder and handed to the desktop only when its package carries a
// good signature by the configured key.
//
// Threads: the decision and the first question run on the thread that posted the notification (the
// one that added the first observer). Downloads run on a thread of their own; every later alert and
// every "open" runs on the main run loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <TenvarDevice/ThreadSafety.h>
#include "LanguageBindings/InstallerPrompt.h"
#include "LanguageBindings/InstallerSettings.h"

namespace tn {

class TdFirstInstallAddedObserver {
  public:
    // Any thread. The process-wide instance, made once, never destroyed.
    static TdFirstInstallAddedObserver& sharedInstance();

    // True when the loaded library does not lie in the system install's library folder.
    bool isStandaloneTnD() const;
    // True when the system copy of the library is there and is a shared object this process could
    // load; it is checked, never loaded or run. Logs "[TnD-PREFLIGHT] Cannot load tnd bundle: ..." when
    // it is not.
    bool isSystemTnDInstalled() const;
    // The decision taken at the first observer; later calls do nothing.
    void firstInstanceObserved();

    // The question "Download / More Info... / Cancel", then what the answer asks for.
    void requestDownloadAndInstall();
    // Fetches the feed, downloads the latest release, unpacks and verifies it, and opens its package,
    // all on a thread of its own; failures become alerts on the main run loop.
    void downloadAndInstallLatestRelease();

    // Any thread. What the instance works with; hosts and tests put in their own.
    InstallerSettings settings() const;
    void setSettings(InstallerSettings settings);
    void setPrompt(std::shared_ptr<InstallerPrompt> prompt);
    void setOpener(InstallerOpener opener);
    void setLauncher(InstallerLauncher launcher);
    // Forgets that the first observer was seen, so a test can see the decision again.
    void resetForTesting();
    // Waits until every download started so far has finished its work off the main loop.
    void waitForDownloads();

  private:
    TdFirstInstallAddedObserver();
    std::string libraryPath() const;
    std::shared_ptr<InstallerPrompt> prompt() const;
    void showAlert(const InstallerAlert& alert);
    void showAlertOnMainLoop(InstallerAlert alert);
    void showError(const std::string& description);
    void install(InstallerSettings settings);
    void openOnMainLoop(std::string target);

    mutable tn::Mutex m_lock;
    InstallerSettings m_settings TN_GUARDED_BY(m_lock);
    std::shared_ptr<InstallerPrompt> m_prompt TN_GUARDED_BY(m_lock); // none until first asked
    InstallerOpener m_opener TN_GUARDED_BY(m_lock);
    InstallerLauncher m_launcher TN_GUARDED_BY(m_lock);
    bool m_observed TN_GUARDED_BY(m_lock) = false;
    std::vector<std::thread> m_downloads TN_GUARDED_BY(m_lock);
};

// Called once by the shared library's load-time initialiser: observes the process's first
// notification-center observer. Programs that link the objects directly never prompt.
void registerFirstInstallObserver();

} // namespace tn
