// SPDX-License-Identifier: MIT
// In-process notifications: the host application tells the library about its life through them.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// Names the library observes or posts. The host posts the application ones.
TN_EXPORT extern const char* const kTnApplicationWillFinishLaunchingNotification;
TN_EXPORT extern const char* const kTnApplicationWillTerminateNotification;
TN_EXPORT extern const char* const kTnAppDidActivateNotification;
TN_EXPORT extern const char* const kTnAppDidDeactivateNotification;
// Posted by the library once per process, when the first device observer is registered.
TN_EXPORT extern const char* const kTnFirstObserverAddedNotification;

// Any thread. Delivers the notification at once, on the calling thread, to every in-process observer of
// the name (and of the object, for observers that named one). object and userInfo are borrowed for the
// call. A null or empty name is ignored.
TN_EXPORT void TnLocalNotificationPost(const char* name, TnTypeRef object, TnTypeRef userInfo);

TN_EXTERN_C_END
