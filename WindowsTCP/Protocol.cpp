// SPDX-License-Identifier: MIT
// Protocol: frame headers read and written byte by byte in network order.
#include "TenvarDevice/Protocol.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <TenvarDevice/Socket.h>
#include "Shared/Platform.h"
#include "Shared/TnLogInternal.h"

namespace Networking {

namespace {

// Field offsets of the marked formats (2 and 3).
constexpr size_t kMarkerOffset = 0;
// The fields up to the notification are four bytes wide and follow each other without gaps, so
// format 2 and format 3 share these offsets.
constexpr size_t kMarkedLengthOffset = 4;
constexpr size_t kFormatWordOffset = 8;
constexpr size_t kProcessIDOffset = 12;
constexpr size_t kMarkedTypeOffset = 16;
constexpr size_t kMarkedNotificationOffset = 20;
// Eight bytes wide and read or written for format 3 only.
constexpr size_t kSendTimeOffset = 24;
// Field offsets of format 1.
constexpr size_t kFormat1LengthOffset = 0;
constexpr size_t kFormat1TypeOffset = 4;
constexpr size_t kFormat1NotificationOffset = 8;
// The marker and the format word must be there before a marked header's size is known.
constexpr size_t kMarkedPrefixSize = 12;

// Does no bounds check: the caller must make sure that four bytes exist from offset on. Working on
// single bytes avoids any dependence on alignment or on the host's byte order. For example 00 00
// 01 2C gives 0x12C, or 300.
uint32_t readBigEndian32(std::span<const std::byte> bytes, size_t offset) {
    return (std::to_integer<uint32_t>(bytes[offset]) << 24) |
           (std::to_integer<uint32_t>(bytes[offset + 1]) << 16) |
           (std::to_integer<uint32_t>(bytes[offset + 2]) << 8) | std::to_integer<uint32_t>(bytes[offset + 3]);
}

// The high word comes first. Needs eight bytes from offset on.
uint64_t readBigEndian64(std::span<const std::byte> bytes, size_t offset) {
    return (static_cast<uint64_t>(readBigEndian32(bytes, offset)) << 32) | readBigEndian32(bytes, offset + 4);
}

// Each cast to std::byte keeps only the low eight bits of the shifted value, so no masking is
// needed. The caller provides the four bytes of room.
void writeBigEndian32(std::span<std::byte> bytes, size_t offset, uint32_t value) {
    bytes[offset] = static_cast<std::byte>(value >> 24);
    bytes[offset + 1] = static_cast<std::byte>(value >> 16);
    bytes[offset + 2] = static_cast<std::byte>(value >> 8);
    bytes[offset + 3] = static_cast<std::byte>(value);
}

void writeBigEndian64(std::span<std::byte> bytes, size_t offset, uint64_t value) {
    writeBigEndian32(bytes, offset, static_cast<uint32_t>(value >> 32));
    writeBigEndian32(bytes, offset + 4, static_cast<uint32_t>(value));
}

// The smallest total length a frame of the format may claim: its header, plus format 1's trailer.
uint32_t minimumFrameLength(Protocol::Format format) {
    if (format == Protocol::Format::Format1)
        return static_cast<uint32_t>(Protocol::kFormat1HeaderSize + Protocol::kFormat1TrailerSize);
    return static_cast<uint32_t>(frameHeaderSize(format));
}

// The identity payload is little-endian, unlike the frame headers, so the two families of helpers
// must not be mixed. 300 is written as 2C 01 00 00.
void writeLittleEndian32(std::span<std::byte> bytes, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<std::byte>(value >> (8 * i));
}

uint32_t readLittleEndian32(std::span<const std::byte> bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= std::to_integer<uint32_t>(bytes[offset + i]) << (8 * i);
    return value;
}

// Field offsets of the identity payload.
constexpr size_t kIdentityRoleOffset = 0;
constexpr size_t kIdentityProcessIDOffset = 4;
constexpr size_t kIdentityUniqueIDOffset = 8;
// The two text fields have the same fixed size, so the name starts right where the unique ID's
// field ends.
constexpr size_t kIdentityNameOffset = kIdentityUniqueIDOffset + Protocol::kIdentityTextSize;

// NUL-padded: the text up to its first NUL, at most the field's size.
void writePaddedText(std::span<std::byte> bytes, size_t offset, const std::string& text) {
    // A text that fills the field leaves no NUL behind it, which readPaddedText allows for. Only
    // the text itself is written, so the padding depends on the buffer being zeroed beforehand.
    const size_t length = strnlen(text.c_str(), std::min(text.size(), Protocol::kIdentityTextSize));
    memcpy(bytes.data() + offset, text.data(), length);
}

// The field may be cut short by a short payload, or missing altogether.
std::string readPaddedText(std::span<const std::byte> bytes, size_t offset) {
    // Must come before the subtraction below, which is unsigned and would wrap to a huge length
    // for an offset past the end.
    if (offset >= bytes.size())
        return {};
    const size_t available = std::min(Protocol::kIdentityTextSize, bytes.size() - offset);
    const char* begin = reinterpret_cast<const char*>(bytes.data() + offset);
    // Stops at the first NUL or at the end of the available bytes, so an unterminated field is
    // read without running past the payload.
    return std::string(begin, strnlen(begin, available));
}

FrameScan malformed() {
    return FrameScan{FrameScanStatus::Malformed, {}};
}

} // namespace

const char* protocolTypeName(uint32_t type) {
    static constexpr const char* kNames[] = {
        "kProtocolTypeNone", "kProtocolTypeAck",        "kProtocolTypeRegister", "kProtocolTypeUnregister",
        "kProtocolTypePost", "kProtocolRateLimitBegin", "kProtocolRateLimitEnd", "kProtocolTypeMax"};
    // The table is indexed by the numeric value, so its order has to follow the enumeration. An
    // unknown value gives an empty string rather than null, which callers can print as it is.
    return type < std::size(kNames) ? kNames[type] : "";
}

const char* protocolNotificationName(uint32_t notification) {
    static constexpr const char* kNames[] = {
        "kProtocolNotificationNone",    "kProtocolNotificationCommand",  "kProtocolNotificationStatus",
        "kProtocolNotificationMessage", "kProtocolNotificationResponse", "kProtocolNotificationDeviceClose",
        "kProtocolNotificationMax"};
    return notification < std::size(kNames) ? kNames[notification] : "";
}

// Format 3 leaves the switch and takes the final return, which also gives the function a result
// for a value outside the enumeration.
size_t frameHeaderSize(Protocol::Format format) {
    switch (format) {
    case Protocol::Format::Format1:
        return Protocol::kFormat1HeaderSize;
    case Protocol::Format::Format2:
        return Protocol::kFormat2HeaderSize;
    case Protocol::Format::Format3:
        break;
    }
    return Protocol::kFormat3HeaderSize;
}

// The overhead is the header and, for format 1, the trailer. A total at or below it gives 0
// instead of wrapping around.
uint32_t framePayloadLength(Protocol::Format format, uint32_t totalLength) {
    const uint32_t overhead = minimumFrameLength(format);
    return totalLength > overhead ? totalLength - overhead : 0;
}

// The largest payload for which encodeFrameHeader's total still stays within kMaximumFrameLength,
// the limit scanFrame applies on the receiving side.
uint32_t maximumPayloadLength(Protocol::Format format) {
    return Protocol::kMaximumFrameLength - minimumFrameLength(format);
}

// Looks at the front of the received bytes without consuming any. Each early return of scan means
// that more bytes are needed; the status is set to Complete only after every check has passed, so
// the header counts only then.
FrameScan scanFrame(std::span<const std::byte> received) {
    FrameScan scan;
    if (received.size() < sizeof(uint32_t))
        return scan;
    Protocol::Header& header = scan.header;
    // The first four bytes are either the marker or format 1's total length, so format 1 is
    // recognised by the marker's absence.
    const bool marked = readBigEndian32(received, kMarkerOffset) == Protocol::kMarker;
    if (marked) {
        // The format word occupies bytes 8 to 11. With 10 bytes received, say, it is not whole yet
        // and the scan has to wait.
        if (received.size() < kMarkedPrefixSize)
            return scan;
        const uint32_t formatWord = readBigEndian32(received, kFormatWordOffset);
        // Two words are accepted for format 2, but encodeFrameHeader writes only the first of
        // them.
        if (formatWord == Protocol::kFormatWordFormat2 || formatWord == Protocol::kFormatWordFormat2Alternate)
            header.format = Protocol::Format::Format2;
        else if (formatWord == Protocol::kFormatWordFormat3)
            header.format = Protocol::Format::Format3;
        else
            return malformed();
    } else {
        header.format = Protocol::Format::Format1;
    }
    // Covers all the fixed-offset reads below, which do no checks of their own.
    if (received.size() < frameHeaderSize(header.format))
        return scan;

    if (marked) {
        header.totalLength = readBigEndian32(received, kMarkedLengthOffset);
        header.processID = readBigEndian32(received, kProcessIDOffset);
        header.type = readBigEndian32(received, kMarkedTypeOffset);
        header.notification = readBigEndian32(received, kMarkedNotificationOffset);
        if (header.format == Protocol::Format::Format3)
            header.sendTime = readBigEndian64(received, kSendTimeOffset);
    } else {
        // Format 1 carries neither a process ID nor a send time, so those header fields keep their
        // initial values.
        header.totalLength = readBigEndian32(received, kFormat1LengthOffset);
        header.type = readBigEndian32(received, kFormat1TypeOffset);
        header.notification = readBigEndian32(received, kFormat1NotificationOffset);
    }
    // Everything that makes the frame unusable is known now; judging it before the payload arrives
    // keeps a bad header from holding up to 256 MiB of bytes that would be thrown away.
    if (header.totalLength > Protocol::kMaximumFrameLength ||
        header.totalLength < minimumFrameLength(header.format) || header.type >= Protocol::kProtocolTypeMax ||
        header.notification >= Protocol::kProtocolNotificationMax)
        return malformed();
    // The total length includes the header and format 1's trailer. Bytes beyond it belong to the
    // next frame and do no harm here.
    if (received.size() < header.totalLength)
        return scan;
    scan.status = FrameScanStatus::Complete;
    return scan;
}

std::vector<std::byte> encodeIdentity(const Identity& identity) {
    // The vector starts out zeroed, which provides the NUL padding behind both texts.
    std::vector<std::byte> payload(Protocol::kIdentityPayloadSize);
    writeLittleEndian32(payload, kIdentityRoleOffset, static_cast<uint32_t>(identity.role));
    writeLittleEndian32(payload, kIdentityProcessIDOffset, identity.processID);
    writePaddedText(payload, kIdentityUniqueIDOffset, identity.uniqueID);
    writePaddedText(payload, kIdentityNameOffset, identity.name);
    return payload;
}

// Both checks come before the first assignment, so out is unchanged unless the result is Decoded.
// Only the role and the process ID are required: a payload of exactly 8 bytes decodes with both
// texts empty, and bytes after the name field are ignored.
IdentityDecodeStatus decodeIdentity(std::span<const std::byte> payload, Identity& out) {
    if (payload.size() < kIdentityUniqueIDOffset)
        return IdentityDecodeStatus::TooShort;
    const uint32_t role = readLittleEndian32(payload, kIdentityRoleOffset);
    // Checked before the cast, so that no number above Device becomes an IdentityRole. This relies
    // on Device being the highest role.
    if (role > static_cast<uint32_t>(IdentityRole::Device))
        return IdentityDecodeStatus::UnknownRole;
    out.role = static_cast<IdentityRole>(role);
    out.processID = readLittleEndian32(payload, kIdentityProcessIDOffset);
    out.uniqueID = readPaddedText(payload, kIdentityUniqueIDOffset);
    out.name = readPaddedText(payload, kIdentityNameOffset);
    return IdentityDecodeStatus::Decoded;
}

// Returns how many bytes of out belong to the header; the rest of out is left untouched.
// payloadLength must not exceed maximumPayloadLength, which WriteToSocket checks first, or the
// total would break the frame limit.
size_t encodeFrameHeader(std::span<std::byte, Protocol::kMaximumHeaderSize> out,
                         const Protocol::Header& header, uint32_t payloadLength) {
    // For format 1 this already counts the trailer, so the caller has to send those bytes after
    // the payload.
    const uint32_t totalLength = minimumFrameLength(header.format) + payloadLength;
    if (header.format == Protocol::Format::Format1) {
        writeBigEndian32(out, kFormat1LengthOffset, totalLength);
        writeBigEndian32(out, kFormat1TypeOffset, header.type);
        writeBigEndian32(out, kFormat1NotificationOffset, header.notification);
        return Protocol::kFormat1HeaderSize;
    }
    writeBigEndian32(out, kMarkerOffset, Protocol::kMarker);
    writeBigEndian32(out, kMarkedLengthOffset, totalLength);
    writeBigEndian32(out, kFormatWordOffset,
                     header.format == Protocol::Format::Format3 ? Protocol::kFormatWordFormat3
                                                                : Protocol::kFormatWordFormat2);
    writeBigEndian32(out, kProcessIDOffset, header.processID);
    writeBigEndian32(out, kMarkedTypeOffset, header.type);
    writeBigEndian32(out, kMarkedNotificationOffset, header.notification);
    if (header.format == Protocol::Format::Format2)
        return Protocol::kFormat2HeaderSize;
    // Format 3 is format 2's layout with the send time added at the end, which is why format 2 can
    // return just above.
    writeBigEndian64(out, kSendTimeOffset, header.sendTime);
    return Protocol::kFormat3HeaderSize;
}

Protocol::Protocol(const Header& header, std::span<const std::byte> frame)
    : mHeader(header), mFrame(frame.data(), frame.size()) {}

// Takes at most one frame per call, so a caller with several frames buffered repeats the call
// until it gets null. Null alone does not tell waiting from malformed input or lack of memory;
// only malformed input empties the buffer.
std::unique_ptr<Protocol> Protocol::Create(SocketData& received) {
    const FrameScan scan = scanFrame(received.span());
    switch (scan.status) {
    case FrameScanStatus::Incomplete:
        return nullptr;
    case FrameScanStatus::Malformed:
        // Peers rely on resynchronising at the next arrival, so everything received so far goes.
        received.clear();
        return nullptr;
    case FrameScanStatus::Complete:
        break;
    }
    std::unique_ptr<Protocol> frame(
        new (std::nothrow) Protocol(scan.header, received.span().first(scan.header.totalLength)));
    // Out of memory: the frame stays in place and is tried again with the next arrival.
    if (!frame || frame->mFrame.length() != scan.header.totalLength)
        return nullptr;
    // Comes last because the span given to the constructor points into received. What follows the
    // frame moves to the front for the next scan.
    received.removeFirstBytes(scan.header.totalLength);
    return frame;
}

// True means that Socket::write took the frame, not that the peer has it: bytes may still be
// queued, even for a connection that is not complete yet.
bool Protocol::WriteToSocket(Socket* socket, const void* payload, uint32_t payloadLength, Format format,
                             Type type, Notification notification, int processID) {
    // A null payload is allowed only with length 0, as for a frame that is just a header.
    if (payloadLength > maximumPayloadLength(format) || (payloadLength > 0 && !payload)) {
        TN_LOG_ERROR("Protocol::WriteToSocket - a payload of %u bytes does not fit a frame\n", payloadLength);
        return false;
    }
    Header header;
    header.format = format;
    header.processID = static_cast<uint32_t>(processID);
    header.type = type;
    header.notification = notification;
    if (format == Format::Format3)
        header.sendTime = static_cast<uint64_t>(TenvarDevice::GetSeconds());
    // Left uninitialised on purpose of size alone: only the first headerSize bytes are filled in
    // and sent.
    std::array<std::byte, kMaximumHeaderSize> headerBytes;
    const size_t headerSize = encodeFrameHeader(headerBytes, header, payloadLength);
    // Sent after a format 1 payload; for the other formats the third piece is empty. scanFrame
    // counts the trailer in the length but does not look at its contents.
    static constexpr std::byte kTrailer[kFormat1TrailerSize] = {};
    const std::span<const std::byte> pieces[] = {
        std::span<const std::byte>(headerBytes.data(), headerSize),
        std::span<const std::byte>(static_cast<const std::byte*>(payload), payloadLength),
        format == Format::Format1 ? std::span<const std::byte>(kTrailer) : std::span<const std::byte>(),
    };
    // One call for all pieces keeps the frame together, since write queues them as one run under
    // the socket's lock. It copies them there, so the stack buffer and the payload need not
    // outlive this call.
    return socket->write(pieces);
}

uint32_t Protocol::GetDataLength() const {
    return framePayloadLength(mHeader.format, mHeader.totalLength);
}

// A view into this object's frame, valid only as long as the object lives. It stays within the
// frame because scanFrame rejected totals below the minimum and Create checked the stored length.
std::span<const std::byte> Protocol::payload() const {
    return mFrame.span().subspan(frameHeaderSize(mHeader.format), GetDataLength());
}

} // namespace Networking
