// SPDX-License-Identifier: MIT
// Reading the logging configuration from property-list bytes and from the environment.
#include "Shared/TnLogConfiguration.h"

#include <cmath>
#include <cstdlib>

#include <plist/plist.h>

namespace tn {

namespace {

// Two sources feed one LogSettings. Property-list bytes are parsed into optional values that are
// then merged over the settings, while environment variables are written straight into them. Both
// look up the same five names, and whichever is applied last wins, so the environment has to be
// applied after the files.
constexpr const char* kLevelKey = "TnLogLevel";
constexpr const char* kEnabledKey = "TnEnableLogging";
constexpr const char* kBinaryLoggingKey = "TnEnableBinaryLogging";
constexpr const char* kBonjourKey = "TnBonjourEnabled";
constexpr const char* kMaxFileSizeKey = "TnLogMaxFileSize";

// Both sources pass through this floor: 1000 becomes 65536, while 100000 stays as it is.
uint64_t atLeastTheSmallestFile(uint64_t bytes) {
    return bytes < kLogMinFileBytes ? kLogMinFileBytes : bytes;
}

// The range test sees the raw number before the floor is applied, so a stored 0 gives no value
// instead of 65536.
std::optional<uint64_t> positiveInteger(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_UINT)
        return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    // Negative integers arrive as their two's complement: far too large to be meant.
    if (value == 0 || value > (1ull << 62))
        return std::nullopt;
    return atLeastTheSmallestFile(value);
}

// Owns a parsed property list.
struct PlistHolder {
    // Stays null when parsing fails. Items looked up in the dictionary belong to this tree, so
    // they are neither freed separately nor used after it.
    plist_t node = nullptr;
    ~PlistHolder() {
        if (node)
            plist_free(node);
    }
};

std::optional<uint32_t> numberAsLevel(plist_t node) {
    if (!node)
        return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_UINT: {
        uint64_t value = 0;
        // A stored -1 comes out as 4294967295.
        plist_get_uint_val(node, &value);
        // Property lists store negative integers as their 64-bit two's complement: keep the low 32 bits.
        return static_cast<uint32_t>(value);
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        // Outside this range the conversion to an integer would be undefined.
        if (!std::isfinite(value) || value <= -9.2e18 || value >= 9.2e18)
            return std::nullopt;
        // Going through int64_t keeps negative reals defined: -1.5 is cut to -1, then wraps to
        // 4294967295.
        return static_cast<uint32_t>(static_cast<int64_t>(value));
    }
    default:
        return std::nullopt;
    }
}

// An integer 1 is not taken for true; it gives no value.
std::optional<bool> booleanValue(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN)
        return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

// An unset variable leaves the setting alone, but one set to an empty text turns it off.
void readSwitch(const char* name, bool& setting) {
    if (const char* value = getenv(name))
        setting = value[0] == '1';
}

} // namespace

LogConfigurationValues parseLogConfiguration(std::span<const std::byte> bytes) {
    LogConfigurationValues values;
    // The cap also keeps the length within the 32 bits the parser takes.
    const size_t length = std::min(bytes.size(), kLogConfigurationMaxBytes);
    if (length == 0)
        return values;
    PlistHolder root;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(length), &root.node);
    if (!root.node || plist_get_node_type(root.node) != PLIST_DICT)
        return values;
    values.level = numberAsLevel(plist_dict_get_item(root.node, kLevelKey));
    values.enabled = booleanValue(plist_dict_get_item(root.node, kEnabledKey));
    values.binaryLogging = booleanValue(plist_dict_get_item(root.node, kBinaryLoggingKey));
    values.bonjour = booleanValue(plist_dict_get_item(root.node, kBonjourKey));
    values.maxFileBytes = positiveInteger(plist_dict_get_item(root.node, kMaxFileSizeKey));
    return values;
}

void applyLogConfiguration(LogSettings& settings, const LogConfigurationValues& values) {
    // An empty optional falls back to the current setting, so several sources can be layered by
    // repeated calls.
    settings.level = values.level.value_or(settings.level);
    settings.enabled = values.enabled.value_or(settings.enabled);
    settings.binaryLogging = values.binaryLogging.value_or(settings.binaryLogging);
    settings.bonjour = values.bonjour.value_or(settings.bonjour);
    settings.maxFileBytes = values.maxFileBytes.value_or(settings.maxFileBytes);
}

void applyLogEnvironment(LogSettings& settings) {
    readSwitch(kEnabledKey, settings.enabled);
    readSwitch(kBinaryLoggingKey, settings.binaryLogging);
    readSwitch(kBonjourKey, settings.bonjour);
    if (const char* level = getenv(kLevelKey))
        settings.level = static_cast<uint32_t>(strtol(level, nullptr, 10));
    if (const char* size = getenv(kMaxFileSizeKey)) {
        char* end = nullptr;
        const unsigned long long bytes = strtoull(size, &end, 10);
        // Text without digits leaves end at size, and "10M" stops at the M; both are ignored. An
        // overflowing number saturates above the upper bound and is dropped too.
        if (end != size && *end == '\0' && size[0] != '-' && bytes > 0 && bytes <= (1ull << 62))
            settings.maxFileBytes = atLeastTheSmallestFile(bytes);
    }
}

} // namespace tn
