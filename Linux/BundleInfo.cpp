// SPDX-License-Identifier: MIT
// Reading Info.plist files of bundle folders, and the library's compiled-in identity.
#include "Linux/BundleInfo.h"

#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <plist/plist.h>
#include <vector>

namespace tn {

namespace {

// Information dictionaries are small; a larger file is not one.
constexpr size_t kMaxInfoPlistBytes = 1 << 20;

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

std::optional<std::vector<char>> readSmallFile(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rbe");
    if (!file)
        return std::nullopt;
    std::vector<char> bytes(kMaxInfoPlistBytes + 1);
    const size_t length = fread(bytes.data(), 1, bytes.size(), file);
    fclose(file);
    if (length == 0 || length > kMaxInfoPlistBytes)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

} // namespace

std::optional<BundleInfo> bundleInfoAtPath(const std::string& path) {
    const auto bytes = readSmallFile(path + "/Info.plist");
    if (!bytes)
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    if (!root)
        return std::nullopt;
    std::optional<BundleInfo> info;
    if (plist_get_node_type(root) == PLIST_DICT) {
        info = BundleInfo{stringValue(root, "CFBundleIdentifier"), stringValue(root, "CFBundleVersion"),
                          stringValue(root, "CFBundleShortVersionString"), stringValue(root, "CFBundleExecutable"),
                          path};
    }
    plist_free(root);
    return info;
}

std::optional<BundleInfo> mainBundleInfo() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return bundleInfoAtPath(executable.parent_path().string());
}

BundleInfo libraryBundleInfo() {
    BundleInfo info{kLibraryBundleIdentifier, TN_VERSION_STRING, TN_VERSION_STRING, "libTenvarDevice.so", {}};
    Dl_info loaded{};
    if (dladdr(reinterpret_cast<void*>(&libraryBundleInfo), &loaded) && loaded.dli_fname)
        info.path = std::filesystem::path(loaded.dli_fname).parent_path().string();
    return info;
}

} // namespace tn
