// SPDX-License-Identifier: MIT
// The outgoing side of the device center: commands (plain, targeted with a timeout, forwarded),
// responses, device states and closes, and the matching of responses to their targeted commands.
//
// A command sent with a callback gets exactly one answer: the service's response, or a local response
// with code -1024 when its timeout passes first or when the connection to the service drops (a
// dropped connection can never deliver the answer, so waiting callers are released at once).
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <TenvarDevice/NotificationCenter.h>
#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCenter.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnDeviceConstants.h>
#include <TenvarDevice/TnDeviceMessage.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnString.h>
#include "Shared/AutoreleasePool.h"
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnDeviceCenterInternal.h"
#include "Shared/TnDeviceInternal.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnStringInternal.h"

namespace {

using tn::DeviceCenterRecord;
using tn::recordOf;
using tn::Retained;

// ---- Targeted responses.

} // namespace

// A command waiting for its answer. Made on the sending thread; answered, timed out or cancelled on
// the main run loop (or when its center is destroyed).
struct __TnTargetedResponse {
    TnRuntimeBase base;
    TnDeviceCommandRef command; // the command as sent: its receipt is this send's alone
    // The center is held weakly: it cancels its pending responses when it goes, and one made by a
    // caller finds it gone. This and the timer are built by init and destroyed by term.
    std::shared_ptr<tn::CenterLink> center;
    // Passed to the callback as given, never retained, so it has to stay valid until the answer
    // arrives.
    void* target;
    TnDeviceCommandResponseCallback callback;
    // While running, the timer holds a reference to this response and the response holds the
    // timer. stopTimer breaks that cycle.
    std::shared_ptr<tn::RunLoopTimer> timer;
    // In seconds; zero or less means no timer is started.
    double timeout;
    TnTargetedResponseTimeoutCallback timeoutCallback;
    // Set by timerFired and by answerLocally, so it also marks requests ended by a dropped
    // connection. A response that arrives later is discarded.
    bool timedOut;
    // Set once the service's response has been matched; a local answer sets timedOut instead.
    bool answered;
};

namespace {

using TargetedResponse = __TnTargetedResponse;

// Empty until _TnTargetedResponseInitializeClass fills it in and registers it.
TnRuntimeClassDefinition s_targetedClass = {};

TnDeviceCenterRef centerOf(const TargetedResponse* t) {
    // Null in two cases: the response was made without a center, or the center has gone since.
    return t->center ? t->center->get() : nullptr;
}

void targetedInit(TnTypeRef obj) {
    auto* t = tn::as<TargetedResponse*>(obj);
    // The runtime hands over raw memory, so both shared_ptr members have to be constructed before
    // anything assigns to them.
    std::construct_at(&t->timer);
    std::construct_at(&t->center);
}

void stopTimer(TargetedResponse* t) {
    if (t->timer) {
        // Invalidate before letting go: the timer was also added to the main run loop, so dropping
        // this reference alone need not stop it. The reset then makes a second call do nothing.
        t->timer->invalidate();
        t->timer.reset();
    }
}

void targetedTerm(TnTypeRef obj) {
    auto* t = tn::as<TargetedResponse*>(obj);
    stopTimer(t);
    std::destroy_at(&t->timer);
    std::destroy_at(&t->center);
    TnRelease(t->command);
    t->command = nullptr;
}

uint32_t targetedHash(TnTypeRef obj) {
    // Follows the command's hash, so responses for the same command hash alike.
    return TnHash(static_cast<const TargetedResponse*>(obj)->command);
}

// Gives null when the command has no path or the center has no device under it, so callbacks must
// cope with a null device.
TnDeviceRef deviceWithPathOf(TnDeviceCenterRef center, TnDeviceCommandRef command) {
    TnStringRef path = TnDeviceCommandGetDevicePath(command);
    return path ? TnDeviceCenterGetDeviceByPath(center, path) : nullptr;
}

// Answers a targeted command with the local -1024 response (timeout, dropped connection, center gone).
void answerLocally(TargetedResponse* t) {
    // Built from the stored command, so the response carries the receipt of this send even if the
    // caller has sent the same command object again.
    auto response = Retained<TnDeviceCommandResponseRef>::adopt(TnDeviceCommandResponseCreate(t->command));
    TnDeviceCommandResponseSetCode(response.get(), kTnDeviceCommandResponseCodeTimeout);
    // Set before the callback runs, so anything the callback triggers already sees this request as
    // finished.
    t->timedOut = true;
    if (t->callback) {
        TN_LOG_DEBUG("[TnDeviceCenter] - Sending targeted response timeout to target %p\n", t->target);
        // The center may have gone by now. The callback still runs, with a null device.
        TnDeviceCenterRef center = centerOf(t);
        t->callback(t->target, center ? deviceWithPathOf(center, t->command) : nullptr, response.get());
    }
}

// The timeout callback for commands sent through a center: it takes the entry out of the pending
// table and then answers. timerFired has already stopped the timer.
void targetedTimedOut(TnTargetedResponseRef t) {
    tn::AutoreleasePool pool;
    // Answering may drop the last other reference: the response lives until this is done.
    auto keep = Retained<TnTargetedResponseRef>::retain(t);
    // The lock covers only the table. It is released before answerLocally, so the client's
    // callback runs without it and may send further commands. If the center has gone there is no
    // table to clean up, and the answer still goes out.
    if (DeviceCenterRecord* record = recordOf(centerOf(t))) {
        tn::CenterLock hold(record);
        TnReceiptRef receipt = TnDeviceCommandGetReceipt(t->command);
        // Only this send's own entry.
        if (TnDictionaryGetObjectForKey(record->targetedResponses, receipt) == t)
            TnDictionaryRemoveObjectForKey(record->targetedResponses, receipt);
    }
    TN_LOG_DEBUG("[TnDeviceCenter] - Got timeout for targeted response with receipt %s\n",
                 tn::utf8String(TnReceiptGetTicket(TnDeviceCommandGetReceipt(t->command))).c_str());
    answerLocally(t);
}

void timerFired(tn::RunLoopTimer&, void* info) {
    auto* t = static_cast<TargetedResponse*>(info);
    // Stopping the timer gives up its reference, and the timeout callback may remove the one in
    // the pending table. Without this extra reference the response could be destroyed halfway
    // through.
    TnRetain(t);
    t->timedOut = true;
    stopTimer(t);
    // Without a timeout callback nothing is answered; the response is only marked as timed out.
    if (t->timeoutCallback)
        t->timeoutCallback(t);
    TnRelease(t);
}

// Returns a reference that the caller must release. The response is neither entered in the pending
// table nor timed yet; both are left to the caller.
TargetedResponse* createTargeted(TnDeviceCommandRef command, TnDeviceCenterRef center, void* target,
                                 TnDeviceCommandResponseCallback callback,
                                 TnTargetedResponseTimeoutCallback timeoutCallback, double timeout) {
    auto* t = tn::as<TargetedResponse*>(TnRuntimeCreateInstanceWithTypeID(s_targetedClass.typeID));
    if (!t)
        return nullptr;
    // The command is retained, not copied, so a caller that may send the object again has to pass
    // a copy, as __TnDeviceCenterSendTargetedCommand does.
    t->command = tn::as<TnDeviceCommandRef>(TnRetain(command));
    t->center = tn::deviceCenterLink(center);
    t->target = target;
    t->callback = callback;
    t->timeout = timeout;
    t->timeoutCallback = timeoutCallback;
    return t;
}

void startTimer(TargetedResponse* t) {
    stopTimer(t); // started twice: the later start holds
    // With a timeout of 0 the request waits until a response arrives or the connection drops.
    if (t->timeout <= 0)
        return;
    // The timer keeps its own reference to the response, so the pointer handed to timerFired is
    // valid even if all other references have gone.
    tn::RunLoopContext context{t, [](void* info) -> void* { return const_cast<void*>(TnRetain(info)); },
                               [](void* info) { TnRelease(info); }};
    // The fire time is absolute and the repeat interval 0, so a timeout of 2.5 fires once, 2.5
    // seconds from now.
    t->timer = tn::RunLoopTimer::create(tn::absoluteTimeGetCurrent() + t->timeout, 0, timerFired, context);
    auto loop = tn::RunLoop::main();
    // The common modes need not include event tracking or modal panels. Adding the timer to those
    // as well lets the timeout fire while a menu is being tracked or a modal dialog is open.
    loop->addTimer(t->timer, tn::kRunLoopCommonModes);
    loop->addTimer(t->timer, tn::kRunLoopEventTrackingMode);
    loop->addTimer(t->timer, tn::kRunLoopModalPanelMode);
}

TnReceiptRef receiptToReturn(TnReceiptRef receipt) {
    if (TnRuntimeGetDontAutoreleaseReceipts()) {
        TN_LOG_WARNING(
            "Currently running an app that crashes when receipts are autoreleased, a hack is in place so "
            "it does not crash.\n");
        // The extra reference is not balanced here, so in this mode the receipt outlives the
        // autorelease pool.
        return tn::as<TnReceiptRef>(TnRetain(receipt));
    }
    return receipt; // already retained and autoreleased by TnDeviceCommandGetReceipt
}

// Stamps the command for the device: name, path and the "Device" argument.
void addressCommand(TnDeviceRef device, TnDeviceCommandRef command) {
    tn::InternalCallScope internal;
    TnStringRef name = TnDeviceGetName(device);
    TnDeviceCommandSetDeviceName(command, name);
    // The path and the "Device" argument are written only if the device has them, while the name
    // is set in either case.
    if (TnStringRef path = TnDeviceGetPath(device))
        TnDeviceCommandSetDevicePath(command, path);
    if (name)
        TnDeviceCommandSetArgument(command, TnConstStringCreateWithCString("Device"), name);
}

// Both callers check that the center has a record before they come here, as it is used unchecked.
// The receipt must be fetched after the renewal, or the source and identifier would go onto the
// old one.
void stampReceipt(TnDeviceCenterRef center, TnDeviceCommandRef command) {
    DeviceCenterRecord* record = recordOf(center);
    // Every send is a new request: a fresh receipt keeps an earlier send's answer (or timeout) apart.
    __TnDeviceCommandRenewReceipt(command);
    TnReceiptRef receipt = TnDeviceCommandGetReceipt(command);
    // Without a connection there is no process name to use as the source; the identifier below is
    // still set.
    if (record->notificationCenter) {
        auto source = Retained<TnStringRef>::adopt(
            TnStringCreateWithCString(record->notificationCenter->processName().c_str()));
        __TnReceiptSetSource(receipt, source.get());
    }
    __TnReceiptSetProcessIdentifier(receipt, record->uniqueIdentifier);
}

} // namespace

namespace tn {

// The caller owns the returned data and must release it.
TnDataRef deviceCenterCopyEncodedData(TnTypeRef object) {
    return TnCoderCopyEncodedDataWithRootObject(object);
}

void deviceCenterPost(TnDeviceCenterRef center, const char* notification, TnTypeRef object) {
    DeviceCenterRecord* record = recordOf(center);
    // With no record or no connection the message is dropped before any encoding is done. Nothing
    // is returned, so callers cannot tell; targeted commands rely on their timeout instead.
    if (!record || !record->notificationCenter)
        return;
    auto data = Retained<TnDataRef>::adopt(deviceCenterCopyEncodedData(object));
    if (!data)
        return;
    record->notificationCenter->PostNotification(notification, TnDataGetBytes(data.get()),
                                                 static_cast<int>(TnDataGetLength(data.get())));
}

// Pairs a response with the pending entry filed under the receipt of the command it answers. The
// entry is taken out under the lock, and the callback is called after the lock is released.
void deviceCenterMatchTargetedResponse(TnDeviceCenterRef center, TnDeviceCommandResponseRef response) {
    DeviceCenterRecord* record = recordOf(center);
    auto command = Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandResponseCopyCommand(response));
    if (!record || !command)
        return;
    // If one command object is sent twice, under receipts A and B, a response carrying B removes
    // only the entry for B. The one for A keeps waiting with its own timer.
    TnReceiptRef receipt = TnDeviceCommandGetReceipt(command.get());
    Retained<TnTypeRef> pending;
    {
        CenterLock hold(record);
        // Retained before removal, since the table may hold the last reference. Looking up and
        // removing under one lock means that only one thread can claim the entry.
        pending =
            Retained<TnTypeRef>::retain(TnDictionaryGetObjectForKey(record->targetedResponses, receipt));
        if (pending)
            TnDictionaryRemoveObjectForKey(record->targetedResponses, receipt);
    }
    auto* t = tn::as<TargetedResponse*>(pending.get());
    // A response without an entry is normal here: the command was sent without a callback or has
    // already been answered.
    if (!t)
        return;
    stopTimer(t);
    TN_LOG_RUNTIME("[TnDeviceCenter] - Found targeted response with receipt %s\n",
                   tn::utf8String(TnReceiptGetTicket(receipt)).c_str());
    // timerFired sets this flag before targetedTimedOut removes the entry, so an entry found in
    // the table may already be spent.
    if (t->timedOut) {
        TN_LOG_RUNTIME(
            "[TnDeviceCenter] - Targeted cmd timer has expired, a timeout response has already been sent. "
            "not sending response\n");
        return;
    }
    // Set before the callback, so code reached from it finds the request settled.
    t->answered = true;
    // The device is looked up in the receiving center by the path in the response's command, and
    // is null if that path is unknown there.
    if (t->callback)
        t->callback(t->target, deviceWithPathOf(center, command.get()), response);
}

// The link is shared and can outlive the center, so a pending response can ask whether the center
// still exists without keeping it alive.
std::shared_ptr<CenterLink> deviceCenterLink(TnDeviceCenterRef center) {
    DeviceCenterRecord* record = recordOf(center);
    return record ? record->link : nullptr;
}

// For commands that never became pending, so there is no entry or timer to clear. The callback
// runs at once, before the sending call returns, and gets a null device.
void deviceCenterAnswerUnsent(TnDeviceCommandRef command, void* target,
                              TnDeviceCommandResponseCallback callback) {
    if (!callback)
        return;
    auto response = Retained<TnDeviceCommandResponseRef>::adopt(TnDeviceCommandResponseCreate(command));
    TnDeviceCommandResponseSetCode(response.get(), kTnDeviceCommandResponseCodeTimeout);
    tn::AutoreleasePool pool;
    callback(target, nullptr, response.get());
}

void deviceCenterFailPendingTargetedResponses(TnDeviceCenterRef center) {
    DeviceCenterRecord* record = recordOf(center);
    if (!record)
        return;
    // The entries are moved out under the lock and answered after it. If three are pending and the
    // first callback sends a fourth, that one goes into the emptied table and is not failed by
    // this pass.
    std::vector<Retained<TnTypeRef>> pending;
    {
        CenterLock hold(record);
        auto values = Retained<TnArrayRef>::adopt(TnDictionaryCopyAllValues(record->targetedResponses));
        for (uint32_t i = 0; i < TnArrayGetCount(values.get()); ++i)
            pending.push_back(Retained<TnTypeRef>::retain(TnArrayGetValueAtIndex(values.get(), i)));
        TnDictionaryRemoveAllObjects(record->targetedResponses);
    }
    for (const auto& entry : pending) {
        auto* t = tn::as<TargetedResponse*>(entry.get());
        // Stopped before the flags are read, so the timer does not go on to fire for a request
        // that is answered here.
        stopTimer(t);
        if (!t->timedOut && !t->answered) {
            // One pool per entry, so temporary objects from one callback are gone before the next
            // one runs.
            tn::AutoreleasePool pool;
            answerLocally(t);
        }
    }
}

} // namespace tn

extern "C" {

// The response is not entered in the center's pending table, so no incoming response is matched to
// it. The timer has to be started separately, and on expiry only the given timeoutCallback is
// called. The caller owns the result.
TN_EXPORT TnTargetedResponseRef TnTargetedResponseCreate(TnDeviceCommandRef command, TnDeviceCenterRef center,
                                                         void* target,
                                                         TnDeviceCommandResponseCallback callback,
                                                         TnTargetedResponseTimeoutCallback timeoutCallback,
                                                         double timeout) {
    if (!tn::dynamicCast<TnDeviceCommandRef>(command))
        return nullptr;
    return createTargeted(command, center, target, callback, timeoutCallback, timeout);
}

TN_EXPORT void TnTargetedResponseStartTimeoutTimer(TnTargetedResponseRef response) {
    if (auto* t = tn::dynamicCast<TargetedResponse*>(response, tn::TypeID::TargetedResponse))
        startTimer(t);
}

// Stops the clock without answering: a command that is still pending then waits for its response
// or for the connection to drop.
TN_EXPORT void TnTargetedResponseStopTimeoutTimer(TnTargetedResponseRef response) {
    if (auto* t = tn::dynamicCast<TargetedResponse*>(response, tn::TypeID::TargetedResponse))
        stopTimer(t);
}

void _TnTargetedResponseInitializeClass(void) {
    // The fields are filled in before registration. Registration in turn has to come before the
    // first createTargeted, which reads the type ID.
    s_targetedClass.name = "TnTargetedResponseRef";
    s_targetedClass.datSize = sizeof(TargetedResponse);
    s_targetedClass.init = targetedInit;
    s_targetedClass.term = targetedTerm;
    s_targetedClass.hash = targetedHash;
    (void)TnRuntimeRegisterClass(&s_targetedClass); // fails only on a full table, never at start-up
}

void __TnDeviceCenterSendCommand(TnDeviceCenterRef center, TnDeviceCommandRef command) {
    if (!recordOf(center) || !command)
        return;
    tn::InternalCallScope internal;
    TN_LOG_RUNTIME("[TnDeviceCenter] - Command to device: %s (%s) with name: %s\n",
                   tn::utf8String(TnDeviceCommandGetDeviceName(command)).c_str(),
                   tn::utf8String(TnDeviceCommandGetDevicePath(command)).c_str(),
                   tn::utf8String(TnDeviceCommandGetCommandName(command)).c_str());
    // The caller's own object is stamped, which is how TnDeviceSendCommand can read the receipt of
    // this send from it afterwards. The receipt and timestamp must be set before posting, because
    // posting encodes the command straight away.
    stampReceipt(center, command);
    TnDeviceCommandUpdateTimestamp(command);
    tn::deviceCenterPost(center, NotificationCenterDeviceControl, command);
}

void __TnDeviceCenterSendTargetedCommand(TnDeviceCenterRef center, TnDeviceCommandRef command, void* target,
                                         TnDeviceCommandResponseCallback callback, double timeout) {
    DeviceCenterRecord* record = recordOf(center);
    if (!record || !command)
        return;
    tn::InternalCallScope internal;
    TN_LOG_RUNTIME("[TnDeviceCenter] - targeted Command to device: %s with name: %s\n",
                   tn::utf8String(TnDeviceCommandGetDeviceName(command)).c_str(),
                   tn::utf8String(TnDeviceCommandGetCommandName(command)).c_str());
    // Stamped before the copy is made, so the caller's object and the copy carry the same receipt.
    stampReceipt(center, command);
    // The pending entry keeps the command as sent: sending the same object again renews its receipt,
    // and this send must still be matched, and time out, by its own.
    auto sent = Retained<TnDeviceCommandRef>::adopt(tn::as<TnDeviceCommandRef>(TnCopy(command)));
    if (!sent)
        return;
    auto* t = createTargeted(sent.get(), center, target, callback, targetedTimedOut, timeout);
    if (!t)
        return;
    {
        tn::CenterLock hold(record);
        // Entered before the command is posted, so that even an immediate answer finds its entry.
        // The receipt is taken from the copy, which a later send of the caller's object does not
        // renew.
        TnDictionarySetObjectForKey(record->targetedResponses, t, TnDeviceCommandGetReceipt(sent.get()));
    }
    // Also started before posting: if there is no connection and the post is dropped, a positive
    // timeout still brings the caller an answer.
    startTimer(t);
    // Gives up the reference from createTargeted. From here the pending table and a running timer
    // keep the response alive, and another thread may already have finished it, so t must not be
    // used below.
    TnRelease(t);
    tn::deviceCenterPost(center, NotificationCenterDeviceControl, sent.get());
}

TN_EXPORT void TnDeviceCenterForwardCommand(TnDeviceCenterRef center, TnDeviceCommandRef command) {
    if (!recordOf(center) || !command)
        return;
    TN_LOG_RUNTIME("[TnDeviceCenter] - forward Command to device: %s (%s) with name: %s\n",
                   tn::utf8String(TnDeviceCommandGetDeviceName(command)).c_str(),
                   tn::utf8String(TnDeviceCommandGetDevicePath(command)).c_str(),
                   tn::utf8String(TnDeviceCommandGetCommandName(command)).c_str());
    // Posted with the receipt and timestamp it came with. A renewed receipt would keep the
    // original sender from matching the answer.
    tn::deviceCenterPost(center, NotificationCenterDeviceControl, command);
}

void __TnDeviceCenterSendCommandResponse(TnDeviceCenterRef center, TnDeviceCommandResponseRef response) {
    if (!recordOf(center) || !response)
        return;
    // Only the timestamp changes. The receipt in the answered command has to stay as it is, since
    // deviceCenterMatchTargetedResponse looks it up.
    TnDeviceCommandResponseUpdateTimestamp(response);
    TN_LOG_RUNTIME("[TenvarDeviceCenter] Encoding cmd response Enter\n");
    tn::deviceCenterPost(center, NotificationCenterDeviceControlResponse, response);
    TN_LOG_RUNTIME("[TenvarDeviceCenter] Encoding cmd response Exit\n");
}

void __TnDeviceCenterSendDevice(TnDeviceCenterRef center, TnDeviceRef device) {
    tn::InternalCallScope internal;
    // A center without a record or connection is handled by deviceCenterPost, which then sends
    // nothing.
    tn::deviceCenterPost(center, NotificationCenterDeviceStatus, device);
}

void __TnDeviceCenterSendDeviceClose(TnDeviceCenterRef center, TnDeviceRef device) {
    DeviceCenterRecord* record = recordOf(center);
    tn::InternalCallScope internal;
    const std::string path = tn::utf8String(TnDeviceGetPath(device));
    TN_LOG_DEBUG("[TnDeviceCenter] - Sending device close for '%s'\n", path.c_str());
    // Unlike the other messages, a close carries the bare path bytes instead of an encoded object:
    // a path of 12 bytes is sent as 12 bytes, without a terminator. A device with no path sends
    // nothing.
    if (record && record->notificationCenter && !path.empty())
        record->notificationCenter->PostNotification(NotificationCenterDeviceClose, path.data(),
                                                     static_cast<int>(path.size()));
}

void __TnDeviceCenterSendSystemMessage(TnDeviceCenterRef center, TnDeviceMessageRef message) {
    tn::deviceCenterPost(center, NotificationCenterSystemMessage, message);
}

// The answer goes back through the center its command came from; commands made locally answer
// through the local center.
TN_EXPORT void TnDeviceCommandResponsePost(TnDeviceCommandResponseRef response) {
    if (!response)
        return;
    TnDeviceCenterRef origin = tn::deviceCommandOrigin(TnDeviceCommandResponseGetCommand(response));
    __TnDeviceCenterSendCommandResponse(origin ? origin : TnDeviceCenterGetDistributedCenter(), response);
}

TN_EXPORT void TnDevicePostStatus(TnDeviceRef device) {
    if (device)
        __TnDeviceCenterSendDevice(TnDeviceGetDistributedCenter(device), device);
}

TN_EXPORT void TnDevicePostClose(TnDeviceRef device) {
    if (device)
        __TnDeviceCenterSendDeviceClose(TnDeviceGetDistributedCenter(device), device);
}

// The Do functions that send hand over to their Send counterparts, so the returned receipt follows
// the same rules.
TN_EXPORT TnReceiptRef TnDeviceDoCalibrate(TnDeviceRef device) {
    return TnDeviceSendCalibrateCommand(device);
}
TN_EXPORT TnReceiptRef TnDeviceDoStatus(TnDeviceRef device) {
    return TnDeviceSendStatusCommand(device);
}
TN_EXPORT TnReceiptRef TnDeviceDoMeasure(TnDeviceRef device) {
    return TnDeviceSendMeasureCommand(device);
}
TN_EXPORT TnReceiptRef TnDeviceDoEnable(TnDeviceRef device, TnBool flag) {
    return TnDeviceSendEnableCommand(device, flag);
}
TN_EXPORT TnReceiptRef TnDeviceDoSetMode(TnDeviceRef device, TnStringRef mode) {
    return TnDeviceSendSetModeCommand(device, mode);
}
TN_EXPORT TnReceiptRef TnDeviceDoCommand(TnDeviceRef device, TnDeviceCommandRef command) {
    return TnDeviceSendCommand(device, command);
}
// Connecting is the driver's business; these stay for source compatibility.
TN_EXPORT TnReceiptRef TnDeviceDoConnect(TnDeviceRef) {
    // Nothing is sent, whereas TnDeviceSendConnectCommand does post a "Connect" command. The null
    // receipt shows that there is no request to follow.
    return nullptr;
}
TN_EXPORT TnReceiptRef TnDeviceDoDisconnect(TnDeviceRef) {
    return nullptr;
}

TN_EXPORT TnReceiptRef TnDeviceSendCommand(TnDeviceRef device, TnDeviceCommandRef command) {
    if (!device || !command)
        return nullptr;
    // Changes the caller's command, and has to come before sending because the command is encoded
    // during the send.
    addressCommand(device, command);
    __TnDeviceCenterSendCommand(TnDeviceGetDistributedCenter(device), command);
    // Read after the send, because sending renews the receipt; one fetched earlier would belong to
    // a previous send.
    return receiptToReturn(TnDeviceCommandGetReceipt(command));
}

TN_EXPORT void TnDeviceSendCommandWithCallback(TnDeviceRef device, TnDeviceCommandRef command,
                                               TnDeviceCommandResponseCallback callback, void* target,
                                               double timeout) {
    // A null device or command returns without calling the callback.
    if (!device || !command)
        return;
    addressCommand(device, command);
    TnDeviceCenterRef center = TnDeviceGetDistributedCenter(device);
    if (!center) {
        // The device's center is gone: nothing can carry the command or its answer.
        tn::deviceCenterAnswerUnsent(command, target, callback);
        return;
    }
    // No receipt is returned: the outcome is reported through the callback alone. A timeout of
    // zero or less sets no time limit.
    __TnDeviceCenterSendTargetedCommand(center, command, target, callback, timeout);
}

// The command is released on return. The receipt can still be handed back because
// TnDeviceCommandGetReceipt retains and autoreleases it.
static TnReceiptRef sendNamed(TnDeviceRef device, const char* name) {
    auto command =
        Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(TnConstStringCreateWithCString(name)));
    return TnDeviceSendCommand(device, command.get());
}

TN_EXPORT TnReceiptRef TnDeviceSendCalibrateCommand(TnDeviceRef device) {
    // A command from a Get function is not released here, unlike the one sendNamed creates and
    // owns.
    return TnDeviceSendCommand(device, TnDeviceCommandGetCalibrateCommand());
}
TN_EXPORT TnReceiptRef TnDeviceSendConnectCommand(TnDeviceRef device) {
    return sendNamed(device, "Connect");
}
TN_EXPORT TnReceiptRef TnDeviceSendStatusCommand(TnDeviceRef device) {
    return sendNamed(device, "Status");
}
TN_EXPORT TnReceiptRef TnDeviceSendSetAttributeCommand(TnDeviceRef device, TnStringRef key, TnTypeRef value) {
    return TnDeviceSendCommand(device, TnDeviceCommandGetSetAttributeCommand(key, value));
}
TN_EXPORT TnReceiptRef TnDeviceSendAutoCalibratesOnButtonPressCommand(TnDeviceRef device, TnBool flag) {
    return TnDeviceSendCommand(device, TnDeviceCommandGetAutoCalibratesOnButtonPressCommand(flag));
}
TN_EXPORT TnReceiptRef TnDeviceSendEnableCommand(TnDeviceRef device, TnBool enable) {
    // The flag selects one of two command names and is not sent as an argument: 0 gives "Disable",
    // any other value "Enable".
    return sendNamed(device, enable ? "Enable" : "Disable");
}
TN_EXPORT TnReceiptRef TnDeviceSendDisconnectCommand(TnDeviceRef device) {
    return sendNamed(device, "Disconnect");
}
TN_EXPORT TnReceiptRef TnDeviceSendMeasureCommand(TnDeviceRef device) {
    return TnDeviceSendCommand(device, TnDeviceCommandGetMeasureCommand());
}
TN_EXPORT TnReceiptRef TnDeviceSendSetModeCommand(TnDeviceRef device, TnStringRef mode) {
    return TnDeviceSendCommand(device, TnDeviceCommandGetSetModeCommand(mode));
}
TN_EXPORT TnReceiptRef TnDeviceSendGetSupportedCommandsCommand(TnDeviceRef device) {
    // The name sent is "GetCommands", shorter than the function name suggests; a receiver has to
    // look for that string.
    return sendNamed(device, "GetCommands");
}
TN_EXPORT TnReceiptRef TnDeviceSendLockCommand(TnDeviceRef device) {
    return TnDeviceSendCommand(device, TnDeviceCommandGetLockCommand());
}
TN_EXPORT TnReceiptRef TnDeviceSendUnlockCommand(TnDeviceRef device) {
    return TnDeviceSendCommand(device, TnDeviceCommandGetUnlockCommand());
}

} // extern "C"
