// SPDX-License-Identifier: MIT
// Cutting frames out of one large arrival, beside copying the same bytes.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include <TenvarDevice/Protocol.h>

using Networking::Protocol;
using Networking::SocketData;

namespace {

constexpr size_t kPayloadSize = 100;

// An arrival of count format-3 frames with 100-byte payloads.
std::vector<std::byte> arrival(size_t count) {
    std::vector<std::byte> bytes;
    std::array<std::byte, Protocol::kMaximumHeaderSize> header{};
    Protocol::Header fields;
    fields.type = Protocol::kProtocolTypePost;
    fields.notification = Protocol::kProtocolNotificationStatus;
    const size_t headerSize = Networking::encodeFrameHeader(header, fields, kPayloadSize);
    for (size_t i = 0; i < count; ++i) {
        bytes.insert(bytes.end(), header.begin(), header.begin() + static_cast<ptrdiff_t>(headerSize));
        bytes.insert(bytes.end(), kPayloadSize, std::byte{0x42});
    }
    return bytes;
}

// Every frame of the arrival, taken one by one as the notification center does.
void BM_CutFrames(benchmark::State& state) {
    const auto bytes = arrival(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        SocketData received;
        received.appendData(bytes.data(), bytes.size());
        size_t payload = 0;
        while (auto frame = Protocol::Create(received))
            payload += frame->GetDataLength();
        benchmark::DoNotOptimize(payload);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CutFrames)->Arg(100)->Arg(100000);

// The same bytes appended and each frame's worth copied out, without parsing.
void BM_CutFrames_Baseline(benchmark::State& state) {
    const auto bytes = arrival(static_cast<size_t>(state.range(0)));
    const size_t frameSize = Protocol::kFormat3HeaderSize + kPayloadSize;
    std::vector<std::byte> frame(frameSize);
    for (auto _ : state) {
        std::vector<std::byte> received(bytes.begin(), bytes.end());
        for (size_t offset = 0; offset < received.size(); offset += frameSize)
            memcpy(frame.data(), received.data() + offset, frameSize);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CutFrames_Baseline)->Arg(100)->Arg(100000);

} // namespace
