// SPDX-License-Identifier: MIT
// Frames of a recording: all header integers are big-endian. Marked headers (formats 2 and 3) start
// with 0xFFFFFFFF, then total length, format word (1 or 2 for format 2, 3 for format 3), sender pid,
// type and notification, and in format 3 a 64-bit send time: 24 and 32 bytes. Format 1 headers are
// total length, type and notification (12 bytes), and the frame ends with 4 bytes after the payload.
#include "tools/tnd/Dump.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <optional>

#include <TenvarDevice/TenvarDevice.h>
#include "Shared/TnCast.h"
#include "tools/tnd/Client.h"
#include "tools/tnd/Output.h"

namespace tnd {

namespace {

constexpr uint32_t kMarker = 0xFFFFFFFF;
// Upper bound for a claimed length (268435456 bytes), so that random bytes read as a length are
// mostly refused. It also keeps payload sizes within 32 bits for the decoder call.
constexpr uint32_t kMaximumFrameLength = 0x10000000;
// One more than the highest valid type. typeName indexes its table under this limit, so the two
// must change together.
constexpr uint32_t kTypeLimit = 7;
// Tied in the same way to the table in notificationName.
constexpr uint32_t kNotificationLimit = 6;
constexpr uint32_t kTypeAck = 1;
constexpr uint32_t kNotificationDeviceClose = 5;
// Identity payloads: role and pid (little-endian), then the unique identifier and the name, each
// NUL-padded to 1024 bytes.
constexpr size_t kIdentityTextSize = 1024;

// Reads four bytes, highest first: 00 00 01 2C gives 300. The caller must make sure that at + 4
// bytes exist, since the access is unchecked. Each byte is widened before the shift, because a
// plain uint8_t would become a signed int and 0xFF << 24 would not fit in it.
uint32_t be32(const std::vector<uint8_t>& bytes, size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           uint32_t{bytes[at + 3]};
}

// The same for the lowest byte first, as identity payloads store role and pid: 2C 01 00 00 gives
// 300.
uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t{bytes[at]} | (uint32_t{bytes[at + 1]} << 8) | (uint32_t{bytes[at + 2]} << 16) |
           (uint32_t{bytes[at + 3]} << 24);
}

// Incomplete means that the bytes end before the header or the frame does; Malformed means that a
// field breaks its limits. cutFrames treats the two differently: only an Incomplete result can
// become a truncated frame.
enum class Scan { Incomplete, Complete, Malformed };

// Reads a header at `at`; fills the frame's header fields.
Scan scanHeader(const std::vector<uint8_t>& bytes, size_t at, RecordedFrame& frame) {
    const size_t left = bytes.size() - at;
    if (left < 4)
        return Scan::Incomplete;
    // Defaults for format 1: overhead is what totalLength counts besides the payload, here the 12
    // header bytes and the 4 at the end. In the marked formats nothing follows the payload, so
    // both sizes are equal there.
    size_t headerSize = 12, overhead = 16;
    if (be32(bytes, at) == kMarker) {
        if (left < 8)
            return Scan::Incomplete;
        // Known before the rest of the header, so that a recording ending inside it says so.
        frame.totalLength = be32(bytes, at + 4);
        // Provisional, until the format word can be read. A format other than 0 tells cutFrames
        // that a marker and a length were found.
        frame.format = 3;
        if (left < 12)
            return Scan::Incomplete;
        const uint32_t word = be32(bytes, at + 8);
        if (word == 1 || word == 2)
            frame.format = 2, headerSize = overhead = 24;
        else if (word == 3)
            frame.format = 3, headerSize = overhead = 32;
        else
            return Scan::Malformed;
        // The format word decides between 24 and 32 bytes, so this check can only come after it.
        if (left < headerSize)
            return Scan::Incomplete;
        frame.totalLength = be32(bytes, at + 4);
        frame.processID = be32(bytes, at + 12);
        frame.type = be32(bytes, at + 16);
        frame.notification = be32(bytes, at + 20);
        if (frame.format == 3)
            frame.sendTime = (uint64_t{be32(bytes, at + 24)} << 32) | be32(bytes, at + 28);
    } else {
        if (left < 12)
            return Scan::Incomplete;
        // Format 1 has no marker, so only the limits below tell its header from arbitrary bytes.
        frame.format = 1;
        frame.totalLength = be32(bytes, at);
        frame.type = be32(bytes, at + 4);
        frame.notification = be32(bytes, at + 8);
    }
    // Checked before the frame's own length is compared with the bytes left, so a nonsense header
    // counts as damage and not as a frame cut short. The lower bound also keeps the payload range
    // below from running backwards.
    if (frame.totalLength > kMaximumFrameLength || frame.totalLength < overhead || frame.type >= kTypeLimit ||
        frame.notification >= kNotificationLimit)
        return Scan::Malformed;
    if (left < frame.totalLength)
        return Scan::Incomplete;
    // A format 1 frame with totalLength 20 has its payload from at + 12 to at + 20 - 4, so 4
    // bytes. In format 3 a totalLength of 40 leaves bytes 32 to 39, so 8.
    frame.payload.assign(bytes.begin() + static_cast<ptrdiff_t>(at + headerSize),
                         bytes.begin() +
                             static_cast<ptrdiff_t>(at + frame.totalLength - (overhead - headerSize)));
    return Scan::Complete;
}

// Stops at the first NUL, after 1024 bytes or at the end of the payload, whichever comes first. A
// payload too short to reach the field gives an empty text.
std::string paddedText(const std::vector<uint8_t>& bytes, size_t at) {
    std::string result;
    for (size_t i = at; i < bytes.size() && i < at + kIdentityTextSize && bytes[i]; ++i)
        result += static_cast<char>(bytes[i]);
    return result;
}

// Gives UTC in ISO form: 86400 becomes 1970-01-02T00:00:00Z. Zero means no send time, as in
// formats 1 and 2, whose headers carry none, and gives an empty text.
std::string timeText(uint64_t seconds) {
    if (seconds == 0)
        return "";
    const time_t when = static_cast<time_t>(seconds);
    tm utc{};
    gmtime_r(&when, &utc);
    char buffer[32];
    strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

// Declared ahead because describePayload uses it before its definition.
std::string structuredJSON(TnTypeRef object);

std::string commandSummary(TnDeviceCommandRef command) {
    const std::string path = shown(text(TnDeviceCommandGetDevicePath(command)));
    // The path names the device when there is one; the name stands in only when the path is empty,
    // and with neither the " to " part is left out.
    const std::string device = path.empty() ? shown(text(TnDeviceCommandGetDeviceName(command))) : path;
    TnDictionaryRef arguments = TnDeviceCommandGetArgumentDictionary(command);
    return "\"" + shown(text(TnDeviceCommandGetCommandName(command))) + "\"" +
           (device.empty() ? "" : " to " + device) +
           (TnDictionaryGetCount(arguments) ? " " + jsonValue(arguments) : "") + ", ticket " +
           shown(text(TnReceiptGetTicket(TnDeviceCommandGetReceipt(command))));
}

// One line for each record that travels in frames; empty for anything else.
std::string summary(TnTypeRef object) {
    const TnTypeID type = TnGetTypeID(object);
    if (type == TnDeviceGetTypeID()) {
        // The flag has to be set before the first getter below, since a getter is what could make
        // a proxy ask for its state.
        auto device = as<TnDeviceRef>(object);
        TnDeviceSetDidSendUnproxy(device, 1); // a recorded proxy asks no service for its state
        TnStringRef holder = TnDeviceGetLockHolder(device);
        return "device " + shown(text(TnDeviceGetPath(device))) + " \"" +
               shown(text(TnDeviceGetName(device))) + "\", mode " + shown(text(TnDeviceGetMode(device))) +
               ", " + calibrationText(TnDeviceGetCalibrationStatus(device)) +
               (TnDeviceGetConnected(device) ? ", connected" : ", disconnected") +
               (holder ? ", locked by " + shown(text(holder)) : "") + ", attributes " +
               jsonValue(TnDeviceGetAttributes(device));
    }
    if (type == TnDeviceCommandGetTypeID())
        return "command " + commandSummary(as<TnDeviceCommandRef>(object));
    if (type == TnDeviceCommandResponseGetTypeID()) {
        auto response = as<TnDeviceCommandResponseRef>(object);
        const std::string message = shown(text(TnDeviceCommandResponseGetMessage(response)));
        return "response code " + std::to_string(TnDeviceCommandResponseGetCode(response)) +
               (message.empty() ? "" : " \"" + message + "\"") + " to " +
               commandSummary(TnDeviceCommandResponseGetCommand(response));
    }
    if (type == TnDeviceMessageGetTypeID()) {
        auto message = as<TnDeviceMessageRef>(object);
        return "message \"" + shown(text(TnDeviceMessageGetTitle(message))) +
               "\": " + shown(text(TnDeviceMessageGetContent(message)));
    }
    // The empty answer tells describePayload to fall back to the object's general description.
    return {};
}

// What a payload holds, as readable lines (text) or a JSON value.
std::string describePayload(const RecordedFrame& frame, bool json) {
    const std::vector<uint8_t>& p = frame.payload;
    // Role and pid take the first 8 bytes, so a shorter payload cannot be read as an identity and
    // goes on to the checks below. The two texts may be cut short or absent.
    if (frame.type == kTypeAck && p.size() >= 8) {
        static const char* const kRoles[] = {"unknown", "client", "device"};
        const uint32_t role = le32(p, 0);
        // A role beyond the table is shown as its number.
        const std::string roleName = role < 3 ? kRoles[role] : std::to_string(role);
        const std::string id = paddedText(p, 8), name = paddedText(p, 8 + kIdentityTextSize);
        if (json)
            return "{\"role\":" + jsonString(roleName) + ",\"pid\":" + std::to_string(le32(p, 4)) +
                   ",\"id\":" + jsonString(id) + ",\"name\":" + jsonString(name) + "}";
        return "    identity: " + roleName + " \"" + name + "\", pid " + std::to_string(le32(p, 4)) +
               ", id " + id + "\n";
    }
    // This notification carries the bare bytes of a path and no coder stream, so it must be
    // handled before decoding is tried.
    if (frame.notification == kNotificationDeviceClose) {
        const std::string path(p.begin(), p.end());
        return json ? jsonString(path) : "    device closed: " + shown(path) + "\n";
    }
    if (p.empty())
        return json ? "null" : "";
    TnDataRef data = TnDataWithBytes(p.data(), static_cast<uint32_t>(p.size()));
    // A recording holds what peers sent: decoded as foreign, it opens none of the files it names.
    TnTypeRef object = TnCoderCanDecodeData(data) ? TnCoderCopyDecodedObjectFromForeignData(data) : nullptr;
    // Reached both when the data is not recognised as a coder stream and when decoding it fails.
    if (!object) {
        char note[64];
        snprintf(note, sizeof note, "%zu bytes that are no coder stream", p.size());
        return json ? jsonString(note) : std::string("    ") + note + "\n";
    }
    std::string result;
    if (json) {
        result = structuredJSON(object);
    } else if (std::string line = summary(object); !line.empty()) {
        result = "    " + line + "\n";
        if (TnGetTypeID(object) == TnDeviceCommandResponseGetTypeID()) {
            // The response may carry no measurement set; then the summary line is simply returned.
            if (TnMeasurementSetRef set =
                    TnDeviceCommandResponseCopyMeasurementSet(as<TnDeviceCommandResponseRef>(object))) {
                // The measurement printer writes straight to standard output, while this
                // function's result is printed only after it returns. The summary is therefore
                // written first and cleared, which keeps it above its table and prevents it from
                // appearing twice. The JSON branch must not print here, because its text is an
                // argument of the caller's printf.
                printf("%s", result.c_str());
                result.clear();
                MeasurementPrinter(Format::Table, "   ").print(set);
                TnRelease(set);
            }
        }
    } else {
        TnStringRef description = TnCopyDescription(object);
        std::string described = text(description);
        TnRelease(description);
        // Indented under the frame line, each line with its control characters escaped.
        result = "    ";
        size_t start = 0;
        for (size_t end; (end = described.find('\n', start)) != std::string::npos; start = end + 1)
            result += shown(described.substr(start, end - start)) + "\n    ";
        result += shown(described.substr(start));
        // Drops the indentation left behind by a description that ends in a newline, so that
        // exactly one newline closes the text.
        while (!result.empty() && (result.back() == ' ' || result.back() == '\n'))
            result.pop_back();
        result += "\n";
    }
    TnRelease(object);
    return result;
}

// The offset of the last frame marker, or none. A header that claims more bytes than the recording
// holds while a marker follows it is damage, not the recording's last frame.
std::optional<size_t> lastMarker(const std::vector<uint8_t>& bytes) {
    // Searches backwards from the last position where four bytes fit. With fewer than four bytes
    // the loop does not run at all.
    for (size_t i = bytes.size() >= 4 ? bytes.size() - 4 : 0; bytes.size() >= 4; --i) {
        if (be32(bytes, i) == kMarker)
            return i;
        // The index is unsigned: going below 0 would wrap around to a huge offset, so the loop has
        // to leave here.
        if (i == 0)
            break;
    }
    return std::nullopt;
}

// The records that travel in frames, as JSON objects of their main fields.
std::string structuredJSON(TnTypeRef object) {
    const TnTypeID type = TnGetTypeID(object);
    if (type == TnDeviceGetTypeID()) {
        auto device = as<TnDeviceRef>(object);
        // A recorded proxy must not ask any service for its state while it is printed.
        TnDeviceSetDidSendUnproxy(device, 1);
        return deviceJSON(TdDevice(device));
    }
    auto commandJSON = [](TnDeviceCommandRef command) {
        return "{\"command\":" + jsonString(text(TnDeviceCommandGetCommandName(command))) +
               ",\"device\":" + jsonString(text(TnDeviceCommandGetDeviceName(command))) +
               ",\"path\":" + jsonString(text(TnDeviceCommandGetDevicePath(command))) +
               ",\"ticket\":" + jsonString(text(TnReceiptGetTicket(TnDeviceCommandGetReceipt(command)))) +
               ",\"arguments\":" + jsonValue(TnDeviceCommandGetArgumentDictionary(command)) + "}";
    };
    if (type == TnDeviceCommandGetTypeID())
        return commandJSON(as<TnDeviceCommandRef>(object));
    if (type == TnDeviceCommandResponseGetTypeID()) {
        auto response = as<TnDeviceCommandResponseRef>(object);
        TnMeasurementSetRef set = TnDeviceCommandResponseCopyMeasurementSet(response);
        // JSON gives only the number of measurements, 0 when the response has no set; their values
        // are printed in text mode only.
        const TnUInteger measurements = set ? TnMeasurementSetGetCount(set) : 0;
        TnRelease(set);
        return "{\"code\":" + std::to_string(TnDeviceCommandResponseGetCode(response)) +
               ",\"message\":" + jsonString(text(TnDeviceCommandResponseGetMessage(response))) +
               ",\"measurements\":" + std::to_string(measurements) +
               ",\"answers\":" + commandJSON(TnDeviceCommandResponseGetCommand(response)) + "}";
    }
    if (type == TnDeviceMessageGetTypeID()) {
        auto message = as<TnDeviceMessageRef>(object);
        return "{\"title\":" + jsonString(text(TnDeviceMessageGetTitle(message))) +
               ",\"content\":" + jsonString(text(TnDeviceMessageGetContent(message))) + "}";
    }
    // Any other object is written as a plain JSON value, without a record layout of its own.
    return jsonValue(object);
}

} // namespace

const char* typeName(uint32_t type) {
    // The index is the type word of the header, so the order is fixed by the recorded format.
    static const char* const kNames[] = {"none", "identity",         "register",      "unregister",
                                         "post", "rate-limit-begin", "rate-limit-end"};
    return type < kTypeLimit ? kNames[type] : "?";
}

const char* notificationName(uint32_t notification) {
    static const char* const kNames[] = {"none",        "DeviceControl",         "DeviceStatus",
                                         "TnOSMessage", "DeviceControlResponse", "DeviceClose"};
    return notification < kNotificationLimit ? kNames[notification] : "?";
}

// Tries a header at each position. A complete frame moves the position by its whole length, a
// frame that the recording ends inside stops the loop, and anything else moves one byte into the
// current garbage run. The result is in order of offset, because a pending run is flushed before a
// frame is added.
std::vector<RecordedFrame> cutFrames(const std::vector<uint8_t>& bytes) {
    std::vector<RecordedFrame> frames;
    // Found once for the whole recording: whether any marker follows a position depends only on
    // the last one.
    const std::optional<size_t> last = lastMarker(bytes);
    size_t at = 0;
    RecordedFrame garbage;
    garbage.kind = RecordedFrame::Kind::Garbage;
    // Closes the current run of skipped bytes as one entry and empties it for the next run;
    // without a pending run it does nothing.
    auto flushGarbage = [&] {
        if (!garbage.payload.empty())
            frames.push_back(garbage);
        garbage.payload.clear();
    };
    while (at < bytes.size()) {
        RecordedFrame frame;
        frame.offset = at;
        const Scan scan = scanHeader(bytes, at, frame);
        if (scan == Scan::Complete) {
            flushGarbage();
            // Cannot pass the end of the bytes, since a complete scan has checked the length
            // against what is left. It also moves on by at least the header size, so the loop
            // makes progress.
            at += frame.totalLength;
            frames.push_back(std::move(frame));
            continue;
        }
        // The + 4 keeps the frame's own marker from counting as a later one. If a header at 100
        // claims 500 bytes of a 300-byte recording, it is truncated when the last marker is at
        // 100, but garbage when another marker is at 200.
        if (scan == Scan::Incomplete && frame.format != 0 && frame.totalLength != 0 &&
            !(last && *last >= at + 4)) {
            // A sound header whose frame the recording ends inside.
            flushGarbage();
            frame.kind = RecordedFrame::Kind::Truncated;
            frame.payload.assign(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.end());
            frames.push_back(std::move(frame));
            break;
        }
        // Not a frame here: skip one byte at a time until a marker starts a sound header.
        if (garbage.payload.empty())
            garbage.offset = at;
        garbage.payload.push_back(bytes[at]);
        ++at;
    }
    flushGarbage();
    return frames;
}

void printFrames(const std::vector<RecordedFrame>& frames, bool json) {
    size_t index = 0;
    for (const RecordedFrame& frame : frames) {
        if (frame.kind == RecordedFrame::Kind::Garbage) {
            if (json)
                printf("{\"offset\":%zu,\"unreadable\":%zu}\n", frame.offset, frame.payload.size());
            else
                printf("@%zu: %zu bytes that are no frame, skipped\n", frame.offset, frame.payload.size());
            continue;
        }
        if (frame.kind == RecordedFrame::Kind::Truncated) {
            if (json)
                printf("{\"offset\":%zu,\"truncated\":true,\"length\":%" PRIu32 ",\"present\":%zu}\n",
                       frame.offset, frame.totalLength, frame.payload.size());
            else
                printf("@%zu: frame cut short by the end of the recording (%" PRIu32
                       " bytes claimed, %zu present)\n",
                       frame.offset, frame.totalLength, frame.payload.size());
            continue;
        }
        // Only whole frames are numbered, so garbage and truncated entries leave no gaps in the
        // count.
        ++index;
        if (json) {
            printf(
                "{\"frame\":%zu,\"offset\":%zu,\"format\":%d,\"type\":%s,\"notification\":%s,\"pid\":%" PRIu32
                ",\"time\":%s,\"length\":%zu,\"payload\":%s}\n",
                index, frame.offset, frame.format, jsonString(typeName(frame.type)).c_str(),
                jsonString(notificationName(frame.notification)).c_str(), frame.processID,
                jsonString(timeText(frame.sendTime)).c_str(), frame.payload.size(),
                describePayload(frame, true).c_str());
        } else {
            // The frame line goes out before describePayload is called, because that call may
            // print a measurement table itself.
            printf("#%zu @%zu format %d  %s %s  pid %" PRIu32 "  %s  %zu bytes\n", index, frame.offset,
                   frame.format, typeName(frame.type),
                   frame.notification ? notificationName(frame.notification) : "", frame.processID,
                   timeText(frame.sendTime).c_str(), frame.payload.size());
            printf("%s", describePayload(frame, false).c_str());
        }
        // Pushes each frame out before the next one is decoded, so a reader on a pipe can follow
        // along.
        fflush(stdout);
    }
}

} // namespace tnd
