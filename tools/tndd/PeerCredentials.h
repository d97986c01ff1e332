// SPDX-License-Identifier: MIT
// The owner of the other end of a TCP connection on this machine, from the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG, the interface `ss -e` reads): one exact lookup per connection, so
// the cost does not grow with the number of sockets as reading /proc/net/tcp does.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <optional>

namespace tn::service {

class PeerCredentials {
  public:
    PeerCredentials();
    ~PeerCredentials();
    PeerCredentials(const PeerCredentials&) = delete;
    PeerCredentials& operator=(const PeerCredentials&) = delete;

    // The uid owning the socket whose local end is peer and whose remote end is local, that is the
    // peer of our connection (local, peer); none when no such socket exists in this network
    // namespace (the peer is on another host, or already gone).
    std::optional<uint32_t> uidOfPeer(const sockaddr_in& local, const sockaddr_in& peer);
    // False when the kernel offers no socket diagnostics: then no local peer has a known user.
    bool available() const { return m_socket >= 0; }
    // Why not (an errno value).
    int openError() const { return m_openError; }

  private:
    int m_socket = -1;
    int m_openError = 0;
    uint32_t m_sequence = 0;
};

} // namespace tn::service
