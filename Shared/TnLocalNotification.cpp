// SPDX-License-Identifier: MIT
// The process-local notification center: registrations by name and sender, immediate delivery.
#include <algorithm>
#include <cstring>

#include "Shared/TnLocalNotificationInternal.h"

extern "C" {
// Declared extern in the public header, so these constants have external linkage.
const char* const kTnApplicationWillFinishLaunchingNotification =
    "NSApplicationWillFinishLaunchingNotification";
const char* const kTnApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";
const char* const kTnAppDidActivateNotification = "TnDAppDidActivateNotification";
const char* const kTnAppDidDeactivateNotification = "TnDAppDidDeactivateNotification";
const char* const kTnFirstObserverAddedNotification = "TnD_NOTIF_FIRST_OBSERVER_ADDED";
}

namespace tn {

LocalNotificationCenter& LocalNotificationCenter::shared() {
    // Never destroyed: observers may post or remove themselves from static destructors.
    static auto* s_center = new LocalNotificationCenter;
    return *s_center;
}

void LocalNotificationCenter::addObserver(void* observer, Callback callback, const char* name,
                                          TnTypeRef object) {
    if (!callback)
        return;
    auto registration = std::make_shared<Registration>(
        Registration{observer, callback, name == nullptr, name ? name : "", object});
    tn::MutexLocker hold(m_lock);
    m_registrations.push_back(std::move(registration));
}

void LocalNotificationCenter::removeObserver(void* observer, const char* name) {
    tn::MutexLocker hold(m_lock);
    std::erase_if(m_registrations, [&](const std::shared_ptr<Registration>& r) {
        const bool matches = r->observer == observer && (!name || (!r->anyName && r->name == name));
        if (matches)
            r->active = false;
        return matches;
    });
}

void LocalNotificationCenter::post(const char* name, TnTypeRef object, TnTypeRef userInfo) {
    if (!name || !*name)
        return;
    std::vector<std::shared_ptr<Registration>> matching;
    {
        tn::MutexLocker hold(m_lock);
        for (const auto& r : m_registrations) {
            if ((r->anyName || r->name == name) && (!r->object || r->object == object))
                matching.push_back(r);
        }
    }
    for (const auto& r : matching) {
        bool active;
        {
            tn::MutexLocker hold(m_lock);
            active = r->active;
        }
        // An observer removed by an earlier callback of this post is not called.
        if (active)
            r->callback(r->observer, name, object, userInfo);
    }
}

} // namespace tn

extern "C" TN_EXPORT void TnLocalNotificationPost(const char* name, TnTypeRef object, TnTypeRef userInfo) {
    tn::LocalNotificationCenter::shared().post(name, object, userInfo);
}
