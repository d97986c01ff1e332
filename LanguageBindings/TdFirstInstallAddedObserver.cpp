// SPDX-License-Identifier: MIT
// The service installer: the decision at the first observer, the question and the verified download.
#include "LanguageBindings/TdFirstInstallAddedObserver.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/TnLog.h>
#include "LanguageBindings/InstallerRelease.h"
#include "Shared/TnLocalNotificationInternal.h"

namespace tn {

namespace {

#if defined(__x86_64__)
// Decides, when the process gets its first notification-center observer, whether to do nothing,
// start the installed updater or ask the user about a download. registerFirstInstallObserver()
// hooks up firstObserverAdded(), which leads to firstInstanceObserved() on the posting thread. A
// download runs install() on its own thread and hands its alerts and the final open to the main
// run loop through performOnMainLoop(). m_lock guards the replaceable settings, prompt, opener and
// launcher, which are copied out under it and used after it is released.
constexpr uint16_t kThisMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kThisMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t kThisMachine = EM_386;
#else
constexpr uint16_t kThisMachine = EM_NONE;
#endif
constexpr unsigned char kThisClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

std::string realPath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    // A path that cannot be resolved, such as a missing one, comes back unchanged, so callers can
    // still compare it as text.
    if (!resolved)
        return path;
    std::string result = resolved;
    free(resolved);
    return result;
}

// Whether the file is a shared object of this machine's kind, read from its ELF header alone.
std::optional<std::string> preflightFailure(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return path + ": " + strerror(errno);
    struct stat status {};
    // Twenty bytes reach just past the type (bytes 16 and 17) and the machine (18 and 19), which
    // lie at the same offsets in 32-bit and 64-bit files.
    unsigned char header[20] = {};
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const ssize_t got = regular ? pread(fd, header, sizeof header, 0) : -1;
    close(fd);
    if (!regular)
        return path + ": not a regular file";
    // A file shorter than 20 bytes ends here too, so the fields below are read from a full header.
    if (got != static_cast<ssize_t>(sizeof header) || memcmp(header, ELFMAG, SELFMAG) != 0)
        return path + ": not an ELF file";
    // Put together low byte first: bytes 3 and 0 give 3, which is ET_DYN. The value only counts
    // once the ELFDATA2LSB test below has passed.
    const uint16_t type = static_cast<uint16_t>(header[16] | header[17] << 8);
    const uint16_t machine = static_cast<uint16_t>(header[18] | header[19] << 8);
    if (header[EI_CLASS] != kThisClass || header[EI_DATA] != ELFDATA2LSB || machine != kThisMachine)
        return path + ": built for another machine";
    if (type != ET_DYN)
        return path + ": not a shared library";
    // No value means the file passed; a text is the reason it did not.
    return std::nullopt;
}

void performOnMainLoop(std::function<void()> work) {
    // On the heap because the work runs after this function has returned; the context's release
    // function deletes it.
    auto* heapWork = new std::function<void()>(std::move(work));
    RunLoopContext context;
    context.info = heapWork;
    context.release = [](void* info) { delete static_cast<std::function<void()>*>(info); };
    // A fire time of 0 is long past and the interval is 0, so the work is due at once and runs a
    // single time.
    auto timer = RunLoopTimer::create(
        0, 0, [](RunLoopTimer&, void* info) { (*static_cast<std::function<void()>*>(info))(); }, context);
    RunLoop::main()->addTimer(timer, kRunLoopCommonModes);
    // The caller may be the download thread while the main loop sleeps, so the loop is woken to
    // notice the new timer.
    RunLoop::main()->wakeUp();
}

void firstObserverAdded(void*, const char*, TnTypeRef, TnTypeRef) {
    TdFirstInstallAddedObserver::sharedInstance().firstInstanceObserved();
}

} // namespace

TdFirstInstallAddedObserver::TdFirstInstallAddedObserver()
    : m_settings(InstallerSettings::fromConfiguration()), m_opener(defaultOpener()),
      m_launcher(defaultLauncher()) {}

TdFirstInstallAddedObserver& TdFirstInstallAddedObserver::sharedInstance() {
    // Never deleted, so closures and download threads may keep a plain this. It also means
    // m_downloads is not destroyed at exit, where a thread not yet joined would end the process
    // through std::terminate.
    static TdFirstInstallAddedObserver* instance = new TdFirstInstallAddedObserver();
    return *instance;
}

InstallerSettings TdFirstInstallAddedObserver::settings() const {
    tn::MutexLocker lock(m_lock);
    return m_settings;
}

void TdFirstInstallAddedObserver::setSettings(InstallerSettings settings) {
    tn::MutexLocker lock(m_lock);
    m_settings = std::move(settings);
}

void TdFirstInstallAddedObserver::setPrompt(std::shared_ptr<InstallerPrompt> prompt) {
    tn::MutexLocker lock(m_lock);
    m_prompt = std::move(prompt);
}

void TdFirstInstallAddedObserver::setOpener(InstallerOpener opener) {
    tn::MutexLocker lock(m_lock);
    m_opener = std::move(opener);
}

void TdFirstInstallAddedObserver::setLauncher(InstallerLauncher launcher) {
    tn::MutexLocker lock(m_lock);
    m_launcher = std::move(launcher);
}

void TdFirstInstallAddedObserver::resetForTesting() {
    tn::MutexLocker lock(m_lock);
    m_observed = false;
}

void TdFirstInstallAddedObserver::waitForDownloads() {
    std::vector<std::thread> downloads;
    {
        tn::MutexLocker lock(m_lock);
        // Taken out under the lock but joined without it, so other threads can use the instance
        // during the wait. A second caller meanwhile finds an empty list and returns at once.
        downloads.swap(m_downloads);
    }
    for (std::thread& download : downloads)
        download.join();
}

std::shared_ptr<InstallerPrompt> TdFirstInstallAddedObserver::prompt() const {
    tn::MutexLocker lock(m_lock);
    // The fallback is not stored, so it is asked for again on each call until setPrompt() supplies
    // one.
    return m_prompt ? m_prompt : InstallerPrompt::forThisProcess();
}

std::string TdFirstInstallAddedObserver::libraryPath() const {
    const InstallerSettings current = settings();
    if (!current.libraryPathOverride.empty())
        return current.libraryPathOverride;
    Dl_info info{};
    // Looks up the file that holds this very function, which is the library in use. An empty
    // result makes isStandaloneTnD() answer true.
    if (dladdr(reinterpret_cast<const void*>(&firstObserverAdded), &info) == 0 || !info.dli_fname)
        return {};
    return info.dli_fname;
}

bool TdFirstInstallAddedObserver::isStandaloneTnD() const {
    const std::string library = realPath(libraryPath());
    std::string system = realPath(settings().systemLibraryDirectory);
    if (system.empty() || library.empty())
        return true;
    // The closing slash keeps the match to whole folder names: with "/usr/lib/" the library
    // "/usr/lib64/libx.so" differs at the ninth character and counts as standalone.
    if (system.back() != '/')
        system += '/';
    return library.compare(0, system.size(), system) != 0;
}

bool TdFirstInstallAddedObserver::isSystemTnDInstalled() const {
    const InstallerSettings current = settings();
    const auto failure = preflightFailure(current.systemLibraryDirectory + "/" + current.systemLibraryName);
    if (!failure)
        return true;
    // The console log, as the platform's own loader would report it.
    syslog(LOG_NOTICE, "[TnD-PREFLIGHT] Cannot load tnd bundle: %.300s", failure->c_str());
    TnLogWarning("[TnD-PREFLIGHT] Cannot load tnd bundle: %.300s\n", failure->c_str());
    return false;
}

void TdFirstInstallAddedObserver::firstInstanceObserved() {
    {
        tn::MutexLocker lock(m_lock);
        if (m_observed)
            return;
        // Set before the decision is made, so observers added while the question is open do not
        // start a second one. The lock ends here because settings() and the steps below take it
        // themselves.
        m_observed = true;
    }
    const InstallerSettings current = settings();
    if (!current.promptEnabled || !isStandaloneTnD())
        return;
    struct stat status {};
    // An empty path, anything but a regular file, or a file without the owner's execute bit counts
    // as no updater.
    const bool updaterPresent = !current.updaterPath.empty() &&
                                stat(current.updaterPath.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                                (status.st_mode & S_IXUSR);
    // Both are needed: a loadable system library without an updater still leads to the question.
    // The library is checked first, so its preflight warning is logged whether or not an updater
    // exists.
    if (isSystemTnDInstalled() && updaterPresent) {
        InstallerLauncher launcher;
        {
            tn::MutexLocker lock(m_lock);
            launcher = m_launcher;
        }
        // A failed start is only logged; the user is not asked instead.
        if (!launcher(current.updaterPath))
            TnLogError("TdFirstInstallAddedObserver - cannot start %.300s\n", current.updaterPath.c_str());
        return;
    }
    requestDownloadAndInstall();
}

void TdFirstInstallAddedObserver::showAlert(const InstallerAlert& alert) {
    prompt()->run(alert);
}

void TdFirstInstallAddedObserver::showAlertOnMainLoop(InstallerAlert alert) {
    performOnMainLoop([this, alert = std::move(alert)] { showAlert(alert); });
}

void TdFirstInstallAddedObserver::showError(const std::string& description) {
    TnLogError("TdFirstInstallAddedObserver - %.400s\n", description.c_str());
    showAlertOnMainLoop({description, "", {"OK"}});
}

void TdFirstInstallAddedObserver::requestDownloadAndInstall() {
    const InstallerAlert question{"Tenvar Device Services",
                                  "Tenvar Device Services is required in order to use a device. Would you "
                                  "like to download and install it now?",
                                  {"Download", "More Info...", "Cancel"}};
    // The answer is the index of the chosen button in the list above: 0 for "Download", 1 for
    // "More Info...".
    switch (prompt()->run(question)) {
    case 0:
        downloadAndInstallLatestRelease();
        break;
    case 1: {
        InstallerOpener opener;
        {
            tn::MutexLocker lock(m_lock);
            opener = m_opener;
        }
        // The opener returns a text only on failure. The alert is shown directly, on the thread
        // that asked the question.
        if (auto failure = opener(settings().homePage))
            showAlert({*failure, "", {"OK"}});
        break;
    }
    default: // "Cancel", or nobody to ask
        break;
    }
}

void TdFirstInstallAddedObserver::downloadAndInstallLatestRelease() {
    // Copied before locking, since settings() takes m_lock itself. The thread works on this copy,
    // so a later setSettings() does not change a download under way.
    InstallerSettings current = settings();
    tn::MutexLocker lock(m_lock);
    m_downloads.emplace_back([this, current = std::move(current)] { install(current); });
}

void TdFirstInstallAddedObserver::openOnMainLoop(std::string target) {
    performOnMainLoop([this, target = std::move(target)] {
        // Fetched when the loop runs the work, so an opener set after the download finished is the
        // one used.
        InstallerOpener opener;
        {
            tn::MutexLocker lock(m_lock);
            opener = m_opener;
        }
        if (auto failure = opener(target))
            showAlert({*failure, "", {"OK"}});
    });
}

// Runs on the download thread.
void TdFirstInstallAddedObserver::install(InstallerSettings current) {
    std::string error;
    ReleaseFailure failure = ReleaseFailure::Other;
    const auto release = fetchLatestRelease(current, &failure, &error);
    // Only a missing release gets this alert with the home page. Other fetch failures fall through
    // with no release, skip the download and reach showError() with the text left in error.
    if (!release && failure == ReleaseFailure::NoRelease) {
        showAlertOnMainLoop({"An unknown error occured",
                             "Please go to " + current.homePage + " and download Tenvar Device Services.",
                             {"OK"}});
        return;
    }
    const auto package = release ? downloadVerifiedRelease(current, *release, &error) : std::nullopt;
    if (!package) {
        showError(error);
        return;
    }
    TnLogInfo("TdFirstInstallAddedObserver - release %d verified, opening %.300s\n", release->version(),
              package->c_str());
    openOnMainLoop(*package);
}

void registerFirstInstallObserver() {
    // The registration's key; the shared instance itself is made at the first notification.
    static int registration;
    static std::once_flag once;
    std::call_once(once, [] {
        LocalNotificationCenter::shared().addObserver(&registration, firstObserverAdded,
                                                      kTnFirstObserverAddedNotification, nullptr);
    });
}

} // namespace tn
