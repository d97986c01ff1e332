// SPDX-License-Identifier: MIT
// Peer uids of TCP connections by an exact NETLINK_SOCK_DIAG lookup.
#include "tools/tndd/PeerCredentials.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Shared/TnSystemCall.h"

namespace tn::service {

namespace {

// The kernel answers an exact lookup at once; the wait only guards against a lost answer.
constexpr int kAnswerWaitMilliseconds = 200;

} // namespace

// A failed open does not throw: the errno is kept for openError, and each later lookup returns
// none at once.
PeerCredentials::PeerCredentials() {
    m_socket = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (m_socket < 0)
        m_openError = errno;
}

PeerCredentials::~PeerCredentials() {
    if (m_socket >= 0)
        close(m_socket);
}

// Sends one request and reads answers until one carries this lookup's sequence number and both
// endpoints. A timeout, a socket error or a kernel error message all end in none, so the caller
// cannot tell them from a peer on another host.
std::optional<uint32_t> PeerCredentials::uidOfPeer(const sockaddr_in& local, const sockaddr_in& peer) {
    if (m_socket < 0)
        return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST; // one socket, not a dump
    // A new number for each lookup, since the socket is reused and an answer that came after its
    // lookup gave up may still be queued.
    message.header.nlmsg_seq = ++m_sequence;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Every state bit is set, so the peer's socket matches whatever TCP state it is in.
    message.request.idiag_states = ~0u;
    // The socket looked for: its own end is the peer, its remote end is our local address.
    message.request.id.idiag_sport = peer.sin_port;
    // Ports and addresses stay in network byte order, as sockaddr_in and the diagnostics request
    // both hold them.
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(m_socket, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return std::nullopt;
    alignas(nlmsghdr) char answer[8192];
    for (;;) {
        pollfd waiting{m_socket, POLLIN, 0};
        // The wait starts afresh each time round, so a skipped message does not use up the time
        // for the real answer.
        if (poll(&waiting, 1, kAnswerWaitMilliseconds) <= 0)
            return std::nullopt;
        const ssize_t n =
            tn::retryOnInterrupt([&] { return recv(m_socket, answer, sizeof answer, MSG_DONTWAIT); });
        if (n < 0) {
            if (errno == EAGAIN)
                continue;
            return std::nullopt;
        }
        size_t left = static_cast<size_t>(n);
        size_t step = 0;
        for (char* at = answer; left >= sizeof(nlmsghdr); at += step, left -= step) {
            const auto* header = reinterpret_cast<const nlmsghdr*>(at);
            // A length below the header's size could give a step of 0 and loop forever; one beyond
            // the bytes received would read past them.
            if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > left)
                break;
            // The last message may lack its padding: with length 70 and 70 bytes left, the aligned
            // 72 is cut to 70, so left reaches 0 instead of wrapping.
            step = std::min<size_t>(NLMSG_ALIGN(header->nlmsg_len), left);
            if (header->nlmsg_seq != m_sequence)
                continue; // the late answer of an earlier lookup
            if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE)
                return std::nullopt;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* found = reinterpret_cast<const inet_diag_msg*>(at + NLMSG_HDRLEN);
            // The uid counts only if both ends match; a listening socket on the peer's port, which
            // has no remote end, is passed over.
            if (found->id.idiag_sport != peer.sin_port || found->id.idiag_src[0] != peer.sin_addr.s_addr ||
                found->id.idiag_dport != local.sin_port || found->id.idiag_dst[0] != local.sin_addr.s_addr)
                continue;
            return found->idiag_uid;
        }
    }
}

} // namespace tn::service
