// SPDX-License-Identifier: MIT
// Reading recordings of received bytes (.tndb files) back as frames and the records they carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tnd {

// One frame cut from a recording, or the bytes that could not be read as one.
struct RecordedFrame {
    enum class Kind { Frame, Garbage, Truncated };
    Kind kind = Kind::Frame;
    size_t offset = 0;
    int format = 0; // 1, 2 or 3
    uint32_t totalLength = 0;
    uint32_t processID = 0;
    uint32_t type = 0;
    uint32_t notification = 0;
    uint64_t sendTime = 0;
    std::vector<uint8_t> payload; // garbage and truncated frames: the bytes skipped
};

// Cuts every frame from the bytes. Bytes that start no valid header are collected up to the next
// frame marker that does, so one damaged frame does not hide the rest of the recording.
std::vector<RecordedFrame> cutFrames(const std::vector<uint8_t>& bytes);

// Writes the frames readably (or, with json, one JSON object per frame) to standard output.
void printFrames(const std::vector<RecordedFrame>& frames, bool json);

const char* typeName(uint32_t type);
const char* notificationName(uint32_t notification);

} // namespace tnd
