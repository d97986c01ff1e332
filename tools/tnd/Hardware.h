// SPDX-License-Identifier: MIT
// tnd hardware: the instruments and displays attached to this machine, as a driver process sees them.
#pragma once

#include <string>
#include <vector>

namespace tnd {

struct HardwareOptions {
    bool json = false;
    bool watch = false;
    // "VID" or "VID:PID" in hexadecimal; none given: every USB device.
    std::vector<std::string> usb;
    std::vector<std::string> hid;
    double duration = -1; // --watch: seconds, -1 until interrupted
};

// Lists what matches (and, with watch, arrivals and removals); returns the exit status. Throws
// Failure for a malformed ID.
int runHardware(const HardwareOptions& options);

} // namespace tnd
