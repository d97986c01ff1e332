// SPDX-License-Identifier: MIT
// The coder: encodes a graph of runtime objects into a keyed byte stream and decodes it back.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// The byte formats a coder reads or writes. Value 1 is unassigned and refused.
typedef uint32_t TnCoderFormat;
enum {
    kTnCoderFormatBinary1 = 0, // first binary format: written and read
    kTnCoderFormatJSON = 2,    // JSON: written only
    kTnCoderFormatBinary2 = 3, // second binary format: the default, and the payload of every message
};

// A coder belongs to the thread that uses it and holds no lock. Failures are reported by none, 0, 0.0
// or false results; nothing aborts, and the coder stays usable.

// The coder class's type ID (4).
TN_EXPORT TnTypeID TnCoderGetTypeID(void);

// ---- Encoding whole graphs.

// +1: an encoder for the format; none for a format that cannot be written.
TN_EXPORT TnCoderRef TnCoderCreateEncoder(TnCoderFormat format);
// Retains the object as the root of the next encoding, releasing the previous root.
TN_EXPORT void TnCoderSetRootObject(TnCoderRef coder, TnTypeRef object);
// +1: a fresh stream holding the root object under "rootObject"; none on failure. Each call starts a new
// stream, so an encoder may be used again.
TN_EXPORT TnDataRef TnCoderCopyEncodedData(TnCoderRef coder);
// +1: the object encoded in the format (the second binary format when none is given).
TN_EXPORT TnDataRef TnCoderCopyEncodedDataWithRootObjectAndType(TnTypeRef object, TnCoderFormat format);
TN_EXPORT TnDataRef TnCoderCopyEncodedDataWithRootObject(TnTypeRef object);
// +0 (autoreleased): the same streams.
TN_EXPORT TnDataRef TnCoderGetEncodedDataForRootObject(TnTypeRef object);
TN_EXPORT TnDataRef TnCoderGetEncodedDataForRootObjectWithType(TnTypeRef object, TnCoderFormat format);

// ---- Decoding whole streams.

// True when one of the readable formats accepts the data (JSON never does).
TN_EXPORT TnBool TnCoderCanDecodeData(TnDataRef data);
// +1: a decoder over the data (retained, not copied), or none when no format accepts it.
TN_EXPORT TnCoderRef TnCoderCreateWithData(TnDataRef data);
// +1: a decoder over the whole contents of the file; none when it cannot be read or decoded.
TN_EXPORT TnCoderRef TnCoderCreateDecoderWithFilename(TnStringRef path);
// +1: the object under "rootObject", or none. A decoder may decode again.
TN_EXPORT TnTypeRef TnCoderCopyDecodedObject(TnCoderRef coder);
// +1 / +0 (autoreleased): the root object of a stream, or none.
TN_EXPORT TnTypeRef TnCoderCopyDecodedObjectFromData(TnDataRef data);
TN_EXPORT TnTypeRef TnCoderGetDecodedObjectFromData(TnDataRef data);
// +1: the root object of a stream that came from outside (a peer, a file someone else made), decoded
// as the library decodes what it receives: files the stream names are never opened. None on failure.
TN_EXPORT TnTypeRef TnCoderCopyDecodedObjectFromForeignData(TnDataRef data);

// ---- Fields, called from a class's encode and createWithCoder with the coder they were handed. Keys
// ---- are strings; buffers handed in are only read.

TN_EXPORT void TnCoderEncodeObjectForKey(TnCoderRef coder, TnTypeRef object, TnStringRef key);
TN_EXPORT void TnCoderEncodeBytesOfSizeForKey(TnCoderRef coder, const void* bytes, TnUInteger length,
                                              TnStringRef key);
TN_EXPORT void TnCoderEncodeIntForKey(TnCoderRef coder, TnInteger value, TnStringRef key);
TN_EXPORT void TnCoderEncodeBoolForKey(TnCoderRef coder, TnBool value, TnStringRef key);
TN_EXPORT void TnCoderEncodeDoubleForKey(TnCoderRef coder, double value, TnStringRef key);
TN_EXPORT void TnCoderEncodeFloatForKey(TnCoderRef coder, float value, TnStringRef key);
TN_EXPORT void TnCoderEncodeFloatArrayForKey(TnCoderRef coder, const float* values, TnUInteger count,
                                             TnStringRef key);
TN_EXPORT void TnCoderEncodeObjectArrayForKey(TnCoderRef coder, const TnTypeRef* objects, TnUInteger count,
                                              TnStringRef key);

// +1: the object under the key, or none when it is absent or of an unknown class.
TN_EXPORT TnTypeRef TnCoderCopyDecodedObjectForKey(TnCoderRef coder, TnStringRef key);
// The objects under the key: a buffer from the runtime allocator holding count new references (null
// slots for absent elements), freed by the caller with TnRuntimeDeallocate; none when the count is 0.
// None, with *count untouched, when the key has no object array.
TN_EXPORT TnTypeRef* TnCoderCopyDecodedObjectArrayForKey(TnCoderRef coder, TnStringRef key,
                                                         TnUInteger* count);
// The value under the key, or 0, false, 0.0 when it is absent or of another kind.
TN_EXPORT TnInteger TnCoderDecodeIntForKey(TnCoderRef coder, TnStringRef key);
TN_EXPORT TnBool TnCoderDecodeBoolForKey(TnCoderRef coder, TnStringRef key);
TN_EXPORT float TnCoderDecodeFloatForKey(TnCoderRef coder, TnStringRef key);
TN_EXPORT double TnCoderDecodeDoubleForKey(TnCoderRef coder, TnStringRef key);
// The bytes under the key in a buffer from the runtime allocator (freed by the caller with
// TnRuntimeDeallocate), with their count in *length; none for zero bytes. None, with *length untouched,
// when the key has no bytes entry.
TN_EXPORT void* TnCoderDecodeBytesForKey(TnCoderRef coder, TnStringRef key, TnUInteger* length);

TN_EXTERN_C_END
