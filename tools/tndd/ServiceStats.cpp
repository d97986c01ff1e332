// SPDX-License-Identifier: MIT
// A minimal blocking client of the service protocol: identify, ask for the statistics, print them.
#include "tools/tndd/ServiceStats.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <TenvarDevice/Protocol.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnCoderInternal.h"
#include "tools/ServiceVocabulary.h"
#include "tools/tndd/Frames.h"

namespace tn::service {

using Networking::Protocol;

namespace {

constexpr int kTimeoutMilliseconds = 5000;
// Size of the whole identity payload; the highest byte identityPayload() writes is at 1043, well
// inside it.
constexpr size_t kIdentitySize = 2056;
constexpr uint32_t kRoleClient = 1;

// Loops because send may take only part of the buffer: if 1000 of 2056 bytes go out, the next call
// starts at offset 1000. An empty vector counts as sent.
bool sendAll(int fd, const std::vector<std::byte>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the process before the caller could print its message.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The vector starts zero-filled, so whatever is not set here goes out as zero.
std::vector<std::byte> identityPayload() {
    std::vector<std::byte> payload(kIdentitySize);
    const uint32_t pid = static_cast<uint32_t>(getpid());
    // Both numbers are laid out low byte first whatever the host's byte order: a pid of 0x1234
    // gives 0x34 at offset 4 and 0x12 at offset 5.
    for (int i = 0; i < 4; ++i) {
        payload[i] = static_cast<std::byte>((kRoleClient >> (8 * i)) & 0xFF);
        payload[4 + i] = static_cast<std::byte>((pid >> (8 * i)) & 0xFF);
    }
    const char name[] = "tndd --stats";
    // Copies the 12 characters without their terminator; the zero already at offset 1044 ends the
    // string.
    memcpy(payload.data() + 1032, name, sizeof name - 1);
    return payload;
}

} // namespace

int printServiceStats(const std::string& address, uint16_t port, bool json) {
    const std::string where = address + ":" + std::to_string(port);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The tests run in this order so that connect only sees a valid descriptor and a parsed
    // address. inet_pton takes numeric IPv4 only, so a host name such as "localhost" ends in the
    // same message.
    if (fd < 0 || inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        fprintf(stderr, "tndd: cannot reach the device service at %s - is tndd running?\n", where.c_str());
        if (fd >= 0)
            close(fd);
        return 1;
    }
    const uint32_t pid = static_cast<uint32_t>(getpid());
    // The two output forms differ only in the command name sent; the service does the formatting.
    auto name = Retained<TnStringRef>::adopt(
        TnStringCreateWithCString(json ? kCommandServiceStatsJson : kCommandServiceStats));
    auto command = Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(name.get()));
    auto encoded = Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(command.get()));
    const auto* bytes = reinterpret_cast<const std::byte*>(TnDataGetBytes(encoded.get()));
    // A view into the bytes of encoded, which therefore has to stay alive until the command has
    // been sent.
    const std::span<const std::byte> commandPayload(bytes, TnDataGetLength(encoded.get()));
    const std::vector<std::byte> identity = identityPayload();
    // Identity first, then registration, then the command; the || chain stops at the first frame
    // that cannot be sent.
    if (!sendAll(fd, encodeFrame(Protocol::kProtocolTypeAck, Protocol::kProtocolNotificationNone, pid,
                                 identity)) ||
        !sendAll(fd, encodeFrame(Protocol::kProtocolTypeRegister, Protocol::kProtocolNotificationResponse,
                                 pid, {})) ||
        !sendAll(fd, encodeFrame(Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand, pid,
                                 commandPayload))) {
        fprintf(stderr, "tndd: the device service at %s closed the connection\n", where.c_str());
        close(fd);
        return 1;
    }

    // Kept across reads, since a TCP read may end in the middle of a frame or carry several.
    Networking::SocketData input;
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        // Zero is a timeout and a negative value an error; both leave the loop for the message at
        // the end, as does a connection the service closes.
        if (poll(&waiting, 1, kTimeoutMilliseconds) <= 0)
            break;
        std::byte chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        input.appendData(chunk, static_cast<size_t>(n));
        // Takes out every frame that is ready before waiting again; otherwise a reply already
        // received could sit in input while poll waits for more data.
        while (std::unique_ptr<Protocol> frame = Protocol::Create(input)) {
            // Other traffic may arrive before the answer; continue moves on to the next buffered
            // frame.
            if (frame->type() != Protocol::kProtocolTypePost ||
                frame->notification() != Protocol::kProtocolNotificationResponse)
                continue;
            const std::span<const std::byte> payload = frame->payload();
            auto data = Retained<TnDataRef>::adopt(TnDataCreateWithBytes(
                reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size())));
            auto object = Retained<TnTypeRef>::adopt(tn::copyDecodedObjectFromPeerData(data.get()));
            // response is a plain reference that object keeps alive, so message must be used
            // before this block ends.
            auto response = tn::dynamicCast<TnDeviceCommandResponseRef>(object.get());
            if (!response)
                continue;
            const char* message = TnStringGetCString(TnDeviceCommandResponseGetMessage(response));
            const long long code = static_cast<long long>(TnDeviceCommandResponseGetCode(response));
            // Both outcomes below return, so the close after the loop is not reached a second
            // time.
            close(fd);
            // A refusal goes to standard error, which leaves standard output empty for scripts
            // that parse it.
            if (code != 0) {
                // A service older than this program does not know the JSON form.
                fprintf(stderr, "tndd: the device service at %s refused the statistics (%lld): %s\n",
                        where.c_str(), code, message ? message : "");
                return 1;
            }
            printf("%s\n", message ? message : "");
            return 0;
        }
    }
    fprintf(stderr, "tndd: the device service at %s did not answer within 5 s\n", where.c_str());
    close(fd);
    return 1;
}

} // namespace tn::service
