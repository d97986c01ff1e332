// SPDX-License-Identifier: MIT
// The device center's private record, its observer objects and what its parts share.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

#include <TenvarDevice/Locks.h>
#include <TenvarDevice/NotificationCenter.h>
#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/ThreadLock.h>
#include <TenvarDevice/ThreadSafety.h>
#include <TenvarDevice/TnDeviceCenter.h>
#include "Shared/TnCast.h"
#include "Shared/TnRuntimeInternal.h"

// The device center's internal senders, also used by the device records.
extern "C" {
void __TnDeviceCenterSendCommand(TnDeviceCenterRef center, TnDeviceCommandRef command);
void __TnDeviceCenterSendTargetedCommand(TnDeviceCenterRef center, TnDeviceCommandRef command, void* target,
                                         TnDeviceCommandResponseCallback callback, double timeout);
void __TnDeviceCenterSendCommandResponse(TnDeviceCenterRef center, TnDeviceCommandResponseRef response);
void __TnDeviceCenterSendDevice(TnDeviceCenterRef center, TnDeviceRef device);
void __TnDeviceCenterSendDeviceClose(TnDeviceCenterRef center, TnDeviceRef device);
void __TnDeviceCenterSendSystemMessage(TnDeviceCenterRef center, TnDeviceMessageRef message);
// Gives the command a new receipt before it is sent again (defined with the commands).
void __TnDeviceCommandRenewReceipt(TnDeviceCommandRef command);
}

namespace tn {

// A weak handle on a center, for what may outlive it: device records an application keeps and
// targeted responses. The center clears it first thing when it is destroyed, so a holder finds the
// center gone instead of reading freed memory. Any thread; guarded by m_lock.
class CenterLink {
  public:
    explicit CenterLink(TnDeviceCenterRef center) : m_center(center) {}
    CenterLink(const CenterLink&) = delete;
    CenterLink& operator=(const CenterLink&) = delete;

    // +0: the center while it lives, else null.
    TnDeviceCenterRef get() const {
        tn::MutexLocker hold(m_lock);
        return m_center;
    }
    void clear() {
        tn::MutexLocker hold(m_lock);
        m_center = nullptr;
    }

  private:
    mutable Mutex m_lock;
    TnDeviceCenterRef m_center TN_GUARDED_BY(m_lock);
};

// A removed observer is marked dead, never freed at once: a delivery under way may still hold it.
struct DeadItem {
    virtual ~DeadItem() = default;
    bool dead = false;
};

struct DeviceObserver : DeadItem {
    void* observer = nullptr;
    std::string deviceName; // empty: every device
    TnDeviceCenterDeviceObserverCallback callback = nullptr;
    TnDeviceCenterDeviceListUpdateCallbackPtr listUpdateCallback = nullptr;
    TnDeviceCenterDeviceUpdateCallbackPtr deviceUpdateCallback = nullptr;
};

struct CommandObserver : DeadItem {
    void* observer = nullptr;
    std::string deviceName;
    TnDeviceCenterCommandCallback callback = nullptr;
    TnDeviceCenterControlCallbackPtr controlCallback = nullptr;
    TnDeviceCenterRef center = nullptr; // the center the commands arrive on
};

struct ResponseObserver : DeadItem {
    void* observer = nullptr;
    std::string deviceName;
    TnDeviceCenterCommandResponseCallback callback = nullptr;
    TnDeviceCenterRef center = nullptr; // an observer without it is ignored
    TnDeviceCenterControlResponseCallbackPtr controlCallback = nullptr;
};

struct SystemMessageObserver : DeadItem {
    void* observer = nullptr;
    std::string deviceName; // always empty: messages are for every observer
    TnDeviceCenterSystemMessageObserverCallback callback = nullptr;
    TnDeviceCenterSystemMessageCallbackPtr controlCallback = nullptr;
};

struct DeviceCenterRecord {
    TnArrayRef devices = nullptr;
    tn::PlainRecursiveMutex lock;
    std::vector<std::shared_ptr<DeviceObserver>> deviceObservers TN_GUARDED_BY(lock);
    std::vector<std::shared_ptr<CommandObserver>> commandObservers TN_GUARDED_BY(lock);
    std::vector<std::shared_ptr<ResponseObserver>> responseObservers TN_GUARDED_BY(lock);
    std::vector<std::shared_ptr<SystemMessageObserver>> systemMessageObservers TN_GUARDED_BY(lock);
    TnDictionaryRef targetedResponses = nullptr; // receipt -> targeted response
    TnStringRef computerName = nullptr;
    Networking::Ref<NotificationCenter> notificationCenter; // the center's connection, owned
    TnStringRef uniqueIdentifier = nullptr;
    TnDictionaryRef departedDevices = nullptr; // device name -> record of a closed device
    bool observeAllDevices = false;
    TnArrayRef observedDeviceNames = nullptr;
    int port = 0;
    std::string address;
    TnStringRef version = nullptr;
    std::shared_ptr<RunLoopTimer> reconnectTimer;
    std::atomic<bool> connected{false}; // written on the main run loop, read anywhere
    // Cleared when the center is destroyed; shared with the records that outlive it.
    std::shared_ptr<CenterLink> link;
    // Seconds until the next reconnection attempt: 5, except after a dropped connection (at once,
    // then doubling from 0.1 back to 5). Main run loop.
    double reconnectDelay = 5.0;
    double connectedSince = 0; // absolute time of the last connection, 0 while down
    bool droppedBefore = false;
};

struct DeviceCenter {
    TnRuntimeBase base;
    DeviceCenterRecord* imp;
};

inline DeviceCenter* asDeviceCenter(TnTypeRef obj) {
    auto* center = tn::dynamicCast<DeviceCenter*>(obj, TypeID::DeviceCenter);
    return center && center->imp ? center : nullptr;
}

// The private record of a live center, or null.
inline DeviceCenterRecord* recordOf(TnDeviceCenterRef center) {
    DeviceCenter* dc = asDeviceCenter(center);
    return dc ? dc->imp : nullptr;
}

// Holds the center's lock for a scope.
class TN_SCOPED_CAPABILITY CenterLock {
  public:
    explicit CenterLock(DeviceCenterRecord* record) TN_ACQUIRE(record->lock) : m_record(record) {
        m_record->lock.lock();
    }
    ~CenterLock() TN_RELEASE() { m_record->lock.unlock(); }
    CenterLock(const CenterLock&) = delete;
    CenterLock& operator=(const CenterLock&) = delete;

  private:
    DeviceCenterRecord* m_record;
};

// Shared between the parts of the device center.
// Deliveries from the notification center, on the main run loop.
void deviceCenterResponseReceived(NotificationCenter*, void* observer, const char* name, TnTypeRef object);
void deviceCenterSendDeviceEvent(TnDeviceCenterRef center, TnDeviceRef device, TnDeviceEventType event);
void deviceCenterStartReconnectTimer(TnDeviceCenterRef center);
// +1: the object encoded in the second binary format.
TnDataRef deviceCenterCopyEncodedData(TnTypeRef object);
void deviceCenterPost(TnDeviceCenterRef center, const char* notification, TnTypeRef object);
// Matches a response to its pending targeted command and calls that command's callback.
void deviceCenterMatchTargetedResponse(TnDeviceCenterRef center, TnDeviceCommandResponseRef response);
// Answers every pending targeted command with the local -1024 response (the connection dropped, or
// the center is being destroyed).
void deviceCenterFailPendingTargetedResponses(TnDeviceCenterRef center);
// The center's weak handle; null for anything but a live center.
std::shared_ptr<CenterLink> deviceCenterLink(TnDeviceCenterRef center);
// Answers a command that cannot be sent (its device's center is gone) with the local -1024 response.
void deviceCenterAnswerUnsent(TnDeviceCommandRef command, void* target,
                              TnDeviceCommandResponseCallback callback);
// Which center a received command came from, kept on the command (and its copies, such as the one
// a response holds) so that the driver's answer goes back the same way. +0; null once that center
// is gone or for a command made locally.
void deviceCommandSetOrigin(TnDeviceCommandRef command, TnDeviceCenterRef center);
TnDeviceCenterRef deviceCommandOrigin(TnDeviceCommandRef command);

// Whether the center's connection is up (any thread), and the one hook told of every change, on the
// main run loop: the binding layer's connection closures.
bool deviceCenterIsConnected(TnDeviceCenterRef center);
using DeviceCenterConnectionHook = void (*)(TnDeviceCenterRef center, bool connected);
void deviceCenterSetConnectionHook(DeviceCenterConnectionHook hook);

} // namespace tn
