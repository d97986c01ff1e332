// SPDX-License-Identifier: MIT
// The device-center browser: one device center per device service found on the network.
#include "TenvarDevice/TnDeviceCenterBrowser.h"

#include <memory>

#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnRuntime.h>
#include "Shared/AutoreleasePool.h"
#include "Shared/Platform.h"
#include "Shared/TnAssert.h"
#include "Shared/TnCast.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnRuntimeInternal.h"

// Ties a dictionary of device centers to a platform service browser and reports events to one
// client callback. browserInit builds the dictionary and the platform browser for a new record,
// and browserTerm takes them down again. The platform browser is created with the bare record
// pointer, and the functions in namespace tn give access to the record's callback and dictionary.
// The exported functions check their argument through requireBrowser and then forward to the
// platform browser or read the dictionary. The class has to be registered before a browser can be
// created, and creating one is separate from starting it.
struct __TnDeviceCenterBrowser {
    TnRuntimeBase base;
    TnDictionaryRef centers; // key "address_port" → center, one reference each
    // May be null: deviceCenterBrowserNotify then drops the event.
    TnDeviceCenterBrowserCallback callback;
    std::shared_ptr<tn::ServiceBrowser> browser; // built by init, destroyed by term
    // Passed back to the callback as given; no reference is taken or released here.
    void* context;
};

namespace {

constexpr const char* kSourceName = "Shared/TnDeviceCenterBrowser";

__TnDeviceCenterBrowser* asBrowser(TnTypeRef obj) {
    return tn::dynamicCast<__TnDeviceCenterBrowser*>(obj, tn::TypeID::DeviceCenterBrowser);
}

void browserInit(TnTypeRef obj) {
    __TnDeviceCenterBrowser* b = asBrowser(obj);
    b->centers = TnDictionaryCreate();
    // The record is raw memory from the runtime, so the shared_ptr has to be constructed in place;
    // assigning to it would treat unconstructed bytes as a live pointer. The platform browser gets
    // the record without a reference, which is why browserTerm has to detach it.
    std::construct_at(&b->browser, tn::ServiceBrowser::create(b));
}

void browserTerm(TnTypeRef obj) {
    __TnDeviceCenterBrowser* b = asBrowser(obj);
    // Destruction reports nothing.
    b->callback = nullptr;
    b->context = nullptr;
    // Dropping our reference need not destroy the platform browser, as Start and Stop hold copies
    // while they run. It is detached first because it was created with a pointer to this record.
    if (b->browser)
        b->browser->detach();
    std::destroy_at(&b->browser);
    // Released only after the platform browser is detached and dropped, so the dictionary is there
    // for as long as the two are connected.
    TnRelease(b->centers);
    b->centers = nullptr;
}

// The initializer is positional: each null keeps the place of an entry this class leaves out, so
// the order must follow the declaration of TnRuntimeClassDefinition.
TnRuntimeClassDefinition s_browserClass = {0,
                                           "TnDeviceCenterBrowserRef",
                                           sizeof(__TnDeviceCenterBrowser),
                                           nullptr,
                                           nullptr,
                                           browserInit,
                                           browserTerm,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr};

// The first assert catches a null argument, the second an object that the cast to a browser did
// not accept.
__TnDeviceCenterBrowser* requireBrowser(TnDeviceCenterBrowserRef browser) {
    TN_ASSERT(kSourceName, browser);
    __TnDeviceCenterBrowser* b = asBrowser(browser);
    TN_ASSERT(kSourceName, b);
    return b;
}

} // namespace

namespace tn {

void deviceCenterBrowserNotify(__TnDeviceCenterBrowser* record, uint32_t event, TnDeviceCenterRef center) {
    if (!record || !record->callback)
        return;
    // Objects autoreleased during the callback go when this function returns, so a client has to
    // retain what it wants to keep.
    tn::AutoreleasePool pool;
    record->callback(record, event, center, record->context);
}

bool deviceCenterBrowserHasCallback(__TnDeviceCenterBrowser* record) {
    return record && record->callback;
}

// The dictionary stays owned by the record; no reference is added for the caller.
TnDictionaryRef deviceCenterBrowserCenters(__TnDeviceCenterBrowser* record) {
    return record ? record->centers : nullptr;
}

} // namespace tn

extern "C" {

void _TnDeviceCenterBrowserInitializeClass(void) {
    (void)TnRuntimeRegisterClass(&s_browserClass); /* fails only when full */
}

TN_EXPORT TnTypeID TnDeviceCenterBrowserGetTypeID(void) {
    TN_LOG_RUNTIME("TnDeviceCenterBrowserGetTypeID(void)\n");
    return s_browserClass.typeID;
}

TN_EXPORT TnDeviceCenterBrowserRef TnDeviceCenterBrowserCreate(TnDeviceCenterBrowserCallback callback,
                                                               void* context) {
    TN_LOG_RUNTIME("TnDeviceCenterBrowserCreate(TnDeviceCenterBrowserCallback callback, void* context)\n");
    __TnDeviceCenterBrowser* b = asBrowser(TnRuntimeCreateInstanceWithTypeID(s_browserClass.typeID));
    if (!b)
        return nullptr;
    b->callback = callback;
    b->context = context;
    // The caller owns the new reference. Browsing waits for TnDeviceCenterBrowserStart, by which
    // time callback and context are set.
    return b;
}

TN_EXPORT void TnDeviceCenterBrowserStart(TnDeviceCenterBrowserRef browser) {
    TN_LOG_RUNTIME("TnDeviceCenterBrowserStart(TnDeviceCenterBrowserRef browser)\n");
    __TnDeviceCenterBrowser* b = requireBrowser(browser);
    TN_ASSERT(kSourceName, b->browser);
    auto platform = b->browser; // the callbacks may release the record
    platform->start();
}

TN_EXPORT void TnDeviceCenterBrowserStop(TnDeviceCenterBrowserRef browser) {
    TN_LOG_RUNTIME("TnDeviceCenterBrowserStop(TnDeviceCenterBrowserRef browser)\n");
    __TnDeviceCenterBrowser* b = requireBrowser(browser);
    if (b->browser) {
        // As in start, the local copy keeps the platform browser alive if the record goes away
        // during the call.
        auto platform = b->browser;
        platform->stop();
    }
}

TN_EXPORT TnBool TnDeviceCenterBrowserIsRunning(TnDeviceCenterBrowserRef browser) {
    TN_LOG_RUNTIME("TnDeviceCenterBrowserIsRunning(TnDeviceCenterBrowserRef browser)\n");
    __TnDeviceCenterBrowser* b = requireBrowser(browser);
    return b->browser && b->browser->isRunning() ? 1 : 0;
}

TN_EXPORT TnArrayRef TnDeviceCenterBrowserGetDeviceCenters(TnDeviceCenterBrowserRef browser) {
    TN_LOG_RUNTIME("TnDeviceCenterBrowserGetDeviceCenters(TnDeviceCenterBrowserRef browser)\n");
    __TnDeviceCenterBrowser* b = requireBrowser(browser);
    // The copied array is owned here, so it is autoreleased: the caller need not release it, but
    // must retain it to keep it beyond the current pool.
    return tn::as<TnArrayRef>(TnAutorelease(TnDictionaryCopyAllValues(b->centers)));
}

TN_EXPORT TnStringRef TnDeviceCenterBrowserGetKeyForCenter(TnDeviceCenterBrowserRef browser,
                                                           TnDeviceCenterRef center) {
    TN_LOG_RUNTIME(
        "TnDeviceCenterBrowserGetKeyForCenter(TnDeviceCenterBrowserRef browser, TnDeviceCenterRef center)\n");
    __TnDeviceCenterBrowser* b = requireBrowser(browser);
    const uint32_t count = TnDictionaryGetCount(b->centers);
    // A linear search by pointer: the very same center object has to be in the dictionary, an
    // equal one does not count. A null center matches nothing and gives null.
    for (uint32_t i = 0; i < count; ++i) {
        TnTypeRef key = TnDictionaryGetKeyAtIndex(b->centers, i);
        if (center && TnDictionaryGetObjectForKey(b->centers, key) == center)
            return tn::as<TnStringRef>(TnAutorelease(TnRetain(key)));
    }
    return nullptr;
}

TN_EXPORT void TnDeviceCenterBrowserRunLoop(TnDeviceCenterBrowserRef browser, double seconds) {
    TN_LOG_RUNTIME("TnDeviceCenterBrowserRunLoop(TnDeviceCenterBrowserRef browser, double seconds)\n");
    (void)requireBrowser(browser);
    tn::AutoreleasePool pool;
    // Runs the calling thread's loop, not one belonging to the browser. With
    // ReturnAfterSourceHandled::No, a value of 2.0 keeps it running for about two seconds even if
    // a source is handled earlier.
    tn::RunLoop::current()->runInMode(tn::kRunLoopDefaultMode, seconds, tn::ReturnAfterSourceHandled::No);
}

} // extern "C"
