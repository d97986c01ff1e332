// SPDX-License-Identifier: MIT
// Muxer: the one process-wide thread that waits on every socket and performs its I/O.
#pragma once

#include <pthread.h>
#include <vector>

#include <TenvarDevice/ThreadLock.h>
#include <TenvarDevice/TnBase.h>

namespace Networking {

class Socket;

// Waits with poll (select cannot take descriptors of 1024 or more) on every socket that declared an
// interest, performs the reads, connect completions, flushes and accepts, and hands each event to the
// socket's run loop. It never calls client code. Made on first use and never destroyed: sockets may
// still be in the pool while static destructors run.
class TN_EXPORT Muxer {
  public:
    static Muxer& instance();

    // Any thread. Puts the socket into the pool or takes it out according to its current mask (read
    // here, under the muxer's lock, so that racing updates cannot leave the pool out of date), then
    // wakes the wait.
    void callbacksUpdated(Socket* socket);
    // Any thread. Ends a wait in progress so that the next one sees the current masks.
    void wakeUp();
    // The socket's destructor: logs an error when the pool still holds the socket.
    void checkSocketLeftPool(Socket* socket);
    // Any thread; for diagnostics and tests.
    size_t poolSize();
    bool isMuxerThread() const;

  private:
    Muxer();
    void initIfNeeded();
    void clearWakePipe();
    static void* threadEntry(void* muxer);
    [[noreturn]] void run();

    std::vector<Socket*> mPool TN_GUARDED_BY(mLock); // each entry holds one reference
    // An eventfd: the wake "pipe" with one descriptor for both ends.
    int mMuxerWakeFD = -1;
    // Recursive; guards mPool, mInSelect and Socket::mInMuxerPool. May be held while a socket's lock
    // is taken, never the other way round.
    tn::PlainRecursiveMutex mLock;
    // Raised before the muxer gathers the masks and lowered after the wait, so any change made in
    // between wakes the wait instead of waiting for unrelated traffic.
    bool mInSelect TN_GUARDED_BY(mLock) = false;
    bool mStarted = false;
    pthread_t mThread{};
};

} // namespace Networking
