// SPDX-License-Identifier: MIT
// Whole frames for the service's sends.
#include "tools/tndd/Frames.h"

#include <cstring>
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
    const size_t headerSize = Networking::encodeFrameHeader(std::span(head), header, static_cast<uint32_t>(payload.size()));
    std::vector<std::byte> frame(headerSize + payload.size());
    memcpy(frame.data(), head, headerSize);
    if (!payload.empty())
        memcpy(frame.data() + headerSize, payload.data(), payload.size());
    return frame;
}

} // namespace tn::service
