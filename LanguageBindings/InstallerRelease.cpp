// SPDX-License-Identifier: MIT
// Installing a release: feed, download, unpack, signature.
#include "LanguageBindings/InstallerRelease.h"

#include "LanguageBindings/InstallerPackage.h"
#include "LanguageBindings/InstallerTransfer.h"

namespace tn {

namespace {
constexpr const char* kInstallerFolderPrefix = "tnd_installer";
}

std::optional<TnDDownloadInfo> fetchLatestRelease(const InstallerSettings& settings, ReleaseFailure* failure,
                                                  std::string* error) {
    std::vector<std::byte> feed;
    if (!fetchToMemory(settings, settings.feedURL, {settings.maximumFeedBytes, settings.feedTimeoutSeconds},
                       &feed, error)) {
        *failure = ReleaseFailure::Other;
        return std::nullopt;
    }
    auto release = TnDDownloadInfo::initWithData(feed);
    if (!release) {
        *failure = ReleaseFailure::NoRelease;
        *error = "the update feed offers no release";
    }
    return release;
}

std::optional<std::string> downloadVerifiedRelease(const InstallerSettings& settings,
                                                   const TnDDownloadInfo& release, std::string* error) {
    // The archive and its contents each go to a private folder of their own, so nothing an archive
    // names can reach the download, and nothing at all lands outside the two.
    const auto downloadFolder = makePrivateDirectory(kInstallerFolderPrefix, error);
    const auto unpackFolder =
        downloadFolder ? makePrivateDirectory(kInstallerFolderPrefix, error) : std::nullopt;
    if (!unpackFolder)
        return std::nullopt;
    const std::string archive = *downloadFolder + "/release.archive";
    if (!fetchToFile(settings, release.url(), {settings.maximumArchiveBytes, settings.archiveTimeoutSeconds},
                     archive, error))
        return std::nullopt;
    if (!unpackArchive(archive, *unpackFolder, settings.maximumUnpackedBytes, error)) {
        *error = "The downloaded release could not be unpacked: " + *error;
        return std::nullopt;
    }
    const std::string package = *unpackFolder + "/" + release.filename();
    if (!verifyPackageSignature(package, package + ".sig", settings.publicKey, error)) {
        *error = "The downloaded release was not installed: " + *error;
        return std::nullopt;
    }
    return package;
}

} // namespace tn
