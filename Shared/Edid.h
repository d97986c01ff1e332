// SPDX-License-Identifier: MIT
// EDID: what a display says about itself in the base block of its identification data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tn {

// Size of the base block; extension blocks follow it and are not read here.
inline constexpr size_t kEdidBlockSize = 128;

enum class EdidError {
    TooShort,    // fewer bytes than one base block
    BadHeader,   // the block does not begin with 00 FF FF FF FF FF FF 00
    BadChecksum, // the block's bytes do not sum to 0 modulo 256
};
const char* edidErrorText(EdidError error);

struct EdidInfo {
    // Three letters of the manufacturer's PNP ID ("DEL", "SAM"); empty when the bits name no letters.
    std::string manufacturer;
    uint16_t productCode = 0;
    // The numeric serial number; 0 when the display has none.
    uint32_t serialNumber = 0;
    // Week of manufacture 1-54, or 0 when not given; with modelYear set, year is the model year and
    // there is no week.
    int week = 0;
    int year = 0;
    bool modelYear = false;
    // The texts of the monitor-name and serial-number descriptors (printable ASCII; any other byte
    // becomes '?'), when present.
    std::optional<std::string> monitorName;
    std::optional<std::string> serialText;
};

struct EdidResult {
    std::optional<EdidInfo> info;
    EdidError error = EdidError::TooShort; // meaningful when info is empty
};

// Pure function over untrusted bytes: reads nothing outside them, and only the first block.
EdidResult parseEdid(std::span<const uint8_t> bytes);

} // namespace tn
