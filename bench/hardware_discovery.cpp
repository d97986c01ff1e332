// SPDX-License-Identifier: MIT
// Hardware discovery against a umockdev tree of 1,000 USB devices: enumeration through the hardware
// manager beside a bare libudev loop reading the same attributes, and the time from a uevent to the
// manager's callback beside the time to a raw udev monitor. Run under umockdev-wrapper:
//   umockdev-wrapper build/release/bench/tn-bench-hardware [--devices N] [--rounds N]
#include <cstdio>
#include <poll.h>
#include <string>
#include <vector>

#include <libudev.h>
#include <umockdev.h>

#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/TenvarDevice.h>
#include "Shared/AutoreleasePool.h"
#include "bench/BenchSupport.h"

namespace {

using tn::bench::monotonicSeconds;
using tn::bench::percentile;

// Builds a mock tree of one root hub and N instruments, then times the hardware manager and plain
// libudev on it in turn. Both enumerations must count N + 1 devices before their times are used.
// The manager's callbacks only bump two global counters, which managerEnumeration() returns
// directly and runMainLoopUntil() watches while it turns the main run loop. The order matters: the
// tree is complete before the first enumeration, and the manager and the raw monitor are both
// listening before the first uevent is sent.
struct Summary {
    double min, median, max;
};

Summary summarise(const std::vector<double>& samples) {
    return {percentile(samples, 0.0), percentile(samples, 0.5), percentile(samples, 1.0)};
}

void printLine(const char* what, const char* unit, const Summary& s) {
    printf("  %-44s min %9.3f  median %9.3f  max %9.3f %s\n", what, s.min, s.median, s.max, unit);
}

// Turns the quotient over when it is below 1: 3 ms against 2 ms prints 1.50x slower, 1 ms against
// 4 ms prints 4.00x faster.
void printRatio(const char* what, const Summary& ours, const Summary& baseline, const char* against) {
    const double ratio = ours.median / baseline.median;
    printf("  %s: %.2fx %s %s (medians)\n", what, ratio >= 1 ? ratio : 1 / ratio,
           ratio >= 1 ? "slower than" : "faster than", against);
}

TnDictionaryRef usbCriterion() {
    TnDictionaryRef criterion = TnDictionary();
    TnDictionarySetObjectForKey(criterion, kTnHardwareDeviceClassUSB, kTnHardwareDeviceClass);
    return criterion;
}

// Both counters are global because the callbacks get no context. Only managerEnumeration() resets
// this one; the latency samples compare with a value taken just before each event.
int s_matched = 0;
void countMatch(TnHardwareManagerRef, TnHardwareDeviceRef, void*) {
    ++s_matched;
}
int s_removed = 0;
void countRemoval(TnHardwareManagerRef, TnHardwareDeviceRef, void*) {
    ++s_removed;
}

// What a driver would read of each USB device: the same attributes the manager reads.
int bareEnumeration() {
    udev* context = udev_new();
    udev_enumerate* enumerate = udev_enumerate_new(context);
    // The usb subsystem also holds interfaces, so the device type is checked again for each entry
    // below.
    udev_enumerate_add_match_subsystem(enumerate, "usb");
    udev_enumerate_scan_devices(enumerate);
    int found = 0;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
        udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
        if (!device)
            continue;
        const char* type = udev_device_get_devtype(device);
        if (type && std::string(type) == "usb_device") {
            const char* vendor = udev_device_get_sysattr_value(device, "idVendor");
            const char* product = udev_device_get_sysattr_value(device, "idProduct");
            const char* name = udev_device_get_sysattr_value(device, "product");
            // Counts a device only if all three attributes could be read. The strings belong to
            // the device, so they are used before it is released.
            found += vendor && product && name ? 1 : 0;
        }
        udev_device_unref(device);
    }
    udev_enumerate_unref(enumerate);
    udev_unref(context);
    return found;
}

// Opens and closes a fresh manager and returns the number of matches. No run loop is turned here,
// so the count covers only callbacks made during these calls. The pool drains on return, which
// puts its cost inside the caller's measured time.
int managerEnumeration() {
    s_matched = 0;
    tn::AutoreleasePool pool;
    TnHardwareManagerRef manager = TnHardwareManagerCreate();
    TnHardwareManagerRegisterDeviceMatchingCallback(manager, countMatch, nullptr);
    TnHardwareManagerSetDeviceMatchingCriteria(manager, usbCriterion());
    TnHardwareManagerOpen(manager);
    TnHardwareManagerClose(manager);
    TnRelease(manager);
    return s_matched;
}

// Takes the counter by reference so that it sees the callbacks' changes between turns. Returns
// false if the wanted value isn't reached within 5 seconds.
bool runMainLoopUntil(const int& counter, int wanted) {
    const double deadline = monotonicSeconds() + 5;
    auto loop = tn::RunLoop::main();
    while (counter < wanted) {
        if (monotonicSeconds() > deadline)
            return false;
        // Returning as soon as a source has been handled keeps the 10 ms slice from rounding up
        // the measured latency.
        loop->runInMode(tn::kRunLoopDefaultMode, 0.01, tn::ReturnAfterSourceHandled::Yes);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const long devices = tn::bench::optionInt(argc, argv, "--devices", 1000);
    const long rounds = tn::bench::optionInt(argc, argv, "--rounds", 15);
    TnRuntimeInitialize();
    UMockdevTestbed* testbed = umockdev_testbed_new();
    if (!umockdev_in_mock_environment())
        tn::bench::fail("tn-bench-hardware", "run it under umockdev-wrapper");
    const std::string hub = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
    // The hub is itself a usb_device with all three attributes, so both enumerations count it:
    // 1,000 instruments give 1,001 devices. In the argument list the first nullptr ends the
    // attributes and the last one ends the properties.
    gchar* root =
        umockdev_testbed_add_device(testbed, "usb", "usb1", nullptr, "idVendor", "1d6b", "idProduct", "0002",
                                    "product", "Root Hub", nullptr, "DEVTYPE", "usb_device", nullptr);
    std::vector<std::string> paths;
    for (long i = 0; i < devices; ++i) {
        char name[32], product[8];
        snprintf(name, sizeof name, "1-%ld", i + 1);
        // Four hex digits, so i = 255 becomes "00ff". The mask keeps the text within the buffer;
        // past 65,536 devices the product IDs repeat while the names stay distinct.
        snprintf(product, sizeof product, "%04lx", i & 0xFFFF);
        gchar* path = umockdev_testbed_add_device(testbed, "usb", name, root, "idVendor", "1209", "idProduct",
                                                  product, "product", "Bench Instrument", nullptr, "DEVTYPE",
                                                  "usb_device", nullptr);
        paths.push_back(path);
        g_free(path);
    }
    g_free(root);

    printf("hardware discovery, %ld USB devices under umockdev, %ld rounds\n", devices, rounds);
    std::vector<double> ours, bare;
    for (long r = 0; r < rounds; ++r) {
        // Interleaved, so both see the same state of the machine.
        double start = monotonicSeconds();
        const int matched = managerEnumeration();
        ours.push_back((monotonicSeconds() - start) * 1e3);
        start = monotonicSeconds();
        const int read = bareEnumeration();
        bare.push_back((monotonicSeconds() - start) * 1e3);
        // Times are comparable only if both sides found the whole tree, so a differing count ends
        // up as a failure instead of a ratio.
        if (matched != devices + 1 || read != devices + 1)
            tn::bench::fail("tn-bench-hardware", "enumeration found " + std::to_string(matched) + " and " +
                                                     std::to_string(read) + " devices");
    }
    const Summary oursSummary = summarise(ours), bareSummary = summarise(bare);
    printLine("manager open (enumeration, records, list)", "ms", oursSummary);
    printLine("baseline: bare libudev loop, same attributes", "ms", bareSummary);
    printRatio("enumeration", oursSummary, bareSummary, "the bare libudev loop");

    // Latency: the last device leaves and comes back, once per sample.
    TnHardwareManagerRef manager = TnHardwareManagerCreate();
    // Opening this manager reports the devices already present, on top of what the last
    // enumeration round left in s_matched. That is why the loop below works with differences and
    // not with absolute counts.
    TnHardwareManagerRegisterDeviceMatchingCallback(manager, countMatch, nullptr);
    TnHardwareManagerRegisterDeviceRemovalCallback(manager, countRemoval, nullptr);
    TnHardwareManagerSetDeviceMatchingCriteria(manager, usbCriterion());
    TnHardwareManagerOpen(manager);
    udev* context = udev_new();
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    // Keeps interface events away from the baseline, and is set before receiving is enabled so
    // that it holds from the first event.
    udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device");
    udev_monitor_enable_receiving(monitor);
    const std::string& moving = paths.back();
    // Even samples remove the device and odd ones add it back, so 15 rounds make 300 samples: 150
    // removals, 150 arrivals and 300 baseline readings. The even total leaves the device present
    // at the end.
    const long samples = rounds * 20;
    std::vector<double> toRemoval, toArrival, toMonitor;
    for (long i = 0; i < samples; ++i) {
        // Ours: the manager's monitor alone is listening while the raw one is drained afterwards.
        const bool removing = i % 2 == 0;
        // Read before the uevent is sent, so that exactly one further callback satisfies the wait.
        const int before = removing ? s_removed : s_matched;
        double start = monotonicSeconds();
        umockdev_testbed_uevent(testbed, moving.c_str(), removing ? "remove" : "add");
        if (!runMainLoopUntil(removing ? s_removed : s_matched, before + 1))
            tn::bench::fail("tn-bench-hardware", "no callback within 5 s");
        (removing ? toRemoval : toArrival).push_back((monotonicSeconds() - start) * 1e6);
        // The raw monitor has received the same remove or add event. Left in its queue, it would
        // answer the baseline's wait at once and make that time far too short.
        while (udev_device* stale = udev_monitor_receive_device(monitor))
            udev_device_unref(stale);
        // Baseline: the same uevent to a raw monitor, waited for with poll.
        start = monotonicSeconds();
        // A "change" event leaves the device in place, so the baseline doesn't disturb the
        // alternation of removals and arrivals.
        umockdev_testbed_uevent(testbed, moving.c_str(), "change");
        pollfd ready{udev_monitor_get_fd(monitor), POLLIN, 0};
        udev_device* received = nullptr;
        // poll can wake for an event the filter then drops, in which case the receive gives null
        // and the wait starts again. A timeout of 5,000 ms ends the loop with nothing received.
        while (!received && poll(&ready, 1, 5000) > 0)
            received = udev_monitor_receive_device(monitor);
        if (!received)
            tn::bench::fail("tn-bench-hardware", "no uevent within 5 s");
        toMonitor.push_back((monotonicSeconds() - start) * 1e6);
        udev_device_unref(received);
    }
    const Summary removal = summarise(toRemoval), arrival = summarise(toArrival),
                  monitorSummary = summarise(toMonitor);
    printLine("removal uevent to the removal callback", "us", removal);
    printLine("arrival uevent to the matching callback", "us", arrival);
    printLine("baseline: uevent to a raw udev monitor", "us", monitorSummary);
    printRatio("removal latency", removal, monitorSummary, "a raw udev monitor");
    // An arrival also reads the device's IDs and name from sysfs before the callback.
    printRatio("arrival latency", arrival, monitorSummary, "a raw udev monitor");
    udev_monitor_unref(monitor);
    udev_unref(context);
    TnRelease(manager);
    // The testbed goes last, after the manager and the monitor that look at its devices.
    g_object_unref(testbed);
    return 0;
}
