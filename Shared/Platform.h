// SPDX-License-Identifier: MIT
// What the library core asks of the platform: process facts, bundles, file watches, start-up hooks
// and service browsing. Declared here so Shared/ never reaches into a platform folder; Linux/
// implements every part (the run loop is the public <TenvarDevice/RunLoop.h>).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/TnBase.h>

// ---- Process facts that go on the wire and into identifiers. Any thread; failure is in the result.
namespace TenvarDevice {

// The calling process's identifier.
int GetProcessID();

// Seconds since 1970-01-01 00:00:00 UTC: the run loop's absolute time plus 978,307,200.
double GetSeconds();

// The kernel's short name of a running process (/proc/<pid>/comm, at most 15 characters on Linux),
// copied with truncation and a terminator. False for an unknown process, a null buffer or size 0.
bool ProcessNameFromPID(int pid, char* buffer, size_t size);

// Zero-fills the buffer and writes a new random UUID in its canonical form: 36 upper-case hexadecimal
// characters hyphenated 8-4-4-4-12, then a terminator. False (buffer untouched) when 37 bytes do not fit.
bool CreateUniqueIdentifier(char* buffer, size_t size);

} // namespace TenvarDevice

struct __TnDeviceCenterBrowser;

namespace tn {

// ---- Bundles: a bundle is a folder with an Info.plist; the library's own is built in.

// The information-dictionary values the library reads, empty when absent or not strings.
struct BundleInfo {
    std::string identifier;   // "CFBundleIdentifier"
    std::string version;      // "CFBundleVersion"
    std::string shortVersion; // "CFBundleShortVersionString"
    std::string executable;   // "CFBundleExecutable"
    std::string path;         // the bundle's folder
};

// The library's own bundle identifier.
inline constexpr const char* kLibraryBundleIdentifier = "org.tenvar.TenvarDevice";

// Any thread. The real path of path when it resolves to something inside the real folder (the
// folder itself excluded); none otherwise, so a symbolic link cannot lead a bundle's file elsewhere.
std::optional<std::string> realPathInsideFolder(const std::string& folder, const std::string& path);

// Any thread. The information of the bundle folder at path (its Info.plist, a property-list
// dictionary, inside the folder); none when the folder has no readable dictionary.
std::optional<BundleInfo> bundleInfoAtPath(const std::string& path);
// Any thread. The main bundle: the folder holding the running executable, when it has an Info.plist.
std::optional<BundleInfo> mainBundleInfo();
// Any thread. The library's own identity, compiled in; its path is the folder of the loaded library.
BundleInfo libraryBundleInfo();

// ---- File watches.

// Watches one file for changes and reports on the run loop of the thread that made it, after a
// latency: the first change starts the latency period, and further changes within it are part of the
// same report, so a burst of writes is one callback. Every way a file changes counts: written in
// place, replaced by a rename (as editors save), created after the watch began, or deleted. Owner:
// the thread whose loop it reports on; create and destroy it there.
class FileWatch {
  public:
    using Callback = void (*)(void* info);

    // Null when the file's folder cannot be watched (it does not exist, or the platform refuses).
    static std::unique_ptr<FileWatch> create(std::string_view path, double latencySeconds, Callback callback,
                                             void* info, std::string_view mode = kRunLoopDefaultMode);
    virtual ~FileWatch() = default;
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

  protected:
    FileWatch() = default;
};

// ---- Start-up.

// Loading thread, once (TnRuntimeInitialize). Makes the calling thread's loop the main loop, gives the
// thread a pool on its loop's first pass and brackets the application's life with a pool.
void installStartupHooks();

// ---- Service browsing: the platform side of the device-center browser.

// Browses for device services, resolves each instance to its port and addresses and tells the
// device-center browser record which centers to add and remove. The thread that calls start() owns
// the browse; every callback of the record runs on that thread's run loop. The record holds the
// browser; work the browser has pending may hold it longer, so detach() cuts it off the record.
class ServiceBrowser {
  public:
    static std::shared_ptr<ServiceBrowser> create(__TnDeviceCenterBrowser* record);
    virtual ~ServiceBrowser() = default;
    ServiceBrowser(const ServiceBrowser&) = delete;
    ServiceBrowser& operator=(const ServiceBrowser&) = delete;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // The record goes: no message reaches it afterwards; searching and every resolution stop. Silent.
    virtual void detach() = 0;

  protected:
    ServiceBrowser() = default;
};

// The part of the record a service browser reports to; implemented beside the record.
void deviceCenterBrowserNotify(__TnDeviceCenterBrowser* record, uint32_t event, TnDeviceCenterRef center);
bool deviceCenterBrowserHasCallback(__TnDeviceCenterBrowser* record);
TnDictionaryRef deviceCenterBrowserCenters(__TnDeviceCenterBrowser* record);

} // namespace tn
