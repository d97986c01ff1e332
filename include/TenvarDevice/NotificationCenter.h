// SPDX-License-Identifier: MIT
// NotificationCenter: one connection to the device service, seen as a channel of named notifications.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <pthread.h>
#include <string>
#include <vector>

#include <TenvarDevice/Protocol.h>
#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/Socket.h>
#include <TenvarDevice/ThreadLock.h>
#include <TenvarDevice/TnBase.h>

// The notification names; matching a name to its protocol constant ignores case.
TN_EXPORT extern const char* const NotificationCenterDeviceControl;         // "DeviceControl", 1
TN_EXPORT extern const char* const NotificationCenterDeviceStatus;          // "DeviceStatus", 2
TN_EXPORT extern const char* const NotificationCenterSystemMessage;         // "TnOSMessage", 3
TN_EXPORT extern const char* const NotificationCenterDeviceControlResponse; // "DeviceControlResponse", 4
TN_EXPORT extern const char* const NotificationCenterDeviceClose;           // "DeviceClose", 5

// Local code registers observers for notification names and the center tells the service (one
// Register frame per observer); Post frames for a name reach its observers with the raw payload or
// the object decoded from it. The center also identifies the process, obeys the service's rate
// limiting, replays registrations after a reconnection and can record every received byte.
//
// Threads: deliveries and connection callbacks run on the center's run loop; sending operations and
// observer changes may come from any thread. The observer lock is never held while callbacks run.
class TN_EXPORT NotificationCenter : public Networking::Socket {
  public:
    using RawCallback = void (*)(NotificationCenter* center, void* observer, const char* name,
                                 const void* bytes, int length);
    // object is borrowed for the call (none when the payload does not decode); retain it to keep it.
    using DeserializedCallback = void (*)(NotificationCenter* center, void* observer, const char* name,
                                          TnTypeRef object);
    using ConnectCallback = void (*)(NotificationCenter* center, void* context, int connected);
    using DisconnectCallback = void (*)(NotificationCenter* center, void* context);

    // One registration, in registration order; duplicates allowed.
    struct NotificationObserver {
        RawCallback rawCallback;
        DeserializedCallback deserializedCallback;
        void* observer;
        int notification;
        // Kept with the entry for the registrant; the center never reads it.
        unsigned char flag;
    };

    // The identity payload: role, pid, unique identifier and name (Networking::encodeIdentity).
    using Role = Networking::IdentityRole;
    static constexpr Role kRoleUnknown = Role::Unknown;
    static constexpr Role kRoleClient = Role::Client;
    static constexpr Role kRoleDevice = Role::Device;
    static constexpr size_t kIdentityTextSize = Networking::Protocol::kIdentityTextSize;
    static constexpr size_t kIdentityPayloadSize = Networking::Protocol::kIdentityPayloadSize;

    // Not yet connected: connect() it. name is the unique identifier sent in the identity frame.
    NotificationCenter(const char* name, std::shared_ptr<tn::RunLoop> runLoop,
                       ConnectCallback connectCallback, DisconnectCallback disconnectCallback, void* context);

    // Send the identity frame (kept, and sent again by renew).
    bool RegisterAsUnknown();
    bool RegisterAsClient(const char* sourceName);
    bool RegisterAsDevice(const char* sourceName);

    // Append an entry and send its Register frame. False (nothing added or sent) for an unknown name
    // or while rate limited.
    bool AddObserver(void* observer, const char* name, RawCallback callback, unsigned char flag);
    bool AddDeserializedObserver(void* observer, const char* name, DeserializedCallback callback,
                                 unsigned char flag);
    // Removes the first entry of the observer for the name and always sends an Unregister frame.
    bool RemoveObserver(void* observer, const char* name);
    // Empties the list without telling the service.
    void removeAllObservers();

    bool PostNotification(const char* name, const void* bytes, int length);
    bool PostNotificationType(int type, const char* name, const void* bytes, int length);

    // Reconnects, then sends the identity frame again and one Register frame per entry, in list order.
    // A new connection starts without rate limiting.
    bool renew();
    // Clears the callbacks and the context, empties the list and closes at once (no event follows).
    void forceDisconnect() override;
    // The rate-limit check alone: true while rate limited (the refusal is logged once per period).
    bool handleRateLimitedUserInteraction();
    bool isRateLimited() const { return mRateLimited.load(std::memory_order_acquire); }
    const std::string& getUniqueID() const { return mUniqueID; }
    // This process's name as the center reports it ("Unknown" when it cannot be found).
    const std::string& processName() const { return mProcessName; }
    size_t observerCount();

    // Unknown names map to 0; 0 and unknown constants to the empty name.
    static int notifNameToConstant(const char* name);
    static const char* notifConstantToName(int constant);
    // The identity payload for a role, as sent on the wire.
    static std::vector<std::byte> IdentityPayload(Role role, int processID, const std::string& uniqueID,
                                                  const char* name);

    void retain() override;
    void release() override;

    void socketConnected(Socket* socket, bool connected) override;
    void socketDisconnected(Socket* socket) override;
    void socketDataAvailable(Socket* socket) override;

  protected:
    ~NotificationCenter() override;

  private:
    bool SendIdentity(Role role, const char* name);
    bool AddEntry(const NotificationObserver& entry, const char* name);
    // The rate-limit check and the frame, for every sending operation.
    bool SendFrame(Networking::Protocol::Type type, int notification, const void* payload, uint32_t length);
    void HandleFrame(const Networking::Protocol::Header& header, std::span<const std::byte> payload);
    void postNotifToHigherLevel(int notification, std::span<const std::byte> payload);
    void ResetConnectionState();

    // Guards the observer list, the callbacks, the context and the last identity payload.
    tn::PlainRecursiveMutex mObserverLock;
    std::vector<NotificationObserver> mObservers TN_GUARDED_BY(mObserverLock);
    // A received frame's block is kept for the next arrivals up to this size; larger ones go.
    static constexpr size_t kKeptBlockSize = 1 << 20;
    // Run-loop thread only: received bytes waiting to form complete frames.
    Networking::SocketData mIncoming;
    ConnectCallback mConnectCallback TN_GUARDED_BY(mObserverLock);
    DisconnectCallback mDisconnectCallback TN_GUARDED_BY(mObserverLock);
    void* mContext TN_GUARDED_BY(mObserverLock);
    const std::string mUniqueID;
    // Set and cleared by the service's frames on the run loop, read by senders on any thread.
    std::atomic<bool> mRateLimited{false};
    std::atomic<bool> mRateLimitReported{false};
    std::string mProcessName = "unknown";
    std::vector<std::byte> mIdentityPayload;
};
