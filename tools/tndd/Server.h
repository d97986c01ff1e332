// SPDX-License-Identifier: MIT
// The device service's network side: one epoll loop that accepts, reads, frames and writes for every
// connection, non-blocking throughout, and hands complete frames to the broker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <unordered_map>
#include <vector>

#include <TenvarDevice/SocketData.h>
#include "Shared/TnResult.h"
#include "tools/tndd/Broker.h"
#include "tools/tndd/PeerCredentials.h"

namespace tn::service {

struct ServerSettings {
    std::string listenAddress = "127.0.0.1";
    uint16_t port = 5454;
    size_t maxConnections = 10000;
    // Connections of one principal (a local user, a remote host) at a time.
    size_t maxConnectionsPerPrincipal = 512;
    // Frames larger than this are refused as soon as their header is in. Real payloads are a few KB
    // (a scanning measurement of 24 spectra stays under 1 MB); the server keeps it at a quarter of
    // maxOutputBytes at most, so that a frame always fits a receiver's queue with room to spare.
    size_t maxFrameBytes = 2 * 1024 * 1024;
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

    // Binds and listens, or fails saying why. The bound port is then port().
    Result<void> listen();
    uint16_t port() const { return m_boundPort; }
    // Runs until stop() or a terminating signal (when signals were taken over). Returns the exit status.
    int run();
    // Any thread or a signal handler: makes run() return.
    void stop();
    // SIGTERM/SIGINT stop, SIGHUP calls the reload hook, SIGUSR1 logs the statistics.
    void handleSignals(void (*reload)(Server&));
    void applySettings(const ServerSettings& settings);
    std::string statsLine() const;
    std::string statsJson() const;

  private:
    // A frame waiting to be written, and whose budget holds it until it is.
    struct QueuedFrame {
        std::vector<std::byte> bytes;
        PrincipalId chargedTo = 0;
    };

    struct Connection {
        int fd = -1;
        Principal principal;
        // Bytes of the input buffer charged to the principal's budget.
        size_t inputCharged = 0;
        // Bytes still to skip of a frame refused for its size.
        size_t discarding = 0;
        // Whether complete frames wait in input for a later loop pass, and whether it is in m_ready.
        bool ready = false;
        bool queued = false;
        uint64_t servedInPass = 0;
        // Made when bytes arrive and given back between frames, so an idle connection holds no buffer.
        std::unique_ptr<Networking::SocketData> input;
        std::deque<QueuedFrame> output;
        size_t outputBytes = 0;
        size_t outputOffset = 0; // bytes of output.front() already written
        unsigned malformedFrames = 0;
        bool closing = false;
        // Whether epoll reports writability (only while output waits).
        bool watchingWrites = false;
    };

    void send(ConnectionId to, uint32_t type, uint32_t notification,
              std::span<const std::byte> payload) override;
    void close(ConnectionId which, const char* reason) override;
    void closeAtLevel(ConnectionId which, const char* reason, uint32_t level);

    void acceptAll();
    bool admitConnection(int fd, Principal& principal, std::string& peer);
    void pauseAccepting(int error);
    void serve(ConnectionId id, Connection& c);
    bool readIntoInput(ConnectionId id, Connection& c);
    void processFrames(ConnectionId id, Connection& c);
    void chargeInput(ConnectionId id, Connection& c);
    void housekeeping();
    void clampSettings();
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
    int m_housekeepingTimer = -1;
    int m_acceptTimer = -1;
    bool m_acceptPaused = false;
    // Refusals at accept are counted and logged at most once per housekeeping interval.
    uint64_t m_refusedAtLimit = 0;
    uint64_t m_refusedPerPrincipal = 0;
    uint64_t m_refusedUnknownUser = 0;
    uint64_t m_acceptPauses = 0;
    double m_lastAcceptLog = -1e9;
    PeerCredentials m_credentials;
    std::unordered_map<PrincipalId, size_t> m_connectionsPerPrincipal;
    // Connections with complete frames left over from their last turn.
    std::vector<ConnectionId> m_ready;
    // The connection whose frame the broker is handling: what it sends is on that sender's account.
    ConnectionId m_cause = 0;
    uint64_t m_pass = 0;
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
