// SPDX-License-Identifier: MIT
// Measures once with an instrument of the device service and prints "Lab L a b".
#include <cstdio>
#include <cstdlib>
#include <string>

#include <TenvarDevice/TenvarDevice.hpp>

// Exits with 2 for a bad command line and with 1 when the device, the calibration, the measurement
// or the Lab colour is missing or fails, so a script can tell the two apart; 0 follows only a
// printed result.
int main(int argc, char** argv) {
    int port = 5454;
    std::string wanted; // a device path or name; empty: the first device listed
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // An option given last, without its value, fails the i + 1 < argc test and falls through
        // to the usage message.
        if (option == "--port" && i + 1 < argc)
            port = std::atoi(argv[++i]);
        else if (option == "--device" && i + 1 < argc)
            wanted = argv[++i];
        else
            return std::fprintf(stderr, "usage: measure [--port N] [--device PATH]\n"), 2;
    }

    auto center = TdDeviceCenter::deviceCenterAt("127.0.0.1", port);
    auto device = center->waitForDevice(wanted, 10.0);
    if (!device)
        return std::fprintf(stderr, "measure: no device at 127.0.0.1:%d\n", port), 1;

    if (!device->isCalibrated()) {
        auto calibration = device->calibrate();
        if (auto error = calibration->error())
            return std::fprintf(stderr, "measure: calibration failed (%d)\n", error->code), 1;
    }
    auto response = device->measure();
    if (auto error = response->error())
        return std::fprintf(stderr, "measure: %s (%d)\n", error->localizedDescription().c_str(), error->code),
               1;

    auto measurements = response->measurements();
    // An absent or empty list gives a null lab, so front() is never called on an empty list.
    auto lab = measurements && !measurements->empty()
                   ? measurements->front()->measurementColorForColorSpace("Lab")
                   : nullptr;
    // The print below reads values[0] to values[2], so fewer than three components must stop here.
    if (!lab || lab->numberOfComponents() < 3)
        return std::fprintf(stderr, "measure: the answer holds no Lab colour\n"), 1;
    const auto values = lab->components();
    std::printf("Lab %.4f %.4f %.4f\n", values[0], values[1], values[2]);
}
