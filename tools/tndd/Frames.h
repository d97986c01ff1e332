// SPDX-License-Identifier: MIT
// Building whole frames for the service's own sends (the service writes format 3, as the library does).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <TenvarDevice/Protocol.h>

namespace tn::service {

// One format-3 frame: header stamped with the sender's process identifier and the current time, then
// the payload.
std::vector<std::byte> encodeFrame(uint32_t type, uint32_t notification, uint32_t pid,
                                   std::span<const std::byte> payload);

} // namespace tn::service
