// SPDX-License-Identifier: MIT
// Command responses: fields, attached measurement sets, description and coding.
#include "Shared/Retained.h"
#include "Shared/TnModelSupport.h"
#include "Shared/TnRuntimeInternal.h"

#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>

struct __TnDeviceCommandResponse {
    TnRuntimeBase base;
    TnDeviceCommandRef cmd;
    int32_t code;
    TnStringRef msg;
    TnDataRef data;
    double timestamp;
};

namespace {

using tn::ConstantString;
using tn::TypeID;

// Keys, in the order they are written.
constinit ConstantString kKeyCmd{"cmd"};
constinit ConstantString kKeyMsg{"msg"};
constinit ConstantString kKeyData{"data"};
constinit ConstantString kKeyCode{"code"};
constinit ConstantString kKeyTimestamp{"timestamp"};

__TnDeviceCommandResponse* asResponse(TnTypeRef obj) {
    return tn::castTo<__TnDeviceCommandResponse*>(obj, TypeID::DeviceCommandResponse);
}

void responseInit(TnTypeRef obj) {
    asResponse(obj)->timestamp = tn::currentSeconds();
}

void responseTerm(TnTypeRef obj) {
    __TnDeviceCommandResponse* r = asResponse(obj);
    tn::clearField(&r->cmd);
    tn::clearField(&r->msg);
    tn::clearField(&r->data);
}

TnTypeRef responseCopy(TnTypeRef obj) {
    const __TnDeviceCommandResponse* r = asResponse(obj);
    auto* copy = asResponse(TnDeviceCommandResponseCreate(r->cmd));
    if (!copy)
        return nullptr;
    tn::assignCopy(&copy->msg, r->msg);
    tn::assignCopy(&copy->data, r->data);
    copy->code = r->code;
    copy->timestamp = r->timestamp;
    return copy;
}

TnStringRef responseCopyDescription(TnTypeRef obj) {
    const __TnDeviceCommandResponse* r = asResponse(obj);
    std::string text = "TnDeviceCommandResponseRef {\ncmd = " + tn::describeValue(r->cmd) + "\n";
    text += tn::formatInCLocale("code = %d\n", r->code);
    text += "msg = " + tn::describeValue(r->msg) + "\n";
    text += tn::formatInCLocale("timestamp = %f\n", r->timestamp);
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

TnTypeRef responseCreateWithCoder(TnCoderRef coder) {
    auto* r = asResponse(TnDeviceCommandResponseCreate(nullptr));
    if (!r)
        return nullptr;
    r->cmd = tn::decodeField<TnDeviceCommandRef>(coder, kKeyCmd, TypeID::DeviceCommand);
    r->msg = tn::decodeField<TnStringRef>(coder, kKeyMsg, TypeID::String);
    r->data = tn::decodeField<TnDataRef>(coder, kKeyData, TypeID::Data);
    r->code = TnCoderDecodeIntForKey(coder, kKeyCode);
    r->timestamp = TnCoderDecodeDoubleForKey(coder, kKeyTimestamp);
    return r;
}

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

void _TnDeviceCommandResponseInitializeClass(void) {
    (void)TnRuntimeRegisterClass(&s_responseClass); // fails only when the table is full
}

TN_EXPORT TnTypeID TnDeviceCommandResponseGetTypeID(void) {
    return s_responseClass.typeID;
}

TN_EXPORT TnDeviceCommandResponseRef TnDeviceCommandResponseCreate(TnDeviceCommandRef command) {
    auto* r = asResponse(TnRuntimeCreateInstanceWithTypeID(s_responseClass.typeID));
    if (r)
        r->cmd = static_cast<TnDeviceCommandRef>(
            const_cast<void*>(TnCopy(tn::castTo<TnDeviceCommandRef>(command, TypeID::DeviceCommand))));
    return r;
}

TN_EXPORT TnDeviceCommandRef TnDeviceCommandResponseGetCommand(TnDeviceCommandResponseRef response) {
    const __TnDeviceCommandResponse* r = asResponse(response);
    return r ? r->cmd : nullptr;
}

TN_EXPORT TnDeviceCommandRef TnDeviceCommandResponseCopyCommand(TnDeviceCommandResponseRef response) {
    const __TnDeviceCommandResponse* r = asResponse(response);
    return r ? static_cast<TnDeviceCommandRef>(const_cast<void*>(TnCopy(r->cmd))) : nullptr;
}

TN_EXPORT TnInteger TnDeviceCommandResponseGetCode(TnDeviceCommandResponseRef response) {
    const __TnDeviceCommandResponse* r = asResponse(response);
    return r ? r->code : 0;
}

TN_EXPORT void TnDeviceCommandResponseSetCode(TnDeviceCommandResponseRef response, TnInteger code) {
    if (__TnDeviceCommandResponse* r = asResponse(response))
        r->code = code;
}

TN_EXPORT TnStringRef TnDeviceCommandResponseGetMessage(TnDeviceCommandResponseRef response) {
    const __TnDeviceCommandResponse* r = asResponse(response);
    return r ? r->msg : nullptr;
}

TN_EXPORT void TnDeviceCommandResponseSetMessage(TnDeviceCommandResponseRef response, TnStringRef message) {
    if (__TnDeviceCommandResponse* r = asResponse(response))
        tn::assignCopy(&r->msg, tn::castTo<TnStringRef>(message, TypeID::String));
}

TN_EXPORT TnDataRef TnDeviceCommandResponseGetData(TnDeviceCommandResponseRef response) {
    const __TnDeviceCommandResponse* r = asResponse(response);
    return r ? r->data : nullptr;
}

TN_EXPORT void TnDeviceCommandResponseSetData(TnDeviceCommandResponseRef response, TnDataRef data) {
    if (__TnDeviceCommandResponse* r = asResponse(response))
        tn::assignCopy(&r->data, tn::castTo<TnDataRef>(data, TypeID::Data));
}

TN_EXPORT TnStringRef TnDeviceCommandResponseGetSourceDeviceName(TnDeviceCommandResponseRef response) {
    const __TnDeviceCommandResponse* r = asResponse(response);
    return r ? TnDeviceCommandGetDeviceName(r->cmd) : nullptr;
}

TN_EXPORT TnStringRef TnDeviceCommandResponseCopySourceDeviceName(TnDeviceCommandResponseRef response) {
    return static_cast<TnStringRef>(
        const_cast<void*>(TnCopy(TnDeviceCommandResponseGetSourceDeviceName(response))));
}

TN_EXPORT double TnDeviceCommandResponseGetTimestamp(TnDeviceCommandResponseRef response) {
    const __TnDeviceCommandResponse* r = asResponse(response);
    return r ? r->timestamp : 0.0;
}

TN_EXPORT void TnDeviceCommandResponseUpdateTimestamp(TnDeviceCommandResponseRef response) {
    if (__TnDeviceCommandResponse* r = asResponse(response))
        r->timestamp = tn::currentSeconds();
}

TN_EXPORT void TnDeviceCommandResponseSetMeasurementSet(TnDeviceCommandResponseRef response,
                                                        TnMeasurementSetRef set) {
    if (__TnDeviceCommandResponse* r = asResponse(response))
        tn::adoptField(&r->data, tn::createMeasurementSetData(set));
}

TN_EXPORT TnBool TnDeviceCommandResponseContainsMeasurementSet(TnDeviceCommandResponseRef response) {
    const __TnDeviceCommandResponse* r = asResponse(response);
    return r && r->data && TnCoderCanDecodeData(r->data) ? 1 : 0;
}

TN_EXPORT TnMeasurementSetRef TnDeviceCommandResponseCopyMeasurementSet(TnDeviceCommandResponseRef response) {
    const __TnDeviceCommandResponse* r = asResponse(response);
    return r ? tn::copyMeasurementSetFromData(r->data) : nullptr;
}

TN_EXPORT TnInteger TnDeviceCommandResponseGetColorSpaceValuesAtIndex(TnDeviceCommandResponseRef, TnStringRef,
                                                                      TnUInteger, double*) {
    return 0;
}

} // extern "C"
