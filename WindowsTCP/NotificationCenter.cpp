// SPDX-License-Identifier: MIT
// NotificationCenter: identity, registrations, posting, rate limiting and delivery of received frames.
#include <TenvarDevice/NotificationCenter.h>

#include "Shared/Platform.h"
#include "Shared/ThreadLock.h"
#include "Shared/TnCoderInternal.h"
#include "Shared/TnLogInternal.h"
#include "WindowsTCP/ReceivedBytesRecording.h"

#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnLocalNotification.h>
#include <TenvarDevice/TnRuntime.h>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <strings.h>

const char* const NotificationCenterDeviceControl = "DeviceControl";
const char* const NotificationCenterDeviceStatus = "DeviceStatus";
const char* const NotificationCenterSystemMessage = "TnOSMessage";
const char* const NotificationCenterDeviceControlResponse = "DeviceControlResponse";
const char* const NotificationCenterDeviceClose = "DeviceClose";

using Networking::Protocol;

namespace {

// The process-name buffer handed to the process table lookup.
constexpr size_t kProcessNameBufferSize = 1024;
constexpr int kFirstNotification = Protocol::kProtocolNotificationCommand;
constexpr int kNotificationBound = Protocol::kProtocolNotificationMax;
constexpr int kTypeBound = Protocol::kProtocolTypeMax;

// Indexed by protocol constant; 0 has no name.
const char* const kNotificationNames[] = {"",
                                          NotificationCenterDeviceControl,
                                          NotificationCenterDeviceStatus,
                                          NotificationCenterSystemMessage,
                                          NotificationCenterDeviceControlResponse,
                                          NotificationCenterDeviceClose};

void writeLittleEndian32(std::byte* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::byte>(value >> (8 * i));
}

// NUL-padded; a text that fills the field has no terminator.
void writePaddedText(std::byte* out, const char* text) {
    if (text)
        memcpy(out, text, strnlen(text, NotificationCenter::kIdentityTextSize));
}

} // namespace

NotificationCenter::NotificationCenter(const char* name, std::shared_ptr<tn::RunLoop> runLoop,
                                       ConnectCallback connectCallback, DisconnectCallback disconnectCallback,
                                       void* context)
    : Socket(std::move(runLoop)), mConnectCallback(connectCallback), mDisconnectCallback(disconnectCallback),
      mContext(context), mUniqueID(name ? name : "") {
    ThreadLock::InitializeMechanism(&mObserverLock);
    char processName[kProcessNameBufferSize] = {};
    mProcessName =
        TenvarDevice::ProcessNameFromPID(TenvarDevice::GetProcessID(), processName, sizeof processName)
            ? processName
            : "Unknown";
}

NotificationCenter::~NotificationCenter() {
    removeAllObservers();
    mConnectCallback = nullptr;
    mDisconnectCallback = nullptr;
    pthread_mutex_destroy(&mObserverLock);
}

void NotificationCenter::retain() {
    Socket::retain();
}
void NotificationCenter::release() {
    Socket::release();
}

int NotificationCenter::notifNameToConstant(const char* name) {
    if (!name)
        return Protocol::kProtocolNotificationNone;
    for (int constant = kFirstNotification; constant < kNotificationBound; ++constant)
        if (strcasecmp(name, kNotificationNames[constant]) == 0)
            return constant;
    return Protocol::kProtocolNotificationNone;
}

const char* NotificationCenter::notifConstantToName(int constant) {
    if (constant < kFirstNotification || constant >= kNotificationBound)
        return "";
    return kNotificationNames[constant];
}

std::vector<std::byte> NotificationCenter::IdentityPayload(Role role, int processID,
                                                           const std::string& uniqueID, const char* name) {
    std::vector<std::byte> payload(kIdentityPayloadSize);
    writeLittleEndian32(payload.data(), role);
    writeLittleEndian32(payload.data() + 4, static_cast<uint32_t>(processID));
    writePaddedText(payload.data() + 8, uniqueID.c_str());
    writePaddedText(payload.data() + 8 + kIdentityTextSize, name);
    return payload;
}

bool NotificationCenter::handleRateLimitedUserInteraction() {
    if (!mRateLimited.load(std::memory_order_acquire))
        return false;
    if (!mRateLimitReported.exchange(true))
        TN_LOG_INFO("Cannot send data since we are being rate limited\n");
    return true;
}

bool NotificationCenter::SendFrame(Protocol::Type type, int notification, const void* payload,
                                   uint32_t length) {
    if (handleRateLimitedUserInteraction())
        return false;
    return Protocol::WriteToSocket(this, payload, length, Protocol::Format::Format3, type,
                                   static_cast<Protocol::Notification>(notification),
                                   TenvarDevice::GetProcessID());
}

bool NotificationCenter::SendIdentity(Role role, const char* name) {
    if (handleRateLimitedUserInteraction())
        return false;
    auto payload = IdentityPayload(role, TenvarDevice::GetProcessID(), mUniqueID,
                                   role == kRoleUnknown ? mProcessName.c_str() : name);
    {
        tn::MutexHolder hold(&mObserverLock);
        mIdentityPayload = payload;
    }
    return SendFrame(Protocol::kProtocolTypeAck, Protocol::kProtocolNotificationNone, payload.data(),
                     static_cast<uint32_t>(payload.size()));
}

bool NotificationCenter::RegisterAsUnknown() {
    return SendIdentity(kRoleUnknown, nullptr);
}
bool NotificationCenter::RegisterAsClient(const char* sourceName) {
    return SendIdentity(kRoleClient, sourceName);
}
bool NotificationCenter::RegisterAsDevice(const char* sourceName) {
    return SendIdentity(kRoleDevice, sourceName);
}

bool NotificationCenter::AddEntry(const NotificationObserver& entry, const char* name) {
    if (entry.notification == Protocol::kProtocolNotificationNone) {
        TN_LOG_WARNING("NotificationCenter::AddObserver - unknown notification \"%s\"\n", name ? name : "");
        return false;
    }
    if (handleRateLimitedUserInteraction())
        return false;
    {
        tn::MutexHolder hold(&mObserverLock);
        mObservers.push_back(entry);
    }
    const bool sent = SendFrame(Protocol::kProtocolTypeRegister, entry.notification, nullptr, 0);
    static std::once_flag s_firstObserver;
    std::call_once(s_firstObserver,
                   [] { TnLocalNotificationPost(kTnFirstObserverAddedNotification, nullptr, nullptr); });
    return sent;
}

bool NotificationCenter::AddObserver(void* observer, const char* name, RawCallback callback,
                                     unsigned char flag) {
    return AddEntry({callback, nullptr, observer, notifNameToConstant(name), flag}, name);
}

bool NotificationCenter::AddDeserializedObserver(void* observer, const char* name,
                                                 DeserializedCallback callback, unsigned char flag) {
    return AddEntry({nullptr, callback, observer, notifNameToConstant(name), flag}, name);
}

bool NotificationCenter::RemoveObserver(void* observer, const char* name) {
    const int notification = notifNameToConstant(name);
    if (notification == Protocol::kProtocolNotificationNone) {
        TN_LOG_WARNING("NotificationCenter::RemoveObserver - unknown notification \"%s\"\n",
                       name ? name : "");
        return false;
    }
    if (handleRateLimitedUserInteraction())
        return false;
    {
        tn::MutexHolder hold(&mObserverLock);
        auto found =
            std::find_if(mObservers.begin(), mObservers.end(), [&](const NotificationObserver& entry) {
                return entry.observer == observer && entry.notification == notification;
            });
        if (found != mObservers.end())
            mObservers.erase(found);
    }
    return SendFrame(Protocol::kProtocolTypeUnregister, notification, nullptr, 0);
}

void NotificationCenter::removeAllObservers() {
    tn::MutexHolder hold(&mObserverLock);
    mObservers.clear();
}

size_t NotificationCenter::observerCount() {
    tn::MutexHolder hold(&mObserverLock);
    return mObservers.size();
}

bool NotificationCenter::PostNotification(const char* name, const void* bytes, int length) {
    return PostNotificationType(Protocol::kProtocolTypePost, name, bytes, length);
}

bool NotificationCenter::PostNotificationType(int type, const char* name, const void* bytes, int length) {
    const int notification = notifNameToConstant(name);
    if (notification == Protocol::kProtocolNotificationNone) {
        TN_LOG_WARNING("NotificationCenter::PostNotificationType - unknown notification \"%s\"\n",
                       name ? name : "");
        return false;
    }
    if (type <= 0 || type >= kTypeBound || length < 0 || (length > 0 && !bytes)) {
        TN_LOG_WARNING("NotificationCenter::PostNotificationType - refused type %d with %d bytes\n", type,
                       length);
        return false;
    }
    return SendFrame(static_cast<Protocol::Type>(type), notification, bytes, static_cast<uint32_t>(length));
}

void NotificationCenter::ResetConnectionState() {
    mRateLimited = false;
    mRateLimitReported = false;
}

bool NotificationCenter::renew() {
    // Rate limiting belongs to the connection being replaced: waiting for its end frame on the new
    // connection would refuse every send for good.
    ResetConnectionState();
    if (!reconnect())
        return false;
    std::vector<std::byte> identity;
    std::vector<NotificationObserver> observers;
    {
        tn::MutexHolder hold(&mObserverLock);
        identity = mIdentityPayload;
        observers = mObservers;
    }
    // The service knows a connection by its identity, so a new connection introduces itself again
    // before it registers.
    if (!identity.empty() && !SendFrame(Protocol::kProtocolTypeAck, Protocol::kProtocolNotificationNone,
                                        identity.data(), static_cast<uint32_t>(identity.size())))
        return false;
    for (const NotificationObserver& entry : observers)
        if (!SendFrame(Protocol::kProtocolTypeRegister, entry.notification, nullptr, 0))
            return false;
    return true;
}

void NotificationCenter::forceDisconnect() {
    {
        tn::MutexHolder hold(&mObserverLock);
        mConnectCallback = nullptr;
        mDisconnectCallback = nullptr;
        mContext = nullptr;
        mObservers.clear();
    }
    Socket::forceDisconnect();
}

void NotificationCenter::socketConnected(Socket*, bool connected) {
    if (connected) {
        // A fresh connection: bytes of an older one can never complete a frame.
        mIncoming.clear();
    }
    ConnectCallback callback;
    void* context;
    {
        tn::MutexHolder hold(&mObserverLock);
        callback = mConnectCallback;
        context = mContext;
    }
    if (callback)
        callback(this, context, connected ? 1 : 0);
}

void NotificationCenter::socketDisconnected(Socket*) {
    mIncoming.clear();
    ResetConnectionState();
    DisconnectCallback callback;
    void* context;
    {
        tn::MutexHolder hold(&mObserverLock);
        callback = mDisconnectCallback;
        context = mContext;
    }
    if (callback)
        callback(this, context);
}

void NotificationCenter::socketDataAvailable(Socket*) {
    // The recording holds exactly the bytes taken: bytes that arrive while it is being written
    // stay in the socket for the next round instead of slipping past it.
    Networking::SocketData received;
    readAll(received);
    Networking::recordReceivedBytes(received);
    mIncoming.appendData(received);
    // Create is called afresh for every frame, so a callback that runs the loop again (and takes
    // later frames itself) leaves nothing behind for this loop to trip over.
    while (auto frame = Protocol::Create(mIncoming))
        HandleFrame(*frame);
}

void NotificationCenter::HandleFrame(const Protocol& frame) {
    TN_LOG_RUNTIME("handle incoming protocol\n");
    TN_LOG_RUNTIME("   type: %s\n", Networking::protocolTypeName(frame.type()));
    TN_LOG_RUNTIME("   notif: %s\n", Networking::protocolNotificationName(frame.notification()));
    TN_LOG_RUNTIME("   dataLen: %d\n", static_cast<int>(frame.GetDataLength()));
    switch (frame.type()) {
    case Protocol::kProtocolRateLimitEnd:
        ResetConnectionState();
        TN_LOG_INFO("Rate limiting has ended\n");
        return;
    case Protocol::kProtocolRateLimitBegin:
        mRateLimited = true;
        TN_LOG_INFO("Rate limiting has begun\n");
        return;
    case Protocol::kProtocolTypePost:
        postNotifToHigherLevel(static_cast<int>(frame.notification()), frame.payload());
        return;
    default:
        // Identity and registration frames only travel towards the service.
        TN_LOG_DEBUG("NotificationCenter - dropped a %s frame from the service\n",
                     Networking::protocolTypeName(frame.type()));
        return;
    }
}

void NotificationCenter::postNotifToHigherLevel(int notification, std::span<const std::byte> payload) {
    const char* name = notifConstantToName(notification);
    std::vector<NotificationObserver> observers;
    {
        tn::MutexHolder hold(&mObserverLock);
        std::copy_if(
            mObservers.begin(), mObservers.end(), std::back_inserter(observers),
            [notification](const NotificationObserver& entry) { return entry.notification == notification; });
    }
    if (observers.empty())
        return;
    // Decoded once per frame, and only when a deserialised observer will see it.
    TnTypeRef decoded = nullptr;
    const bool decode =
        std::any_of(observers.begin(), observers.end(), [](const NotificationObserver& entry) {
            return !entry.rawCallback && entry.deserializedCallback;
        });
    if (decode) {
        TnDataRef data = TnDataCreateWithBytes(payload.data(), static_cast<uint32_t>(payload.size()));
        decoded = data ? tn::copyDecodedObjectFromPeerData(data) : nullptr;
        TnRelease(data);
    }
    const int length = static_cast<int>(payload.size());
    for (const NotificationObserver& entry : observers) {
        if (entry.rawCallback)
            entry.rawCallback(this, entry.observer, name, payload.data(), length);
        else if (entry.deserializedCallback)
            entry.deserializedCallback(this, entry.observer, name, decoded);
    }
    TnRelease(decoded);
}
