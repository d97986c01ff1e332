// SPDX-License-Identifier: MIT
// Command responses: fields, attached measurement sets, description and coding.
#include "TenvarDevice/TnDeviceCommandResponse.h"

#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnModelSupport.h"
#include "Shared/TnRuntimeInternal.h"

// Keeps the answer to a device command: a copy of the command, a code, a message, a block of data
// and a time in seconds. Setters, and getters that read a field, pass their argument through
// asResponse, so an object of another type gives a neutral result. A measurement set has no field
// of its own: it is coded into the data field and decoded from there on request. The runtime sets
// up, clears, describes, copies and codes the record through the callbacks in s_responseClass,
// which must be registered before the first response is created.
struct __TnDeviceCommandResponse {
    TnRuntimeBase base;
    // Filled by Create with a copy, or by decoding; there is no setter for it.
    TnDeviceCommandRef cmd;
    int32_t code;
    TnStringRef msg;
    // Plain bytes from SetData or a coded set from SetMeasurementSet; the later call replaces what
    // the earlier one stored.
    TnDataRef data;
    // Stamped at creation and again by UpdateTimestamp; a copied or decoded response carries the
    // stored time instead.
    double timestamp;
};

namespace {

using tn::ConstantString;
using tn::TypeID;

// Keys, in the order they are written.
constinit ConstantString kKeyCmd{"cmd"};
// Encoding and decoding share these constants, so changing a text changes the coded form, and
// values written under the old key are no longer found.
constinit ConstantString kKeyMsg{"msg"};
constinit ConstantString kKeyData{"data"};
constinit ConstantString kKeyCode{"code"};
constinit ConstantString kKeyTimestamp{"timestamp"};

// Checks the runtime type, not just the pointer, which is why callers test the result for null.
// The class callbacks skip that test because the runtime hands them instances of this class.
__TnDeviceCommandResponse* asResponse(TnTypeRef obj) {
    return tn::dynamicCast<__TnDeviceCommandResponse*>(obj, TypeID::DeviceCommandResponse);
}

void responseInit(TnTypeRef obj) {
    asResponse(obj)->timestamp = tn::currentSeconds();
}

// Each object field needs its line here; code and timestamp are plain values and own nothing. A
// new object field must also be added to the copy, encode and decode callbacks.
void responseTerm(TnTypeRef obj) {
    __TnDeviceCommandResponse* r = asResponse(obj);
    tn::clearField(&r->cmd);
    tn::clearField(&r->msg);
    tn::clearField(&r->data);
}

// Builds on Create, which already copies the command, and then copies the other two objects, so
// the new record has fields of its own to clear.
TnTypeRef responseCopy(TnTypeRef obj) {
    const __TnDeviceCommandResponse* r = asResponse(obj);
    auto* copy = asResponse(TnDeviceCommandResponseCreate(r->cmd));
    if (!copy)
        return nullptr;
    tn::assignCopy(&copy->msg, r->msg);
    tn::assignCopy(&copy->data, r->data);
    copy->code = r->code;
    // Must follow Create, whose init stamps the current time: a response stamped 100.5 and copied
    // at 200.0 holds 200.0 for a moment and gets 100.5 back here.
    copy->timestamp = r->timestamp;
    return copy;
}

// Numbers are formatted in the C locale, so the decimal sign is a point whatever the process
// locale: 12.5 appears as "timestamp = 12.500000".
TnStringRef responseCopyDescription(TnTypeRef obj) {
    const __TnDeviceCommandResponse* r = asResponse(obj);
    std::string text = "TnDeviceCommandResponseRef {\ncmd = " + tn::describeValue(r->cmd) + "\n";
    text += tn::formatInCLocale("code = %d\n", r->code);
    text += "msg = " + tn::describeValue(r->msg) + "\n";
    text += tn::formatInCLocale("timestamp = %f\n", r->timestamp);
    // Tries the data as a measurement set first and prints the raw data only if no set comes out.
    // The set is made just for this text, and the holder gives it up on return.
    auto set = tn::Retained<TnMeasurementSetRef>::adopt(tn::copyMeasurementSetFromData(r->data));
    if (set)
        text += "set = " + tn::describeValue(set.get()) + "\n";
    else
        text += "data = " + tn::describeValue(r->data) + "\n";
    text += "}\n";
    return tn::createString(text);
}

void responseEncode(TnTypeRef obj, TnCoderRef coder) {
    const __TnDeviceCommandResponse* r = asResponse(obj);
    TnCoderEncodeObjectForKey(coder, r->cmd, kKeyCmd);
    TnCoderEncodeObjectForKey(coder, r->msg, kKeyMsg);
    TnCoderEncodeObjectForKey(coder, r->data, kKeyData);
    TnCoderEncodeIntForKey(coder, r->code, kKeyCode);
    TnCoderEncodeDoubleForKey(coder, r->timestamp, kKeyTimestamp);
}

// Starts from a response without a command, so the direct assignments below replace no command
// copy. They store the decoded objects as they come, without a further copy.
TnTypeRef responseCreateWithCoder(TnCoderRef coder) {
    auto* r = asResponse(TnDeviceCommandResponseCreate(nullptr));
    if (!r)
        return nullptr;
    r->cmd = tn::decodeField<TnDeviceCommandRef>(coder, kKeyCmd, TypeID::DeviceCommand);
    r->msg = tn::decodeField<TnStringRef>(coder, kKeyMsg, TypeID::String);
    r->data = tn::decodeField<TnDataRef>(coder, kKeyData, TypeID::Data);
    r->code = TnCoderDecodeIntForKey(coder, kKeyCode);
    // Replaces the creation time from init, so the response keeps the time at which the sender
    // stamped it.
    r->timestamp = TnCoderDecodeDoubleForKey(coder, kKeyTimestamp);
    return r;
}

// The initialiser is positional: entries must stay in the order of the struct's members, with null
// for each callback this class does not supply.
TnRuntimeClassDefinition s_responseClass = {0,
                                            "TnDeviceCommandResponseRef",
                                            sizeof(__TnDeviceCommandResponse),
                                            nullptr,
                                            nullptr,
                                            responseInit,
                                            responseTerm,
                                            nullptr,
                                            responseCopyDescription,
                                            responseCopy,
                                            responseEncode,
                                            responseCreateWithCoder,
                                            nullptr};

} // namespace

extern "C" {

// Create uses the typeID held in s_responseClass, while asResponse compares with the fixed
// TypeID::DeviceCommandResponse. The two must agree, or new responses would fail their own type
// check.
void _TnDeviceCommandResponseInitializeClass(void) {
    (void)TnRuntimeRegisterClass(&s_responseClass); // fails only when the table is full
}

TN_EXPORT TnTypeID TnDeviceCommandResponseGetTypeID(void) {
    TN_LOG_RUNTIME("TnDeviceCommandResponseGetTypeID(void)\n");

    return s_responseClass.typeID;
}

// Stores what TnCopy returns and not the caller's reference. An argument that is not a command is
// filtered out by the cast before the copy.
TN_EXPORT TnDeviceCommandResponseRef TnDeviceCommandResponseCreate(TnDeviceCommandRef command) {
    TN_LOG_RUNTIME("TnDeviceCommandResponseCreate(TnDeviceCommandRef command)\n");

    auto* r = asResponse(TnRuntimeCreateInstanceWithTypeID(s_responseClass.typeID));
    if (r)
        r->cmd = tn::as<TnDeviceCommandRef>(TnCopy(tn::dynamicCast<TnDeviceCommandRef>(command)));
    return r;
}

// Hands out the field itself, which the response goes on owning; use CopyCommand for a command
// that must outlive it.
TN_EXPORT TnDeviceCommandRef TnDeviceCommandResponseGetCommand(TnDeviceCommandResponseRef response) {
    TN_LOG_RUNTIME("TnDeviceCommandResponseGetCommand(TnDeviceCommandResponseRef response)\n");

    const __TnDeviceCommandResponse* r = asResponse(response);
    return r ? r->cmd : nullptr;
}

TN_EXPORT TnDeviceCommandRef TnDeviceCommandResponseCopyCommand(TnDeviceCommandResponseRef response) {
    TN_LOG_RUNTIME("TnDeviceCommandResponseCopyCommand(TnDeviceCommandResponseRef response)\n");

    const __TnDeviceCommandResponse* r = asResponse(response);
    return r ? tn::as<TnDeviceCommandRef>(TnCopy(r->cmd)) : nullptr;
}

// A result of 0 may be a stored code or mean that the argument was no response.
TN_EXPORT TnInteger TnDeviceCommandResponseGetCode(TnDeviceCommandResponseRef response) {
    TN_LOG_RUNTIME("TnDeviceCommandResponseGetCode(TnDeviceCommandResponseRef response)\n");

    const __TnDeviceCommandResponse* r = asResponse(response);
    return r ? r->code : 0;
}

TN_EXPORT void TnDeviceCommandResponseSetCode(TnDeviceCommandResponseRef response, TnInteger code) {
    TN_LOG_RUNTIME("TnDeviceCommandResponseSetCode(TnDeviceCommandResponseRef response, TnInteger code)\n");

    if (__TnDeviceCommandResponse* r = asResponse(response))
        r->code = code;
}

TN_EXPORT TnStringRef TnDeviceCommandResponseGetMessage(TnDeviceCommandResponseRef response) {
    TN_LOG_RUNTIME("TnDeviceCommandResponseGetMessage(TnDeviceCommandResponseRef response)\n");

    const __TnDeviceCommandResponse* r = asResponse(response);
    return r ? r->msg : nullptr;
}

// The cast comes before the copy, so an object that is not a string never lands in msg.
TN_EXPORT void TnDeviceCommandResponseSetMessage(TnDeviceCommandResponseRef response, TnStringRef message) {
    TN_LOG_RUNTIME(
        "TnDeviceCommandResponseSetMessage(TnDeviceCommandResponseRef response, TnStringRef message)\n");

    if (__TnDeviceCommandResponse* r = asResponse(response))
        tn::assignCopy(&r->msg, tn::dynamicCast<TnStringRef>(message));
}

TN_EXPORT TnDataRef TnDeviceCommandResponseGetData(TnDeviceCommandResponseRef response) {
    TN_LOG_RUNTIME("TnDeviceCommandResponseGetData(TnDeviceCommandResponseRef response)\n");

    const __TnDeviceCommandResponse* r = asResponse(response);
    return r ? r->data : nullptr;
}

TN_EXPORT void TnDeviceCommandResponseSetData(TnDeviceCommandResponseRef response, TnDataRef data) {
    TN_LOG_RUNTIME("TnDeviceCommandResponseSetData(TnDeviceCommandResponseRef response, TnDataRef data)\n");

    if (__TnDeviceCommandResponse* r = asResponse(response))
        tn::assignCopy(&r->data, tn::dynamicCast<TnDataRef>(data));
}

// The name is not stored here but read from the command, so it belongs to that command and not to
// the caller.
TN_EXPORT TnStringRef TnDeviceCommandResponseGetSourceDeviceName(TnDeviceCommandResponseRef response) {
    TN_LOG_RUNTIME("TnDeviceCommandResponseGetSourceDeviceName(TnDeviceCommandResponseRef response)\n");

    const __TnDeviceCommandResponse* r = asResponse(response);
    return r ? TnDeviceCommandGetDeviceName(r->cmd) : nullptr;
}

TN_EXPORT TnStringRef TnDeviceCommandResponseCopySourceDeviceName(TnDeviceCommandResponseRef response) {
    TN_LOG_RUNTIME("TnDeviceCommandResponseCopySourceDeviceName(TnDeviceCommandResponseRef response)\n");

    return tn::as<TnStringRef>(TnCopy(TnDeviceCommandResponseGetSourceDeviceName(response)));
}

TN_EXPORT double TnDeviceCommandResponseGetTimestamp(TnDeviceCommandResponseRef response) {
    TN_LOG_RUNTIME("TnDeviceCommandResponseGetTimestamp(TnDeviceCommandResponseRef response)\n");

    const __TnDeviceCommandResponse* r = asResponse(response);
    return r ? r->timestamp : 0.0;
}

TN_EXPORT void TnDeviceCommandResponseUpdateTimestamp(TnDeviceCommandResponseRef response) {
    TN_LOG_RUNTIME("TnDeviceCommandResponseUpdateTimestamp(TnDeviceCommandResponseRef response)\n");

    if (__TnDeviceCommandResponse* r = asResponse(response))
        r->timestamp = tn::currentSeconds();
}

// The coded data is newly made for this call, so the field adopts it; assignCopy, as used in
// SetData, would make a needless second copy. Bytes set earlier are replaced.
TN_EXPORT void TnDeviceCommandResponseSetMeasurementSet(TnDeviceCommandResponseRef response,
                                                        TnMeasurementSetRef set) {
    TN_LOG_RUNTIME("TnDeviceCommandResponseSetMeasurementSet(TnDeviceCommandResponseRef response, "
                   "TnMeasurementSetRef set)\n");

    if (__TnDeviceCommandResponse* r = asResponse(response))
        tn::adoptField(&r->data, tn::createMeasurementSetData(set));
}

// The && chain is the whole condition of ?:, so a missing response or empty data field gives 0
// before the coder is asked. The set itself is not decoded here.
TN_EXPORT TnBool TnDeviceCommandResponseContainsMeasurementSet(TnDeviceCommandResponseRef response) {
    TN_LOG_RUNTIME("TnDeviceCommandResponseContainsMeasurementSet(TnDeviceCommandResponseRef response)\n");

    const __TnDeviceCommandResponse* r = asResponse(response);
    return r && r->data && TnCoderCanDecodeData(r->data) ? 1 : 0;
}

// Works from the stored data and keeps no set in the response, so changes to the returned set
// reach the response only through SetMeasurementSet.
TN_EXPORT TnMeasurementSetRef TnDeviceCommandResponseCopyMeasurementSet(TnDeviceCommandResponseRef response) {
    TN_LOG_RUNTIME("TnDeviceCommandResponseCopyMeasurementSet(TnDeviceCommandResponseRef response)\n");

    const __TnDeviceCommandResponse* r = asResponse(response);
    return r ? tn::copyMeasurementSetFromData(r->data) : nullptr;
}

TN_EXPORT TnInteger TnDeviceCommandResponseGetColorSpaceValuesAtIndex(TnDeviceCommandResponseRef, TnStringRef,
                                                                      TnUInteger, double*) {
    TN_LOG_RUNTIME("TnDeviceCommandResponseGetColorSpaceValuesAtIndex(TnDeviceCommandResponseRef, "
                   "TnStringRef, TnUInteger, double*)\n");

    return 0;
}

} // extern "C"
