// SPDX-License-Identifier: MIT
// The device center: shared centers per address and port, the device list with arrivals, updates
// and departures, and the connection to the service with its reconnection every 5 seconds.
#include "TenvarDevice/TnDeviceCenter.h"

#include <algorithm>
#include <map>
#include <string>

#include <TenvarDevice/NotificationCenter.h>
#include <TenvarDevice/ThreadLock.h>
#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Platform.h"
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnDeviceCenterInternal.h"
#include "Shared/TnDeviceInternal.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnStringInternal.h"

namespace {

using tn::DeviceCenter;
using tn::DeviceCenterRecord;
using tn::recordOf;
using tn::Retained;

constexpr const char* kLocalAddress = "127.0.0.1";
constexpr int kLocalPort = 5454;
// While the connection is down the center tries again this often, without limit. Just after a
// connection dropped, it tries at once and then after 0.1, 0.2, 0.4 ... seconds up to that, so a
// restarted service is found again within moments.
constexpr double kReconnectSeconds = 5.0;
// After a dropped connection: the first attempt at once, the next this much later, doubling.
constexpr double kFirstQuickReconnectSeconds = 0.1;
// A connection that stayed up this long starts the quick attempts afresh; one that dropped sooner
// continues the slowing series, so a service that accepts and drops is soon asked every 5 seconds only.
constexpr double kStableConnectionSeconds = 1.0;

// Centers are keyed by address (byte order, a prefix first) and then port.
struct AddressPortPair {
    // The port comes first because the key is built as {port, address}; the comparison below still
    // looks at the address first.
    int port;
    std::string address;
    bool operator<(const AddressPortPair& other) const {
        if (address != other.address)
            return address < other.address;
        return port < other.port;
    }
};

// The map does not keep its centers alive: a center removes its own entry when destroyed. Lock order:
// this lock before any center's lock.
tn::RecursiveMutex& centerMapLock() {
    // Allocated once and never deleted, so the lock stays usable while static objects are
    // destroyed at exit. It must be recursive: TnDeviceCenterGetDistributedCenter holds it while
    // calling the lookup by address, which takes it again.
    static auto* lock = new tn::RecursiveMutex;
    return *lock;
}
std::map<AddressPortPair, TnDeviceCenterRef>& centerMap() TN_REQUIRES(centerMapLock()) {
    static auto* map = new std::map<AddressPortPair, TnDeviceCenterRef>;
    return *map;
}
// Guarded by the map lock. Unlike the map, this pointer owns a reference, which keeps the local
// center alive once it has been created.
TnDeviceCenterRef s_localCenter = nullptr;

TnRuntimeClassDefinition s_centerClass = {};

// Atomic, so the hook can be replaced while a connection event on another thread is reading it.
std::atomic<tn::DeviceCenterConnectionHook> s_connectionHook{nullptr};

// The exchange stores the new state and fetches the old one in a single step, so the hook hears of
// changes only. Setting false on a center that is already marked as not connected returns without
// a call.
void setConnected(TnDeviceCenterRef center, DeviceCenterRecord* record, bool connected) {
    if (record->connected.exchange(connected) == connected)
        return;
    if (tn::DeviceCenterConnectionHook hook = s_connectionHook.load())
        hook(center, connected);
}

TnDeviceCenterRef centerRef(void* context) {
    return static_cast<TnDeviceCenterRef>(context);
}

// Takes over one reference owned by the caller and leaves its release to the autorelease pool. An
// object that is merely borrowed has to be retained first, as the callers here do with TnRetain.
template <typename Ref> Ref autoreleased(Ref obj) {
    return tn::as<Ref>(TnAutorelease(obj));
}

// Sets up the parts that do not depend on where the center connects. The address, port, display
// name and notification center are filled in afterwards by
// TnDeviceCenterGetDistributedCenterByAddress.
void centerInit(TnTypeRef obj) {
    auto* dc = tn::as<DeviceCenter*>(obj);
    auto* record = new DeviceCenterRecord;
    record->lock.initialize();
    record->devices = TnArrayCreate();
    record->targetedResponses = TnDictionaryCreate();
    record->departedDevices = TnDictionaryCreate();
    record->observedDeviceNames = TnArrayCreate();
    char identifier[255] = {};
    (void)TenvarDevice::CreateUniqueIdentifier(identifier, sizeof identifier); // 255 bytes always fit one
    record->uniqueIdentifier = TnStringCreateWithCString(identifier);
    record->link = std::make_shared<tn::CenterLink>(tn::as<TnDeviceCenterRef>(obj));
    dc->imp = record;
}

// Tears the center down in a fixed order: first out of reach of new callers, then pending
// commands, timer and connection, and the record last, because the earlier steps still use it.
void centerTerm(TnTypeRef obj) {
    auto* dc = tn::as<DeviceCenter*>(obj);
    DeviceCenterRecord* record = dc->imp;
    if (!record)
        return;
    // Out of the map first: a callback answered below that asks for a center of this address gets a
    // new one, not this one.
    {
        // The lock covers just the removal and is dropped before the pending commands are failed,
        // so callbacks do not run under it.
        tn::MutexHolder hold(centerMapLock());
        auto& map = centerMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            // Searching by object and not by key means that an entry for the same address that
            // belongs to another center is left alone, and that a center which never got an entry
            // passes through unharmed.
            if (it->second == obj) {
                map.erase(it);
                break;
            }
        }
    }
    // Records that outlive the center now find it gone.
    record->link->clear();
    // A pending command's timer would otherwise fire into this freed center later.
    tn::deviceCenterFailPendingTargetedResponses(tn::as<TnDeviceCenterRef>(obj));
    if (record->reconnectTimer) {
        record->reconnectTimer->invalidate();
        record->reconnectTimer.reset();
    }
    if (record->notificationCenter) {
        // The notification center carries this center as a plain pointer in its callbacks, so it
        // is shut down while the record, its lock and its collections still exist.
        record->notificationCenter->forceDisconnect();
        record->notificationCenter = {};
    }
    for (TnTypeRef field :
         {static_cast<TnTypeRef>(record->devices), static_cast<TnTypeRef>(record->targetedResponses),
          static_cast<TnTypeRef>(record->departedDevices), static_cast<TnTypeRef>(record->computerName),
          static_cast<TnTypeRef>(record->uniqueIdentifier),
          static_cast<TnTypeRef>(record->observedDeviceNames), static_cast<TnTypeRef>(record->version)})
        TnRelease(field);
    // Nothing may take the center's lock from here on. Clearing imp afterwards makes a second run
    // stop at the check at the top.
    record->lock.destroy();
    delete record;
    dc->imp = nullptr;
}

// ---- Events from the notification center, on the main run loop.

void didConnect(NotificationCenter*, void* context, int connected) {
    TnDeviceCenterRef center = centerRef(context);
    DeviceCenterRecord* record = recordOf(center);
    TN_LOG_DEBUG("[TnDeviceCenter::__TnDeviceCenterDidConnect] - connected: %d\n", connected);
    if (!record)
        return;
    // A failed attempt also ends up here, with connected 0. The device list is left as it is and
    // only the next attempt is scheduled; the delay is not reset, so the waits go on growing.
    if (!connected) {
        tn::deviceCenterStartReconnectTimer(center);
        return;
    }
    // didDisconnect subtracts this time to learn how long the connection lasted. The reconnect
    // delay is deliberately left alone at this point, since a successful connect alone does not
    // show that the connection will hold.
    record->connectedSince = tn::absoluteTimeGetCurrent();
    TN_LOG_DEBUG("[TnDeviceCenter] - connected { %s, %d, %s }\n", record->address.c_str(), record->port,
                 tn::utf8String(record->computerName).c_str());
    // The hook is told before the poll goes out, so it knows of the connection before the answers
    // to that poll arrive in deviceStatusReceived.
    setConnected(center, record, true);
    // Asking for every device: the service answers from its cache with one status per device.
    auto poll =
        Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(TnConstStringCreateWithCString("poll")));
    __TnDeviceCenterSendCommand(center, poll.get());
}

void didDisconnect(NotificationCenter*, void* context) {
    TnDeviceCenterRef center = centerRef(context);
    DeviceCenterRecord* record = recordOf(center);
    if (!record)
        return;
    TN_LOG_DEBUG("[TnDeviceCenter] - disconnected { %s, %d, %s }\n", record->address.c_str(), record->port,
                 tn::utf8String(record->computerName).c_str());
    // The devices are moved to a local array under the lock, so that the departure events further
    // down can be sent without holding it, while the center's list is already empty for whoever
    // asks.
    auto departed = Retained<TnArrayRef>::adopt(TnArrayCreate());
    {
        tn::CenterLock hold(record);
        const uint32_t count = TnArrayGetCount(record->devices);
        for (uint32_t i = 0; i < count; ++i)
            TnArrayAppendValue(departed.get(), TnArrayGetValueAtIndex(record->devices, i));
        TnArrayRemoveAllValues(record->devices);
        // Departed records are forgotten along with the list. A record can therefore come back
        // only within one connection; after a reconnect each device starts with a new record.
        TnDictionaryRemoveAllObjects(record->departedDevices);
    }
    // A command waiting for an answer can no longer get one over this connection.
    tn::deviceCenterFailPendingTargetedResponses(center);
    // A connection that was up is tried again at once, and soon after (a restarted service is back
    // within moments); attempts that keep failing slow down to the usual interval.
    // One that did not stay up (a service that accepts and drops) carries on with the slowing series.
    const double upFor =
        record->connectedSince > 0 ? tn::absoluteTimeGetCurrent() - record->connectedSince : 0;
    // Zero means that no connection is up. A second disconnect without a connect in between then
    // counts as a connection that lasted 0 seconds.
    record->connectedSince = 0;
    // The first drop always starts at delay 0, however short the connection was. Later drops
    // depend on the time: with the next delay at 0.8, a connection that lasted 0.3 seconds is
    // retried after 0.8 seconds and then 1.6, while one that lasted 2 seconds is retried at once.
    if (!record->droppedBefore || upFor >= kStableConnectionSeconds)
        record->reconnectDelay = 0;
    record->droppedBefore = true;
    const uint32_t count = TnArrayGetCount(departed.get());
    for (uint32_t i = 0; i < count; ++i) {
        auto device = tn::as<TnDeviceRef>(TnArrayGetValueAtIndex(departed.get(), i));
        tn::deviceCenterSendDeviceEvent(center, device, kTnDeviceEventDeparture);
    }
    // Follows the departure events, so by the time the hook hears of the lost connection the list
    // is empty and the departures have been sent.
    setConnected(center, record, false);
    tn::deviceCenterStartReconnectTimer(center);
}

void reconnect(tn::RunLoopTimer&, void* info) {
    TnDeviceCenterRef center = centerRef(info);
    DeviceCenterRecord* record = recordOf(center);
    TN_LOG_DEBUG("ReconnectDeviceCenter %p", static_cast<void*>(center));
    if (!record)
        return;
    // This timer has fired, so it is dropped before a new one may be started. A timer held in the
    // record thus stands for an attempt that is still due.
    record->reconnectTimer.reset();
    // If the attempt cannot even be started, the next one is scheduled here. Otherwise didConnect
    // receives the outcome and schedules the next attempt if it failed.
    if (!record->notificationCenter || !record->notificationCenter->renew())
        tn::deviceCenterStartReconnectTimer(center);
}

// A departed record comes back for a device of its name unless both carry serial numbers that differ.
bool sameInstrument(TnDeviceRef departed, TnDeviceRef incoming) {
    TnStringRef before = TnDeviceGetSerialNumber(departed);
    TnStringRef now = TnDeviceGetSerialNumber(incoming);
    // A missing or empty serial number on either side counts as a match, because it cannot prove a
    // difference. Serial "A1" against none is the same instrument; "A1" against "B2" is not.
    if (!before || !now || TnStringGetLength(before) == 0 || TnStringGetLength(now) == 0)
        return true;
    return TnEqual(before, now);
}

// Turns a status record into an arrival or an update. The record is matched against the list, then
// against the departed devices of its name, and is listed as new if neither fits. The list changes
// under the center's lock; the events and the unproxy command are sent after it is released.
void deviceStatusReceived(NotificationCenter*, void* observer, const char*, TnTypeRef object) {
    TN_LOG_RUNTIME(
        "void _deviceDeserializedCallback(NotificationCenter *, void *, const char *, TnTypeRef)\n");
    TnDeviceCenterRef center = centerRef(observer);
    DeviceCenterRecord* record = recordOf(center);
    if (!record)
        return;
    auto incoming = tn::dynamicCast<TnDeviceRef>(object);
    if (!incoming) {
        TN_LOG_WARNING(
            "[TnDeviceCenter] - _deviceDeserializedCallback, the payload is not a device record\n");
        return;
    }
    tn::InternalCallScope internal;
    if (!TnDeviceGetName(incoming) && !TnDeviceGetPath(incoming)) {
        // It could never be matched: each announcement would add one more device.
        TN_LOG_WARNING(
            "[TnDeviceCenter] - _deviceDeserializedCallback, a device record without name or path\n");
        return;
    }
    TnDeviceRef listed = nullptr;
    bool arrival = false;
    {
        // Search and insertion share one hold of the lock, so no other thread can change the list
        // between finding no match and appending the device.
        tn::CenterLock hold(record);
        const uint32_t count = TnArrayGetCount(record->devices);
        for (uint32_t i = 0; i < count && !listed; ++i) {
            auto candidate = tn::as<TnDeviceRef>(TnArrayGetValueAtIndex(record->devices, i));
            // The first equal record wins and ends the loop. From then on the listed object is the
            // one that is updated and announced; the incoming record only supplies the new state.
            if (TnEqual(candidate, incoming))
                listed = candidate;
        }
        if (!listed) {
            arrival = true;
            TnStringRef name = TnDeviceGetName(incoming);
            TN_LOG_RUNTIME("[TnDeviceCenter] - _deviceDeserializedCallback, new device %s\n",
                           tn::utf8String(name).c_str());
            // Departed devices are filed by name, so a record that has only a path is not looked
            // up and is listed as a new device.
            auto returning = tn::as<TnDeviceRef>(
                name ? TnDictionaryGetObjectForKey(record->departedDevices, name) : nullptr);
            if (returning && !sameInstrument(returning, incoming))
                returning = nullptr; // another instrument of the same name: a record of its own
            if (returning) {
                // The same record object comes back, with its changes computed against its last state.
                TnRetain(returning);
                TnDictionaryRemoveObjectForKey(record->departedDevices, name);
                TnDeviceSetDistributedCenter(returning, center);
                // The state is brought up to date before the record is appended, so a snapshot of
                // the list does not show the returning device with its old state.
                __TnDeviceUpdateFromDevice(returning, incoming);
                TnArrayAppendValue(record->devices, returning);
                TnRelease(returning);
                listed = returning;
            } else {
                TnDeviceSetDistributedCenter(incoming, center);
                TnArrayAppendValue(record->devices, incoming);
                listed = incoming;
            }
            // An arriving device starts as not yet asked to unproxy, whether its record is new or
            // returning. This has to happen before the check for observed devices below.
            TnDeviceSetDidSendUnproxy(listed, 0);
        } else {
            TN_LOG_RUNTIME("[TnDeviceCenter] - _deviceDeserializedCallback, updated device %s\n",
                           tn::utf8String(TnDeviceGetName(listed)).c_str());
            __TnDeviceUpdateFromDevice(listed, incoming);
        }
        // Once the lock is released, a close or a disconnect may take the device off the list.
        // This reference keeps it valid through the event and the unproxy command, and is released
        // at the end.
        TnRetain(listed);
    }
    tn::deviceCenterSendDeviceEvent(center, listed, arrival ? kTnDeviceEventArrival : kTnDeviceEventUpdate);
    if (arrival) {
        bool observed = false;
        {
            // Read after the arrival event has been sent, so a name that became observed in the
            // meantime counts too. The lock covers the two lookups and not the command that
            // follows.
            tn::CenterLock hold(record);
            observed = record->observeAllDevices ||
                       TnArrayContainsValue(record->observedDeviceNames, TnDeviceGetName(listed));
        }
        if (observed)
            __TnDeviceSendUnproxyCommandIfNeeded(listed);
    }
    TnRelease(listed);
}

// The payload is the path of the closed device as bytes with a length, without the need for a
// terminating zero. The device is marked as closed, announced with an update, moved from the list
// to the departed devices, and then announced as departed.
void deviceCloseReceived(NotificationCenter*, void* observer, const char*, const void* bytes, int length) {
    TN_LOG_RUNTIME(
        "void _deviceCloseCallback(NotificationCenter *, void *, const char *, const void *, int)\n");
    TN_LOG_DEBUG("[TnDeviceCenter] - _deviceCloseCallback\n");
    TnDeviceCenterRef center = centerRef(observer);
    DeviceCenterRecord* record = recordOf(center);
    if (!record)
        return;
    // The length test also protects the cast below: a negative length would become a huge unsigned
    // one. An empty payload leaves the path null and ends in the warning.
    auto path = Retained<TnStringRef>::adopt(length > 0 && bytes
                                                 ? TnStringCreateWithBytes(static_cast<const uint8_t*>(bytes),
                                                                           static_cast<uint32_t>(length),
                                                                           TnStringGetDefaultEncoding())
                                                 : nullptr);
    if (!path) {
        TN_LOG_WARNING("[TnDeviceCenter] - _deviceCloseCallback, path is NULL\n");
        return;
    }
    // The lookup hands back an autoreleased reference. An own one keeps the device valid until
    // both events are sent, even after it has left the list.
    auto device = Retained<TnDeviceRef>::retain(TnDeviceCenterGetDeviceByPath(center, path.get()));
    if (!device) {
        TN_LOG_WARNING("[TnDeviceCenter] - _deviceCloseCallback, dev is NULL, path is %s, problem here!!!\n",
                       tn::utf8String(path.get()).c_str());
        return;
    }
    // Reading the closed record must not ask the service to unproxy it.
    TnDeviceSetDidSendUnproxy(device.get(), 1);
    TnDeviceSetIsProxy(device.get(), 1);
    TnDeviceSetConnected(device.get(), 0);
    TnDeviceSetAvailable(device.get(), 0);
    // Sent while the device is still listed, so observers learn that it is no longer connected or
    // available before they are told of its departure.
    tn::deviceCenterSendDeviceEvent(center, device.get(), kTnDeviceEventUpdate);
    {
        tn::CenterLock hold(record);
        // The list may have changed while the event was sent without the lock, so the position is
        // looked up afresh. The search goes by equality and UINT32_MAX means not found; the
        // pointer comparison then makes sure that an equal but different record is not removed.
        const uint32_t index = TnArrayGetIndexOfValue(record->devices, device.get());
        if (index != UINT32_MAX && TnArrayGetValueAtIndex(record->devices, index) == device.get()) {
            TnArrayRemoveValueAtIndex(record->devices, index);
            TnStringRef name = TnDeviceGetName(device.get());
            // The first record filed under a name stays. If two devices named "Scope" close one
            // after the other, the second is not kept, and a later arrival of that name is
            // compared with the first.
            if (name && !TnDictionaryGetObjectForKey(record->departedDevices, name))
                TnDictionarySetObjectForKey(record->departedDevices, device.get(), name);
        }
    }
    tn::deviceCenterSendDeviceEvent(center, device.get(), kTnDeviceEventDeparture);
    // Undoes the mark set above now that the departure has been sent, so the record can be
    // unproxied again if it returns.
    TnDeviceSetDidSendUnproxy(device.get(), 0);
}

} // namespace

namespace tn {

// Reads the atomic flag without the center's lock, so it can be called from a thread that must not
// wait. Without a record the answer is false.
bool deviceCenterIsConnected(TnDeviceCenterRef center) {
    DeviceCenterRecord* record = recordOf(center);
    return record && record->connected.load();
}

void deviceCenterSetConnectionHook(DeviceCenterConnectionHook hook) {
    // A null hook switches the notification off, since setConnected tests the pointer before
    // calling it.
    s_connectionHook.store(hook);
}

// Uses up the current delay and stores the next one. Starting from 0, successive calls wait 0,
// 0.1, 0.2, 0.4, 0.8, 1.6 and 3.2 seconds; doubling 3.2 would give 6.4, which is cut to 5.0, and
// there it stays until didDisconnect resets it.
void deviceCenterStartReconnectTimer(TnDeviceCenterRef center) {
    DeviceCenterRecord* record = recordOf(center);
    TN_LOG_DEBUG("StartReconnectTimerForCenter %p", static_cast<void*>(center));
    if (!record)
        return;
    // A center has at most one reconnect timer. An older one is cancelled first, or both would
    // fire and try to connect.
    if (record->reconnectTimer)
        record->reconnectTimer->invalidate();
    const double delay = record->reconnectDelay;
    record->reconnectDelay =
        delay <= 0 ? kFirstQuickReconnectSeconds : std::min(delay * 2, kReconnectSeconds);
    // The timer's context keeps the center alive until it fires or is invalidated.
    RunLoopContext context{center, [](void* info) -> void* { return const_cast<void*>(TnRetain(info)); },
                           [](void* info) { TnRelease(info); }};
    record->reconnectTimer = RunLoopTimer::create(absoluteTimeGetCurrent() + delay, 0, reconnect, context);
    // This is the same run loop that the notification center is given for its callbacks, so
    // attempts and connection events take turns on one loop.
    RunLoop::main()->addTimer(record->reconnectTimer, kRunLoopCommonModes);
}

} // namespace tn

extern "C" {

// Must run before the first center is created or its type asked for: both read the typeID that
// belongs to the registered class. The runtime then calls centerInit and centerTerm at the two
// ends of a center's life.
void _TnDeviceCenterInitializeClass(void) {
    s_centerClass.name = "TnDeviceCenterRef";
    s_centerClass.datSize = sizeof(DeviceCenter);
    s_centerClass.init = centerInit;
    s_centerClass.term = centerTerm;
    (void)TnRuntimeRegisterClass(&s_centerClass); // fails only on a full table, never at start-up
    (void)centerMapLock();
}

TN_EXPORT TnTypeID TnDeviceCenterGetTypeID(void) {
    return s_centerClass.typeID;
}

// Finds or creates the one center for an address and port. The map lock is held throughout, so two
// threads asking for the same pair do not create two centers. The display name is used only for a
// new center and ignored for a cached one. The result is autoreleased: a caller that wants to keep
// it must retain it.
TN_EXPORT TnDeviceCenterRef TnDeviceCenterGetDistributedCenterByAddress(const char* address, int port,
                                                                        TnStringRef displayName) {
    tn::MutexHolder holdMap(centerMapLock());
    TN_LOG_RUNTIME("[TnDeviceCenter::TnDeviceCenterGetDistributedCenterByAddress] - { %s:%d - %s }\n",
                   address ? address : "<no address>", port,
                   displayName ? tn::utf8String(displayName).c_str() : "<no name>");
    // No port to connect to: nothing to retry either.
    if (!address || port <= 0 || port > UINT16_MAX) {
        TN_LOG_ERROR(
            "[TnDeviceCenter::TnDeviceCenterGetDistributedCenterByAddress] - no center for port %d\n", port);
        return nullptr;
    }
    const AddressPortPair key{port, address};
    if (auto it = centerMap().find(key); it != centerMap().end()) {
        TN_LOG_RUNTIME(
            "[TnDeviceCenter::TnDeviceCenterGetDistributedCenterByAddress] - found cached center\n");
        return autoreleased(tn::as<TnDeviceCenterRef>(TnRetain(it->second)));
    }
    // The reference from creation is the one handed to the pool at the end. The map stores the
    // bare pointer without retaining it.
    auto center = tn::as<TnDeviceCenterRef>(TnRuntimeCreateInstanceWithTypeID(s_centerClass.typeID));
    DeviceCenterRecord* record = recordOf(center);
    if (!record)
        return nullptr;
    record->address = address;
    record->port = port;
    if (displayName)
        record->computerName = tn::as<TnStringRef>(TnCopy(displayName));
    // Entered before connecting, so a nested request for the same address on this thread finds
    // this center and does not create another.
    centerMap()[key] = center;
    {
        // Taken while the map lock is held, which is the permitted order. Other threads that take
        // the center's lock wait until its observers are in place.
        tn::CenterLock hold(record);
        TN_LOG_DEBUG(
            "[TnDeviceCenter::TnDeviceCenterGetDistributedCenterByAddress] - new NotificationCenter\n");
        // The center is passed as a plain context pointer without a retain, since a retain would
        // form a cycle with the record that owns the notification center. centerTerm must
        // therefore disconnect it.
        record->notificationCenter = Networking::Ref<NotificationCenter>::adopt(
            new NotificationCenter(tn::utf8String(record->uniqueIdentifier).c_str(), tn::RunLoop::main(),
                                   didConnect, didDisconnect, center));
        NotificationCenter* nc = record->notificationCenter.get();
        TN_LOG_DEBUG("[TnDeviceCenter::TnDeviceCenterGetDistributedCenterByAddress] - RegisterAsUnknown\n");
        nc->RegisterAsUnknown();
        TN_LOG_DEBUG(
            "[TnDeviceCenter::TnDeviceCenterGetDistributedCenterByAddress] - AddDeserializedObserver "
            "NotificationCenterDeviceStatus\n");
        // The observers are all added before connect() is called, so the answers to the poll that
        // didConnect sends already find their receivers.
        nc->AddDeserializedObserver(center, NotificationCenterDeviceStatus, deviceStatusReceived, 0);
        TN_LOG_DEBUG("[TnDeviceCenter::TnDeviceCenterGetDistributedCenterByAddress] - AddObserver "
                     "NotificationCenterDeviceClose\n");
        nc->AddObserver(center, NotificationCenterDeviceClose, deviceCloseReceived, 0);
        // The center's own response observer comes first: it matches targeted responses before any
        // application observer sees the response.
        auto own = std::make_shared<tn::ResponseObserver>();
        // The notification center gets the bare pointer of this observer. The entry in
        // responseObservers shares ownership and keeps the object alive after this block ends.
        own->center = center;
        record->responseObservers.insert(record->responseObservers.begin(), own);
        nc->AddDeserializedObserver(own.get(), NotificationCenterDeviceControlResponse,
                                    tn::deviceCenterResponseReceived, 0);
        TN_LOG_DEBUG(
            "[TnDeviceCenter::TnDeviceCenterGetDistributedCenterByAddress] - notif center connect\n");
        // If no attempt could be started, the retry is scheduled here, just as in reconnect;
        // otherwise didConnect takes over.
        if (!nc->connect(address, static_cast<uint16_t>(port)))
            tn::deviceCenterStartReconnectTimer(center);
    }
    return autoreleased(center);
}

TN_EXPORT TnDeviceCenterRef TnDeviceCenterGetDistributedCenter(void) {
    tn::MutexHolder holdMap(centerMapLock());
    if (!s_localCenter) {
        TnDeviceCenterRef center =
            TnDeviceCenterGetDistributedCenterByAddress(kLocalAddress, kLocalPort, nullptr);
        // A second reference besides the autoreleased one that goes to the caller. Without it the
        // local center could vanish when the pool drains, leaving the static pointer dangling.
        s_localCenter = tn::as<TnDeviceCenterRef>(TnRetain(center));
        return center;
    }
    return autoreleased(tn::as<TnDeviceCenterRef>(TnRetain(s_localCenter)));
}

TN_EXPORT TnStringRef TnDeviceCenterGetUniqueIdentifier(TnDeviceCenterRef center) {
    DeviceCenterRecord* record = recordOf(center);
    if (!record)
        return nullptr;
    // No lock is needed: the identifier is set in centerInit and not replaced until centerTerm
    // releases it.
    return autoreleased(tn::as<TnStringRef>(TnRetain(record->uniqueIdentifier)));
}

TN_EXPORT TnArrayRef TnDeviceCenterGetDeviceList(TnDeviceCenterRef center) {
    DeviceCenterRecord* record = recordOf(center);
    if (!record)
        return nullptr;
    // A snapshot: the main run loop changes the list while other threads may be iterating this one.
    tn::CenterLock hold(record);
    // The array is a copy, but it holds the same device records as the center's list.
    // deviceCloseReceived relies on this when it compares pointers after a lookup by path.
    return autoreleased(TnArrayCreateCopy(record->devices));
}

// Searches a snapshot, so the center's lock is not held while paths are read and compared. Case
// does not matter: "usb0" finds "USB0". Devices without a path are skipped, and the first match in
// list order is returned autoreleased.
TN_EXPORT TnDeviceRef TnDeviceCenterGetDeviceByPath(TnDeviceCenterRef center, TnStringRef path) {
    DeviceCenterRecord* record = recordOf(center);
    if (!record || !path)
        return nullptr;
    Retained<TnArrayRef> devices;
    {
        tn::CenterLock hold(record);
        devices = Retained<TnArrayRef>::adopt(TnArrayCreateCopy(record->devices));
    }
    tn::InternalCallScope internal;
    const uint32_t count = TnArrayGetCount(devices.get());
    for (uint32_t i = 0; i < count; ++i) {
        auto device = tn::as<TnDeviceRef>(TnArrayGetValueAtIndex(devices.get(), i));
        TnStringRef devicePath = TnDeviceGetPath(device);
        if (devicePath && TnStringCompare(devicePath, path, kTnStringCompareCaseInsensitive) == 0)
            return autoreleased(tn::as<TnDeviceRef>(TnRetain(device)));
    }
    return nullptr;
}

// The caller owns the returned array and must release it. No match gives an empty array; null
// means that the center has no record. Names are compared with TnEqual and not with the
// case-insensitive comparison used for paths.
TN_EXPORT TnArrayRef TnDeviceCenterCopyDevicesWithName(TnDeviceCenterRef center, TnStringRef name) {
    DeviceCenterRecord* record = recordOf(center);
    if (!record)
        return nullptr;
    TnArrayRef result = TnArrayCreate();
    tn::InternalCallScope internal;
    tn::CenterLock hold(record);
    const uint32_t count = TnArrayGetCount(record->devices);
    for (uint32_t i = 0; i < count; ++i) {
        auto device = tn::as<TnDeviceRef>(TnArrayGetValueAtIndex(record->devices, i));
        if (TnEqual(TnDeviceGetName(device), name))
            TnArrayAppendValue(result, device);
    }
    return result;
}

// If several devices share the name, the one that comes first in the list is returned.
TN_EXPORT TnDeviceRef TnDeviceCenterGetDeviceByName(TnDeviceCenterRef center, TnStringRef name) {
    auto devices = Retained<TnArrayRef>::adopt(TnDeviceCenterCopyDevicesWithName(center, name));
    if (!devices || TnArrayGetCount(devices.get()) == 0)
        return nullptr;
    return tn::as<TnDeviceRef>(TnArrayGetValueAtIndex(devices.get(), 0));
}

// Acts on remote connections only: a center whose notification center is local keeps its
// connection, and the call does nothing.
TN_EXPORT void TnDeviceCenterForceDisconnect(TnDeviceCenterRef center) {
    DeviceCenterRecord* record = recordOf(center);
    if (record && record->notificationCenter && !record->notificationCenter->isLocal())
        record->notificationCenter->disconnect();
}

TN_EXPORT void TnDeviceCenterRegisterSourceName(TnDeviceCenterRef center, TnStringRef name) {
    DeviceCenterRecord* record = recordOf(center);
    TN_LOG_DEBUG("[TnDeviceCenter] - TnDeviceCenterRegisterSourceName %s\n", tn::utf8String(name).c_str());
    // The temporary string lives until the call returns, so the character pointer is valid just
    // that long. Without a notification center the name is dropped and not remembered for later.
    if (record && record->notificationCenter)
        record->notificationCenter->RegisterAsClient(tn::utf8String(name).c_str());
}

TN_EXPORT void TnDeviceRegisterSource(TnDeviceCenterRef center, TnStringRef name) {
    TN_LOG_DEBUG("[TnDeviceCenter] - TnDeviceRegisterSource %s\n", tn::utf8String(name).c_str());
    TnDeviceCenterRegisterSourceName(center, name);
}

// Differs from TnDeviceCenterRegisterSourceName only in the role: the process is registered as a
// device and not as a client.
TN_EXPORT void TnDeviceCenterRegisterSourceNameAsServer(TnDeviceCenterRef center, TnStringRef name) {
    DeviceCenterRecord* record = recordOf(center);
    TN_LOG_DEBUG("[TnDeviceCenter] - TnDeviceCenterRegisterSourceNameAsServer %s\n",
                 tn::utf8String(name).c_str());
    if (record && record->notificationCenter)
        record->notificationCenter->RegisterAsDevice(tn::utf8String(name).c_str());
}

TN_EXPORT TnStringRef TnDeviceCenterGetSourceName(TnDeviceCenterRef center) {
    DeviceCenterRecord* record = recordOf(center);
    if (!record || !record->notificationCenter)
        return nullptr;
    // The name is read from the notification center at each call and returned as a new
    // autoreleased string, so a string obtained earlier does not follow a later registration.
    return autoreleased(TnStringCreateWithCString(record->notificationCenter->processName().c_str()));
}

} // extern "C"
