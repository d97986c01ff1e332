// SPDX-License-Identifier: MIT
// Whole frames for the service's sends.
#include "tools/tndd/Frames.h"

#include <ctime>

namespace tn::service {

std::vector<std::byte> encodeFrame(uint32_t type, uint32_t notification, uint32_t pid,
                                   std::span<const std::byte> payload) {
    Networking::Protocol::Header header;
    header.format = Networking::Protocol::Format::Format3;
    header.processID = pid;
    header.type = type;
    header.notification = notification;
    header.sendTime = static_cast<uint64_t>(time(nullptr));
    std::byte head[Networking::Protocol::kMaximumHeaderSize];
    const size_t headerSize =
        Networking::encodeFrameHeader(std::span(head), header, static_cast<uint32_t>(payload.size()));
    // Filled by copies alone: a vector sized up front would zero every byte first.
    std::vector<std::byte> frame;
    frame.reserve(headerSize + payload.size());
    frame.insert(frame.end(), head, head + headerSize);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

} // namespace tn::service
