// SPDX-License-Identifier: MIT
// Device messages: four text fields and their coded form.
#include "TenvarDevice/TnDeviceMessage.h"

#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnRuntime.h>
#include "Shared/TnCast.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnModelSupport.h"
#include "Shared/TnRuntimeInternal.h"

// Holds the four texts of a device message and moves them to and from a coder. The public setters
// and getters are thin wrappers that name a field by member pointer and leave the type check and
// the access to setText and getText. Decoding starts from an empty message made by
// TnDeviceMessageCreate and fills the fields by key. The class must be registered before the first
// message is created, since creation uses the typeID in s_messageClass.
struct __TnDeviceMessage {
    TnRuntimeBase base;
    TnStringRef iconPath;
    TnStringRef title;
    TnStringRef content;
    TnStringRef launchPath;
};

namespace {

using tn::ConstantString;
using tn::TypeID;

// Keys, in the order they are written. The icon path travels under "msg".
constinit ConstantString kKeyIconPath{"msg"};
// Each key serves both encoding and decoding; a changed text would leave values written under the
// old one unfound.
constinit ConstantString kKeyTitle{"title"};
constinit ConstantString kKeyContent{"content"};
constinit ConstantString kKeyLaunchPath{"launchPath"};

// Gives null for an object of another type. Public functions rely on that through setText and
// getText, while the callbacks use the result directly because the runtime passes them messages.
__TnDeviceMessage* asMessage(TnTypeRef obj) {
    return tn::dynamicCast<__TnDeviceMessage*>(obj, TypeID::DeviceMessage);
}

// All four fields own their strings, so a field added to the struct needs a line here as well as
// in the two coding callbacks.
void messageTerm(TnTypeRef obj) {
    __TnDeviceMessage* m = asMessage(obj);
    tn::clearField(&m->iconPath);
    tn::clearField(&m->title);
    tn::clearField(&m->content);
    tn::clearField(&m->launchPath);
}

void messageEncode(TnTypeRef obj, TnCoderRef coder) {
    const __TnDeviceMessage* m = asMessage(obj);
    TnCoderEncodeObjectForKey(coder, m->iconPath, kKeyIconPath);
    TnCoderEncodeObjectForKey(coder, m->title, kKeyTitle);
    TnCoderEncodeObjectForKey(coder, m->content, kKeyContent);
    TnCoderEncodeObjectForKey(coder, m->launchPath, kKeyLaunchPath);
}

// The fields of a new message are still none, so plain assignment overwrites nothing that would
// need clearing first. The decoded strings are stored without another copy.
TnTypeRef messageCreateWithCoder(TnCoderRef coder) {
    __TnDeviceMessage* m = TnDeviceMessageCreate();
    if (!m)
        return nullptr;
    // Reads "msg", the key the encoder uses for the icon path; the content has its own key,
    // "content".
    m->iconPath = tn::decodeField<TnStringRef>(coder, kKeyIconPath, TypeID::String);
    m->title = tn::decodeField<TnStringRef>(coder, kKeyTitle, TypeID::String);
    m->content = tn::decodeField<TnStringRef>(coder, kKeyContent, TypeID::String);
    m->launchPath = tn::decodeField<TnStringRef>(coder, kKeyLaunchPath, TypeID::String);
    return m;
}

// init has nothing to do: every field starts as none in the zero-filled instance.
TnRuntimeClassDefinition s_messageClass = {0,
                                           "TnDeviceMessageRef",
                                           sizeof(__TnDeviceMessage),
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           messageTerm,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           messageEncode,
                                           messageCreateWithCoder,
                                           nullptr};

// The member pointer selects the field: SetTitle passes &__TnDeviceMessage::title, so m->*field is
// m->title. The field gets a copy of the value, and the cast keeps objects that are not strings
// out of it.
void setText(TnDeviceMessageRef message, TnStringRef __TnDeviceMessage::*field, TnStringRef value) {
    if (__TnDeviceMessage* m = asMessage(message))
        tn::assignCopy(&(m->*field), tn::dynamicCast<TnStringRef>(value));
}

// Returns the stored string itself, not a copy, so it stays the message's property and may go away
// when the field is set again. Null means either an unset field or an argument that is no message.
TnStringRef getText(TnDeviceMessageRef message, TnStringRef __TnDeviceMessage::*field) {
    const __TnDeviceMessage* m = asMessage(message);
    return m ? m->*field : nullptr;
}

} // namespace

extern "C" {

// The id kept in s_messageClass must equal TypeID::DeviceMessage, because asMessage checks against
// that fixed value and Create passes its new object through asMessage.
void _TnDeviceMessageInitializeClass(void) {
    (void)TnRuntimeRegisterClass(&s_messageClass); /* fails only when full */
}

TN_EXPORT TnTypeID TnDeviceMessageGetTypeID(void) {
    TN_LOG_RUNTIME("TnDeviceMessageGetTypeID(void)\n");

    return s_messageClass.typeID;
}

// All texts start as none; callers add the ones they need through the setters, in any order.
TN_EXPORT TnDeviceMessageRef TnDeviceMessageCreate(void) {
    TN_LOG_RUNTIME("TnDeviceMessageCreate(void)\n");

    return asMessage(TnRuntimeCreateInstanceWithTypeID(s_messageClass.typeID));
}

TN_EXPORT void TnDeviceMessageSetTitle(TnDeviceMessageRef message, TnStringRef title) {
    TN_LOG_RUNTIME("TnDeviceMessageSetTitle(TnDeviceMessageRef message, TnStringRef title)\n");

    setText(message, &__TnDeviceMessage::title, title);
}
TN_EXPORT void TnDeviceMessageSetContent(TnDeviceMessageRef message, TnStringRef content) {
    TN_LOG_RUNTIME("TnDeviceMessageSetContent(TnDeviceMessageRef message, TnStringRef content)\n");

    setText(message, &__TnDeviceMessage::content, content);
}
// Stored in iconPath but coded under "msg", so the name used here differs from the one in the
// coded form.
TN_EXPORT void TnDeviceMessageSetIconPath(TnDeviceMessageRef message, TnStringRef iconPath) {
    TN_LOG_RUNTIME("TnDeviceMessageSetIconPath(TnDeviceMessageRef message, TnStringRef iconPath)\n");

    setText(message, &__TnDeviceMessage::iconPath, iconPath);
}
TN_EXPORT void TnDeviceMessageSetLaunchPath(TnDeviceMessageRef message, TnStringRef launchPath) {
    TN_LOG_RUNTIME("TnDeviceMessageSetLaunchPath(TnDeviceMessageRef message, TnStringRef launchPath)\n");

    setText(message, &__TnDeviceMessage::launchPath, launchPath);
}

TN_EXPORT TnStringRef TnDeviceMessageGetTitle(TnDeviceMessageRef message) {
    TN_LOG_RUNTIME("TnDeviceMessageGetTitle(TnDeviceMessageRef message)\n");

    return getText(message, &__TnDeviceMessage::title);
}
TN_EXPORT TnStringRef TnDeviceMessageGetContent(TnDeviceMessageRef message) {
    TN_LOG_RUNTIME("TnDeviceMessageGetContent(TnDeviceMessageRef message)\n");

    return getText(message, &__TnDeviceMessage::content);
}
TN_EXPORT TnStringRef TnDeviceMessageGetIconPath(TnDeviceMessageRef message) {
    TN_LOG_RUNTIME("TnDeviceMessageGetIconPath(TnDeviceMessageRef message)\n");

    return getText(message, &__TnDeviceMessage::iconPath);
}
TN_EXPORT TnStringRef TnDeviceMessageGetLaunchPath(TnDeviceMessageRef message) {
    TN_LOG_RUNTIME("TnDeviceMessageGetLaunchPath(TnDeviceMessageRef message)\n");

    return getText(message, &__TnDeviceMessage::launchPath);
}

} // extern "C"
