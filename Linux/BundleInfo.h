// SPDX-License-Identifier: MIT
// Bundle information on Linux: a bundle is a folder with an Info.plist; the library's own is built in.
#pragma once

#include <optional>
#include <string>

namespace tn {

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

} // namespace tn
