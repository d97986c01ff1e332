// SPDX-License-Identifier: MIT
// The device service's connection input: bytes cut into frames and routed by the broker, as they
// would arrive on three connections of three principals at once (root, another local user, a remote
// host). Nothing may crash, hang or leak, and the budget gives back all it charged.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <TenvarDevice/Protocol.h>
#include <TenvarDevice/SocketData.h>
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnRuntime.h>
#include "tools/tndd/Broker.h"

namespace {

class DiscardingOutput : public tn::service::BrokerOutput {
  public:
    void send(tn::service::ConnectionId, uint32_t, uint32_t, std::span<const std::byte>) override {}
    void close(tn::service::ConnectionId, const char*) override {}
};

constexpr int kConnections = 3;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool s_initialised = [] {
        TnRuntimeInitialize();
        return true;
    }();
    (void)s_initialised;
    TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
    DiscardingOutput output;
    {
        tn::service::BrokerSettings settings;
        settings.memory = {256 * 1024, 512 * 1024};
        settings.bindingGraceSeconds = 0.05;
        tn::service::Broker broker(output, settings);
        Networking::SocketData input[kConnections];
        const tn::service::Principal principals[kConnections] = {
            tn::service::Principal::localUser(0), tn::service::Principal::localUser(1000),
            tn::service::Principal::remoteHost(0xC0000207)};
        for (int c = 1; c <= kConnections; ++c)
            broker.connectionOpened(c, "fuzz", 0.0, principals[c - 1]);
        // Each chunk: one byte picks the connection and the chunk length, then that many bytes.
        size_t offset = 0;
        double now = 0;
        while (offset < size) {
            const uint8_t header = data[offset++];
            const int connection = header % kConnections;
            const size_t length = std::min<size_t>(size - offset, 1 + (header >> 2) * 8);
            input[connection].appendData(data + offset, length);
            offset += length;
            now += 0.001;
            for (;;) {
                const Networking::FrameScan scan = Networking::scanFrame(input[connection].span());
                if (scan.status == Networking::FrameScanStatus::Malformed) {
                    input[connection].clear();
                    break;
                }
                std::unique_ptr<Networking::Protocol> frame = Networking::Protocol::Create(input[connection]);
                if (!frame)
                    break;
                broker.frameReceived(connection + 1, frame->type(), frame->notification(), frame->payload(),
                                     now);
            }
            (void)broker.tick(now);
            broker.housekeeping(now);
        }
        for (int c = 1; c <= kConnections; ++c)
            broker.connectionClosed(c);
        if (broker.budget().total() != 0)
            __builtin_trap();
    }
    TnRelease(pool);
    return 0;
}
