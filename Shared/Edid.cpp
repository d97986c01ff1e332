// SPDX-License-Identifier: MIT
// EDID: the base block's identification fields and text descriptors, checked before use.
#include "Shared/Edid.h"

#include <array>

namespace tn {
namespace {

// Offsets in the base block (VESA E-EDID 1.4, section 3).
constexpr std::array<uint8_t, 8> kHeader = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr size_t kManufacturerOffset = 8; // two bytes, big-endian: three 5-bit letters
constexpr size_t kProductOffset = 10;     // two bytes, little-endian
constexpr size_t kSerialOffset = 12;      // four bytes, little-endian
constexpr size_t kWeekOffset = 16;
constexpr size_t kYearOffset = 17; // years since 1990
constexpr int kYearBase = 1990;
constexpr uint8_t kModelYearWeek = 0xFF;
constexpr size_t kFirstDescriptorOffset = 54;
constexpr size_t kDescriptorSize = 18;
constexpr size_t kDescriptorCount = 4;
// A display descriptor has a zero pixel clock and reserved byte; its tag is at byte 3 and its text
// fills bytes 5 to 17, ended by a line feed and padded with spaces.
constexpr size_t kDescriptorTagOffset = 3;
constexpr size_t kDescriptorTextOffset = 5;
constexpr uint8_t kTagSerialText = 0xFF;
constexpr uint8_t kTagMonitorName = 0xFC;

std::string descriptorText(std::span<const uint8_t> descriptor) {
    std::string text;
    for (size_t i = kDescriptorTextOffset; i < descriptor.size(); ++i) {
        const uint8_t byte = descriptor[i];
        if (byte == '\n' || byte == 0)
            break;
        text.push_back(byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?');
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::string manufacturerLetters(uint16_t bits) {
    std::string letters;
    for (int shift : {10, 5, 0}) {
        const int letter = (bits >> shift) & 0x1F;
        if (letter < 1 || letter > 26)
            return {};
        letters.push_back(static_cast<char>('A' + letter - 1));
    }
    return letters;
}

} // namespace

const char* edidErrorText(EdidError error) {
    switch (error) {
    case EdidError::TooShort:
        return "shorter than one 128-byte block";
    case EdidError::BadHeader:
        return "no EDID header";
    case EdidError::BadChecksum:
        return "checksum mismatch";
    }
    return "unknown error";
}

EdidResult parseEdid(std::span<const uint8_t> bytes) {
    if (bytes.size() < kEdidBlockSize)
        return {std::nullopt, EdidError::TooShort};
    const auto block = bytes.first(kEdidBlockSize);
    for (size_t i = 0; i < kHeader.size(); ++i)
        if (block[i] != kHeader[i])
            return {std::nullopt, EdidError::BadHeader};
    uint8_t sum = 0;
    for (uint8_t byte : block)
        sum = static_cast<uint8_t>(sum + byte);
    if (sum != 0)
        return {std::nullopt, EdidError::BadChecksum};

    EdidInfo info;
    info.manufacturer = manufacturerLetters(
        static_cast<uint16_t>(block[kManufacturerOffset] << 8 | block[kManufacturerOffset + 1]));
    info.productCode = static_cast<uint16_t>(block[kProductOffset] | block[kProductOffset + 1] << 8);
    info.serialNumber = static_cast<uint32_t>(block[kSerialOffset]) |
                        static_cast<uint32_t>(block[kSerialOffset + 1]) << 8 |
                        static_cast<uint32_t>(block[kSerialOffset + 2]) << 16 |
                        static_cast<uint32_t>(block[kSerialOffset + 3]) << 24;
    info.modelYear = block[kWeekOffset] == kModelYearWeek;
    info.week = info.modelYear ? 0 : block[kWeekOffset];
    info.year = kYearBase + block[kYearOffset];
    for (size_t d = 0; d < kDescriptorCount; ++d) {
        const auto descriptor = block.subspan(kFirstDescriptorOffset + d * kDescriptorSize, kDescriptorSize);
        if (descriptor[0] != 0 || descriptor[1] != 0 || descriptor[2] != 0)
            continue; // a detailed timing, not a display descriptor
        const uint8_t tag = descriptor[kDescriptorTagOffset];
        if (tag == kTagMonitorName && !info.monitorName)
            info.monitorName = descriptorText(descriptor);
        else if (tag == kTagSerialText && !info.serialText)
            info.serialText = descriptorText(descriptor);
    }
    return {std::move(info), EdidError::TooShort};
}

} // namespace tn
