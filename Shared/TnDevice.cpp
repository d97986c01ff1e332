// SPDX-License-Identifier: MIT
// Device records: fields, readers and writers, the merge of arrivals, the unproxy request and coding.
#include "TenvarDevice/TnDevice.h"

#include <memory>
#include <strings.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Platform.h"
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnDeviceCenterInternal.h"
#include "Shared/TnDeviceInternal.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnModelSupport.h"
#include "Shared/TnRuntimeInternal.h"

// Keeps the record of one device and serves it to C callers: readers, writers, the merge of a
// newer record into a held one, and the runtime callbacks that compare, hash, describe and code
// it. Many readers go through readable(), which may first send the unproxy command for a record
// still marked as a proxy; two flags and a per-thread call depth decide whether it goes out.
// Records start with empty containers from init, while decoding drops those first, so a container
// field may be null. Display name, path, service version and lock holder live in the attributes
// dictionary and are looked up on each call. Nothing here locks the fields.
struct __TnDevice {
    TnRuntimeBase base;
    int32_t calibrationStatus;
    // Bits for what the last merge found different. Each merge overwrites them, setters leave them
    // alone, and they are not coded.
    uint32_t changes;
    TnStringRef mode;
    TnArrayRef modes;
    TnStringRef name;
    TnStringRef serialNumber;
    TnDictionaryRef attributes;
    // The center's weak handle: a record the application keeps may outlive its center, and then
    // finds it gone. Empty for a record never given a center. Built by init, destroyed by term.
    std::shared_ptr<tn::CenterLink> center;
    TnBool connected;
    TnBool enabled;
    TnBool available;
    TnBool softwareMeasurementAvail;
    TnBool isProxy;
    // Set just for the duration of the send, so a reader reached from inside the send does not
    // start a second one.
    TnBool sendingUnproxy;
    // Stays set after the send. It is neither coded nor merged, so it describes this record in
    // this process and survives the arrival of newer state.
    TnBool didSendUnproxy;
    // Coded and merged like the attributes, but a difference here sets no change bit.
    TnDictionaryRef properties;
};

namespace {

using tn::ConstantString;

// Coded keys, in the order they are written.
constinit ConstantString kKeyCalibrationStatus{"calibrationStatus"};
// These names are part of the wire format: after a rename, a stream written under the old name no
// longer yields that field.
constinit ConstantString kKeyConnected{"connected"};
constinit ConstantString kKeyMode{"mode"};
constinit ConstantString kKeyModes{"modes"};
constinit ConstantString kKeyName{"name"};
constinit ConstantString kKeyEnabled{"enabled"};
constinit ConstantString kKeyAvailable{"available"};
constinit ConstantString kKeySerialNumber{"serialNumber"};
constinit ConstantString kKeySoftwareMeasurementAvail{"softwareMeasurementAvail"};
constinit ConstantString kKeyAttributes{"attributes"};
constinit ConstantString kKeyIsProxy{"isProxy"};
constinit ConstantString kKeyProperties{"properties"};

// Attribute keys the record reads itself.
constinit ConstantString kAttributePath{"DevicePath"};
constinit ConstantString kAttributeDisplayName{"DisplayName"};
constinit ConstantString kAttributeServiceVersion{"ServiceVersion"};
constinit ConstantString kAttributeAutoCalibrates{"AutoCalibratesOnButtonPress"};
// The lock state has no field of its own. It travels inside the coded attributes, and clearing the
// attributes also unlocks the record.
constinit ConstantString kAttributeLockHolder{"__lockholder"};

constinit ConstantString kEmptyText{""};
constinit ConstantString kUnproxyCommandName{"__Unproxy__"};

// Per thread: the device center raises it around its own reads on its thread, and that must not
// silence the unproxy step of an application reading records on another thread.
thread_local int t_internalCallDepth = 0;

// Null for an object of another type; the public functions below test for that and then return a
// neutral value or do nothing.
__TnDevice* asDevice(TnTypeRef obj) {
    return tn::dynamicCast<__TnDevice*>(obj, tn::TypeID::Device);
}

// A reader that may end the proxy state first.
__TnDevice* readable(TnDeviceRef device) {
    // Nobody waits for a reply to the command, so the reader returns what the record holds once
    // the send call comes back.
    __TnDevice* d = asDevice(device);
    if (d)
        __TnDeviceSendUnproxyCommandIfNeeded(device);
    return d;
}

// The result still belongs to the dictionary, and callers here do not release it. A record decoded
// without attributes has no dictionary, hence the null check.
TnTypeRef attribute(const __TnDevice* d, TnStringRef key) {
    return d->attributes ? TnDictionaryGetObjectForKey(d->attributes, key) : nullptr;
}

// A value of another type counts as absent: a number stored under "DisplayName" makes the display
// name fall back to the plain name.
TnStringRef stringAttribute(const __TnDevice* d, TnStringRef key) {
    return tn::dynamicCast<TnStringRef>(attribute(d, key));
}

// The device service itself never asks itself for state. Linux reports process names cut to 15
// characters, other platforms to 16, so both cut forms of the debugger's name count.
bool processIsDeviceService() {
    // Worked out once per process on the first call; the language makes this initialization safe
    // when several threads arrive together.
    static const bool s_isService = [] {
        // Zero-filled, so a failed lookup leaves an empty name, which matches no entry below.
        char name[1204] = {};
        (void)TenvarDevice::ProcessNameFromPID(TenvarDevice::GetProcessID(), name,
                                               sizeof name); // empty when unknown
        // "Tenvar Device Debugger" cut to 16 characters is "Tenvar Device De", and cut to 15 it is
        // "Tenvar Device D".
        static const char* const kServiceNames[] = {"tndd", "tndd.exe", "Tenvar Device De", "Tenvar Device D",
                                                    "Tenvar Device Debugger.exe"};
        // The whole name has to match, apart from case; a process whose name merely begins with
        // "tndd" is not taken for the service.
        for (const char* service : kServiceNames) {
            if (strcasecmp(name, service) == 0)
                return true;
        }
        return false;
    }();
    return s_isService;
}

// Two nones are equal here, so records without a path still compare by name alone.
int32_t compareIgnoringCase(TnStringRef a, TnStringRef b) {
    if (!a && !b)
        return 0;
    // When just one side is null, TnStringCompare decides the order.
    return TnStringCompare(a, b, 1);
}

// Attributes are encoded together with the record, so a value needs both directions: encode to be
// written and createWithCoder to be read back. The test looks at the value's own class, not at
// elements inside a container.
bool isCodable(TnTypeRef value) {
    const TnRuntimeClassDefinition* def = TnRuntimeGetClassDefinitionFromObject(value);
    return def && def->encode && def->createWithCoder;
}

void deviceInit(TnTypeRef obj) {
    auto* d = asDevice(obj);
    // Instance memory comes from the runtime, not from a C++ constructor. TnDeviceCreate assigns
    // to this member right afterwards, and assigning to a shared_ptr that was never constructed is
    // undefined behaviour.
    std::construct_at(&d->center);
    // The containers start empty rather than null. Fields not set here, such as name and mode, are
    // expected to be zero already, since term clears them without knowing whether they were ever
    // set.
    d->modes = TnArrayCreate();
    d->attributes = TnDictionaryCreate();
    d->properties = TnDictionaryCreate();
}

// Shared by term and decoding. The center link is left out because decoding must keep it
// constructed, while term destroys it separately.
void releaseOwnedFields(__TnDevice* d) {
    tn::clearField(&d->mode);
    tn::clearField(&d->modes);
    tn::clearField(&d->name);
    tn::clearField(&d->serialNumber);
    tn::clearField(&d->attributes);
    tn::clearField(&d->properties);
}

void deviceTerm(TnTypeRef obj) {
    auto* d = asDevice(obj);
    // The counterpart of construct_at in init. Without it the link's reference count would never
    // drop, and the link would leak with each record.
    std::destroy_at(&d->center);
    releaseOwnedFields(d);
}

int32_t deviceCompare(TnTypeRef a, TnTypeRef b) {
    const __TnDevice* da = asDevice(a);
    const __TnDevice* db = asDevice(b);
    // A wrong type gives -1 whichever side it is on, so such a pair is never reported as equal.
    if (!da || !db)
        return -1;
    tn::InternalCallScope internal;
    // The name decides first and the path is looked at only on a tie. "Pen" and "pen" tie, so
    // paths "/dev/a" and "/dev/b" then set the order. Other fields play no part: two records can
    // compare equal and still differ in state, which is why the merge compares field by field.
    const int32_t byName = compareIgnoringCase(da->name, db->name);
    if (byName != 0)
        return byName;
    return compareIgnoringCase(stringAttribute(da, kAttributePath), stringAttribute(db, kAttributePath));
}

uint32_t deviceHash(TnTypeRef obj) {
    const __TnDevice* d = asDevice(obj);
    // Has to agree with deviceCompare, where equal records have equal paths apart from case.
    // Lowercasing makes "/Dev/A" and "/dev/a" hash alike. The name is left out, which only adds
    // collisions, and records without a path share the hash 0.
    TnStringRef path = stringAttribute(d, kAttributePath);
    if (!path)
        return 0;
    // The lowercase string is a new object; adopting it releases it when the function returns.
    auto lower = tn::Retained<TnStringRef>::adopt(TnStringGetLowercase(path));
    return TnHash(lower.get());
}

TnStringRef deviceCopyDescription(TnTypeRef obj) {
    const __TnDevice* d = asDevice(obj);
    tn::InternalCallScope internal;
    std::string text = tn::formatInCLocale("<%p>\n", obj);
    text += "name = " + tn::describeValue(d->name) + "\n";
    // The same test as TnDeviceGetIsLocked, but made on the field directly, so that describing a
    // record does not pass through readable().
    text += tn::formatInCLocale("locked = %d\n", stringAttribute(d, kAttributeLockHolder) ? 1 : 0);
    text += tn::formatInCLocale("calibrationStatus = %d\n", d->calibrationStatus);
    text += tn::formatInCLocale("connected = %d\n", d->connected);
    text += tn::formatInCLocale("enabled = %d\n", d->enabled);
    text += tn::formatInCLocale("available = %d\n", d->available);
    text += tn::formatInCLocale("softwareMeasurementAvail = %d\n", d->softwareMeasurementAvail);
    text += "serialNumber = " + tn::describeValue(d->serialNumber) + "\n";
    text += tn::formatInCLocale("IsProxy = %d\n", d->isProxy);
    text += "mode = " + tn::describeValue(d->mode) + "\n";
    text += "modes = " + tn::describeValue(d->modes) + "\n";
    text += "attributes = " + tn::describeValue(d->attributes) + "\n";
    text += "properties = " + tn::describeValue(d->properties) + "\n";
    return tn::createString(text);
}

void deviceEncode(TnTypeRef obj, TnCoderRef coder) {
    // The center link, the change bits and the two unproxy flags are not written: they belong to
    // this process's copy of the record. A field added here also needs its line in
    // deviceCreateWithCoder.
    const __TnDevice* d = asDevice(obj);
    TnCoderEncodeIntForKey(coder, d->calibrationStatus, kKeyCalibrationStatus);
    TnCoderEncodeBoolForKey(coder, d->connected, kKeyConnected);
    TnCoderEncodeObjectForKey(coder, d->mode, kKeyMode);
    TnCoderEncodeObjectForKey(coder, d->modes, kKeyModes);
    TnCoderEncodeObjectForKey(coder, d->name, kKeyName);
    TnCoderEncodeBoolForKey(coder, d->enabled, kKeyEnabled);
    TnCoderEncodeBoolForKey(coder, d->available, kKeyAvailable);
    TnCoderEncodeObjectForKey(coder, d->serialNumber, kKeySerialNumber);
    TnCoderEncodeBoolForKey(coder, d->softwareMeasurementAvail, kKeySoftwareMeasurementAvail);
    TnCoderEncodeObjectForKey(coder, d->attributes, kKeyAttributes);
    TnCoderEncodeBoolForKey(coder, d->isProxy, kKeyIsProxy);
    TnCoderEncodeObjectForKey(coder, d->properties, kKeyProperties);
}

// Booleans are read back as 0 or 1 whatever byte the stream carries.
TnBool decodeFlag(TnCoderRef coder, TnStringRef key) {
    return TnCoderDecodeBoolForKey(coder, key) ? 1 : 0;
}

TnTypeRef deviceCreateWithCoder(TnCoderRef coder) {
    // Made without TnDeviceCreate, so a decoded record has no center link until
    // TnDeviceSetDistributedCenter gives it one.
    auto* d = asDevice(TnRuntimeCreateInstanceWithTypeID(static_cast<TnTypeID>(tn::TypeID::Device)));
    if (!d)
        return nullptr;
    releaseOwnedFields(d); // a missing key decodes as none, not as init's empty objects
    using tn::TypeID;
    d->calibrationStatus = TnCoderDecodeIntForKey(coder, kKeyCalibrationStatus);
    d->connected = decodeFlag(coder, kKeyConnected);
    d->mode = tn::decodeField<TnStringRef>(coder, kKeyMode, TypeID::String);
    d->modes = tn::decodeField<TnArrayRef>(coder, kKeyModes, TypeID::Array);
    d->name = tn::decodeField<TnStringRef>(coder, kKeyName, TypeID::String);
    d->enabled = decodeFlag(coder, kKeyEnabled);
    d->available = decodeFlag(coder, kKeyAvailable);
    d->serialNumber = tn::decodeField<TnStringRef>(coder, kKeySerialNumber, TypeID::String);
    d->softwareMeasurementAvail = decodeFlag(coder, kKeySoftwareMeasurementAvail);
    // May end up null; attribute() and the attribute writers allow for that.
    d->attributes = tn::decodeField<TnDictionaryRef>(coder, kKeyAttributes, TypeID::Dictionary);
    d->isProxy = decodeFlag(coder, kKeyIsProxy);
    d->properties = tn::decodeField<TnDictionaryRef>(coder, kKeyProperties, TypeID::Dictionary);
    return d;
}

// Positional, in the same order as the labelled table of the data class: retain, release and copy
// are the null entries. Registration must come before TnDeviceCreate, which takes the type ID from
// this table.
TnRuntimeClassDefinition s_deviceClass = {
    0,          "TnDeviceRef", sizeof(__TnDevice),    nullptr, nullptr,      deviceInit,
    deviceTerm, deviceCompare, deviceCopyDescription, nullptr, deviceEncode, deviceCreateWithCoder,
    deviceHash};

} // namespace

extern "C" {

// asDevice tests for the fixed TypeID::Device, while TnDeviceCreate uses the ID stored at
// registration. The two must agree, so this call has to keep its place in the order in which
// classes are registered.
void _TnDeviceInitializeClass(void) {
    (void)TnRuntimeRegisterClass(&s_deviceClass); /* fails only when full */
}

// ---- Internal calls and the unproxy step.

void _setIsInternalCall(TnBool flag) {
    // A depth rather than a flag, so that internal sections can nest: two raises and one lowering
    // leave 1, and the unproxy step stays silent. Lowering at 0 is ignored; a depth of -1 would
    // swallow the next raise.
    if (flag)
        ++t_internalCallDepth;
    else if (t_internalCallDepth > 0)
        --t_internalCallDepth;
}

TnBool _getIsInternalCall(void) {
    return t_internalCallDepth > 0 ? 1 : 0;
}

void __TnDeviceSendUnproxyCommandIfNeeded(TnDeviceRef device) {
    __TnDevice* d = asDevice(device);
    // The step runs only for a proxy record, outside internal calls, and once until didSendUnproxy
    // is lowered. These cheap tests come before the process name check.
    if (!d || t_internalCallDepth > 0 || d->didSendUnproxy || d->sendingUnproxy || !d->isProxy)
        return;
    if (processIsDeviceService())
        return;
    // Both flags go up before the send, because sending hands this same record to other code,
    // which may read it through the functions below and land here again.
    d->sendingUnproxy = 1;
    d->didSendUnproxy = 1; // a failed send is not retried until the record enters a device list again
    auto command = tn::Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(kUnproxyCommandName));
    (void)TnDeviceSendCommand(device, command.get()); // the receipt is autoreleased; nobody waits for it
    // Only the in-progress mark is taken back; didSendUnproxy stays up and blocks further sends.
    d->sendingUnproxy = 0;
}

void __TnDeviceUpdateFromDevice(TnDeviceRef existing, TnDeviceRef incoming) {
    tn::InternalCallScope internal;
    __TnDevice* e = asDevice(existing);
    const __TnDevice* in = asDevice(incoming);
    if (!e || !in)
        return;
    e->changes = 0;
    // Taken over without a change bit. didSendUnproxy and the center link keep the existing
    // record's own values.
    e->isProxy = in->isProxy;
    // The differences have to be collected before the first assignment below, since afterwards
    // both records hold the same values and nothing would be found.
    uint32_t changes = 0;
    if (e->calibrationStatus != in->calibrationStatus)
        changes |= kTnDeviceChangeCalibrationStatus;
    if (e->connected != in->connected)
        changes |= kTnDeviceChangeConnected;
    // Compared by content, not by pointer: a freshly decoded record holds new objects even when
    // nothing has changed.
    if (!tn::contentEqual(e->mode, in->mode))
        changes |= kTnDeviceChangeMode;
    if (!tn::contentEqual(e->modes, in->modes))
        changes |= kTnDeviceChangeModes;
    if (!tn::contentEqual(e->name, in->name))
        changes |= kTnDeviceChangeName;
    if (e->enabled != in->enabled)
        changes |= kTnDeviceChangeEnabled;
    if (e->available != in->available)
        changes |= kTnDeviceChangeAvailable;
    if (!tn::contentEqual(e->serialNumber, in->serialNumber))
        changes |= kTnDeviceChangeSerialNumber;
    if (e->softwareMeasurementAvail != in->softwareMeasurementAvail)
        changes |= kTnDeviceChangeSoftwareMeasurementAvail;
    if (!tn::contentEqual(e->attributes, in->attributes))
        changes |= kTnDeviceChangeAttributes;
    // The lock holder is itself an attribute, so a change from one holder to another sets both
    // this bit and the attributes bit, while a change to some other attribute sets the attributes
    // bit alone.
    if (!tn::contentEqual(attribute(e, kAttributeLockHolder), attribute(in, kAttributeLockHolder)))
        changes |= kTnDeviceChangeLockHolder;
    e->changes = changes;

    // Retain the incoming objects before releasing ours: the two records may share them.
    tn::assignRetained(&e->mode, in->mode);
    tn::assignRetained(&e->modes, in->modes);
    tn::assignRetained(&e->name, in->name);
    tn::assignRetained(&e->serialNumber, in->serialNumber);
    // The dictionary is retained, not copied, so both records hold the same one afterwards, and an
    // attribute then set in place through either record shows in both.
    tn::assignRetained(&e->attributes, in->attributes);
    tn::assignRetained(&e->properties, in->properties);
    e->calibrationStatus = in->calibrationStatus;
    e->connected = in->connected;
    e->enabled = in->enabled;
    e->available = in->available;
    e->softwareMeasurementAvail = in->softwareMeasurementAvail;
}

// ---- Creation and readers.

TN_EXPORT TnTypeID TnDeviceGetTypeID(void) {
    TN_LOG_RUNTIME("TnDeviceGetTypeID(void)\n");

    return s_deviceClass.typeID;
}

TN_EXPORT TnDeviceRef TnDeviceCreate(void) {
    TN_LOG_RUNTIME("TnDeviceCreate(void)\n");

    auto* d = asDevice(TnRuntimeCreateInstanceWithTypeID(s_deviceClass.typeID));
    if (d)
        d->center = tn::deviceCenterLink(TnDeviceCenterGetDistributedCenter());
    return d;
}

TN_EXPORT TnStringRef TnDeviceGetName(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetName(TnDeviceRef device)\n");

    // Does not use readable(), so asking a proxy for its name sends no command.
    const __TnDevice* d = asDevice(device);
    // The string still belongs to the record. A caller that needs it past a later rename or merge
    // has to retain it.
    return d ? d->name : nullptr;
}

TN_EXPORT TnStringRef TnDeviceGetDisplayName(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetDisplayName(TnDeviceRef device)\n");

    const __TnDevice* d = readable(device);
    if (!d)
        return nullptr;
    TnStringRef displayName = stringAttribute(d, kAttributeDisplayName);
    return displayName ? displayName : d->name;
}

TN_EXPORT TnStringRef TnDeviceGetPath(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetPath(TnDeviceRef device)\n");

    // Unlike compare and hash, which read the path directly, this reader may set off the unproxy
    // step.
    const __TnDevice* d = readable(device);
    return d ? stringAttribute(d, kAttributePath) : nullptr;
}

TN_EXPORT TnStringRef TnDeviceGetSerialNumber(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetSerialNumber(TnDeviceRef device)\n");

    const __TnDevice* d = readable(device);
    return d ? d->serialNumber : nullptr;
}

TN_EXPORT TnInteger TnDeviceGetCalibrationStatus(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetCalibrationStatus(TnDeviceRef device)\n");

    const __TnDevice* d = readable(device);
    // 0 also stands for an object that is not a device record, so a caller cannot tell that case
    // from a stored status of 0.
    return d ? d->calibrationStatus : 0;
}

TN_EXPORT TnBool TnDeviceGetConnected(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetConnected(TnDeviceRef device)\n");

    const __TnDevice* d = readable(device);
    return d ? d->connected : 0;
}

TN_EXPORT TnBool TnDeviceGetEnabled(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetEnabled(TnDeviceRef device)\n");

    const __TnDevice* d = readable(device);
    return d ? d->enabled : 0;
}

TN_EXPORT TnBool TnDeviceGetAvailable(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetAvailable(TnDeviceRef device)\n");

    const __TnDevice* d = readable(device);
    return d ? d->available : 0;
}

TN_EXPORT TnBool TnDeviceGetSoftwareMeasureAvailable(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetSoftwareMeasureAvailable(TnDeviceRef device)\n");

    const __TnDevice* d = readable(device);
    return d ? d->softwareMeasurementAvail : 0;
}

TN_EXPORT TnStringRef TnDeviceGetMode(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetMode(TnDeviceRef device)\n");

    const __TnDevice* d = readable(device);
    // Unlike the other string readers, this one never passes on a null field: a missing mode and a
    // wrong object both give the shared constant.
    return d && d->mode ? d->mode : kEmptyText.get();
}

TN_EXPORT TnArrayRef TnDeviceGetModes(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetModes(TnDeviceRef device)\n");

    const __TnDevice* d = readable(device);
    // Can be null even for a valid record, when it was decoded from a stream without modes.
    return d ? d->modes : nullptr;
}

TN_EXPORT TnDictionaryRef TnDeviceGetAttributes(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetAttributes(TnDeviceRef device)\n");

    const __TnDevice* d = readable(device);
    // The record's own dictionary, not a copy. Entries added to it directly skip the codability
    // test in TnDeviceSetAttributeForKey.
    return d ? d->attributes : nullptr;
}

TN_EXPORT TnTypeRef TnDeviceGetAttributeForKey(TnDeviceRef device, TnStringRef key) {
    TN_LOG_RUNTIME("TnDeviceGetAttributeForKey(TnDeviceRef device, TnStringRef key)\n");

    const __TnDevice* d = readable(device);
    // A null key gives null, but only after readable() has run, so the unproxy command may already
    // have gone out.
    return d && key ? attribute(d, key) : nullptr;
}

TN_EXPORT TnStringRef TnDeviceGetAttributeForKeyAsString(TnDeviceRef device, TnStringRef key) {
    TN_LOG_RUNTIME("TnDeviceGetAttributeForKeyAsString(TnDeviceRef device, TnStringRef key)\n");

    // Filters by type without converting: a number under this key gives null here, whereas
    // TnDeviceGetAttribute returns its description.
    return tn::dynamicCast<TnStringRef>(TnDeviceGetAttributeForKey(device, key));
}

TN_EXPORT TnNumberRef TnDeviceGetAttributeForKeyAsNumber(TnDeviceRef device, TnStringRef key) {
    TN_LOG_RUNTIME("TnDeviceGetAttributeForKeyAsNumber(TnDeviceRef device, TnStringRef key)\n");

    return tn::dynamicCast<TnNumberRef>(TnDeviceGetAttributeForKey(device, key));
}

TN_EXPORT TnArrayRef TnDeviceGetAttributeForKeyAsArray(TnDeviceRef device, TnStringRef key) {
    TN_LOG_RUNTIME("TnDeviceGetAttributeForKeyAsArray(TnDeviceRef device, TnStringRef key)\n");

    return tn::dynamicCast<TnArrayRef>(TnDeviceGetAttributeForKey(device, key));
}

TN_EXPORT TnDictionaryRef TnDeviceGetAttributeForKeyAsDictionary(TnDeviceRef device, TnStringRef key) {
    TN_LOG_RUNTIME("TnDeviceGetAttributeForKeyAsDictionary(TnDeviceRef device, TnStringRef key)\n");

    return tn::dynamicCast<TnDictionaryRef>(TnDeviceGetAttributeForKey(device, key));
}

TN_EXPORT TnStringRef TnDeviceGetAttribute(TnDeviceRef device, TnStringRef key) {
    TN_LOG_RUNTIME("TnDeviceGetAttribute(TnDeviceRef device, TnStringRef key)\n");

    TnTypeRef value = TnDeviceGetAttributeForKey(device, key);
    if (!value)
        return nullptr;
    if (auto string = tn::dynamicCast<TnStringRef>(value))
        return string;
    // Autoreleased, so a Get never hands the caller a reference it might or might not have to release.
    return tn::as<TnStringRef>(TnAutorelease(TnCopyDescription(value)));
}

TN_EXPORT TnStringRef TnDeviceGetServiceVersion(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetServiceVersion(TnDeviceRef device)\n");

    const __TnDevice* d = readable(device);
    return d ? stringAttribute(d, kAttributeServiceVersion) : nullptr;
}

TN_EXPORT TnBool TnDeviceGetAutoCalibratesOnButtonPress(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetAutoCalibratesOnButtonPress(TnDeviceRef device)\n");

    const __TnDevice* d = readable(device);
    // Only a string is considered. A number stored under this key gives 0, whatever its value.
    TnStringRef text = d ? stringAttribute(d, kAttributeAutoCalibrates) : nullptr;
    return text ? TnStringGetBoolValue(text) : 0;
}

TN_EXPORT TnStringRef TnDeviceGetLockHolder(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetLockHolder(TnDeviceRef device)\n");

    const __TnDevice* d = readable(device);
    return d ? stringAttribute(d, kAttributeLockHolder) : nullptr;
}

TN_EXPORT TnBool TnDeviceGetIsLocked(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetIsLocked(TnDeviceRef device)\n");

    // The presence of a holder string is what counts, whatever its text. Going through the lock
    // holder reader means this may also set off the unproxy step.
    return TnDeviceGetLockHolder(device) ? 1 : 0;
}

TN_EXPORT TnDictionaryRef TnDeviceGetProperties(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetProperties(TnDeviceRef device)\n");

    const __TnDevice* d = asDevice(device);
    return d ? d->properties : nullptr;
}

TN_EXPORT TnBool TnDeviceGetIsProxy(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetIsProxy(TnDeviceRef device)\n");

    // Read directly: going through readable() could send the command just because someone asked
    // whether the record is a proxy.
    const __TnDevice* d = asDevice(device);
    return d ? d->isProxy : 0;
}

TN_EXPORT TnBool TnDeviceGetDidSendUnproxy(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetDidSendUnproxy(TnDeviceRef device)\n");

    const __TnDevice* d = asDevice(device);
    return d ? d->didSendUnproxy : 0;
}

TN_EXPORT TnDeviceChangeFlags TnDeviceGetChanges(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetChanges(TnDeviceRef device)\n");

    // Reading does not clear the bits; they stay until the next merge. 0 means that the last merge
    // found no difference in the compared fields, or that the object is not a device record.
    const __TnDevice* d = asDevice(device);
    return d ? d->changes : 0;
}

TN_EXPORT double TnDeviceGetChangeDate(TnDeviceRef) {
    TN_LOG_RUNTIME("TnDeviceGetChangeDate(TnDeviceRef)\n");

    return 0.0;
}

TN_EXPORT TnDeviceCenterRef TnDeviceGetDeviceCenter(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetDeviceCenter(TnDeviceRef device)\n");

    const __TnDevice* d = asDevice(device);
    // Null both for a record without a link and for one whose center is gone. Nothing is logged,
    // unlike in the next function.
    return d && d->center ? d->center->get() : nullptr;
}

TN_EXPORT TnDeviceCenterRef TnDeviceGetDistributedCenter(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceGetDistributedCenter(TnDeviceRef device)\n");

    const __TnDevice* d = asDevice(device);
    if (!d)
        return nullptr;
    // Three cases: a link to a living center gives that center, a link to a destroyed one gives
    // null, and a record without a link falls back to the shared distributed center. The last two
    // are logged.
    if (d->center) {
        // A record kept after its center was destroyed has no center to send through.
        TnDeviceCenterRef center = d->center->get();
        if (!center)
            TN_LOG_ERROR("TnDeviceGetDistributedCenter - the device's center is gone\n");
        return center;
    }
    TN_LOG_ERROR("TnDeviceGetDistributedCenter - no center for device\n");
    return TnDeviceCenterGetDistributedCenter();
}

// ---- Writers.

TN_EXPORT void TnDeviceSetName(TnDeviceRef device, TnStringRef name) {
    TN_LOG_RUNTIME("TnDeviceSetName(TnDeviceRef device, TnStringRef name)\n");

    // Like the other writers, this leaves the change bits alone; only a merge sets them.
    if (__TnDevice* d = asDevice(device))
        tn::assignCopy(&d->name, name);
}

TN_EXPORT void TnDeviceSetSerialNumber(TnDeviceRef device, TnStringRef serialNumber) {
    TN_LOG_RUNTIME("TnDeviceSetSerialNumber(TnDeviceRef device, TnStringRef serialNumber)\n");

    if (__TnDevice* d = asDevice(device))
        tn::assignCopy(&d->serialNumber, serialNumber);
}

TN_EXPORT void TnDeviceSetMode(TnDeviceRef device, TnStringRef mode) {
    TN_LOG_RUNTIME("TnDeviceSetMode(TnDeviceRef device, TnStringRef mode)\n");

    if (__TnDevice* d = asDevice(device))
        tn::assignCopy(&d->mode, mode);
}

TN_EXPORT void TnDeviceSetModes(TnDeviceRef device, TnArrayRef modes) {
    TN_LOG_RUNTIME("TnDeviceSetModes(TnDeviceRef device, TnArrayRef modes)\n");

    if (__TnDevice* d = asDevice(device))
        tn::assignCopy(&d->modes, modes);
}

TN_EXPORT void TnDeviceSetCalibrationStatus(TnDeviceRef device, TnInteger status) {
    TN_LOG_RUNTIME("TnDeviceSetCalibrationStatus(TnDeviceRef device, TnInteger status)\n");

    if (__TnDevice* d = asDevice(device))
        d->calibrationStatus = status;
}

TN_EXPORT void TnDeviceSetConnected(TnDeviceRef device, TnBool connected) {
    TN_LOG_RUNTIME("TnDeviceSetConnected(TnDeviceRef device, TnBool connected)\n");

    if (__TnDevice* d = asDevice(device))
        d->connected = connected;
}

TN_EXPORT void TnDeviceSetEnabled(TnDeviceRef device, TnBool enabled) {
    TN_LOG_RUNTIME("TnDeviceSetEnabled(TnDeviceRef device, TnBool enabled)\n");

    if (__TnDevice* d = asDevice(device))
        d->enabled = enabled;
}

TN_EXPORT void TnDeviceSetAvailable(TnDeviceRef device, TnBool available) {
    TN_LOG_RUNTIME("TnDeviceSetAvailable(TnDeviceRef device, TnBool available)\n");

    if (__TnDevice* d = asDevice(device))
        d->available = available;
}

TN_EXPORT void TnDeviceSetSoftwareMeasurementAvailable(TnDeviceRef device, TnBool available) {
    TN_LOG_RUNTIME("TnDeviceSetSoftwareMeasurementAvailable(TnDeviceRef device, TnBool available)\n");

    if (__TnDevice* d = asDevice(device))
        d->softwareMeasurementAvail = available;
}

TN_EXPORT void TnDeviceSetIsProxy(TnDeviceRef device, TnBool isProxy) {
    TN_LOG_RUNTIME("TnDeviceSetIsProxy(TnDeviceRef device, TnBool isProxy)\n");

    // Marking a record as a proxy again does not by itself allow another send; didSendUnproxy has
    // to be lowered too.
    if (__TnDevice* d = asDevice(device))
        d->isProxy = isProxy;
}

TN_EXPORT void TnDeviceSetDidSendUnproxy(TnDeviceRef device, TnBool flag) {
    TN_LOG_RUNTIME("TnDeviceSetDidSendUnproxy(TnDeviceRef device, TnBool flag)\n");

    // Exactly 1 marks the command as sent. Any other value lowers the flag, so the next reader of
    // a proxy record may send again.
    if (__TnDevice* d = asDevice(device))
        d->didSendUnproxy = flag == 1 ? 1 : 0;
}

TN_EXPORT void TnDeviceSetDistributedCenter(TnDeviceRef device, TnDeviceCenterRef center) {
    TN_LOG_RUNTIME("TnDeviceSetDistributedCenter(TnDeviceRef device, TnDeviceCenterRef center)\n");

    if (__TnDevice* d = asDevice(device))
        d->center = tn::deviceCenterLink(center);
}

TN_EXPORT void TnDeviceSetProperties(TnDeviceRef device, TnDictionaryRef properties) {
    TN_LOG_RUNTIME("TnDeviceSetProperties(TnDeviceRef device, TnDictionaryRef properties)\n");

    __TnDevice* d = asDevice(device);
    // Handing back the dictionary obtained from TnDeviceGetProperties changes nothing, so it
    // returns early. Null passes this test and is handled below.
    if (!d || (properties && properties == d->properties))
        return;
    // The record gets its own copy, so later edits to the caller's dictionary do not reach it.
    // Null resets the properties to a new empty dictionary. Either way the object is new, and the
    // field takes over that reference.
    tn::adoptField(&d->properties, properties ? TnCopy(properties) : TnDictionaryCreate());
}

TN_EXPORT void TnDeviceSetAttributeForKey(TnDeviceRef device, TnStringRef key, TnTypeRef value) {
    TN_LOG_RUNTIME("TnDeviceSetAttributeForKey(TnDeviceRef device, TnStringRef key, TnTypeRef value)\n");

    __TnDevice* d = asDevice(device);
    if (!d || !key)
        return;
    // Null means remove. The lock holder and service version setters rely on this: passing them
    // null deletes the entry.
    if (!value) {
        if (d->attributes)
            TnDictionaryRemoveObjectForKey(d->attributes, key);
        return;
    }
    // A value that cannot be coded is dropped without a message, and an earlier value under the
    // same key stays.
    if (!isCodable(value))
        return;
    if (!d->attributes)
        d->attributes = TnDictionaryCreate(); // a record decoded without attributes has none yet
    TnDictionarySetObjectForKey(d->attributes, value, key);
}

TN_EXPORT void TnDeviceSetAttribute(TnDeviceRef device, TnStringRef key, TnTypeRef value) {
    TN_LOG_RUNTIME("TnDeviceSetAttribute(TnDeviceRef device, TnStringRef key, TnTypeRef value)\n");

    TnDeviceSetAttributeForKey(device, key, value);
}

TN_EXPORT void TnDeviceSetLockHolder(TnDeviceRef device, TnStringRef holder) {
    TN_LOG_RUNTIME("TnDeviceSetLockHolder(TnDeviceRef device, TnStringRef holder)\n");

    // A null holder removes the entry, after which TnDeviceGetIsLocked gives 0.
    TnDeviceSetAttributeForKey(device, kAttributeLockHolder, holder);
}

TN_EXPORT void TnDeviceSetServiceVersion(TnDeviceRef device, TnStringRef version) {
    TN_LOG_RUNTIME("TnDeviceSetServiceVersion(TnDeviceRef device, TnStringRef version)\n");

    TnDeviceSetAttributeForKey(device, kAttributeServiceVersion, version);
}

TN_EXPORT void TnDeviceClearAttributes(TnDeviceRef device) {
    TN_LOG_RUNTIME("TnDeviceClearAttributes(TnDeviceRef device)\n");

    __TnDevice* d = asDevice(device);
    // Emptied in place, so a dictionary pointer obtained earlier stays usable but loses its
    // entries. Path and lock holder go too: the record is then unlocked, hashes to 0 and compares
    // by name and a missing path.
    if (d && d->attributes)
        TnDictionaryRemoveAllObjects(d->attributes);
}

} // extern "C"
