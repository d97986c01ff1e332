// SPDX-License-Identifier: MIT
// Routing of the device service: who may post what, who receives it, and what the service answers
// itself (poll, locks, unknown devices).
#include "tools/tndd/Broker.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <TenvarDevice/Protocol.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnString.h>
#include "Shared/AutoreleasePool.h"
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnCoderInternal.h"
#include "Shared/TnStringInternal.h"
#include "tools/ServiceVocabulary.h"
#include "tools/tndd/ServiceLog.h"

namespace tn::service {

using Networking::Protocol;

namespace {

// Device paths match without regard to case; the key is the locale-independent lower-case form.
std::string pathKey(const std::string& path) {
    // The result is the key of both m_devices and m_bindings, so each lookup by path has to go
    // through here: "/dev/TTY0" and "/dev/tty0" must land on one entry.
    auto string = Retained<TnStringRef>::adopt(TnStringCreateWithCString(path.c_str()));
    auto lower = Retained<TnStringRef>::adopt(TnStringGetLowercase(string.get())); // +1 despite its name
    return tn::utf8String(lower.get());
}

// Turns a peer's payload into an object. An empty payload gives an empty result without reaching
// the decoder. The object's type is up to the sender, so callers cast it with dynamicCast and test
// the outcome before using it.
Retained<TnTypeRef> decode(std::span<const std::byte> payload) {
    if (payload.empty())
        return {};
    auto data = Retained<TnDataRef>::adopt(TnDataCreateWithBytes(
        reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size())));
    return Retained<TnTypeRef>::adopt(tn::copyDecodedObjectFromPeerData(data.get()));
}

// Yields an empty vector when the coder produces no data. Otherwise the bytes are copied out,
// because the data object that holds them is released on return.
std::vector<std::byte> encode(TnTypeRef object) {
    auto data = Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(object));
    if (!data)
        return {};
    const auto* bytes = reinterpret_cast<const std::byte*>(TnDataGetBytes(data.get()));
    return std::vector<std::byte>(bytes, bytes + TnDataGetLength(data.get()));
}

// Shared by kindOfFrame(), which classifies incoming posts, and fanOut(), which classifies what
// goes out, so a notification is counted under the same kind on both sides.
FrameKind kindOfNotification(uint32_t notification) {
    switch (notification) {
    case Protocol::kProtocolNotificationStatus:
        return FrameKind::Status;
    case Protocol::kProtocolNotificationCommand:
        return FrameKind::Command;
    case Protocol::kProtocolNotificationResponse:
        return FrameKind::Response;
    case Protocol::kProtocolNotificationMessage:
        return FrameKind::Message;
    case Protocol::kProtocolNotificationDeviceClose:
        return FrameKind::DeviceClose;
    default:
        return FrameKind::Other;
    }
}

// The kind feeds the counters of routed and dropped frames. It does not decide how a frame is
// handled; frameReceived() switches on the type itself.
FrameKind kindOfFrame(uint32_t type, uint32_t notification) {
    switch (type) {
    case Protocol::kProtocolTypeAck:
        return FrameKind::Identity;
    case Protocol::kProtocolTypeRegister:
    case Protocol::kProtocolTypeUnregister:
        return FrameKind::Subscription;
    case Protocol::kProtocolTypePost:
        return kindOfNotification(notification);
    default:
        return FrameKind::Other;
    }
}

} // namespace

const char* frameKindName(FrameKind kind) {
    // Indexed by the value of the kind, so the order must follow the enumeration. statsJson() uses
    // these names as its keys.
    static const char* const kNames[kFrameKinds] = {"identity", "subscription", "status",       "command",
                                                    "response", "message",      "device_close", "other"};
    return kNames[static_cast<size_t>(kind)];
}

// The budget reads its limits from m_settings because the parameter has been moved from by then.
// This needs m_settings to be declared before m_budget in the class, since members are initialized
// in declaration order.
Broker::Broker(BrokerOutput& output, BrokerSettings settings)
    : m_output(output), m_settings(std::move(settings)), m_budget(m_settings.memory) {}

std::string Broker::describe(ConnectionId id) const {
    auto it = m_connections.find(id);
    // An id that is no longer in the table still yields a usable text, so log lines can be built
    // for it.
    if (it == m_connections.end())
        return "connection " + std::to_string(id);
    const Connection& c = it->second;
    static const char* const kRoles[] = {"unknown", "client", "device"};
    return "connection " + std::to_string(id) + " (" + c.peer + ", " + c.principal.describe() + ", " +
           kRoles[static_cast<uint32_t>(c.role)] + ", pid " + std::to_string(c.pid) + ", \"" + c.name + "\")";
}

// A refusal is logged the first time its reason comes up on a connection; repeats are counted and
// logged as one line when the interval ends, so a flood of bad frames cannot flood the log.
void Broker::drop(const char* why, ConnectionId id) {
    // The totals go up before the lookup, so a drop is counted even when its connection is gone.
    // The kind is the one frameReceived() stored for the frame in hand.
    ++m_framesDropped;
    ++m_droppedByKind[static_cast<size_t>(m_currentKind)];
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    Connection& c = it->second;
    // An empty map means no interval is running, so this refusal starts one. housekeeping()
    // measures the interval from this time.
    if (c.refusals.empty())
        c.refusalWindowStart = m_now;
    // The old count is compared, so just the first refusal for a reason is logged here. With three
    // in one interval the count ends at 3, and logRefusals() reports 2 more.
    if (c.refusals[why]++ == 0)
        TNDD_LOG_WARNING("dropped a frame from %s: %s\n", describe(id).c_str(), why);
    m_refusing.insert(id);
}

// Reports the repeats and ends the interval: once the map is empty, the next refusal is logged at
// once and starts a new one. The caller has to take the id out of m_refusing.
void Broker::logRefusals(ConnectionId id, Connection& c) {
    for (const auto& [why, count] : c.refusals) {
        if (count > 1)
            TNDD_LOG_WARNING("dropped %llu more frames from %s: %s\n",
                             static_cast<unsigned long long>(count - 1), describe(id).c_str(), why);
    }
    c.refusals.clear();
}

// Has to come before any frame of the connection, since frameReceived() ignores ids that are not
// in the table.
void Broker::connectionOpened(ConnectionId id, std::string peer, double now, Principal principal) {
    m_now = now;
    Connection& c = m_connections[id];
    c.peer = std::move(peer);
    c.principal = principal;
    c.openedAt = now;
    // The bucket starts full, so a new connection may send a whole burst before the refill rate
    // matters.
    c.tokens = m_settings.rateBurst;
    c.lastRefill = now;
    // The same timeout is added for each connection, so as long as the clock does not run
    // backwards the queue is sorted by deadline and housekeeping() need only look at its front.
    // Identifying does not remove the entry; that is checked when it comes due.
    m_identityDeadlines.emplace_back(now + m_settings.identityTimeoutSeconds, id);
    TNDD_LOG_DEBUG("%s opened\n", describe(id).c_str());
}

// Remote principals are judged by one setting alone and are never compared with the user list. For
// local ones an empty list lets every user drive.
bool Broker::mayDrive(const Connection& c) const {
    if (c.principal.remote)
        return m_settings.remoteDrivers;
    const auto& users = m_settings.driverUsers;
    return users.empty() || std::find(users.begin(), users.end(), c.principal.uid) != users.end();
}

// Entries leave m_pending through here, so the charge made in handleCommand() is given back
// exactly once. The release comes first because it reads the entry that the erase destroys.
void Broker::erasePending(std::unordered_map<std::string, PendingCommand>::iterator it) {
    m_budget.release(it->second.sender.id(), it->second.command.size());
    m_pending.erase(it);
}

// Does the periodic work: closes connections that did not identify, forgets path bindings whose
// driver stayed away, and logs the repeats of refused frames. It also moves m_now on, which
// closeDevice() and drop() use as their clock.
void Broker::housekeeping(double now) {
    m_now = now;
    while (!m_identityDeadlines.empty() && m_identityDeadlines.front().first <= now) {
        const ConnectionId id = m_identityDeadlines.front().second;
        // The deadline is taken off the queue whether or not the connection is closed, so each one
        // is acted on once.
        m_identityDeadlines.pop_front();
        auto it = m_connections.find(id);
        if (it != m_connections.end() && !it->second.identified)
            m_output.close(id, "it did not identify itself in time");
    }
    // With a grace of 0 or less this step is skipped, and as bindings are erased nowhere else, a
    // path then stays with its user for as long as the broker lives. With 60, a path closed at 100
    // becomes free at the first run from 160 on.
    if (m_settings.bindingGraceSeconds > 0) {
        for (auto it = m_bindings.begin(); it != m_bindings.end();) {
            if (it->second.vacant && now - it->second.vacantSince >= m_settings.bindingGraceSeconds) {
                // The per-user count has to fall with each binding removed, or the user would
                // reach kMaxBindingsPerPrincipal with paths it no longer holds.
                auto count = m_bindingsPerPrincipal.find(it->second.principal.id());
                if (count != m_bindingsPerPrincipal.end() && --count->second == 0)
                    m_bindingsPerPrincipal.erase(count);
                it = m_bindings.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto it = m_refusing.begin(); it != m_refusing.end();) {
        auto connection = m_connections.find(*it);
        if (connection == m_connections.end()) {
            it = m_refusing.erase(it);
        } else if (now - connection->second.refusalWindowStart >= m_settings.refusalLogSeconds) {
            logRefusals(*it, connection->second);
            // logRefusals() has just emptied the connection's map, so there is nothing left to
            // watch; the next refusal puts the id back.
            it = m_refusing.erase(it);
        } else {
            ++it;
        }
    }
}

// The order matters here. Logging needs the connection still in the table, clients get their
// answers before they hear that the device closed, and the devices go last.
void Broker::connectionClosed(ConnectionId id) {
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    TNDD_LOG_DEBUG("%s closed\n", describe(id).c_str());
    logRefusals(id, it->second);
    m_refusing.erase(id);
    // Locks held by the departing connection are released, and the devices it owned close.
    std::vector<std::string> owned;
    // The keys of owned devices are only collected here, because closeDevice() erases from
    // m_devices and would invalidate this loop's iterator.
    for (auto& [key, device] : m_devices) {
        if (device.owner == id)
            owned.push_back(key);
        else if (device.lockHolder == id) {
            // The lock is cleared before the broadcast, so the status goes out without a lock
            // holder. The departing connection is still in the table and is therefore excluded by
            // its id.
            device.lockHolder = 0;
            broadcastStatusOf(device, id);
        }
    }
    m_connections.erase(it);
    m_limited.erase(id);
    std::vector<PendingCommand> orphaned;
    for (auto pending = m_pending.begin(); pending != m_pending.end();) {
        if (pending->second.driver == id || pending->second.client == id) {
            // A command whose driver left is copied out before it is erased, since its client is
            // still owed an answer. One whose client left is simply forgotten.
            if (pending->second.driver == id)
                orphaned.push_back(pending->second);
            auto erased = pending++;
            erasePending(erased);
        } else {
            ++pending;
        }
    }
    for (const PendingCommand& pending : orphaned) {
        // The response has to be built around the original command, which is why m_pending keeps
        // the command's bytes and not just its ticket.
        Retained<TnTypeRef> object = decode(pending.command);
        if (auto command = tn::dynamicCast<TnDeviceCommandRef>(object.get()))
            answerCommand(pending.client, command, kCodeDriverGone,
                          "the driver of the device went away before it answered");
    }
    for (const std::string& key : owned)
        closeDevice(key, true);
}

// A token bucket: elapsed time refills it up to the burst, and an admitted frame takes one token.
// At 50 frames a second, half a second of silence adds 25. Once the connection is marked as
// limited, frames are refused even when a token is there, until tick() clears the mark. A refused
// frame costs nothing.
bool Broker::admit(ConnectionId id, Connection& c, double now) {
    // A clock that steps back counts as no time passed; a negative value would take tokens away.
    const double elapsed = std::max(0.0, now - c.lastRefill);
    c.lastRefill = now;
    c.tokens = std::min(m_settings.rateBurst, c.tokens + elapsed * m_settings.rateFramesPerSecond);
    if (c.tokens >= 1.0 && !c.rateLimited) {
        c.tokens -= 1.0;
        return true;
    }
    // Runs once per episode: the mark keeps later refused frames from logging or sending the begin
    // notice again.
    if (!c.rateLimited) {
        c.rateLimited = true;
        m_limited.insert(id);
        TNDD_LOG_WARNING("%s is over its rate limit\n", describe(id).c_str());
        m_output.send(id, Protocol::kProtocolRateLimitBegin, Protocol::kProtocolNotificationNone, {});
    }
    return false;
}

// Lifts the limit of connections that have refilled enough and tells them so. Returns true while
// any connection is still limited, so the caller knows that another call is needed.
bool Broker::tick(double now) {
    // Only the limited connections are looked at: the server asks after every read, and walking every
    // connection each time would make each frame cost as much as there are connections.
    for (auto limited = m_limited.begin(); limited != m_limited.end();) {
        const ConnectionId id = *limited;
        auto it = m_connections.find(id);
        if (it == m_connections.end()) {
            limited = m_limited.erase(limited);
            continue;
        }
        Connection& c = it->second;
        const double elapsed = std::max(0.0, now - c.lastRefill);
        // admit() moves this time stamp as well, so a stretch of time is credited once, whichever
        // of the two sees it first.
        c.lastRefill = now;
        c.tokens = std::min(m_settings.rateBurst, c.tokens + elapsed * m_settings.rateFramesPerSecond);
        // Back under once a tenth of the burst has refilled, so the end does not flap.
        if (c.tokens >= std::max(1.0, m_settings.rateBurst / 10)) {
            c.rateLimited = false;
            limited = m_limited.erase(limited);
            TNDD_LOG_DEBUG("%s is back under its rate limit\n", describe(id).c_str());
            m_output.send(id, Protocol::kProtocolRateLimitEnd, Protocol::kProtocolNotificationNone, {});
        } else {
            ++limited;
        }
    }
    return !m_limited.empty();
}

void Broker::frameReceived(ConnectionId from, uint32_t type, uint32_t notification,
                           std::span<const std::byte> payload, double now) {
    auto it = m_connections.find(from);
    if (it == m_connections.end())
        return;
    Connection& c = it->second;
    // The time and the kind are kept as members for the length of this frame: drop(),
    // closeDevice() and the statistics command read them without having them passed in. They are
    // set before anything that can refuse the frame.
    m_now = now;
    m_currentKind = kindOfFrame(type, notification);
    // Every frame counts, whatever its kind: a connection over its limit is refused all input (the
    // start of the limit is logged once, and the connection told to stop sending).
    if (!admit(from, c, now)) {
        // Counted here and not through drop(), so frames refused for their rate add no entry to
        // the connection's refusals.
        ++m_framesDropped;
        ++m_droppedByKind[static_cast<size_t>(m_currentKind)];
        return;
    }
    // Every received frame gets its own pool: decoding and answering autorelease objects.
    tn::AutoreleasePool pool;
    switch (type) {
    case Protocol::kProtocolTypeAck:
        handleIdentity(from, c, payload);
        break;
    case Protocol::kProtocolTypeRegister:
    case Protocol::kProtocolTypeUnregister:
        // The number comes from the peer and indexes the subscriptions array below, so it is
        // checked against the array's slots first.
        if (notification == Protocol::kProtocolNotificationNone || notification >= kNotificationSlots) {
            drop("subscription to no notification", from);
        } else if (type == Protocol::kProtocolTypeRegister) {
            // Subscriptions are counted, not flagged: after two registers, one unregister leaves
            // the connection subscribed. An unregister without a matching register is ignored, so
            // the count does not fall below zero.
            ++c.subscriptions[notification];
        } else if (c.subscriptions[notification] > 0) {
            --c.subscriptions[notification];
        }
        break;
    case Protocol::kProtocolTypePost:
        handlePost(from, c, notification, payload);
        break;
    default:
        drop("frame type the service does not take", from);
        break;
    }
}

// Decoding comes before any change, so a malformed frame leaves an earlier identity as it was. On
// a connection that has none, it does not stop the identification deadline either.
void Broker::handleIdentity(ConnectionId id, Connection& c, std::span<const std::byte> payload) {
    Networking::Identity identity;
    switch (Networking::decodeIdentity(payload, identity)) {
    case Networking::IdentityDecodeStatus::TooShort:
        drop("identity frame too short", id);
        return;
    case Networking::IdentityDecodeStatus::UnknownRole:
        drop("identity frame with an unknown role", id);
        return;
    case Networking::IdentityDecodeStatus::Decoded:
        break;
    }
    // The last identity counts: a process announces itself as unknown first, then as client or device.
    c.identified = true;
    c.role = identity.role;
    // handlePost() goes by the role stored here, so this demotion is what keeps such a connection
    // from posting status, close and response frames.
    if (c.role == Role::Device && !mayDrive(c)) {
        // Whoever the configuration does not let drive devices is a client, however it identifies.
        c.role = Role::Client;
        // A connection may identify repeatedly; the flag keeps the warning to one per connection.
        if (!c.driverRefusalLogged) {
            c.driverRefusalLogged = true;
            TNDD_LOG_WARNING(
                "%s may not drive devices (TndDriverUsers, TndRemoteDrivers): taken as a client\n",
                describe(id).c_str());
        }
    }
    c.pid = identity.processID;
    c.uniqueId = std::move(identity.uniqueID);
    c.name = std::move(identity.name);
    // A process identifies as unknown first, then as what it is: the identity it ends with is logged.
    if (c.role != Role::Unknown)
        TNDD_LOG_DEBUG("%s identified\n", describe(id).c_str());
    // A driver that (re)connects is asked for its devices: after a restart of the service it would
    // otherwise not know that it must announce them again.
    if (c.role == Role::Device) {
        // Sent straight to the driver, without asking whether it has subscribed to commands. This
        // comes after the demotion above, so a connection taken as a client is not polled.
        auto poll = Retained<TnDeviceCommandRef>::adopt(
            TnDeviceCommandCreate(TnConstStringCreateWithCString(kCommandPoll)));
        m_output.send(id, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                      encode(poll.get()));
    }
}

void Broker::handlePost(ConnectionId id, Connection& c, uint32_t notification,
                        std::span<const std::byte> payload) {
    // Status, close and response frames speak for a device, so they need the device role. Commands
    // and messages are taken from any role. The handlers then check that the driver owns the
    // device in question.
    const bool driverOnly = notification == Protocol::kProtocolNotificationStatus ||
                            notification == Protocol::kProtocolNotificationDeviceClose ||
                            notification == Protocol::kProtocolNotificationResponse;
    if (driverOnly && c.role != Role::Device) {
        drop("only a device connection may post this notification", id);
        return;
    }
    switch (notification) {
    case Protocol::kProtocolNotificationStatus:
        handleStatus(id, payload);
        break;
    case Protocol::kProtocolNotificationDeviceClose:
        handleClose(id, payload);
        break;
    case Protocol::kProtocolNotificationResponse:
        handleResponse(id, payload);
        break;
    case Protocol::kProtocolNotificationCommand:
        handleCommand(id, payload);
        break;
    case Protocol::kProtocolNotificationMessage:
        // Messages are passed on without being decoded, to the subscribers other than the sender.
        fanOut(id, notification, payload);
        break;
    default:
        drop("post of no notification", id);
        break;
    }
}

// Counts a frame once, however many connections receive it: a status sent to ten subscribers adds
// 1, and so does one that nobody subscribed to.
void Broker::countRouted(FrameKind kind) {
    ++m_framesRouted;
    ++m_routedByKind[static_cast<size_t>(kind)];
}

// Sends to each subscribed connection but one. The notification indexes the subscriptions array
// unchecked, so callers must pass a known one; here it is a protocol constant or a value that
// handlePost() has matched.
void Broker::fanOut(ConnectionId except, uint32_t notification, std::span<const std::byte> payload) {
    countRouted(kindOfNotification(notification));
    for (const auto& [id, c] : m_connections) {
        if (id != except && c.subscriptions[notification] > 0)
            m_output.send(id, Protocol::kProtocolTypePost, notification, payload);
    }
}

// The stored record is never changed: the lock holder is written into a decoded copy, so the
// attribute disappears by itself once the device is unlocked. A record that cannot be decoded goes
// out as stored.
std::vector<std::byte> Broker::statusPayloadOf(const DeviceEntry& device) const {
    if (device.lockHolder == 0)
        return device.record;
    // The lock holder travels in the record's "__lockholder" attribute.
    Retained<TnTypeRef> object = decode(device.record);
    TnDeviceRef record = tn::dynamicCast<TnDeviceRef>(object.get());
    if (!record)
        return device.record;
    auto it = m_connections.find(device.lockHolder);
    std::string holder = it == m_connections.end() ? std::string() : it->second.name;
    // A holder that gave no name is shown by its process id, for example "pid 412"; one that is no
    // longer in the table becomes "pid 0".
    if (holder.empty())
        holder = "pid " + std::to_string(it == m_connections.end() ? 0 : it->second.pid);
    auto holderText = Retained<TnStringRef>::adopt(TnStringCreateWithCString(holder.c_str()));
    TnDeviceSetLockHolder(record, holderText.get());
    return encode(record);
}

// Used for answering a poll: it goes to the asking connection whether or not that has subscribed
// to status frames.
void Broker::sendStatusOf(const DeviceEntry& device, ConnectionId to) {
    const std::vector<std::byte> payload = statusPayloadOf(device);
    m_output.send(to, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus, payload);
}

// As in the device entry, where 0 means unlocked, 0 stands for no connection here: passing it as
// the exception leaves nobody out.
void Broker::broadcastStatusOf(const DeviceEntry& device, ConnectionId except) {
    fanOut(except, Protocol::kProtocolNotificationStatus, statusPayloadOf(device));
}

// Handles a first announcement as well as later updates of a device. The checks run from the frame
// itself to the live owner, the path's user, that user's number of paths and its memory; the
// device entry is touched after the last of them.
void Broker::handleStatus(ConnectionId id, std::span<const std::byte> payload) {
    Retained<TnTypeRef> object = decode(payload);
    TnDeviceRef record = tn::dynamicCast<TnDeviceRef>(object.get());
    if (!record) {
        drop("device status that is not a device record", id);
        return;
    }
    const std::string path = tn::utf8String(TnDeviceGetPath(record));
    if (path.empty()) {
        drop("device status without a device path", id);
        return;
    }
    const std::string key = pathKey(path);
    // The lookup cannot fail here: frameReceived() found this connection before it dispatched the
    // frame.
    const Principal& principal = m_connections.at(id).principal;
    auto existing = m_devices.find(key);
    // The driver that already owns the device may send its status as often as it likes; a second
    // live driver is refused even if it runs as the same user.
    if (existing != m_devices.end() && existing->second.owner != id) {
        drop("device status for a path another driver owns", id);
        return;
    }
    // A path belongs to the user of the driver that first announced it, also while that driver is
    // away (restarting, reconnecting): no other user's driver can take it over meanwhile.
    auto binding = m_bindings.find(key);
    if (binding != m_bindings.end() && binding->second.principal.id() != principal.id()) {
        drop("device status for a path that belongs to another user", id);
        return;
    }
    if (binding == m_bindings.end()) {
        // Looking the count up creates it as 0 for a user without paths, and the reference lets
        // the increment below update it in place.
        size_t& bound = m_bindingsPerPrincipal[principal.id()];
        if (bound >= kMaxBindingsPerPrincipal) {
            drop("device status for one path more than a user may announce", id);
            return;
        }
        ++bound;
        binding = m_bindings.emplace(key, PathBinding{principal}).first;
    }
    // The record is held for polls and new subscribers: it is charged to the driver's user.
    const size_t heldBefore = existing == m_devices.end() ? 0 : existing->second.record.size();
    if (payload.size() > heldBefore && !m_budget.charge(principal.id(), payload.size() - heldBefore)) {
        drop("device status over its user's memory budget", id);
        return;
    }
    if (payload.size() < heldBefore)
        m_budget.release(principal.id(), heldBefore - payload.size());
    // The driver is back, so housekeeping() must no longer count the grace period for this path.
    binding->second.vacant = false;
    // An existing entry is kept and not replaced, so a lock on the device survives a status
    // update.
    auto [it, inserted] = m_devices.try_emplace(key);
    DeviceEntry& device = it->second;
    if (inserted)
        TNDD_LOG_INFO("device \"%s\" announced by %s\n", path.c_str(), describe(id).c_str());
    device.owner = id;
    device.path = path;
    device.name = tn::utf8String(TnDeviceGetName(record));
    // The payload is stored as received; polls and later broadcasts send these same bytes as long
    // as the device is not locked.
    device.record.assign(payload.begin(), payload.end());
    broadcastStatusOf(device, id);
}

// Forgets a device but keeps its path bound to the user, with the grace period starting now. The
// key may be a reference to the map's own key, as in handleClose(), so it must not be used after
// the erase. Path and owner are copied for the same reason.
void Broker::closeDevice(const std::string& key, bool notify) {
    auto it = m_devices.find(key);
    if (it == m_devices.end())
        return;
    const std::string path = it->second.path;
    const ConnectionId owner = it->second.owner;
    // The user to credit is taken from the binding and not from the owner's connection, which
    // connectionClosed() has already removed when it calls this.
    if (auto binding = m_bindings.find(key); binding != m_bindings.end()) {
        m_budget.release(binding->second.principal.id(), it->second.record.size());
        binding->second.vacant = true;
        binding->second.vacantSince = m_now;
    }
    m_devices.erase(it);
    TNDD_LOG_INFO("device \"%s\" closed\n", path.c_str());
    // The payload is the bare path without a terminating zero. The owner is left out, as it either
    // sent the close itself or is gone.
    if (notify)
        fanOut(owner, Protocol::kProtocolNotificationDeviceClose,
               std::span(reinterpret_cast<const std::byte*>(path.data()), path.size()));
}

void Broker::handleClose(ConnectionId id, std::span<const std::byte> payload) {
    // The path ends at the first zero byte or at the end of the payload, so a driver may send it
    // with or without a terminator.
    const std::string path(reinterpret_cast<const char*>(payload.data()),
                           strnlen(reinterpret_cast<const char*>(payload.data()), payload.size()));
    auto it = m_devices.find(pathKey(path));
    // An unknown path and another driver's path are refused alike, so a driver can close none but
    // its own devices.
    if (it == m_devices.end() || it->second.owner != id) {
        drop("device close for a path the driver does not own", id);
        return;
    }
    closeDevice(it->first, true);
}

// Finds what a command addresses. The pointers lead into m_devices and must not be used once the
// device they point to is erased.
std::vector<Broker::DeviceEntry*> Broker::findDevices(const std::string& path, const std::string& name) {
    std::vector<DeviceEntry*> found;
    // A path takes precedence, and there is no fallback: if it matches nothing, the result is
    // empty even when the name would have matched.
    if (!path.empty()) {
        if (auto it = m_devices.find(pathKey(path)); it != m_devices.end())
            found.push_back(&it->second);
        return found;
    }
    if (name.empty())
        return found;
    auto wanted = Retained<TnStringRef>::adopt(TnStringCreateWithCString(name.c_str()));
    // Every device with the name is returned, not just the first, so that handleCommand() can tell
    // that a name is ambiguous.
    for (auto& [key, device] : m_devices) {
        auto candidate = Retained<TnStringRef>::adopt(TnStringCreateWithCString(device.name.c_str()));
        if (TnEqual(wanted.get(), candidate.get()))
            found.push_back(&device);
    }
    return found;
}

void Broker::handleResponse(ConnectionId id, std::span<const std::byte> payload) {
    Retained<TnTypeRef> object = decode(payload);
    auto response = tn::dynamicCast<TnDeviceCommandResponseRef>(object.get());
    if (!response) {
        drop("command response that is not a response record", id);
        return;
    }
    TnDeviceCommandRef command = TnDeviceCommandResponseGetCommand(response);
    const std::vector<DeviceEntry*> devices =
        findDevices(tn::utf8String(TnDeviceCommandGetDevicePath(command)),
                    tn::utf8String(TnDeviceCommandGetDeviceName(command)));
    // For a name that several devices share, it is enough that the sender owns one of them. When
    // no device was found, none_of is true for the empty list, so the response is dropped.
    if (std::none_of(devices.begin(), devices.end(), [&](const DeviceEntry* d) { return d->owner == id; })) {
        drop("command response for a device the driver does not own", id);
        return;
    }
    TNDD_LOG_DEBUG("response to \"%s\" from %s\n",
                   tn::utf8String(TnDeviceCommandGetCommandName(command)).c_str(), describe(id).c_str());
    // The payload is passed on as the driver sent it, without encoding it again.
    routeResponse(id, tn::utf8String(TnReceiptGetTicket(TnDeviceCommandGetReceipt(command))), payload);
}

// A response carries the results and the arguments of its command: it goes to the connections of the
// command's sender's user (a user's processes may share one client), to root's and to the monitors'
// configured, never to other users. A response to no command the service forwarded goes to root and
// the monitors alone.
void Broker::routeResponse(ConnectionId driver, const std::string& ticket,
                           std::span<const std::byte> payload) {
    // Remains empty when the response matches no waiting command, which leaves root and the
    // monitors as the possible receivers.
    std::optional<Principal> sender;
    if (auto pending = m_pending.find(ticket);
        !ticket.empty() && pending != m_pending.end() && pending->second.driver == driver) {
        // Copied before the erase, which destroys the entry. As the entry is used up, a second
        // response with the same ticket counts as unmatched. A response from a driver the command
        // was not sent to leaves the entry waiting.
        sender = pending->second.sender;
        erasePending(pending);
    }
    countRouted(FrameKind::Response);
    const auto& monitors = m_settings.monitorUsers;
    for (const auto& [id, c] : m_connections) {
        // Being entitled is not enough: a connection must also have subscribed to responses.
        if (id == driver || c.subscriptions[Protocol::kProtocolNotificationResponse] == 0)
            continue;
        // Being the same user is judged by the principal's id. The monitor list holds local user
        // ids, so a remote principal cannot qualify through it, whatever its uid field contains.
        const bool entitled = (sender && c.principal.id() == sender->id()) || c.principal.isRoot() ||
                              (!c.principal.remote && std::find(monitors.begin(), monitors.end(),
                                                                c.principal.uid) != monitors.end());
        if (entitled)
            m_output.send(id, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse, payload);
    }
}

// Works in stages: commands the service answers itself, finding the one device that is meant,
// locking, then forwarding to the driver. Each stage returns when it has dealt with the command,
// so nothing is forwarded unless exactly one device matched and no other client holds its lock.
void Broker::handleCommand(ConnectionId id, std::span<const std::byte> payload) {
    Retained<TnTypeRef> object = decode(payload);
    TnDeviceCommandRef command = tn::dynamicCast<TnDeviceCommandRef>(object.get());
    if (!command) {
        drop("command that is not a command record", id);
        return;
    }
    const std::string name = tn::utf8String(TnDeviceCommandGetCommandName(command));
    // Arguments are never logged: a command may carry a password or a key.
    TNDD_LOG_DEBUG("command \"%s\" from %s\n", name.c_str(), describe(id).c_str());

    // Captures the decoded command, which object keeps alive until this method returns, so the
    // lambda must not outlive the call.
    auto answer = [&](int code, const std::string& message) { answerCommand(id, command, code, message); };

    countRouted(FrameKind::Command);
    if (name == kCommandPoll) {
        // A poll is answered with one status frame per device and no response record; with no
        // devices attached, the sender gets nothing back.
        for (const auto& [key, device] : m_devices)
            sendStatusOf(device, id);
        return;
    }
    if (name == kCommandServiceStats) {
        answer(0, statsLine());
        return;
    }
    if (name == kCommandServiceStatsJson) {
        answer(0, statsJson(m_now));
        return;
    }
    const std::string path = tn::utf8String(TnDeviceCommandGetDevicePath(command));
    const std::string deviceName = tn::utf8String(TnDeviceCommandGetDeviceName(command));
    const std::vector<DeviceEntry*> devices = findDevices(path, deviceName);
    if (devices.empty()) {
        answer(kCodeUnknownDevice, "no device \"" + (path.empty() ? deviceName : path) + "\" is attached");
        return;
    }
    // A name two devices share says nothing about which one is meant (one may be a decoy).
    if (devices.size() > 1) {
        answer(kCodeAmbiguousDevice, std::to_string(devices.size()) + " devices are named \"" + deviceName +
                                         "\": address the device by its path");
        return;
    }
    DeviceEntry* device = devices.front();
    if (name == kCommandLock || name == kCommandUnlock) {
        const bool lock = name == kCommandLock;
        // Another client's lock stops both commands. The holder may lock again, and unlocking a
        // device that nobody has locked succeeds too.
        if (device->lockHolder != 0 && device->lockHolder != id) {
            if (lock)
                answer(kCodeLockedByAnotherClient, "the device is locked by another client");
            else
                answer(kCodeNotPermitted, "only the client holding the lock may unlock the device");
            return;
        }
        device->lockHolder = lock ? id : 0;
        answer(0, lock ? "locked" : "unlocked");
        // Nobody is left out, so the client that changed the lock receives the new status as well
        // if it has subscribed.
        broadcastStatusOf(*device, 0);
        return;
    }
    // From here on a lock reserves the device: a command from anyone but its holder is answered
    // here and does not reach the driver.
    if (device->lockHolder != 0 && device->lockHolder != id) {
        answer(kCodeLockedByAnotherClient, "the device is locked by another client");
        return;
    }
    // The ticket is what later ties the driver's response to its sender. A command without one, an
    // unproxy command, or one that arrives while kMaxPendingCommands are waiting is forwarded
    // without being recorded.
    const std::string ticket = tn::utf8String(TnReceiptGetTicket(TnDeviceCommandGetReceipt(command)));
    // Held by value, as it is stored with the command: routeResponse() matches receivers against
    // it, and erasePending() gives the memory back to it. A payload of 1000 bytes needs room for
    // 2000 and is charged 1000 here.
    const Principal sender = m_connections.at(id).principal;
    // A ticket already waiting stays with its first sender: a second command with the same ticket
    // cannot divert the first one's answer.
    if (!ticket.empty() && name != kCommandUnproxy && m_pending.size() < kMaxPendingCommands &&
        m_pending.find(ticket) == m_pending.end()) {
        // Room for the copy held here and for the one queued for the driver, so the command is
        // refused with a code rather than its sender cut off.
        if (!m_budget.fits(sender.id(), 2 * payload.size()) ||
            !m_budget.charge(sender.id(), payload.size())) {
            drop("command over its user's memory budget (commands waiting for answers, queued data)", id);
            answer(kCodeOverBudget, "the service holds as much for your user as it allows; wait for answers");
            return;
        }
        // The owner at this moment is recorded as the driver. routeResponse() accepts an answer
        // from that connection alone, and connectionClosed() uses it to find the commands left
        // without an answer.
        m_pending[ticket] = {id, device->owner, {payload.begin(), payload.end()}, sender};
    }
    // The driver gets the bytes as the client sent them, without needing a subscription to
    // commands.
    m_output.send(device->owner, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                  payload);
}

// Builds the service's own answer around the command, so that it refers to what the client sent.
// It goes straight to that one connection: neither its subscriptions nor the routing counters are
// involved.
void Broker::answerCommand(ConnectionId to, TnDeviceCommandRef command, int code,
                           const std::string& message) {
    auto response = Retained<TnDeviceCommandResponseRef>::adopt(TnDeviceCommandResponseCreate(command));
    TnDeviceCommandResponseSetCode(response.get(), code);
    auto text = Retained<TnStringRef>::adopt(TnStringCreateWithCString(message.c_str()));
    TnDeviceCommandResponseSetMessage(response.get(), text.get());
    m_output.send(to, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse,
                  encode(response.get()));
}

std::string Broker::statsLine() const {
    const BrokerStats s = stats();
    return "connections " + std::to_string(s.connections) + ", devices " + std::to_string(s.devices) +
           ", frames routed " + std::to_string(s.framesRouted) + ", frames dropped " +
           std::to_string(s.framesDropped);
}

BrokerStats Broker::stats() const {
    // The values are matched to the fields by position, so their order must follow the structure's
    // declaration.
    BrokerStats s{m_connections.size(), m_devices.size(), m_framesRouted, m_framesDropped};
    std::copy(std::begin(m_routedByKind), std::end(m_routedByKind), s.routedByKind);
    std::copy(std::begin(m_droppedByKind), std::end(m_droppedByKind), s.droppedByKind);
    return s;
}

namespace {

nlohmann::json principalJson(const Principal& principal) {
    if (!principal.remote)
        return {{"uid", principal.uid}};
    return {{"host", principal.describe().substr(5)}}; // after "host "
}

} // namespace

std::string Broker::statsJson(double now) const {
    using nlohmann::json;
    static const char* const kRoles[] = {"unidentified", "client", "device"};
    // Indexed by the value of the role, like kRoles above, so both need one slot per role in the
    // same order.
    size_t byRole[3] = {};
    for (const auto& [id, c] : m_connections)
        ++byRole[static_cast<uint32_t>(c.role)];
    json connections = {{"total", m_connections.size()}};
    for (uint32_t role = 0; role < 3; ++role)
        connections[kRoles[role]] = byRole[role];

    // Falls back to the bare id when the connection is not in the table, so the document can still
    // be built.
    auto connectionJson = [&](ConnectionId id) -> json {
        auto it = m_connections.find(id);
        if (it == m_connections.end())
            return {{"connection", id}};
        const Connection& c = it->second;
        json described = {{"connection", id}, {"pid", c.pid}, {"name", c.name}};
        described.update(principalJson(c.principal));
        return described;
    };
    json devices = json::array();
    for (const auto& [key, device] : m_devices) {
        json entry = {{"path", device.path}, {"name", device.name}};
        auto binding = m_bindings.find(key);
        // The owner is the user the path is bound to, while the driver is the connection serving
        // it now. A missing binding or lock holder is written as null, so the keys are there in
        // each entry.
        entry["owner"] = binding != m_bindings.end() ? principalJson(binding->second.principal) : json();
        entry["driver"] = connectionJson(device.owner);
        entry["lock_holder"] = device.lockHolder != 0 ? connectionJson(device.lockHolder) : json();
        devices.push_back(std::move(entry));
    }
    json routed = json::object(), dropped = json::object();
    // Every kind gets an entry, also those with a count of 0, so a reader need not handle missing
    // keys.
    for (size_t kind = 0; kind < kFrameKinds; ++kind) {
        routed[frameKindName(static_cast<FrameKind>(kind))] = m_routedByKind[kind];
        dropped[frameKindName(static_cast<FrameKind>(kind))] = m_droppedByKind[kind];
    }
    // The parts built above are moved in and are empty afterwards, so nothing may be added to them
    // below. The uptime is held at 0 or more in case the given time lies before the start.
    json document = {
        {"pid", static_cast<int64_t>(getpid())},
        {"uptime_seconds", std::max(0.0, now - m_startedAt)},
        {"connections", std::move(connections)},
        {"devices", std::move(devices)},
        {"frames",
         {{"routed", {{"total", m_framesRouted}, {"by_kind", std::move(routed)}}},
          {"dropped", {{"total", m_framesDropped}, {"by_kind", std::move(dropped)}}}}},
    };
    // Names come from peers: bytes that are not UTF-8 are replaced rather than failing the answer.
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace tn::service
