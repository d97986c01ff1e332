// SPDX-License-Identifier: MIT
// Cutting a recording of received bytes into frames: whatever the bytes, every byte is accounted
// for exactly once, in order, as part of a frame, of skipped garbage or of a last truncated frame.
#include <cstdlib>

#include "tools/tnd/Dump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    size_t position = 0;
    const std::vector<tnd::RecordedFrame> frames = tnd::cutFrames(bytes);
    for (size_t i = 0; i < frames.size(); ++i) {
        const tnd::RecordedFrame& frame = frames[i];
        if (frame.offset != position)
            abort();
        switch (frame.kind) {
        case tnd::RecordedFrame::Kind::Frame:
            if (frame.totalLength == 0 || frame.payload.size() > frame.totalLength)
                abort();
            position += frame.totalLength;
            break;
        case tnd::RecordedFrame::Kind::Garbage:
            if (frame.payload.empty())
                abort();
            position += frame.payload.size();
            break;
        case tnd::RecordedFrame::Kind::Truncated:
            if (i + 1 != frames.size())
                abort();
            position += frame.payload.size();
            break;
        }
    }
    if (position != size)
        abort();
    return 0;
}
