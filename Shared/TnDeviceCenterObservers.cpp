// SPDX-License-Identifier: MIT
// Device-center observers: registration, dead-marking removal and delivery of device events,
// commands, responses and system messages.
#include <algorithm>

#include <TenvarDevice/NotificationCenter.h>
#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCenter.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnString.h>
#include "Shared/AutoreleasePool.h"
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnCoderInternal.h"
#include "Shared/TnDeviceCenterInternal.h"
#include "Shared/TnDeviceInternal.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnStringInternal.h"

namespace {

using tn::DeviceCenterRecord;
using tn::recordOf;
using tn::Retained;

// Gives the log lines a readable event type. The results are string literals, so a caller can pass
// them straight to a %s and has nothing to free. A value outside the four named cases comes out as
// "Unknown" instead of failing.
const char* eventName(TnDeviceEventType event) {
    switch (event) {
    case kTnDeviceEventNone:
        return "None";
    case kTnDeviceEventArrival:
        return "Arrival";
    case kTnDeviceEventDeparture:
        return "Departure";
    case kTnDeviceEventUpdate:
        return "Update";
    default:
        return "Unknown";
    }
}

// A filter matches when it is empty or equals the device name byte for byte.
bool filterMatches(const std::string& filter, const std::string& name) {
    // A filter "cam" accepts the name "cam" but not "cam2" or "Cam". An empty filter accepts every
    // name, the empty one included.
    return filter.empty() || filter == name;
}

// An empty filter, a command without a device name, or an equal name: the command is for the observer.
bool addressedTo(const std::string& filter, TnStringRef deviceName) {
    // The conversion to UTF-8 is reached only when both sides are present, so a missing name never
    // gets compared. A filter "cam" therefore accepts a command naming "cam" and one naming no
    // device, but not one naming "mic".
    return filter.empty() || !deviceName || filter == tn::utf8String(deviceName);
}

// Delivers one event to one observer, for both the replay at registration and the live events.
// Each registration function below sets exactly one of the three callbacks, so an entry gets at
// most one call per event. The name is passed in so that a caller with many observers reads it
// from the device once.
void sendDeviceObserverEvent(tn::DeviceObserver& observer, TnDeviceRef device, const std::string& name,
                             TnDeviceEventType event) {
    TN_LOG_RUNTIME("[TnDeviceCenter] - __sendDeviceObserverForType - device: %s type: %s path: %s\n",
                   name.c_str(), eventName(event),
                   device ? tn::utf8String(TnDeviceGetPath(device)).c_str() : "<NULL>");
    // Tested at each delivery and not when the observer list is copied, so an observer that an
    // earlier callback in the same round removed is skipped. The log line above is written for
    // dead entries too.
    if (observer.dead)
        return;
    // The pool ends with this call, so temporary objects from one callback do not pile up over a
    // long round of observers.
    tn::AutoreleasePool pool;
    if (!filterMatches(observer.deviceName, name)) {
        if (observer.listUpdateCallback)
            observer.listUpdateCallback(observer.observer);
    } else if (observer.callback) {
        // The only one of the three callbacks that is told the event type.
        observer.callback(observer.observer, device, event);
    } else if (observer.deviceUpdateCallback) {
        // Gets the device but no event type, so arrival, update and departure look alike to this
        // callback.
        observer.deviceUpdateCallback(observer.observer, device);
    } else if (observer.listUpdateCallback) {
        // Gets neither device nor event type, only the word that something changed; the receiver
        // has to read the list again.
        observer.listUpdateCallback(observer.observer);
    }
}

// New observers hear of the devices already listed, on the registering thread.
void replayArrivals(TnDeviceCenterRef center, const std::shared_ptr<tn::DeviceObserver>& observer,
                    TnStringRef filter) {
    // Used without a null test: callers must have checked that the center is live.
    DeviceCenterRecord* record = recordOf(center);
    Retained<TnArrayRef> devices;
    if (filter) {
        // The array comes with a reference of its own, which adopt takes over and releases at the
        // end of the function, as with the copy in the other branch.
        devices = Retained<TnArrayRef>::adopt(TnDeviceCenterCopyDevicesWithName(center, filter));
    } else {
        // The lock covers the copying only. The loop below works on the private copy, so the
        // device list can change meanwhile without upsetting the index, and the observer's
        // callback does not run under a lock taken here.
        tn::CenterLock hold(record);
        devices = Retained<TnArrayRef>::adopt(TnArrayCreateCopy(record->devices));
    }
    // The count is read once, which is sound because nothing else changes this copy. With no
    // listed devices the loop does not run and the observer hears nothing yet.
    const uint32_t count = TnArrayGetCount(devices.get());
    for (uint32_t i = 0; i < count; ++i) {
        auto device = tn::as<TnDeviceRef>(TnArrayGetValueAtIndex(devices.get(), i));
        // Runs before the name is read and the arrival reported, so this step is done by the time
        // the observer first sees the device.
        __TnDeviceSendUnproxyCommandIfNeeded(device);
        std::string name;
        {
            // The scope covers the name lookup alone and has ended when the observer's callback
            // runs. The name is copied into a std::string, so it stays usable after the scope
            // closes.
            tn::InternalCallScope internal;
            name = tn::utf8String(TnDeviceGetName(device));
        }
        // Goes to the new observer directly and not through deviceCenterSendDeviceEvent, so
        // observers registered earlier do not hear of the same arrival again.
        sendDeviceObserverEvent(*observer, device, name, kTnDeviceEventArrival);
    }
}

// Shared end of the three device registrations. The entry is listed first and the present devices
// are replayed second: a device announced between the two steps still reaches the observer, while
// with the replay first it could be missed. The center must be live, as the record is not tested
// again.
void addDeviceObserver(TnDeviceCenterRef center, const std::shared_ptr<tn::DeviceObserver>& observer,
                       TnStringRef filter) {
    DeviceCenterRecord* record = recordOf(center);
    {
        // One lock covers the new entry and the record of what is observed, so other holders of
        // the lock see both change together. It is released before the replay, which calls
        // application code.
        tn::CenterLock hold(record);
        // The list shares ownership with the caller's pointer. That pointer keeps the entry alive
        // through the replay even if the callback unregisters it and another event sweeps it out
        // of the list.
        record->deviceObservers.push_back(observer);
        if (!filter)
            record->observeAllDevices = true;
        else if (!TnArrayContainsValue(record->observedDeviceNames, filter))
            TnArrayAppendValue(record->observedDeviceNames, filter);
    }
    replayArrivals(center, observer, filter);
}

// ---- Notification-center deliveries, on the main run loop.

void commandReceived(NotificationCenter*, void* observer, const char*, TnTypeRef object) {
    // The pointer handed back is the entry given to the notification center in
    // addFilteredObserver, not the application's own pointer, which is entry->observer.
    auto* entry = static_cast<tn::CommandObserver*>(observer);
    // An object of another type becomes null here and is dropped below without a call.
    auto command = tn::dynamicCast<TnDeviceCommandRef>(object);
    if (!entry || entry->dead || !command)
        return;
    // Opened after the early return, so a delivery that is ignored costs no pool; temporary
    // objects made by the callback go when the function returns.
    tn::AutoreleasePool pool;
    // The driver's answer goes back through the center the command came from.
    tn::deviceCommandSetOrigin(command, entry->center);
    // The two callback kinds differ in form: the control callback takes an extra argument before
    // the command, passed as null. Example: an entry made by TnDeviceCenterRegisterCommandObserver
    // for "cam" gets a command for "cam", while one for "mic" ends here without a call, as that
    // entry has no control callback.
    if (addressedTo(entry->deviceName, TnDeviceCommandGetDeviceName(command)) && entry->callback)
        entry->callback(entry->observer, command);
    else if (entry->controlCallback)
        entry->controlCallback(entry->observer, nullptr, command);
}

// System messages arrive as raw bytes, whereas commands and responses reach their receivers as
// decoded objects. The decoding is therefore done here, once for each observer that is subscribed.
void systemMessageReceived(NotificationCenter*, void* observer, const char*, const void* bytes, int length) {
    auto* entry = static_cast<tn::SystemMessageObserver*>(observer);
    // The length is signed and is cast to uint32_t below, where -1 would turn into 4294967295;
    // only positive lengths get that far.
    if (!entry || entry->dead || !bytes || length <= 0)
        return;
    tn::AutoreleasePool pool;
    auto data = Retained<TnDataRef>::adopt(
        TnDataCreateWithBytes(static_cast<const uint8_t*>(bytes), static_cast<uint32_t>(length)));
    // Bytes that yield no object end the delivery silently. The reference held here is dropped
    // when the function returns, so the callback is only lent the object for the duration of the
    // call.
    auto object = Retained<TnTypeRef>::adopt(tn::copyDecodedObjectFromPeerData(data.get()));
    if (object) {
        if (entry->callback)
            entry->callback(entry->observer, object.get());
        else if (entry->controlCallback)
            entry->controlCallback(entry->observer, nullptr, object.get());
    }
}

// Removes observers from whichever list the member pointer names, so commands, responses and
// system messages share the same steps: mark under the lock, then unsubscribe. An entry matches
// only if both its observer pointer and its name equal those given. One registered for "cam" is
// not removed by a call without a name, and when the same pair was registered twice both entries
// go.
template <typename Entry>
void unregister(TnDeviceCenterRef center, std::vector<std::shared_ptr<Entry>> DeviceCenterRecord::*list,
                void* observer, TnStringRef name, const char* notification) {
    DeviceCenterRecord* record = recordOf(center);
    if (!record)
        return;
    // Converted in the same way as at registration, so the two strings compare equal for the same
    // name; no name stands for the empty filter.
    const std::string filter = tn::utf8String(name);
    // Plain pointers are enough, since this function leaves the marked entries in the list, which
    // goes on owning them after the lock is released.
    std::vector<Entry*> marked;
    {
        tn::CenterLock hold(record);
        for (const auto& entry : record->*list) {
            // Skipping dead entries means that a second call for the same observer does not
            // unsubscribe an entry twice.
            if (!entry->dead && entry->observer == observer && entry->deviceName == filter) {
                entry->dead = true;
                marked.push_back(entry.get());
            }
        }
    }
    // Dead entries stay in the list until the center goes, so a delivery under way never sees freed memory.
    if (record->notificationCenter) {
        // The entry's address is the key under which it was subscribed, so the same address must
        // be given here. The center's lock taken above is already released at this point.
        for (Entry* entry : marked)
            record->notificationCenter->RemoveObserver(entry, notification);
    }
}

} // namespace

namespace tn {

// Announces one event to every device observer in three steps: copy the list under the lock,
// deliver without it, then sweep out the dead entries under the lock. An observer that a callback
// registers during the round is not in the copy; it learns of the listed devices through its own
// replay.
void deviceCenterSendDeviceEvent(TnDeviceCenterRef center, TnDeviceRef device, TnDeviceEventType event) {
    DeviceCenterRecord* record = recordOf(center);
    if (!record)
        return;
    TN_LOG_RUNTIME("[TnDeviceCenter] - __sendDeviceObserversForType - device: %s type: %s path: %s\n",
                   device ? tn::utf8String(TnDeviceGetName(device)).c_str() : "<NULL>", eventName(event),
                   device ? tn::utf8String(TnDeviceGetPath(device)).c_str() : "<NULL>");
    tn::AutoreleasePool pool;
    std::string name;
    {
        // As in the replay, the scope is closed before any observer is called.
        tn::InternalCallScope internal;
        name = tn::utf8String(TnDeviceGetName(device));
    }
    std::vector<std::shared_ptr<DeviceObserver>> observers;
    {
        CenterLock hold(record);
        // Copying the shared pointers keeps each entry alive for the whole round, even if a
        // callback starts another event whose sweep takes the entry off the list.
        observers = record->deviceObservers;
    }
    for (const auto& observer : observers)
        sendDeviceObserverEvent(*observer, device, name, event);
    {
        CenterLock hold(record);
        // Device entries can be freed here, unlike command, response and system message entries,
        // because their addresses are not handed to the notification center. Another round still
        // under way holds its own shared pointers, so an entry lives until the last such round is
        // over.
        std::erase_if(record->deviceObservers, [](const auto& observer) { return observer->dead; });
    }
}

// Handles a response in two stages: the center's own entry settles a waiting targeted command, and
// the other entries pass the response to the application. Each entry gets its own call, so the two
// stages normally happen in separate calls for the same response.
void deviceCenterResponseReceived(NotificationCenter*, void* observer, const char*, TnTypeRef object) {
    auto* entry = static_cast<ResponseObserver*>(observer);
    auto response = tn::dynamicCast<TnDeviceCommandResponseRef>(object);
    if (!entry || !entry->center || !response)
        return;
    TN_LOG_RUNTIME("   [TenvarDeviceCenter] Pushing response to client (%p) Enter\n", entry->observer);
    tn::AutoreleasePool pool;
    // Only the center's own observer (the first entry, without callbacks) matches targeted responses,
    // so a response is matched once however many observers there are.
    if (!entry->callback && !entry->controlCallback && !entry->observer)
        deviceCenterMatchTargetedResponse(entry->center, response);
    // The dead mark stops only the application's callbacks; the matching above does not look at
    // it.
    if (!entry->dead) {
        // The name tested is that of the device the response came from. A response without a
        // source name passes any filter, as addressedTo accepts a missing name.
        if (addressedTo(entry->deviceName, TnDeviceCommandResponseGetSourceDeviceName(response)) &&
            entry->callback)
            entry->callback(entry->observer, response);
        else if (entry->controlCallback)
            entry->controlCallback(entry->observer, nullptr, response);
    }
    // Reads the entry after the callback, which may have unregistered it. That works because
    // removal only marks the entry and leaves it in the list.
    TN_LOG_RUNTIME("   [TenvarDeviceCenter] Pushing response to client (%p) Exit\n", entry->observer);
}

} // namespace tn

namespace {

// Adds an observer of commands or responses, for one device (or all when deviceName is none), with its
// record callback or its control callback, and subscribes it to the notification it receives.
template <typename Entry, typename Callback, typename Control>
void addFilteredObserver(TnDeviceCenterRef center,
                         std::vector<std::shared_ptr<Entry>> DeviceCenterRecord::*list, void* observer,
                         TnStringRef deviceName, Callback callback, Control control, const char* notification,
                         void (*received)(NotificationCenter*, void*, const char*, TnTypeRef),
                         unsigned char flag) {
    // The center must be live: the exported functions test it first, and the record is used here
    // without another check.
    DeviceCenterRecord* record = recordOf(center);
    auto entry = std::make_shared<Entry>();
    entry->observer = observer;
    // A null name has to become the empty string here, since that is what both the filter test and
    // the removal take as "every device".
    entry->deviceName = tn::utf8String(deviceName);
    entry->callback = callback;
    entry->controlCallback = control;
    // The receivers are given only the entry, so this is how they find the center: to mark where a
    // command came from, or to match a targeted response.
    entry->center = center;
    {
        // The list must own the entry before it is subscribed. The notification center is given a
        // bare address, and the local shared pointer is gone when this function returns.
        tn::CenterLock hold(record);
        (record->*list).push_back(entry);
    }
    // Without a notification center the entry is listed but nothing subscribes it here. The flag
    // is handed on unchanged.
    if (record->notificationCenter)
        record->notificationCenter->AddDeserializedObserver(entry.get(), notification, received, flag);
}

} // namespace

extern "C" {

// Returns 1 once the observer is registered, 0 for a center that is not live or a null observer or
// callback. The callback can run before this function returns, on the same thread, once for each
// matching device already listed, so whatever it needs must be ready beforehand. Registering the
// same pair again adds a second entry, and each entry is called.
TN_EXPORT TnBool TnDeviceCenterRegisterDeviceObserver(TnDeviceCenterRef center, void* observer,
                                                      TnStringRef deviceName,
                                                      TnDeviceCenterDeviceObserverCallback callback) {
    TN_LOG_RUNTIME(
        "[TnDeviceCenter] - TnDeviceCenterRegisterDeviceObserver, observer: %p, devName: %s, callback: %p\n",
        observer, deviceName ? tn::utf8String(deviceName).c_str() : "<NULL>",
        reinterpret_cast<void*>(callback));
    if (!recordOf(center) || !observer || !callback)
        return 0;
    auto entry = std::make_shared<tn::DeviceObserver>();
    entry->observer = observer;
    entry->deviceName = tn::utf8String(deviceName);
    entry->callback = callback;
    addDeviceObserver(center, entry, deviceName);
    return 1;
}

// Only marks the matching entries; the next deviceCenterSendDeviceEvent frees them after its
// round. The shared unregister helper is not used because device observers have no subscription to
// end. The name must be the one used at registration, or null if none was given.
TN_EXPORT void TnDeviceCenterUnregisterDeviceObserver(TnDeviceCenterRef center, void* observer,
                                                      TnStringRef deviceName) {
    TN_LOG_DEBUG("[TnDeviceCenter] - TnDeviceCenterUnregisterDeviceObserver, observer: %p, devName: %s\n",
                 observer, deviceName ? tn::utf8String(deviceName).c_str() : "<NULL>");
    DeviceCenterRecord* record = recordOf(center);
    if (!record)
        return;
    const std::string filter = tn::utf8String(deviceName);
    tn::CenterLock hold(record);
    for (const auto& entry : record->deviceObservers) {
        // No test for entries already dead is needed, since setting the mark again changes
        // nothing.
        if (entry->observer == observer && entry->deviceName == filter)
            entry->dead = true;
    }
}

// Registers for all devices with a callback that is told only that the list changed. The replay
// calls it once per listed device, so with three devices present it runs three times before this
// function returns. Bad arguments are ignored without a result.
TN_EXPORT void TnDeviceCenterAddDeviceObserver(TnDeviceCenterRef center, void* observer,
                                               TnDeviceCenterDeviceListUpdateCallbackPtr callback) {
    TN_LOG_DEBUG("[TnDeviceCenter] - TnDeviceCenterAddDeviceObserver, observer: %p\n", observer);
    if (!recordOf(center) || !observer || !callback)
        return;
    auto entry = std::make_shared<tn::DeviceObserver>();
    entry->observer = observer;
    entry->listUpdateCallback = callback;
    addDeviceObserver(center, entry, nullptr);
}

TN_EXPORT void TnDeviceCenterAddObserverForDevice(TnDeviceCenterRef center, void* observer,
                                                  TnStringRef deviceName,
                                                  TnDeviceCenterDeviceUpdateCallbackPtr callback) {
    TN_LOG_DEBUG("[TnDeviceCenter] - TnDeviceCenterAddObserverForDevice, observer: %p, devName: %s\n",
                 observer, deviceName ? tn::utf8String(deviceName).c_str() : "<NULL>");
    // A name is required here, unlike in TnDeviceCenterRegisterDeviceObserver, where a null name
    // means every device.
    if (!recordOf(center) || !observer || !callback || !deviceName)
        return;
    auto entry = std::make_shared<tn::DeviceObserver>();
    entry->observer = observer;
    entry->deviceName = tn::utf8String(deviceName);
    entry->deviceUpdateCallback = callback;
    addDeviceObserver(center, entry, deviceName);
}

// Passes no name and so reaches only entries registered for all devices. An entry from
// TnDeviceCenterAddObserverForDevice is removed with TnDeviceCenterUnregisterDeviceObserver and
// its name.
TN_EXPORT void TnDeviceCenterRemoveDeviceObserver(TnDeviceCenterRef center, void* observer) {
    TnDeviceCenterUnregisterDeviceObserver(center, observer, nullptr);
}

// Ties together the list, the notification and the receiver for commands. They must stay matched
// with those in TnDeviceCenterUnregisterCommandObserver, or a removed entry would remain
// subscribed.
static void addCommandObserver(TnDeviceCenterRef center, void* observer, TnStringRef deviceName,
                               TnDeviceCenterCommandCallback callback,
                               TnDeviceCenterControlCallbackPtr control, unsigned char flag) {
    addFilteredObserver(center, &DeviceCenterRecord::commandObservers, observer, deviceName, callback,
                        control, NotificationCenterDeviceControl, commandReceived, flag);
}

TN_EXPORT TnBool TnDeviceCenterRegisterCommandObserver(TnDeviceCenterRef center, void* observer,
                                                       TnStringRef deviceName,
                                                       TnDeviceCenterCommandCallback callback,
                                                       unsigned char flag) {
    TN_LOG_DEBUG(
        "[TnDeviceCenter] - TnDeviceCenterRegisterCommandObserver, observer: %p, devName: %s, callback: %p\n",
        observer, deviceName ? tn::utf8String(deviceName).c_str() : "<NULL>",
        reinterpret_cast<void*>(callback));
    // These tests are what lets the helpers below use the record unchecked; the observer pointer
    // is also half of the key needed for removal.
    if (!recordOf(center) || !observer || !callback)
        return 0;
    addCommandObserver(center, observer, deviceName, callback, nullptr, flag);
    return 1;
}

TN_EXPORT void TnDeviceCenterAddControlObserver(TnDeviceCenterRef center, void* observer,
                                                TnDeviceCenterControlCallbackPtr callback,
                                                unsigned char flag) {
    TN_LOG_DEBUG("[TnDeviceCenter] - TnDeviceCenterAddControlObserver, observer: %p, callback: %p\n",
                 observer, reinterpret_cast<void*>(callback));
    if (recordOf(center) && observer && callback)
        addCommandObserver(center, observer, nullptr, nullptr, callback, flag);
}

// The name becomes part of the key: TnDeviceCenterRemoveControlObserver gives none and does not
// match an entry added with one, so such an entry is removed through
// TnDeviceCenterUnregisterCommandObserver with the same name.
TN_EXPORT void TnDeviceCenterAddControlObserverForDevice(TnDeviceCenterRef center, void* observer,
                                                         TnStringRef deviceName,
                                                         TnDeviceCenterControlCallbackPtr callback,
                                                         unsigned char flag) {
    TN_LOG_DEBUG("[TnDeviceCenter] - TnDeviceCenterAddControlObserverForDevice, observer: %p, callback: %p\n",
                 observer, reinterpret_cast<void*>(callback));
    if (recordOf(center) && observer && callback)
        addCommandObserver(center, observer, deviceName, nullptr, callback, flag);
}

// Record callbacks and control callbacks share one list and the callback is not compared, so this
// removes both kinds if they were added with the same observer and name.
TN_EXPORT void TnDeviceCenterUnregisterCommandObserver(TnDeviceCenterRef center, void* observer,
                                                       TnStringRef deviceName) {
    TN_LOG_DEBUG("[TnDeviceCenter] - TnDeviceCenterUnregisterCommandObserver, observer: %p, devName: %s\n",
                 observer, deviceName ? tn::utf8String(deviceName).c_str() : "<NULL>");
    unregister(center, &DeviceCenterRecord::commandObservers, observer, deviceName,
               NotificationCenterDeviceControl);
}

TN_EXPORT void TnDeviceCenterRemoveControlObserver(TnDeviceCenterRef center, void* observer) {
    TnDeviceCenterUnregisterCommandObserver(center, observer, nullptr);
}

// The counterpart of addCommandObserver for responses. Its receiver lies outside the anonymous
// namespace because other parts of the device center refer to it as well.
static void addResponseObserver(TnDeviceCenterRef center, void* observer, TnStringRef deviceName,
                                TnDeviceCenterCommandResponseCallback callback,
                                TnDeviceCenterControlResponseCallbackPtr control, unsigned char flag) {
    addFilteredObserver(center, &DeviceCenterRecord::responseObservers, observer, deviceName, callback,
                        control, NotificationCenterDeviceControlResponse, tn::deviceCenterResponseReceived,
                        flag);
}

TN_EXPORT TnBool TnDeviceCenterRegisterCommandResponseObserver(TnDeviceCenterRef center, void* observer,
                                                               TnStringRef deviceName,
                                                               TnDeviceCenterCommandResponseCallback callback,
                                                               unsigned char flag) {
    TN_LOG_DEBUG(
        "[TnDeviceCenter] - TnDeviceCenterRegisterCommandResponseObserver, observer: %p, devName: %s, "
        "callback: %p\n",
        observer, deviceName ? tn::utf8String(deviceName).c_str() : "<NULL>",
        reinterpret_cast<void*>(callback));
    // Requiring an observer and a callback also keeps application entries apart from the center's
    // own, which deviceCenterResponseReceived recognises by having neither.
    if (!recordOf(center) || !observer || !callback)
        return 0;
    addResponseObserver(center, observer, deviceName, callback, nullptr, flag);
    return 1;
}

TN_EXPORT void TnDeviceCenterAddControlResponseObserver(TnDeviceCenterRef center, void* observer,
                                                        TnDeviceCenterControlResponseCallbackPtr callback,
                                                        unsigned char flag) {
    TN_LOG_DEBUG("[TnDeviceCenter] - TnDeviceCenterAddControlResponseObserver, observer: %p, callback: %p\n",
                 observer, reinterpret_cast<void*>(callback));
    if (recordOf(center) && observer && callback)
        addResponseObserver(center, observer, nullptr, nullptr, callback, flag);
}

TN_EXPORT void TnDeviceCenterAddControlResponseObserverForDevice(
    TnDeviceCenterRef center, void* observer, TnStringRef deviceName,
    TnDeviceCenterControlResponseCallbackPtr callback, unsigned char flag) {
    TN_LOG_DEBUG(
        "[TnDeviceCenter] - TnDeviceCenterAddControlResponseObserverForDevice, observer: %p, callback: %p\n",
        observer, reinterpret_cast<void*>(callback));
    if (recordOf(center) && observer && callback)
        addResponseObserver(center, observer, deviceName, nullptr, callback, flag);
}

TN_EXPORT void TnDeviceCenterUnregisterCommandResponseObserver(TnDeviceCenterRef center, void* observer,
                                                               TnStringRef deviceName) {
    TN_LOG_DEBUG(
        "[TnDeviceCenter] - TnDeviceCenterUnregisterCommandResponseObserver, observer: %p, devName: %s\n",
        observer, deviceName ? tn::utf8String(deviceName).c_str() : "<NULL>");
    // The center's own entry has no observer pointer and is never matched here.
    if (observer)
        unregister(center, &DeviceCenterRecord::responseObservers, observer, deviceName,
                   NotificationCenterDeviceControlResponse);
}

// Reaches only entries added without a device name, whichever of the two callback kinds they hold.
TN_EXPORT void TnDeviceCenterRemoveControlResponseObserver(TnDeviceCenterRef center, void* observer) {
    TnDeviceCenterUnregisterCommandResponseObserver(center, observer, nullptr);
}

// Does not go through addFilteredObserver: a system message entry has no center field, and its
// receiver takes bytes, so it is subscribed with AddObserver. The order is the same, first into
// the owning list and then subscribed by address. The name stays empty, which the removal relies
// on.
static void addSystemMessageObserver(TnDeviceCenterRef center, void* observer,
                                     TnDeviceCenterSystemMessageObserverCallback callback,
                                     TnDeviceCenterSystemMessageCallbackPtr control, unsigned char flag) {
    DeviceCenterRecord* record = recordOf(center);
    auto entry = std::make_shared<tn::SystemMessageObserver>();
    entry->observer = observer;
    entry->callback = callback;
    entry->controlCallback = control;
    {
        tn::CenterLock hold(record);
        record->systemMessageObservers.push_back(entry);
    }
    if (record->notificationCenter)
        record->notificationCenter->AddObserver(entry.get(), NotificationCenterSystemMessage,
                                                systemMessageReceived, flag);
}

TN_EXPORT TnBool TnDeviceCenterRegisterSystemMessageObserver(
    TnDeviceCenterRef center, void* observer, TnDeviceCenterSystemMessageObserverCallback callback,
    unsigned char flag) {
    TN_LOG_DEBUG(
        "[TnDeviceCenter] - TnDeviceCenterRegisterSystemMessageObserver, observer: %p, callback: %p\n",
        observer, reinterpret_cast<void*>(callback));
    // There is no name to give, since system messages are not filtered by device.
    if (!recordOf(center) || !observer || !callback)
        return 0;
    addSystemMessageObserver(center, observer, callback, nullptr, flag);
    return 1;
}

TN_EXPORT void TnDeviceCenterAddSystemMessageObserver(TnDeviceCenterRef center, void* observer,
                                                      TnDeviceCenterSystemMessageCallbackPtr callback,
                                                      unsigned char flag) {
    TN_LOG_DEBUG("[TnDeviceCenter] - TnDeviceCenterAddSystemMessageObserver, observer: %p, callback: %p\n",
                 observer, reinterpret_cast<void*>(callback));
    if (recordOf(center) && observer && callback)
        addSystemMessageObserver(center, observer, nullptr, callback, flag);
}

// The null name turns into the empty filter, which equals the name of each entry made by
// addSystemMessageObserver, so the observer pointer alone decides what is removed.
TN_EXPORT void TnDeviceCenterUnregisterSystemMessgeObserver(TnDeviceCenterRef center, void* observer) {
    TN_LOG_DEBUG("[TnDeviceCenter] - TnDeviceCenterUnregisterSystemMessgeObserver, observer: %p\n", observer);
    unregister(center, &DeviceCenterRecord::systemMessageObservers, observer, nullptr,
               NotificationCenterSystemMessage);
}

TN_EXPORT void TnDeviceCenterRemoveSystemMessageObserver(TnDeviceCenterRef center, void* observer) {
    TnDeviceCenterUnregisterSystemMessgeObserver(center, observer);
}

#define TN_NOT_IMPLEMENTED(name) TN_LOG_WARNING("[TnDeviceCenter] - " #name " - not implemented\n")
TN_EXPORT void TnDeviceCenterAddDeviceAddedObserver(TnDeviceCenterRef, void*, void*) {
    TN_NOT_IMPLEMENTED(TnDeviceCenterAddDeviceAddedObserver);
}
TN_EXPORT void TnDeviceCenterAddDeviceRemovedObserver(TnDeviceCenterRef, void*, void*) {
    TN_NOT_IMPLEMENTED(TnDeviceCenterAddDeviceRemovedObserver);
}
TN_EXPORT void TnDeviceCenterRemoveDeviceAddedObserver(TnDeviceCenterRef, void*) {
    TN_NOT_IMPLEMENTED(TnDeviceCenterRemoveDeviceAddedObserver);
}
TN_EXPORT void TnDeviceCenterRemoveDeviceRemovedObserver(TnDeviceCenterRef, void*) {
    TN_NOT_IMPLEMENTED(TnDeviceCenterRemoveDeviceRemovedObserver);
}
#undef TN_NOT_IMPLEMENTED

} // extern "C"
