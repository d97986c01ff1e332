// SPDX-License-Identifier: MIT
// `tndd --stats`: asks a running service for its statistics over its own protocol.
#pragma once

#include <cstdint>
#include <string>

namespace tn::service {
// Prints the statistics line (or, with json, the statistics as one JSON object) to standard output;
// returns the process exit status (1 when the service cannot be reached or does not answer within
// 5 seconds, or answers with an error).
int printServiceStats(const std::string& address, uint16_t port, bool json = false);
} // namespace tn::service
