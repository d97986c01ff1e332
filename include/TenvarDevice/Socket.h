// SPDX-License-Identifier: MIT
// Socket: a non-blocking IPv4 TCP connection whose events reach its owner on a run loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <span>
#include <string>

#include <TenvarDevice/Locks.h>
#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/SocketData.h>
#include <TenvarDevice/ThreadLock.h>
#include <TenvarDevice/TnBase.h>

namespace Networking {

class Socket;

// What a socket's owner hears. Every event is delivered on the socket's run loop, never on the muxer
// thread that does the I/O; the defaults do nothing.
class TN_EXPORT ISocketEvents {
  public:
    virtual ~ISocketEvents() = default;
    // A connection attempt ended: connected, or failed (false).
    virtual void socketConnected(Socket* socket, bool connected);
    // The connection ended: the peer closed it, an error broke it or disconnect() was done.
    virtual void socketDisconnected(Socket* socket);
    // Bytes wait in the socket; take them with readAll or peekAll.
    virtual void socketDataAvailable(Socket* socket);
    // A listening socket accepted a connection and the owner made newSocket for it.
    virtual void socketAccepted(Socket* listening, Socket* newSocket);
    // A listening socket accepted descriptor: return a socket that owns it (+1; the listener drops
    // that reference after socketAccepted), or none, and the descriptor is closed.
    virtual Socket* socketCreateNewClientSocket(Socket* listening, int descriptor);
};

// Any thread may call the operations; the muxer thread does all waiting, reading, connect
// completion, flushing of queued writes and accepting. Queued writes survive until the connection
// completes and go out in order. The object is reference counted: the owner, the muxer's pool and
// every pending event each hold a reference.
class TN_EXPORT Socket : public ISocketEvents, public RefCountable {
  public:
    // Interest bits of mCallbacks; the muxer reads them, enableCallbacks writes them.
    enum : int {
        kSocketCallbackRead = 1,       // wants to read
        kSocketCallbackWrite = 2,      // connect in progress or writes pending
        kSocketCallbackDisconnect = 4, // owner asked to close; closed by the muxer before its next wait
        kSocketCallbackConnected = 8,  // connection already complete; reported before the next wait
        kSocketCallbackAccept = 16,    // listening
        kSocketCallbackError = 32,     // callout for a descriptor in an error state; never stored
    };
    // Bytes a socket queues at most. A peer that stops reading fills the queue; the write that would
    // go past it fails and drops the connection (with an error log), so memory per socket stays
    // bounded and the muxer never blocks. One maximal frame always fits.
    static constexpr size_t kDefaultWriteQueueLimit = 0x10000000 + 64;
    // Received bytes the socket holds for its owner before it stops reading; readAll resumes. The
    // buffer never holds more than this plus one read chunk.
    static constexpr size_t kReadBufferHighWater = 16 << 20;

    // A fresh descriptor; events go to the socket itself.
    explicit Socket(std::shared_ptr<tn::RunLoop> runLoop);
    Socket(std::shared_ptr<tn::RunLoop> runLoop, ISocketEvents* delegate);
    // Wraps an accepted descriptor (taking ownership) and reads its local address. It starts once
    // built: a socket returned from socketCreateNewClientSocket is started by its listener; other code
    // calls startAccepted itself. Starting inside the constructor would let the muxer thread call into
    // an object whose derived parts are not built yet.
    Socket(std::shared_ptr<tn::RunLoop> runLoop, int descriptor);
    // Starts reading an accepted connection and reports it connected.
    void startAccepted();

    // Starts connecting to a dotted IPv4 address. True when the connection is made or under way (the
    // result is reported through socketConnected); false when it failed at once (nothing reported).
    bool connect(const char* address, uint16_t port);
    // Listens on address (none: every address) and port (0: an ephemeral port, read back into port()).
    virtual bool serve(const char* address, uint16_t port);
    // Discards both buffers and connects again on a fresh descriptor to the last address.
    bool reconnect();
    // Asks the muxer to close the connection; socketDisconnected follows. Nothing when not connected.
    void disconnect();
    // Closes at once; no event is delivered.
    virtual void forceDisconnect();
    // Queues the bytes and sends what the kernel takes now, on the calling thread. False when the
    // connection broke or the queue limit was reached (the connection is then dropped).
    bool write(const void* bytes, size_t count);
    // Queues several pieces as one contiguous run: writes of other threads never come between them.
    bool write(std::span<const std::span<const std::byte>> pieces);
    // Appends the received bytes to destination; readAll also empties the socket's buffer.
    void peekAll(SocketData& destination);
    void readAll(SocketData& destination);
    bool isConnected();
    // Stores the interest mask and tells the muxer.
    void enableCallbacks(int mask);
    // Run-loop thread: the socket's events go to delegate from now on (none: to the socket itself).
    void setEventDelegate(ISocketEvents* delegate) { mEventDelegate = delegate ? delegate : this; }

    const std::string& address() const { return mAddress; }
    uint16_t port() const { return mPort; }
    bool isLocal() const { return mIsLocal; }
    // None once the loop is gone.
    std::shared_ptr<tn::RunLoop> runLoop() const { return mRunLoop.lock(); }
    // The descriptor, for diagnostics; -1 when closed.
    int descriptor();
    int callbacks();
    // Received bytes not yet taken by the owner.
    size_t bufferedBytes();
    void setWriteQueueLimit(size_t limit);

  protected:
    ~Socket() override;

  private:
    friend class Muxer;
    enum class Event : uint8_t { Connected, Disconnected, DataAvailable, Accept };
    class TrampolinePackage;

    void commonInit();
    void makeNonBlocking();
    void noteWhetherLocal();
    static void ignoreBrokenPipes();
    // Sends queued bytes until the kernel stops taking them.
    bool flushWriteBuffer();
    // Changes the mask by the given bits under mLock; tells the muxer afterwards when it changed.
    void changeCallbacks(int add, int remove);
    // Shuts down and closes the descriptor (nothing when there is none) and sets it to -1.
    void closeDescriptor();

    // Muxer thread only: one handler per event the muxer finds.
    void handleReadable();
    void handleWritable();
    void handleCloseRequest();
    void handleConnectionComplete();
    void handleError();
    void acceptPendingConnections();
    void readAvailableBytes();
    void dispatchOnRunLoop(Event event, int intArg = -1, bool boolArg = false);
    // Run-loop thread: delivers one event to the delegate.
    void deliver(Event event, int intArg, bool boolArg);

    ISocketEvents* mEventDelegate;
    int mFD = -1;
    bool mConnected = false;
    std::string mAddress;
    uint16_t mPort = 0;
    bool mIsLocal = false;
    // Weak: a pending event holds the socket and the loop holds the event, so a strong reference
    // would keep a loop that nobody runs any more, its events and their sockets alive for good. A
    // loop lives while its thread does (or while its owner keeps it).
    std::weak_ptr<tn::RunLoop> mRunLoop;
    // Recursive. Guards the descriptor (every system call on it runs under the lock, so a close can
    // never race a send into a reused descriptor number), mConnected, both buffers and the mask. Never
    // held while telling the muxer: the muxer's lock comes first.
    tn::PlainRecursiveMutex mLock;
    SocketData mReadBuffer TN_GUARDED_BY(mLock);
    SocketData mWriteBuffer TN_GUARDED_BY(mLock);
    int mCallbacks TN_GUARDED_BY(mLock) = 0;
    // Counts descriptors, so the muxer can tell a new descriptor from the one it waited on even when
    // the number is reused.
    uint64_t mGeneration = 0;
    size_t mWriteQueueLimit TN_GUARDED_BY(mLock) = kDefaultWriteQueueLimit;
    // Reading stopped at the high-water mark until the owner takes the bytes.
    bool mReadPaused TN_GUARDED_BY(mLock) = false;
    // Guarded by the muxer's lock: whether the pool holds this socket.
    bool mInMuxerPool = false;
};

} // namespace Networking
