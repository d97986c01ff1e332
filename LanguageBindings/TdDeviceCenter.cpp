// SPDX-License-Identifier: MIT
// The center wrapper and its map, the observer holders and their callbacks, and the device wrapper
// with its commands.
#include "TenvarDevice/TdDeviceCenter.h"

#include <map>

#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/TdRunLoop.h>
#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnLocalNotification.h>
#include "LanguageBindings/BindingSupport.h"
#include "Shared/TnCast.h"
#include "Shared/TnDeviceCenterInternal.h"
#include "Shared/TnLocalNotificationInternal.h"

namespace {

using tn::as;
using tn::AutoreleasePool;
using tn::binding::coreString;
using tn::binding::text;

// Main thread only: the center map, from a center's unique identifier to its one wrapper.
using CenterMap = std::map<std::string, std::shared_ptr<TdDeviceCenter>>;
// The map is allocated once and never deleted, so no wrapper is destroyed through it while the
// process runs its static destructors.
CenterMap& centerMap() {
    static auto* map = new CenterMap;
    return *map;
}

// The host application went inactive: the map lets go of every wrapper (the wrappers die outside
// the map, so their destructors may look at it).
void applicationDidDeactivate(void*, const char*, TnTypeRef, TnTypeRef) {
    // Only the map's own references are dropped, when this local goes out of scope. A wrapper that
    // someone else still holds lives on, and the next wrap() for its identifier makes a new one.
    CenterMap released;
    released.swap(centerMap());
}

// Called by the library for any center. The wrapper is found by identifier, and a change for a
// center without an entry in the map is dropped.
void connectionChanged(TnDeviceCenterRef center, bool connected) {
    AutoreleasePool pool;
    const auto found = centerMap().find(text(TnDeviceCenterGetUniqueIdentifier(center)));
    if (found == centerMap().end())
        return;
    auto wrapper = found->second; // the closure may let the map go
    wrapper->connectionChanged(connected);
}

// The static's initializer runs the lambda exactly once, even with several callers. Both wrap()
// and setConnectionHandler() call this first, so the hook is in place before a wrapper enters the
// map.
void initializeOnce() {
    static const bool initialized = [] {
        // Only the address matters: it identifies this observer to the notification center and
        // stays valid for the life of the process.
        static int observerKey;
        tn::LocalNotificationCenter::shared().addObserver(&observerKey, applicationDidDeactivate,
                                                          kTnAppDidDeactivateNotification, nullptr);
        tn::deviceCenterSetConnectionHook(connectionChanged);
        return true;
    }();
    (void)initialized;
}

std::shared_ptr<TdDevice> wrapDevice(TnDeviceRef device) {
    return device ? std::make_shared<TdDevice>(device) : nullptr;
}

// Makes a new wrapper for each entry and keeps the array's order, so the same device has a
// different pointer in each list.
std::vector<std::shared_ptr<TdDevice>> wrapDevices(TnArrayRef devices) {
    std::vector<std::shared_ptr<TdDevice>> result;
    const uint32_t count = TnArrayGetCount(devices);
    result.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        result.push_back(std::make_shared<TdDevice>(as<TnDeviceRef>(TnArrayGetValueAtIndex(devices, i))));
    return result;
}

// ---- The C callbacks. Each copies the closure before calling it: the call may unregister the
// holder or release the wrapper that owns it.

void deviceEvent(void* observer, TnDeviceRef device, TnDeviceEventType event) {
    // The library passes back the bare address given at registration. It stays valid because the
    // center's m_observers owns the holder until unregisterNow() has removed the registration.
    auto* holder = static_cast<TdDeviceCenterDeviceObserver*>(observer);
    // unregisterObserver() only marks the holder and removes it later; this test silences events
    // that arrive in between.
    if (holder->isUnregistered())
        return;
    const auto handler = holder->handler();
    AutoreleasePool pool;
    if (handler && device)
        handler(std::make_shared<TdDevice>(device), event);
}

void commandPassed(void* observer, TnDeviceCommandRef command) {
    auto* holder = static_cast<TdDeviceCenterCommandObserver*>(observer);
    if (holder->isUnregistered())
        return;
    const auto handler = holder->handler();
    AutoreleasePool pool;
    if (handler && command)
        handler(std::make_shared<TdCommand>(command));
}

// Besides the checks of the other callbacks, this applies the holder's optional command name,
// which the library was never given at registration.
void responseArrived(void* observer, TnDeviceCommandResponseRef response) {
    auto* holder = static_cast<TdDeviceCenterResponseObserver*>(observer);
    if (!holder || holder->isUnregistered() || !response || !holder->handler())
        return;
    AutoreleasePool pool;
    // The name is compared exactly, upper and lower case included. A holder registered for one
    // command ignores responses to all others, and a holder without a name receives every response
    // delivered to it.
    if (holder->commandName() && text(TnDeviceCommandGetCommandName(
                                     TnDeviceCommandResponseGetCommand(response))) != *holder->commandName())
        return;
    const auto handler = holder->handler();
    handler(std::make_shared<TdCommandResponse>(response));
}

// A pending command owns its holder until its one answer arrives.
struct PendingCommand {
    std::shared_ptr<TdDeviceCommandHandler> holder;
};

// Receives ownership of the PendingCommand allocated in sendCommand(). The unique_ptr frees it on
// every way out, so this must run only once for each send.
void commandAnswered(void* target, TnDeviceRef, TnDeviceCommandResponseRef response) {
    std::unique_ptr<PendingCommand> pending(static_cast<PendingCommand*>(target));
    // This strong reference keeps the TdDevice alive through the handler, which may drop the
    // caller's last one, and on to removeHandler().
    auto device = pending->holder->device();
    if (!device)
        return; // its TdDevice is gone: nobody listens any more
    AutoreleasePool pool;
    // A reference is enough here, because pending owns the holder until the function returns. An
    // answer without a response still reaches the handler, as a null pointer.
    if (const auto& handler = pending->holder->handler())
        handler(response ? std::make_shared<TdCommandResponse>(response) : nullptr);
    device->removeHandler(pending->holder);
}

// A blocking send's state: shared with the callback, which may come after the wait gave up.
struct WaitedAnswer {
    // Kept apart from response because an answer may come without one. The wait ends on this flag,
    // not on a response being there.
    bool arrived = false;
    std::shared_ptr<TdCommandResponse> response;
};

// The target is a shared_ptr allocated for this one call. It keeps the state alive even if
// sendCommandAndWait() has already returned, and it is deleted here.
void waitedAnswerArrived(void* target, TnDeviceRef, TnDeviceCommandResponseRef response) {
    std::unique_ptr<std::shared_ptr<WaitedAnswer>> answer(
        static_cast<std::shared_ptr<WaitedAnswer>*>(target));
    (*answer)->arrived = true;
    if (response)
        (*answer)->response = std::make_shared<TdCommandResponse>(response);
}

// The library answers a command with its own timeout response itself; the wait lasts a little
// longer, so that answer, not the wait's deadline, ends it.
constexpr double kAnswerGraceSeconds = 2.0;

// Zero and negative values select the default, so no caller can ask for an endless wait this way.
double effectiveTimeout(double timeout) {
    return timeout > 0 ? timeout : kTdDefaultCommandTimeout;
}

// A deferred unregistration, run by a one-shot timer on the next pass of the caller's run loop.
struct DeferredUnregistration {
    // A strong reference, so the center cannot be destroyed between the request and the timer.
    std::shared_ptr<TdDeviceCenter> center;
    std::shared_ptr<TdDeviceCenterObserver> holder;
};

// Does not delete info: the timer's context owns it and frees it through its release function.
void unregisterDeferred(tn::RunLoopTimer&, void* info) {
    auto* deferred = static_cast<DeferredUnregistration*>(info);
    deferred->center->unregisterNow(deferred->holder);
}

} // namespace

TdDeviceCenterObserver::~TdDeviceCenterObserver() = default;

// ---- TdDeviceCenter

TdDeviceCenter::TdDeviceCenter(TnDeviceCenterRef center) : TdType(center) {}

// Works on a copy of the list, since unregisterNow() erases from m_observers and would invalidate
// the loop. The removal is immediate because the library must not keep holder addresses or call
// back into a center that is going away.
TdDeviceCenter::~TdDeviceCenter() {
    const auto holders = m_observers;
    for (const auto& holder : holders)
        unregisterNow(holder);
    m_observers.clear();
}

// The identifier, not the record's address, decides which wrapper is returned, so two records with
// the same identifier share one wrapper along with its observers and connection handler. A null
// center or one without an identifier gives null and leaves the map alone.
std::shared_ptr<TdDeviceCenter> TdDeviceCenter::wrap(TnDeviceCenterRef center) {
    if (!center)
        return nullptr;
    initializeOnce();
    AutoreleasePool pool;
    const std::string identifier = text(TnDeviceCenterGetUniqueIdentifier(center));
    if (identifier.empty())
        return nullptr;
    auto& map = centerMap();
    if (const auto found = map.find(identifier); found != map.end())
        return found->second;
    auto wrapper = std::make_shared<TdDeviceCenter>(center);
    // The map's reference keeps the wrapper, and so its observers, alive after callers drop
    // theirs, until the application is deactivated.
    map.emplace(identifier, wrapper);
    return wrapper;
}

std::shared_ptr<TdDeviceCenter> TdDeviceCenter::localDeviceCenter() {
    AutoreleasePool pool;
    return wrap(TnDeviceCenterGetDistributedCenter());
}

// Goes through wrap() like the local center, so repeated calls that reach the same center return
// the same wrapper while the map holds it.
std::shared_ptr<TdDeviceCenter> TdDeviceCenter::deviceCenterAt(const std::string& address, int port) {
    AutoreleasePool pool;
    return wrap(TnDeviceCenterGetDistributedCenterByAddress(address.c_str(), port, nullptr));
}

TnDeviceCenterRef TdDeviceCenter::center() const {
    return as<TnDeviceCenterRef>(TnType());
}

std::string TdDeviceCenter::identifier() const {
    AutoreleasePool pool;
    return text(TnDeviceCenterGetUniqueIdentifier(center()));
}

std::string TdDeviceCenter::computerName() const {
    return text(TnDeviceCenterGetComputerName(center()));
}

std::string TdDeviceCenter::sourceName() const {
    AutoreleasePool pool;
    return text(TnDeviceCenterGetSourceName(center()));
}

void TdDeviceCenter::setSourceName(const std::string& name) {
    AutoreleasePool pool;
    TnDeviceCenterRegisterSourceName(center(), coreString(name));
}

std::vector<std::shared_ptr<TdDevice>> TdDeviceCenter::devices() const {
    AutoreleasePool pool;
    return wrapDevices(TnDeviceCenterGetDeviceList(center()));
}

std::shared_ptr<TdDevice> TdDeviceCenter::deviceWithName(const std::string& name) const {
    AutoreleasePool pool;
    return wrapDevice(TnDeviceCenterGetDeviceByName(center(), coreString(name)));
}

// Several devices may share a name, and this returns all that the library lists. Unlike the list
// in devices(), the array comes from a Copy call and must be released here.
std::vector<std::shared_ptr<TdDevice>> TdDeviceCenter::devicesWithName(const std::string& name) const {
    AutoreleasePool pool;
    auto devices = tn::Ref<TnArrayRef>::adopt(TnDeviceCenterCopyDevicesWithName(center(), coreString(name)));
    return wrapDevices(devices.get());
}

std::shared_ptr<TdDevice> TdDeviceCenter::deviceWithPath(const std::string& path) const {
    AutoreleasePool pool;
    return wrapDevice(TnDeviceCenterGetDeviceByPath(center(), coreString(path)));
}

// The holder keeps the device name because unregisterNow() has to pass the library the same name
// and address again. A handler that captures a shared_ptr to this center forms a cycle, which
// lasts until the observer is unregistered.
std::shared_ptr<TdDeviceCenterDeviceObserver>
TdDeviceCenter::registerDeviceObserver(const std::optional<std::string>& deviceName,
                                       TdDeviceCenterDeviceObserver::Handler handler) {
    auto holder = std::make_shared<TdDeviceCenterDeviceObserver>(std::move(handler), deviceName);
    // Stored before the library learns its address, so the holder is already owned when the first
    // event can arrive.
    m_observers.push_back(holder);
    AutoreleasePool pool;
    TnDeviceCenterRegisterDeviceObserver(center(), holder.get(), coreString(deviceName), deviceEvent);
    return holder;
}

// The device name goes to the library, while the command name stays in the holder and is checked
// by responseArrived().
std::shared_ptr<TdDeviceCenterResponseObserver>
TdDeviceCenter::registerResponseObserver(const std::optional<std::string>& deviceName,
                                         TdDeviceCenterResponseObserver::Handler handler,
                                         const std::optional<std::string>& commandName) {
    auto holder =
        std::make_shared<TdDeviceCenterResponseObserver>(std::move(handler), deviceName, commandName);
    m_observers.push_back(holder);
    AutoreleasePool pool;
    TnDeviceCenterRegisterCommandResponseObserver(center(), holder.get(), coreString(deviceName),
                                                  responseArrived, 1);
    return holder;
}

std::shared_ptr<TdDeviceCenterCommandObserver>
TdDeviceCenter::registerCommandObserver(const std::optional<std::string>& deviceName,
                                        TdDeviceCenterCommandObserver::Handler handler) {
    auto holder = std::make_shared<TdDeviceCenterCommandObserver>(std::move(handler), deviceName);
    m_observers.push_back(holder);
    AutoreleasePool pool;
    TnDeviceCenterRegisterCommandObserver(center(), holder.get(), coreString(deviceName), commandPassed, 1);
    return holder;
}

// Works in two steps: the holder is silenced at once, and the registration is removed on the next
// pass of the run loop. A handler may therefore unregister its own observer while the library is
// still calling it.
void TdDeviceCenter::unregisterObserver(const std::shared_ptr<TdDeviceCenterObserver>& holder) {
    if (!holder)
        return;
    holder->markUnregistered();
    // There is no strong reference to be had when the center is not owned by a shared_ptr or is
    // already being destroyed. Nothing could then keep it alive for the timer, so the removal
    // happens right away.
    auto self = std::static_pointer_cast<TdDeviceCenter>(weak_from_this().lock());
    if (!self) {
        unregisterNow(holder);
        return;
    }
    // The context owns the deferred record, and its last function deletes it when the timer lets
    // the context go; that also releases the center and the holder.
    tn::RunLoopContext context{new DeferredUnregistration{std::move(self), holder}, nullptr,
                               [](void* info) { delete static_cast<DeferredUnregistration*>(info); }};
    // The fire time is now and the interval 0, so the timer is due on the next pass and does not
    // repeat.
    auto timer = tn::RunLoopTimer::create(tn::absoluteTimeGetCurrent(), 0, unregisterDeferred, context);
    // This is the calling thread's run loop. Until it runs again, the holder stays registered but
    // silent.
    tn::RunLoop::current()->addTimer(timer, tn::kRunLoopCommonModes);
}

// The library keeps a separate list for each kind of observer, so the holder's dynamic type
// selects the matching call. A new kind of observer needs a branch here, or its address would stay
// with the library after the holder is gone.
void TdDeviceCenter::unregisterNow(const std::shared_ptr<TdDeviceCenterObserver>& holder) {
    if (!holder)
        return;
    AutoreleasePool pool;
    TnStringRef name = coreString(holder->deviceName());
    if (dynamic_cast<TdDeviceCenterDeviceObserver*>(holder.get()))
        TnDeviceCenterUnregisterDeviceObserver(center(), holder.get(), name);
    else if (dynamic_cast<TdDeviceCenterResponseObserver*>(holder.get()))
        TnDeviceCenterUnregisterCommandResponseObserver(center(), holder.get(), name);
    else if (dynamic_cast<TdDeviceCenterCommandObserver*>(holder.get()))
        TnDeviceCenterUnregisterCommandObserver(center(), holder.get(), name);
    // Comes last, as this may drop the list's owning reference. The argument must not be an
    // element of m_observers itself, because erasing shifts the elements while comparing against
    // it; the destructor therefore passes elements of its copy.
    std::erase(m_observers, holder);
}

bool TdDeviceCenter::isConnected() const {
    return tn::deviceCenterIsConnected(center());
}

// There is one handler for each center: a new one replaces the old, and an empty one turns reports
// off. It is not called with the current state, which isConnected() gives.
void TdDeviceCenter::setConnectionHandler(std::function<void(bool)> handler) {
    initializeOnce();
    m_connectionHandler = std::move(handler);
}

void TdDeviceCenter::connectionChanged(bool connected) {
    // Calls a copy, so the handler may replace or clear m_connectionHandler while it runs.
    if (const auto handler = m_connectionHandler)
        handler(connected);
}

// Tests the condition through the run loop until a device is found or the time is up. An empty
// argument accepts the first device listed.
std::shared_ptr<TdDevice> TdDeviceCenter::waitForDevice(const std::string& nameOrPath, double timeout) {
    std::shared_ptr<TdDevice> found;
    auto listed = [&] {
        if (nameOrPath.empty()) {
            auto all = devices();
            found = all.empty() ? nullptr : all.front();
        } else {
            // The path is tried before the name, so if the text is one device's path and another's
            // name, the device with that path is returned.
            found = deviceWithPath(nameOrPath);
            if (!found)
                found = deviceWithName(nameOrPath);
        }
        return found != nullptr;
    };
    return TdRunLoop::runUntil(listed, timeout) ? found : nullptr;
}

// ---- TdDevice

TdDevice::TdDevice(TnDeviceRef device) : TdType(device) {}

TnDeviceRef TdDevice::device() const {
    return as<TnDeviceRef>(TnType());
}

// Returns the wrapper shared through the center map, so observers registered on it are the ones
// other callers of that center see.
std::shared_ptr<TdDeviceCenter> TdDevice::deviceCenter() const {
    return TdDeviceCenter::wrap(TnDeviceGetDeviceCenter(device()));
}

// The library reports flags as numbers; here and in the flags below only the value 1 counts as
// true.
bool TdDevice::isEnabled() const {
    return TnDeviceGetEnabled(device()) == 1;
}
bool TdDevice::isAvailable() const {
    return TnDeviceGetAvailable(device()) == 1;
}
bool TdDevice::isConnected() const {
    return TnDeviceGetConnected(device()) == 1;
}
bool TdDevice::isLocked() const {
    return TnDeviceGetIsLocked(device()) == 1;
}
bool TdDevice::isSoftwareMeasurementAvailable() const {
    return TnDeviceGetSoftwareMeasureAvailable(device()) == 1;
}
bool TdDevice::autoCalibratesOnButtonPress() const {
    return TnDeviceGetAutoCalibratesOnButtonPress(device()) == 1;
}
std::string TdDevice::path() const {
    return text(TnDeviceGetPath(device()));
}
std::string TdDevice::name() const {
    return text(TnDeviceGetName(device()));
}
std::string TdDevice::displayName() const {
    return text(TnDeviceGetDisplayName(device()));
}
std::string TdDevice::serialNumber() const {
    return text(TnDeviceGetSerialNumber(device()));
}
std::string TdDevice::mode() const {
    return text(TnDeviceGetMode(device()));
}
std::vector<std::string> TdDevice::modes() const {
    return tn::binding::strings(TnDeviceGetModes(device()));
}
int64_t TdDevice::calibrationStatus() const {
    return TnDeviceGetCalibrationStatus(device());
}
// False while a calibration is running (-1) as well as when there is none (0).
bool TdDevice::isCalibrated() const {
    return calibrationStatus() == 1;
}

// Covers the three known states; any other number gives nullopt, so callers must be ready for a
// missing text.
std::optional<std::string> TdDevice::calibrationStatusString() const {
    switch (calibrationStatus()) {
    case 1:
        return "Calibrated";
    case 0:
        return "Not Calibrated";
    case -1:
        return "Calibrating...";
    default:
        return std::nullopt;
    }
}

TdValue::Dictionary TdDevice::attributes() const {
    TdValue value = objectForTnType(TnDeviceGetAttributes(device()));
    const TdValue::Dictionary* dictionary = value.get<TdValue::Dictionary>();
    return dictionary ? *dictionary : TdValue::Dictionary{};
}

// Tests presence, not the value: an attribute that is set to false still counts as there.
bool TdDevice::hasAttributeForKey(const std::string& key) const {
    AutoreleasePool pool;
    return TnDeviceGetAttributeForKey(device(), coreString(key)) != nullptr;
}

TdValue TdDevice::attributeForKey(const std::string& key) const {
    AutoreleasePool pool;
    return objectForTnType(TnDeviceGetAttributeForKey(device(), coreString(key)));
}

uint32_t TdDevice::changeFlags() const {
    return TnDeviceGetChanges(device());
}

// Returns the library's receipt for the command, not the device's answer. Null means that no
// command was given or that the library returned no receipt.
std::shared_ptr<TdReceipt> TdDevice::sendCommand(const std::shared_ptr<TdCommand>& command) {
    if (!command)
        return nullptr;
    AutoreleasePool pool;
    TnReceiptRef receipt = TnDeviceSendCommand(device(), command->command());
    return receipt ? std::make_shared<TdReceipt>(receipt) : nullptr;
}

// The handler is called at most once, and only while this TdDevice still exists, so the caller
// must keep the wrapper until the answer arrives. Without a handler this becomes the plain send
// and the timeout is not used; with a null command the handler is never called.
void TdDevice::sendCommand(const std::shared_ptr<TdCommand>& command, TdDeviceCommandHandler::Handler handler,
                           double timeout) {
    if (!handler) {
        (void)sendCommand(command); // the receipt is not asked for
        return;
    }
    if (!command)
        return;
    // The holder gets its way back to the device from weak_from_this(), so the TdDevice must be
    // owned by a shared_ptr; otherwise commandAnswered() finds no device and drops the answer.
    auto holder = std::make_shared<TdDeviceCommandHandler>(
        std::move(handler), std::static_pointer_cast<TdDevice>(weak_from_this().lock()));
    // The device and the PendingCommand both own the holder. commandAnswered() removes the
    // device's share once the handler has returned.
    m_handlers.push_back(holder);
    AutoreleasePool pool;
    // With a timeout the library answers exactly once, so the pending command is always freed.
    TnDeviceSendCommandWithCallback(device(), command->command(), commandAnswered, new PendingCommand{holder},
                                    effectiveTimeout(timeout));
}

// Runs the run loop while waiting, so other callbacks and timers may fire before this returns.
// With a timeout of 10 the library has 10 seconds to answer and the wait ends after 12 at the
// latest. Null means no command, an answer without a response, or no answer by then.
std::shared_ptr<TdCommandResponse> TdDevice::sendCommandAndWait(const std::shared_ptr<TdCommand>& command,
                                                                double timeout) {
    if (!command)
        return nullptr;
    auto answer = std::make_shared<WaitedAnswer>();
    const double seconds = effectiveTimeout(timeout);
    {
        // The pool closes before the wait starts, so temporary objects from the send are not kept
        // for its whole length.
        AutoreleasePool pool;
        TnDeviceSendCommandWithCallback(device(), command->command(), waitedAnswerArrived,
                                        new std::shared_ptr<WaitedAnswer>(answer), seconds);
    }
    (void)TdRunLoop::runUntil([&answer] { return answer->arrived; }, seconds + kAnswerGraceSeconds);
    return answer->response;
}

// A measurement that fails on the device still returns a response, so check its code() as well as
// testing for null.
std::shared_ptr<TdCommandResponse> TdDevice::measure(double timeout) {
    return sendCommandAndWait(TdCommand::commandForMeasuring(), timeout);
}

std::shared_ptr<TdCommandResponse> TdDevice::calibrate(double timeout) {
    return sendCommandAndWait(TdCommand::commandForCalibrating(), timeout);
}

// Does nothing if the holder is not in the list. commandAnswered() passes its own pointer rather
// than an element of m_handlers, which must not change while it is being compared.
void TdDevice::removeHandler(const std::shared_ptr<TdDeviceCommandHandler>& handler) {
    std::erase(m_handlers, handler);
}
