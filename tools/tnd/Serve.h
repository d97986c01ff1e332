// SPDX-License-Identifier: MIT
// `tnd serve`: a page on the loopback address that shows the service's devices live, measures and
// calibrates with a click, plots spectra and shows the measurement store's history.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <CLI/CLI.hpp>

namespace tnd {

// Adds the subcommand; host and port name the device service and are read when it runs.
void addServeCommand(CLI::App& app, std::map<CLI::App*, std::function<int()>>& offline,
                     const std::string& host, const int& port);

} // namespace tnd
