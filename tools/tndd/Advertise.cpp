// SPDX-License-Identifier: MIT
// The service's DNS-SD advertisement.
#include "tools/tndd/Advertise.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <plist/plist.h>

#include <TenvarDevice/TnLog.h>
#include "Shared/ReadableFile.h"

namespace tn::service {

namespace {

// The limit handed to readRegularFilePrefix(), so the plist parser in advertiseSetting() gets no
// more of the file than this.
constexpr long kMaxConfigurationBytes = 40960;

// The interface that carries address; 0 (every interface) for the wildcard or when none does.
std::optional<uint32_t> interfaceFor(const in_addr& address) {
    if (address.s_addr == htonl(INADDR_ANY))
        return 0u;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    // Stays empty when no entry matches, and start() turns that into a failure. That differs from
    // 0, which is returned for the wildcard address and means every interface.
    std::optional<uint32_t> index;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs() can list an interface without an address, so the pointer is tested before
        // the family, and the family before the cast to sockaddr_in.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address.s_addr) {
            index = if_nametoindex(entry->ifa_name);
            break;
        }
    }
    freeifaddrs(list);
    return index;
}

} // namespace

std::optional<bool> advertiseSetting(const std::string& configurationPath) {
    auto bytes = readRegularFilePrefix(configurationPath.c_str(), kMaxConfigurationBytes);
    if (!bytes || bytes->empty())
        return std::nullopt;
    plist_t root = nullptr;
    // The parser's return value is not looked at: root was set to null beforehand and stays null
    // when nothing could be parsed, which the checks below rely on.
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    std::optional<bool> result;
    if (root && plist_get_node_type(root) == PLIST_DICT) {
        if (plist_t node = plist_dict_get_item(root, "TndAdvertise");
            node && plist_get_node_type(node) == PLIST_BOOLEAN) {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            result = value != 0;
        }
    }
    // The node belongs to root and goes with it, so the boolean has been copied into result before
    // this point.
    if (root)
        plist_free(root);
    return result;
}

Result<void> Advertisement::start(const std::string& listenAddress, uint16_t port, const std::string& name) {
    in_addr address{};
    if (inet_pton(AF_INET, listenAddress.c_str(), &address) != 1)
        return Failure{listenAddress + " is not an IPv4 address"};
    if ((ntohl(address.s_addr) >> 24) == 127)
        return Failure{listenAddress +
                       " is a loopback address (use --listen with the address of a network interface)"};
    const std::optional<uint32_t> interfaceIndex = interfaceFor(address);
    // This tests whether there is an index, not its value: the 0 of the wildcard address passes.
    if (!interfaceIndex)
        return Failure{"no interface carries " + listenAddress};
    m_service = std::make_unique<BonjourService>();
    m_service->setType(kAdvertisedServiceType);
    m_service->setName(name);
    m_service->setPort(port);
    m_service->setInterfaceIndex(*interfaceIndex);
    if (!m_service->start()) {
        // A service that failed to start is discarded, so a later stop() finds no object and does
        // nothing.
        m_service.reset();
        return Failure{"DNS-SD refused the registration (is avahi-daemon running?)"};
    }
    TnLogInfo("tndd - advertising %s on port %u\n", kAdvertisedServiceType, static_cast<unsigned>(port));
    return {};
}

void Advertisement::stop() {
    if (m_service)
        m_service->stop();
}

} // namespace tn::service
