// SPDX-License-Identifier: MIT
// tnd's measurement-store commands: history, export, import and compare, and the --db option.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tools/store/Compare.h"
#include "tools/store/MeasurementStore.h"

namespace tnd {

// Exit code of `tnd compare` when a patch lies above the tolerance.
constexpr int kExitOutOfTolerance = 7;

// --db LOCATION on the program; without it TnMeasurementDatabase (environment, then the configuration
// file), else the default SQLite file.
void addDatabaseOption(CLI::App& app);
// The store those name, opened; throws Failure when it cannot be opened.
std::unique_ptr<tn::store::MeasurementStore> openConfiguredStore();

// The commands that work on the store alone, without the device service.
void addStoreCommands(CLI::App& app, std::map<CLI::App*, std::function<int()>>& offline);

// Sessions and measurements as `tnd history --json` writes them, and measurements as its --csv.
nlohmann::json sessionAsJson(const tn::store::Session& session);
nlohmann::json measurementAsJson(const tn::store::Measurement& measurement);
// Each patch of a comparison, as `tnd compare --json` and the page's compare view show it.
nlohmann::json comparisonPatchesAsJson(const tn::store::Comparison& comparison);
void writeMeasurementsCsv(std::ostream& out, const std::vector<tn::store::Measurement>& measurements);

} // namespace tnd
