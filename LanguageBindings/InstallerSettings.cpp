// SPDX-License-Identifier: MIT
// The installer's settings from the configuration file and the environment.
#include "LanguageBindings/InstallerSettings.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include <plist/plist.h>

#include "Shared/ReadableFile.h"

#ifndef TN_SYSTEM_LIBRARY_DIR
// Fills an InstallerSettings from three layers: for each configurable key an environment variable
// of the same name wins, then the property list, then the built-in default. The two system paths
// come from macros that the build may set, and nothing at run time changes them. The property list
// is read once per call, and a missing or unusable one simply leaves the other two layers.
#define TN_SYSTEM_LIBRARY_DIR "/usr/lib"
#endif
#ifndef TN_SYSTEM_UPDATER
#define TN_SYSTEM_UPDATER "/usr/bin/tnd-update"
#endif

namespace tn {

namespace {

// The maker's site. The feed path is the one every release of the service is published under.
constexpr const char* kDefaultFeedURL = "https://www.tenvar.com/downloads/autoupdate/tnd/feed_mac.xml";
constexpr const char* kDefaultHomePage = "https://www.tenvar.com/";
// The maker's package-signing key (public half; the private half never leaves the release machine).
constexpr const char* kDefaultPublicKey = "4SNjeze1KeM1tKPxXAQIobWBOycQoUHsI/DY6sUcQ70=";
constexpr size_t kConfigurationMaxBytes = 40960;

// The first variable that is set and not empty decides, TND_CONFIG before TN_CONFIG. If the file
// it names cannot be used, no other path is tried.
std::string configurationPath() {
    for (const char* variable : {"TND_CONFIG", "TN_CONFIG"}) {
        if (const char* path = getenv(variable); path && *path)
            return path;
    }
    return "/etc/tndd.plist";
}

// plist_t is a plain void pointer, so unique_ptr cannot delete it without this.
struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

Plist readConfiguration() {
    uint64_t size = 0;
    auto bytes = readRegularFilePrefix(configurationPath().c_str(), kConfigurationMaxBytes, &size);
    // A file above the limit is refused whole rather than parsed from a cut-off prefix.
    if (!bytes || bytes->empty() || size > kConfigurationMaxBytes)
        return nullptr;
    plist_t root = nullptr;
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    // Ownership is taken before the type test, so a root that is not a dictionary is freed on the
    // way out.
    Plist owned(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        return nullptr;
    return owned;
}

std::optional<std::string> stringValue(const Plist& configuration, const char* key) {
    if (const char* value = getenv(key); value && *value)
        return std::string(value);
    if (!configuration)
        return std::nullopt;
    // The node still belongs to the dictionary and must not be freed; the text fetched from it
    // below is a separate copy, which must be.
    plist_t node = plist_dict_get_item(configuration.get(), key);
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::string result = text ? text : "";
    free(text);
    return result;
}

std::optional<bool> boolValue(const Plist& configuration, const char* key) {
    // Only the first character counts: "1", "yes" and "True" are true, while "0" or "no" is false
    // and overrides a true value in the property list.
    if (const char* value = getenv(key); value && *value)
        return value[0] == '1' || value[0] == 'y' || value[0] == 'Y' || value[0] == 't' || value[0] == 'T';
    if (!configuration)
        return std::nullopt;
    plist_t node = plist_dict_get_item(configuration.get(), key);
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN)
        return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

} // namespace

InstallerSettings InstallerSettings::fromConfiguration() {
    const Plist configuration = readConfiguration();
    InstallerSettings settings;
    settings.systemLibraryDirectory = TN_SYSTEM_LIBRARY_DIR;
    settings.updaterPath = TN_SYSTEM_UPDATER;
    settings.feedURL = stringValue(configuration, "TnUpdateFeedURL").value_or(kDefaultFeedURL);
    settings.homePage = stringValue(configuration, "TnUpdateHomePage").value_or(kDefaultHomePage);
    settings.extraCertificateFile = stringValue(configuration, "TnUpdateCAFile").value_or("");
    settings.publicKey = stringValue(configuration, "TnUpdatePublicKey").value_or(kDefaultPublicKey);
    settings.promptEnabled = boolValue(configuration, "TnInstallPrompt").value_or(true);
    return settings;
}

} // namespace tn
