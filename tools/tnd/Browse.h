// SPDX-License-Identifier: MIT
// `tnd browse`: the device services advertised on the network; and finding one by its name for
// `tnd --service NAME`.
#pragma once

#include <string>

namespace tnd {

struct BrowseOptions {
    bool json = false;
    bool watch = false;
    double duration = -1; // --for: seconds to watch (negative: until interrupted)
    double timeout = 10;  // seconds for each service's device count; the whole search when waiting for one
};

// Lists the services found (name, address, port, number of devices) once the answers have settled, or
// with watch prints each arrival and departure as it happens. Returns the exit code.
int runBrowse(const BrowseOptions& options);

struct ServiceAddress {
    std::string address;
    int port = 0;
};

// The address and port of the service advertised under the instance name. Throws Failure
// (unreachable) when none appears within timeout seconds.
ServiceAddress findService(const std::string& name, double timeout);

} // namespace tnd
