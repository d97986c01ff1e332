// SPDX-License-Identifier: MIT
// EDID base blocks for tests, laid out from the field layout of the format (not from our parser).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tn::test {

struct EdidFields {
    std::string manufacturer = "PRB"; // three capital letters
    uint16_t productCode = 0x1234;
    uint32_t serialNumber = 1;
    uint8_t week = 1;
    uint8_t yearsSince1990 = 30;
    std::string monitorName = "Probe Panel"; // empty: no name descriptor
    std::string serialText;                  // empty: no serial descriptor
};

inline EdidFields withName(std::string name) {
    EdidFields fields;
    fields.monitorName = std::move(name);
    return fields;
}

inline void putText(std::vector<uint8_t>& block, size_t offset, uint8_t tag, const std::string& text) {
    block[offset + 3] = tag;
    size_t i = 0;
    for (; i < text.size() && i < 13; ++i)
        block[offset + 5 + i] = static_cast<uint8_t>(text[i]);
    if (i < 13)
        block[offset + 5 + i++] = '\n';
    for (; i < 13; ++i)
        block[offset + 5 + i] = ' ';
}

// 128 bytes with a correct checksum. The first descriptor is a detailed timing (non-zero pixel clock),
// the texts follow it.
inline std::vector<uint8_t> edidBlock(const EdidFields& fields = {}) {
    std::vector<uint8_t> block(128, 0);
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(header, header + 8, block.begin());
    const auto letter = [&](size_t i) { return static_cast<uint16_t>(fields.manufacturer[i] - 'A' + 1); };
    const uint16_t id = static_cast<uint16_t>(letter(0) << 10 | letter(1) << 5 | letter(2));
    block[8] = static_cast<uint8_t>(id >> 8);
    block[9] = static_cast<uint8_t>(id);
    block[10] = static_cast<uint8_t>(fields.productCode);
    block[11] = static_cast<uint8_t>(fields.productCode >> 8);
    for (int i = 0; i < 4; ++i)
        block[12 + i] = static_cast<uint8_t>(fields.serialNumber >> (8 * i));
    block[16] = fields.week;
    block[17] = fields.yearsSince1990;
    block[18] = 1;
    block[19] = 4;
    block[54] = 0x01; // pixel clock of the preferred timing: not a display descriptor
    block[55] = 0x1D;
    size_t descriptor = 72;
    if (!fields.monitorName.empty()) {
        putText(block, descriptor, 0xFC, fields.monitorName);
        descriptor += 18;
    }
    if (!fields.serialText.empty())
        putText(block, descriptor, 0xFF, fields.serialText);
    uint8_t sum = 0;
    for (size_t i = 0; i < 127; ++i)
        sum = static_cast<uint8_t>(sum + block[i]);
    block[127] = static_cast<uint8_t>(0x100 - sum);
    return block;
}

// The first count bytes of a good block.
inline std::vector<uint8_t> edidPrefix(size_t count) {
    std::vector<uint8_t> block = edidBlock();
    block.resize(count);
    return block;
}

} // namespace tn::test
