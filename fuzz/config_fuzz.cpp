// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the logging configuration reader: no input may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Shared/TnLogConfiguration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto values = tn::parseLogConfiguration(std::as_bytes(std::span(data, size)));
    // Applying what was read must be well defined whatever was read.
    tn::LogSettings settings;
    tn::applyLogConfiguration(settings, values);
    return 0;
}
