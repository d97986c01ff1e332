// SPDX-License-Identifier: MIT
// NotificationCenter: identity, registrations, posting, rate limiting and delivery of received frames.
#include "TenvarDevice/NotificationCenter.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <strings.h>

#include <TenvarDevice/ThreadLock.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnLocalNotification.h>
#include <TenvarDevice/TnRuntime.h>
#include "Shared/Platform.h"
#include "Shared/TnCoderInternal.h"
#include "Shared/TnLogInternal.h"
#include "WindowsTCP/ReceivedBytesRecording.h"

// Exchanges notifications with a service over a Socket. Outgoing calls turn a name into a protocol
// constant and leave through SendFrame, which refuses them while the service is rate limiting.
// Incoming bytes collect in mIncoming, are cut into frames by socketDataAvailable, sorted by
// HandleFrame and delivered to matching observers by postNotifToHigherLevel. mObserverLock guards
// the observers, the connection callbacks and the stored identity; callbacks run on copies,
// outside the lock. renew() uses the stored identity and observers to restore the service's view
// after a reconnect.
const char* const NotificationCenterDeviceControl = "DeviceControl";
const char* const NotificationCenterDeviceStatus = "DeviceStatus";
const char* const NotificationCenterSystemMessage = "TnOSMessage";
const char* const NotificationCenterDeviceControlResponse = "DeviceControlResponse";
const char* const NotificationCenterDeviceClose = "DeviceClose";

using Networking::Protocol;

namespace {

// The process-name buffer handed to the process table lookup.
constexpr size_t kProcessNameBufferSize = 1024;
// Constants from here up to, but not including, kNotificationBound index kNotificationNames
// without a further check, so a notification added to the protocol needs its entry in that table,
// at the matching position.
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

} // namespace

NotificationCenter::NotificationCenter(const char* name, std::shared_ptr<tn::RunLoop> runLoop,
                                       ConnectCallback connectCallback, DisconnectCallback disconnectCallback,
                                       void* context)
    : Socket(std::move(runLoop)), mConnectCallback(connectCallback), mDisconnectCallback(disconnectCallback),
      mContext(context), mUniqueID(name ? name : "") {
    // The lock has to be ready before the first observer or identity call, since those take it at
    // once.
    mObserverLock.initialize();
    char processName[kProcessNameBufferSize] = {};
    // SendIdentity sends this name for the unknown role; a failed lookup still leaves a printable
    // one.
    mProcessName =
        TenvarDevice::ProcessNameFromPID(TenvarDevice::GetProcessID(), processName, sizeof processName)
            ? processName
            : "Unknown";
}

NotificationCenter::~NotificationCenter() {
    // This takes mObserverLock, so the lock is destroyed last.
    removeAllObservers();
    mConnectCallback = nullptr;
    mDisconnectCallback = nullptr;
    mObserverLock.destroy();
}

void NotificationCenter::retain() {
    Socket::retain();
}
void NotificationCenter::release() {
    Socket::release();
}

// Matching ignores case, so "devicecontrol" finds DeviceControl. A null name and an unknown one
// both give kProtocolNotificationNone, which the callers treat as a refusal.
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
    return Networking::encodeIdentity({role, static_cast<uint32_t>(processID), uniqueID, name ? name : ""});
}

// True tells the caller to give up: the frame is dropped, not queued for later.
bool NotificationCenter::handleRateLimitedUserInteraction() {
    if (!mRateLimited.load(std::memory_order_acquire))
        return false;
    // The exchange lets one caller log per limited period, even when several threads are refused
    // together; ResetConnectionState arms the message again.
    if (!mRateLimitReported.exchange(true))
        TN_LOG_INFO("Cannot send data since we are being rate limited\n");
    return true;
}

bool NotificationCenter::SendFrame(Protocol::Type type, int notification, const void* payload,
                                   uint32_t length) {
    // Callers that change state test this first themselves. The test here also covers a limit that
    // began in between, and the frames renew() sends.
    if (handleRateLimitedUserInteraction())
        return false;
    return Protocol::WriteToSocket(this, payload, length, Protocol::Format::Format3, type,
                                   static_cast<Protocol::Notification>(notification),
                                   TenvarDevice::GetProcessID());
}

// For kRoleUnknown the name argument is ignored and the process name is sent.
bool NotificationCenter::SendIdentity(Role role, const char* name) {
    if (handleRateLimitedUserInteraction())
        return false;
    auto payload = IdentityPayload(role, TenvarDevice::GetProcessID(), mUniqueID,
                                   role == kRoleUnknown ? mProcessName.c_str() : name);
    {
        tn::MutexHolder hold(mObserverLock);
        // Stored before sending, so renew() can introduce the connection again even if this send
        // fails. While rate limited the method returns earlier and the previous identity stays.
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

// Shared path of both kinds of observer. Entries are not checked for duplicates: adding the same
// observer twice stores two entries and delivers each matching frame twice.
bool NotificationCenter::AddEntry(const NotificationObserver& entry, const char* name) {
    if (entry.notification == Protocol::kProtocolNotificationNone) {
        TN_LOG_WARNING("NotificationCenter::AddObserver - unknown notification \"%s\"\n", name ? name : "");
        return false;
    }
    if (handleRateLimitedUserInteraction())
        return false;
    {
        tn::MutexHolder hold(mObserverLock);
        // Stored before the register frame goes out, so a notification that arrives right after it
        // finds its observer. If the send fails the entry stays, and renew() registers it again.
        mObservers.push_back(entry);
    }
    const bool sent = SendFrame(Protocol::kProtocolTypeRegister, entry.notification, nullptr, 0);
    static std::once_flag s_firstObserver;
    // The flag is static, so this local notification is posted once per process, not once per
    // center, and also when the register frame could not be sent.
    std::call_once(s_firstObserver,
                   [] { TnLocalNotificationPost(kTnFirstObserverAddedNotification, nullptr, nullptr); });
    return sent;
}

bool NotificationCenter::AddObserver(void* observer, const char* name, RawCallback callback,
                                     unsigned char flag) {
    // One of the two callback slots stays null; delivery uses that to tell raw observers from
    // deserialised ones.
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
        tn::MutexHolder hold(mObserverLock);
        auto found =
            std::find_if(mObservers.begin(), mObservers.end(), [&](const NotificationObserver& entry) {
                // The callback and the flag are not compared, so raw and deserialised entries
                // match alike. The first match in order of registration goes; a second identical
                // entry stays.
                return entry.observer == observer && entry.notification == notification;
            });
        if (found != mObservers.end())
            mObservers.erase(found);
    }
    // The result tells whether the frame was sent, not whether an entry was found.
    return SendFrame(Protocol::kProtocolTypeUnregister, notification, nullptr, 0);
}

// Clears the local list without sending unregister frames.
void NotificationCenter::removeAllObservers() {
    tn::MutexHolder hold(mObserverLock);
    mObservers.clear();
}

size_t NotificationCenter::observerCount() {
    tn::MutexHolder hold(mObserverLock);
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
    // A null pointer is accepted with length 0, for a notification without payload. Negative
    // lengths have to stop here, because the cast below would turn -1 into 4294967295.
    if (type <= 0 || type >= kTypeBound || length < 0 || (length > 0 && !bytes)) {
        TN_LOG_WARNING("NotificationCenter::PostNotificationType - refused type %d with %d bytes\n", type,
                       length);
        return false;
    }
    return SendFrame(static_cast<Protocol::Type>(type), notification, bytes, static_cast<uint32_t>(length));
}

// Clears both flags together: sending is allowed again, and the next limited period gets its own
// log line.
void NotificationCenter::ResetConnectionState() {
    mRateLimited = false;
    mRateLimitReported = false;
}

// Reconnects, then repeats the identity and one register frame per stored observer, in that order.
// It stops at the first failure: if the second of three registrations fails, the third is not
// sent, although the connection is up.
bool NotificationCenter::renew() {
    // Rate limiting belongs to the connection being replaced: waiting for its end frame on the new
    // connection would refuse every send for good.
    ResetConnectionState();
    if (!reconnect())
        return false;
    std::vector<std::byte> identity;
    std::vector<NotificationObserver> observers;
    {
        // Copied so that mObserverLock is not held while frames are written.
        tn::MutexHolder hold(mObserverLock);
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
        // The callbacks are cleared before the socket closes, so socketDisconnected finds none to
        // call for this disconnect. The stored identity is kept, but with the observers gone a
        // later renew() has nothing to register.
        tn::MutexHolder hold(mObserverLock);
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
        // Callback and context are copied as a pair and called after the lock is released, so the
        // callback can add observers or disconnect without meeting a held mObserverLock.
        tn::MutexHolder hold(mObserverLock);
        callback = mConnectCallback;
        context = mContext;
    }
    if (callback)
        callback(this, context, connected ? 1 : 0);
}

void NotificationCenter::socketDisconnected(Socket*) {
    // A partial frame cannot be completed by another connection, and a limit left standing would
    // block sending on the next one.
    mIncoming.clear();
    ResetConnectionState();
    DisconnectCallback callback;
    void* context;
    {
        tn::MutexHolder hold(mObserverLock);
        callback = mDisconnectCallback;
        context = mContext;
    }
    if (callback)
        callback(this, context);
}

void NotificationCenter::socketDataAvailable(Socket*) {
    // The recording holds exactly the bytes taken: bytes that arrive while it is being written
    // stay in the socket for the next round instead of slipping past it. Into an empty buffer (the
    // usual case: every complete frame was taken) the socket hands over its own block.
    const size_t held = mIncoming.length();
    // The new bytes follow those already held: with 10 held and 50 read, the recording gets bytes
    // 10 to 59 and the leftover is not recorded twice.
    readAll(mIncoming);
    Networking::recordReceivedBytes(mIncoming.span().subspan(held));
    // Each frame leaves mIncoming before it is handled, so a callback that runs the loop again (and
    // takes later frames itself) leaves nothing behind for this loop to trip over.
    for (;;) {
        const Networking::FrameScan scan = Networking::scanFrame(mIncoming.span());
        // A partial frame stays in mIncoming and is scanned again with the next arrival.
        if (scan.status == Networking::FrameScanStatus::Incomplete)
            return;
        if (scan.status == Networking::FrameScanStatus::Malformed) {
            // Peers rely on resynchronising at the next arrival, so everything received so far goes.
            mIncoming.clear();
            return;
        }
        // totalLength counts the header too. With 100 bytes held and a frame of 40, 40 are copied
        // out and 60 remain for the next round.
        const size_t length = scan.header.totalLength;
        Networking::SocketData frame;
        if (length == mIncoming.length()) {
            // The frame is all there is (a large answer arrives alone): it changes hands uncopied.
            frame.swap(mIncoming);
        } else {
            if (!frame.appendData(mIncoming.readOnlyBytes(), length))
                return; // out of memory: the frame stays in place for the next arrival
            mIncoming.removeFirstBytes(length);
        }
        // The payload is a view into the local frame and ends with this round, so an observer that
        // needs the bytes later has to copy them.
        HandleFrame(scan.header, frame.span().subspan(Networking::frameHeaderSize(scan.header.format),
                                                      Networking::framePayloadLength(
                                                          scan.header.format, scan.header.totalLength)));
        // Its block serves the next arrivals, unless a nested run of the loop has bytes there by now.
        if (mIncoming.length() == 0 && frame.capacity() <= kKeptBlockSize) {
            frame.clear();
            mIncoming.swap(frame);
        }
    }
}

void NotificationCenter::HandleFrame(const Protocol::Header& header, std::span<const std::byte> payload) {
    TN_LOG_RUNTIME("handle incoming protocol\n");
    TN_LOG_RUNTIME("   type: %s\n", Networking::protocolTypeName(header.type));
    TN_LOG_RUNTIME("   notif: %s\n", Networking::protocolNotificationName(header.notification));
    TN_LOG_RUNTIME("   dataLen: %d\n", static_cast<int>(payload.size()));
    switch (header.type) {
    case Protocol::kProtocolRateLimitEnd:
        ResetConnectionState();
        TN_LOG_INFO("Rate limiting has ended\n");
        return;
    case Protocol::kProtocolRateLimitBegin:
        // From here SendFrame refuses until the end frame arrives or the connection is renewed or
        // lost.
        mRateLimited = true;
        TN_LOG_INFO("Rate limiting has begun\n");
        return;
    case Protocol::kProtocolTypePost:
        postNotifToHigherLevel(static_cast<int>(header.notification), payload);
        return;
    default:
        // Identity and registration frames only travel towards the service.
        TN_LOG_DEBUG("NotificationCenter - dropped a %s frame from the service\n",
                     Networking::protocolTypeName(header.type));
        return;
    }
}

// Works on a snapshot in order of registration. Observers added by a callback miss this frame,
// while one removed by an earlier callback is still called for it, so the object behind it has to
// outlive the delivery.
void NotificationCenter::postNotifToHigherLevel(int notification, std::span<const std::byte> payload) {
    const char* name = notifConstantToName(notification);
    std::vector<NotificationObserver> observers;
    {
        tn::MutexHolder hold(mObserverLock);
        std::copy_if(
            mObservers.begin(), mObservers.end(), std::back_inserter(observers),
            [notification](const NotificationObserver& entry) { return entry.notification == notification; });
    }
    // This also ends frames whose constant has no name, because AddEntry stores no entry for one.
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
        // If decoding fails the deserialised observers are still called, with null as the object.
        decoded = data ? tn::copyDecodedObjectFromPeerData(data) : nullptr;
        TnRelease(data);
    }
    const int length = static_cast<int>(payload.size());
    // Two raw observers and one deserialised give three calls and one decode. The decoded object
    // is shared and released after the loop, so an observer that keeps it has to retain it.
    for (const NotificationObserver& entry : observers) {
        if (entry.rawCallback)
            entry.rawCallback(this, entry.observer, name, payload.data(), length);
        else if (entry.deserializedCallback)
            entry.deserializedCallback(this, entry.observer, name, decoded);
    }
    TnRelease(decoded);
}
