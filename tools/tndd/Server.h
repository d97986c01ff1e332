// SPDX-License-Identifier: MIT
// The device service's network side: one epoll loop that accepts, reads, frames and writes for every
// connection, non-blocking throughout, and hands complete frames to the broker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <TenvarDevice/SocketData.h>
#include "tools/tndd/Broker.h"

namespace tn::service {

struct ServerSettings {
    std::string listenAddress = "127.0.0.1";
    uint16_t port = 5454;
    size_t maxConnections = 10000;
    // Frames larger than this are refused as soon as their header is in.
    size_t maxFrameBytes = 16 * 1024 * 1024;
    // A connection whose unsent output exceeds this is dropped rather than buffered without bound.
    size_t maxOutputBytes = 8 * 1024 * 1024;
    // Malformed frames tolerated on one connection before it is cut off.
    unsigned maxMalformedFrames = 3;
    BrokerSettings broker;
};

class Server final : private BrokerOutput {
  public:
    explicit Server(ServerSettings settings);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; false with a message in error. The bound port is then port().
    bool listen(std::string& error);
    uint16_t port() const { return m_boundPort; }
    // Runs until stop() or a terminating signal (when signals were taken over). Returns the exit status.
    int run();
    // Any thread or a signal handler: makes run() return.
    void stop();
    // SIGTERM/SIGINT stop, SIGHUP calls the reload hook, SIGUSR1 logs the statistics.
    void handleSignals(void (*reload)(Server&));
    void applySettings(const ServerSettings& settings);
    std::string statsLine() const;

  private:
    struct Connection {
        int fd = -1;
        // Made when bytes arrive and given back between frames, so an idle connection holds no buffer.
        std::unique_ptr<Networking::SocketData> input;
        std::deque<std::vector<std::byte>> output;
        size_t outputBytes = 0;
        size_t outputOffset = 0; // bytes of output.front() already written
        unsigned malformedFrames = 0;
        bool closing = false;
        // Whether epoll reports writability (only while output waits).
        bool watchingWrites = false;
    };

    void send(ConnectionId to, uint32_t type, uint32_t notification, std::span<const std::byte> payload) override;
    void close(ConnectionId which, const char* reason) override;

    void acceptAll();
    void readFrom(ConnectionId id, Connection& c);
    void writeTo(ConnectionId id, Connection& c);
    void updateInterest(ConnectionId id, Connection& c);
    void closeNow(ConnectionId id);
    void handleSignal();
    void armRateTimer(bool limited);

    ServerSettings m_settings;
    Broker m_broker;
    int m_epoll = -1;
    int m_listen = -1;
    int m_wake = -1;
    int m_signals = -1;
    int m_rateTimer = -1;
    bool m_rateTimerArmed = false;
    uint16_t m_boundPort = 0;
    bool m_running = false;
    void (*m_reload)(Server&) = nullptr;
    ConnectionId m_nextId = 1;
    std::unordered_map<ConnectionId, Connection> m_connections;
    std::vector<ConnectionId> m_pendingClose;
    uint32_t m_pid = 0;
};

} // namespace tn::service
