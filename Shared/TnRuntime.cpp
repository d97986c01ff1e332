// SPDX-License-Identifier: MIT
// The object runtime: the type-ID table, instance life cycle, generic operations and allocator wrappers.
#include "TenvarDevice/TnRuntime.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Platform.h"
#include "Shared/TnAssert.h"
#include "Shared/TnCast.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnRuntimeInternal.h"

namespace {

constexpr const char* kSourceName = "Shared/TnRuntime";

// Written only during initialisation and registration, on the thread that loads the library.
TnRuntimeClassDefinition* s_classes[kTnRuntimeMaxClasses];
int32_t s_nextTypeID = 0;

bool s_libraryInitialized = false;
bool s_initializeCompleted = false;
bool s_zombies = false;
bool s_dontAutoreleaseReceipts = false;

uint32_t s_ignoreFailedAsserts = 0;
bool s_assertFailed = false;

// The allocator's spin lock: held only around the calls into the C allocator.
std::atomic_flag s_allocatorLock = ATOMIC_FLAG_INIT;

class SpinHolder {
  public:
    SpinHolder() {
        while (s_allocatorLock.test_and_set(std::memory_order_acquire)) {
            // Contention is brief: one malloc call.
        }
    }
    ~SpinHolder() { s_allocatorLock.clear(std::memory_order_release); }
};

// Object pointers appear in trace lines as 32-bit hexadecimal numbers ("<%x>").
unsigned traceAddress(const void* ptr) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(ptr));
}

const char* className(const TnRuntimeBase* base) {
    return base->klass->name ? base->klass->name : "no type";
}

bool isDeviceCenterClass(const TnRuntimeClassDefinition* def) {
    return def->typeID == static_cast<int>(tn::TypeID::DeviceCenter) && def->name &&
           strcmp(def->name, "TnDeviceCenterRef") == 0;
}

void skipTypeID() {
    ++s_nextTypeID;
}

// The library's classes in registration order: each initializer registers the classes from first to
// last (strings and data register two each). The IDs are part of the wire format.
struct ClassTableEntry {
    tn::TypeID first;
    tn::TypeID last;
    void (*initialize)();
};

constexpr ClassTableEntry kClassTable[] = {
    {tn::TypeID::ConstString, tn::TypeID::String, _TnStringInitializeClass},
    {tn::TypeID::Data, tn::TypeID::MappedData, _TnDataInitializeClass},
    {tn::TypeID::Coder, tn::TypeID::Coder, _TnCoderInitializeClass},
    {tn::TypeID::Array, tn::TypeID::Array, _TnArrayInitializeClass},
    {tn::TypeID::Dictionary, tn::TypeID::Dictionary, _TnDictionaryInitializeClass},
    {tn::TypeID::DeviceCenter, tn::TypeID::DeviceCenter, _TnDeviceCenterInitializeClass},
    {tn::TypeID::Receipt, tn::TypeID::Receipt, _TnReceiptInitializeClass},
    {tn::TypeID::MeasurementColor, tn::TypeID::MeasurementColor, _TnMeasurementColorInitializeClass},
    {tn::TypeID::Measurement, tn::TypeID::Measurement, _TnMeasurementInitializeClass},
    {tn::TypeID::MeasurementSet, tn::TypeID::MeasurementSet, _TnMeasurementSetInitializeClass},
    {tn::TypeID::DeviceCommand, tn::TypeID::DeviceCommand, _TnDeviceCommandInitializeClass},
    {tn::TypeID::DeviceCommandResponse, tn::TypeID::DeviceCommandResponse,
     _TnDeviceCommandResponseInitializeClass},
    {tn::TypeID::Device, tn::TypeID::Device, _TnDeviceInitializeClass},
    {tn::TypeID::DeviceMessage, tn::TypeID::DeviceMessage, _TnDeviceMessageInitializeClass},
    {tn::TypeID::TargetedResponse, tn::TypeID::TargetedResponse, _TnTargetedResponseInitializeClass},
    {tn::TypeID::AutoreleasePool, tn::TypeID::AutoreleasePool, _TnAutoreleasePoolInitializeClass},
    {tn::TypeID::HardwareDevice, tn::TypeID::HardwareDevice, _TnHardwareDeviceInitializeClass},
    {tn::TypeID::HardwareManager, tn::TypeID::HardwareManager, _TnHardwareManagerInitializeClass},
    {tn::TypeID::Number, tn::TypeID::Number, _TnNumberInitializeClass},
    {tn::TypeID::Library, tn::TypeID::Library, _TnLibraryInitializeClass},
    {tn::TypeID::DeviceCenterBrowser, tn::TypeID::DeviceCenterBrowser, _TnDeviceCenterBrowserInitializeClass},
};

// Entries in ascending order without overlaps, ending just below the first ID left to applications.
constexpr bool classTableIsOrdered() {
    int next = 0;
    for (const ClassTableEntry& entry : kClassTable) {
        if (static_cast<int>(entry.first) < next || entry.last < entry.first)
            return false;
        next = static_cast<int>(entry.last) + 1;
    }
    return next == tn::kFirstUserTypeID;
}
static_assert(classTableIsOrdered(), "the class table must list the fixed type IDs in ascending order");

// An initializer that registered fewer, more or other classes than its entry says would shift every
// later ID, and with them the wire format: that is a build fault, so it stops the library loading.
void checkRegistered(const ClassTableEntry& entry) {
    const auto first = static_cast<int32_t>(entry.first);
    const auto last = static_cast<int32_t>(entry.last);
    TN_ASSERT(kSourceName, s_nextTypeID == last + 1);
    for (int32_t id = first; id <= last; ++id)
        TN_ASSERT(kSourceName, s_classes[id] && s_classes[id]->typeID == id);
}

// Process names that count as applications known to over-release autoreleased receipts. The second
// is cut to 16 characters because the kernel reports process names cut that way.
bool processNeedsReceiptException(const char* name) {
    static const char* const kAffected[] = {"HueLedger", "Proofline Contro"};
    const size_t length = strlen(name);
    for (const char* affected : kAffected) {
        if (length <= strlen(affected) && strncmp(name, affected, length) == 0)
            return true;
    }
    return false;
}

} // namespace

namespace tn {
bool runtimeLibraryInitialized() {
    return s_libraryInitialized;
}
bool runtimeInitializeCompleted() {
    return s_initializeCompleted;
}
bool runtimeZombiesEnabled() {
    return s_zombies;
}

[[noreturn]] void assertFailed(const char* sourceName, const char* condition, int line) {
    fprintf(stderr, "%s:%d: assertion failed: %s\n", sourceName, line, condition);
    TnLogError("%s:%d: assertion failed: %s\n", sourceName, line, condition);
    abort();
}

bool receiptExceptionForProcessName(const char* name) {
    return processNeedsReceiptException(name);
}
} // namespace tn

namespace {

TnRuntimeBase* allocateInstance(TnRuntimeClassDefinition* def) {
    TN_ASSERT(kSourceName, def->datSize >= sizeof(TnRuntimeBase));
    TN_ASSERT(kSourceName, def->name);
    if (isDeviceCenterClass(def))
        TN_LOG_DEBUG("TnRuntimeCreateInstance - creating instance of type %s\n", def->name);
    TN_LOG_RUNTIME("TnRuntimeCreateInstance - creating instance of type %s\n", def->name);
    auto* base = static_cast<TnRuntimeBase*>(TnRuntimeAllocate(def->datSize));
    if (!base)
        return nullptr;
    base->klass = def;
    base->_refCount = 1;
    base->_flags = (def->retain || def->release) ? kTnRuntimeFlagCustomRetainRelease : 0;
    base->magic = kTnRuntimeMagic;
    return base;
}

} // namespace

namespace tn {

TnTypeRef createInstanceWithoutInit(TypeID type) {
    const auto typeID = static_cast<TnTypeID>(type);
    if (!s_libraryInitialized || typeID < 0 || typeID >= s_nextTypeID || !s_classes[typeID])
        return TnRuntimeCreateInstanceWithTypeID(typeID); // logs why, and gives null
    return allocateInstance(s_classes[typeID]);
}

} // namespace tn

extern "C" {

// ---- Allocator wrappers.

TN_EXPORT void* TnRuntimeAllocate(uint32_t size) {
    SpinHolder hold;
    TN_LOG_RUNTIME("TnRuntimeAllocate - allocating %u bytes\n", size);
    return calloc(1, size ? size : 1);
}

TN_EXPORT void* TnRuntimeCalloc(uint32_t count, uint32_t size) {
    uint64_t total = static_cast<uint64_t>(count) * size;
    if (total > UINT32_MAX) {
        TN_LOG_ERROR("TnRuntimeCalloc - %u elements of %u bytes overflow\n", count, size);
        return nullptr;
    }
    SpinHolder hold;
    TN_LOG_RUNTIME("TnRuntimeCalloc - allocating %u bytes\n", static_cast<uint32_t>(total));
    return calloc(count ? count : 1, size ? size : 1);
}

TN_EXPORT void* TnRuntimeReallocate(void* ptr, uint32_t size) {
    SpinHolder hold;
    TN_LOG_RUNTIME("TnRuntimeReallocate - reallocating %u bytes\n", size);
    return realloc(ptr, size ? size : 1);
}

TN_EXPORT void TnRuntimeDeallocate(void* ptrAddress) {
    if (!ptrAddress)
        return;
    void** slot = static_cast<void**>(ptrAddress);
    TN_LOG_RUNTIME("TnRuntimeDeallocate %p\n", *slot);
    SpinHolder hold;
    free(*slot);
    *slot = nullptr;
}

// ---- Type-ID table.

TN_EXPORT TnTypeID TnRuntimeRegisterClass(TnRuntimeClassDefinition* def) {
    if (!def || s_nextTypeID >= kTnRuntimeMaxClasses)
        return kTnTypeIDNone;
    const TnTypeID id = s_nextTypeID++;
    s_classes[id] = def;
    def->typeID = id;
    return id;
}

TN_EXPORT void TnRuntimeUnregisterClass(TnTypeID typeID) {
    if (typeID >= 0 && typeID < s_nextTypeID)
        s_classes[typeID] = nullptr;
}

TN_EXPORT TnRuntimeClassDefinition* _TnRuntimeGetClassDefinition(TnTypeID typeID) {
    if (typeID < 0 || typeID >= s_nextTypeID) {
        TN_LOG_ERROR("_TnRuntimeGetClassDefinition - typeID %d does not exist\n", typeID);
        return nullptr;
    }
    return s_classes[typeID];
}

TN_EXPORT TnRuntimeClassDefinition* TnRuntimeGetClassDefinitionFromObject(TnTypeRef obj) {
    TnRuntimeBase* base = tn::runtimeBase(obj);
    return base ? base->klass : nullptr;
}

TN_EXPORT TnBool __TnRuntimeIsATnType(const void* ptr) {
    return tn::runtimeBase(ptr) ? 1 : 0;
}

TN_EXPORT TnTypeID __TnRuntimeGetTypeID(TnTypeRef obj) {
    TnRuntimeBase* base = tn::runtimeBase(obj);
    return base ? base->klass->typeID : kTnTypeIDNone;
}

TN_EXPORT TnTypeID TnGetTypeID(TnTypeRef obj) {
    return __TnRuntimeGetTypeID(obj);
}

TN_EXPORT const char* __TnGetTypeIDClassName(TnTypeID typeID) {
    if (typeID < 0 || typeID >= s_nextTypeID || !s_classes[typeID] || !s_classes[typeID]->name)
        return "no type";
    return s_classes[typeID]->name;
}

TN_EXPORT const char* __TnRuntimeGetTypeClassName(TnTypeRef obj) {
    TnRuntimeBase* base = tn::runtimeBase(obj);
    return base ? __TnGetTypeIDClassName(base->klass->typeID) : nullptr;
}

TN_EXPORT TnBool __TnRuntimeIsSameTnType(TnTypeRef a, TnTypeRef b) {
    TnRuntimeBase* baseA = tn::runtimeBase(a);
    TnRuntimeBase* baseB = tn::runtimeBase(b);
    if (!baseA || !baseB)
        return 0;
    const TnTypeID idA = baseA->klass->typeID;
    const TnTypeID idB = baseB->klass->typeID;
    // A constant string (0) and a string (1) are of the same type.
    return (idA == idB || (idA == 0 && idB == 1) || (idA == 1 && idB == 0)) ? 1 : 0;
}

TN_EXPORT TnTypeRef __TnDynamicCastHelper(TnTypeRef obj, const char* typeName) {
    TnRuntimeBase* base = tn::runtimeBase(obj);
    if (!base || !typeName)
        return nullptr;
    const TnTypeID id = base->klass->typeID;
    if (id < 0 || id >= s_nextTypeID || !s_classes[id])
        return nullptr;
    const char* name = s_classes[id]->name;
    if (!name)
        return nullptr;
    if (strncmp(typeName, name, strlen(name)) == 0)
        return obj;
    if (strncmp(typeName, "TnStringRef", 11) == 0 && strcmp(name, "TnConstStringRef") == 0)
        return obj;
    if (strncmp(typeName, "TnDataRef", 9) == 0 && strcmp(name, "TnMappedDataRef") == 0)
        return obj;
    if (strncmp(typeName, "TnTypeRef", 9) == 0)
        return obj;
    return nullptr;
}

// ---- Instance life cycle.

TN_EXPORT TnTypeRef __TnRuntimeCreateInstance(TnRuntimeClassDefinition* def) {
    if (!def)
        return nullptr;
    TnRuntimeBase* base = allocateInstance(def);
    if (base && def->init)
        def->init(base);
    return base;
}

TN_EXPORT TnTypeRef TnRuntimeCreateInstanceWithTypeID(TnTypeID typeID) {
    if (!s_libraryInitialized) {
        TN_LOG_ERROR("TnRuntimeCreateInstanceWithTypeID called before library initialization, CRASHES TO "
                     "OCCUR SHORTLY\n");
        return nullptr;
    }
    if (typeID < 0 || typeID >= s_nextTypeID) {
        TN_LOG_ERROR("_TnRuntimeGetClassDefinition - typeID %d does not exist\n", typeID);
        return nullptr;
    }
    TnRuntimeClassDefinition* def = s_classes[typeID];
    return def ? __TnRuntimeCreateInstance(def) : nullptr;
}

TN_EXPORT void __TnRuntimeDestroyInstance(TnTypeRef* handle) {
    if (!handle || !*handle)
        return;
    TnRuntimeBase* base = tn::runtimeBase(*handle);
    if (!base)
        return;
    TN_LOG_RUNTIME("TnRuntimeDestroyInstance - destroy instance of type %s at address <%x>\n",
                   className(base), traceAddress(base));
    if (isDeviceCenterClass(base->klass))
        TN_LOG_DEBUG("TnRuntimeDestroyInstance - destroy instance of type %s at address <%x>\n",
                     className(base), traceAddress(base));
    TN_ASSERT(kSourceName, tn::refCount(base).load(std::memory_order_relaxed) == 0);
    if (s_zombies) {
        // The zombie keeps its magic and memory, so a later release reports instead of faulting.
        return;
    }
    if (base->klass->term)
        base->klass->term(base);
    tn::refCount(base).store(0, std::memory_order_relaxed);
    base->magic = 0;
    TnRuntimeDeallocate(handle);
}

// ---- Generic operations.

} // extern "C"

namespace {

// Retain and release are the hottest calls of the library: their common case (a live instance whose
// class does not count for itself, tracing off) is one test of the first eight bytes, one atomic
// operation and one test of the logging switch; everything else is out of line.
static_assert(offsetof(TnRuntimeBase, magic) == 0 && offsetof(TnRuntimeBase, _flags) == 4);
constexpr uint64_t kPlainHeader =
    std::endian::native == std::endian::little ? uint64_t{kTnRuntimeMagic} : uint64_t{kTnRuntimeMagic} << 32;

bool isPlainInstance(TnTypeRef obj) {
    if (!obj)
        return false;
    uint64_t header;
    memcpy(&header, obj, sizeof header);
    return header == kPlainHeader;
}

TnRuntimeBase* baseOf(TnTypeRef obj) {
    return tn::as<TnRuntimeBase*>(obj);
}

__attribute__((noinline, cold)) TnTypeRef traceRetain(TnTypeRef obj, uint32_t count) {
    TN_LOG_RUNTIME("TnRetain - retain for object <%x> of type %s (%d)\n", traceAddress(obj),
                   className(baseOf(obj)), static_cast<int>(count));
    return obj;
}

// After the count of a plain instance went from `before` to one less: reports a double release of a
// zombie (and undoes it), traces, and destroys the instance when that was the last reference.
__attribute__((noinline)) void finishRelease(TnTypeRef obj, uint32_t before) {
    TnRuntimeBase* base = baseOf(obj);
    if (before == 0) {
        // Only a zombie is still readable with a count of 0: undo and report.
        tn::refCount(base).fetch_add(1, std::memory_order_relaxed);
        TN_LOG_RUNTIME("TnRelease - Double release for KSTypeRef. CRASH IS IMMINIENT!!!\n");
        return;
    }
    TN_LOG_RUNTIME("TnRelease - release for object <%x> of type %s (%d)\n", traceAddress(obj),
                   className(base), static_cast<int>(before - 1));
    if (before == 1)
        __TnRuntimeDestroyInstance(&obj);
}

// Null, foreign, or an instance whose class counts for itself.
__attribute__((noinline)) TnTypeRef retainOther(TnTypeRef obj) {
    TnRuntimeBase* base = tn::runtimeBase(obj);
    if (!base) {
        TN_LOG_RUNTIME("TnRetain called on NULL object\n");
        return obj;
    }
    if ((base->_flags & kTnRuntimeFlagCustomRetainRelease) && base->klass->retain)
        return base->klass->retain(obj);
    const uint32_t count = tn::refCount(base).fetch_add(1, std::memory_order_relaxed) + 1;
    return traceRetain(obj, count);
}

__attribute__((noinline)) void releaseOther(TnTypeRef obj) {
    TnRuntimeBase* base = tn::runtimeBase(obj);
    if (!base) {
        TN_LOG_RUNTIME("TnRelease called on NULL object\n");
        return;
    }
    if ((base->_flags & kTnRuntimeFlagCustomRetainRelease) && base->klass->release) {
        base->klass->release(obj);
        if (tn::refCount(base).load(std::memory_order_acquire) == 0)
            __TnRuntimeDestroyInstance(&obj);
        return;
    }
    finishRelease(obj, tn::refCount(base).fetch_sub(1, std::memory_order_acq_rel));
}

} // namespace

extern "C" {

TN_EXPORT TnTypeRef TnRetain(TnTypeRef obj) {
    if (__builtin_expect(!isPlainInstance(obj), 0))
        return retainOther(obj);
    // A new reference is always made from one the caller holds, so the increment orders nothing.
    const uint32_t count = tn::refCount(baseOf(obj)).fetch_add(1, std::memory_order_relaxed) + 1;
    if (__builtin_expect(tn::logWouldWrite(kTnLogLevelRuntime), 0))
        return traceRetain(obj, count);
    return obj;
}

TN_EXPORT void TnRelease(TnTypeRef obj) {
    if (__builtin_expect(!isPlainInstance(obj), 0)) {
        releaseOther(obj);
        return;
    }
    // Release publishes this thread's writes to the object; acquire makes every other thread's
    // visible to the one that runs term.
    const uint32_t before = tn::refCount(baseOf(obj)).fetch_sub(1, std::memory_order_acq_rel);
    if (__builtin_expect(before <= 1 || tn::logWouldWrite(kTnLogLevelRuntime), 0))
        finishRelease(obj, before);
}

TN_EXPORT TnTypeRef TnAutorelease(TnTypeRef obj) {
    TnRuntimeBase* base = tn::runtimeBase(obj);
    if (!base) {
        TN_LOG_RUNTIME("TnAutorelease called on NULL object\n");
        return nullptr;
    }
    TN_LOG_RUNTIME("TnAutorelease - autorelease for object <%x> of type %s (%d)\n", traceAddress(obj),
                   className(base), static_cast<int>(tn::refCount(base).load(std::memory_order_relaxed)));
    __TnAutoreleasePoolAddObject(obj);
    return obj;
}

TN_EXPORT TnTypeRef TnCopy(TnTypeRef obj) {
    TnRuntimeBase* base = tn::runtimeBase(obj);
    if (!base)
        return nullptr;
    return base->klass->copy ? base->klass->copy(obj) : TnRetain(obj);
}

TN_EXPORT int32_t TnCompareObjects(TnTypeRef a, TnTypeRef b) {
    if (!a && !b)
        return 0;
    if (!a)
        return -1;
    if (!b)
        return 1;
    if (!__TnRuntimeIsSameTnType(a, b))
        return 1;
    if (a == b)
        return 0;
    TnRuntimeBase* base = tn::runtimeBase(a);
    if (!base->klass->compare)
        return -1;
    return base->klass->compare(a, b);
}

TN_EXPORT TnBool TnEqual(TnTypeRef a, TnTypeRef b) {
    return TnCompareObjects(a, b) == 0 ? 1 : 0;
}

TN_EXPORT uint32_t TnHash(TnTypeRef obj) {
    TnRuntimeBase* base = tn::runtimeBase(obj);
    if (!base || !base->klass->hash)
        return 0;
    return base->klass->hash(obj);
}

TN_EXPORT TnStringRef TnCopyDescription(TnTypeRef obj) {
    TnRuntimeBase* base = tn::runtimeBase(obj);
    if (!base)
        return nullptr;
    if (base->klass->copyDescription)
        return base->klass->copyDescription(obj);
    char buffer[4096] = {};
    snprintf(buffer, sizeof buffer, "%s <%p>", className(base), obj);
    return TnStringCreateWithCString(buffer);
}

TN_EXPORT void TnShow(TnTypeRef obj) {
    TnStringRef description = TnCopyDescription(obj);
    if (!description) {
        TnLogWithLevel(kTnLogLevelAlways, "<NULL>\n");
        return;
    }
    const char* text = TnStringGetCString(description);
    TnLogWithLevel(kTnLogLevelAlways, "%s\n", text ? text : "");
    TnRelease(description);
}

TN_EXPORT uint32_t TnHashBytes(const void* bytes, uint32_t length) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    uint32_t h = 0;
    if (!p)
        return 0;
    for (uint32_t i = 0; i < length; ++i) {
        h = (h << 4) + p[i];
        const uint32_t g = h & 0xF0000000u;
        if (g)
            h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// ---- Zombies, initialisation.

TN_EXPORT uint32_t _TnEnableZombies(uint32_t flag) {
    s_zombies = (flag & 0xFF) != 0;
    return flag;
}

TN_EXPORT TnBool TnRuntimeGetDontAutoreleaseReceipts(void) {
    return s_dontAutoreleaseReceipts ? 1 : 0;
}

TN_EXPORT void TnRuntimeInitialize(void) {
    _TnLogInit();
    if (s_libraryInitialized) {
        TN_LOG_ERROR("__InitializeLibrary called more than once\n");
        s_initializeCompleted = true;
        return;
    }
    _TnLogInitThreadLocking();

    if (const char* zombie = getenv("TnZombieEnabled")) {
        if (zombie[0] == '1' || zombie[0] == 'y' || zombie[0] == 'Y')
            s_zombies = true;
    }

    // Each class takes the next free ID as it registers, so the table's order fixes every type ID.
    for (const ClassTableEntry& entry : kClassTable) {
        while (s_nextTypeID < static_cast<int32_t>(entry.first))
            skipTypeID(); // an ID that was never assigned
        entry.initialize();
        checkRegistered(entry);
        if (entry.first == tn::TypeID::ConstString)
            s_libraryInitialized = true; // strings exist: the other classes may create instances
    }

    tn::installStartupHooks();
    char name[1204] = {};
    (void)TenvarDevice::ProcessNameFromPID(TenvarDevice::GetProcessID(), name,
                                           sizeof name); // empty on failure
    s_dontAutoreleaseReceipts = processNeedsReceiptException(name);
    TN_LOG_DEBUG("Current client app: { %s, %d }\n", name, s_dontAutoreleaseReceipts ? 1 : 0);

    s_initializeCompleted = true;
}

// ---- Debugging and unit-test hooks.

TN_EXPORT void TnDebugWatchObject(TnTypeRef) {}
TN_EXPORT void __TnDebugRemoveWatchObject(TnTypeRef) {}
TN_EXPORT void __TnDebugPrintIfWatched(TnTypeRef, const char*) {}
TN_EXPORT TnBool __TnDebugIsObjectWatched(TnTypeRef) {
    return 0;
}
TN_EXPORT void TnSetIgnoreFailedAssertsForUnitTests(uint32_t flag) {
    s_ignoreFailedAsserts = flag;
}
TN_EXPORT uint32_t TnIgnoreFailedAssertsForUnitTests(void) {
    return s_ignoreFailedAsserts;
}
TN_EXPORT void TnAssertFailedForUnitTest(void) {
    s_assertFailed = true;
}
TN_EXPORT TnBool TnTestAndResetFailedAssertForUnitTests(void) {
    const bool was = s_assertFailed;
    s_assertFailed = false;
    return was ? 1 : 0;
}

} // extern "C"
