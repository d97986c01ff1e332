// SPDX-License-Identifier: MIT
// The logging configuration: its settings, the reader of configuration bytes and the environment rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tn {

// Configuration files are read up to this many bytes; a longer file is cut there (and then usually
// fails to parse, leaving the settings as they were).
constexpr size_t kLogConfigurationMaxBytes = 40960;

// A log file that reaches this many bytes is renamed with ".1" appended (replacing an older one) and
// started afresh, so one process's logging holds at most twice this on disk. Smaller settings are
// raised to kLogMinFileBytes.
constexpr uint64_t kLogDefaultMaxFileBytes = 10u << 20;
constexpr uint64_t kLogMinFileBytes = 64u << 10;

struct LogSettings {
    uint32_t level = 3;
    uint64_t maxFileBytes = kLogDefaultMaxFileBytes;
    bool enabled = false;
    bool binaryLogging = false;
    bool bonjour = true;
};

// The values one source gives; a key that is absent or of the wrong type gives none.
struct LogConfigurationValues {
    std::optional<uint32_t> level;
    std::optional<bool> enabled;
    std::optional<bool> binaryLogging;
    std::optional<bool> bonjour;
    std::optional<uint64_t> maxFileBytes;
};

// Pure: reads a property list (XML or binary) whose root is a dictionary from at most the first
// kLogConfigurationMaxBytes bytes. Anything else (empty, malformed, truncated, another root) gives no
// values. "TnLogLevel" counts when it is a number (an integer, negative ones wrapping to 32 bits as
// the platform's integer conversion does, or a finite real cut to an integer); the three switches
// count when they are booleans; "TnLogMaxFileSize" counts when it is a positive integer (bytes).
LogConfigurationValues parseLogConfiguration(std::span<const std::byte> bytes);

// Values found replace the settings; the others stay.
void applyLogConfiguration(LogSettings& settings, const LogConfigurationValues& values);

// The environment wins over every file: the switches are on when their value begins with '1' (and
// off for any other value, "true" included); "TnLogLevel" is read as a decimal integer, 0 when it is not one;
// "TnLogMaxFileSize" counts when it is a positive decimal integer.
void applyLogEnvironment(LogSettings& settings);

} // namespace tn
