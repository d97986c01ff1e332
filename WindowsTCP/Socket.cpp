// SPDX-License-Identifier: MIT
// Socket: connection set-up, queued writes, the muxer's callouts and their delivery on the run loop.
#include "TenvarDevice/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <TenvarDevice/Muxer.h>
#include <TenvarDevice/ThreadLock.h>
#include <TenvarDevice/TnRuntime.h>
#include "Shared/AutoreleasePool.h"
#include "Shared/TnAssert.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnSystemCall.h"

namespace Networking {

namespace {

constexpr const char* kSourceName = "WindowsTCP/Socket";
// The value of a socket without a descriptor.
constexpr int INVALID_SOCKET = -1;
// Reads take the kernel's bytes in chunks of this size.
constexpr size_t kReadChunkSize = 15360;
// Chunks read per readiness event before the other sockets get their turn (the wait is
// level-triggered, so the rest is read on the next pass).
constexpr int kReadChunksPerEvent = 64;
// Connections accepted per readiness event, for the same reason.
constexpr int kAcceptsPerEvent = 64;
constexpr int kListenBacklog = 128;

int newDescriptor() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

bool isWouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

void ISocketEvents::socketConnected(Socket*, bool) {}
void ISocketEvents::socketDisconnected(Socket*) {}
void ISocketEvents::socketDataAvailable(Socket*) {}
void ISocketEvents::socketAccepted(Socket*, Socket*) {}
Socket* ISocketEvents::socketCreateNewClientSocket(Socket*, int) {
    return nullptr;
}

// One pending event on its way to the run loop; it keeps the socket alive until it is delivered or
// dropped. An accepted descriptor that never reaches the owner is closed here.
class Socket::TrampolinePackage : public RefCountable {
  public:
    TrampolinePackage(Socket* socket, Event event, int intArg, bool boolArg)
        : mSocket(Ref<Socket>::retain(socket)), mEvent(event), mIntArg(intArg), mBoolArg(boolArg) {}
    ~TrampolinePackage() override {
        if (mEvent == Event::Accept && !mDelivered && mIntArg >= 0)
            close(mIntArg);
    }

    static void* retainPackage(void* info) {
        static_cast<TrampolinePackage*>(info)->retain();
        return info;
    }
    static void releasePackage(void* info) { static_cast<TrampolinePackage*>(info)->release(); }
    static void fire(tn::RunLoopTimer&, void* info) {
        auto* package = static_cast<TrampolinePackage*>(info);
        package->mDelivered = true;
        package->mSocket->deliver(package->mEvent, package->mIntArg, package->mBoolArg);
    }

  private:
    Ref<Socket> mSocket;
    Event mEvent;
    int mIntArg;
    bool mBoolArg;
    bool mDelivered = false;
};

Socket::Socket(std::shared_ptr<tn::RunLoop> runLoop)
    : Socket(std::move(runLoop), static_cast<ISocketEvents*>(nullptr)) {}

Socket::Socket(std::shared_ptr<tn::RunLoop> runLoop, ISocketEvents* delegate)
    : mEventDelegate(delegate ? delegate : this), mFD(newDescriptor()), mRunLoop(runLoop) {
    TN_ASSERT(kSourceName, runLoop != nullptr);
    commonInit();
}

Socket::Socket(std::shared_ptr<tn::RunLoop> runLoop, int descriptor)
    : mEventDelegate(this), mFD(descriptor), mRunLoop(runLoop) {
    TN_ASSERT(kSourceName, runLoop != nullptr);
    commonInit();
    if (mFD == INVALID_SOCKET)
        return;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(mFD, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        TN_LOG_ERROR("getsockname failed with err %d\n", errno);
    } else {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        mAddress = text;
        mPort = ntohs(local.sin_port);
    }
    noteWhetherLocal();
}

void Socket::startAccepted() {
    enableCallbacks(kSocketCallbackRead | kSocketCallbackConnected);
}

void Socket::commonInit() {
    mLock.initialize();
    // Running out of descriptors is run-time trouble, not a programming error: the socket stays
    // without one and every connection attempt fails.
    if (mFD == INVALID_SOCKET) {
        TN_LOG_ERROR("Socket::Socket socket err %d\n", errno);
        return;
    }
    ++mGeneration;
    // Accepted descriptors may come from elsewhere; every descriptor of ours is close-on-exec and
    // non-blocking. There is no SO_NOSIGPIPE here: every send passes MSG_NOSIGNAL instead.
    (void)fcntl(mFD, F_SETFD, FD_CLOEXEC); // cannot fail on a valid descriptor
    makeNonBlocking();
}

Socket::~Socket() {
    TN_LOG_DEBUG("Socket::~Socket <%p>\n", static_cast<void*>(this));
    Muxer::instance().checkSocketLeftPool(this);
    closeDescriptor();
    mLock.destroy();
}

void Socket::makeNonBlocking() {
    const int flags = fcntl(mFD, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        (void)fcntl(mFD, F_SETFL, flags | O_NONBLOCK); // cannot fail on a valid descriptor
}

void Socket::ignoreBrokenPipes() {
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        struct sigaction action {};
        if (sigaction(SIGPIPE, nullptr, &action) != 0)
            return;
        action.sa_handler = SIG_IGN;
        (void)sigaction(SIGPIPE, &action, nullptr); // only fails for invalid signals
    });
}

void Socket::noteWhetherLocal() {
    mIsLocal = false;
    if (mAddress.empty())
        return;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return;
    for (ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                  sizeof text);
        if (mAddress == text) {
            mIsLocal = true;
            break;
        }
    }
    freeifaddrs(interfaces);
}

bool Socket::connect(const char* address, uint16_t port) {
    TN_ASSERT(kSourceName, address);
    TN_ASSERT(kSourceName, port > 0);
    mAddress = address;
    mPort = port;
    TN_LOG_INFO("[Socket] connecting to %s:%d\n", address, port);
    noteWhetherLocal();
    ignoreBrokenPipes();

    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &remote.sin_addr) != 1) {
        TN_LOG_ERROR("Socket::connect err: %d\n", EINVAL);
        return false;
    }
    int result;
    int error = 0;
    {
        tn::MutexHolder hold(mLock);
        if (mFD == INVALID_SOCKET) {
            TN_LOG_ERROR("Socket::connect err: %d\n", EBADF);
            return false;
        }
        makeNonBlocking();
        // Not retried on EINTR: an interrupted connect goes on in the background, like EINPROGRESS.
        result = ::connect(mFD, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
        error = errno;
    }
    if (result == 0) {
        enableCallbacks(kSocketCallbackRead | kSocketCallbackConnected);
        return true;
    }
    if (error == EINPROGRESS || error == EINTR) {
        enableCallbacks(kSocketCallbackWrite);
        return true;
    }
    TN_LOG_ERROR("Socket::connect err: %d\n", error);
    return false;
}

bool Socket::serve(const char* address, uint16_t port) {
    mAddress = address ? address : "";
    mPort = port;
    TN_LOG_INFO("[Socket] serving on %s:%d\n", address ? address : "(null)", port);
    noteWhetherLocal();

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (address && inet_pton(AF_INET, address, &local.sin_addr) != 1) {
        TN_LOG_ERROR("Socket::bind err %d\n", EINVAL);
        return false;
    }
    {
        tn::MutexHolder hold(mLock);
        if (mFD == INVALID_SOCKET) {
            TN_LOG_ERROR("Socket::bind err %d\n", EBADF);
            return false;
        }
        const int reuse = 1;
        if (setsockopt(mFD, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
            TN_LOG_ERROR("Socket::serve SO_REUSEADDR err %d\n", errno);
        if (bind(mFD, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            TN_LOG_ERROR("Socket::bind err %d\n", errno);
            return false;
        }
        if (listen(mFD, kListenBacklog) != 0) {
            TN_LOG_ERROR("Socket::listen err %d\n", errno);
            return false;
        }
        // Port 0 asks the system for a free port; the one it chose is what the socket serves on.
        socklen_t length = sizeof local;
        if (getsockname(mFD, reinterpret_cast<sockaddr*>(&local), &length) == 0)
            mPort = ntohs(local.sin_port);
    }
    ignoreBrokenPipes();
    enableCallbacks(kSocketCallbackAccept);
    return true;
}

bool Socket::reconnect() {
    {
        tn::MutexHolder hold(mLock);
        mReadBuffer.clear();
        mWriteBuffer.clear();
        mReadPaused = false;
    }
    enableCallbacks(0);
    {
        tn::MutexHolder hold(mLock);
        closeDescriptor();
        // The new descriptor is not connected whatever the old one was: its completion is reported.
        mConnected = false;
        mFD = newDescriptor();
        if (mFD == INVALID_SOCKET) {
            TN_LOG_ERROR("Socket::reconnect socket err %d\n", errno);
            return false;
        }
        ++mGeneration;
    }
    const std::string address = mAddress;
    return connect(address.c_str(), mPort);
}

void Socket::disconnect() {
    {
        tn::MutexHolder hold(mLock);
        if (!mConnected)
            return;
        mConnected = false;
        mCallbacks = kSocketCallbackDisconnect;
    }
    Muxer::instance().callbacksUpdated(this);
}

void Socket::forceDisconnect() {
    {
        tn::MutexHolder hold(mLock);
        // A connection still being made is closed too, or its completion would be reported later.
        if (mFD == INVALID_SOCKET || (!mConnected && mCallbacks == 0))
            return;
        mCallbacks = 0;
        mConnected = false;
        closeDescriptor();
    }
    Muxer::instance().callbacksUpdated(this);
}

bool Socket::write(const void* bytes, size_t count) {
    const std::span<const std::byte> piece(static_cast<const std::byte*>(bytes), bytes ? count : 0);
    return write(std::span(&piece, 1));
}

bool Socket::write(std::span<const std::span<const std::byte>> pieces) {
    size_t total = 0;
    for (const auto& piece : pieces)
        total += piece.size();
    bool overLimit = false;
    size_t queued = 0;
    {
        tn::MutexHolder hold(mLock);
        queued = mWriteBuffer.length();
        if (total > mWriteQueueLimit || queued > mWriteQueueLimit - total) {
            overLimit = true;
        } else if (total > 0) {
            // Grown once and filled under the lock, so the pieces form one run in the queue.
            if (!mWriteBuffer.accommodateBufferLength(queued + total))
                return false;
            size_t offset = queued;
            for (const auto& piece : pieces) {
                if (!piece.empty())
                    memcpy(const_cast<std::byte*>(mWriteBuffer.readOnlyBytes()) + offset, piece.data(),
                           piece.size());
                offset += piece.size();
            }
        }
    }
    if (overLimit) {
        TN_LOG_ERROR(
            "Socket::write - %zu bytes already queued for %s:%d, the peer is not reading; dropping the "
            "connection\n",
            queued, mAddress.c_str(), mPort);
        disconnect();
        return false;
    }
    return flushWriteBuffer();
}

bool Socket::flushWriteBuffer() {
    bool wouldBlock = false;
    int error = 0;
    {
        tn::MutexHolder hold(mLock);
        // Bytes written before the connection completes wait for it.
        if (!mConnected || mFD == INVALID_SOCKET)
            return true;
        while (mWriteBuffer.length() > 0) {
            const int fd = mFD;
            const auto* bytes = mWriteBuffer.readOnlyBytes();
            const size_t length = mWriteBuffer.length();
            const ssize_t sent = tn::retryOnInterrupt([&] { return send(fd, bytes, length, MSG_NOSIGNAL); });
            if (sent > 0) {
                mWriteBuffer.removeFirstBytes(static_cast<size_t>(sent));
                continue;
            }
            error = sent < 0 ? errno : EPIPE;
            if (isWouldBlock(error)) {
                wouldBlock = true;
                error = 0;
                if (mCallbacks & kSocketCallbackWrite)
                    return true;
                mCallbacks |= kSocketCallbackWrite;
            }
            break;
        }
    }
    if (wouldBlock) {
        Muxer::instance().callbacksUpdated(this);
        return true;
    }
    if (error != 0) {
        TN_LOG_ERROR("Socket::flushWriteBuffer send err %d\n", error);
        disconnect();
        return false;
    }
    return true;
}

void Socket::peekAll(SocketData& destination) {
    tn::MutexHolder hold(mLock);
    destination.appendData(mReadBuffer);
}

void Socket::readAll(SocketData& destination) {
    {
        tn::MutexHolder hold(mLock);
        // An empty destination takes the buffer itself and hands its own block to the socket for the
        // next reads: the bytes are not copied, and a block that grew for a large frame is used again.
        if (destination.length() == 0) {
            destination.swap(mReadBuffer);
        } else if (!destination.appendData(mReadBuffer)) {
            return;
        }
        mReadBuffer.clear();
        if (!mReadPaused)
            return;
        mReadPaused = false;
        if (!mConnected || mFD == INVALID_SOCKET)
            return;
        mCallbacks |= kSocketCallbackRead;
    }
    Muxer::instance().callbacksUpdated(this);
}

size_t Socket::bufferedBytes() {
    tn::MutexHolder hold(mLock);
    return mReadBuffer.length();
}

bool Socket::isConnected() {
    tn::MutexHolder hold(mLock);
    return mConnected;
}

int Socket::descriptor() {
    tn::MutexHolder hold(mLock);
    return mFD;
}

int Socket::callbacks() {
    tn::MutexHolder hold(mLock);
    return mCallbacks;
}

void Socket::setWriteQueueLimit(size_t limit) {
    tn::MutexHolder hold(mLock);
    mWriteQueueLimit = limit;
}

void Socket::enableCallbacks(int mask) {
    {
        tn::MutexHolder hold(mLock);
        mCallbacks = mask;
    }
    Muxer::instance().callbacksUpdated(this);
}

void Socket::changeCallbacks(int add, int remove) {
    {
        tn::MutexHolder hold(mLock);
        const int mask = (mCallbacks | add) & ~remove;
        if (mask == mCallbacks)
            return;
        mCallbacks = mask;
    }
    Muxer::instance().callbacksUpdated(this);
}

void Socket::closeDescriptor() {
    if (mFD == INVALID_SOCKET)
        return;
    shutdown(mFD, SHUT_RDWR);
    close(mFD);
    mFD = INVALID_SOCKET;
}

// The muxer found bytes (or the end of the stream) to read. A connection whose completion has not
// been reported yet is reported first; its bytes are read on the next wait.
void Socket::handleReadable() {
    bool wasConnected;
    {
        tn::MutexHolder hold(mLock);
        wasConnected = mConnected;
        mConnected = true;
        mCallbacks &= ~kSocketCallbackConnected;
    }
    if (wasConnected) {
        readAvailableBytes();
        return;
    }
    dispatchOnRunLoop(Event::Connected, -1, true);
    flushWriteBuffer();
}

// Room to write: queued bytes go out, or a connection attempt has ended (its error tells how).
void Socket::handleWritable() {
    bool wasConnected;
    int socketError = 0;
    {
        tn::MutexHolder hold(mLock);
        wasConnected = mConnected;
        if (!wasConnected) {
            socklen_t length = sizeof socketError;
            if (getsockopt(mFD, SOL_SOCKET, SO_ERROR, &socketError, &length) != 0)
                socketError = errno;
        }
    }
    if (wasConnected) {
        changeCallbacks(0, kSocketCallbackWrite);
        flushWriteBuffer();
        return;
    }
    if (socketError == 0) {
        {
            tn::MutexHolder hold(mLock);
            mConnected = true;
            mCallbacks = (mCallbacks & ~kSocketCallbackWrite) | kSocketCallbackRead;
        }
        Muxer::instance().callbacksUpdated(this);
        dispatchOnRunLoop(Event::Connected, -1, true);
        flushWriteBuffer();
        return;
    }
    TN_LOG_ERROR("Socket not connected, sock error %d, last unix error: %d\n", socketError, errno);
    {
        tn::MutexHolder hold(mLock);
        closeDescriptor();
        mCallbacks = 0;
    }
    Muxer::instance().callbacksUpdated(this);
    dispatchOnRunLoop(Event::Connected, -1, false);
}

// The owner asked to close (disconnect()): served before the muxer's next wait.
void Socket::handleCloseRequest() {
    {
        tn::MutexHolder hold(mLock);
        closeDescriptor();
        mCallbacks = 0;
        mConnected = false;
    }
    Muxer::instance().callbacksUpdated(this);
    dispatchOnRunLoop(Event::Disconnected);
}

// An accepted connection is complete from the start: reported before the muxer's next wait.
void Socket::handleConnectionComplete() {
    {
        tn::MutexHolder hold(mLock);
        TN_ASSERT(kSourceName, !mConnected);
        mCallbacks &= ~kSocketCallbackConnected;
        mConnected = true;
    }
    dispatchOnRunLoop(Event::Connected, -1, true);
    flushWriteBuffer();
}

// The descriptor is in an error state: a connection breaks, an attempt fails.
void Socket::handleError() {
    bool wasConnected;
    {
        tn::MutexHolder hold(mLock);
        wasConnected = mConnected;
        closeDescriptor();
        mCallbacks = 0;
        mConnected = false;
    }
    Muxer::instance().callbacksUpdated(this);
    if (wasConnected)
        dispatchOnRunLoop(Event::Disconnected);
    else
        dispatchOnRunLoop(Event::Connected, -1, false);
}

void Socket::readAvailableBytes() {
    bool anyBytes = false;
    bool open = false;
    int error = 0;
    bool paused = false;
    for (int chunks = 0; chunks < kReadChunksPerEvent; ++chunks) {
        tn::MutexHolder hold(mLock);
        if (mFD == INVALID_SOCKET)
            break;
        // The owner is not taking the bytes: stop reading until it does, so the kernel's flow control
        // holds the peer back instead of this buffer growing without bound.
        if (mReadBuffer.length() >= kReadBufferHighWater) {
            mReadPaused = true;
            mCallbacks &= ~kSocketCallbackRead;
            paused = true;
            open = true;
            break;
        }
        // Received straight into the buffer's block: room for one chunk first (nothing is taken from
        // the kernel that could not be kept), then the length cut back to what arrived.
        const size_t held = mReadBuffer.length();
        if (!mReadBuffer.accommodateBufferLength(held + kReadChunkSize)) {
            error = ENOMEM;
            break;
        }
        const int fd = mFD;
        auto* room = mReadBuffer.writableBytes() + held;
        const ssize_t received = tn::retryOnInterrupt([&] { return recv(fd, room, kReadChunkSize, 0); });
        (void)mReadBuffer.accommodateBufferLength(held + (received > 0 ? static_cast<size_t>(received) : 0));
        if (received > 0) {
            anyBytes = true;
            // A short read took everything there was, and a full round of chunks leaves the rest for
            // the next pass so that one busy peer cannot starve the others. The wait is
            // level-triggered: bytes (or the end of the stream) that arrive later wake it again.
            if (static_cast<size_t>(received) < kReadChunkSize || chunks + 1 == kReadChunksPerEvent) {
                open = true;
                break;
            }
            continue;
        }
        if (received < 0 && isWouldBlock(errno))
            open = true;
        else if (received < 0)
            error = errno;
        break;
    }
    if (paused)
        Muxer::instance().callbacksUpdated(this);
    else if (open)
        changeCallbacks(kSocketCallbackRead, 0);
    if (error != 0)
        TN_LOG_ERROR("Socket::readAvailableBytes recv err %d\n", error);
    if (anyBytes)
        dispatchOnRunLoop(Event::DataAvailable);
    if (!open)
        disconnect();
}

void Socket::acceptPendingConnections() {
    // One descriptor held in reserve (muxer thread only). Out of descriptors, a pending connection
    // would keep the listener ready and the level-triggered wait would spin; the reserve lets the
    // muxer take the connection and close it instead, so the client hears a refusal at once.
    static int s_reserve = -1;
    if (s_reserve < 0)
        s_reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int accepted = 0; accepted < kAcceptsPerEvent; ++accepted) {
        int descriptor;
        int error;
        {
            tn::MutexHolder hold(mLock);
            if (mFD == INVALID_SOCKET)
                return;
            descriptor = tn::retryOnInterrupt(
                [&] { return accept4(mFD, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); });
            error = errno;
            if (descriptor < 0 && (error == EMFILE || error == ENFILE) && s_reserve >= 0) {
                close(s_reserve);
                const int shed = accept4(mFD, nullptr, nullptr, SOCK_CLOEXEC);
                if (shed >= 0)
                    close(shed);
                s_reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
        }
        if (descriptor < 0) {
            if (!isWouldBlock(error) && error != ECONNABORTED)
                TN_LOG_ERROR("Socket::acceptPendingConnections accept err %d\n", error);
            return;
        }
        dispatchOnRunLoop(Event::Accept, descriptor);
    }
}

void Socket::dispatchOnRunLoop(Event event, int intArg, bool boolArg) {
    // Nobody can run a loop that is gone: the event goes nowhere (an accepted descriptor is closed).
    const std::shared_ptr<tn::RunLoop> loop = mRunLoop.lock();
    auto* package = new TrampolinePackage(this, event, intArg, boolArg);
    if (!loop) {
        package->release();
        return;
    }
    const tn::RunLoopContext context{package, &TrampolinePackage::retainPackage,
                                     &TrampolinePackage::releasePackage};
    // The timer holds the package from here on; when it has fired (or its loop is gone) the package,
    // and with it the socket reference, goes.
    auto timer = tn::RunLoopTimer::create(0, 0, &TrampolinePackage::fire, context);
    package->release();
    loop->addTimer(timer, tn::kRunLoopCommonModes);
}

void Socket::deliver(Event event, int intArg, bool boolArg) {
    TN_ASSERT(kSourceName, mEventDelegate);
    tn::AutoreleasePool pool;
    switch (event) {
    case Event::Connected:
        TN_LOG_INFO("[Socket] connected: %d", boolArg ? 1 : 0);
        mEventDelegate->socketConnected(this, boolArg);
        break;
    case Event::Disconnected:
        TN_LOG_INFO("[Socket] disconnected");
        mEventDelegate->socketDisconnected(this);
        break;
    case Event::DataAvailable:
        mEventDelegate->socketDataAvailable(this);
        break;
    case Event::Accept:
        if (Socket* accepted = mEventDelegate->socketCreateNewClientSocket(this, intArg)) {
            // Started only now that it is fully built: the muxer thread calls into it from here on.
            accepted->startAccepted();
            mEventDelegate->socketAccepted(this, accepted);
            accepted->release();
        } else {
            // Nobody took the connection: it is closed rather than leaked.
            close(intArg);
        }
        break;
    }
}

} // namespace Networking
