// SPDX-License-Identifier: MIT
// EDID bytes as a connector hands them over: any input parses or is refused, never read past.
#include "Shared/Edid.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size, so that a read past it is caught.
    const std::vector<uint8_t> bytes(data, data + size);
    const tn::EdidResult result = tn::parseEdid(bytes);
    if (result.info) {
        if (size < tn::kEdidBlockSize)
            abort();
        for (const auto* text : {&result.info->monitorName, &result.info->serialText})
            if (*text && (*text)->size() > 13)
                abort();
    }
    return 0;
}
