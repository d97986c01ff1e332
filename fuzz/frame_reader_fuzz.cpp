// SPDX-License-Identifier: MIT
// Fuzzes the frame reader: arbitrary bytes in arbitrary arrivals; every frame taken must re-encode
// to the same header and payload.
#include <cstdlib>
#include <cstring>

#include <TenvarDevice/Protocol.h>

using Networking::Protocol;

namespace {

// Re-encodes a parsed frame and checks that reading it again gives the same frame.
void checkRoundTrip(const Protocol& frame) {
    std::array<std::byte, Protocol::kMaximumHeaderSize> header{};
    const auto payload = frame.payload();
    const size_t headerSize =
        Networking::encodeFrameHeader(header, frame.header(), static_cast<uint32_t>(payload.size()));
    Networking::SocketData again;
    again.appendData(header.data(), headerSize);
    again.appendData(payload.data(), payload.size());
    if (frame.format() == Protocol::Format::Format1) {
        const std::byte trailer[Protocol::kFormat1TrailerSize] = {};
        again.appendData(trailer, sizeof trailer);
    }
    const auto reread = Protocol::Create(again);
    if (!reread || again.length() != 0)
        abort();
    const Protocol::Header& a = frame.header();
    const Protocol::Header& b = reread->header();
    const bool sameFormatFamily = a.format == b.format;
    if (!sameFormatFamily || a.totalLength != b.totalLength || a.processID != b.processID ||
        a.type != b.type || a.notification != b.notification || a.sendTime != b.sendTime)
        abort();
    const auto rereadPayload = reread->payload();
    if (rereadPayload.size() != payload.size() ||
        (!payload.empty() && memcmp(rereadPayload.data(), payload.data(), payload.size()) != 0))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte chooses the arrival size, so frames are also split inside their headers.
    const size_t arrival = static_cast<size_t>(data[0] % 64) + 1;
    ++data;
    --size;
    Networking::SocketData received;
    for (size_t offset = 0; offset < size; offset += arrival) {
        const size_t count = std::min(arrival, size - offset);
        received.appendData(data + offset, count);
        while (auto frame = Protocol::Create(received)) {
            if (frame->payload().size() != frame->GetDataLength() ||
                frame->frameBytes().size() != frame->header().totalLength)
                abort();
            checkRoundTrip(*frame);
        }
    }
    return 0;
}
