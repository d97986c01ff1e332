// SPDX-License-Identifier: MIT
// Blocking HTTPS transfers for the installer, run on its own thread: a feed into memory, an archive to a
// file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tn {

struct InstallerSettings;

struct TransferLimits {
    size_t maximumBytes = 0;
    long timeoutSeconds = 60;
};

// HTTPS only, certificates and host names checked (the system's authorities plus the settings' extra
// file), redirects followed only to HTTPS and at most five times, the body cut off past the limit.
// False with a one-line reason in *error.
bool fetchToMemory(const InstallerSettings& settings, const std::string& url, const TransferLimits& limits,
                   std::vector<std::byte>* body, std::string* error);
// The same, into a new file at path (created exclusively, mode 0600).
bool fetchToFile(const InstallerSettings& settings, const std::string& url, const TransferLimits& limits,
                 const std::string& path, std::string* error);

} // namespace tn
