// SPDX-License-Identifier: MIT
// The device observer: registration on the main run loop's next pass, closures held weakly.
#include "TenvarDevice/TdDeviceObserver.h"

#include <TenvarDevice/RunLoop.h>

namespace {

// Turns a list of device names into registrations with a TdDeviceCenter and passes responses,
// commands and device events on to the observer's closures. create() only queues a timer on the
// main run loop; when it fires, registerOnMainLoop() calls registerObserversIfNeeded(), which has
// registerForOneName() make the registrations. The resulting holders stay in m_observers, where
// the destructor finds them to unregister.
struct PendingRegistration {
    std::shared_ptr<TdDeviceObserver> observer;
};

void registerOnMainLoop(tn::RunLoopTimer&, void* info) {
    static_cast<PendingRegistration*>(info)->observer->registerObserversIfNeeded();
}

} // namespace

std::shared_ptr<TdDeviceObserver> TdDeviceObserver::create(std::vector<std::string> deviceNames,
                                                           std::shared_ptr<TdDeviceCenter> center) {
    auto observer = std::make_shared<TdDeviceObserver>(std::move(deviceNames), std::move(center));
    // The pending registration holds the observer, as a closure queued on the main queue would.
    tn::RunLoopContext context{new PendingRegistration{observer}, nullptr,
                               [](void* info) { delete static_cast<PendingRegistration*>(info); }};
    auto timer = tn::RunLoopTimer::create(tn::absoluteTimeGetCurrent(), 0, registerOnMainLoop, context);
    tn::RunLoop::main()->addTimer(timer, tn::kRunLoopCommonModes);
    return observer;
}

std::shared_ptr<TdDeviceObserver> TdDeviceObserver::create(const std::optional<std::string>& deviceName,
                                                           std::shared_ptr<TdDeviceCenter> center) {
    // No name becomes an empty list, which registerObserversIfNeeded() later turns into one
    // registration with nullopt.
    return create(deviceName ? std::vector<std::string>{*deviceName} : std::vector<std::string>{},
                  std::move(center));
}

TdDeviceObserver::~TdDeviceObserver() {
    // m_observers has no value until registration has run, so an observer destroyed before that
    // has nothing to undo.
    if (!m_observers || !m_center)
        return;
    for (const auto& holder : *m_observers)
        m_center->unregisterObserver(holder);
}

void TdDeviceObserver::registerObserversIfNeeded() {
    if (m_observers)
        return; // registration happens once
    // Given a value before the registering starts, so a nested call stops at the check above; the
    // real holders replace this empty list at the end.
    m_observers.emplace();
    if (!m_center)
        m_center = TdDeviceCenter::localDeviceCenter();
    std::vector<std::shared_ptr<TdDeviceCenterObserver>> holders;
    if (m_deviceNames.empty()) {
        holders = registerForOneName(std::nullopt);
    } else {
        for (const std::string& name : m_deviceNames) {
            auto made = registerForOneName(name);
            // Each name adds three holders, so two names give six; the branch without names gives
            // one.
            holders.insert(holders.end(), made.begin(), made.end());
        }
    }
    m_observers = std::move(holders);
}

std::vector<std::shared_ptr<TdDeviceCenterObserver>>
TdDeviceObserver::registerForOneName(const std::optional<std::string>& name) {
    std::vector<std::shared_ptr<TdDeviceCenterObserver>> holders;
    // The closures capture this weak pointer, so a registration does not keep the observer alive
    // and its destructor can still run and unregister.
    const std::weak_ptr<TdDeviceObserver> weak = weak_from_this();
    if (name) {
        holders.push_back(m_center->registerResponseObserver(name, [weak](const auto& response) {
            if (auto self = weak.lock(); self && self->m_response)
                self->m_response(response);
        }));
        holders.push_back(m_center->registerCommandObserver(name, [weak](const auto& command) {
            if (auto self = weak.lock(); self && self->m_command)
                self->m_command(command);
        }));
    }
    holders.push_back(
        m_center->registerDeviceObserver(name, [weak](const auto& device, TnDeviceEventType event) {
            auto self = weak.lock();
            if (!self)
                return;
            // Points at the member instead of copying the closure, which is valid because self is
            // held until the call returns. Other event types give null and are dropped, as is an
            // event whose closure was not set.
            const DeviceBlock* block = event == kTnDeviceEventArrival     ? &self->m_arrival
                                       : event == kTnDeviceEventDeparture ? &self->m_removal
                                       : event == kTnDeviceEventUpdate    ? &self->m_update
                                                                          : nullptr;
            if (block && *block)
                (*block)(device);
        }));
    return holders;
}
