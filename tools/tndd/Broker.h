// SPDX-License-Identifier: MIT
// The device service's routing core: identities, subscriptions, device ownership, locks and rate
// limits, turned from received frames into frames to send. No I/O: the server feeds it.
#pragma once

#include <TenvarDevice/TnBase.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tn::service {

using ConnectionId = uint64_t;

// Where the broker's decisions go. Called synchronously from the broker's entry points.
class BrokerOutput {
  public:
    virtual ~BrokerOutput() = default;
    // Queue one frame (type, notification, payload) for a connection.
    virtual void send(ConnectionId to, uint32_t type, uint32_t notification, std::span<const std::byte> payload) = 0;
    // Close a connection; the server later reports it through connectionClosed.
    virtual void close(ConnectionId which, const char* reason) = 0;
};

struct BrokerSettings {
    // Token bucket per connection: sustained frames per second and burst size.
    double rateFramesPerSecond = 2000.0;
    double rateBurst = 10000.0;
};

struct BrokerStats {
    size_t connections = 0;
    size_t devices = 0;
    uint64_t framesRouted = 0;
    uint64_t framesDropped = 0;
};

class Broker {
  public:
    Broker(BrokerOutput& output, BrokerSettings settings);
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    void connectionOpened(ConnectionId id, std::string peer, double now);
    // The connection is gone (closed, reset or cut off): its devices close and its locks go.
    void connectionClosed(ConnectionId id);
    void frameReceived(ConnectionId from, uint32_t type, uint32_t notification, std::span<const std::byte> payload,
                       double now);
    // Ends rate limiting of connections whose bucket has refilled; returns true while any is limited.
    bool tick(double now);

    BrokerStats stats() const;
    // "connections N, devices N, frames routed N, frames dropped N"
    std::string statsLine() const;
    void setSettings(BrokerSettings settings) { m_settings = settings; }

  private:
    enum class Role : uint32_t { Unknown = 0, Client = 1, Device = 2 };
    static constexpr size_t kNotificationSlots = 6;

    struct Connection {
        std::string peer;
        Role role = Role::Unknown;
        uint32_t pid = 0;
        std::string uniqueId;
        std::string name;
        uint32_t subscriptions[kNotificationSlots] = {};
        double tokens = 0;
        double lastRefill = 0;
        bool rateLimited = false;
    };

    struct DeviceEntry {
        ConnectionId owner = 0;
        std::string path;                 // as announced
        std::string name;                 // as announced
        std::vector<std::byte> record;    // latest status payload as the driver sent it
        ConnectionId lockHolder = 0;      // 0 when unlocked
    };

    // A command forwarded to a driver and not answered yet: if the driver goes away first, the service
    // answers it with "driver gone" so the sender is not left waiting.
    struct PendingCommand {
        ConnectionId client = 0;
        ConnectionId driver = 0;
        std::vector<std::byte> command; // the command's payload as the client sent it
    };
    // Commands of drivers that never answer must not grow the table without bound.
    static constexpr size_t kMaxPendingCommands = 100000;

    std::string describe(ConnectionId id) const;
    void answerCommand(ConnectionId to, TnDeviceCommandRef command, int code, const std::string& message);
    bool admit(ConnectionId id, Connection& c, double now);
    void handleIdentity(ConnectionId id, Connection& c, std::span<const std::byte> payload);
    void handlePost(ConnectionId id, Connection& c, uint32_t notification, std::span<const std::byte> payload);
    void handleStatus(ConnectionId id, std::span<const std::byte> payload);
    void handleClose(ConnectionId id, std::span<const std::byte> payload);
    void handleResponse(ConnectionId id, std::span<const std::byte> payload);
    void handleCommand(ConnectionId id, std::span<const std::byte> payload);
    void fanOut(ConnectionId except, uint32_t notification, std::span<const std::byte> payload);
    void sendStatusOf(const DeviceEntry& device, ConnectionId to);
    void broadcastStatusOf(const DeviceEntry& device, ConnectionId except);
    std::vector<std::byte> statusPayloadOf(const DeviceEntry& device) const;
    void closeDevice(const std::string& key, bool notify);
    DeviceEntry* findDevice(const std::string& path, const std::string& name, std::string* keyOut);
    void drop(const char* why, ConnectionId id);

    BrokerOutput& m_output;
    BrokerSettings m_settings;
    std::unordered_map<ConnectionId, Connection> m_connections;
    // The connections that are rate limited now, so the tick looks at them alone.
    std::unordered_set<ConnectionId> m_limited;
    // Keyed by the command's receipt ticket.
    std::unordered_map<std::string, PendingCommand> m_pending;
    // Keyed by the case-folded path, so paths match without regard to case.
    std::map<std::string, DeviceEntry> m_devices;
    uint64_t m_framesRouted = 0;
    uint64_t m_framesDropped = 0;
};

} // namespace tn::service
