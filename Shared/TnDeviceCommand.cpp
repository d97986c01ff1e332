// SPDX-License-Identifier: MIT
// Receipts and device commands: fields, standard commands, attached measurement sets and coding.
#include "TenvarDevice/TnDeviceCommand.h"

#include <memory>

#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnDeviceCenterInternal.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnModelSupport.h"
#include "Shared/TnRuntimeInternal.h"

// The ticket alone is the identity of a receipt: comparison and hash ignore the other fields, so
// those can change without making it a different receipt.
struct __TnReceipt {
    TnRuntimeBase base;
    TnTypeRef context;
    // Created fresh by receiptInit, then overwritten when the receipt is a copy or was decoded. It
    // can be null after decoding.
    TnStringRef ticket;
    TnStringRef source;
    TnStringRef pid;
};

// A command is identified by its receipt. Two commands with different names or arguments compare
// equal as long as their receipts do.
struct __TnDeviceCommand {
    TnRuntimeBase base;
    // Renewal puts a new object here and does not alter the old one, since others may still hold
    // it.
    TnReceiptRef receipt;
    TnStringRef cmdName;
    TnStringRef deviceName;
    // Starts as an empty dictionary, but can be null once a command has been decoded, so readers
    // have to test it.
    TnDictionaryRef arguments;
    // Holds either plain data or an encoded measurement set. There is one slot for both, so
    // whichever is set last replaces the other.
    TnDataRef data;
    // Taken from currentSeconds at creation and again on TnDeviceCommandUpdateTimestamp. Copies
    // and decoded commands carry the original value instead of their own creation time.
    double timestamp;
    // The center a received command came from, so that its answer goes back the same way: held
    // weakly, and never coded. Built by init and destroyed by term; copies keep it.
    std::shared_ptr<tn::CenterLink> origin;
};

namespace {

using tn::ConstantString;
using tn::TypeID;

// Receipt keys, in the order they are written.
constinit ConstantString kKeyTicket{"ticket"};
constinit ConstantString kKeySource{"source"};
constinit ConstantString kKeyContext{"context"};
constinit ConstantString kKeyPid{"pid"};

// Command keys, in the order they are written.
constinit ConstantString kKeyReceipt{"receipt"};
constinit ConstantString kKeyCmdName{"cmdName"};
constinit ConstantString kKeyDeviceName{"deviceName"};
constinit ConstantString kKeyArguments{"arguments"};
constinit ConstantString kKeyData{"data"};
constinit ConstantString kKeyTimestamp{"timestamp"};

// Argument keys and the texts of the standard commands.
constinit ConstantString kArgumentDevice{"Device"};
constinit ConstantString kArgumentDevicePath{"DevicePath"};
constinit ConstantString kArgumentMode{"Mode"};
constinit ConstantString kArgumentKey{"key"};
constinit ConstantString kArgumentValue{"value"};
constinit ConstantString kAttributeAutoCalibrates{"AutoCalibratesOnButtonPress"};
// The flag travels as text, not as a number, so TnDeviceCommandGetArgument, which returns only
// strings, can read it.
constinit ConstantString kTextTrue{"true"};
constinit ConstantString kTextFalse{"false"};
constinit ConstantString kNameCalibrate{"Calibrate"};
constinit ConstantString kNameMeasure{"Measure"};
constinit ConstantString kNameSetMode{"SetMode"};
constinit ConstantString kNameSetAttribute{"SetAttribute"};
constinit ConstantString kNameLock{"Lock"};
constinit ConstantString kNameUnlock{"Unlock"};
constinit ConstantString kEmptyText{""};

// The checked cast is how the functions below accept arbitrary handles: they test the result for
// null before touching a field. The class callbacks mostly skip that test, because they are called
// for objects of their own class.
__TnReceipt* asReceipt(TnTypeRef obj) {
    return tn::dynamicCast<__TnReceipt*>(obj, TypeID::Receipt);
}
__TnDeviceCommand* asCommand(TnTypeRef obj) {
    return tn::dynamicCast<__TnDeviceCommand*>(obj, TypeID::DeviceCommand);
}

// ---- Receipt class.

void receiptInit(TnTypeRef obj) {
    asReceipt(obj)->ticket = tn::createUniqueIdentifierString();
}

// Gives up the object fields that were filled by copying or adopting. A new object field needs its
// line here too.
void receiptTerm(TnTypeRef obj) {
    __TnReceipt* r = asReceipt(obj);
    tn::clearField(&r->context);
    tn::clearField(&r->ticket);
    tn::clearField(&r->source);
    tn::clearField(&r->pid);
}

// The order follows the tickets only. The -1 for an object of another type just says that the two
// are not equal.
int32_t receiptCompare(TnTypeRef a, TnTypeRef b) {
    const __TnReceipt* ra = asReceipt(a);
    const __TnReceipt* rb = asReceipt(b);
    if (!ra || !rb)
        return -1;
    return TnCompareObjects(ra->ticket, rb->ticket);
}

// Hashes the same field that receiptCompare looks at, so receipts that compare equal also have
// equal hashes.
uint32_t receiptHash(TnTypeRef obj) {
    return TnHash(asReceipt(obj)->ticket);
}

TnTypeRef receiptCopy(TnTypeRef obj) {
    const __TnReceipt* r = asReceipt(obj);
    // TnReceiptCreate copies the context and gives the new object a ticket of its own. That ticket
    // is overwritten next, which is what makes the copy compare equal to the original.
    auto* copy = asReceipt(TnReceiptCreate(r->context));
    if (!copy)
        return nullptr;
    tn::assignCopy(&copy->ticket, r->ticket);
    tn::assignCopy(&copy->source, r->source);
    tn::assignCopy(&copy->pid, r->pid);
    return copy;
}

std::string receiptDescriptionText(const __TnReceipt* r) {
    return "TnReceiptRef {\ncontext = " + tn::describeValue(r->context) +
           "\nticket = " + tn::describeValue(r->ticket) + "\nsource = " + tn::describeValue(r->source) +
           "\npid = " + tn::describeValue(r->pid) + "\n}\n";
}

TnStringRef receiptCopyDescription(TnTypeRef obj) {
    return tn::createString(receiptDescriptionText(asReceipt(obj)));
}

// Values are stored under keys, and receiptCreateWithCoder reads them back by the same keys. A
// field added here needs its counterpart there and in receiptCopy.
void receiptEncode(TnTypeRef obj, TnCoderRef coder) {
    const __TnReceipt* r = asReceipt(obj);
    TnCoderEncodeObjectForKey(coder, r->ticket, kKeyTicket);
    TnCoderEncodeObjectForKey(coder, r->source, kKeySource);
    TnCoderEncodeObjectForKey(coder, r->context, kKeyContext);
    TnCoderEncodeObjectForKey(coder, r->pid, kKeyPid);
}

TnTypeRef receiptCreateWithCoder(TnCoderRef coder) {
    auto* r = asReceipt(TnReceiptCreate(nullptr));
    if (!r)
        return nullptr;
    // The decoded ticket replaces the fresh one, also by none when the stream has no ticket.
    tn::adoptField(&r->ticket, tn::copyDecodedObjectOfType(coder, kKeyTicket, TypeID::String));
    tn::adoptField(&r->source, tn::copyDecodedObjectOfType(coder, kKeySource, TypeID::String));
    // A context may be an object of any type, so it is decoded without the type that is demanded
    // for the three strings.
    tn::adoptField(&r->context, tn::copyDecodedObject(coder, kKeyContext));
    tn::adoptField(&r->pid, tn::copyDecodedObjectOfType(coder, kKeyPid, TypeID::String));
    return r;
}

// The entries are matched by position, so each callback has to stay in its slot. TnReceiptCreate
// and TnReceiptGetTypeID take the type ID from this table, which is why the class must be
// registered before the first receipt is made.
TnRuntimeClassDefinition s_receiptClass = {
    0,           "TnReceiptRef", sizeof(__TnReceipt),    nullptr,     nullptr,       receiptInit,
    receiptTerm, receiptCompare, receiptCopyDescription, receiptCopy, receiptEncode, receiptCreateWithCoder,
    receiptHash};

// ---- Command class.

void commandInit(TnTypeRef obj) {
    __TnDeviceCommand* c = asCommand(obj);
    // Each new command gets a receipt of its own without a context, and an empty dictionary, so
    // arguments can be added straight away.
    c->receipt = TnReceiptCreate(nullptr);
    c->arguments = TnDictionaryCreate();
    c->timestamp = tn::currentSeconds();
    // The instance memory comes from the runtime, not from a C++ constructor. The shared pointer
    // therefore has to be started by hand before anything is assigned to it.
    std::construct_at(&c->origin);
}

void commandTerm(TnTypeRef obj) {
    __TnDeviceCommand* c = asCommand(obj);
    tn::clearField(&c->receipt);
    tn::clearField(&c->cmdName);
    tn::clearField(&c->deviceName);
    tn::clearField(&c->arguments);
    tn::clearField(&c->data);
    // Pairs with construct_at in commandInit. Without it this command's share in the center link
    // would never be dropped.
    std::destroy_at(&c->origin);
}

// Compares the receipts, which in turn compare their tickets. A renewed command therefore no
// longer equals copies made before the renewal.
int32_t commandCompare(TnTypeRef a, TnTypeRef b) {
    const __TnDeviceCommand* ca = asCommand(a);
    const __TnDeviceCommand* cb = asCommand(b);
    if (!ca || !cb)
        return -1;
    return TnCompareObjects(ca->receipt, cb->receipt);
}

// Follows the receipt like commandCompare does, so the hash changes when the receipt is renewed. A
// command must not be renewed while a hashed container uses it as a key.
uint32_t commandHash(TnTypeRef obj) {
    return TnHash(asCommand(obj)->receipt);
}

TnTypeRef commandCopy(TnTypeRef obj) {
    const __TnDeviceCommand* c = asCommand(obj);
    // Creation fills in a new receipt, an empty dictionary and the current time. The lines below
    // replace all three with those of the source, and the copied receipt keeps its ticket, so the
    // copy equals the original.
    auto* copy = asCommand(TnDeviceCommandCreate(c->cmdName));
    if (!copy)
        return nullptr;
    tn::assignCopy(&copy->arguments, c->arguments);
    tn::assignCopy(&copy->data, c->data);
    tn::assignCopy(&copy->deviceName, c->deviceName);
    tn::assignCopy(&copy->receipt, c->receipt);
    copy->timestamp = c->timestamp;
    // Both commands share one link object; the center itself is not retained by this.
    copy->origin = c->origin;
    return copy;
}

TnStringRef commandCopyDescription(TnTypeRef obj) {
    const __TnDeviceCommand* c = asCommand(obj);
    std::string text = "TnDeviceCommandRef {\nreceipt = " + tn::describeValue(c->receipt) + "\n";
    text += "name = " + tn::describeValue(c->cmdName) + "\n";
    text += "device = " + tn::describeValue(c->deviceName) + "\n";
    text += "arguments = " + tn::describeValue(c->arguments) + "\n";
    text += "data = " + tn::describeValue(c->data) + "\n";
    // Formatting in the C locale keeps the decimal point the same whatever locale the program has
    // set. A timestamp of 1.5 is written as 1.500000.
    text += tn::formatInCLocale("timestamp = %f\n", c->timestamp);
    text += "}\n";
    return tn::createString(text);
}

// Each entry here is read back by commandCreateWithCoder under the same key. A new field has to be
// added in both places, and in commandCopy.
void commandEncode(TnTypeRef obj, TnCoderRef coder) {
    const __TnDeviceCommand* c = asCommand(obj);
    TnCoderEncodeObjectForKey(coder, c->receipt, kKeyReceipt);
    TnCoderEncodeObjectForKey(coder, c->cmdName, kKeyCmdName);
    TnCoderEncodeObjectForKey(coder, c->deviceName, kKeyDeviceName);
    TnCoderEncodeObjectForKey(coder, c->arguments, kKeyArguments);
    TnCoderEncodeObjectForKey(coder, c->data, kKeyData);
    TnCoderEncodeDoubleForKey(coder, c->timestamp, kKeyTimestamp);
}

// Starts from an ordinary new command and replaces its defaults with what the stream holds. An
// entry that is not in the stream leaves null, so receipt and arguments may both be missing
// afterwards. The origin stays empty until deviceCommandSetOrigin is called.
TnTypeRef commandCreateWithCoder(TnCoderRef coder) {
    auto* c = asCommand(TnDeviceCommandCreate(nullptr));
    if (!c)
        return nullptr;
    tn::adoptField(&c->receipt, tn::copyDecodedObjectOfType(coder, kKeyReceipt, TypeID::Receipt));
    tn::adoptField(&c->cmdName, tn::copyDecodedObjectOfType(coder, kKeyCmdName, TypeID::String));
    tn::adoptField(&c->deviceName, tn::copyDecodedObjectOfType(coder, kKeyDeviceName, TypeID::String));
    tn::adoptField(&c->arguments, tn::copyDecodedObjectOfType(coder, kKeyArguments, TypeID::Dictionary));
    tn::adoptField(&c->data, tn::copyDecodedObjectOfType(coder, kKeyData, TypeID::Data));
    c->timestamp = TnCoderDecodeDoubleForKey(coder, kKeyTimestamp);
    return c;
}

// Positional like the receipt table, and likewise needed in registered form before
// TnDeviceCommandCreate can use its type ID.
TnRuntimeClassDefinition s_commandClass = {0,
                                           "TnDeviceCommandRef",
                                           sizeof(__TnDeviceCommand),
                                           nullptr,
                                           nullptr,
                                           commandInit,
                                           commandTerm,
                                           commandCompare,
                                           commandCopyDescription,
                                           commandCopy,
                                           commandEncode,
                                           commandCreateWithCoder,
                                           commandHash};

// The pool takes over the reference that the copy returns. Callers need not release the string,
// and it stays valid until the pool drains even if the field it came from is replaced.
TnStringRef autoreleasedCopy(TnStringRef string) {
    return tn::as<TnStringRef>(TnAutorelease(TnCopy(string)));
}

// Passes the creation reference to the pool, so a caller who wants to keep the command longer has
// to retain it.
TnDeviceCommandRef autoreleased(TnDeviceCommandRef command) {
    return tn::as<TnDeviceCommandRef>(TnAutorelease(command));
}

} // namespace

namespace tn {

void deviceCommandSetOrigin(TnDeviceCommandRef command, TnDeviceCenterRef center) {
    if (__TnDeviceCommand* c = asCommand(command))
        c->origin = deviceCenterLink(center);
}

// Gives null when no origin was recorded; otherwise the answer is whatever the weak link still
// yields, so callers must be ready for null in both cases.
TnDeviceCenterRef deviceCommandOrigin(TnDeviceCommandRef command) {
    const __TnDeviceCommand* c = asCommand(command);
    return c && c->origin ? c->origin->get() : nullptr;
}

} // namespace tn

extern "C" {

void _TnReceiptInitializeClass(void) {
    (void)TnRuntimeRegisterClass(&s_receiptClass); /* fails only when full */
}
void _TnDeviceCommandInitializeClass(void) {
    (void)TnRuntimeRegisterClass(&s_commandClass); /* fails only when full */
}

// ---- Receipts.

TN_EXPORT TnTypeID TnReceiptGetTypeID(void) {
    TN_LOG_RUNTIME("TnReceiptGetTypeID(void)\n");

    return s_receiptClass.typeID;
}

// The caller owns the returned receipt. The context is copied, not shared, and the decoder passes
// null for it.
TN_EXPORT TnReceiptRef TnReceiptCreate(TnTypeRef context) {
    TN_LOG_RUNTIME("TnReceiptCreate(TnTypeRef context)\n");

    auto* r = asReceipt(TnRuntimeCreateInstanceWithTypeID(s_receiptClass.typeID));
    if (r)
        r->context = TnCopy(context);
    return r;
}

// A new receipt (fresh ticket, same context) for a command about to be sent again. The old receipt
// object is left as it was: whoever got it from an earlier send still holds that send's identity.
void __TnDeviceCommandRenewReceipt(TnDeviceCommandRef command) {
    auto* c = asCommand(command);
    if (!c)
        return;
    // The new receipt is made before the old one is released, because its context is read from the
    // old one and because a failure then leaves the command unchanged. Source and process
    // identifier are not carried over.
    TnReceiptRef fresh = TnReceiptCreate(c->receipt ? asReceipt(c->receipt)->context : nullptr);
    if (!fresh)
        return;
    // Drops only the command's own reference, so a holder of the old receipt keeps it alive.
    TnRelease(c->receipt);
    c->receipt = fresh;
}

// Does not affect the identity of the receipt, since the context takes no part in comparison or
// hash.
TN_EXPORT void TnReceiptSetContext(TnReceiptRef receipt, TnTypeRef context) {
    TN_LOG_RUNTIME("TnReceiptSetContext(TnReceiptRef receipt, TnTypeRef context)\n");

    if (__TnReceipt* r = asReceipt(receipt))
        tn::assignCopy(&r->context, context);
}

// Returns the field itself, unlike the string getters below, which return autoreleased copies. The
// result is good only while the receipt lives and its context is not replaced.
TN_EXPORT TnTypeRef TnReceiptGetContext(TnReceiptRef receipt) {
    TN_LOG_RUNTIME("TnReceiptGetContext(TnReceiptRef receipt)\n");

    const __TnReceipt* r = asReceipt(receipt);
    return r ? r->context : nullptr;
}

TN_EXPORT TnStringRef TnReceiptGetTicket(TnReceiptRef receipt) {
    TN_LOG_RUNTIME("TnReceiptGetTicket(TnReceiptRef receipt)\n");

    const __TnReceipt* r = asReceipt(receipt);
    return r ? autoreleasedCopy(r->ticket) : nullptr;
}

TN_EXPORT TnStringRef TnReceiptGetSource(TnReceiptRef receipt) {
    TN_LOG_RUNTIME("TnReceiptGetSource(TnReceiptRef receipt)\n");

    const __TnReceipt* r = asReceipt(receipt);
    return r ? autoreleasedCopy(r->source) : nullptr;
}

TN_EXPORT TnStringRef TnReceiptGetProcessIdentifier(TnReceiptRef receipt) {
    TN_LOG_RUNTIME("TnReceiptGetProcessIdentifier(TnReceiptRef receipt)\n");

    const __TnReceipt* r = asReceipt(receipt);
    return r ? autoreleasedCopy(r->pid) : nullptr;
}

// Sets a field that creation does not fill in. Comparison and hash stay as they were.
TN_EXPORT void __TnReceiptSetSource(TnReceiptRef receipt, TnStringRef source) {
    TN_LOG_RUNTIME("__TnReceiptSetSource(TnReceiptRef receipt, TnStringRef source)\n");

    if (__TnReceipt* r = asReceipt(receipt))
        tn::assignCopy(&r->source, source);
}

TN_EXPORT void __TnReceiptSetProcessIdentifier(TnReceiptRef receipt, TnStringRef pid) {
    TN_LOG_RUNTIME("__TnReceiptSetProcessIdentifier(TnReceiptRef receipt, TnStringRef pid)\n");

    if (__TnReceipt* r = asReceipt(receipt))
        tn::assignCopy(&r->pid, pid);
}

// ---- Commands.

TN_EXPORT TnTypeID TnDeviceCommandGetTypeID(void) {
    TN_LOG_RUNTIME("TnDeviceCommandGetTypeID(void)\n");

    return s_commandClass.typeID;
}

// The caller owns the result and must release it, while TnDeviceCommandWithName leaves that to the
// pool. The name may be null, as it is when decoding.
TN_EXPORT TnDeviceCommandRef TnDeviceCommandCreate(TnStringRef name) {
    TN_LOG_RUNTIME("TnDeviceCommandCreate(TnStringRef name)\n");

    auto* c = asCommand(TnRuntimeCreateInstanceWithTypeID(s_commandClass.typeID));
    if (c)
        c->cmdName = tn::as<TnStringRef>(TnCopy(name));
    return c;
}

TN_EXPORT TnDeviceCommandRef TnDeviceCommandWithName(TnStringRef name) {
    TN_LOG_RUNTIME("TnDeviceCommandWithName(TnStringRef name)\n");

    return autoreleased(TnDeviceCommandCreate(name));
}

// Null arguments keep the empty dictionary from commandInit, and null data leaves the command
// without data. The result belongs to the autorelease pool.
TN_EXPORT TnDeviceCommandRef TnDeviceCommandWithInfo(TnStringRef name, TnDictionaryRef arguments,
                                                     TnDataRef data) {
    TN_LOG_RUNTIME("TnDeviceCommandWithInfo(TnStringRef name, TnDictionaryRef arguments, TnDataRef data)\n");

    TnDeviceCommandRef command = TnDeviceCommandWithName(name);
    if (arguments)
        TnDeviceCommandSetArgumentDictionary(command, arguments);
    if (data)
        TnDeviceCommandSetData(command, data);
    return command;
}

TN_EXPORT TnReceiptRef TnDeviceCommandGetReceipt(TnDeviceCommandRef command) {
    TN_LOG_RUNTIME("TnDeviceCommandGetReceipt(TnDeviceCommandRef command)\n");

    const __TnDeviceCommand* c = asCommand(command);
    if (!c || !c->receipt)
        return nullptr;
    // The extra reference keeps the receipt valid for the caller even if the command is renewed or
    // released meanwhile. It is the command's own receipt and not a copy, so setting its context
    // changes what the command carries.
    TnRetain(c->receipt);
    return tn::as<TnReceiptRef>(TnAutorelease(c->receipt));
}

TN_EXPORT void TnDeviceCommandSetCommandName(TnDeviceCommandRef command, TnStringRef name) {
    TN_LOG_RUNTIME("TnDeviceCommandSetCommandName(TnDeviceCommandRef command, TnStringRef name)\n");

    if (__TnDeviceCommand* c = asCommand(command))
        tn::assignCopy(&c->cmdName, name);
}

// Replaces the whole dictionary and does not merge. Arguments set one by one before, such as the
// device path, are gone unless the new dictionary has them too.
TN_EXPORT void TnDeviceCommandSetArgumentDictionary(TnDeviceCommandRef command, TnDictionaryRef arguments) {
    TN_LOG_RUNTIME(
        "TnDeviceCommandSetArgumentDictionary(TnDeviceCommandRef command, TnDictionaryRef arguments)\n");

    if (__TnDeviceCommand* c = asCommand(command))
        tn::assignCopy(&c->arguments, arguments);
}

TN_EXPORT void TnDeviceCommandSetData(TnDeviceCommandRef command, TnDataRef data) {
    TN_LOG_RUNTIME("TnDeviceCommandSetData(TnDeviceCommandRef command, TnDataRef data)\n");

    if (__TnDeviceCommand* c = asCommand(command))
        tn::assignCopy(&c->data, data);
}

TN_EXPORT void TnDeviceCommandSetDeviceName(TnDeviceCommandRef command, TnStringRef deviceName) {
    TN_LOG_RUNTIME("TnDeviceCommandSetDeviceName(TnDeviceCommandRef command, TnStringRef deviceName)\n");

    if (__TnDeviceCommand* c = asCommand(command))
        tn::assignCopy(&c->deviceName, deviceName);
}

// A handle that is not a command yields a constant string, but a command without a name yields
// null, so callers have to test for both. The string is borrowed from the command.
TN_EXPORT TnStringRef TnDeviceCommandGetCommandName(TnDeviceCommandRef command) {
    TN_LOG_RUNTIME("TnDeviceCommandGetCommandName(TnDeviceCommandRef command)\n");

    const __TnDeviceCommand* c = asCommand(command);
    return c ? c->cmdName : kEmptyText.get();
}

// Returns a new copy that the caller must release, in contrast to TnDeviceCommandGetCommandName,
// which lends out the field.
TN_EXPORT TnStringRef TnDeviceCommandGetCommand(TnDeviceCommandRef command) {
    TN_LOG_RUNTIME("TnDeviceCommandGetCommand(TnDeviceCommandRef command)\n");

    const __TnDeviceCommand* c = asCommand(command);
    return c ? tn::as<TnStringRef>(TnCopy(c->cmdName)) : nullptr;
}

TN_EXPORT TnDataRef TnDeviceCommandGetData(TnDeviceCommandRef command) {
    TN_LOG_RUNTIME("TnDeviceCommandGetData(TnDeviceCommandRef command)\n");

    const __TnDeviceCommand* c = asCommand(command);
    return c ? c->data : nullptr;
}

// This is the command's live dictionary, so changes made through it change the command. It is null
// for a command that was decoded without arguments.
TN_EXPORT TnDictionaryRef TnDeviceCommandGetArgumentDictionary(TnDeviceCommandRef command) {
    TN_LOG_RUNTIME("TnDeviceCommandGetArgumentDictionary(TnDeviceCommandRef command)\n");

    const __TnDeviceCommand* c = asCommand(command);
    return c ? c->arguments : nullptr;
}

// A null key or value is ignored, so passing null does not remove an argument that is already
// there.
TN_EXPORT void TnDeviceCommandSetArgumentForKey(TnDeviceCommandRef command, TnStringRef key,
                                                TnTypeRef value) {
    TN_LOG_RUNTIME(
        "TnDeviceCommandSetArgumentForKey(TnDeviceCommandRef command, TnStringRef key, TnTypeRef value)\n");

    __TnDeviceCommand* c = asCommand(command);
    if (!c || !key || !value)
        return;
    if (!c->arguments)
        c->arguments = TnDictionaryCreate(); // a command decoded without arguments has none yet
    // The dictionary call takes the value before the key, the reverse of this function's
    // parameters.
    TnDictionarySetObjectForKey(c->arguments, value, key);
}

TN_EXPORT void TnDeviceCommandSetArgument(TnDeviceCommandRef command, TnStringRef key, TnTypeRef value) {
    TN_LOG_RUNTIME(
        "TnDeviceCommandSetArgument(TnDeviceCommandRef command, TnStringRef key, TnTypeRef value)\n");

    TnDeviceCommandSetArgumentForKey(command, key, value);
}

TN_EXPORT TnTypeRef TnDeviceCommandGetArgumentForKey(TnDeviceCommandRef command, TnStringRef key) {
    TN_LOG_RUNTIME("TnDeviceCommandGetArgumentForKey(TnDeviceCommandRef command, TnStringRef key)\n");

    const __TnDeviceCommand* c = asCommand(command);
    return c && c->arguments && key ? TnDictionaryGetObjectForKey(c->arguments, key) : nullptr;
}

// Gives null both for a missing argument and for one that is not a string. A number stored under
// the key is still found by TnDeviceCommandGetArgumentForKey.
TN_EXPORT TnStringRef TnDeviceCommandGetArgument(TnDeviceCommandRef command, TnStringRef key) {
    TN_LOG_RUNTIME("TnDeviceCommandGetArgument(TnDeviceCommandRef command, TnStringRef key)\n");

    return tn::dynamicCast<TnStringRef>(TnDeviceCommandGetArgumentForKey(command, key));
}

TN_EXPORT TnStringRef TnDeviceCommandGetDeviceName(TnDeviceCommandRef command) {
    TN_LOG_RUNTIME("TnDeviceCommandGetDeviceName(TnDeviceCommandRef command)\n");

    const __TnDeviceCommand* c = asCommand(command);
    if (!c)
        return nullptr;
    // An empty device name counts as not set. With deviceName "" and a "Device" argument of
    // "Probe", the answer is "Probe"; with deviceName "Lamp" the argument is not looked at.
    if (TnStringRef name = tn::dynamicCast<TnStringRef>(c->deviceName); name && TnStringGetLength(name) > 0)
        return name;
    return TnDeviceCommandGetArgument(command, kArgumentDevice);
}

TN_EXPORT TnStringRef TnDeviceCommandGetDevicePath(TnDeviceCommandRef command) {
    TN_LOG_RUNTIME("TnDeviceCommandGetDevicePath(TnDeviceCommandRef command)\n");

    return TnDeviceCommandGetArgument(command, kArgumentDevicePath);
}

// The path has no field of its own and lives among the arguments, so it is encoded and copied with
// them. A null path is ignored and leaves an earlier one in place.
TN_EXPORT void TnDeviceCommandSetDevicePath(TnDeviceCommandRef command, TnStringRef path) {
    TN_LOG_RUNTIME("TnDeviceCommandSetDevicePath(TnDeviceCommandRef command, TnStringRef path)\n");

    TnDeviceCommandSetArgumentForKey(command, kArgumentDevicePath, path);
}

// Changes neither the receipt nor the equality of the command; __TnDeviceCommandRenewReceipt is
// the call that gives it a new identity.
TN_EXPORT void TnDeviceCommandUpdateTimestamp(TnDeviceCommandRef command) {
    TN_LOG_RUNTIME("TnDeviceCommandUpdateTimestamp(TnDeviceCommandRef command)\n");

    if (__TnDeviceCommand* c = asCommand(command))
        c->timestamp = tn::currentSeconds();
}

TN_EXPORT double TnDeviceCommandGetTimestamp(TnDeviceCommandRef command) {
    TN_LOG_RUNTIME("TnDeviceCommandGetTimestamp(TnDeviceCommandRef command)\n");

    const __TnDeviceCommand* c = asCommand(command);
    return c ? c->timestamp : 0.0;
}

// The set is turned into data and stored in the data field, replacing what was there. The new data
// is adopted, so no further copy is made.
TN_EXPORT void TnDeviceCommandSetMeasurementSet(TnDeviceCommandRef command, TnMeasurementSetRef set) {
    TN_LOG_RUNTIME("TnDeviceCommandSetMeasurementSet(TnDeviceCommandRef command, TnMeasurementSetRef set)\n");

    if (__TnDeviceCommand* c = asCommand(command))
        tn::adoptField(&c->data, tn::createMeasurementSetData(set));
}

// Builds a set from the data field, and the caller owns the result. The command keeps its data.
TN_EXPORT TnMeasurementSetRef TnDeviceCommandCopyMeasurementSet(TnDeviceCommandRef command) {
    TN_LOG_RUNTIME("TnDeviceCommandCopyMeasurementSet(TnDeviceCommandRef command)\n");

    const __TnDeviceCommand* c = asCommand(command);
    return c ? tn::copyMeasurementSetFromData(c->data) : nullptr;
}

// ---- Standard commands.

TN_EXPORT TnDeviceCommandRef TnDeviceCommandGetCalibrateCommand(void) {
    TN_LOG_RUNTIME("TnDeviceCommandGetCalibrateCommand(void)\n");

    // Each call makes a new autoreleased command with its own receipt, so a caller can add a
    // device name or arguments without affecting anyone else's command.
    return TnDeviceCommandWithName(kNameCalibrate);
}
TN_EXPORT TnDeviceCommandRef TnDeviceCommandGetMeasureCommand(void) {
    TN_LOG_RUNTIME("TnDeviceCommandGetMeasureCommand(void)\n");

    return TnDeviceCommandWithName(kNameMeasure);
}
TN_EXPORT TnDeviceCommandRef TnDeviceCommandGetLockCommand(void) {
    TN_LOG_RUNTIME("TnDeviceCommandGetLockCommand(void)\n");

    return TnDeviceCommandWithName(kNameLock);
}
TN_EXPORT TnDeviceCommandRef TnDeviceCommandGetUnlockCommand(void) {
    TN_LOG_RUNTIME("TnDeviceCommandGetUnlockCommand(void)\n");

    return TnDeviceCommandWithName(kNameUnlock);
}

TN_EXPORT TnDeviceCommandRef TnDeviceCommandGetSetModeCommand(TnStringRef mode) {
    TN_LOG_RUNTIME("TnDeviceCommandGetSetModeCommand(TnStringRef mode)\n");

    TnDeviceCommandRef command = TnDeviceCommandWithName(kNameSetMode);
    // A null mode is ignored by the setter, so the command is still returned, but without a "Mode"
    // argument.
    TnDeviceCommandSetArgumentForKey(command, kArgumentMode, mode);
    return command;
}

// The attribute's name and value travel as two separate arguments, "key" and "value". If either is
// null, that argument is left out and the command is returned all the same.
TN_EXPORT TnDeviceCommandRef TnDeviceCommandGetSetAttributeCommand(TnStringRef key, TnTypeRef value) {
    TN_LOG_RUNTIME("TnDeviceCommandGetSetAttributeCommand(TnStringRef key, TnTypeRef value)\n");

    TnDeviceCommandRef command = TnDeviceCommandWithName(kNameSetAttribute);
    TnDeviceCommandSetArgumentForKey(command, kArgumentKey, key);
    TnDeviceCommandSetArgumentForKey(command, kArgumentValue, value);
    return command;
}

TN_EXPORT TnDeviceCommandRef TnDeviceCommandGetAutoCalibratesOnButtonPressCommand(TnBool flag) {
    TN_LOG_RUNTIME("TnDeviceCommandGetAutoCalibratesOnButtonPressCommand(TnBool flag)\n");

    // For a flag of 1 this gives a SetAttribute command with key = AutoCalibratesOnButtonPress and
    // value = true as text. Any other nonzero flag gives the same.
    return TnDeviceCommandGetSetAttributeCommand(kAttributeAutoCalibrates,
                                                 flag ? kTextTrue.get() : kTextFalse.get());
}

} // extern "C"
