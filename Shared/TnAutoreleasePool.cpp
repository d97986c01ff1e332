// SPDX-License-Identifier: MIT
// Autorelease pools: one stack per thread of pools and the objects handed to them, in arrival order.
#include "TenvarDevice/TnAutoreleasePool.h"

#include <new>
#include <pthread.h>
#include <vector>

#include <TenvarDevice/TnRuntime.h>
#include "Shared/TnAssert.h"
#include "Shared/TnCast.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnRuntimeInternal.h"

namespace {

constexpr const char* kSourceName = "Shared/TnAutoreleasePool";

// A thread's stack: pools and autoreleased objects interleaved. A pool owns the entries after it up to
// the next pool; the last pool is the innermost. Only its own thread ever touches a stack, so the
// stack needs no lock: the thread-specific slot is what makes it per thread, and its destructor is
// the thread's exit hook.
struct PoolStack {
    TnTypeRef* entries = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;

    bool append(TnTypeRef obj) {
        if (count == capacity) {
            // Doubling stops well before a 32-bit byte count could wrap.
            if (capacity >= (UINT32_MAX / sizeof(TnTypeRef)) / 2)
                return false;
            const uint32_t grown = capacity ? capacity * 2 : 64;
            void* bigger = TnRuntimeReallocate(entries, grown * static_cast<uint32_t>(sizeof(TnTypeRef)));
            if (!bigger)
                return false;
            entries = static_cast<TnTypeRef*>(bigger);
            capacity = grown;
        }
        entries[count++] = obj;
        return true;
    }
};

pthread_key_t s_stackKey;
pthread_once_t s_stackKeyOnce = PTHREAD_ONCE_INIT;
thread_local PoolStack* t_stack = nullptr;

TnRuntimeClassDefinition s_poolClass = {};

bool isPool(TnTypeRef obj) {
    return TnGetTypeID(obj) == static_cast<TnTypeID>(tn::TypeID::AutoreleasePool);
}

// Thread end: every object still in the thread's pools is released once, in order; pools themselves
// are not released (nobody can drain them any more), and the stack's storage is freed.
void finalizeThreadData(void* data) {
    auto* stack = static_cast<PoolStack*>(data);
    TN_LOG_DEBUG("[TnAutoreleasePool] - _TnFinalizeThreadData\n");
    // Releases may autorelease again; those entries are appended and taken by this same walk.
    for (uint32_t i = 0; i < stack->count; ++i) {
        TnTypeRef entry = stack->entries[i];
        TN_LOG_RUNTIME("%s - obj: %X\n", "void _TnFinalizeThreadData(void *)",
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(entry)));
        if (!isPool(entry))
            TnRelease(entry);
    }
    TN_LOG_RUNTIME("[TnAutoreleasePool] - clearStorageForCurrentThread\n");
    TnRuntimeDeallocate(&stack->entries);
    if (t_stack == stack)
        t_stack = nullptr;
    delete stack;
}

void createStackKey() {
    (void)pthread_key_create(&s_stackKey, finalizeThreadData); /* checked on use */
}

PoolStack* stackForCurrentThread() {
    TN_LOG_RUNTIME("[TnAutoreleasePool] - getStorageDataForCurrentThread\n");
    if (t_stack)
        return t_stack;
    pthread_once(&s_stackKeyOnce, createStackKey);
    auto* stack = new (std::nothrow) PoolStack;
    if (!stack)
        return nullptr;
    if (pthread_setspecific(s_stackKey, stack) != 0) {
        delete stack;
        return nullptr;
    }
    t_stack = stack;
    return stack;
}

void poolInit(TnTypeRef pool) {
    TN_ASSERT(kSourceName, pool);
    TN_LOG_RUNTIME("[TnAutoreleasePool] - _TnAutoreleasePoolInit {%p}\n", pool);
    TN_LOG_RUNTIME("[TnAutoreleasePool] - autoreleasePoolAddPoolToCurrentThread {%p}\n", pool);
    if (PoolStack* stack = stackForCurrentThread())
        (void)stack->append(pool); // a pool that cannot be pushed simply owns nothing
}

void poolTerm(TnTypeRef pool) {
    TN_ASSERT(kSourceName, pool);
    TN_LOG_RUNTIME("[TnAutoreleasePool] - _TnAutoreleasePoolTerm {%p}\n", pool);
    TN_LOG_RUNTIME("[TnAutoreleasePool] - autoreleasePoolRemovePool {%p}\n", pool);
    PoolStack* stack = stackForCurrentThread();
    if (!stack)
        return;
    // The pool drained is nearly always the innermost, so the search starts at the top: from the
    // bottom it would pass every object an outer pool (such as the main thread's) holds, on each drain.
    uint32_t position = stack->count;
    while (position > 0 && stack->entries[position - 1] != pool)
        --position;
    if (position == 0)
        return; // already removed by an outer pool's drain
    --position;
    // Front to back, each entry once. Objects autoreleased by a term callback during the drain are
    // appended behind the walk and released by this same drain, so none is lost. Inner pools met on
    // the way are orphaned, not released: their own later drain finds nothing.
    for (uint32_t i = position + 1; i < stack->count; ++i) {
        TnTypeRef entry = stack->entries[i];
        TN_LOG_RUNTIME("%X, %s - obj: %X\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(pool)),
                       "void autoreleasePoolRemovePool(TnAutoreleasePoolRef)",
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(entry)));
        if (!isPool(entry))
            TnRelease(entry);
    }
    stack->count = position;
}

} // namespace

extern "C" {

void _TnAutoreleasePoolInitializeClass(void) {
    s_poolClass.name = "TnAutoreleasePoolRef";
    s_poolClass.datSize = sizeof(TnRuntimeBase);
    s_poolClass.init = poolInit;
    s_poolClass.term = poolTerm;
    (void)TnRuntimeRegisterClass(&s_poolClass); // fails only on a full table, never at start-up
}

TN_EXPORT TnTypeID TnAutoreleasePoolGetTypeID(void) {
    return s_poolClass.typeID;
}

TN_EXPORT TnAutoreleasePoolRef TnAutoreleasePoolCreate(void) {
    auto pool = tn::as<TnAutoreleasePoolRef>(TnRuntimeCreateInstanceWithTypeID(s_poolClass.typeID));
    TN_LOG_RUNTIME("[TnAutoreleasePool] - TnAutoreleasePoolCreate {%p}\n", static_cast<void*>(pool));
    return pool;
}

TN_EXPORT void __TnAutoreleasePoolAddObject(TnTypeRef obj) {
    TN_LOG_RUNTIME("[TnAutoreleasePool] - __TnAutoreleasePoolAddObject {%p}\n", obj);
    if (!obj)
        return;
    PoolStack* stack = stackForCurrentThread();
    if (!stack) {
        TN_LOG_WARNING("TnAutorelease, - no current pool, object will just leak\n");
        return;
    }
    if (stack->count == 0) {
        TN_LOG_WARNING("Someone called TnAutorelease before creating a pool.  This object will leak\n");
        return;
    }
    if (!stack->append(obj))
        TN_LOG_ERROR("__TnAutoreleasePoolAddObject - pool stack cannot grow, object will leak\n");
}

TN_EXPORT void __TnAutoreleasePoolClearAll(void) {
    TN_LOG_RUNTIME("[TnAutoreleasePool] - __TnAutoreleasePoolClearAll\n");
    PoolStack* stack = stackForCurrentThread();
    if (!stack) {
        TN_LOG_WARNING("TnAutorelease, - no current pool\n");
        return;
    }
    // Collect first, then release each pool once, innermost first: a pool someone else still holds
    // stays on the stack, so walking the stack while releasing would never end.
    std::vector<TnTypeRef> pools;
    for (uint32_t i = stack->count; i > 0; --i) {
        if (isPool(stack->entries[i - 1]))
            pools.push_back(stack->entries[i - 1]);
    }
    for (TnTypeRef pool : pools)
        TnRelease(pool);
}

} // extern "C"
