// SPDX-License-Identifier: MIT
// Recording measurements into the store as they are taken: `tnd measure --record` and `tnd chart`.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/store/MeasurementStore.h"
#include "tools/tnd/Client.h"
#include "tools/tnd/Conditions.h"

namespace tnd {

// Writes on a thread of its own, one measurement set at a time: the store's commit of one measurement
// overlaps the round trip of the next, and at most the set being written is lost when the program is
// killed. Failures of the store end the program at the next add() or flush().
class Recorder {
  public:
    // The session named (when it exists; a new one of that name otherwise), or a new one.
    // The session's illuminant and observer are the conditions given, else the device's settings.
    Recorder(const TdDevice& device, const std::string& sessionName, const std::string& kind, int patchCount,
             const Conditions& conditions = {});
    // Continues an existing session.
    Recorder(std::unique_ptr<tn::store::MeasurementStore> store, tn::store::Session session);
    // Waits for the last write (without throwing).
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    const tn::store::Session& session() const { return m_session; }
    tn::store::MeasurementStore& store() { return *m_store; }

    // Hands every measurement of the set to the writer, after the previous set is committed.
    void add(const TdDevice& device, TnMeasurementSetRef set, std::optional<int> patch);
    // Waits until everything handed over is committed; throws Failure when the store refused some.
    void flush();
    // Patches already measured successfully in the session (call before the first add).
    std::set<int> measuredPatches();

  private:
    void startWriter();
    void write();
    void waitIdle(std::unique_lock<std::mutex>& lock);

    std::unique_ptr<tn::store::MeasurementStore> m_store;
    tn::store::Session m_session;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<tn::store::Measurement> m_pending; // guarded by m_lock
    bool m_writing = false;                        // guarded by m_lock
    bool m_stopping = false;                       // guarded by m_lock
    std::string m_failure;                         // guarded by m_lock
    std::thread m_writer;
};

// `tnd chart`, which works through the device.
void addChartCommand(CLI::App& app, std::map<CLI::App*, std::function<int(Client&)>>& online);

} // namespace tnd
