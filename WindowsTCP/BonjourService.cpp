// SPDX-License-Identifier: MIT
// BonjourService: a DNS-SD registration and its event thread.
#include "TenvarDevice/BonjourService.h"

#include <arpa/inet.h>
#include <chrono>
#include <thread>

#include <dns_sd.h>

#include <TenvarDevice/ThreadLock.h>
#include "Shared/TnLogInternal.h"
#include "WindowsTCP/BonjourEventThread.h"

namespace {

// Registers a service with DNS-SD and follows its state until it is cancelled. start() opens the
// registration and hands its socket to the event thread, which runs processEvent(); DNS-SD calls
// this function from inside DNSServiceProcessResult, and the context pointer leads back to
// RegisterReplyCallback. mLock guards the settings, the handle and the state flags. The reply
// takes mLock while processEvent already holds it, so the lock has to let its owner enter again.
void DNSSD_API serviceRegisterReplyCallback(DNSServiceRef, DNSServiceFlags flags,
                                            DNSServiceErrorType errorCode, const char* name, const char* type,
                                            const char* domain, void* context) {
    static_cast<BonjourService*>(context)->RegisterReplyCallback(flags, errorCode, name, type, domain);
}

// For the name and the domain, null asks DNS-SD for its default, such as the computer's name for a
// service without one.
const char* orNull(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

} // namespace

BonjourService::BonjourService() : mEventThread(std::make_unique<tn::BonjourEventThread>()) {
    mLock.initialize();
}

BonjourService::~BonjourService() {
    // CancelService uses both mEventThread and mLock, so it has to run before either is gone.
    CancelService();
    mEventThread.reset();
    mLock.destroy();
}

// A live registration keeps its old name until the next start(), and a successful reply may
// replace the name stored here with the one DNS-SD reports.
void BonjourService::setName(const std::string& name) {
    tn::MutexHolder hold(mLock);
    mName = name;
}
void BonjourService::setType(const std::string& type) {
    tn::MutexHolder hold(mLock);
    mType = type;
}
void BonjourService::setDomain(const std::string& domain) {
    tn::MutexHolder hold(mLock);
    mDomain = domain;
}
void BonjourService::setPort(uint16_t port) {
    tn::MutexHolder hold(mLock);
    mPort = port;
}
void BonjourService::setInterfaceIndex(uint32_t interfaceIndex) {
    tn::MutexHolder hold(mLock);
    mInterfaceIndex = interfaceIndex;
}
std::string BonjourService::name() {
    tn::MutexHolder hold(mLock);
    return mName;
}
std::string BonjourService::type() {
    tn::MutexHolder hold(mLock);
    return mType;
}
std::string BonjourService::domain() {
    tn::MutexHolder hold(mLock);
    return mDomain;
}
uint16_t BonjourService::port() {
    tn::MutexHolder hold(mLock);
    return mPort;
}

bool BonjourService::start() {
    if (isRunning())
        return false;
    // A thread that ended on its own (an error) is joined before a new start.
    mEventThread->join();
    tn::MutexHolder hold(mLock);
    // Checked again because another thread may have started the service between isRunning() and
    // this lock.
    if (mRunning)
        return false;
    DNSServiceRef ref = nullptr;
    auto attempt = [&](const std::string& name) TN_REQUIRES(mLock) {
        return DNSServiceRegister(&ref, 0, mInterfaceIndex, orNull(name), orNull(mType), orNull(mDomain),
                                  nullptr, htons(mPort), mTXTRecord.getBufferLength(),
                                  mTXTRecord.getBufferPtr(), serviceRegisterReplyCallback, this);
    };
    DNSServiceErrorType error = attempt(mName);
    // Avahi refuses a name another registration of this machine holds, where DNS-SD would rename:
    // the next free "name #n" is taken instead, as avahi itself names the loser of a network conflict.
    for (int n = 2; error == kDNSServiceErr_NameConflict && !mName.empty() && n < 100; ++n) {
        // With mName "Desk" the tries run from "Desk #2" to "Desk #99". mName changes only on
        // success, so each try builds on the first name and a refused start leaves it as it was.
        const std::string alternative = mName + " #" + std::to_string(n);
        error = attempt(alternative);
        if (error == kDNSServiceErr_NoError)
            mName = alternative;
    }
    if (error != kDNSServiceErr_NoError) {
        TnLogWarning("BonjourService::start - DNS-SD refused the registration of %s (%d)\n",
                     tn::boundedForLog(mType.c_str()).c_str(), error);
        return false;
    }
    // The state is complete before the thread starts, because processEvent ends the thread when it
    // finds mRunning false or no handle.
    mServiceRef = ref;
    mRunning = true;
    mRegistered = false;
    mReplyFailed = false;
    if (!mEventThread->start(
            DNSServiceRefSockFD(ref), [this] { return processEvent(); }, [this] { CancelService(); })) {
        // No event thread took over the handle, so it is released here under the lock already
        // held.
        DNSServiceRefDeallocate(mServiceRef);
        mServiceRef = nullptr;
        mRunning = false;
        return false;
    }
    return true;
}

// On the event thread: one reply. False ends the thread.
bool BonjourService::processEvent() {
    tn::MutexHolder hold(mLock);
    if (!mRunning || !mServiceRef)
        return false;
    const DNSServiceErrorType error = DNSServiceProcessResult(mServiceRef);
    // DNSServiceProcessResult can succeed although the reply it delivered carried an error, so
    // mReplyFailed is tested as well.
    if (error != kDNSServiceErr_NoError || mReplyFailed) {
        CancelService();
        return false;
    }
    return mRunning;
}

void BonjourService::stop() {
    if (isRunning())
        CancelService();
}

bool BonjourService::isRunning() {
    tn::MutexHolder hold(mLock);
    return mRunning;
}

bool BonjourService::isRegistered() {
    tn::MutexHolder hold(mLock);
    return mRunning && mRegistered;
}

// Polls the flags about every 5 ms and gives up early once the service stops running. The state is
// tested before the deadline, so zero seconds still gets one look. The lock is released before
// each sleep so that the event thread can deliver the reply.
bool BonjourService::waitForRegistration(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        {
            tn::MutexHolder hold(mLock);
            if (!mRunning)
                return false;
            if (mRegistered)
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool BonjourService::updateTXTRecord() {
    tn::MutexHolder hold(mLock);
    if (!mRunning || !mServiceRef)
        return false;
    // A null record reference means the service's own TXT record. Edits to mTXTRecord reach DNS-SD
    // through this call or the next start().
    return DNSServiceUpdateRecord(mServiceRef, nullptr, 0, mTXTRecord.getBufferLength(),
                                  mTXTRecord.getBufferPtr(), 0) == kDNSServiceErr_NoError;
}

void BonjourService::CancelService() {
    // The thread is woken and joined before the handle goes, so it never processes a freed handle;
    // it takes the lock to process, so the lock is not held while joining.
    mEventThread->join();
    tn::MutexHolder hold(mLock);
    mRunning = false;
    mRegistered = false;
    if (mServiceRef) {
        DNSServiceRefDeallocate(mServiceRef);
        mServiceRef = nullptr;
    }
}

void BonjourService::RegisterReplyCallback(uint32_t, int32_t errorCode, const char* name, const char* type,
                                           const char* domain) {
    tn::MutexHolder hold(mLock);
    if (errorCode != kDNSServiceErr_NoError) {
        // The handle is deallocated once DNSServiceProcessResult has returned, never inside it.
        TnLogWarning("BonjourService - registration of %s ended with error %d\n",
                     tn::boundedForLog(mName.c_str()).c_str(), errorCode);
        mReplyFailed = true;
        mRunning = false;
        mRegistered = false;
        return;
    }
    // DNS-SD may have renamed the service or chosen the domain, so the getters report what was
    // registered; a null argument keeps the stored value.
    if (name)
        mName = name;
    if (domain)
        mDomain = domain;
    if (type)
        mType = type;
    mRegistered = true;
    TnLogInfo("BonjourService - registered %s\n", tn::boundedForLog(mName.c_str()).c_str());
}
