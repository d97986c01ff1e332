// SPDX-License-Identifier: MIT
// Reading Info.plist files of bundle folders, and the library's compiled-in identity.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <vector>

#include <plist/plist.h>

#include "Shared/Platform.h"
#include "Shared/ReadableFile.h"

namespace tn {

namespace {

// Information dictionaries are small; a larger file is not one.
constexpr size_t kMaxInfoPlistBytes = 1 << 20;

// A missing key and a value of another type both give an empty string. libplist hands out an
// allocated copy of the text, which is freed once result holds it.
std::string stringValue(plist_t dictionary, const char* key) {
    plist_t node = plist_dict_get_item(dictionary, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return {};
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string result = value ? value : "";
    free(value);
    return result;
}

} // namespace

std::optional<std::string> realPathInsideFolder(const std::string& folder, const std::string& path) {
    char realFolder[PATH_MAX] = {};
    char realPath[PATH_MAX] = {};
    if (!realpath(folder.c_str(), realFolder) || !realpath(path.c_str(), realPath))
        return std::nullopt;
    // The trailing slash makes the prefix end at a whole folder name: with "/a/b/" the path
    // "/a/b/Info.plist" passes and "/a/bc/Info.plist" does not. The root already ends in a slash.
    std::string inside = realFolder;
    if (inside != "/")
        inside += '/';
    const std::string resolved = realPath;
    if (resolved.size() <= inside.size() || resolved.compare(0, inside.size(), inside) != 0)
        return std::nullopt;
    return resolved;
}

std::optional<BundleInfo> bundleInfoAtPath(const std::string& path) {
    const std::optional<std::string> file = realPathInsideFolder(path, path + "/Info.plist");
    if (!file)
        return std::nullopt;
    uint64_t size = 0;
    // The read is limited, so size is checked too: a file over 1048576 bytes is refused instead of
    // being parsed cut short.
    const auto bytes = tn::readRegularFilePrefix(file->c_str(), kMaxInfoPlistBytes, &size);
    if (!bytes || bytes->empty() || size > kMaxInfoPlistBytes)
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    if (!root)
        return std::nullopt;
    std::optional<BundleInfo> info;
    // A property list may have an array or a plain value at its root; only a dictionary fills
    // info. The path stored is the one passed in, not the resolved one.
    if (plist_get_node_type(root) == PLIST_DICT) {
        info = BundleInfo{stringValue(root, "CFBundleIdentifier"), stringValue(root, "CFBundleVersion"),
                          stringValue(root, "CFBundleShortVersionString"),
                          stringValue(root, "CFBundleExecutable"), path};
    }
    plist_free(root);
    return info;
}

std::optional<BundleInfo> mainBundleInfo() {
    // The error_code overload turns a failed read of the link into none instead of an exception.
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return bundleInfoAtPath(executable.parent_path().string());
}

BundleInfo libraryBundleInfo() {
    BundleInfo info{kLibraryBundleIdentifier, TN_VERSION_STRING, TN_VERSION_STRING, "libTenvarDevice.so", {}};
    Dl_info loaded{};
    // dladdr finds the loaded object that contains this function's address, so path becomes the
    // folder of the library, not of the program. It stays empty when the lookup fails.
    if (dladdr(reinterpret_cast<void*>(&libraryBundleInfo), &loaded) && loaded.dli_fname)
        info.path = std::filesystem::path(loaded.dli_fname).parent_path().string();
    return info;
}

} // namespace tn
