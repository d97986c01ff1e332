// SPDX-License-Identifier: MIT
// Test support: a plain blocking TCP peer on 127.0.0.1 with an ephemeral port, independent of the
// socket layer under test.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Shared/TnSystemCall.h"

namespace tn::test {

using Bytes = std::vector<uint8_t>;

inline uint32_t bigEndian32(const uint8_t* bytes) {
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

// Waits for the descriptor to become readable; false at the deadline.
inline bool waitReadable(int fd, int timeoutMilliseconds) {
    pollfd entry{fd, POLLIN, 0};
    return tn::retryOnInterrupt([&] { return poll(&entry, 1, timeoutMilliseconds); }) > 0;
}

// One accepted or connected descriptor, closed with the object.
class TcpConnection {
  public:
    explicit TcpConnection(int fd = -1) : m_fd(fd) {}
    TcpConnection(TcpConnection&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    TcpConnection& operator=(TcpConnection&& other) noexcept {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~TcpConnection() { close(); }
    int fd() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

    // Connects to 127.0.0.1:port, blocking.
    static TcpConnection connectTo(uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
        return TcpConnection(fd);
    }

    void setNoDelay() {
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    bool sendAll(const Bytes& bytes) { return sendAll(bytes.data(), bytes.size()); }
    bool sendAll(const uint8_t* bytes, size_t count) {
        while (count > 0) {
            const ssize_t sent =
                tn::retryOnInterrupt([&] { return ::send(m_fd, bytes, count, MSG_NOSIGNAL); });
            if (sent <= 0)
                return false;
            bytes += sent;
            count -= static_cast<size_t>(sent);
        }
        return true;
    }

    // Exactly count bytes, or none when the stream ends or the deadline passes first.
    std::optional<Bytes> readExactly(size_t count, int timeoutMilliseconds = 20000) {
        Bytes bytes(count);
        size_t have = 0;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        while (have < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !waitReadable(m_fd, static_cast<int>(left.count())))
                return std::nullopt;
            const ssize_t received =
                tn::retryOnInterrupt([&] { return ::recv(m_fd, bytes.data() + have, count - have, 0); });
            if (received <= 0)
                return std::nullopt;
            have += static_cast<size_t>(received);
        }
        return bytes;
    }

    // One frame written with a marked header (its total length at offset 4), whole.
    std::optional<Bytes> readFrame(int timeoutMilliseconds = 20000) {
        auto prefix = readExactly(8, timeoutMilliseconds);
        if (!prefix)
            return std::nullopt;
        const uint32_t total = bigEndian32(prefix->data() + 4);
        if (total < 8 || total > 0x10000000)
            return std::nullopt;
        auto rest = readExactly(total - 8, timeoutMilliseconds);
        if (!rest)
            return std::nullopt;
        prefix->insert(prefix->end(), rest->begin(), rest->end());
        return prefix;
    }

    // True when the peer closed the stream (end of file or reset) before the deadline.
    bool waitForClose(int timeoutMilliseconds = 20000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        uint8_t sink[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !waitReadable(m_fd, static_cast<int>(left.count())))
                return false;
            const ssize_t received = tn::retryOnInterrupt([&] { return ::recv(m_fd, sink, sizeof sink, 0); });
            if (received == 0 || (received < 0 && errno != EAGAIN))
                return true;
        }
    }

    void close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

  private:
    int m_fd;
};

// A listening socket on 127.0.0.1 with a port the system chose.
class TcpListener {
  public:
    TcpListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 4096);
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~TcpListener() { ::close(m_fd); }
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    uint16_t port() const { return m_port; }
    // The next connection, or an empty one at the deadline.
    TcpConnection accept(int timeoutMilliseconds = 20000) {
        if (!waitReadable(m_fd, timeoutMilliseconds))
            return TcpConnection();
        return TcpConnection(::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
    }

  private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

} // namespace tn::test
