// SPDX-License-Identifier: MIT
// Recording measurements into the store as they are taken: `tnd measure --record` and `tnd chart`.
#pragma once

#include "tools/store/MeasurementStore.h"
#include "tools/tnd/Client.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tnd {

class Recorder {
  public:
    // The session named (when it exists; a new one of that name otherwise), or a new one.
    Recorder(TnDeviceRef device, const std::string& sessionName, const std::string& kind, int patchCount);
    // Continues an existing session.
    Recorder(std::unique_ptr<tn::store::MeasurementStore> store, tn::store::Session session);

    const tn::store::Session& session() const { return m_session; }
    tn::store::MeasurementStore& store() { return *m_store; }

    // Records every measurement of the set, each committed before the next; throws Failure when the
    // store refuses one.
    void add(TnDeviceRef device, TnMeasurementSetRef set, std::optional<int> patch);
    // Records that the patch was measured and failed with the code.
    void addFailure(TnDeviceRef device, int patch, int code);
    // Patches already measured successfully in the session.
    std::set<int> measuredPatches();

  private:
    std::unique_ptr<tn::store::MeasurementStore> m_store;
    tn::store::Session m_session;
};

// `tnd chart`, which works through the device.
void addChartCommand(CLI::App& app, std::map<CLI::App*, std::function<int(Client&)>>& online);

} // namespace tnd
