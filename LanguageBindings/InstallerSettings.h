// SPDX-License-Identifier: MIT
// Where the service installer looks and what it trusts: fixed locations, feed, home page and key.
#pragma once

#include <cstddef>
#include <string>

namespace tn {

// Read once from the configuration file (/etc/tndd.plist, or the file named by TND_CONFIG), each key
// overridden by an environment variable of the same name. Every value from outside is checked where it
// is used: the feed and the archive only over HTTPS, the key only as 32 bytes of Base64.
struct InstallerSettings {
    // The library folder of the system install; a library loaded from elsewhere is a private copy.
    std::string systemLibraryDirectory;
    // The system copy of the library inside it, checked (never run) by the preflight.
    std::string systemLibraryName = "libTenvarDevice.so.0";
    // The system install's updater, started detached when the service is already installed.
    std::string updaterPath;
    // "TnUpdateFeedURL", "TnUpdateHomePage".
    std::string feedURL;
    std::string homePage;
    // "TnUpdateCAFile": certificates trusted besides the system's (a test's own authority).
    std::string extraCertificateFile;
    // "TnUpdatePublicKey": Base64 of the 32-byte Ed25519 key that signs every installer package.
    std::string publicKey;
    // "TnInstallPrompt": false keeps the library from ever offering the service: no updater is
    // started and nobody is asked (an unattended machine, or the service's own tools).
    bool promptEnabled = true;
    // Empty: the path of the loaded library, found with dladdr. Tests name another path.
    std::string libraryPathOverride;

    size_t maximumFeedBytes = size_t{1} << 20;
    size_t maximumArchiveBytes = size_t{512} << 20;
    // Unpacked contents may not exceed this, so a small archive cannot fill the disk.
    size_t maximumUnpackedBytes = size_t{2} << 30;
    long connectTimeoutSeconds = 15;
    long feedTimeoutSeconds = 60;
    long archiveTimeoutSeconds = 1800;

    static InstallerSettings fromConfiguration();
};

} // namespace tn
