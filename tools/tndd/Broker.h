// SPDX-License-Identifier: MIT
// The device service's routing core: identities, subscriptions, device ownership, locks and rate
// limits, turned from received frames into frames to send. No I/O: the server feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <TenvarDevice/Protocol.h>
#include <TenvarDevice/TnBase.h>
#include "tools/tndd/MemoryBudget.h"
#include "tools/tndd/Principal.h"

namespace tn::service {

using ConnectionId = uint64_t;

// Where the broker's decisions go. Called synchronously from the broker's entry points.
class BrokerOutput {
  public:
    virtual ~BrokerOutput() = default;
    // Queue one frame (type, notification, payload) for a connection.
    virtual void send(ConnectionId to, uint32_t type, uint32_t notification,
                      std::span<const std::byte> payload) = 0;
    // Close a connection; the server later reports it through connectionClosed.
    virtual void close(ConnectionId which, const char* reason) = 0;
};

struct BrokerSettings {
    // Token bucket per connection, counting every frame: sustained frames per second and burst size.
    double rateFramesPerSecond = 2000.0;
    double rateBurst = 10000.0;
    // Local uids whose connections may identify as drivers; empty: every local user.
    std::vector<uint32_t> driverUsers;
    // Whether connections from other hosts may identify as drivers.
    bool remoteDrivers = false;
    // Local uids whose connections receive every command response, not only their own.
    std::vector<uint32_t> monitorUsers;
    // A device path stays bound to the uid of the driver that first announced it; with a grace time,
    // a path whose device has been gone that long is free again. 0: bound while the service runs.
    double bindingGraceSeconds = 0;
    // A connection that has not sent an identity frame this long after it opened is closed.
    double identityTimeoutSeconds = 5;
    // Refusals of one kind on one connection are logged once, then counted for this long.
    double refusalLogSeconds = 10;
    BudgetLimits memory;
};

// What a frame is, for the counts of frames routed and dropped.
enum class FrameKind : uint8_t {
    Identity,
    Subscription,
    Status,
    Command,
    Response,
    Message,
    DeviceClose,
    Other
};
inline constexpr size_t kFrameKinds = 8;
// "identity", "subscription", "status", "command", "response", "message", "device_close", "other"
const char* frameKindName(FrameKind kind);

struct BrokerStats {
    size_t connections = 0;
    size_t devices = 0;
    uint64_t framesRouted = 0;
    uint64_t framesDropped = 0;
    uint64_t routedByKind[kFrameKinds] = {};
    uint64_t droppedByKind[kFrameKinds] = {};
};

class Broker {
  public:
    Broker(BrokerOutput& output, BrokerSettings settings);
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // principal: the local user or remote host on the other end (root when not given).
    void connectionOpened(ConnectionId id, std::string peer, double now, Principal principal = {});
    // The connection is gone (closed, reset or cut off): its devices close and its locks go.
    void connectionClosed(ConnectionId id);
    void frameReceived(ConnectionId from, uint32_t type, uint32_t notification,
                       std::span<const std::byte> payload, double now);
    // Ends rate limiting of connections whose bucket has refilled; returns true while any is limited.
    bool tick(double now);
    // Once a second or so: closes connections that never identified, releases device paths past
    // their grace time and logs the counts of refusals whose interval ended.
    void housekeeping(double now);

    // The budget the server charges queued output and partial input to, beside the broker's own
    // pending commands and device records.
    MemoryBudget& budget() { return m_budget; }
    BrokerStats stats() const;
    // "connections N, devices N, frames routed N, frames dropped N"
    std::string statsLine() const;
    // The statistics as one JSON object: the service's process, its uptime, connections by role,
    // devices with the user owning each and the client holding its lock, frames by kind.
    std::string statsJson(double now) const;
    // When the service started (the clock of now), for its uptime.
    void setStartedAt(double startedAt) { m_startedAt = startedAt; }
    void setSettings(BrokerSettings settings) {
        m_settings = std::move(settings);
        m_budget.setLimits(m_settings.memory);
    }

  private:
    using Role = Networking::IdentityRole;
    static constexpr size_t kNotificationSlots = 6;

    struct Connection {
        std::string peer;
        Principal principal;
        double openedAt = 0;
        bool identified = false;
        bool driverRefusalLogged = false;
        Role role = Role::Unknown;
        uint32_t pid = 0;
        std::string uniqueId;
        std::string name;
        uint32_t subscriptions[kNotificationSlots] = {};
        double tokens = 0;
        double lastRefill = 0;
        bool rateLimited = false;
        // Refusals counted since the reason was last logged, by reason (static texts).
        std::unordered_map<const char*, uint64_t> refusals;
        double refusalWindowStart = 0;
    };

    struct DeviceEntry {
        ConnectionId owner = 0;
        std::string path;              // as announced
        std::string name;              // as announced
        std::vector<std::byte> record; // latest status payload as the driver sent it
        ConnectionId lockHolder = 0;   // 0 when unlocked
    };

    // Which principal a device path belongs to, and since when its device is gone (while it is).
    struct PathBinding {
        Principal principal;
        bool vacant = false;
        double vacantSince = 0;
    };
    // Paths one principal may bind: each costs a little memory that outlives its device.
    static constexpr size_t kMaxBindingsPerPrincipal = 1024;

    // A command forwarded to a driver and not answered yet: if the driver goes away first, the service
    // answers it with "driver gone" so the sender is not left waiting.
    struct PendingCommand {
        ConnectionId client = 0;
        ConnectionId driver = 0;
        std::vector<std::byte> command; // the command's payload as the client sent it
        Principal sender;               // whose budget holds it, and who receives the answer
    };
    // Commands of drivers that never answer must not grow the table without bound.
    static constexpr size_t kMaxPendingCommands = 100000;

    std::string describe(ConnectionId id) const;
    void answerCommand(ConnectionId to, TnDeviceCommandRef command, int code, const std::string& message);
    bool admit(ConnectionId id, Connection& c, double now);
    void handleIdentity(ConnectionId id, Connection& c, std::span<const std::byte> payload);
    void handlePost(ConnectionId id, Connection& c, uint32_t notification,
                    std::span<const std::byte> payload);
    void handleStatus(ConnectionId id, std::span<const std::byte> payload);
    void handleClose(ConnectionId id, std::span<const std::byte> payload);
    void handleResponse(ConnectionId id, std::span<const std::byte> payload);
    void handleCommand(ConnectionId id, std::span<const std::byte> payload);
    void fanOut(ConnectionId except, uint32_t notification, std::span<const std::byte> payload);
    void sendStatusOf(const DeviceEntry& device, ConnectionId to);
    void broadcastStatusOf(const DeviceEntry& device, ConnectionId except);
    std::vector<std::byte> statusPayloadOf(const DeviceEntry& device) const;
    void closeDevice(const std::string& key, bool notify);
    // The devices a command addresses: the one of its path, or every device of its name.
    std::vector<DeviceEntry*> findDevices(const std::string& path, const std::string& name);
    void drop(const char* why, ConnectionId id);
    void logRefusals(ConnectionId id, Connection& c);
    void erasePending(std::unordered_map<std::string, PendingCommand>::iterator it);
    bool mayDrive(const Connection& c) const;
    void routeResponse(ConnectionId driver, const std::string& ticket, std::span<const std::byte> payload);

    BrokerOutput& m_output;
    BrokerSettings m_settings;
    MemoryBudget m_budget;
    double m_now = 0;
    std::unordered_map<ConnectionId, Connection> m_connections;
    // The connections that are rate limited now, so the tick looks at them alone.
    std::unordered_set<ConnectionId> m_limited;
    // Keyed by the command's receipt ticket.
    std::unordered_map<std::string, PendingCommand> m_pending;
    // Keyed by the case-folded path, so paths match without regard to case.
    std::map<std::string, DeviceEntry> m_devices;
    // Keyed like m_devices; entries outlive their devices (see bindingGraceSeconds).
    std::unordered_map<std::string, PathBinding> m_bindings;
    std::unordered_map<PrincipalId, size_t> m_bindingsPerPrincipal;
    // Connections in the order they opened, for the identity deadline.
    std::deque<std::pair<double, ConnectionId>> m_identityDeadlines;
    // Connections with refusals counted but not yet logged.
    std::unordered_set<ConnectionId> m_refusing;
    void countRouted(FrameKind kind);
    uint64_t m_framesRouted = 0;
    uint64_t m_framesDropped = 0;
    uint64_t m_routedByKind[kFrameKinds] = {};
    uint64_t m_droppedByKind[kFrameKinds] = {};
    // The kind of the frame being handled, which its refusals are counted under.
    FrameKind m_currentKind = FrameKind::Other;
    double m_startedAt = 0;
};

} // namespace tn::service
