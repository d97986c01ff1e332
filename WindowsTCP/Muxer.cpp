// SPDX-License-Identifier: MIT
// Muxer: gathers the interest masks, waits in poll, and runs each socket's callouts in pool order.
#include "TenvarDevice/Muxer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <TenvarDevice/Socket.h>
#include <TenvarDevice/ThreadLock.h>
#include "Shared/TnAssert.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnSystemCall.h"

namespace Networking {

namespace {

constexpr const char* kSourceName = "WindowsTCP/Muxer";

// What select would call readable, writable and exceptional, in poll's terms (the kernel builds its
// select sets from the same bits).
constexpr short kReadableEvents = POLLIN | POLLHUP | POLLERR;
constexpr short kWritableEvents = POLLOUT | POLLERR;
constexpr short kExceptionalEvents = POLLPRI | POLLNVAL;

// One socket as gathered for a wait. The descriptor's generation tells whether the events still
// belong to the socket's current descriptor when the callouts run.
struct Gathered {
    Ref<Socket> socket;
    uint64_t generation;
    short events;
};

} // namespace

Muxer& Muxer::instance() {
    // Never destroyed: sockets may still be in the pool while static destructors run.
    static Muxer* s_instance = new Muxer();
    return *s_instance;
}

Muxer::Muxer() {
    mLock.initialize();
}

void Muxer::initIfNeeded() {
    tn::MutexHolder hold(mLock);
    if (mStarted)
        return;
    mMuxerWakeFD = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int pipErr = mMuxerWakeFD >= 0 ? 0 : errno;
    TN_ASSERT(kSourceName, pipErr == 0);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const int started = pthread_create(&mThread, &attributes, &Muxer::threadEntry, this);
    pthread_attr_destroy(&attributes);
    TN_ASSERT(kSourceName, started == 0);
    mStarted = true;
}

void Muxer::callbacksUpdated(Socket* socket) {
    const Ref<Socket> hold = Ref<Socket>::retain(socket);
    initIfNeeded();
    Ref<Socket> removed;
    {
        tn::MutexHolder lock(mLock);
        const int mask = socket->callbacks();
        if (mask != 0 && !socket->mInMuxerPool) {
            socket->retain();
            mPool.push_back(socket);
            socket->mInMuxerPool = true;
        } else if (mask == 0 && socket->mInMuxerPool) {
            mPool.erase(std::find(mPool.begin(), mPool.end(), socket));
            socket->mInMuxerPool = false;
            // The pool's reference is dropped after the lock: it may be the last one.
            removed = Ref<Socket>::adopt(socket);
        }
    }
    wakeUp();
}

void Muxer::wakeUp() {
    TN_ASSERT(kSourceName, mMuxerWakeFD >= 0);
    tn::MutexHolder hold(mLock);
    if (!mInSelect)
        return;
    const uint64_t one = 1;
    // Fails only when the counter is saturated, and then the wait is woken anyway.
    (void)tn::retryOnInterrupt([&] { return ::write(mMuxerWakeFD, &one, sizeof one); });
}

void Muxer::clearWakePipe() {
    uint64_t count = 0;
    const ssize_t result = tn::retryOnInterrupt([&] { return read(mMuxerWakeFD, &count, sizeof count); });
    TN_ASSERT(kSourceName, result == sizeof count || errno == EWOULDBLOCK);
}

void Muxer::checkSocketLeftPool(Socket* socket) {
    tn::MutexHolder hold(mLock);
    if (socket->mInMuxerPool)
        TN_LOG_ERROR("Found Socket <%p> in muxer during socket destructor!!!!!\n",
                     static_cast<void*>(socket));
}

size_t Muxer::poolSize() {
    tn::MutexHolder hold(mLock);
    return mPool.size();
}

bool Muxer::isMuxerThread() const {
    return mStarted && pthread_equal(pthread_self(), mThread);
}

void* Muxer::threadEntry(void* muxer) {
    static_cast<Muxer*>(muxer)->run();
}

void Muxer::run() {
    std::vector<pollfd> descriptors;
    std::vector<Gathered> gathered;
    for (;;) {
        descriptors.clear();
        gathered.clear();
        bool disconnectSeen = false;
        bool connectedSeen = false;
        {
            tn::MutexHolder hold(mLock);
            mInSelect = true;
            descriptors.push_back({mMuxerWakeFD, POLLIN, 0});
            for (Socket* socket : mPool) {
                int fd;
                int mask;
                uint64_t generation;
                {
                    tn::MutexHolder socketLock(socket->mLock);
                    fd = socket->mFD;
                    mask = socket->mCallbacks;
                    generation = socket->mGeneration;
                }
                if (fd < 0) {
                    TN_LOG_ERROR("INVALID SOCKET <%p>\n", static_cast<void*>(socket));
                    continue;
                }
                // Every pooled descriptor is watched for exceptional conditions.
                short events = POLLPRI;
                if (mask & (Socket::kSocketCallbackRead | Socket::kSocketCallbackDisconnect |
                            Socket::kSocketCallbackAccept))
                    events |= POLLIN;
                if (mask & Socket::kSocketCallbackWrite)
                    events |= POLLOUT;
                disconnectSeen |= (mask & Socket::kSocketCallbackDisconnect) != 0;
                connectedSeen |= (mask & Socket::kSocketCallbackConnected) != 0;
                gathered.push_back({Ref<Socket>::retain(socket), generation, events});
                descriptors.push_back({fd, events, 0});
            }
        }
        if (connectedSeen) {
            for (const Gathered& entry : gathered)
                if (entry.socket->callbacks() & Socket::kSocketCallbackConnected)
                    entry.socket->handleConnectionComplete();
        }
        // Close requests are served before waiting: they must not wait for unrelated traffic.
        if (disconnectSeen) {
            for (const Gathered& entry : gathered)
                if (entry.socket->callbacks() & Socket::kSocketCallbackDisconnect)
                    entry.socket->handleCloseRequest();
            tn::MutexHolder hold(mLock);
            mInSelect = false;
            continue;
        }

        const int ready =
            tn::retryOnInterrupt([&] { return poll(descriptors.data(), descriptors.size(), -1); });
        {
            tn::MutexHolder hold(mLock);
            mInSelect = false;
        }
        if (ready <= 0)
            continue;

        for (size_t i = 0; i < gathered.size(); ++i) {
            const short revents = descriptors[i + 1].revents;
            if (revents == 0)
                continue;
            Socket* socket = gathered[i].socket.get();
            int mask;
            {
                tn::MutexHolder socketLock(socket->mLock);
                // Closed or replaced since the wait began: these events are not about it.
                if (socket->mFD < 0 || socket->mGeneration != gathered[i].generation)
                    continue;
                mask = socket->mCallbacks;
            }
            const short events = gathered[i].events;
            const bool readInterest = events & POLLIN;
            const bool writeInterest = events & POLLOUT;
            // An error or hang-up on a descriptor nobody reads or writes would make every later
            // wait return at once; it counts as exceptional instead.
            const bool unclaimedError = (revents & (POLLERR | POLLHUP)) && !readInterest && !writeInterest;
            if ((revents & kExceptionalEvents) || unclaimedError) {
                socket->handleError();
                continue;
            }
            const bool readable = readInterest && (revents & kReadableEvents);
            const bool writable = writeInterest && (revents & kWritableEvents);
            if (readable && (mask & Socket::kSocketCallbackRead))
                socket->handleReadable();
            else if (readable && (mask & Socket::kSocketCallbackAccept))
                socket->acceptPendingConnections();
            if (writable && (mask & Socket::kSocketCallbackWrite))
                socket->handleWritable();
        }
        if (descriptors[0].revents & POLLIN)
            clearWakePipe();
    }
}

} // namespace Networking
