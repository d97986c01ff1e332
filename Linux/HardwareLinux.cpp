// SPDX-License-Identifier: MIT
// Hardware discovery on Linux through libudev: USB devices, HID devices through their USB device, and
// connected DRM connectors (displays), enumerated at open and followed by a udev monitor whose
// descriptor is a source of the main run loop.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <libudev.h>

#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Edid.h"
#include "Shared/Retained.h"
#include "Shared/TnHardwareInternal.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnSystemCall.h"

namespace tn {
namespace {

// An EDID is 128 bytes per block and at most 256 blocks; anything longer is not one.
constexpr size_t kEdidReadLimit = 256 * kEdidBlockSize;

// One deleter with an overload per libudev type serves all four pointer aliases below. Each alias
// owns one reference, and unique_ptr does not call the deleter for null.
struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
using Udev = std::unique_ptr<udev, UdevDeleter>;
using UdevDevice = std::unique_ptr<udev_device, UdevDeleter>;
using UdevEnumerate = std::unique_ptr<udev_enumerate, UdevDeleter>;
using UdevMonitor = std::unique_ptr<udev_monitor, UdevDeleter>;

// A null text equals nothing, not even an empty string, so the results of libudev lookups, null
// for a missing value, can be passed straight in.
bool equals(const char* text, std::string_view expected) {
    return text && expected == text;
}

// Copies the text, because strings returned by libudev belong to the device object and go away
// with it.
std::optional<std::string> text(const char* value) {
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// A 16-bit ID written as four hexadecimal digits (sysfs idVendor and idProduct); -1 otherwise.
int32_t hexID(const char* value) {
    // The length limit keeps odd attributes out of the conversion; the checks after it refuse
    // trailing characters and values above 16 bits. "046d" gives 1133, while "046dx" and "12345"
    // give -1.
    if (!value || !*value || strlen(value) > 8)
        return -1;
    char* end = nullptr;
    errno = 0;
    const unsigned long id = strtoul(value, &end, 16);
    if (errno || *end || id > 0xFFFF)
        return -1;
    return static_cast<int32_t>(id);
}

// HID_ID of a HID device: "BUS:VENDOR:PRODUCT" in hexadecimal.
bool hidIDs(udev_device* device, int32_t& vendor, int32_t& product) {
    const char* value = udev_device_get_property_value(device, "HID_ID");
    if (!value)
        return false;
    unsigned bus = 0, v = 0, p = 0;
    char rest = 0;
    // The extra %c catches trailing text: it would make the count 4 instead of 3.
    // "0003:0000046D:0000C52B" gives vendor 1133 and product 50475. On failure the two outputs
    // keep the values they had.
    if (sscanf(value, "%x:%x:%x%c", &bus, &v, &p, &rest) != 3 || v > 0xFFFF || p > 0xFFFF)
        return false;
    vendor = static_cast<int32_t>(v);
    product = static_cast<int32_t>(p);
    return true;
}

// At most limit bytes of a regular file, read until its end (sysfs reports binary attributes with
// a size of 0, so the size is not trusted).
std::optional<std::vector<uint8_t>> readSmallFile(const std::string& path, size_t limit) {
    // O_NONBLOCK keeps the open from waiting on a FIFO and O_NOCTTY keeps a terminal from becoming
    // the controlling one; the fstat check then refuses anything but a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat status {};
    std::vector<uint8_t> bytes;
    bool ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    // The loop goes on at exactly limit bytes, so that one more read can tell a file that ends
    // there from a longer one. With a limit of 32768, the ninth read of 4096 must return 0.
    while (ok && bytes.size() <= limit) {
        uint8_t buffer[4096];
        const ssize_t n = tn::retryOnInterrupt([&] { return read(fd, buffer, sizeof buffer); });
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    close(fd);
    if (!ok || bytes.size() > limit)
        return std::nullopt;
    return bytes;
}

// The monitor name of the display's EDID; none (with an error line) when the EDID is missing or unusable.
std::optional<std::string> displayName(const std::string& syspath) {
    const std::optional<std::vector<uint8_t>> bytes = readSmallFile(syspath + "/edid", kEdidReadLimit);
    if (!bytes) {
        TN_LOG_ERROR("HardwareDeviceLinux - no readable EDID for %s, the display has no name\n",
                     syspath.c_str());
        return std::nullopt;
    }
    const EdidResult edid = parseEdid(*bytes);
    if (!edid.info) {
        TN_LOG_ERROR("HardwareDeviceLinux - the EDID of %s is unusable (%s), the display has no name\n",
                     syspath.c_str(), edidErrorText(edid.error));
        return std::nullopt;
    }
    return edid.info->monitorName;
}

// The drm subsystem also lists cards and minors. The status attribute is what marks a connector,
// whether or not a display is plugged into it.
bool isConnector(udev_device* device) {
    return equals(udev_device_get_subsystem(device), "drm") &&
           !equals(udev_device_get_devtype(device), "drm_minor") &&
           udev_device_get_sysattr_value(device, "status");
}

// Only the exact state "connected" counts, so a connector whose state is "unknown" or
// "disconnected" is treated as having no display.
bool isConnectedDisplay(udev_device* device) {
    return isConnector(device) && equals(udev_device_get_sysattr_value(device, "status"), "connected");
}

// The usb subsystem lists the interfaces of a device as well; the device type keeps those out, so
// a device with three interfaces is considered once.
bool isUSBDevice(udev_device* device) {
    return equals(udev_device_get_subsystem(device), "usb") &&
           equals(udev_device_get_devtype(device), "usb_device");
}

// Lowercasing first gives paths that differ only in case the same hash, which isEqualTo relies on
// when it rejects by hash before comparing. An empty path hashes to 0.
uint32_t caseFreeHash(const std::string& key) {
    if (key.empty())
        return 0;
    auto string = Retained<TnStringRef>::adopt(TnStringCreateWithCString(key.c_str()));
    auto lower = Retained<TnStringRef>::adopt(TnStringGetLowercase(string.get()));
    return TnHash(lower.get());
}

// What a description carries: the values read when the hardware was found, kept for its removal
// (when sysfs no longer has them).
struct Snapshot {
    // This path names the node that was found and is the key for its removal; hardware may name
    // another device and is what decides equality.
    std::string syspath; // the device path; empty for a path that named no device
    // The piece of hardware: the USB device for a USB or HID match, the connector for a display.
    std::string hardware;
    bool display = false;
    std::optional<std::string> name;
    // -1 stands for an ID that could not be read; displays carry 0 in both fields instead.
    int32_t vendorID = -1;
    int32_t productID = -1;
};

Snapshot snapshotOf(udev_device* device) {
    Snapshot snapshot;
    snapshot.syspath = udev_device_get_syspath(device);
    snapshot.hardware = snapshot.syspath;
    // Connectors are settled here: they have no USB or HID IDs to look up, and their name comes
    // from the EDID. Such a snapshot can be taken of a connector that is not connected too.
    if (isConnector(device)) {
        snapshot.display = true;
        snapshot.vendorID = 0;
        snapshot.productID = 0;
        snapshot.name = displayName(snapshot.syspath);
        return snapshot;
    }
    // The device whose attributes give the IDs and the name. It starts as the device itself and
    // moves up to a parent for a hidraw node, which does not carry these values itself. Parents
    // found this way belong to the child device and must not be released here.
    udev_device* source = device;
    if (equals(udev_device_get_subsystem(device), "hidraw")) {
        // A HID node is the USB device it belongs to, under another path.
        if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device")) {
            // The node keeps its own syspath, but hardware becomes that of the USB device. A
            // hidraw node below ".../1-2" and the USB device ".../1-2" therefore compare as equal.
            source = usb;
            snapshot.hardware = udev_device_get_syspath(usb);
        } else if (udev_device* hid = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr)) {
            // A HID device without a USB parent, such as a Bluetooth one, supplies the IDs and the
            // name only; hardware stays the path of the node.
            source = hid;
        }
    }
    // USB devices have these two attributes. When neither can be read, as for a plain HID parent,
    // the HID_ID property is tried next.
    snapshot.vendorID = hexID(udev_device_get_sysattr_value(source, "idVendor"));
    snapshot.productID = hexID(udev_device_get_sysattr_value(source, "idProduct"));
    if (snapshot.vendorID < 0 && snapshot.productID < 0)
        (void)hidIDs(source, snapshot.vendorID, snapshot.productID); // leaves -1 when there are none
    // The name falls back in order: the product attribute, the HID_NAME property, then the
    // kernel's name for the device. A missing product string therefore still leaves something to
    // show.
    snapshot.name = text(udev_device_get_sysattr_value(source, "product"));
    if (!snapshot.name)
        snapshot.name = text(udev_device_get_property_value(source, "HID_NAME"));
    if (!snapshot.name)
        snapshot.name = text(udev_device_get_sysname(source));
    return snapshot;
}

// Identifies a piece of hardware by value. It holds a copy of the snapshot and no libudev object,
// so it can be copied, compared and hashed after the device has been unplugged.
class LinuxDeviceInfo final : public IHardwarePlatformDeviceInfo {
  public:
    // The hash is computed from the member, since the parameter has been moved from by then. This
    // needs m_snapshot to be declared before m_hash.
    explicit LinuxDeviceInfo(Snapshot snapshot)
        : m_snapshot(std::move(snapshot)), m_hash(caseFreeHash(m_snapshot.hardware)) {}
    LinuxDeviceInfo(const LinuxDeviceInfo&) = default;

    IHardwarePlatformDeviceInfo* copy() const override { return new LinuxDeviceInfo(*this); }
    // The same hardware: the same USB device (whether reached as such or through a HID node), or the
    // same connector; compared ignoring case, as record paths are.
    bool isEqualTo(const IHardwarePlatformDeviceInfo* other) const override {
        // The cast gives null for a null pointer or another implementation's object. An empty
        // hardware path equals nothing, not even another empty one, and differing hashes end the
        // comparison cheaply.
        const auto* theirs = dynamic_cast<const LinuxDeviceInfo*>(other);
        if (!theirs || m_snapshot.hardware.empty() || theirs->m_snapshot.hardware.empty() ||
            m_hash != theirs->m_hash)
            return false;
        // Identical paths are the common case and need no string objects; only paths with the same
        // hash but different bytes go on to the case-insensitive comparison.
        if (m_snapshot.hardware == theirs->m_snapshot.hardware)
            return true;
        auto a = Retained<TnStringRef>::adopt(TnStringCreateWithCString(m_snapshot.hardware.c_str()));
        auto b = Retained<TnStringRef>::adopt(TnStringCreateWithCString(theirs->m_snapshot.hardware.c_str()));
        return TnStringCompare(a.get(), b.get(), kTnStringCompareCaseInsensitive) == 0;
    }
    TnStringRef deviceClass() const override {
        // HID matches report the USB class too: only the display flag separates the two classes.
        return m_snapshot.display ? kTnHardwareDeviceClassDisplay : kTnHardwareDeviceClassUSB;
    }
    uint32_t hash() const override { return m_hash; }

    const Snapshot& snapshot() const { return m_snapshot; }

  private:
    Snapshot m_snapshot;
    uint32_t m_hash;
};

// A device as handed to callers. Names, paths and IDs are answered from the stored snapshot and so
// work after removal, while the parent and sibling lookups open the device again in sysfs and find
// nothing once it is gone.
class HardwareDeviceLinux final : public IHardwareDevice {
  public:
    explicit HardwareDeviceLinux(Snapshot snapshot) : m_info(std::move(snapshot)) {}
    explicit HardwareDeviceLinux(const LinuxDeviceInfo& info) : m_info(info) {}

    bool getUTF8Name(std::string& name) const override {
        // On failure the caller's string is left unchanged; getUTF8Path does the same for a device
        // without a path.
        if (!snapshot().name)
            return false;
        name = *snapshot().name;
        return true;
    }
    bool getUTF8Path(std::string& path) const override {
        if (snapshot().syspath.empty())
            return false;
        path = snapshot().syspath;
        return true;
    }
    const IHardwarePlatformDeviceInfo* getPlatformDevice() const override { return &m_info; }
    int32_t vendorID() const override { return snapshot().vendorID; }
    int32_t productID() const override { return snapshot().productID; }

    // The parent in the sysfs tree. Displays have none (nor siblings): their identity is the output.
    IHardwareDevice* copyParent() const override {
        // Each lookup uses a libudev context of its own, which ends with the call. The result
        // keeps only a snapshot, so it does not depend on that context.
        Udev context(udev_new());
        UdevDevice parent = parentDevice(context.get());
        return parent ? new HardwareDeviceLinux(snapshotOf(parent.get())) : nullptr;
    }

    // Goes through the children of this device's parent and returns the first whose two IDs both
    // match exactly. There is no wildcard: -1 matches only a child whose ID could not be read.
    IHardwareDevice* copyFirstSiblingWithInfo(int32_t vendorID, int32_t productID) const override {
        Udev context(udev_new());
        UdevDevice parent = parentDevice(context.get());
        if (!parent)
            return nullptr;
        UdevEnumerate enumerate(udev_enumerate_new(context.get()));
        if (!enumerate || udev_enumerate_add_match_parent(enumerate.get(), parent.get()) < 0 ||
            udev_enumerate_scan_devices(enumerate.get()) < 0)
            return nullptr;
        const std::string parentPath = udev_device_get_syspath(parent.get());
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
            const std::string path = udev_list_entry_get_name(entry);
            // Descendants are listed too: only the parent's own children count.
            const size_t slash = path.rfind('/');
            // The text before the last slash must be the parent's path. For the parent
            // "/sys/devices/a" that slash is at 14 in "/sys/devices/a/b", but at 16 in
            // "/sys/devices/a/b/c" and at 12 in the parent's own entry, so the last two are
            // skipped.
            if (slash == std::string::npos || path.compare(0, slash, parentPath) != 0 ||
                slash != parentPath.size())
                continue;
            UdevDevice child(udev_device_new_from_syspath(context.get(), path.c_str()));
            // A device can vanish between the scan and this lookup; it is passed over and the
            // search goes on.
            if (!child)
                continue;
            Snapshot snapshot = snapshotOf(child.get());
            if (snapshot.vendorID == vendorID && snapshot.productID == productID)
                return new HardwareDeviceLinux(std::move(snapshot));
        }
        return nullptr;
    }

  private:
    const Snapshot& snapshot() const { return m_info.snapshot(); }

    UdevDevice parentDevice(udev* context) const {
        if (!context || snapshot().display || snapshot().syspath.empty())
            return nullptr;
        UdevDevice device(udev_device_new_from_syspath(context, snapshot().syspath.c_str()));
        udev_device* parent = device ? udev_device_get_parent(device.get()) : nullptr;
        // libudev lends the parent for as long as the child object lives. The extra reference lets
        // it outlive device, which is released on return.
        return UdevDevice(parent ? udev_device_ref(parent) : nullptr);
    }

    LinuxDeviceInfo m_info;
};

// Main thread only (see IHardwareManager).
class HardwareManagerLinux final : public IHardwareManager {
  public:
    // The context may be null when libudev cannot be set up. Each user of it checks, so the
    // manager then opens but finds no devices.
    HardwareManagerLinux() : m_udev(udev_new()) {}
    // The descriptor source holds a plain pointer to this object, so it must be invalidated before
    // the object goes.
    ~HardwareManagerLinux() override { closeMonitor(); }

    void _open() override {
        if (isOpen())
            return;
        // The scans below report devices through callbacks, so the guard has to span the whole of
        // the open, not only later events.
        DispatchGuard guard(*this);
        TN_LOG_DEBUG("[HardwareManagerLinux::_open]\n");
        // The criteria are parsed once per open and stay fixed until the next one. The display
        // flag is worked out here so that one display scan serves any number of display criteria.
        m_criteria = parsedCriteria();
        m_displays = false;
        for (const HardwareCriterion& criterion : m_criteria)
            m_displays = m_displays || criterion.kind == HardwareCriterion::Kind::Display;
        setOpen(true);
        // Read after the backend is marked open. A callback that closes or re-opens it changes the
        // number, and the work still under way for this open then stops.
        const uint64_t generation = this->generation();
        // The monitor listens before the enumeration, so a device that arrives in between is not missed.
        openMonitor();
        if (m_displays)
            rescanDisplays();
        // Walked by index with the generation checked before each access, because a re-open in a
        // callback replaces m_criteria and would leave an iterator dangling.
        for (size_t i = 0; i < m_criteria.size() && generation == this->generation(); ++i)
            enumerate(m_criteria[i], generation);
    }

    void _close() override {
        if (!isOpen())
            return;
        TN_LOG_DEBUG("[HardwareManagerLinux::_close]\n");
        // Events are stopped before the list is cleared. The devices still in it are dropped
        // without a removal report.
        closeMonitor();
        m_reported.clear();
        setOpen(false);
    }

  private:
    void openMonitor() {
        if (!m_udev)
            return;
        // The "udev" source delivers events after the udev daemon has processed them, so the
        // properties set by its rules are present; "kernel" events would come earlier and without
        // them.
        UdevMonitor monitor(udev_monitor_new_from_netlink(m_udev.get(), "udev"));
        if (!monitor)
            return;
        bool usb = false, hid = false;
        for (const HardwareCriterion& criterion : m_criteria) {
            usb = usb || criterion.kind == HardwareCriterion::Kind::USB;
            hid = hid || criterion.kind == HardwareCriterion::Kind::HID;
        }
        // Without a filter the monitor would receive the events of every subsystem, so no monitor
        // is kept when no criterion needs one.
        if (!usb && !hid && !m_displays)
            return;
        // Removals of HID nodes arrive in the hidraw subsystem, and a display's state changes on its card.
        if (usb || hid)
            (void)udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "usb", "usb_device");
        if (hid)
            (void)udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "hidraw", nullptr);
        if (m_displays)
            (void)udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "drm", nullptr);
        // The filters have to be in place before this call, which starts the listening. If it
        // fails, the local monitor is released and the open goes on with the enumeration alone.
        if (udev_monitor_enable_receiving(monitor.get()) < 0) {
            TN_LOG_ERROR("HardwareManagerLinux - cannot receive device events: %s\n", strerror(errno));
            return;
        }
        m_source = RunLoopDescriptorSource::create(
            udev_monitor_get_fd(monitor.get()), RunLoopDescriptorSource::Readable, monitorReadable, {this});
        if (!m_source)
            return;
        auto loop = RunLoop::main();
        // The source is added in the tracking and modal modes as well as the common ones, so that
        // devices are noticed while the user drags or a modal panel is up.
        for (std::string_view mode : {kRunLoopCommonModes, kRunLoopEventTrackingMode, kRunLoopModalPanelMode})
            loop->addDescriptorSource(m_source, mode);
        // Stored only once all steps have succeeded. Moving the pointer leaves the monitor's
        // descriptor, which the source already watches, unchanged.
        m_monitor = std::move(monitor);
    }

    void closeMonitor() {
        // The source goes first because the descriptor it watches belongs to the monitor and is
        // closed with it. Calling this with nothing open is harmless.
        if (m_source)
            m_source->invalidate();
        m_source.reset();
        m_monitor.reset();
    }

    bool matches(const Snapshot& snapshot, const HardwareCriterion& criterion, bool hidNode) const {
        // Displays do not come through here; rescanDisplays finds and reports them without looking
        // at IDs.
        if (criterion.kind == HardwareCriterion::Kind::Display)
            return false;
        // A USB criterion accepts only USB devices and a HID criterion only hidraw nodes, even
        // though a node's snapshot carries the IDs of its USB device.
        if ((criterion.kind == HardwareCriterion::Kind::HID) != hidNode)
            return false;
        return criterion.matches(snapshot.vendorID, snapshot.productID);
    }

    // Reports the snapshot and remembers it for its removal.
    void report(const Snapshot& snapshot) {
        TN_LOG_DEBUG("Added device %s\n", snapshot.syspath.c_str());
        // Stored before the callback runs: if the callback closes the backend, the list is cleared
        // and must stay empty. A device that matches two criteria is reported twice but stored
        // once, as the path is the key.
        m_reported.insert_or_assign(snapshot.syspath, snapshot);
        const LinuxDeviceInfo info(snapshot);
        reportMatched(info);
    }

    // The criterion refers to an element of m_criteria, which a re-open replaces. After a report
    // it may therefore be used again only when the generation is unchanged.
    void enumerate(const HardwareCriterion& criterion, uint64_t generation) {
        if (criterion.kind == HardwareCriterion::Kind::Display || !m_udev)
            return;
        const bool hid = criterion.kind == HardwareCriterion::Kind::HID;
        UdevEnumerate enumerate(udev_enumerate_new(m_udev.get()));
        if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), hid ? "hidraw" : "usb") < 0)
            return;
        // Only USB devices have idVendor themselves, so HID scans are not narrowed. The range
        // check keeps the text at four digits, which fits the buffer: 1133 becomes "046d", the
        // form sysfs uses.
        if (!hid && criterion.vendorID && *criterion.vendorID >= 0 && *criterion.vendorID <= 0xFFFF) {
            char id[8];
            snprintf(id, sizeof id, "%04x", static_cast<unsigned>(*criterion.vendorID));
            (void)udev_enumerate_add_match_sysattr(enumerate.get(), "idVendor", id); // narrows the scan only
        }
        if (udev_enumerate_scan_devices(enumerate.get()) < 0)
            return;
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
            UdevDevice device(udev_device_new_from_syspath(m_udev.get(), udev_list_entry_get_name(entry)));
            // The subsystem match also lists USB interfaces, which are dropped here together with
            // devices that have gone since the scan.
            if (!device || (!hid && !isUSBDevice(device.get())))
                continue;
            const Snapshot snapshot = snapshotOf(device.get());
            if (matches(snapshot, criterion, hid))
                report(snapshot);
            if (generation != this->generation())
                return; // a callback closed or re-opened the backend
        }
    }

    // Compares the connected connectors with the displays reported: new ones arrive, gone ones leave.
    void rescanDisplays() {
        if (!m_udev)
            return;
        // Taken at the start, so that a callback which closes or re-opens the backend ends this
        // scan before it touches the new list of reported devices.
        const uint64_t generation = this->generation();
        UdevEnumerate enumerate(udev_enumerate_new(m_udev.get()));
        if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "drm") < 0 ||
            udev_enumerate_scan_devices(enumerate.get()) < 0)
            return;
        // The paths are collected before anything is reported, so the comparison uses one view of
        // the connectors. With A and B reported and B and C connected, A is removed, C is added
        // and B is left alone.
        std::vector<std::string> connected;
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
            UdevDevice device(udev_device_new_from_syspath(m_udev.get(), udev_list_entry_get_name(entry)));
            if (device && isConnectedDisplay(device.get()))
                connected.push_back(udev_device_get_syspath(device.get()));
        }
        // Copies, because removed erases from m_reported and a callback may clear it; neither may
        // happen while that map is being walked.
        std::vector<Snapshot> gone;
        for (const auto& [path, snapshot] : m_reported)
            if (snapshot.display && std::find(connected.begin(), connected.end(), path) == connected.end())
                gone.push_back(snapshot);
        for (const Snapshot& snapshot : gone) {
            removed(snapshot.syspath);
            if (generation != this->generation())
                return;
        }
        for (const std::string& path : connected) {
            if (m_reported.count(path))
                continue;
            // Looked up again by path, since the objects of the scan were released; a connector
            // that has disappeared meanwhile is skipped.
            UdevDevice device(udev_device_new_from_syspath(m_udev.get(), path.c_str()));
            if (!device)
                continue;
            report(snapshotOf(device.get()));
            if (generation != this->generation())
                return;
        }
    }

    void removed(const std::string& syspath) {
        auto found = m_reported.find(syspath);
        // Removal events also arrive for devices that matched no criterion or were never reported;
        // these are ignored.
        if (found == m_reported.end())
            return;
        // The values come from the arrival, as sysfs can no longer supply them. The entry is taken
        // out before the callback, so a callback that closes the backend cannot invalidate it
        // midway.
        const LinuxDeviceInfo info(std::move(found->second));
        m_reported.erase(found);
        TN_LOG_DEBUG("Removed device %s\n", syspath.c_str());
        reportRemoved(info);
    }

    void handle(udev_device* device, uint64_t generation) {
        const char* action = udev_device_get_action(device);
        const char* subsystem = udev_device_get_subsystem(device);
        // A drm event is not taken as news of one connector. Whatever its action, all connectors
        // are compared with the reported displays, so a repeated event changes nothing.
        if (equals(subsystem, "drm")) {
            if (m_displays)
                rescanDisplays();
            return;
        }
        const std::string syspath = udev_device_get_syspath(device);
        if (equals(action, "remove")) {
            removed(syspath);
            return;
        }
        // Other actions, such as "change" or "bind", do not matter here. A device that arrived
        // between the start of the monitor and the enumeration is seen by both, and its late "add"
        // is dropped because it is already listed.
        if (!equals(action, "add") || m_reported.count(syspath))
            return;
        const bool hid = equals(subsystem, "hidraw");
        if (!hid && !isUSBDevice(device))
            return;
        // Read once and shared by all criteria. It is a local copy, so it stays valid even if a
        // callback closes the backend and clears the list.
        const Snapshot snapshot = snapshotOf(device);
        // One report per matching criterion, as at open: the manager keeps one.
        for (size_t i = 0; i < m_criteria.size() && generation == this->generation(); ++i)
            if (matches(snapshot, m_criteria[i], hid))
                report(snapshot);
    }

    // On the main run loop.
    static void monitorReadable(RunLoopDescriptorSource&, int, uint32_t, void* info) {
        auto* self = static_cast<HardwareManagerLinux*>(info);
        // Declared first, released last: the callbacks may release the manager and with it this backend.
        DispatchGuard guard(*self);
        const uint64_t generation = self->generation();
        // One wake-up may stand for several queued events, so they are read until none is left.
        // The generation comes first: after a close or re-open in a callback, m_monitor is gone or
        // is a different one, and this pass must not read from it.
        while (generation == self->generation() && self->m_monitor) {
            UdevDevice device(udev_monitor_receive_device(self->m_monitor.get()));
            if (!device)
                break;
            self->handle(device.get(), generation);
        }
    }

    Udev m_udev;
    UdevMonitor m_monitor;
    // Watches the descriptor of m_monitor, so the two are set up together and closeMonitor ends
    // this one first.
    std::shared_ptr<RunLoopDescriptorSource> m_source;
    std::vector<HardwareCriterion> m_criteria;
    bool m_displays = false;
    // The devices reported and not yet removed, by sysfs path, with the values read when they arrived.
    std::map<std::string, Snapshot> m_reported;
};

} // namespace

IHardwareManager* createPlatformHardwareManager() {
    return new HardwareManagerLinux();
}

// The new device copies the info, snapshot included, and does not look at sysfs, so this also
// works for hardware already removed. An info of another implementation gives null.
IHardwareDevice* createPlatformHardwareDevice(const IHardwarePlatformDeviceInfo& info) {
    if (const auto* theirs = dynamic_cast<const LinuxDeviceInfo*>(&info))
        return new HardwareDeviceLinux(*theirs);
    return nullptr;
}

IHardwareDevice* createPlatformHardwareDeviceWithPath(const std::string& path) {
    Udev context(udev_new());
    UdevDevice device(context ? udev_device_new_from_syspath(context.get(), path.c_str()) : nullptr);
    // A path that names no device still gives an object, not null: its snapshot is empty, so it
    // has no name, path or parent, and both IDs are -1.
    return new HardwareDeviceLinux(device ? snapshotOf(device.get()) : Snapshot{});
}

} // namespace tn
