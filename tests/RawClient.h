// SPDX-License-Identifier: MIT
// A protocol client on a plain blocking socket for the service tests, for exact control of what is
// sent; and connections made by another user, as a second local user of the machine would make them.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <grp.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <TenvarDevice/NotificationCenter.h>
#include <TenvarDevice/Protocol.h>
#include <TenvarDevice/SocketData.h>
#include "tools/tndd/Frames.h"

namespace tn::test {

using namespace std::chrono_literals;
using Networking::Protocol;

struct Frame {
    uint32_t type;
    uint32_t notification;
    std::vector<std::byte> payload;
};

// A protocol client on a plain blocking socket, for exact control of what is sent.
class RawClient {
  public:
    // Takes over a connected socket (made by another process, for instance).
    explicit RawClient(int fd) : m_fd(fd), m_connected(fd >= 0) {}
    explicit RawClient(uint16_t port) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(); }
    void close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    bool connected() const { return m_connected; }

    bool sendBytes(const void* bytes, size_t length) {
        return ::send(m_fd, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
    }
    bool send(uint32_t type, uint32_t notification, std::span<const std::byte> payload = {}) {
        const auto frame =
            tn::service::encodeFrame(type, notification, static_cast<uint32_t>(getpid()), payload);
        return sendBytes(frame.data(), frame.size());
    }
    // Any role value, also one the service must refuse.
    bool identify(uint32_t role, const char* name) {
        return identify(static_cast<Networking::IdentityRole>(role), name);
    }
    bool identify(Networking::IdentityRole role, const char* name) {
        return send(Protocol::kProtocolTypeAck, 0,
                    Networking::encodeIdentity({role, static_cast<uint32_t>(getpid()), "raw", name}));
    }

    // The next frame, or none when the deadline passes or the service closes the connection.
    std::optional<Frame> read(std::chrono::milliseconds limit = 2000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto frame = Protocol::Create(m_input))
                return Frame{
                    frame->type(), frame->notification(), {frame->payload().begin(), frame->payload().end()}};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd waiting{m_fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            std::byte chunk[64 * 1024];
            const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                m_closedByPeer = true;
                return std::nullopt;
            }
            m_input.appendData(chunk, static_cast<size_t>(n));
        }
    }
    // The next frame of a type and notification, skipping others.
    std::optional<Frame> readUntil(uint32_t type, uint32_t notification,
                                   std::chrono::milliseconds limit = 2000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto frame = read(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!frame)
                return std::nullopt;
            if (frame->type == type && frame->notification == notification)
                return frame;
        }
        return std::nullopt;
    }
    bool closedByPeer() const { return m_closedByPeer; }

  private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_closedByPeer = false;
    Networking::SocketData m_input;
};

// A connection to 127.0.0.1:port whose socket belongs to uid (and gid uid): made by a child process
// that drops to that user, connects and hands the socket over. The kernel names the socket's
// creator as its owner, so the service sees that user on the other end. -1 when it fails.
inline int connectAsUser(uid_t uid, uint16_t port) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        ::close(pair[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(1);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            _exit(2);
        char byte = 0;
        iovec io{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &fd, sizeof fd);
        _exit(sendmsg(pair[1], &message, 0) == 1 ? 0 : 3);
    }
    ::close(pair[1]);
    int fd = -1;
    if (child > 0) {
        char byte = 0;
        iovec io{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) == 1) {
            if (cmsghdr* header = CMSG_FIRSTHDR(&message); header && header->cmsg_type == SCM_RIGHTS)
                memcpy(&fd, CMSG_DATA(header), sizeof fd);
        }
        waitpid(child, nullptr, 0);
    }
    ::close(pair[0]);
    return fd;
}

} // namespace tn::test
