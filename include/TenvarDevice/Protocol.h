// SPDX-License-Identifier: MIT
// Protocol: the frames every message travels in, cut from received bytes and built onto a socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <TenvarDevice/SocketData.h>
#include <TenvarDevice/TnBase.h>

namespace Networking {

class Socket;

// All header integers are big-endian. Three header formats exist; this library writes format 3 and
// reads all three:
//   format 3: marker 0xFFFFFFFF, total length, format word 3, sender pid, type, notification,
//             64-bit send time (seconds since 1970), payload                  (32-byte header)
//   format 2: the same without the send time, format word 1 (2 is read too)   (24-byte header)
//   format 1: total length, type, notification, payload, 4 trailing bytes     (12-byte header)
class TN_EXPORT Protocol {
  public:
    enum Type : uint32_t {
        kProtocolTypeNone = 0,
        kProtocolTypeAck = 1, // identity of the connecting process
        kProtocolTypeRegister = 2,
        kProtocolTypeUnregister = 3,
        kProtocolTypePost = 4,
        kProtocolRateLimitBegin = 5, // from the service: stop sending
        kProtocolRateLimitEnd = 6,   // from the service: sending allowed again
        kProtocolTypeMax = 7,        // bound; never valid in a frame
    };
    enum Notification : uint32_t {
        kProtocolNotificationNone = 0,
        kProtocolNotificationCommand = 1,
        kProtocolNotificationStatus = 2,
        kProtocolNotificationMessage = 3,
        kProtocolNotificationResponse = 4,
        kProtocolNotificationDeviceClose = 5,
        kProtocolNotificationMax = 6, // bound; never valid
    };
    enum class Format : uint8_t { Format1 = 1, Format2 = 2, Format3 = 3 };

    static constexpr uint32_t kMarker = 0xFFFFFFFF;
    // The largest total length a frame may claim; longer claims are malformed.
    static constexpr uint32_t kMaximumFrameLength = 0x10000000;
    static constexpr size_t kFormat1HeaderSize = 12;
    // Format 1 frames carry 4 bytes after the payload that are not part of it.
    static constexpr size_t kFormat1TrailerSize = 4;
    static constexpr size_t kFormat2HeaderSize = 24;
    static constexpr size_t kFormat3HeaderSize = 32;
    static constexpr size_t kMaximumHeaderSize = kFormat3HeaderSize;
    // Format words at offset 8 of a marked header.
    static constexpr uint32_t kFormatWordFormat2 = 1;
    static constexpr uint32_t kFormatWordFormat2Alternate = 2;
    static constexpr uint32_t kFormatWordFormat3 = 3;
    // The identity payload's texts (see encodeIdentity) and the whole payload.
    static constexpr size_t kIdentityTextSize = 1024;
    static constexpr size_t kIdentityPayloadSize = 4 + 4 + 2 * kIdentityTextSize;

    // A header with every integer in host order. processID and sendTime are 0 where the format has none.
    struct Header {
        Format format = Format::Format3;
        uint32_t totalLength = 0;
        uint32_t processID = 0;
        uint32_t type = kProtocolTypeNone;
        uint32_t notification = kProtocolNotificationNone;
        uint64_t sendTime = 0;
    };

    // Cuts one frame from the front of received. A complete, valid frame is removed from it and
    // returned; an incomplete one leaves every byte in place for the next arrival; a malformed header
    // discards every byte received so far (the next arrival is taken to start a frame). Callers loop
    // until none is returned.
    static std::unique_ptr<Protocol> Create(SocketData& received);

    // Queues one frame on the socket: header (format 3: with the send time taken now) and payload as
    // one contiguous run, so frames written by several threads never interleave. A null payload with
    // length 0 sends a header only. False when the socket refuses the bytes or the payload is too
    // long for a frame (nothing is queued then).
    static bool WriteToSocket(Socket* socket, const void* payload, uint32_t payloadLength, Format format,
                              Type type, Notification notification, int processID);

    const Header& header() const { return mHeader; }
    Format format() const { return mHeader.format; }
    uint32_t type() const { return mHeader.type; }
    uint32_t notification() const { return mHeader.notification; }
    uint32_t GetDataLength() const;
    std::span<const std::byte> payload() const;
    // The whole frame as received (header integers still in network order).
    std::span<const std::byte> frameBytes() const { return mFrame.span(); }

  private:
    Protocol(const Header& header, std::span<const std::byte> frame);
    Header mHeader;
    SocketData mFrame;
};

// Names of the types and notifications as they appear in logs; empty text for values out of range.
TN_EXPORT const char* protocolTypeName(uint32_t type);
TN_EXPORT const char* protocolNotificationName(uint32_t notification);

TN_EXPORT size_t frameHeaderSize(Protocol::Format format);
// The payload's length inside a frame of the given total length (format 1 drops its 4 trailing bytes).
TN_EXPORT uint32_t framePayloadLength(Protocol::Format format, uint32_t totalLength);

// What the front of a stream of received bytes holds. A pure function over the bytes, for the socket
// layer and for fuzzing: every read is preceded by a length check.
enum class FrameScanStatus : uint8_t { Incomplete, Complete, Malformed };
struct FrameScan {
    FrameScanStatus status = FrameScanStatus::Incomplete;
    // Valid when status is Complete; for Incomplete, totalLength is set once the header is there.
    Protocol::Header header;
};
// The header is judged as soon as all of it has arrived: a bad format word, length, type or
// notification is Malformed at once, so no bytes are buffered for a frame that will be thrown away.
TN_EXPORT FrameScan scanFrame(std::span<const std::byte> received);

// Writes the header of a frame with payloadLength bytes of payload into out and returns its size.
// header.totalLength is ignored (computed from the format and payloadLength); the caller makes sure
// the total stays within kMaximumFrameLength. Format 1 frames also need kFormat1TrailerSize bytes after
// the payload.
TN_EXPORT size_t encodeFrameHeader(std::span<std::byte, Protocol::kMaximumHeaderSize> out,
                                   const Protocol::Header& header, uint32_t payloadLength);
// The largest payload a frame of the format can carry.
TN_EXPORT uint32_t maximumPayloadLength(Protocol::Format format);

// The identity frame (type kProtocolTypeAck) a process introduces itself with: role and process
// identifier (little-endian), then the unique identifier and the name, each NUL-padded to
// Protocol::kIdentityTextSize bytes (a text that fills its field has no terminator). Readers accept a
// payload cut short anywhere after the process identifier: missing text reads as empty.
enum class IdentityRole : uint32_t { Unknown = 0, Client = 1, Device = 2 };
struct Identity {
    IdentityRole role = IdentityRole::Unknown;
    uint32_t processID = 0;
    std::string uniqueID;
    std::string name;
    bool operator==(const Identity&) const = default;
};
enum class IdentityDecodeStatus : uint8_t { Decoded, TooShort, UnknownRole };

// Always Protocol::kIdentityPayloadSize bytes; each text is cut at its first NUL and at the field's size.
TN_EXPORT std::vector<std::byte> encodeIdentity(const Identity& identity);
// A pure function over the bytes, like scanFrame: out is written only when the status is Decoded.
TN_EXPORT IdentityDecodeStatus decodeIdentity(std::span<const std::byte> payload, Identity& out);

} // namespace Networking
