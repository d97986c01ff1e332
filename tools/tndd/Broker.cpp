// SPDX-License-Identifier: MIT
// Routing of the device service: who may post what, who receives it, and what the service answers
// itself (poll, locks, unknown devices).
#include "tools/tndd/Broker.h"

#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnLog.h>
#include <TenvarDevice/TnString.h>

#include <algorithm>
#include <cstring>

#include "Shared/Retained.h"
#include "Shared/TnCoderInternal.h"
#include "Shared/TnStringInternal.h"
#include <TenvarDevice/Protocol.h>
#include "tools/tndd/ServiceCodes.h"

namespace tn::service {

using Networking::Protocol;

namespace {

// The identity payload: role and process identifier (little-endian), then two NUL-padded texts.
constexpr size_t kIdentityRoleOffset = 0;
constexpr size_t kIdentityPidOffset = 4;
constexpr size_t kIdentityUniqueIdOffset = 8;
constexpr size_t kIdentityNameOffset = 1032;
constexpr size_t kIdentityTextSize = 1024;
constexpr size_t kIdentityMinimumSize = kIdentityUniqueIdOffset;

// Commands the service answers itself.
constexpr const char* kCommandPoll = "poll";
constexpr const char* kCommandLock = "Lock";
constexpr const char* kCommandUnlock = "Unlock";
constexpr const char* kCommandServiceStats = "__ServiceStats__";
// Forwarded like any command, but nobody waits for its answer.
constexpr const char* kCommandUnproxy = "__Unproxy__";

uint32_t readLittleEndian32(std::span<const std::byte> bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
    return value;
}

// A NUL-padded text field; the field may be cut short by a short payload.
std::string readText(std::span<const std::byte> bytes, size_t offset, size_t size) {
    if (offset >= bytes.size())
        return {};
    const size_t available = std::min(size, bytes.size() - offset);
    const char* begin = reinterpret_cast<const char*>(bytes.data() + offset);
    return std::string(begin, strnlen(begin, available));
}


// Device paths match without regard to case; the key is the locale-independent lower-case form.
std::string pathKey(const std::string& path) {
    auto string = Retained<TnStringRef>::adopt(TnStringCreateWithCString(path.c_str()));
    auto lower = Retained<TnStringRef>::adopt(TnStringGetLowercase(string.get())); // +1 despite its name
    return tn::utf8String(lower.get());
}

Retained<TnTypeRef> decode(std::span<const std::byte> payload) {
    if (payload.empty())
        return {};
    auto data = Retained<TnDataRef>::adopt(
        TnDataCreateWithBytes(reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size())));
    return Retained<TnTypeRef>::adopt(tn::copyDecodedObjectFromPeerData(data.get()));
}

std::vector<std::byte> encode(TnTypeRef object) {
    auto data = Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(object));
    if (!data)
        return {};
    const auto* bytes = reinterpret_cast<const std::byte*>(TnDataGetBytes(data.get()));
    return std::vector<std::byte>(bytes, bytes + TnDataGetLength(data.get()));
}

template <typename Ref> Ref as(const Retained<TnTypeRef>& object, const char* className) {
    return static_cast<Ref>(const_cast<void*>(__TnDynamicCastHelper(object.get(), className)));
}

} // namespace

Broker::Broker(BrokerOutput& output, BrokerSettings settings) : m_output(output), m_settings(settings) {}

std::string Broker::describe(ConnectionId id) const {
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return "connection " + std::to_string(id);
    const Connection& c = it->second;
    static const char* const kRoles[] = {"unknown", "client", "device"};
    return "connection " + std::to_string(id) + " (" + c.peer + ", " + kRoles[static_cast<uint32_t>(c.role)] +
           ", pid " + std::to_string(c.pid) + ", \"" + c.name + "\")";
}

void Broker::drop(const char* why, ConnectionId id) {
    ++m_framesDropped;
    TnLogWarning("tndd - dropped a frame from %s: %s\n", describe(id).c_str(), why);
}

void Broker::connectionOpened(ConnectionId id, std::string peer, double now) {
    Connection& c = m_connections[id];
    c.peer = std::move(peer);
    c.tokens = m_settings.rateBurst;
    c.lastRefill = now;
    TnLogInfo("tndd - %s opened\n", describe(id).c_str());
}

void Broker::connectionClosed(ConnectionId id) {
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    TnLogInfo("tndd - %s closed\n", describe(id).c_str());
    // Locks held by the departing connection are released, and the devices it owned close.
    std::vector<std::string> owned;
    for (auto& [key, device] : m_devices) {
        if (device.owner == id)
            owned.push_back(key);
        else if (device.lockHolder == id) {
            device.lockHolder = 0;
            broadcastStatusOf(device, id);
        }
    }
    m_connections.erase(it);
    m_limited.erase(id);
    std::vector<PendingCommand> orphaned;
    for (auto pending = m_pending.begin(); pending != m_pending.end();) {
        if (pending->second.driver == id || pending->second.client == id) {
            if (pending->second.driver == id)
                orphaned.push_back(std::move(pending->second));
            pending = m_pending.erase(pending);
        } else {
            ++pending;
        }
    }
    for (const PendingCommand& pending : orphaned) {
        Retained<TnTypeRef> object = decode(pending.command);
        if (auto command = as<TnDeviceCommandRef>(object, "TnDeviceCommandRef"))
            answerCommand(pending.client, command, kCodeDriverGone, "the driver of the device went away before it answered");
    }
    for (const std::string& key : owned)
        closeDevice(key, true);
}

bool Broker::admit(ConnectionId id, Connection& c, double now) {
    const double elapsed = std::max(0.0, now - c.lastRefill);
    c.lastRefill = now;
    c.tokens = std::min(m_settings.rateBurst, c.tokens + elapsed * m_settings.rateFramesPerSecond);
    if (c.tokens >= 1.0 && !c.rateLimited) {
        c.tokens -= 1.0;
        return true;
    }
    if (!c.rateLimited) {
        c.rateLimited = true;
        m_limited.insert(id);
        TnLogWarning("tndd - %s is over its rate limit\n", describe(id).c_str());
        m_output.send(id, Protocol::kProtocolRateLimitBegin, Protocol::kProtocolNotificationNone, {});
    }
    return false;
}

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
        c.lastRefill = now;
        c.tokens = std::min(m_settings.rateBurst, c.tokens + elapsed * m_settings.rateFramesPerSecond);
        // Back under once a tenth of the burst has refilled, so the end does not flap.
        if (c.tokens >= std::max(1.0, m_settings.rateBurst / 10)) {
            c.rateLimited = false;
            limited = m_limited.erase(limited);
            TnLogInfo("tndd - %s is back under its rate limit\n", describe(id).c_str());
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
    const bool admitted = admit(from, c, now);
    // Only posts are dropped while limited; identity and subscriptions keep the connection coherent.
    if (!admitted && type == Protocol::kProtocolTypePost) {
        ++m_framesDropped;
        return;
    }
    // Every received frame gets its own pool: decoding and answering autorelease objects.
    TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
    switch (type) {
    case Protocol::kProtocolTypeAck:
        handleIdentity(from, c, payload);
        break;
    case Protocol::kProtocolTypeRegister:
    case Protocol::kProtocolTypeUnregister:
        if (notification == Protocol::kProtocolNotificationNone || notification >= kNotificationSlots) {
            drop("subscription to no notification", from);
        } else if (type == Protocol::kProtocolTypeRegister) {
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
    TnRelease(pool);
}

void Broker::handleIdentity(ConnectionId id, Connection& c, std::span<const std::byte> payload) {
    if (payload.size() < kIdentityMinimumSize) {
        drop("identity frame too short", id);
        return;
    }
    const uint32_t role = readLittleEndian32(payload, kIdentityRoleOffset);
    if (role > static_cast<uint32_t>(Role::Device)) {
        drop("identity frame with an unknown role", id);
        return;
    }
    // The last identity counts: a process announces itself as unknown first, then as client or device.
    c.role = static_cast<Role>(role);
    c.pid = readLittleEndian32(payload, kIdentityPidOffset);
    c.uniqueId = readText(payload, kIdentityUniqueIdOffset, kIdentityTextSize);
    c.name = readText(payload, kIdentityNameOffset, kIdentityTextSize);
    TnLogInfo("tndd - %s identified\n", describe(id).c_str());
    // A driver that (re)connects is asked for its devices: after a restart of the service it would
    // otherwise not know that it must announce them again.
    if (c.role == Role::Device) {
        auto poll = Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(TnConstStringCreateWithCString(kCommandPoll)));
        m_output.send(id, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand, encode(poll.get()));
    }
}

void Broker::handlePost(ConnectionId id, Connection& c, uint32_t notification, std::span<const std::byte> payload) {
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
        fanOut(id, notification, payload);
        break;
    default:
        drop("post of no notification", id);
        break;
    }
}

void Broker::fanOut(ConnectionId except, uint32_t notification, std::span<const std::byte> payload) {
    ++m_framesRouted;
    for (const auto& [id, c] : m_connections) {
        if (id != except && c.subscriptions[notification] > 0)
            m_output.send(id, Protocol::kProtocolTypePost, notification, payload);
    }
}

std::vector<std::byte> Broker::statusPayloadOf(const DeviceEntry& device) const {
    if (device.lockHolder == 0)
        return device.record;
    // The lock holder travels in the record's "__lockholder" attribute.
    Retained<TnTypeRef> object = decode(device.record);
    TnDeviceRef record = as<TnDeviceRef>(object, "TnDeviceRef");
    if (!record)
        return device.record;
    auto it = m_connections.find(device.lockHolder);
    std::string holder = it == m_connections.end() ? std::string() : it->second.name;
    if (holder.empty())
        holder = "pid " + std::to_string(it == m_connections.end() ? 0 : it->second.pid);
    auto holderText = Retained<TnStringRef>::adopt(TnStringCreateWithCString(holder.c_str()));
    TnDeviceSetLockHolder(record, holderText.get());
    return encode(record);
}

void Broker::sendStatusOf(const DeviceEntry& device, ConnectionId to) {
    const std::vector<std::byte> payload = statusPayloadOf(device);
    m_output.send(to, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus, payload);
}

void Broker::broadcastStatusOf(const DeviceEntry& device, ConnectionId except) {
    fanOut(except, Protocol::kProtocolNotificationStatus, statusPayloadOf(device));
}

void Broker::handleStatus(ConnectionId id, std::span<const std::byte> payload) {
    Retained<TnTypeRef> object = decode(payload);
    TnDeviceRef record = as<TnDeviceRef>(object, "TnDeviceRef");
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
    auto [it, inserted] = m_devices.try_emplace(key);
    DeviceEntry& device = it->second;
    if (!inserted && device.owner != id) {
        drop("device status for a path another driver owns", id);
        return;
    }
    if (inserted)
        TnLogInfo("tndd - device \"%s\" announced by %s\n", path.c_str(), describe(id).c_str());
    device.owner = id;
    device.path = path;
    device.name = tn::utf8String(TnDeviceGetName(record));
    device.record.assign(payload.begin(), payload.end());
    broadcastStatusOf(device, id);
}

void Broker::closeDevice(const std::string& key, bool notify) {
    auto it = m_devices.find(key);
    if (it == m_devices.end())
        return;
    const std::string path = it->second.path;
    const ConnectionId owner = it->second.owner;
    m_devices.erase(it);
    TnLogInfo("tndd - device \"%s\" closed\n", path.c_str());
    if (notify)
        fanOut(owner, Protocol::kProtocolNotificationDeviceClose,
               std::span(reinterpret_cast<const std::byte*>(path.data()), path.size()));
}

void Broker::handleClose(ConnectionId id, std::span<const std::byte> payload) {
    const std::string path(reinterpret_cast<const char*>(payload.data()),
                           strnlen(reinterpret_cast<const char*>(payload.data()), payload.size()));
    auto it = m_devices.find(pathKey(path));
    if (it == m_devices.end() || it->second.owner != id) {
        drop("device close for a path the driver does not own", id);
        return;
    }
    closeDevice(it->first, true);
}

Broker::DeviceEntry* Broker::findDevice(const std::string& path, const std::string& name, std::string* keyOut) {
    if (!path.empty()) {
        auto it = m_devices.find(pathKey(path));
        if (it != m_devices.end()) {
            if (keyOut)
                *keyOut = it->first;
            return &it->second;
        }
        return nullptr;
    }
    if (name.empty())
        return nullptr;
    auto wanted = Retained<TnStringRef>::adopt(TnStringCreateWithCString(name.c_str()));
    for (auto& [key, device] : m_devices) {
        auto candidate = Retained<TnStringRef>::adopt(TnStringCreateWithCString(device.name.c_str()));
        if (TnEqual(wanted.get(), candidate.get())) {
            if (keyOut)
                *keyOut = key;
            return &device;
        }
    }
    return nullptr;
}

void Broker::handleResponse(ConnectionId id, std::span<const std::byte> payload) {
    Retained<TnTypeRef> object = decode(payload);
    auto response = as<TnDeviceCommandResponseRef>(object, "TnDeviceCommandResponseRef");
    if (!response) {
        drop("command response that is not a response record", id);
        return;
    }
    TnDeviceCommandRef command = TnDeviceCommandResponseGetCommand(response);
    DeviceEntry* device =
        findDevice(tn::utf8String(TnDeviceCommandGetDevicePath(command)), tn::utf8String(TnDeviceCommandGetDeviceName(command)), nullptr);
    if (!device || device->owner != id) {
        drop("command response for a device the driver does not own", id);
        return;
    }
    TnLogDebug("tndd - response to \"%s\" from %s\n", tn::utf8String(TnDeviceCommandGetCommandName(command)).c_str(),
               describe(id).c_str());
    m_pending.erase(tn::utf8String(TnReceiptGetTicket(TnDeviceCommandGetReceipt(command))));
    fanOut(id, Protocol::kProtocolNotificationResponse, payload);
}

void Broker::handleCommand(ConnectionId id, std::span<const std::byte> payload) {
    Retained<TnTypeRef> object = decode(payload);
    TnDeviceCommandRef command = as<TnDeviceCommandRef>(object, "TnDeviceCommandRef");
    if (!command) {
        drop("command that is not a command record", id);
        return;
    }
    const std::string name = tn::utf8String(TnDeviceCommandGetCommandName(command));
    // Arguments are never logged: a command may carry a password or a key.
    TnLogDebug("tndd - command \"%s\" from %s\n", name.c_str(), describe(id).c_str());

    auto answer = [&](int code, const std::string& message) { answerCommand(id, command, code, message); };

    ++m_framesRouted;
    if (name == kCommandPoll) {
        for (const auto& [key, device] : m_devices)
            sendStatusOf(device, id);
        return;
    }
    if (name == kCommandServiceStats) {
        answer(0, statsLine());
        return;
    }
    const std::string path = tn::utf8String(TnDeviceCommandGetDevicePath(command));
    const std::string deviceName = tn::utf8String(TnDeviceCommandGetDeviceName(command));
    DeviceEntry* device = findDevice(path, deviceName, nullptr);
    if (!device) {
        answer(kCodeUnknownDevice, "no device \"" + (path.empty() ? deviceName : path) + "\" is attached");
        return;
    }
    if (name == kCommandLock || name == kCommandUnlock) {
        const bool lock = name == kCommandLock;
        if (device->lockHolder != 0 && device->lockHolder != id) {
            if (lock)
                answer(kCodeLockedByAnotherClient, "the device is locked by another client");
            else
                answer(kCodeNotPermitted, "only the client holding the lock may unlock the device");
            return;
        }
        device->lockHolder = lock ? id : 0;
        answer(0, lock ? "locked" : "unlocked");
        broadcastStatusOf(*device, 0);
        return;
    }
    if (device->lockHolder != 0 && device->lockHolder != id) {
        answer(kCodeLockedByAnotherClient, "the device is locked by another client");
        return;
    }
    const std::string ticket = tn::utf8String(TnReceiptGetTicket(TnDeviceCommandGetReceipt(command)));
    if (!ticket.empty() && name != kCommandUnproxy && m_pending.size() < kMaxPendingCommands)
        m_pending[ticket] = {id, device->owner, {payload.begin(), payload.end()}};
    m_output.send(device->owner, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand, payload);
}

void Broker::answerCommand(ConnectionId to, TnDeviceCommandRef command, int code, const std::string& message) {
    auto response = Retained<TnDeviceCommandResponseRef>::adopt(TnDeviceCommandResponseCreate(command));
    TnDeviceCommandResponseSetCode(response.get(), code);
    auto text = Retained<TnStringRef>::adopt(TnStringCreateWithCString(message.c_str()));
    TnDeviceCommandResponseSetMessage(response.get(), text.get());
    m_output.send(to, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse, encode(response.get()));
}

std::string Broker::statsLine() const {
    const BrokerStats s = stats();
    return "connections " + std::to_string(s.connections) + ", devices " + std::to_string(s.devices) +
           ", frames routed " + std::to_string(s.framesRouted) + ", frames dropped " +
           std::to_string(s.framesDropped);
}

BrokerStats Broker::stats() const {
    return {m_connections.size(), m_devices.size(), m_framesRouted, m_framesDropped};
}

} // namespace tn::service
