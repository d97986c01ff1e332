// SPDX-License-Identifier: MIT
// BonjourBrowser: browse, resolve, IPv4 look-up and test connection of DNS-SD service instances.
#include "TenvarDevice/BonjourBrowser.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>

#include <dns_sd.h>

#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/Socket.h>
#include <TenvarDevice/ThreadLock.h>
#include "Linux/DNSServiceSource.h"
#include "Shared/TnAssert.h"
#include "Shared/TnLogInternal.h"
#include "WindowsTCP/BonjourEventThread.h"

namespace {

constexpr const char* kSourceName = "WindowsTCP/BonjourBrowser";

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Processes replies of ref until done() or the deadline; false on a time-out, a wake-up or an error.
template <typename Done>
bool processUntil(DNSServiceRef ref, int wakeDescriptor, Clock::time_point deadline, Done done) {
    const int fd = DNSServiceRefSockFD(ref);
    if (fd < 0)
        return false;
    while (!done()) {
        const int left = millisecondsLeft(deadline);
        if (left == 0)
            return false;
        if (tn::waitReadable(fd, wakeDescriptor, left) != tn::WaitResult::Readable)
            return false;
        if (DNSServiceProcessResult(ref) != kDNSServiceErr_NoError)
            return false;
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// The steps of a pair that need the socket layer and the run loop, kept out of the public header.
struct BonjourPairAccess {
    using PairPointer = std::shared_ptr<BonjourInterfaceDomainPair>;

    // The test connection's events; it keeps the pair alive until the attempt has ended.
    struct Connection final : Networking::ISocketEvents {
        PairPointer pair;
        Networking::Socket* socket = nullptr;
        void socketConnected(Networking::Socket* connected, bool) override {
            connected->setEventDelegate(nullptr);
            {
                tn::MutexHolder hold(pair->mLock);
                if (BonjourServiceProxy* proxy = pair->mProxy)
                    proxy->finishedResolve(pair.get());
            }
            socket->forceDisconnect(); // it only had to be possible
            socket->release();
            delete this;
        }
    };

    static void DNSSD_API resolveReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                                       const char*, const char* hostTarget, uint16_t port, uint16_t txtLength,
                                       const unsigned char* txtRecord, void* context) {
        auto* pair = static_cast<BonjourInterfaceDomainPair*>(context);
        if (error != kDNSServiceErr_NoError || !hostTarget)
            return;
        pair->mPort = ntohs(port);
        BonjourTXTRecord::getTXTRecordMapFromPtr(txtRecord, txtLength, pair->mTXTEntries);
        pair->mHostTarget = hostTarget;
    }

    static void DNSSD_API addressReply(DNSServiceRef, DNSServiceFlags flags, uint32_t,
                                       DNSServiceErrorType error, const char*, uint16_t type, uint16_t,
                                       uint16_t length, const void* data, uint32_t, void* context) {
        auto* pair = static_cast<BonjourInterfaceDomainPair*>(context);
        if (error != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsAdd) || type != kDNSServiceType_A ||
            length != 4 || !data)
            return; // not IPv4
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, data, text, sizeof text))
            pair->mAddress = text;
    }

    // Event thread: the synchronous resolve and address look-up, each wait bounded. True when the
    // pair has an address and its completion was posted to the main run loop.
    static bool resolve(const PairPointer& pair, const std::string& name, const std::string& type,
                        int wakeDescriptor) {
        if (!pair->mAddress.empty())
            return true;
        TN_LOG_DEBUG("BonjourInterfaceDomainPair::resolve %s, %s\n", tn::boundedForLog(name.c_str()).c_str(),
                     tn::boundedForLog(type.c_str()).c_str());
        const auto wait = std::chrono::seconds(BonjourBrowser::kResolveTimeoutSeconds);
        DNSServiceRef ref = nullptr;
        if (DNSServiceResolve(&ref, 0, pair->mInterfaceIndex, name.c_str(), type.c_str(),
                              pair->mDomain.c_str(), resolveReply, pair.get()) != kDNSServiceErr_NoError)
            return false;
        const bool resolved = processUntil(ref, wakeDescriptor, Clock::now() + wait,
                                           [&] { return !pair->mHostTarget.empty(); });
        DNSServiceRefDeallocate(ref);
        if (!resolved) {
            TnLogWarning("BonjourInterfaceDomainPair::resolve - %s did not resolve in %d s\n",
                         tn::boundedForLog(name.c_str()).c_str(), BonjourBrowser::kResolveTimeoutSeconds);
            return false;
        }
        if (DNSServiceQueryRecord(&ref, 0, pair->mInterfaceIndex, pair->mHostTarget.c_str(),
                                  kDNSServiceType_A, kDNSServiceClass_IN, addressReply,
                                  pair.get()) != kDNSServiceErr_NoError)
            return false;
        const bool found =
            processUntil(ref, wakeDescriptor, Clock::now() + wait, [&] { return !pair->mAddress.empty(); });
        DNSServiceRefDeallocate(ref);
        if (!found) {
            TnLogWarning("BonjourInterfaceDomainPair::resolve - no IPv4 address for %s in %d s\n",
                         tn::boundedForLog(pair->mHostTarget.c_str()).c_str(),
                         BonjourBrowser::kResolveTimeoutSeconds);
            return false;
        }
        PairPointer posted = pair;
        tn::performOnRunLoop(tn::RunLoop::main(), [posted] { InternalCompleteAddressResolve(posted); });
        return true;
    }

    // Main run loop: the test connection.
    static void InternalCompleteAddressResolve(const PairPointer& pair) {
        tn::MutexHolder hold(pair->mLock);
        if (!pair->mProxy)
            return; // its proxy went while the completion was on its way
        auto* connection = new Connection;
        connection->pair = pair;
        connection->socket = new Networking::Socket(tn::RunLoop::main(), connection);
        if (connection->socket->connect(pair->mAddress.c_str(), pair->mPort))
            return; // socketConnected follows
        connection->socket->setEventDelegate(nullptr);
        connection->socket->release();
        delete connection;
        pair->mAddress.clear();
        pair->mPort = 0;
        pair->mProxy->finishedResolve(pair.get());
    }
};

// ---- IBonjourResolve

IBonjourResolve::~IBonjourResolve() = default;

// ---- BonjourInterfaceDomainPair

BonjourInterfaceDomainPair::BonjourInterfaceDomainPair(IBonjourResolve* resolver, BonjourServiceProxy* proxy,
                                                       uint32_t interfaceIndex, const std::string& domain)
    : mInterfaceIndex(interfaceIndex), mDomain(domain), mResolver(resolver), mProxy(proxy) {
    mLock.initialize();
}

BonjourInterfaceDomainPair::BonjourInterfaceDomainPair(const BonjourInterfaceDomainPair& other)
    : mInterfaceIndex(other.mInterfaceIndex), mDomain(other.mDomain), mAddress(other.mAddress),
      mPort(other.mPort), mResolver(other.mResolver), mProxy(other.mProxy), mTXTEntries(other.mTXTEntries),
      mHostTarget(other.mHostTarget) {
    mLock.initialize();
}

BonjourInterfaceDomainPair& BonjourInterfaceDomainPair::operator=(const BonjourInterfaceDomainPair& other) {
    if (this != &other) {
        mInterfaceIndex = other.mInterfaceIndex;
        mDomain = other.mDomain;
        mAddress = other.mAddress;
        mPort = other.mPort;
        mResolver = other.mResolver;
        mProxy = other.mProxy;
        mTXTEntries = other.mTXTEntries;
        mHostTarget = other.mHostTarget;
    }
    return *this;
}

BonjourInterfaceDomainPair::~BonjourInterfaceDomainPair() {
    mLock.destroy();
}

bool BonjourInterfaceDomainPair::operator==(const BonjourInterfaceDomainPair& other) const {
    return mInterfaceIndex == other.mInterfaceIndex && mDomain == other.mDomain;
}

// ---- BonjourServiceProxy

BonjourServiceProxy::BonjourServiceProxy(const std::string& name, const std::string& type)
    : mName(name), mType(type) {
    mLock.initialize();
}

BonjourServiceProxy::BonjourServiceProxy(const BonjourServiceProxy& other)
    : mName(other.mName), mType(other.mType), mAnnounced(other.mAnnounced) {
    mLock.initialize();
    tn::MutexHolder hold(const_cast<tn::PlainRecursiveMutex&>(other.mLock));
    mResolvedPairs = other.mResolvedPairs;
}

BonjourServiceProxy::~BonjourServiceProxy() {
    std::vector<std::shared_ptr<BonjourInterfaceDomainPair>> resolving;
    {
        tn::MutexHolder hold(mLock);
        resolving.swap(mResolvingPairs);
    }
    if (!resolving.empty())
        TN_LOG_DEBUG("still have some resolving pairs\n");
    // A completion running on the main run loop holds the pair's lock: waiting for it here means no
    // completion reaches this proxy once the destructor goes on.
    for (auto& pair : resolving) {
        tn::MutexHolder hold(pair->mLock);
        pair->mProxy = nullptr;
        pair->mResolver = nullptr;
    }
    mLock.destroy();
}

std::vector<BonjourInterfaceDomainPair> BonjourServiceProxy::resolvedPairs() {
    tn::MutexHolder hold(mLock);
    return mResolvedPairs;
}

size_t BonjourServiceProxy::resolvingPairCount() {
    tn::MutexHolder hold(mLock);
    return mResolvingPairs.size();
}

size_t BonjourServiceProxy::pairCount() {
    tn::MutexHolder hold(mLock);
    return mResolvedPairs.size() + mResolvingPairs.size();
}

bool BonjourServiceProxy::findFirstAddressAndPort(std::string& address, uint16_t* port) {
    tn::MutexHolder hold(mLock);
    for (const auto& pair : mResolvedPairs) {
        if (!pair.mAddress.empty() && pair.mPort != 0) {
            address = pair.mAddress;
            if (port)
                *port = pair.mPort;
            return true;
        }
    }
    return false;
}

void BonjourServiceProxy::getUnescapedServiceName(std::string& name) const {
    name = unescapeServiceName(mName);
}

std::string BonjourServiceProxy::unescapeServiceName(const std::string& escaped) {
    std::string out;
    for (size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        if (c == '\0')
            break;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i >= escaped.size())
            break; // a lone backslash at the end is dropped
        const char e = escaped[i];
        switch (e) {
        case '"':
        case '\'':
        case '\\':
            out.push_back(e);
            break;
        case '0':
            return out; // an escaped zero byte ends the name
        case 'a':
            out.push_back('\a');
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'v':
            out.push_back('\v');
            break;
        case 'x': {
            const int high = i + 1 < escaped.size() ? hexValue(escaped[i + 1]) : -1;
            const int low = i + 2 < escaped.size() ? hexValue(escaped[i + 2]) : -1;
            if (high < 0 || low < 0)
                break; // not a byte: the escape is dropped
            i += 2;
            const char byte = static_cast<char>(high * 16 + low);
            if (byte == '\0')
                return out;
            out.push_back(byte);
            break;
        }
        default:
            break; // unknown: dropped with its backslash
        }
    }
    return out;
}

void BonjourServiceProxy::resolveInterfaceDomainPair(IBonjourResolve* resolver, uint32_t interfaceIndex,
                                                     const std::string& domain, int wakeDescriptor) {
    auto pair = std::make_shared<BonjourInterfaceDomainPair>(resolver, this, interfaceIndex, domain);
    {
        tn::MutexHolder hold(mLock);
        if (std::find(mResolvedPairs.begin(), mResolvedPairs.end(), *pair) != mResolvedPairs.end())
            return;
        if (std::any_of(mResolvingPairs.begin(), mResolvingPairs.end(), [&](auto& p) { return *p == *pair; }))
            return;
        mResolvingPairs.push_back(pair);
    }
    // Resolving waits on DNS-SD: the proxy's lock is not held meanwhile, so the main run loop's
    // completions of other pairs never wait for it.
    // A pair that failed stays among the resolving pairs: the instance is still there on that
    // interface (and is withdrawn once its removal comes), it just gave no address.
    (void)BonjourPairAccess::resolve(pair, mName, mType, wakeDescriptor);
}

void BonjourServiceProxy::removeInterfaceDomainPair(uint32_t interfaceIndex, const std::string& domain) {
    const BonjourInterfaceDomainPair key(nullptr, nullptr, interfaceIndex, domain);
    std::shared_ptr<BonjourInterfaceDomainPair> cutOff;
    {
        tn::MutexHolder hold(mLock);
        if (auto it = std::find(mResolvedPairs.begin(), mResolvedPairs.end(), key);
            it != mResolvedPairs.end())
            mResolvedPairs.erase(it);
        // A pair still resolving for the interface that went would only announce a ghost.
        auto it =
            std::find_if(mResolvingPairs.begin(), mResolvingPairs.end(), [&](auto& p) { return *p == key; });
        if (it != mResolvingPairs.end()) {
            cutOff = *it;
            mResolvingPairs.erase(it);
        }
    }
    if (cutOff) {
        tn::MutexHolder hold(cutOff->mLock);
        cutOff->mProxy = nullptr;
        cutOff->mResolver = nullptr;
    }
}

// Main run loop, the pair's lock held by the caller.
void BonjourServiceProxy::finishedResolve(BonjourInterfaceDomainPair* pair) {
    {
        tn::MutexHolder hold(mLock);
        mResolvedPairs.push_back(*pair);
    }
    if (pair->mResolver)
        pair->mResolver->BonjourResolveCompleted(*this, *pair);
    tn::MutexHolder hold(mLock);
    mResolvingPairs.erase(std::remove_if(mResolvingPairs.begin(), mResolvingPairs.end(),
                                         [&](auto& p) { return p.get() == pair; }),
                          mResolvingPairs.end());
}

// ---- BonjourBrowser

namespace {

void DNSSD_API browserBrowseReplyCallback(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                          DNSServiceErrorType errorCode, const char* name, const char* type,
                                          const char* domain, void* context) {
    static_cast<BonjourBrowser*>(context)->BrowseReplyCallback(flags, interfaceIndex, errorCode, name, type,
                                                               domain);
}

const char* orNull(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

} // namespace

BonjourBrowser::BonjourBrowser() : mEventThread(std::make_unique<tn::BonjourEventThread>()) {
    mLock.initialize();
    mRunLoopLock.initialize();
}

BonjourBrowser::~BonjourBrowser() {
    mEventThread->join();
    CancelService(0);
    mEventThread.reset();
    mRunLoopLock.destroy();
    mLock.destroy();
}

void BonjourBrowser::retain() {
    mRefCount.fetch_add(1, std::memory_order_relaxed);
}

void BonjourBrowser::release() {
    const int32_t before = mRefCount.fetch_sub(1, std::memory_order_acq_rel);
    TN_ASSERT(kSourceName, before > 0);
    if (before == 1)
        delete this;
}

void BonjourBrowser::setType(const std::string& type) {
    tn::MutexHolder hold(mLock);
    mType = type;
}

void BonjourBrowser::setDomain(const std::string& domain) {
    tn::MutexHolder hold(mLock);
    mDomain = domain;
}

bool BonjourBrowser::start(const std::shared_ptr<tn::RunLoop>& runLoop) {
    TN_ASSERT(kSourceName, runLoop);
    if (isRunning())
        return false;
    // A thread that ended on its own (an error) is joined before a new start.
    mEventThread->join();
    tn::MutexHolder hold(mLock);
    if (mRunning)
        return false;
    DNSServiceRef ref = nullptr;
    const DNSServiceErrorType error =
        DNSServiceBrowse(&ref, 0, 0, orNull(mType), orNull(mDomain), browserBrowseReplyCallback, this);
    if (error != kDNSServiceErr_NoError) {
        TnLogWarning("BonjourBrowser::start - DNS-SD refused to browse for %s (%d)\n",
                     tn::boundedForLog(mType.c_str()).c_str(), error);
        return false;
    }
    mBrowseRef = ref;
    mRunning = true;
    mPendingError = 0;
    {
        tn::MutexHolder holdLoop(mRunLoopLock);
        mRunLoop = runLoop;
    }
    if (mStarted)
        mStarted(this, mContext);
    if (!mEventThread->start(
            DNSServiceRefSockFD(ref), [this] { return processEvent(); },
            [this] {
                {
                    tn::MutexHolder holdAgain(mLock);
                    mRunning = false;
                    ++mGeneration;
                    for (BonjourServiceProxy* proxy : mProxies)
                        delete proxy;
                    mProxies.clear();
                    if (mBrowseRef)
                        DNSServiceRefDeallocate(mBrowseRef);
                    mBrowseRef = nullptr;
                }
                dispatchStopped(kDNSServiceErr_Unknown);
            })) {
        DNSServiceRefDeallocate(mBrowseRef);
        mBrowseRef = nullptr;
        mRunning = false;
        return false;
    }
    return true;
}

bool BonjourBrowser::processEvent() {
    int32_t failure = 0;
    {
        tn::MutexHolder hold(mLock);
        if (!mRunning || !mBrowseRef)
            return false;
        mProcessing = true;
        const DNSServiceErrorType error = DNSServiceProcessResult(mBrowseRef);
        mProcessing = false;
        failure = error != kDNSServiceErr_NoError ? error : mPendingError;
        std::vector<Reply> replies;
        replies.swap(mQueuedReplies);
        if (failure == 0) {
            const int wake = mEventThread->wakeDescriptor();
            for (const Reply& reply : replies) {
                if (!mRunning || tn::waitReadable(wake, -1, 0) == tn::WaitResult::Readable)
                    break; // stopping: the rest is dropped with the proxies
                handleReply(reply.flags, reply.interfaceIndex, reply.name, reply.type, reply.domain);
            }
            return mRunning;
        }
        // Browsing ended by itself; the handle goes now that DNSServiceProcessResult has returned.
        mRunning = false;
        ++mGeneration;
        for (BonjourServiceProxy* proxy : mProxies)
            delete proxy;
        mProxies.clear();
        DNSServiceRefDeallocate(mBrowseRef);
        mBrowseRef = nullptr;
    }
    TnLogWarning("BonjourBrowser - browsing ended: error %d\n", failure);
    dispatchStopped(failure);
    return false;
}

void BonjourBrowser::stop() {
    // The event thread takes the lock to process; it is woken and joined before the lock is taken.
    mEventThread->join();
    CancelService(0);
}

bool BonjourBrowser::isRunning() {
    tn::MutexHolder hold(mLock);
    return mRunning;
}

size_t BonjourBrowser::proxyCount() {
    tn::MutexHolder hold(mLock);
    return mProxies.size();
}

void BonjourBrowser::CancelService(int errorCode) {
    tn::MutexHolder hold(mLock);
    for (BonjourServiceProxy* proxy : mProxies)
        delete proxy;
    mProxies.clear();
    if (mRunning) {
        mRunning = false;
        ++mGeneration;
        if (mStopped)
            mStopped(this, errorCode, mContext);
    }
    if (mBrowseRef) {
        DNSServiceRefDeallocate(mBrowseRef);
        mBrowseRef = nullptr;
    }
}

BonjourServiceProxy* BonjourBrowser::getProxy(const std::string& name, const std::string& type,
                                              bool* created) {
    tn::MutexHolder hold(mLock);
    if (created)
        *created = false;
    for (BonjourServiceProxy* proxy : mProxies)
        if (proxy->mName == name && proxy->mType == type)
            return proxy;
    mProxies.push_back(new BonjourServiceProxy(name, type));
    if (created)
        *created = true;
    return mProxies.back();
}

void BonjourBrowser::BrowseReplyCallback(uint32_t flags, uint32_t interfaceIndex, int32_t errorCode,
                                         const char* name, const char* type, const char* domain) {
    tn::MutexHolder hold(mLock);
    if (errorCode != kDNSServiceErr_NoError || !name || !type || !domain) {
        // Ended once DNSServiceProcessResult returns (a daemon that died sends no names).
        mPendingError = errorCode != kDNSServiceErr_NoError ? errorCode : kDNSServiceErr_Unknown;
        return;
    }
    if (mProcessing) {
        mQueuedReplies.push_back(Reply{flags, interfaceIndex, name, type, domain});
        return;
    }
    handleReply(flags, interfaceIndex, name, type, domain);
}

void BonjourBrowser::handleReply(uint32_t flags, uint32_t interfaceIndex, const std::string& name,
                                 const std::string& type, const std::string& domain) {
    tn::MutexHolder hold(mLock);
    TN_LOG_DEBUG("BonjourBrowser - %s %s on interface %u in %s\n",
                 flags & kDNSServiceFlagsAdd ? "add" : "remove", tn::boundedForLog(name.c_str()).c_str(),
                 interfaceIndex, tn::boundedForLog(domain.c_str()).c_str());
    BonjourServiceProxy* proxy = getProxy(name, type, nullptr);
    if (flags & kDNSServiceFlagsAdd) {
        proxy->resolveInterfaceDomainPair(this, interfaceIndex, domain, mEventThread->wakeDescriptor());
        return;
    }
    BonjourServiceProxy copy(*proxy);
    proxy->removeInterfaceDomainPair(interfaceIndex, domain);
    if (proxy->pairCount() > 0)
        return;
    mProxies.erase(std::find(mProxies.begin(), mProxies.end(), proxy));
    DispatchProxy(copy, false);
    delete proxy;
}

void BonjourBrowser::BonjourResolveCompleted(BonjourServiceProxy& proxy, BonjourInterfaceDomainPair& pair) {
    // Main run loop: the browser's lock is not taken here (the event thread may hold it while it
    // waits for this pair's lock).
    bool announce = false;
    {
        tn::MutexHolder hold(proxy.mLock);
        if (!proxy.mAnnounced && !pair.mAddress.empty()) {
            proxy.mAnnounced = true;
            announce = true;
        }
    }
    if (announce)
        DispatchProxy(proxy, true);
}

void BonjourBrowser::DispatchProxy(BonjourServiceProxy& proxy, bool added) {
    std::shared_ptr<tn::RunLoop> loop;
    {
        tn::MutexHolder hold(mRunLoopLock);
        loop = mRunLoop;
    }
    if (!loop)
        return;
    // Keeps the browser alive until the callback has run (or its loop has gone).
    struct Package {
        Package(BonjourBrowser* b, const BonjourServiceProxy& p, bool a, uint64_t g)
            : browser(b), proxy(p), added(a), generation(g) {
            browser->retain();
        }
        ~Package() { browser->release(); }
        Package(const Package&) = delete;
        Package& operator=(const Package&) = delete;
        BonjourBrowser* browser;
        BonjourServiceProxy proxy;
        bool added;
        uint64_t generation;
    };
    auto package = std::make_shared<Package>(this, proxy, added, mGeneration.load());
    tn::performOnRunLoop(loop, [package] {
        BonjourBrowser* browser = package->browser;
        if (package->generation != browser->mGeneration.load())
            return; // posted before a stop
        ServiceCallback callback = package->added ? browser->mServiceAdded : browser->mServiceRemoved;
        if (callback)
            callback(browser, package->proxy, browser->mContext);
    });
}

void BonjourBrowser::dispatchStopped(int errorCode) {
    std::shared_ptr<tn::RunLoop> loop;
    {
        tn::MutexHolder hold(mRunLoopLock);
        loop = mRunLoop;
    }
    if (!loop)
        return;
    struct Hold {
        explicit Hold(BonjourBrowser* b) : browser(b) { browser->retain(); }
        ~Hold() { browser->release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        BonjourBrowser* browser;
    };
    auto hold = std::make_shared<Hold>(this);
    tn::performOnRunLoop(loop, [hold, errorCode] {
        if (hold->browser->mStopped)
            hold->browser->mStopped(hold->browser, errorCode, hold->browser->mContext);
    });
}
