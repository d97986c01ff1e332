// SPDX-License-Identifier: MIT
// The service's DNS-SD advertisement: "_tndovertcp._tcp" with its port, on the interface of the
// address it listens on, while it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <TenvarDevice/BonjourService.h>
#include "Shared/TnResult.h"

namespace tn::service {

inline constexpr const char* kAdvertisedServiceType = "_tndovertcp._tcp";

// TndAdvertise of the configuration file (a boolean); none when absent, unreadable or not a boolean.
std::optional<bool> advertiseSetting(const std::string& configurationPath);

// Any thread; after any fork. The destructor withdraws the advertisement.
class Advertisement {
  public:
    // Registers the service for a listening address and port. A loopback address is not advertised
    // (it fails, saying so): nobody else could reach it. 0.0.0.0 advertises on every interface, any
    // other address on the interface that carries it. An empty name takes the computer's name.
    Result<void> start(const std::string& listenAddress, uint16_t port, const std::string& name = {});
    void stop();

  private:
    // Made by start(): a service that does not advertise never touches DNS-SD.
    std::unique_ptr<BonjourService> m_service;
};

} // namespace tn::service
