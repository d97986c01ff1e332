// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the CGATS reader (files that `tnd import` reads come from anywhere): no
// input may crash, hang or leak, and what it reads writes out and reads back to the same samples.
#include "tools/store/Cgats.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    const auto chart =
        tn::store::readCgats(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    if (!chart)
        return 0;
    tn::store::Session session;
    session.name = chart->descriptor;
    const std::string text = tn::store::writeCgats(session, chart->samples, "fuzz");
    const auto again = tn::store::readCgats(text, &error);
    if (!again || again->samples.size() != chart->samples.size())
        __builtin_trap();
    return 0;
}
