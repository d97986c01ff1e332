// SPDX-License-Identifier: MIT
// tn-bench-pingpong: the baseline of a command's round trip. The same byte counts travel client ->
// forwarder -> echo server -> forwarder -> client over loopback TCP, with no framing, decoding or
// routing, so the ratio against the library shows what those cost.
//   tn-bench-pingpong echo    --request N --response M
//   tn-bench-pingpong forward --target PORT
//   tn-bench-pingpong client  --port PORT --request N --response M [--count 10000] [--warmup 500] [--prefix
//   tcp]
// The servers print "listening on 127.0.0.1:PORT" first and serve until they are signalled.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "Shared/TnSystemCall.h"
#include "bench/BenchSupport.h"

namespace {

using namespace tn::bench;

constexpr const char* kProgram = "tn-bench-pingpong";

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Turns off Nagle's algorithm, which could hold back a small write until earlier data is
// acknowledged and so add waiting time to the round trip.
void noDelay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Binds to port 0 so that the kernel picks a free port, then reads the choice back with
// getsockname. The flush matters when the output is a pipe, where the line would otherwise stay in
// the buffer while the server runs.
int listenOnLoopback() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0)
        fail(kProgram, "cannot listen: " + std::string(strerror(errno)));
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    printf("%s: listening on 127.0.0.1:%u\n", kProgram, ntohs(address.sin_port));
    fflush(stdout);
    return fd;
}

// Returns a blocking socket. The client keeps it that way; the forwarder switches it to
// non-blocking after connecting.
int connectTo(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail(kProgram, "cannot connect to port " + std::to_string(port) + ": " + strerror(errno));
    noDelay(fd);
    return fd;
}

// TCP keeps no message boundaries, so one recv may return only part of the count. False means the
// other end closed or an error occurred. The buffer must hold at least count bytes.
bool readExactly(int fd, std::vector<char>& buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n =
            tn::retryOnInterrupt([&] { return recv(fd, buffer.data() + done, count - done, 0); });
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The counterpart for sending, which continues after partial writes. MSG_NOSIGNAL turns a closed
// connection into an error return instead of a SIGPIPE that would end the process.
bool writeAll(int fd, const std::vector<char>& buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n =
            tn::retryOnInterrupt([&] { return send(fd, buffer.data() + done, count - done, MSG_NOSIGNAL); });
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads requests of N bytes and answers each with M bytes, one thread per connection.
int echo(size_t request, size_t response) {
    const int listener = listenOnLoopback();
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        noDelay(fd);
        // The captures are copies because the detached thread outlives this pass of the loop. It
        // ends when the client closes or a transfer fails, and closes its own socket.
        std::thread([fd, request, response] {
            std::vector<char> in(request), out(response, 'r');
            while (readExactly(fd, in, request) && writeAll(fd, out, response)) {
            }
            close(fd);
        }).detach();
    }
}

// One epoll loop, non-blocking throughout, as the device service is: every accepted connection gets
// its own connection to the target and bytes are copied both ways as they come.
int forward(uint16_t target) {
    const int listener = listenOnLoopback();
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event listenEvent{EPOLLIN, {.fd = listener}};
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &listenEvent);
    // Both sockets of a pair have an entry, each naming the other as peer. Accepting adds the two
    // together and drop removes them together.
    struct Side {
        int peer;
        std::vector<char> pending; // bytes for this side that its socket did not take yet
    };
    std::unordered_map<int, Side> sides;
    // Ends both directions at once. The peer is copied first because erasing the entry invalidates
    // the iterator. Closing the descriptors also takes them out of the epoll set.
    auto drop = [&](int fd) {
        auto it = sides.find(fd);
        if (it == sides.end())
            return;
        const int peer = it->second.peer;
        close(fd);
        close(peer);
        sides.erase(fd);
        sides.erase(peer);
    };
    // Tries the socket directly and queues only what it did not take: if 600 of 1,000 bytes go
    // out, 400 are queued and EPOLLOUT is requested. While older bytes are pending, new ones go
    // behind them, since sending them directly would break the order of the stream.
    auto deliver = [&](int to, const char* bytes, size_t count) {
        Side& side = sides[to];
        if (side.pending.empty()) {
            const ssize_t n = send(to, bytes, count, MSG_NOSIGNAL);
            const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
            if (sent == count)
                return;
            bytes += sent;
            count -= sent;
            epoll_event event{EPOLLIN | EPOLLOUT, {.fd = to}};
            epoll_ctl(epoll, EPOLL_CTL_MOD, to, &event);
        }
        side.pending.insert(side.pending.end(), bytes, bytes + count);
    };
    std::vector<char> chunk(64 * 1024);
    epoll_event events[64];
    for (;;) {
        // If the wait fails, for instance when interrupted, count is -1 and the loop below does
        // nothing before waiting again.
        const int count = epoll_wait(epoll, events, 64, -1);
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                const int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (client < 0)
                    continue;
                noDelay(client);
                // The connect itself blocks, then the socket becomes non-blocking like the
                // accepted one, so a slow receiver can't stall the other connections.
                const int server = connectTo(target);
                fcntl(server, F_SETFL, O_NONBLOCK);
                sides[client] = {server, {}};
                sides[server] = {client, {}};
                for (int side : {client, server}) {
                    epoll_event event{EPOLLIN, {.fd = side}};
                    epoll_ctl(epoll, EPOLL_CTL_ADD, side, &event);
                }
                continue;
            }
            // An earlier event of the same batch may have dropped this pair. Without the check,
            // sides[fd] would create an empty entry.
            if (!sides.count(fd))
                continue;
            if (events[i].events & EPOLLOUT) {
                Side& side = sides[fd];
                const ssize_t n = send(fd, side.pending.data(), side.pending.size(), MSG_NOSIGNAL);
                if (n > 0)
                    side.pending.erase(side.pending.begin(), side.pending.begin() + n);
                // This epoll use is level-triggered: with nothing left to send, a writable socket
                // would wake the loop constantly, so the interest goes back to input only.
                if (side.pending.empty()) {
                    epoll_event event{EPOLLIN, {.fd = fd}};
                    epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
                }
            }
            // Hang-ups and errors go through recv as well. It first returns data still waiting,
            // then the 0 or the error that leads to the drop.
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                for (;;) {
                    const ssize_t n =
                        tn::retryOnInterrupt([&] { return recv(fd, chunk.data(), chunk.size(), 0); });
                    if (n > 0) {
                        deliver(sides[fd].peer, chunk.data(), static_cast<size_t>(n));
                        // A chunk that was not filled suggests the socket is empty, which saves a
                        // recv that would only report EAGAIN. If more has arrived meanwhile, the
                        // next epoll_wait reports it. A full 65,536 bytes means reading on.
                        if (static_cast<size_t>(n) < chunk.size())
                            break;
                        continue;
                    }
                    // Zero is tested before errno because an orderly close does not set it. EAGAIN
                    // only means there is nothing more to read for now.
                    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                        drop(fd);
                    break;
                }
            }
        }
    }
}

// The result keys: PREFIX_rtt_p50_us and so on.
std::string s_prefix = "tcp";

// Keeps one request in flight at a time, so each sample is a full round trip without queueing
// behind another. Both sizes must match those given to the echo server, or the two ends wait for
// each other.
int client(uint16_t port, size_t request, size_t response, long count, long warmup) {
    const int fd = connectTo(port);
    std::vector<char> out(request, 'q'), in(response);
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    // Negative passes are the warmup: with 500 and 10,000 there are 10,500 exchanges, and only
    // those from i = 0 on are recorded. The space reserved above keeps the vector from growing
    // between them.
    for (long i = -warmup; i < count; ++i) {
        const double start = monotonicSeconds();
        if (!writeAll(fd, out, request) || !readExactly(fd, in, response))
            fail(kProgram, "the relay dropped the connection");
        if (i >= 0)
            samples.push_back((monotonicSeconds() - start) * 1e6);
    }
    close(fd);
    latencyResults(s_prefix + "_rtt", samples);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const size_t request = static_cast<size_t>(optionInt(argc, argv, "--request", 512));
    const size_t response = static_cast<size_t>(optionInt(argc, argv, "--response", 512));
    // With a count of 0 the read and write loops would return success at once without touching the
    // socket. The check comes before the mode is chosen, so it covers forward too, which uses
    // neither count.
    if (request == 0 || response == 0)
        fail(kProgram, "byte counts must be above 0");
    if (mode == "echo") {
        // SIGALRM ends the process by default, so a server that nobody stops goes away after its
        // lifetime, 300 seconds unless given.
        alarm(static_cast<unsigned>(optionInt(argc, argv, "--lifetime", 300)));
        return echo(request, response);
    }
    if (mode == "forward") {
        alarm(static_cast<unsigned>(optionInt(argc, argv, "--lifetime", 300)));
        return forward(static_cast<uint16_t>(optionInt(argc, argv, "--target", 0)));
    }
    if (mode == "client") {
        // Limits the whole run, so a relay that stops answering can't leave the client blocked in
        // recv forever.
        alarm(300);
        s_prefix = option(argc, argv, "--prefix", s_prefix);
        return client(static_cast<uint16_t>(optionInt(argc, argv, "--port", 0)), request, response,
                      optionInt(argc, argv, "--count", 10000), optionInt(argc, argv, "--warmup", 500));
    }
    fail(kProgram, "usage: tn-bench-pingpong echo|forward|client [options]");
}
