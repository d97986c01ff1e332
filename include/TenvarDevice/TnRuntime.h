// SPDX-License-Identifier: MIT
// The object runtime: instance header, class records, type IDs and the generic object operations.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// Every instance begins with this header, followed by its class's own fields.
// magic is the four bytes "ptrx" in memory order while the instance is live (and as a zombie).
#define kTnRuntimeMagic 0x78727470u

struct TnRuntimeClassDefinition;

typedef struct TnRuntimeBase {
    uint32_t magic;
    // Set at creation from the class record (kTnRuntimeFlag...), so retain and release need not look
    // into the class. It lives in what would otherwise be padding: the other fields keep their offsets.
    uint32_t _flags;
    struct TnRuntimeClassDefinition* klass;
    uint32_t _refCount;
} TnRuntimeBase;

// _flags bits: the class counts references itself (retain or release callback present).
#define kTnRuntimeFlagCustomRetainRelease 0x1u

// One static, writable record per class, handed to TnRuntimeRegisterClass. Every callback is optional.
typedef struct TnRuntimeClassDefinition {
    TnTypeID typeID;  // 0 in the static record; written at registration
    const char* name; // the handle type's name, e.g. "TnStringRef"
    uint32_t datSize; // bytes of one instance, header included
    TnTypeRef (*retain)(TnTypeRef obj);
    void (*release)(TnTypeRef obj);
    void (*init)(TnTypeRef obj);
    void (*term)(TnTypeRef obj);
    int32_t (*compare)(TnTypeRef a, TnTypeRef b);
    TnStringRef (*copyDescription)(TnTypeRef obj);
    TnTypeRef (*copy)(TnTypeRef obj);
    void (*encode)(TnTypeRef obj, TnCoderRef coder);
    TnTypeRef (*createWithCoder)(TnCoderRef coder);
    uint32_t (*hash)(TnTypeRef obj);
} TnRuntimeClassDefinition;

// The type-ID table holds this many classes; IDs run from 0 to kTnRuntimeMaxClasses - 1.
#define kTnRuntimeMaxClasses 4096

// ---- Generic operations on any object. Any thread: reference counts are atomic, so threads may retain
// ---- and release one object at once (its other state is still one thread's at a time). Null and
// ---- foreign pointers give the neutral result and never fault.

// +0: adds a reference and returns the object.
TN_EXPORT TnTypeRef TnRetain(TnTypeRef obj);
// Drops a reference; the instance is destroyed inside this call when the count reaches 0.
TN_EXPORT void TnRelease(TnTypeRef obj);
// +0: hands one reference to the calling thread's innermost autorelease pool; null for a null argument.
TN_EXPORT TnTypeRef TnAutorelease(TnTypeRef obj);
// +1: a copy, or the same object retained for immutable classes; null for a null argument.
TN_EXPORT TnTypeRef TnCopy(TnTypeRef obj);
// -1, 0 or 1. Nulls order first; objects of different types give 1 in both orders.
TN_EXPORT int32_t TnCompareObjects(TnTypeRef a, TnTypeRef b);
// True exactly when TnCompareObjects gives 0.
TN_EXPORT TnBool TnEqual(TnTypeRef a, TnTypeRef b);
// The class's hash, 0 for null or a class without one.
TN_EXPORT uint32_t TnHash(TnTypeRef obj);
// +1: human-readable text, or null for a null argument.
TN_EXPORT TnStringRef TnCopyDescription(TnTypeRef obj);
// Writes the description to the log at level 1024.
TN_EXPORT void TnShow(TnTypeRef obj);
// The object's type ID, -1 for null.
TN_EXPORT TnTypeID TnGetTypeID(TnTypeRef obj);
// ELF (PJW) hash of the bytes; 0 for no bytes.
TN_EXPORT uint32_t TnHashBytes(const void* bytes, uint32_t length);

// ---- Services for class implementers.

// Registers a class record and returns its new type ID, or -1 for a null record or a full table.
TN_EXPORT TnTypeID TnRuntimeRegisterClass(TnRuntimeClassDefinition* def);
// Clears the table entry of a registered ID; other IDs are ignored. IDs are never reused.
TN_EXPORT void TnRuntimeUnregisterClass(TnTypeID typeID);
// +1: a new zero-filled instance with count 1 and init run, or null (unknown ID, before initialisation).
TN_EXPORT TnTypeRef TnRuntimeCreateInstanceWithTypeID(TnTypeID typeID);
TN_EXPORT TnTypeRef __TnRuntimeCreateInstance(TnRuntimeClassDefinition* def);
// Destroys the instance held at *handle (count already 0) and sets *handle to null.
TN_EXPORT void __TnRuntimeDestroyInstance(TnTypeRef* handle);
TN_EXPORT TnRuntimeClassDefinition* TnRuntimeGetClassDefinitionFromObject(TnTypeRef obj);
TN_EXPORT TnRuntimeClassDefinition* _TnRuntimeGetClassDefinition(TnTypeID typeID);
TN_EXPORT TnBool __TnRuntimeIsATnType(const void* ptr);
TN_EXPORT TnBool __TnRuntimeIsSameTnType(TnTypeRef a, TnTypeRef b);
TN_EXPORT TnTypeID __TnRuntimeGetTypeID(TnTypeRef obj);
TN_EXPORT const char* __TnRuntimeGetTypeClassName(TnTypeRef obj);
TN_EXPORT const char* __TnGetTypeIDClassName(TnTypeID typeID);
// The checked cast every typed function starts with: the object when it is of the named class (or a
// subclass by the runtime's rules: constant string as string, mapped data as data, anything as
// "TnTypeRef"), otherwise null. Never logs.
TN_EXPORT TnTypeRef __TnDynamicCastHelper(TnTypeRef obj, const char* typeName);

// Allocator wrappers; the core types allocate their buffers only through these. Memory is zero-filled.
// Sizes are 32-bit; a count * size product that does not fit gives null.
TN_EXPORT void* TnRuntimeAllocate(uint32_t size);
TN_EXPORT void* TnRuntimeCalloc(uint32_t count, uint32_t size);
TN_EXPORT void* TnRuntimeReallocate(void* ptr, uint32_t size);
// Frees *ptrAddress and sets it to null; a null address does nothing.
TN_EXPORT void TnRuntimeDeallocate(void* ptrAddress);

// Sets zombie mode from the low byte of the flag and returns the flag.
TN_EXPORT uint32_t _TnEnableZombies(uint32_t flag);
// Runs once per process (later calls only re-read the logging configuration).
TN_EXPORT void TnRuntimeInitialize(void);
TN_EXPORT TnBool TnRuntimeGetDontAutoreleaseReceipts(void);

// ---- Debugging and unit-test hooks: inert, kept for source compatibility.
TN_EXPORT void TnDebugWatchObject(TnTypeRef obj);
TN_EXPORT void __TnDebugRemoveWatchObject(TnTypeRef obj);
TN_EXPORT void __TnDebugPrintIfWatched(TnTypeRef obj, const char* text);
TN_EXPORT TnBool __TnDebugIsObjectWatched(TnTypeRef obj);
TN_EXPORT void TnSetIgnoreFailedAssertsForUnitTests(uint32_t flag);
TN_EXPORT uint32_t TnIgnoreFailedAssertsForUnitTests(void);
TN_EXPORT void TnAssertFailedForUnitTest(void);
TN_EXPORT TnBool TnTestAndResetFailedAssertForUnitTests(void);

TN_EXTERN_C_END
