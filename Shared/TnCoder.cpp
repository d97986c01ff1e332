// SPDX-License-Identifier: MIT
// The coder object, whole-graph encoding and decoding, and the keyed field operations.
#include "TenvarDevice/TnCoder.h"

#include <algorithm>

#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/BinaryCoder2.h"
#include "Shared/TnCast.h"
#include "Shared/TnCoderInternal.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnRuntimeInternal.h"

namespace {

// Turns a graph of runtime objects into a byte stream and back, leaving the byte layout to a
// tn::Coder implementation that the coder instance owns. Encoding picks the implementation by
// format, takes a root object and calls its class's encode operation, which writes its fields by
// calling back into the keyed functions with the same coder. Decoding probes the data for a
// readable format, then lets createWithCoder operations read fields in the same way. The
// whole-graph calls put the implementation's begin and end operations around this recursion. The
// nesting guards and the stream origin live in the implementation, so the whole graph shares them.
constexpr const char* kRootObjectKey = "rootObject";

// The coder instance: its format and the implementation it owns. One thread at a time.
struct TnCoder {
    TnRuntimeBase base;
    TnCoderFormat format;
    // Owning raw pointer: createCoder releases a unique_ptr into it and coderTerm deletes it. It
    // is null from coderInit until createCoder fills it in.
    tn::Coder* impl;
};

// Leaves an instance that can already be used and released: with a null implementation,
// coderImplementation returns none and the keyed functions do nothing.
void coderInit(TnTypeRef obj) {
    auto* coder = tn::as<TnCoder*>(obj);
    coder->format = kTnCoderFormatBinary2;
    coder->impl = nullptr;
}

// Deleting the implementation also drops the data and root object it retains. An instance that
// never got an implementation passes null to delete, which does nothing.
void coderTerm(TnTypeRef obj) {
    auto* coder = tn::as<TnCoder*>(obj);
    delete coder->impl;
    coder->impl = nullptr;
}

TnRuntimeClassDefinition s_coderClass = {0,         "TnCoderRef", sizeof(TnCoder), nullptr, nullptr,
                                         coderInit, coderTerm,    nullptr,         nullptr, nullptr,
                                         nullptr,   nullptr,      nullptr};

// Checked cast: a none reference or an object of another class gives null, which is why
// coderImplementation tests the result.
TnCoder* asCoder(TnCoderRef coder) {
    return static_cast<TnCoder*>(static_cast<void*>(tn::dynamicCast<TnCoderRef>(coder)));
}

std::unique_ptr<tn::Coder> makeEncoderImplementation(TnCoderFormat format) {
    switch (format) {
    case kTnCoderFormatBinary1:
        return tn::makeBinaryCoder();
    case kTnCoderFormatJSON:
        return tn::makeJSONCoder();
    case kTnCoderFormatBinary2:
        return std::make_unique<tn::BinaryCoder2>();
    // The format comes straight from the public API, so a value outside the known ones can arrive
    // here. It ends as a none coder in TnCoderCreateEncoder.
    default:
        return nullptr;
    }
}

// The readable formats in probing order; JSON is never read.
struct Probe {
    TnCoderFormat format;
    std::unique_ptr<tn::Coder> impl;
};

// Tries the formats on the data without attaching it: the returned implementation holds no data
// until createDecoder sets it. The first format that accepts wins, so data both would accept is
// read as Binary2. Callers must test impl, not format, because a failed probe still carries a zero
// format.
Probe probeData(TnDataRef data) {
    if (!tn::dynamicCast<TnDataRef>(data))
        return {};
    auto second = std::make_unique<tn::BinaryCoder2>();
    if (second->canDecodeData(data))
        return {kTnCoderFormatBinary2, std::move(second)};
    auto first = tn::makeBinaryCoder();
    if (first && first->canDecodeData(data))
        return {kTnCoderFormatBinary1, std::move(first)};
    return {};
}

TnCoderRef createCoder(TnCoderFormat format, std::unique_ptr<tn::Coder> impl) {
    auto* coder = tn::as<TnCoder*>(TnRuntimeCreateInstanceWithTypeID(TnCoderGetTypeID()));
    // On failure impl is still held by the unique_ptr and is freed on return. Ownership moves with
    // release() only once there is an instance to take it.
    if (!coder)
        return nullptr;
    coder->format = format;
    coder->impl = impl.release();
    return static_cast<TnCoderRef>(static_cast<void*>(coder));
}

TnCoderRef createDecoder(TnDataRef data, tn::StreamOrigin origin) {
    Probe probe = probeData(data);
    if (!probe.impl)
        return nullptr;
    probe.impl->setData(data);
    // An implementation starts out with the Application origin, so a peer's stream must be marked
    // here, before any object is decoded. Otherwise mappedDataCreateWithCoder would open files
    // that the stream names.
    probe.impl->setOrigin(origin);
    return createCoder(probe.format, std::move(probe.impl));
}

// Keys arrive as strings; the implementations see their UTF-8 bytes. A none key names nothing.
const char* keyText(TnStringRef key) {
    const char* text = key ? TnStringGetCString(key) : nullptr;
    return text ? text : "";
}

TnTypeRef copyDecodedObjectFrom(TnDataRef data, tn::StreamOrigin origin) {
    TnCoderRef coder = createDecoder(data, origin);
    if (!coder)
        return nullptr;
    TnTypeRef object = TnCoderCopyDecodedObject(coder);
    // Drops the only reference this function holds on the coder. The decoded object is a new
    // reference of its own and goes to the caller.
    TnRelease(coder);
    return object;
}

} // namespace

namespace tn {

// ---- The implementation base: defaults of the optional slots and the framework's guards.

bool Coder::beginEncodingObject(TnCoderRef, TnTypeRef, const char*) {
    return true;
}
void Coder::endEncodingObject(TnCoderRef, TnTypeRef, const char*) {}
int32_t Coder::beginDecodingObject(TnCoderRef, const char*) {
    // 0 is not the "no object" result, so with this default copyDecodedObjectForKey goes on to the
    // class lookup and calls endDecodingObject.
    return 0;
}
void Coder::endDecodingObject(TnCoderRef, TnTypeRef, const char*) {}

// Goes with the default lendsBytes(), which says no. A format that overrides one must override
// both: once lendsBytes() is true, DecodedBytes takes the answer from here as final and does not
// fall back to decodeBytesForKey.
bool Coder::lendBytesForKey(TnCoderRef, const void**, uint32_t*, const char*) {
    return false;
}

// Fallback for formats without a streaming read: decodes the whole array into a buffer, then
// passes the elements on to the sink one by one.
bool Coder::decodeObjectArrayElements(TnCoderRef coder, const char* key, ObjectArraySink& sink) {
    TnTypeRef* objects = nullptr;
    uint32_t count = 0;
    if (!decodeObjectArrayForKey(coder, &objects, &count, key))
        return false;
    // A count without a buffer is treated as an empty array. The sink's begin still runs, with 0.
    const uint32_t n = objects ? count : 0;
    const bool accepted = sink.begin(n);
    for (uint32_t i = 0; i < n; ++i) {
        // By now every element is already decoded and is a reference this function owns. If the
        // sink refused the array, each must be released here or it would leak.
        if (accepted)
            sink.element(objects[i]);
        else
            TnRelease(objects[i]);
    }
    // Frees only the buffer of slots; the references in it have been taken by the sink or
    // released.
    TnRuntimeDeallocate(&objects);
    return accepted;
}

DecodedBytes::DecodedBytes(TnCoderRef coder, const char* key) {
    Coder* impl = coderImplementation(coder);
    if (!impl)
        return;
    // Only the decoding branch sets m_owned, so the destructor never hands lent memory to the
    // deallocator. A lent view points into the format's own input and must not be used after the
    // decode ends.
    if (impl->lendsBytes()) {
        m_found = impl->lendBytesForKey(coder, &m_view, &m_length, key);
    } else {
        m_found = impl->decodeBytesForKey(coder, &m_owned, &m_length, key);
        m_view = m_owned;
    }
    // Keeps length() within what bytes() can deliver, while found() may stay true. For example, a
    // number's "type" entry with a null view reports length 0, not 4, so numberCreateWithCoder
    // rejects it before reading through the pointer.
    if (!m_view)
        m_length = 0;
}

DecodedBytes::~DecodedBytes() {
    TnRuntimeDeallocate(&m_owned);
}

TnDataRef Coder::copyEncodedData(TnCoderRef) {
    TnTypeRef copy = TnCopy(m_data.get());
    // TnCopy works on any class, so the result is checked before it is returned as data. A copy of
    // another class is still a new reference and has to be released.
    if (copy && !tn::dynamicCast<TnDataRef>(copy)) {
        TnRelease(copy);
        return nullptr;
    }
    return tn::as<TnDataRef>(copy);
}

// Refuses an object that is already open, compared by address, or a 257th level of nesting.
// Sharing is allowed: if A holds B twice, B is pushed and popped for the first field before the
// second one looks for it. After a false result the caller must not call leaveEncodingObject,
// since nothing was pushed.
bool Coder::enterEncodingObject(TnTypeRef object) {
    // A graph that reaches an object again while encoding it would recurse without end.
    if (m_openObjects.size() >= kMaximumCoderNesting ||
        std::find(m_openObjects.begin(), m_openObjects.end(), object) != m_openObjects.end()) {
        // Stays set for the rest of the encode, so a refusal deep in the graph still reaches
        // TnCoderCopyEncodedData, which then returns no stream.
        m_encodingFailed = true;
        return false;
    }
    m_openObjects.push_back(object);
    return true;
}

void Coder::leaveEncodingObject() {
    m_openObjects.pop_back();
}

// Clears what an earlier encode left behind, so that a coder whose last encode failed can be used
// again.
void Coder::resetEncodingGuard() {
    m_openObjects.clear();
    m_encodingFailed = false;
}

// Counts depth only, since decoding has no existing objects to compare. Depths 0 to 255 may enter
// and the next level is refused. A refusal leaves the counter alone, so only a successful call is
// paired with leaveDecodingObject. Unlike encoding, no failure is recorded: the object that is too
// deep just reads as none.
bool Coder::enterDecodingObject() {
    if (m_decodingDepth >= kMaximumCoderNesting)
        return false;
    ++m_decodingDepth;
    return true;
}

Coder* coderImplementation(TnCoderRef coder) {
    TnCoder* instance = asCoder(coder);
    return instance ? instance->impl : nullptr;
}

StreamOrigin coderStreamOrigin(TnCoderRef coder) {
    Coder* impl = coderImplementation(coder);
    // Without a decoder to ask, assume the stricter origin.
    return impl ? impl->origin() : StreamOrigin::Peer;
}

void encodeObjectForKey(TnCoderRef coder, TnTypeRef object, const char* key) {
    Coder* impl = coderImplementation(coder);
    if (!impl)
        return;
    TnRuntimeBase* base = runtimeBase(object);
    // A pointer that is not a runtime object has no class to announce: it is written as none.
    if (!base)
        object = nullptr;
    // Refusal returns before beginEncodingObject, so nothing is written under this key. A none
    // object skips the guard but still reaches the implementation, which can record it as absent.
    if (object && !impl->enterEncodingObject(object))
        return;
    if (impl->beginEncodingObject(coder, object, key)) {
        // This is where the recursion happens: the class's encode calls the keyed functions with
        // this coder. An object without a positive reference count, or whose class has no encode
        // operation, is announced and closed with no fields.
        if (base && base->_refCount > 0 && base->klass->encode)
            base->klass->encode(object, coder);
        impl->endEncodingObject(coder, object, key);
    }
    // Outside the block above, because the object was pushed even if the implementation declined
    // its fields. The test matches the one on entering, so pushes and pops stay balanced.
    if (object)
        impl->leaveEncodingObject();
}

void encodeBytesForKey(TnCoderRef coder, const void* bytes, uint32_t length, const char* key) {
    if (Coder* impl = coderImplementation(coder))
        impl->encodeBytesForKey(coder, bytes, length, key);
}

void encodeObjectArrayForKey(TnCoderRef coder, const TnTypeRef* objects, uint32_t count, const char* key) {
    if (Coder* impl = coderImplementation(coder))
        impl->encodeObjectArrayForKey(coder, objects, count, key);
}

// Without an implementation the outputs are not touched, so callers should set them to null and 0
// beforehand.
bool decodeBytesForKey(TnCoderRef coder, const char* key, void** bytes, uint32_t* length) {
    Coder* impl = coderImplementation(coder);
    return impl && impl->decodeBytesForKey(coder, bytes, length, key);
}

bool decodeObjectArrayForKey(TnCoderRef coder, const char* key, TnTypeRef** objects, uint32_t* count) {
    Coder* impl = coderImplementation(coder);
    return impl && impl->decodeObjectArrayForKey(coder, objects, count, key);
}

// False can mean a missing entry or a sink that refused, and begin may not have been called at
// all. arrayCreateWithCoder ignores the result and returns whatever the array then holds.
bool decodeObjectArrayElements(TnCoderRef coder, const char* key, ObjectArraySink& sink) {
    Coder* impl = coderImplementation(coder);
    return impl && impl->decodeObjectArrayElements(coder, key, sink);
}

TnTypeRef copyDecodedObjectForKey(TnCoderRef coder, const char* key) {
    Coder* impl = coderImplementation(coder);
    // The depth check comes last, so every path past this line has entered and must reach
    // leaveDecodingObject below.
    if (!impl || !impl->enterDecodingObject())
        return nullptr;
    TnTypeRef result = nullptr;
    const int32_t typeID = impl->beginDecodingObject(coder, key);
    if (typeID != kTnTypeIDNone) {
        // The class table lookup refuses IDs outside the registered range (negative ones included).
        TnRuntimeClassDefinition* def = _TnRuntimeGetClassDefinition(typeID);
        if (def && def->createWithCoder)
            result = def->createWithCoder(coder);
        // Runs even when the class is unknown or its createWithCoder returned none, because any
        // type ID other than "no object" has to be balanced.
        impl->endDecodingObject(coder, result, key);
    }
    impl->leaveDecodingObject();
    return result;
}

TnTypeRef copyDecodedObjectFromPeerData(TnDataRef data) {
    return copyDecodedObjectFrom(data, StreamOrigin::Peer);
}

} // namespace tn

extern "C" {

// Must run before a coder is created: createCoder makes instances by the type ID that
// TnCoderGetTypeID reads from this definition.
void _TnCoderInitializeClass(void) {
    (void)TnRuntimeRegisterClass(&s_coderClass); // fails only on a full table, not at start-up
}

TN_EXPORT TnTypeID TnCoderGetTypeID(void) {
    TN_LOG_RUNTIME("TnCoderGetTypeID(void)\n");
    return s_coderClass.typeID;
}

// ---- Encoding whole graphs.

TN_EXPORT TnCoderRef TnCoderCreateEncoder(TnCoderFormat format) {
    TN_LOG_RUNTIME("TnCoderCreateEncoder(TnCoderFormat format = %u)\n", format);
    std::unique_ptr<tn::Coder> impl = makeEncoderImplementation(format);
    return impl ? createCoder(format, std::move(impl)) : nullptr;
}

TN_EXPORT void TnCoderSetRootObject(TnCoderRef coder, TnTypeRef object) {
    TN_LOG_RUNTIME("TnCoderSetRootObject(TnCoderRef coder, TnTypeRef object)\n");
    if (tn::Coder* impl = tn::coderImplementation(coder))
        impl->setRootObject(object);
}

TN_EXPORT TnDataRef TnCoderCopyEncodedData(TnCoderRef coder) {
    TN_LOG_RUNTIME("TnCoderCopyEncodedData(TnCoderRef coder)\n");
    tn::Coder* impl = tn::coderImplementation(coder);
    if (!impl)
        return nullptr;
    // The order matters: the guard is cleared before the first object is entered, and endEncoding
    // runs before the failure test, so the implementation is closed even when its stream is thrown
    // away.
    impl->resetEncodingGuard();
    if (!impl->beginEncoding(coder))
        return nullptr;
    tn::encodeObjectForKey(coder, impl->rootObject(), kRootObjectKey);
    impl->endEncoding(coder);
    // A cycle or runaway nesting left a stream without parts of the graph: no stream rather than a wrong one.
    if (impl->encodingFailed())
        return nullptr;
    return impl->copyEncodedData(coder);
}

TN_EXPORT TnDataRef TnCoderCopyEncodedDataWithRootObjectAndType(TnTypeRef object, TnCoderFormat format) {
    TN_LOG_RUNTIME(
        "TnCoderCopyEncodedDataWithRootObjectAndType(TnTypeRef object, TnCoderFormat format = %u)\n", format);
    TnCoderRef coder = TnCoderCreateEncoder(format);
    if (!coder)
        return nullptr;
    TnCoderSetRootObject(coder, object);
    TnDataRef data = TnCoderCopyEncodedData(coder);
    // The data is a copy with its own reference, so it outlives the coder that made it.
    TnRelease(coder);
    return data;
}

TN_EXPORT TnDataRef TnCoderCopyEncodedDataWithRootObject(TnTypeRef object) {
    TN_LOG_RUNTIME("TnCoderCopyEncodedDataWithRootObject(TnTypeRef object)\n");
    return TnCoderCopyEncodedDataWithRootObjectAndType(object, kTnCoderFormatBinary2);
}

// The result is autoreleased: the caller does not own it and must retain it to keep it past the
// current pool.
TN_EXPORT TnDataRef TnCoderGetEncodedDataForRootObject(TnTypeRef object) {
    TN_LOG_RUNTIME("TnCoderGetEncodedDataForRootObject(TnTypeRef object)\n");
    return tn::as<TnDataRef>(
        TnAutorelease(TnCoderCopyEncodedDataWithRootObjectAndType(object, kTnCoderFormatBinary2)));
}

TN_EXPORT TnDataRef TnCoderGetEncodedDataForRootObjectWithType(TnTypeRef object, TnCoderFormat format) {
    TN_LOG_RUNTIME(
        "TnCoderGetEncodedDataForRootObjectWithType(TnTypeRef object, TnCoderFormat format = %u)\n", format);
    return tn::as<TnDataRef>(TnAutorelease(TnCoderCopyEncodedDataWithRootObjectAndType(object, format)));
}

// ---- Decoding whole streams.

TN_EXPORT TnBool TnCoderCanDecodeData(TnDataRef data) {
    TN_LOG_RUNTIME("TnCoderCanDecodeData(TnDataRef data)\n");
    // The probing implementation is dropped here, so creating a decoder later probes again. A yes
    // means that a format accepts the data, not that every object in it will decode.
    return probeData(data).impl ? 1 : 0;
}

// Marks the stream as the application's own, which lets mapped data in it open the files it names.
// Data from another process belongs in TnCoderCopyDecodedObjectFromForeignData.
TN_EXPORT TnCoderRef TnCoderCreateWithData(TnDataRef data) {
    TN_LOG_RUNTIME("TnCoderCreateWithData(TnDataRef data)\n");
    return createDecoder(data, tn::StreamOrigin::Application);
}

TN_EXPORT TnCoderRef TnCoderCreateDecoderWithFilename(TnStringRef path) {
    TN_LOG_RUNTIME("TnCoderCreateDecoderWithFilename(TnStringRef path)\n");
    if (!tn::dynamicCast<TnStringRef>(path) || !TnStringGetCString(path))
        return nullptr;
    // The local reference ends with this function; the decoder keeps the data through the one
    // taken by setData.
    auto data = tn::Retained<TnDataRef>::adopt(TnDataCreateWithContentsAtPath(path));
    return data ? TnCoderCreateWithData(data.get()) : nullptr;
}

TN_EXPORT TnTypeRef TnCoderCopyDecodedObject(TnCoderRef coder) {
    TN_LOG_RUNTIME("TnCoderCopyDecodedObject(TnCoderRef coder)\n");
    tn::Coder* impl = tn::coderImplementation(coder);
    if (!impl || !impl->beginDecoding(coder))
        return nullptr;
    // Starts the depth at 0 for each whole decode, before the root object enters as the first
    // level.
    impl->resetDecodingGuard();
    TnTypeRef object = tn::copyDecodedObjectForKey(coder, kRootObjectKey);
    // Called even when no object came out, to match beginDecoding. Bytes lent by the format are
    // not valid after this.
    impl->endDecoding(coder);
    return object;
}

TN_EXPORT TnTypeRef TnCoderCopyDecodedObjectFromData(TnDataRef data) {
    TN_LOG_RUNTIME("TnCoderCopyDecodedObjectFromData(TnDataRef data)\n");
    return copyDecodedObjectFrom(data, tn::StreamOrigin::Application);
}

// Same path as TnCoderCopyDecodedObjectFromData except for the origin: mapped data objects in the
// stream decode to none instead of opening a file.
TN_EXPORT TnTypeRef TnCoderCopyDecodedObjectFromForeignData(TnDataRef data) {
    TN_LOG_RUNTIME("TnCoderCopyDecodedObjectFromForeignData(TnDataRef data)\n");
    return copyDecodedObjectFrom(data, tn::StreamOrigin::Peer);
}

TN_EXPORT TnTypeRef TnCoderGetDecodedObjectFromData(TnDataRef data) {
    TN_LOG_RUNTIME("TnCoderGetDecodedObjectFromData(TnDataRef data)\n");
    return TnAutorelease(copyDecodedObjectFrom(data, tn::StreamOrigin::Application));
}

// ---- Fields. Called from encode and createWithCoder with the coder they were handed; a none coder (or
// ---- one that is not a coder) does nothing and reads as absent.

TN_EXPORT void TnCoderEncodeObjectForKey(TnCoderRef coder, TnTypeRef object, TnStringRef key) {
    TN_LOG_RUNTIME("TnCoderEncodeObjectForKey(TnCoderRef coder, TnTypeRef object, TnStringRef key)\n");
    tn::encodeObjectForKey(coder, object, keyText(key));
}

TN_EXPORT void TnCoderEncodeBytesOfSizeForKey(TnCoderRef coder, const void* bytes, TnUInteger length,
                                              TnStringRef key) {
    TN_LOG_RUNTIME(
        "TnCoderEncodeBytesOfSizeForKey(TnCoderRef coder, const void* bytes, TnUInteger length = %u, "
        "TnStringRef key)\n",
        length);
    tn::encodeBytesForKey(coder, bytes, length, keyText(key));
}

TN_EXPORT void TnCoderEncodeIntForKey(TnCoderRef coder, TnInteger value, TnStringRef key) {
    TN_LOG_RUNTIME("TnCoderEncodeIntForKey(TnCoderRef coder, TnInteger value = %d, TnStringRef key)\n",
                   value);
    if (tn::Coder* impl = tn::coderImplementation(coder))
        impl->encodeIntForKey(coder, value, keyText(key));
}

TN_EXPORT void TnCoderEncodeBoolForKey(TnCoderRef coder, TnBool value, TnStringRef key) {
    TN_LOG_RUNTIME("TnCoderEncodeBoolForKey(TnCoderRef coder, TnBool value = %u, TnStringRef key)\n", value);
    if (tn::Coder* impl = tn::coderImplementation(coder))
        impl->encodeBoolForKey(coder, value, keyText(key));
}

TN_EXPORT void TnCoderEncodeDoubleForKey(TnCoderRef coder, double value, TnStringRef key) {
    TN_LOG_RUNTIME("TnCoderEncodeDoubleForKey(TnCoderRef coder, double value = %f, TnStringRef key)\n",
                   value);
    if (tn::Coder* impl = tn::coderImplementation(coder))
        impl->encodeDoubleForKey(coder, value, keyText(key));
}

TN_EXPORT void TnCoderEncodeFloatForKey(TnCoderRef coder, float value, TnStringRef key) {
    TN_LOG_RUNTIME("TnCoderEncodeFloatForKey(TnCoderRef coder, float value = %f, TnStringRef key)\n",
                   static_cast<double>(value));
    if (tn::Coder* impl = tn::coderImplementation(coder))
        impl->encodeFloatForKey(coder, value, keyText(key));
}

TN_EXPORT void TnCoderEncodeFloatArrayForKey(TnCoderRef coder, const float* values, TnUInteger count,
                                             TnStringRef key) {
    TN_LOG_RUNTIME(
        "TnCoderEncodeFloatArrayForKey(TnCoderRef coder, const float* values, TnUInteger count = %u, "
        "TnStringRef key)\n",
        count);
    if (tn::Coder* impl = tn::coderImplementation(coder))
        impl->encodeFloatArrayForKey(coder, values, count, keyText(key));
}

TN_EXPORT void TnCoderEncodeObjectArrayForKey(TnCoderRef coder, const TnTypeRef* objects, TnUInteger count,
                                              TnStringRef key) {
    TN_LOG_RUNTIME(
        "TnCoderEncodeObjectArrayForKey(TnCoderRef coder, const TnTypeRef* objects, TnUInteger count = "
        "%u, TnStringRef key)\n",
        count);
    tn::encodeObjectArrayForKey(coder, objects, count, keyText(key));
}

TN_EXPORT TnTypeRef TnCoderCopyDecodedObjectForKey(TnCoderRef coder, TnStringRef key) {
    TN_LOG_RUNTIME("TnCoderCopyDecodedObjectForKey(TnCoderRef coder, TnStringRef key)\n");
    return tn::copyDecodedObjectForKey(coder, keyText(key));
}

// The caller owns both the buffer and each reference in it. None can mean a missing entry or an
// empty array; count is written only in the second case, so a caller that needs the difference can
// preset it.
TN_EXPORT TnTypeRef* TnCoderCopyDecodedObjectArrayForKey(TnCoderRef coder, TnStringRef key,
                                                         TnUInteger* count) {
    TN_LOG_RUNTIME(
        "TnCoderCopyDecodedObjectArrayForKey(TnCoderRef coder, TnStringRef key, TnUInteger* count)\n");
    TnTypeRef* objects = nullptr;
    uint32_t decodedCount = 0;
    if (!tn::decodeObjectArrayForKey(coder, keyText(key), &objects, &decodedCount))
        return nullptr;
    if (count)
        *count = decodedCount;
    return objects;
}

TN_EXPORT TnInteger TnCoderDecodeIntForKey(TnCoderRef coder, TnStringRef key) {
    TN_LOG_RUNTIME("TnCoderDecodeIntForKey(TnCoderRef coder, TnStringRef key)\n");
    tn::Coder* impl = tn::coderImplementation(coder);
    int32_t value = 0;
    // The value is used only if the read succeeded, so anything a failed read left in it is
    // ignored. A missing key and a stored 0 look the same to the caller.
    return (impl && impl->decodeIntForKey(coder, &value, keyText(key))) ? value : 0;
}

TN_EXPORT TnBool TnCoderDecodeBoolForKey(TnCoderRef coder, TnStringRef key) {
    TN_LOG_RUNTIME("TnCoderDecodeBoolForKey(TnCoderRef coder, TnStringRef key)\n");
    tn::Coder* impl = tn::coderImplementation(coder);
    uint8_t value = 0;
    return (impl && impl->decodeBoolForKey(coder, &value, keyText(key))) ? value : 0;
}

TN_EXPORT float TnCoderDecodeFloatForKey(TnCoderRef coder, TnStringRef key) {
    TN_LOG_RUNTIME("TnCoderDecodeFloatForKey(TnCoderRef coder, TnStringRef key)\n");
    tn::Coder* impl = tn::coderImplementation(coder);
    float value = 0.0f;
    return (impl && impl->decodeFloatForKey(coder, &value, keyText(key))) ? value : 0.0f;
}

TN_EXPORT double TnCoderDecodeDoubleForKey(TnCoderRef coder, TnStringRef key) {
    TN_LOG_RUNTIME("TnCoderDecodeDoubleForKey(TnCoderRef coder, TnStringRef key)\n");
    tn::Coder* impl = tn::coderImplementation(coder);
    double value = 0.0;
    return (impl && impl->decodeDoubleForKey(coder, &value, keyText(key))) ? value : 0.0;
}

// Decodes into a buffer the caller owns, even for formats that could lend their bytes, because the
// result may outlive the decode. An entry of zero bytes also returns none, but with length set to
// 0; for a missing key length is left as it was.
TN_EXPORT void* TnCoderDecodeBytesForKey(TnCoderRef coder, TnStringRef key, TnUInteger* length) {
    TN_LOG_RUNTIME("TnCoderDecodeBytesForKey(TnCoderRef coder, TnStringRef key, TnUInteger* length)\n");
    void* bytes = nullptr;
    uint32_t decodedLength = 0;
    if (!tn::decodeBytesForKey(coder, keyText(key), &bytes, &decodedLength))
        return nullptr;
    if (length)
        *length = decodedLength;
    return bytes;
}

} // extern "C"
