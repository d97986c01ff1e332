// SPDX-License-Identifier: MIT
// BonjourService: one DNS-SD service registration (name, type, domain, port, TXT record), kept alive
// by an event thread of its own.
//
// Threads: every operation may be called from any thread; the members are guarded by one recursive
// lock, which the event thread holds while it processes a reply. stop() and the destructor wake the
// event thread and join it, so nothing runs on a stopped or destroyed service. Failure: false from
// start() and updateTXTRecord(); a registration error or a DNS-SD daemon that goes away ends the
// registration (isRunning() turns false).
#pragma once

#include <cstdint>
#include <memory>
#include <pthread.h>
#include <string>

#include <TenvarDevice/BonjourTXTRecord.h>
#include <TenvarDevice/ThreadLock.h>
#include <TenvarDevice/TnBase.h>

struct _DNSServiceRef_t;

namespace tn {
class BonjourEventThread;
}

class TN_EXPORT BonjourService {
  public:
    BonjourService();
    ~BonjourService();
    BonjourService(const BonjourService&) = delete;
    BonjourService& operator=(const BonjourService&) = delete;

    // Set before start(). An empty name lets DNS-SD choose the computer's name; the domain defaults
    // to "local."; interface index 0 means every interface.
    void setName(const std::string& name);
    void setType(const std::string& type);
    void setDomain(const std::string& domain);
    void setPort(uint16_t port);
    void setInterfaceIndex(uint32_t interfaceIndex);
    // The contents advertised; change them, then updateTXTRecord() while running.
    BonjourTXTRecord& txtRecord() { return mTXTRecord; }

    // After registration, the name, type and domain DNS-SD registered (a conflict renames).
    std::string name();
    std::string type();
    std::string domain();
    uint16_t port();

    // Registers and starts the event thread; false when already running or when DNS-SD refuses.
    bool start();
    // Withdraws the registration and joins the event thread; nothing when not running.
    void stop();
    bool isRunning();
    // True once DNS-SD confirmed the registration (and until it ends).
    bool isRegistered();
    // Waits up to seconds for the confirmation; true when it came.
    bool waitForRegistration(double seconds);
    // Replaces the advertised TXT record with the current contents; false when not registered.
    bool updateTXTRecord();
    // Ends the registration: clears running, deallocates the handle. From the event thread itself the
    // thread is joined later (by stop, start or the destructor).
    void CancelService();

    // The registration reply (on the event thread, lock held).
    void RegisterReplyCallback(uint32_t flags, int32_t errorCode, const char* name, const char* type,
                               const char* domain);

  private:
    // Takes the lock again beneath itself (the reply callback, CancelService; the lock is recursive),
    // which the analysis cannot follow.
    bool processEvent() TN_NO_THREAD_SAFETY_ANALYSIS;

    tn::PlainRecursiveMutex mLock;
    bool mRunning TN_GUARDED_BY(mLock) = false;
    bool mRegistered TN_GUARDED_BY(mLock) = false;
    bool mReplyFailed TN_GUARDED_BY(mLock) = false;
    uint32_t mInterfaceIndex TN_GUARDED_BY(mLock) = 0;
    uint16_t mPort TN_GUARDED_BY(mLock) = 0;
    std::string mName TN_GUARDED_BY(mLock);
    std::string mDomain TN_GUARDED_BY(mLock) = "local.";
    std::string mType TN_GUARDED_BY(mLock);
    _DNSServiceRef_t* mServiceRef TN_GUARDED_BY(mLock) = nullptr;
    BonjourTXTRecord mTXTRecord;
    std::unique_ptr<tn::BonjourEventThread> mEventThread;
};
