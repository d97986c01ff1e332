// SPDX-License-Identifier: MIT
// Running the main run loop for programs without one, system messages, computer name and version.
#include <string>
#include <unistd.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnDeviceCenter.h>
#include <TenvarDevice/TnDeviceMessage.h>
#include <TenvarDevice/TnString.h>
#include "Shared/AutoreleasePool.h"
#include "Shared/Retained.h"
#include "Shared/TnAssert.h"
#include "Shared/TnDeviceCenterInternal.h"
#include "Shared/TnLogInternal.h"

namespace {

using tn::DeviceCenterRecord;
using tn::recordOf;
using tn::Retained;

// One non-blocking pass in each mode device-center work is scheduled in.
void runPasses() {
    // The main loop is used whatever thread calls this, so code that may be on another thread
    // comes in through runAsStandIn, or through a source that the main loop itself performs.
    auto loop = tn::RunLoop::main();
    for (std::string_view mode :
         {tn::kRunLoopDefaultMode, tn::kRunLoopEventTrackingMode, tn::kRunLoopModalPanelMode})
        (void)loop->runInMode(mode, 0, tn::ReturnAfterSourceHandled::Yes); // the reason does not matter here
}

// Performed by the main loop for the source that TnDeviceCenterRunLoopOnce adds. The second
// argument, the center, is not used. Invalidating comes first because runPasses runs the same loop
// again in modes the source was added to.
void runOncePerform(tn::RunLoopSource& source, void*) {
    source.invalidate(); // the source serves this one request
    // No mode and an empty mode name both count as a loop that is not running. With a mode active
    // the passes are skipped and the loop is only woken.
    if (!tn::RunLoop::current()->copyCurrentMode() || tn::RunLoop::current()->copyCurrentMode()->empty()) {
        TN_LOG_INFO("void _TnDeviceCenterRunLoopOncePerform(void *)\n");
        runPasses();
    } else {
        tn::RunLoop::current()->wakeUp();
    }
}

// Compares addresses and never reads through the handle that was passed in. Every other pointer
// gives null, which the callers below treat as a request to do nothing.
tn::RunLoop* loopOf(TnRunLoopRef loop) {
    // Only the main loop is handed out, and it lives for the process.
    tn::RunLoop* main = tn::RunLoop::main().get();
    return reinterpret_cast<tn::RunLoop*>(loop) == main ? main : nullptr;
}

} // namespace

extern "C" {

// The center only decides whether there is an answer: each accepted center gets the same main
// loop. The result carries no reference for the caller to release, and it is the one value loopOf
// accepts back.
TN_EXPORT TnRunLoopRef TnDeviceCenterGetRunLoop(TnDeviceCenterRef center) {
    TN_LOG_RUNTIME("TnRunLoopRef TnDeviceCenterGetRunLoop(TnDeviceCenterRef)\n");
    if (!recordOf(center))
        return nullptr;
    return reinterpret_cast<TnRunLoopRef>(tn::RunLoop::main().get());
}

TN_EXPORT void TnRunLoopRunOnce(TnRunLoopRef loop) {
    tn::RunLoop* runLoop = loopOf(loop);
    if (!runLoop)
        return;
    // Objects autoreleased by callbacks during the passes are released when this call returns, so
    // a thread without a pool of its own does not collect them.
    tn::AutoreleasePool pool;
    if (!runLoop->runAsStandIn(runPasses))
        runLoop->wakeUp();
}

// Returns 1 when this call ran the loop itself, which does not mean that the full time went by. It
// returns 0 for a handle that is not the main loop and when runAsStandIn declined. Only the
// default mode is run, while TnRunLoopRunOnce goes through three modes.
TN_EXPORT TnBool TnRunLoopRunForSeconds(TnRunLoopRef loop, double seconds) {
    tn::RunLoop* runLoop = loopOf(loop);
    if (!runLoop)
        return 0;
    tn::AutoreleasePool pool;
    const bool ran = runLoop->runAsStandIn([&] {
        // The reason it returned does not matter: stopped, out of time or out of work.
        (void)runLoop->runInMode(tn::kRunLoopDefaultMode, seconds, tn::ReturnAfterSourceHandled::No);
    });
    if (!ran)
        runLoop->wakeUp();
    return ran ? 1 : 0;
}

TN_EXPORT void TnRunLoopStop(TnRunLoopRef loop) {
    if (tn::RunLoop* runLoop = loopOf(loop))
        runLoop->stop();
}

TN_EXPORT void TnRunLoopWakeUp(TnRunLoopRef loop) {
    if (tn::RunLoop* runLoop = loopOf(loop))
        runLoop->wakeUp();
}

// Runs the loop of the calling thread, which is the one from TnDeviceCenterGetRunLoop only when
// called on the main thread.
TN_EXPORT void TnDeviceCenterRunLoop(TnDeviceCenterRef center) {
    TN_LOG_RUNTIME("void TnDeviceCenterRunLoop(TnDeviceCenterRef)\n");
    if (!recordOf(center))
        return;
    tn::RunLoop::current()->run();
}

TN_EXPORT void TnDeviceCenterStopRunLoop(TnDeviceCenterRef center) {
    TN_LOG_RUNTIME("void TnDeviceCenterStopRunLoop(TnDeviceCenterRef)\n");
    if (!recordOf(center))
        return;
    tn::RunLoop::main()->stop();
}

// On the main loop's own thread this either wakes the loop or runs the passes directly. On another
// thread it stands in for an idle main loop, and otherwise hands the request over and returns
// without waiting for it to be performed.
TN_EXPORT void TnDeviceCenterRunLoopOnce(TnDeviceCenterRef center) {
    TN_LOG_RUNTIME("%s - ENTER\n", "void TnDeviceCenterRunLoopOnce(TnDeviceCenterRef)");
    if (!recordOf(center))
        return;
    tn::AutoreleasePool pool;
    auto loop = tn::RunLoop::main();
    if (loop->isCurrent()) {
        // Inside one of the loop's own callbacks only a wake-up is safe.
        if (loop->copyCurrentMode())
            loop->wakeUp();
        else
            runPasses();
    } else if (!loop->copyCurrentMode() && loop->runAsStandIn(runPasses)) {
        // Nobody runs the main loop (its thread never does, or not now): this thread ran its passes.
    } else {
        TN_LOG_RUNTIME("%s - Not main device center runloop, sending to that runloop\n",
                       "void TnDeviceCenterRunLoopOnce(TnDeviceCenterRef)");
        // The request can outlive this call, so the context brings retain and release callbacks
        // with which the source keeps the center alive.
        tn::RunLoopContext context{center,
                                   [](void* info) -> void* { return const_cast<void*>(TnRetain(info)); },
                                   [](void* info) { TnRelease(info); }};
        auto source = tn::RunLoopSource::create(runOncePerform, context);
        // The tracking and modal modes are named besides the common ones, so the request also gets
        // through while the main loop sits in one of those.
        for (std::string_view mode :
             {tn::kRunLoopCommonModes, tn::kRunLoopEventTrackingMode, tn::kRunLoopModalPanelMode})
            loop->addSource(source, mode);
        // The order matters: the source is in its modes and signalled before the loop is woken, so
        // the loop finds it pending when it looks.
        source->signal();
        loop->wakeUp();
    }
    TN_LOG_RUNTIME("%s - EXIT\n", "void TnDeviceCenterRunLoopOnce(TnDeviceCenterRef)");
}

TN_EXPORT void TnDeviceCenterPostMessage(TnDeviceCenterRef center, TnDeviceMessageRef message) {
    TN_LOG_RUNTIME("void TnDeviceCenterPostMessage(TnDeviceCenterRef, TnDeviceMessageRef)\n");
    if (recordOf(center) && message)
        __TnDeviceCenterSendSystemMessage(center, message);
}

TN_EXPORT void TnDeviceCenterPostInteractiveMessage(TnDeviceCenterRef center, TnStringRef title,
                                                    TnStringRef content, TnStringRef iconPath,
                                                    TnStringRef launchPath) {
    TN_LOG_RUNTIME("void TnDeviceCenterPostInteractiveMessage(TnDeviceCenterRef, TnStringRef, TnStringRef, "
                   "TnStringRef, TnStringRef)\n");
    if (!recordOf(center))
        return;
    // The created reference is adopted, so the message is released on leaving this function. Title
    // and content are set even when null, while the two paths are set only when given.
    auto message = Retained<TnDeviceMessageRef>::adopt(TnDeviceMessageCreate());
    TnDeviceMessageSetTitle(message.get(), title);
    TnDeviceMessageSetContent(message.get(), content);
    if (iconPath)
        TnDeviceMessageSetIconPath(message.get(), iconPath);
    if (launchPath)
        TnDeviceMessageSetLaunchPath(message.get(), launchPath);
    __TnDeviceCenterSendSystemMessage(center, message.get());
}

TN_EXPORT void TnDeviceCenterPostSimpleMessage(TnDeviceCenterRef center, TnStringRef title,
                                               TnStringRef content) {
    TN_LOG_RUNTIME("void TnDeviceCenterPostSimpleMessage(TnDeviceCenterRef, TnStringRef, TnStringRef)\n");
    TnDeviceCenterPostInteractiveMessage(center, title, content, nullptr, nullptr);
}

// The name is looked up on the first call and then kept in the record, so a later change of host
// name is not seen. The record owns the string, and the caller must not release it.
TN_EXPORT TnStringRef TnDeviceCenterGetComputerName(TnDeviceCenterRef center) {
    DeviceCenterRecord* record = recordOf(center);
    if (!record)
        return nullptr;
    tn::CenterLock hold(record);
    if (!record->computerName) {
        // The buffer is zeroed and its last byte is withheld from gethostname, so the text stays
        // terminated even if a long name is cut off.
        char host[1024] = {};
        record->computerName =
            TnStringCreateWithCString(gethostname(host, sizeof host - 1) == 0 ? host : "Unamed Computer");
    }
    return record->computerName;
}

TN_EXPORT TnStringRef TnDeviceCenterGetVersion(TnDeviceCenterRef center) {
    // Without a center the answer is the library's own version, so a program can print it before
    // (or without) connecting. The string lives as long as the process.
    if (!center) {
        static const TnStringRef s_libraryVersion = TnStringCreateWithCString(TN_VERSION_STRING);
        return s_libraryVersion;
    }
    tn::DeviceCenter* dc = tn::asDeviceCenter(center);
    TN_ASSERT("Shared/TnDeviceCenter", dc && dc->imp);
    // The lock covers both the test and the creation, so two threads cannot each create a version
    // string.
    tn::CenterLock hold(dc->imp);
    // The version is the project's own, compiled in: no lookup on disk can disagree with the binary.
    if (!dc->imp->version)
        dc->imp->version = TnStringCreateWithCString(TN_VERSION_STRING);
    return dc->imp->version;
}

// Splits the version text at its dots, and missing parts become 0. With "1.2.3" the parts start at
// 0, 2 and 4. After the 3 no dot is found, start becomes 6, past the size of 5, and build is 0.
TN_EXPORT void TnDeviceCenterGetVersionValues(TnDeviceCenterRef center, uint32_t* major, uint32_t* minor,
                                              uint32_t* patch, uint32_t* build) {
    uint32_t* outputs[] = {major, minor, patch, build};
    // A null center is let through and yields the library's version. A center that recordOf
    // rejects gives empty text and four zeros, without reaching the assertion in
    // TnDeviceCenterGetVersion.
    std::string text =
        !center || recordOf(center) ? TnStringGetCString(TnDeviceCenterGetVersion(center)) : "";
    size_t start = 0;
    for (uint32_t* out : outputs) {
        uint32_t value = 0;
        // A start equal to the size is still valid for substr and gives an empty part, as after
        // the last dot of "1."; anything beyond would make substr throw.
        if (start <= text.size() && !text.empty()) {
            const size_t dot = text.find('.', start);
            const std::string component =
                text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            // strtoul stops at the first character that is not a digit, so "3b1" counts as 3 and
            // an empty part as 0.
            value = static_cast<uint32_t>(strtoul(component.c_str(), nullptr, 10));
            start = dot == std::string::npos ? text.size() + 1 : dot + 1;
        }
        // A null output is skipped only after its part was parsed, so the remaining outputs still
        // get the right parts.
        if (out)
            *out = value;
    }
}

} // extern "C"
