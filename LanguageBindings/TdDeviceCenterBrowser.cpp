// SPDX-License-Identifier: MIT
// The device-center browser object: the core browser's events as TdDeviceCenter wrappers, to a
// closure and then to a delegate.
#include "TenvarDevice/TdDeviceCenterBrowser.h"

#include "BindingSupport.h"
#include "Shared/TnCast.h"

using tn::as;
using tn::AutoreleasePool;

namespace {

// The core browser keeps the wrapper as its context without a reference: the wrapper owns the core
// browser and stops it before it goes, so no event can outlive the wrapper through this path.
void browserCallback(TnDeviceCenterBrowserRef, TnDeviceCenterBrowserEvent event, TnDeviceCenterRef center,
                     void* context) {
    AutoreleasePool pool;
    if (!context)
        return;
    auto* browser = static_cast<TdDeviceCenterBrowser*>(context);
    // Held for the call, so a closure that lets the last reference go does not pull the wrapper
    // away under the delegate call that follows. While the wrapper is being destroyed (its stop
    // reports the last events) there is no reference to take, and the wrapper is alive until the
    // stop returns.
    std::shared_ptr<TdType> keep = browser->weak_from_this().lock();
    browser->callWithType(event, center ? TdDeviceCenter::wrap(center) : nullptr);
}

} // namespace

TdDeviceCenterBrowserDelegate::~TdDeviceCenterBrowserDelegate() = default;
void TdDeviceCenterBrowserDelegate::deviceCenterBrowserDidAddDeviceCenter(
    TdDeviceCenterBrowser&, const std::shared_ptr<TdDeviceCenter>&) {}
void TdDeviceCenterBrowserDelegate::deviceCenterBrowserDidRemoveDeviceCenter(
    TdDeviceCenterBrowser&, const std::shared_ptr<TdDeviceCenter>&) {}
void TdDeviceCenterBrowserDelegate::deviceCenterBrowserWillRemoveDeviceCenter(
    TdDeviceCenterBrowser&, const std::shared_ptr<TdDeviceCenter>&) {}
void TdDeviceCenterBrowserDelegate::deviceCenterBrowserDidStartBrowsing(TdDeviceCenterBrowser&) {}
void TdDeviceCenterBrowserDelegate::deviceCenterBrowserDidStopBrowsing(TdDeviceCenterBrowser&) {}

std::shared_ptr<TdDeviceCenterBrowser> TdDeviceCenterBrowser::create() {
    return std::make_shared<TdDeviceCenterBrowser>();
}

// The base takes its own reference to the new core browser; the creation's one is let go at once.
TdDeviceCenterBrowser::TdDeviceCenterBrowser() : TdType(TnDeviceCenterBrowserCreate(browserCallback, this)) {
    TnRelease(TnType());
}

TdDeviceCenterBrowser::~TdDeviceCenterBrowser() {
    stop();
    tn::MutexLocker guard(m_lock);
    m_handler = nullptr;
}

TnDeviceCenterBrowserRef TdDeviceCenterBrowser::browser() const {
    return as<TnDeviceCenterBrowserRef>(TnType());
}

void TdDeviceCenterBrowser::start() {
    AutoreleasePool pool;
    TnDeviceCenterBrowserStart(browser());
}

void TdDeviceCenterBrowser::stop() {
    AutoreleasePool pool;
    TnDeviceCenterBrowserStop(browser());
}

bool TdDeviceCenterBrowser::isRunning() const {
    return TnDeviceCenterBrowserIsRunning(browser()) == 1;
}

std::vector<std::shared_ptr<TdDeviceCenter>> TdDeviceCenterBrowser::deviceCenters() const {
    AutoreleasePool pool;
    return tn::binding::objects<TdDeviceCenter>(
        objectForTnType(TnDeviceCenterBrowserGetDeviceCenters(browser())));
}

TdDeviceCenterBrowser::Handler TdDeviceCenterBrowser::handler() const {
    tn::MutexLocker guard(m_lock);
    return m_handler;
}

void TdDeviceCenterBrowser::setHandler(Handler handler) {
    tn::MutexLocker guard(m_lock);
    m_handler = std::move(handler);
}

std::shared_ptr<TdDeviceCenterBrowserDelegate> TdDeviceCenterBrowser::delegate() const {
    tn::MutexLocker guard(m_lock);
    return m_delegate.lock();
}

void TdDeviceCenterBrowser::setDelegate(const std::shared_ptr<TdDeviceCenterBrowserDelegate>& delegate) {
    tn::MutexLocker guard(m_lock);
    m_delegate = delegate;
}

void TdDeviceCenterBrowser::callWithType(TnDeviceCenterBrowserEvent event,
                                         const std::shared_ptr<TdDeviceCenter>& center) {
    // Copies: neither the lock nor this object's members are touched while client code runs.
    if (Handler handler = this->handler())
        handler(center, event);
    std::shared_ptr<TdDeviceCenterBrowserDelegate> delegate = this->delegate();
    if (!delegate)
        return;
    switch (event) {
    case kTnDeviceCenterBrowserCenterAdded:
        delegate->deviceCenterBrowserDidAddDeviceCenter(*this, center);
        break;
    case kTnDeviceCenterBrowserCenterRemoved:
        delegate->deviceCenterBrowserDidRemoveDeviceCenter(*this, center);
        break;
    case kTnDeviceCenterBrowserCenterWillBeRemoved:
        delegate->deviceCenterBrowserWillRemoveDeviceCenter(*this, center);
        break;
    case kTnDeviceCenterBrowserDidStartBrowsing:
        delegate->deviceCenterBrowserDidStartBrowsing(*this);
        break;
    case kTnDeviceCenterBrowserDidStopBrowsing:
        delegate->deviceCenterBrowserDidStopBrowsing(*this);
        break;
    default:
        break; // the handler's alone
    }
}
