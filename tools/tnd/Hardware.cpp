// SPDX-License-Identifier: MIT
// tnd hardware: a hardware manager over the USB, HID and display criteria of the command line.
#include "tools/tnd/Hardware.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <TenvarDevice/TenvarDevice.h>
#include "Shared/Edid.h"
#include "Shared/TnSystemCall.h"
#include "tools/tnd/Client.h"
#include "tools/tnd/Output.h"

namespace tnd {
namespace {

struct ID {
    int vendor;
    // Empty when only a vendor was given; the criterion then gets no product key.
    std::optional<int> product;
};

// Accepts a field only if std::stoi reads all of it as hexadecimal and the value fits 16 bits:
// "1209" gives 0x1209, while "12x" stops after two characters and "10000" is over 0xFFFF. The
// whole argument is passed along just for the error message.
int hexField(const std::string& field, const std::string& whole) {
    size_t used = 0;
    int value = -1;
    try {
        value = std::stoi(field, &used, 16);
    } catch (...) {
        // Text that is no number, or is too large for an int, ends in the same usage error as the
        // other cases.
        used = 0;
    }
    if (field.empty() || used != field.size() || value < 0 || value > 0xFFFF)
        throw Failure{kExitUsage,
                      "\"" + whole +
                          "\" is no USB ID — write it as VID or VID:PID in hexadecimal (1209:c010)"};
    return value;
}

ID parseID(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return {hexField(text, text), std::nullopt};
    // Only the first colon separates. "1209:" fails on its empty product, and "1209:c010:1" fails
    // because the second colon is left in the product field.
    return {hexField(text.substr(0, colon), text), hexField(text.substr(colon + 1), text)};
}

void appendCriterion(TnArrayRef criteria, TnStringRef deviceClass, const std::optional<ID>& id) {
    TnDictionaryRef criterion = TnDictionary();
    TnDictionarySetObjectForKey(criterion, deviceClass, kTnHardwareDeviceClass);
    // Without an ID the criterion names the device class alone.
    if (id) {
        TnDictionarySetObjectForKey(criterion, TnNumberWithInt32(id->vendor), kTnHardwareVendorID);
        if (id->product)
            TnDictionarySetObjectForKey(criterion, TnNumberWithInt32(*id->product), kTnHardwareProductID);
    }
    TnArrayAppendValue(criteria, criterion);
}

// The EDID of a display's connector, read from its sysfs folder.
std::optional<tn::EdidInfo> edidOf(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting if the path turns out to be a pipe, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. The check for a regular file follows on
    // the open descriptor, so it applies to the very file that is read.
    const int fd = open((path + "/edid").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    std::vector<uint8_t> bytes;
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        uint8_t buffer[4096];
        ssize_t n;
        // Reads to the end instead of relying on the reported size, which for sysfs files does not
        // tell the content's length. No further read starts once 32768 bytes are held.
        while (bytes.size() < 32768 &&
               (n = tn::retryOnInterrupt([&] { return read(fd, buffer, sizeof buffer); })) > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
    }
    close(fd);
    return tn::parseEdid(bytes).info;
}

// Shortens kTnHardwareDeviceClassUSB to USB; a name without the prefix is passed on whole.
std::string className(TnStringRef deviceClass) {
    const std::string name = text(deviceClass);
    const std::string prefix = "kTnHardwareDeviceClass";
    return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
}

// Pads to four digits, so 5 becomes 0005. A negative number stands for an ID the device does not
// have and is shown as a dash.
std::string hex4(int value) {
    if (value < 0)
        return "-";
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%04x", static_cast<unsigned>(value));
    return buffer;
}

std::string dateText(const tn::EdidInfo& edid) {
    if (edid.modelYear)
        return "model year " + std::to_string(edid.year);
    // Week 0 means that no week is given, so only the year is shown.
    return edid.week ? "week " + std::to_string(edid.week) + " of " + std::to_string(edid.year)
                     : std::to_string(edid.year);
}

// Passed to the hardware manager as callback context by address, so it has to outlive the
// manager's use of it. runHardware keeps it on its stack until the manager is closed and released.
struct Printer {
    const HardwareOptions& options;

    void print(TnHardwareDeviceRef device, const char* event) {
        const std::string path = text(TnHardwareDeviceGetPath(device));
        TnStringRef name = TnHardwareDeviceGetName(device);
        const bool display = TnEqual(TnHardwareDeviceGetDeviceClass(device), kTnHardwareDeviceClassDisplay);
        // A display that has gone has no EDID left to read.
        const std::optional<tn::EdidInfo> edid =
            display && std::string(event) != "removal" ? edidOf(path) : std::nullopt;
        if (options.json) {
            std::string line = "{";
            // Without watch there is only one kind of event, so the key is left out.
            if (options.watch)
                line += "\"event\":" + jsonString(event) + ",";
            line += "\"class\":" + jsonString(className(TnHardwareDeviceGetDeviceClass(device))) +
                    ",\"vendor\":" + jsonString(hex4(TnHardwareDeviceGetVendorID(device))) +
                    ",\"product\":" + jsonString(hex4(TnHardwareDeviceGetProductID(device))) +
                    ",\"name\":" + (name ? jsonString(text(name)) : "null") + ",\"path\":" + jsonString(path);
            if (edid) {
                line += ",\"edid\":{\"manufacturer\":" + jsonString(edid->manufacturer) +
                        ",\"productCode\":" + std::to_string(edid->productCode) +
                        ",\"serialNumber\":" + std::to_string(edid->serialNumber) +
                        ",\"serial\":" + (edid->serialText ? jsonString(*edid->serialText) : "null") +
                        ",\"week\":" + std::to_string(edid->week) +
                        ",\"year\":" + std::to_string(edid->year) +
                        ",\"modelYear\":" + (edid->modelYear ? "true" : "false") + "}";
            }
            printf("%s}\n", line.c_str());
        } else {
            printf("%s%-8s %s:%s  %-24s  %s\n", options.watch ? (std::string(event) + " ").c_str() : "",
                   className(TnHardwareDeviceGetDeviceClass(device)).c_str(),
                   hex4(TnHardwareDeviceGetVendorID(device)).c_str(),
                   hex4(TnHardwareDeviceGetProductID(device)).c_str(),
                   name ? text(name).c_str() : "(no name)", path.c_str());
            if (edid) {
                printf("         EDID: manufacturer %s, product code 0x%04x, serial %u%s%s, made %s\n",
                       edid->manufacturer.empty() ? "?" : edid->manufacturer.c_str(), edid->productCode,
                       edid->serialNumber, edid->serialText ? " / " : "",
                       edid->serialText ? edid->serialText->c_str() : "", dateText(*edid).c_str());
            }
        }
        // A watch can run for a long time, so each device is pushed out as it is reported, also
        // into a pipe.
        fflush(stdout);
    }

    static void matched(TnHardwareManagerRef, TnHardwareDeviceRef device, void* context) {
        auto* self = static_cast<Printer*>(context);
        // Devices reported while the manager is being opened were attached already; those reported
        // later have just arrived.
        self->print(device, self->opened ? "arrival" : "present");
    }
    static void removed(TnHardwareManagerRef, TnHardwareDeviceRef device, void* context) {
        static_cast<Printer*>(context)->print(device, "removal");
    }
    bool opened = false;
};

} // namespace

int runHardware(const HardwareOptions& options) {
    TnArrayRef criteria = TnArray();
    // A malformed ID throws from here, before the manager is created, so there is nothing to close
    // or release.
    for (const std::string& id : options.usb)
        appendCriterion(criteria, kTnHardwareDeviceClassUSB, parseID(id));
    for (const std::string& id : options.hid)
        appendCriterion(criteria, kTnHardwareDeviceClassHID, parseID(id));
    // USB devices are listed without a filter only when no ID of either kind was given; with only
    // HID IDs no USB criterion is added.
    if (options.usb.empty() && options.hid.empty())
        appendCriterion(criteria, kTnHardwareDeviceClassUSB, std::nullopt);
    // Displays are included whatever IDs were given.
    appendCriterion(criteria, kTnHardwareDeviceClassDisplay, std::nullopt);

    Printer printer{options};
    TnHardwareManagerRef manager = TnHardwareManagerCreate();
    // The callbacks and criteria are in place before the manager opens, so hardware found during
    // opening is already printed. That is also why opened is set only afterwards.
    TnHardwareManagerRegisterDeviceMatchingCallback(manager, Printer::matched, &printer);
    if (options.watch)
        TnHardwareManagerRegisterDeviceRemovalCallback(manager, Printer::removed, &printer);
    TnHardwareManagerSetDeviceMultipleMatchingCriteria(manager, criteria);
    TnHardwareManagerOpen(manager);
    printer.opened = true;
    // JSON output stays free of plain text, and a watch may still see hardware arrive, so neither
    // gets this line.
    if (!options.json && !options.watch && !TnHardwareManagerGetFirstDevice(manager))
        printf("no matching hardware attached\n");
    if (options.watch) {
        // Hardware events arrive on the main run loop, which the library runs for a device center;
        // the local one serves here (its connection to the service is not needed).
        TnDeviceCenterRef center = TnDeviceCenterGetDistributedCenter();
        // A negative duration means no deadline, so only an interrupt ends the watch. A duration
        // of 0 ends it before the first round.
        const double deadline = options.duration < 0 ? -1 : now() + options.duration;
        while (!interrupted() && (deadline < 0 || now() < deadline)) {
            TnDeviceCenterRunLoopOnce(center);
            // Waits 10 ms between rounds, so the loop does not keep a processor busy.
            usleep(10000);
        }
        // The interrupt that ended the watch is used up here, so it does not carry over to later
        // checks; the command still ends with success.
        clearInterrupted();
    }
    TnHardwareManagerClose(manager);
    TnRelease(manager);
    return kExitSuccess;
}

} // namespace tnd
