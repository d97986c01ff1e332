// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the update-feed reader: the feed comes from the network, so no input may
// crash, hang, leak or make the reader load anything the document names.
#include <cstddef>
#include <cstdint>
#include <span>

#include "LanguageBindings/TnDDownloadInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto info = tn::TnDDownloadInfo::initWithData(std::as_bytes(std::span(data, size)));
    if (info && info->version() < 0)
        __builtin_trap(); // only versions of 0 and more are ever chosen
    // The integer reader sees the same bytes as text.
    (void)tn::leadingInteger(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
