// SPDX-License-Identifier: MIT
// The device-center browser: finds device services of the network by their DNS-SD advertisement
// ("_tndovertcp._tcp" in the default browsing domains) and hands its client one device center per
// service found, connected to the service's address and port; it withdraws the center when the
// service goes away.
//
// Threads. Start, stop and release a browser on one thread: every event of the browser arrives on the
// run loop of the thread that called TnDeviceCenterBrowserStart, which must run that loop. Each
// callback runs inside its own autorelease pool and may stop, or release, the browser.
// Failure. A browser that cannot search (no DNS-SD daemon, the daemon went away) reports
// kTnDeviceCenterBrowserDidStopBrowsing and withdraws its centers; a service that cannot be resolved
// gives no center. A null browser is a caller's error and stops the process at an assertion.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

typedef uint32_t TnDeviceCenterBrowserEvent;
enum {
    kTnDeviceCenterBrowserCenterAdded = 1,         // center: the new center, just entered in the list
    kTnDeviceCenterBrowserCenterRemoved = 2,       // center: the removed center (valid during the call)
    kTnDeviceCenterBrowserCenterWillBeRemoved = 3, // center: the center about to leave the list
    kTnDeviceCenterBrowserDidStartBrowsing = 4,    // center: null
    kTnDeviceCenterBrowserDidStopBrowsing = 5,     // center: null; requested stop, daemon stop or failure
};

typedef void (*TnDeviceCenterBrowserCallback)(TnDeviceCenterBrowserRef browser,
                                              TnDeviceCenterBrowserEvent event, TnDeviceCenterRef center,
                                              void* context);

TN_EXPORT TnTypeID TnDeviceCenterBrowserGetTypeID(void);
// +1: a browser that is not browsing yet. Without a callback it tracks no centers.
TN_EXPORT TnDeviceCenterBrowserRef TnDeviceCenterBrowserCreate(TnDeviceCenterBrowserCallback callback,
                                                               void* context);
// Starts browsing (nothing when it already runs); kTnDeviceCenterBrowserDidStartBrowsing follows.
TN_EXPORT void TnDeviceCenterBrowserStart(TnDeviceCenterBrowserRef browser);
// Stops browsing: kTnDeviceCenterBrowserDidStopBrowsing, then every center is withdrawn (events 3
// and 2 each). Nothing when not browsing.
TN_EXPORT void TnDeviceCenterBrowserStop(TnDeviceCenterBrowserRef browser);
TN_EXPORT TnBool TnDeviceCenterBrowserIsRunning(TnDeviceCenterBrowserRef browser);
// +0 (autoreleased): a new array of the centers found.
TN_EXPORT TnArrayRef TnDeviceCenterBrowserGetDeviceCenters(TnDeviceCenterBrowserRef browser);
// +0 (autoreleased): the key under which the browser lists the center, its address, "_" and its port
// ("192.0.2.7_5454"); null when the browser does not list it.
TN_EXPORT TnStringRef TnDeviceCenterBrowserGetKeyForCenter(TnDeviceCenterBrowserRef browser,
                                                           TnDeviceCenterRef center);
// Runs the calling thread's run loop (the one browsing started on) for up to seconds, for programs
// that have no loop of their own; returns early when the loop is stopped or has nothing to wait for.
TN_EXPORT void TnDeviceCenterBrowserRunLoop(TnDeviceCenterBrowserRef browser, double seconds);

TN_EXTERN_C_END
