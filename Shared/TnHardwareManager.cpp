// SPDX-License-Identifier: MIT
// The hardware manager: the list of matched devices, its duplicate filter and the client's callbacks
// over a platform backend.
#include "TenvarDevice/TnHardwareManager.h"

#include <unordered_map>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/AutoreleasePool.h"
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnHardwareInternal.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnRuntimeInternal.h"

namespace {
// The listed devices by hash (borrowed: the list holds them). Equal devices hash alike, so the
// duplicate test compares a new device only with the listed ones of its hash, not with all of them.
using DeviceIndex = std::unordered_multimap<uint32_t, TnHardwareDeviceRef>;
} // namespace

// The backend reports a device to matchedDeviceCallback or removedDeviceCallback with this manager
// as the context; those update devices and index together and then call the client. managerInit
// sets devices, index and backend but not the four callback fields, so the code counts on the
// instance memory arriving zeroed. The class is set up for use on one thread at a time: nothing
// here takes a lock.
struct __TnHardwareManager {
    TnRuntimeBase base;
    TnArrayRef devices; // owned; TnHardwareDeviceRef elements in the order they were reported
    DeviceIndex* index; // owned; always holds exactly the elements of devices
    // A null callback means the client is not told; the list is kept up to date all the same.
    TnHardwareManagerCallback matchingCallback;
    void* matchingContext;
    TnHardwareManagerCallback removalCallback;
    void* removalContext;
    IHardwareManager* backend; // owned
};

namespace {

using tn::Retained;
using tn::TypeID;

// Gives null for an object of another class, which is why the public functions test the result
// before they use it.
__TnHardwareManager* asManager(TnTypeRef obj) {
    return tn::dynamicCast<__TnHardwareManager*>(obj, TypeID::HardwareManager);
}

void matchedDeviceCallback(IHardwareManager* backend, const IHardwarePlatformDeviceInfo* info, void* context);
void removedDeviceCallback(IHardwareManager* backend, const IHardwarePlatformDeviceInfo* info, void* context);

// Builds the list and the index before the callbacks are installed, because a report writes to
// both. The backend gets the manager as a plain pointer without a retain: a reference held there
// would keep the manager alive for as long as its own backend, so managerTerm would not run. In
// return managerTerm has to withdraw that pointer.
void managerInit(TnTypeRef obj) {
    __TnHardwareManager* manager = asManager(obj);
    manager->devices = TnArrayCreate();
    manager->index = new DeviceIndex;
    manager->backend = tn::createPlatformHardwareManager();
    manager->backend->installCallbacks(matchedDeviceCallback, removedDeviceCallback, manager);
}

// Copes with a half-built manager (no list or no backend).
void managerTerm(TnTypeRef obj) {
    __TnHardwareManager* manager = asManager(obj);
    // The client's callbacks go first, so nothing that happens during the teardown below can call
    // into client code.
    manager->matchingCallback = nullptr;
    manager->matchingContext = nullptr;
    manager->removalCallback = nullptr;
    manager->removalContext = nullptr;
    if (IHardwareManager* backend = manager->backend) {
        // No report may reach this manager once its destruction has begun.
        backend->installCallbacks(nullptr, nullptr, nullptr);
        // Closing comes after the callbacks are withdrawn: a removal reported while closing then
        // finds m_removed null and is dropped.
        if (backend->isOpen())
            backend->_close();
        // When a callback released the manager, the backend is still on the stack below it.
        backend->destroy();
        manager->backend = nullptr;
    }
    // The index still holds the addresses of devices that this release may destroy. That does no
    // harm, as deleting the map frees its own nodes and does not look at the devices they point
    // to.
    TnRelease(manager->devices);
    manager->devices = nullptr;
    delete manager->index;
    manager->index = nullptr;
}

// Two managers are never equal (the runtime already answers for one manager with itself).
int32_t managerCompare(TnTypeRef, TnTypeRef) {
    return -1;
}

// A copy is the same manager with one more reference, since its backend and callbacks belong to a
// single instance. Whoever copies it must release it as after any retain.
TnTypeRef managerCopy(TnTypeRef obj) {
    return TnRetain(obj);
}

// The type getter and the create function read typeID from this record, so the class has to be
// registered before either is used.
TnRuntimeClassDefinition s_managerClass = {0,
                                           "TnHardwareManagerRef",
                                           sizeof(__TnHardwareManager),
                                           nullptr,
                                           nullptr,
                                           managerInit,
                                           managerTerm,
                                           managerCompare,
                                           nullptr,
                                           managerCopy,
                                           nullptr,
                                           nullptr,
                                           nullptr};

// The manager behind a backend's context: only a live manager of this class.
__TnHardwareManager* managerFromContext(void* context) {
    return tn::dynamicCast<__TnHardwareManager*>(context, tn::TypeID::HardwareManager);
}

// The text is copied into the std::string before the adopted description is released on return;
// the C string itself belongs to that description. A device without a description gives an empty
// text.
std::string descriptionText(TnTypeRef obj) {
    auto text = Retained<TnStringRef>::adopt(TnCopyDescription(obj));
    return text ? TnStringGetCString(text.get()) : "";
}

// An unchecked cast is enough because appendDevice, which takes devices, is the one place that
// adds to the list. The position must be below the current count.
TnHardwareDeviceRef listedAt(__TnHardwareManager* manager, uint32_t position) {
    return tn::as<TnHardwareDeviceRef>(TnArrayGetValueAtIndex(manager->devices, position));
}

// The position of this very element in the list, or kTnArrayNotFound.
uint32_t positionOf(__TnHardwareManager* manager, TnHardwareDeviceRef element) {
    // Compares addresses, not TnEqual: an equal but different device must not be taken for this
    // element. The cost grows with the length of the list.
    const uint32_t count = TnArrayGetCount(manager->devices);
    for (uint32_t i = 0; i < count; ++i)
        if (listedAt(manager, i) == element)
            return i;
    return kTnArrayNotFound;
}

// The first listed device (in list order) equal to device, as TnArrayGetIndexOfValue would find it.
TnHardwareDeviceRef findEqual(__TnHardwareManager* manager, TnHardwareDeviceRef device) {
    TnHardwareDeviceRef first = nullptr;
    uint32_t firstPosition = kTnArrayNotFound;
    // The index yields candidates of one hash in no useful order, so the earliest in the list has
    // to be worked out below. A single match needs no scan of the list at all.
    const auto [begin, end] = manager->index->equal_range(TnHash(device));
    for (auto it = begin; it != end; ++it) {
        if (!TnEqual(it->second, device))
            continue;
        // Several equal candidates are rare: only then does the list order have to be looked up.
        const uint32_t position = first ? positionOf(manager, it->second) : kTnArrayNotFound;
        if (!first) {
            first = it->second;
        } else {
            // The position of the first match is looked up once, when a second match turns up.
            // With matches met at list positions 3, 1 and 2, firstPosition becomes 3, then 1
            // replaces it, and 2 is turned down because 2 < 1 is false.
            if (firstPosition == kTnArrayNotFound)
                firstPosition = positionOf(manager, first);
            if (position < firstPosition) {
                first = it->second;
                firstPosition = position;
            }
        }
    }
    return first;
}

// The list must take the device as well as the index, since the index entry is only a borrowed
// address. The hash of a device must not change while it is listed: removeDevice computes it again
// to find this entry.
void appendDevice(__TnHardwareManager* manager, TnHardwareDeviceRef device) {
    TnArrayAppendValue(manager->devices, device);
    manager->index->emplace(TnHash(device), device);
}

void removeDevice(__TnHardwareManager* manager, TnHardwareDeviceRef element) {
    const auto [begin, end] = manager->index->equal_range(TnHash(element));
    for (auto it = begin; it != end; ++it) {
        // Matches by address because equal devices share the hash range. The loop must end after
        // the erase, which makes the iterator invalid.
        if (it->second == element) {
            manager->index->erase(it);
            break;
        }
    }
    // Last: the list holds the element's reference.
    const uint32_t position = positionOf(manager, element);
    // An element that is no longer listed is passed over, so a removal that comes after the list
    // was emptied changes nothing.
    if (position != kTnArrayNotFound)
        TnArrayRemoveValueAtIndex(manager->devices, position);
}

// Turns a backend report into a listed device and a call to the client. The device built here is
// released on return, so from then on the list keeps it alive; a duplicate is simply dropped with
// it.
void matchedDeviceCallback(IHardwareManager*, const IHardwarePlatformDeviceInfo* info, void* context) {
    TN_LOG_DEBUG("_HardwareManagerMatchedDeviceCallback called\n");
    __TnHardwareManager* manager = managerFromContext(context);
    if (!manager || !info)
        return;
    auto device = Retained<TnHardwareDeviceRef>::adopt(
        TnHardwareDeviceCreateWithPlatformDevice(const_cast<IHardwarePlatformDeviceInfo*>(info)));
    if (!device)
        return;
    // Asks first whether the message would be written, so that the description is not built for
    // nothing.
    if (tn::logWouldWrite(kTnLogLevelDebug))
        TN_LOG_DEBUG("TnHardwareManagerDidMatchPlatformDevice: %s", descriptionText(device.get()).c_str());
    if (findEqual(manager, device.get())) {
        TN_LOG_ERROR("TnHardwareManagerDidMatchPlatformDevice, just matched a double device, ignoring it.");
        return;
    }
    TN_LOG_DEBUG("TnHardwareManagerDidMatchPlatformDevice - No previous device found, so calling the match "
                 "callback\n");
    // Listed before the client is called, so the callback already finds the new device in
    // TnHardwareManagerCopyDevices and TnHardwareManagerGetDeviceWithPath.
    appendDevice(manager, device.get());
    if (manager->matchingCallback) {
        // The callback may release the manager: it lives until this report is done.
        auto keep = Retained<TnHardwareManagerRef>::retain(manager);
        // Objects autoreleased during the callback are let go when the report ends. The pool is
        // declared after keep and so is drained before the manager's extra reference is dropped.
        tn::AutoreleasePool pool;
        manager->matchingCallback(manager, device.get(), manager->matchingContext);
    }
}

// Builds a device from the platform info merely to look up its listed equal, calls the client,
// then takes the listed one off the list.
void removedDeviceCallback(IHardwareManager*, const IHardwarePlatformDeviceInfo* info, void* context) {
    TN_LOG_DEBUG("_HardwareManagerRemovedDeviceCallback called\n");
    __TnHardwareManager* manager = managerFromContext(context);
    if (!manager || !info)
        return;
    auto built = Retained<TnHardwareDeviceRef>::adopt(
        TnHardwareDeviceCreateWithPlatformDevice(const_cast<IHardwarePlatformDeviceInfo*>(info)));
    if (!built)
        return;
    // Held to the end of the function, not just around the callback, because manager->devices is
    // read again after the client has run.
    auto keep = Retained<TnHardwareManagerRef>::retain(manager);
    TnHardwareDeviceRef listed = findEqual(manager, built.get());
    // The client gets the listed object, the same pointer it was given on the match, when there is
    // one. For a device that is not listed it gets the one just built, so it still hears of the
    // removal.
    Retained<TnHardwareDeviceRef> handedOn = built;
    if (listed) {
        // An own reference is needed because the callback may re-open the manager, which empties
        // the list and with it drops the list's reference; removeDevice still hashes this device
        // afterwards.
        handedOn = Retained<TnHardwareDeviceRef>::retain(listed);
        if (tn::logWouldWrite(kTnLogLevelDebug))
            TN_LOG_DEBUG("TnHardwareManagerDidRemovePlatformDevice: %s\n",
                         descriptionText(handedOn.get()).c_str());
    } else {
        TN_LOG_DEBUG(
            "TnHardwareManagerDidRemovePlatformDevice, received removal for device we never attached\n");
    }
    if (manager->removalCallback) {
        tn::AutoreleasePool pool;
        manager->removalCallback(manager, handedOn.get(), manager->removalContext);
    }
    // Removed after the callback, so that the device stays listed during it. The callback may have
    // changed the list (re-opening empties it): only a device still listed is removed.
    if (listed && manager->devices)
        removeDevice(manager, handedOn.get());
}

// A missing key and a value that is not a number both give an empty optional, which stays distinct
// from a stored 0.
std::optional<int32_t> integerValue(TnDictionaryRef dictionary, TnStringRef key) {
    auto number = tn::dynamicCast<TnNumberRef>(TnDictionaryGetObjectForKey(dictionary, key));
    if (!number)
        return std::nullopt;
    return TnNumberGetInt32(number);
}

} // namespace

// ---- The backend's portable half.

IHardwareManager::IHardwareManager() : m_criteria(TnArrayCreate()) {}

IHardwareManager::~IHardwareManager() {
    TnRelease(m_criteria);
}

// Three nulls detach the client, as managerTerm does. The context is stored as given and not
// retained, so it must stay valid until it is replaced.
void IHardwareManager::installCallbacks(DeviceCallback matched, DeviceCallback removed, void* context) {
    m_matched = matched;
    m_removed = removed;
    m_context = context;
}

// An open backend is closed and opened again around the change, so that the devices already
// present are matched against the new criteria.
void IHardwareManager::setMatchingCriteria(TnArrayRef criteria) {
    const bool wasOpen = m_open;
    if (wasOpen)
        _close();
    TnArrayRef old = m_criteria;
    // The new copy is made before the old array is released, so passing in an array that only the
    // old criteria kept alive still works.
    m_criteria = tn::as<TnArrayRef>(TnCopy(criteria));
    TnRelease(old);
    // Tests m_open afresh: if something opened the backend again during the close, it must not be
    // opened a second time.
    if (wasOpen && !m_open)
        _open();
}

void IHardwareManager::setOpen(bool open) {
    m_open = open;
    // Counts each call, whether or not the flag changes. A close followed by an open leaves m_open
    // as it was but takes the counter from 4 to 6, so a saved value shows that the state was set
    // in between.
    ++m_generation;
}

// Translates the criteria into plain values, in their order. Entries with no device class string
// or an unknown class are left out, so the result can be shorter than the array, or empty.
std::vector<tn::HardwareCriterion> IHardwareManager::parsedCriteria() const {
    std::vector<tn::HardwareCriterion> parsed;
    const uint32_t count = TnArrayGetCount(m_criteria);
    for (uint32_t i = 0; i < count; ++i) {
        auto dictionary = tn::dynamicCast<TnDictionaryRef>(TnArrayGetValueAtIndex(m_criteria, i));
        auto deviceClass =
            tn::dynamicCast<TnStringRef>(TnDictionaryGetObjectForKey(dictionary, kTnHardwareDeviceClass));
        if (!deviceClass)
            continue;
        // USB is just a starting value; each branch that keeps the criterion sets the kind itself.
        tn::HardwareCriterion criterion{tn::HardwareCriterion::Kind::USB, std::nullopt, std::nullopt};
        // A display criterion keeps both IDs empty, even when its dictionary holds a vendor or
        // product ID.
        if (TnEqual(deviceClass, kTnHardwareDeviceClassDisplay)) {
            criterion.kind = tn::HardwareCriterion::Kind::Display;
        } else if (TnEqual(deviceClass, kTnHardwareDeviceClassHID) ||
                   TnEqual(deviceClass, kTnHardwareDeviceClassUSB)) {
            criterion.kind = TnEqual(deviceClass, kTnHardwareDeviceClassHID)
                                 ? tn::HardwareCriterion::Kind::HID
                                 : tn::HardwareCriterion::Kind::USB;
            criterion.vendorID = integerValue(dictionary, kTnHardwareVendorID);
            criterion.productID = integerValue(dictionary, kTnHardwareProductID);
        } else {
            continue;
        }
        parsed.push_back(criterion);
    }
    return parsed;
}

// With no callback installed the report is dropped. The info is passed on as a pointer to the
// caller's object, so the receiver must not count on it after the call.
void IHardwareManager::reportMatched(const IHardwarePlatformDeviceInfo& info) {
    if (m_matched)
        m_matched(this, &info, m_context);
}

void IHardwareManager::reportRemoved(const IHardwarePlatformDeviceInfo& info) {
    if (m_removed)
        m_removed(this, &info, m_context);
}

// Deletes at once when no dispatch is running. Otherwise it only leaves a mark, and the last
// DispatchGuard to end does the deletion, so the functions still on the stack keep a valid object.
// The backend must come from new, and callers must not use it after this call.
void IHardwareManager::destroy() {
    if (m_dispatchDepth > 0)
        m_destroyRequested = true;
    else
        delete this;
}

// Guards nest: with a depth of 2 the inner one leaves 1 and deletes nothing, the outer one reaches
// 0 and acts on the mark. The backend may be gone after that, so a guard must outlive its
// function's last use of the backend.
IHardwareManager::DispatchGuard::~DispatchGuard() {
    IHardwareManager& backend = m_backend;
    if (--backend.m_dispatchDepth == 0 && backend.m_destroyRequested)
        delete &backend;
}

// ---- The C-level interface.

extern "C" {

void _TnHardwareManagerInitializeClass(void) {
    (void)TnRuntimeRegisterClass(&s_managerClass); /* fails only when full */
}

TN_EXPORT TnTypeID TnHardwareManagerGetTypeID(void) {
    TN_LOG_RUNTIME("TnHardwareManagerGetTypeID(void)\n");
    return s_managerClass.typeID;
}

TN_EXPORT TnHardwareManagerRef TnHardwareManagerCreate(void) {
    TN_LOG_RUNTIME("TnHardwareManagerCreate(void)\n");
    return asManager(TnRuntimeCreateInstanceWithTypeID(s_managerClass.typeID));
}

// Takes effect for later reports; devices already listed are not reported again, so a client that
// wants them all registers before it opens the manager.
TN_EXPORT void TnHardwareManagerRegisterDeviceMatchingCallback(TnHardwareManagerRef manager,
                                                               TnHardwareManagerCallback callback,
                                                               void* context) {
    TN_LOG_RUNTIME("TnHardwareManagerRegisterDeviceMatchingCallback(TnHardwareManagerRef manager, "
                   "TnHardwareManagerCallback callback, void *context)\n");
    if (__TnHardwareManager* m = asManager(manager)) {
        m->matchingCallback = callback;
        // Without a callback the context is dropped too, so no pointer to client data lingers.
        m->matchingContext = callback ? context : nullptr;
    }
}

TN_EXPORT void TnHardwareManagerRegisterDeviceRemovalCallback(TnHardwareManagerRef manager,
                                                              TnHardwareManagerCallback callback,
                                                              void* context) {
    TN_LOG_RUNTIME("TnHardwareManagerRegisterDeviceRemovalCallback(TnHardwareManagerRef manager, "
                   "TnHardwareManagerCallback callback, void *context)\n");
    if (__TnHardwareManager* m = asManager(manager)) {
        m->removalCallback = callback;
        m->removalContext = callback ? context : nullptr;
    }
}

TN_EXPORT void TnHardwareManagerSetDeviceMatchingCriteria(TnHardwareManagerRef manager,
                                                          TnDictionaryRef criterion) {
    TN_LOG_RUNTIME("TnHardwareManagerSetDeviceMatchingCriteria(TnHardwareManagerRef manager, TnDictionaryRef "
                   "dictionary)\n");
    if (!asManager(manager))
        return;
    // A null criterion leads to an empty array, not to a null one.
    auto criteria = Retained<TnArrayRef>::adopt(TnArrayCreate());
    if (criterion)
        TnArrayAppendValue(criteria.get(), criterion);
    TnHardwareManagerSetDeviceMultipleMatchingCriteria(manager, criteria.get());
}

TN_EXPORT void TnHardwareManagerSetDeviceMultipleMatchingCriteria(TnHardwareManagerRef manager,
                                                                  TnArrayRef criteria) {
    TN_LOG_RUNTIME(
        "TnHardwareManagerSetDeviceMultipleMatchingCriteria(TnHardwareManagerRef manager, TnArrayRef "
        "array)\n");
    __TnHardwareManager* m = asManager(manager);
    if (!m)
        return;
    // A callback during the re-match may release the manager.
    auto keep = Retained<TnHardwareManagerRef>::retain(m);
    // On an open manager this closes and re-opens the backend, so client callbacks can run before
    // this call returns.
    m->backend->setMatchingCriteria(tn::dynamicCast<TnArrayRef>(criteria));
    if (criteria && tn::logWouldWrite(kTnLogLevelDebug))
        TN_LOG_DEBUG("TnHardwareManagerSetDeviceMultipleMatchingCriteria: %s",
                     descriptionText(criteria).c_str());
}

TN_EXPORT void TnHardwareManagerOpen(TnHardwareManagerRef manager) {
    TN_LOG_RUNTIME("TnHardwareManagerOpen(TnHardwareManagerRef manager)\n");
    __TnHardwareManager* m = asManager(manager);
    if (!m)
        return;
    TN_LOG_DEBUG("TnHardwareManagerOpen");
    auto keep = Retained<TnHardwareManagerRef>::retain(m);
    // The index is emptied first, since its entries are borrowed from the list. The client gets no
    // removal report for the devices dropped here.
    m->index->clear();
    TnArrayRemoveAllValues(m->devices);
    // The backend sets its open flag itself, before it reports the devices present: a callback that
    // closes the manager during the report leaves it closed.
    if (!m->backend->isOpen())
        m->backend->_open();
}

// Does not itself empty the list; the next TnHardwareManagerOpen does.
TN_EXPORT void TnHardwareManagerClose(TnHardwareManagerRef manager) {
    TN_LOG_RUNTIME("TnHardwareManagerClose(TnHardwareManagerRef manager)\n");
    __TnHardwareManager* m = asManager(manager);
    if (!m)
        return;
    TN_LOG_DEBUG("TnHardwareManagerClose");
    if (m->backend->isOpen())
        m->backend->_close();
}

// The caller owns the returned array, which does not follow later changes of the list. An object
// that is not a manager gives an empty array, not null.
TN_EXPORT TnArrayRef TnHardwareManagerCopyDevices(TnHardwareManagerRef manager) {
    TN_LOG_RUNTIME("TnHardwareManagerCopyDevices(TnHardwareManagerRef manager)\n");
    __TnHardwareManager* m = asManager(manager);
    if (!m || !m->devices)
        return TnArrayCreate();
    return TnArrayCreateCopy(m->devices);
}

// The device is returned without a retain, so a caller that needs it beyond its time in the list
// must retain it.
TN_EXPORT TnHardwareDeviceRef TnHardwareManagerGetFirstDevice(TnHardwareManagerRef manager) {
    TN_LOG_RUNTIME("TnHardwareManagerGetFirstDevice(TnHardwareManagerRef manager)\n");
    __TnHardwareManager* m = asManager(manager);
    if (!m || TnArrayGetCount(m->devices) == 0)
        return nullptr;
    return tn::as<TnHardwareDeviceRef>(TnArrayGetValueAtIndex(m->devices, 0));
}

// Returns the first device in list order whose path matches without regard to case. The result is
// retained and autoreleased, so it outlasts both the snapshot and its place in the list until the
// pool is drained.
TN_EXPORT TnHardwareDeviceRef TnHardwareManagerGetDeviceWithPath(TnHardwareManagerRef manager,
                                                                 TnStringRef path) {
    TN_LOG_RUNTIME("TnHardwareManagerGetDeviceWithPath(TnHardwareManagerRef manager, TnStringRef path)\n");
    __TnHardwareManager* m = asManager(manager);
    if (!m || !tn::dynamicCast<TnStringRef>(path))
        return nullptr;
    // Searching a snapshot keeps the count read below correct even if the list changes meanwhile.
    auto devices = Retained<TnArrayRef>::adopt(TnArrayCreateCopy(m->devices));
    const uint32_t count = TnArrayGetCount(devices.get());
    for (uint32_t i = 0; i < count; ++i) {
        auto device = tn::as<TnHardwareDeviceRef>(TnArrayGetValueAtIndex(devices.get(), i));
        auto own = Retained<TnStringRef>::adopt(TnHardwareDeviceCopyPath(device));
        if (own && TnStringCompare(own.get(), path, kTnStringCompareCaseInsensitive) == 0)
            return tn::as<TnHardwareDeviceRef>(TnAutorelease(TnRetain(device)));
    }
    return nullptr;
}

} // extern "C"
