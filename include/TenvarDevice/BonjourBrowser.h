// SPDX-License-Identifier: MIT
// BonjourBrowser: finds the instances of one DNS-SD service type, resolves each to an IPv4 address
// and port, checks that a TCP connection to it can be made, and tells its client when an instance has
// become usable and when it has gone. An instance seen on several interfaces or in several domains is
// one BonjourServiceProxy holding one BonjourInterfaceDomainPair per (interface, domain); it is
// announced once, when its first pair has resolved with an address, and withdrawn once, when its
// last pair has gone.
//
// Threads. DNS-SD replies are processed on the browser's event thread, which resolves one pair at a
// time and waits at most kResolveTimeoutSeconds for each answer (an instance that never answers fails
// alone); stop() wakes that thread and joins it. The test connection of a resolved pair runs on the
// main run loop. The added and removed callbacks run on the run loop given to start(); the started
// callback inside start(); the stopped callback inside stop(), or on that run loop when browsing ends
// by itself (an error; a DNS-SD daemon that went away reports kDNSServiceErr_Unknown, -65537).
// Ownership: the browser is reference counted (it starts with one reference; release() it, never
// delete it); each pending callback holds a reference. Proxies handed to callbacks are copies, valid
// during the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <pthread.h>
#include <string>
#include <vector>

#include <TenvarDevice/BonjourTXTRecord.h>
#include <TenvarDevice/ThreadLock.h>
#include <TenvarDevice/TnBase.h>

struct _DNSServiceRef_t;

namespace tn {
class RunLoop;
class BonjourEventThread;
} // namespace tn

class BonjourServiceProxy;
class BonjourInterfaceDomainPair;

class TN_EXPORT IBonjourResolve {
  public:
    // A pair finished: resolved with an address, or without one when its test connection could not
    // be started. Called on the main run loop.
    virtual void BonjourResolveCompleted(BonjourServiceProxy& proxy, BonjourInterfaceDomainPair& pair) = 0;
    virtual ~IBonjourResolve();
};

// One (interface, domain) in which an instance was seen, and what resolving it found.
class TN_EXPORT BonjourInterfaceDomainPair {
  public:
    BonjourInterfaceDomainPair(IBonjourResolve* resolver, BonjourServiceProxy* proxy, uint32_t interfaceIndex,
                               const std::string& domain);
    // Copies every member except the pending connection and the owner links of a resolving pair.
    BonjourInterfaceDomainPair(const BonjourInterfaceDomainPair& other);
    BonjourInterfaceDomainPair& operator=(const BonjourInterfaceDomainPair& other);
    ~BonjourInterfaceDomainPair();

    // Equal when interface index and domain are equal.
    bool operator==(const BonjourInterfaceDomainPair& other) const;

    uint32_t interfaceIndex() const { return mInterfaceIndex; }
    const std::string& domain() const { return mDomain; }
    // Dotted-decimal IPv4; empty until resolved, or when the test connection could not be started.
    const std::string& address() const { return mAddress; }
    uint16_t port() const { return mPort; }
    const std::map<std::string, std::string>& txtEntries() const { return mTXTEntries; }

  private:
    friend class BonjourServiceProxy;
    friend class BonjourBrowser;
    friend struct BonjourPairAccess;

    uint32_t mInterfaceIndex;
    std::string mDomain;
    std::string mAddress;
    uint16_t mPort = 0;
    IBonjourResolve* mResolver;
    BonjourServiceProxy* mProxy;
    std::map<std::string, std::string> mTXTEntries;
    std::string mHostTarget;
    // Guards the owner links during the completion on the main run loop; each copy has its own.
    tn::PlainRecursiveMutex mLock;
};

// One service instance (name and type) and the pairs in which it was seen.
class TN_EXPORT BonjourServiceProxy {
  public:
    BonjourServiceProxy(const std::string& name, const std::string& type);
    // Copies name, type and the resolved pairs; the copy has a lock of its own.
    BonjourServiceProxy(const BonjourServiceProxy& other);
    BonjourServiceProxy& operator=(const BonjourServiceProxy&) = delete;
    // Pairs still resolving are cut off: none ever completes against this proxy afterwards.
    ~BonjourServiceProxy();

    const std::string& name() const { return mName; }
    const std::string& type() const { return mType; }
    // A snapshot of the pairs that finished, in finishing order.
    std::vector<BonjourInterfaceDomainPair> resolvedPairs();
    size_t resolvingPairCount();
    // The first finished pair with an address and a port.
    bool findFirstAddressAndPort(std::string& address, uint16_t* port = nullptr);
    // The name with DNS-SD's escapes undone.
    void getUnescapedServiceName(std::string& name) const;
    // The escapes of an instance name undone: \" \' \\ for themselves, \0 (which ends the name),
    // \a \b \f \n \r \t \v, \x with two hexadecimal digits; a backslash before anything else is dropped
    // with that character.
    static std::string unescapeServiceName(const std::string& escaped);

    // Event thread. Starts resolving (interface, domain) unless a pair for it has finished or is under
    // way; wakeDescriptor ends the waits early.
    void resolveInterfaceDomainPair(IBonjourResolve* resolver, uint32_t interfaceIndex,
                                    const std::string& domain, int wakeDescriptor);
    // Removes the finished pair, and any pair under way, for (interface, domain).
    void removeInterfaceDomainPair(uint32_t interfaceIndex, const std::string& domain);
    // Resolved and resolving pairs together.
    size_t pairCount();
    bool announced() const { return mAnnounced; }

  private:
    friend class BonjourBrowser;
    friend struct BonjourPairAccess;
    void finishedResolve(BonjourInterfaceDomainPair* pair);

    std::string mName;
    std::string mType;
    std::vector<BonjourInterfaceDomainPair> mResolvedPairs TN_GUARDED_BY(mLock);
    std::vector<std::shared_ptr<BonjourInterfaceDomainPair>> mResolvingPairs TN_GUARDED_BY(mLock);
    tn::PlainRecursiveMutex mLock;
    bool mAnnounced = false;
};

class TN_EXPORT BonjourBrowser : public IBonjourResolve {
  public:
    using ServiceCallback = void (*)(BonjourBrowser* browser, BonjourServiceProxy& proxy, void* context);
    using StartedCallback = void (*)(BonjourBrowser* browser, void* context);
    using StoppedCallback = void (*)(BonjourBrowser* browser, int errorCode, void* context);

    // Each wait of a resolution (the service's resolve, its address look-up) lasts at most this long.
    static constexpr int kResolveTimeoutSeconds = 5;

    BonjourBrowser();
    BonjourBrowser(const BonjourBrowser&) = delete;
    BonjourBrowser& operator=(const BonjourBrowser&) = delete;

    void retain();
    void release();

    // Set before start().
    void setServiceAddedCallback(ServiceCallback callback) { mServiceAdded = callback; }
    void setServiceRemovedCallback(ServiceCallback callback) { mServiceRemoved = callback; }
    void setStartedCallback(StartedCallback callback) { mStarted = callback; }
    void setStoppedCallback(StoppedCallback callback) { mStopped = callback; }
    void setContext(void* context) { mContext = context; }
    void setType(const std::string& type);
    // Default "local."; empty browses every default domain.
    void setDomain(const std::string& domain);

    // Browses; the run loop receives the added and removed callbacks (required: a null one stops
    // the process at an assertion). False when already running or when DNS-SD refuses.
    bool start(const std::shared_ptr<tn::RunLoop>& runLoop);
    // Ends browsing: the stopped callback with 0, proxies destroyed, the event thread joined.
    void stop();
    bool isRunning();
    // The instances seen so far.
    size_t proxyCount();

    void BonjourResolveCompleted(BonjourServiceProxy& proxy, BonjourInterfaceDomainPair& pair) override;
    // The browse reply (event thread, lock held).
    void BrowseReplyCallback(uint32_t flags, uint32_t interfaceIndex, int32_t errorCode, const char* name,
                             const char* type, const char* domain);

  protected:
    ~BonjourBrowser() override;

  private:
    void CancelService(int errorCode);
    BonjourServiceProxy* getProxy(const std::string& name, const std::string& type, bool* created);
    void DispatchProxy(BonjourServiceProxy& proxy, bool added);
    void dispatchStopped(int errorCode);
    bool processEvent();
    void handleReply(uint32_t flags, uint32_t interfaceIndex, const std::string& name,
                     const std::string& type, const std::string& domain);

    struct Reply {
        uint32_t flags;
        uint32_t interfaceIndex;
        std::string name, type, domain;
    };

    std::atomic<int32_t> mRefCount{1};
    ServiceCallback mServiceAdded = nullptr;
    ServiceCallback mServiceRemoved = nullptr;
    StartedCallback mStarted = nullptr;
    StoppedCallback mStopped = nullptr;
    void* mContext = nullptr;
    tn::PlainRecursiveMutex mLock;
    bool mRunning TN_GUARDED_BY(mLock) = false;
    int32_t mPendingError TN_GUARDED_BY(mLock) = 0;
    // Replies of one DNSServiceProcessResult, handled once it has returned: a resolution started
    // inside the browse callback would nest one DNS-SD handle's processing inside another's.
    bool mProcessing TN_GUARDED_BY(mLock) = false;
    std::vector<Reply> mQueuedReplies TN_GUARDED_BY(mLock);
    std::string mDomain = "local.";
    std::string mType;
    _DNSServiceRef_t* mBrowseRef TN_GUARDED_BY(mLock) = nullptr;
    // Read by the main run loop's completions without the browser's lock (their lock order forbids it).
    tn::PlainRecursiveMutex mRunLoopLock;
    std::shared_ptr<tn::RunLoop> mRunLoop TN_GUARDED_BY(mRunLoopLock);
    // Bumped by every stop: callbacks posted before it are not delivered after it.
    std::atomic<uint64_t> mGeneration{0};
    std::vector<BonjourServiceProxy*> mProxies;
    std::unique_ptr<tn::BonjourEventThread> mEventThread;
};
