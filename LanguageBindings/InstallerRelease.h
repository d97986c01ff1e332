// SPDX-License-Identifier: MIT
// The steps of installing a release, each blocking: read the feed, then download, unpack and verify.
#pragma once

#include <optional>
#include <string>

#include "LanguageBindings/InstallerSettings.h"
#include "LanguageBindings/TnDDownloadInfo.h"

namespace tn {

// Why a step stopped: the feed offers nothing (the "unknown error" of the installer), or any other
// failure with its description.
enum class ReleaseFailure { NoRelease, Other };

// The latest release the configured feed offers.
std::optional<TnDDownloadInfo> fetchLatestRelease(const InstallerSettings& settings, ReleaseFailure* failure,
                                                  std::string* error);

// Downloads the release into a private folder, unpacks it into another and verifies its package; gives
// the package's path, ready to be opened.
std::optional<std::string> downloadVerifiedRelease(const InstallerSettings& settings,
                                                   const TnDDownloadInfo& release, std::string* error);

} // namespace tn
