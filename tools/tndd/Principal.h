// SPDX-License-Identifier: MIT
// Who is on the other end of a connection: a local user (its uid, as the kernel reports the peer
// socket's owner) or a remote host (its address). Budgets, device paths and responses belong to one.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <string>

namespace tn::service {

using PrincipalId = uint64_t;

struct Principal {
    bool remote = false;
    uint32_t uid = 0;           // local principals
    uint32_t remoteAddress = 0; // remote principals: IPv4 address in host order

    static Principal localUser(uint32_t uid) { return {false, uid, 0}; }
    static Principal remoteHost(uint32_t address) { return {true, 0, address}; }

    // Local uids and remote hosts never share an identifier: remote ones live above 2^32.
    PrincipalId id() const { return remote ? (uint64_t(1) << 32) | remoteAddress : uid; }
    bool isRoot() const { return !remote && uid == 0; }
    // "uid 1000" or "host 192.0.2.7"
    std::string describe() const {
        if (!remote)
            return "uid " + std::to_string(uid);
        const uint32_t network = htonl(remoteAddress);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &network, text, sizeof text);
        return std::string("host ") + text;
    }
};

} // namespace tn::service
