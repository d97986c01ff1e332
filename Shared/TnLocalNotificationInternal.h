// SPDX-License-Identifier: MIT
// The process-local notification center through which parts of the library observe in-process events.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <TenvarDevice/ThreadSafety.h>
#include <TenvarDevice/TnLocalNotification.h>

namespace tn {

// Any thread; guarded by m_lock. Observers run on the posting thread, immediately, never under the lock.
class LocalNotificationCenter {
  public:
    using Callback = void (*)(void* observer, const char* name, TnTypeRef object, TnTypeRef userInfo);

    static LocalNotificationCenter& shared();

    // A null name observes every notification; a null object accepts any sender. The observer pointer
    // is the key for removal.
    void addObserver(void* observer, Callback callback, const char* name, TnTypeRef object);
    // Removes the observer's registrations for name, or all of them for a null name. A callback already
    // running on another thread may still finish; none starts afterwards.
    void removeObserver(void* observer, const char* name);
    void post(const char* name, TnTypeRef object, TnTypeRef userInfo);

  private:
    struct Registration {
        void* observer;
        Callback callback;
        bool anyName;
        std::string name;
        TnTypeRef object;
        bool active = true; // guarded by m_lock
    };
    Mutex m_lock;
    std::vector<std::shared_ptr<Registration>> m_registrations TN_GUARDED_BY(m_lock);
};

} // namespace tn
