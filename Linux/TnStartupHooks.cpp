// SPDX-License-Identifier: MIT
// Start-up hooks: the main pool on the loading thread's first loop pass, the application pool, unload.
#include "Linux/TnStartupHooks.h"

#include <cstring>

#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnRuntime.h>
#include "Shared/Platform.h"
#include "Shared/TnLocalNotificationInternal.h"
#include "Shared/TnRuntimeInternal.h"

namespace {

// All of these are touched on the loading thread only (its loop and the notifications posted there).
// The observer is held through a pointer that is never destroyed by a static destructor, so the
// unload hook still finds it at process exit.
std::shared_ptr<tn::RunLoopObserver>* s_startupObserver = nullptr;
// Catches objects autoreleased on the loading thread outside any inner pool; never drained.
TnAutoreleasePoolRef s_mainPool = nullptr;
TnAutoreleasePoolRef s_applicationPool = nullptr;
bool s_unloaded = false;

void createMainPool(tn::RunLoopObserver&, tn::RunLoopActivity, void*) {
    if (!s_mainPool)
        s_mainPool = TnAutoreleasePoolCreate();
}

void applicationLifeChanged(void*, const char* name, TnTypeRef, TnTypeRef) {
    if (strcmp(name, kTnApplicationWillFinishLaunchingNotification) == 0) {
        // A second launch notification replaces the reference; the earlier pool stays on the stack.
        s_applicationPool = TnAutoreleasePoolCreate();
    } else if (strcmp(name, kTnApplicationWillTerminateNotification) == 0) {
        TnRelease(s_applicationPool);
        s_applicationPool = nullptr;
    }
}

} // namespace

namespace tn {

void installStartupHooks() {
    (void)RunLoop::main(); // claims the loading thread's loop as the main loop
    auto observer = RunLoopObserver::create(static_cast<uint32_t>(RunLoopActivity::BeforeTimers),
                                            ObserverRepeats::Always, 0, createMainPool);
    RunLoop::current()->addObserver(observer, kRunLoopCommonModes);
    s_startupObserver = new std::shared_ptr<RunLoopObserver>(std::move(observer));

    auto& center = LocalNotificationCenter::shared();
    center.addObserver(&s_applicationPool, applicationLifeChanged,
                       kTnApplicationWillFinishLaunchingNotification, nullptr);
    center.addObserver(&s_applicationPool, applicationLifeChanged, kTnApplicationWillTerminateNotification,
                       nullptr);
}

} // namespace tn

extern "C" __attribute__((destructor)) TN_EXPORT void __TnMacTerm(void) {
    if (s_unloaded)
        return;
    s_unloaded = true;
    if (!tn::runtimeLibraryInitialized() || !s_startupObserver)
        return;
    // Invalidation removes it from the loop it was added to: the loading thread's, in the common modes.
    (*s_startupObserver)->invalidate();
    delete s_startupObserver;
    s_startupObserver = nullptr;
}
