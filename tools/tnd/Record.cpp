// SPDX-License-Identifier: MIT
// Measurements from the device into the store, and `tnd chart`.
#include "tools/tnd/Record.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>
#include <utility>

#include "tools/sim/Colorimetry.h"
#include "tools/tnd/Output.h"
#include "tools/tnd/StoreCommands.h"

namespace tnd {

namespace {

using tn::store::Measurement;
using tn::store::Session;

// Turns device measurements into plain store records and walks a chart patch by patch, one
// measurement command for each patch still lacking. Records are built on the calling thread and
// handed to a writer thread, which commits them while the caller goes on. Both threads share the
// pending batch, the writing and stopping flags and the first failure, guarded by one mutex and
// signalled through one condition variable. A store failure therefore surfaces later, at the next
// add or flush, or on standard error when the recorder is destroyed. The chart flushes after every
// patch, so an interrupted run can be resumed from what the store holds.
std::string attribute(TnMeasurementColorRef color, TnStringRef (*get)(TnMeasurementColorRef)) {
    TnStringRef value = color ? get(color) : nullptr;
    return value ? text(value) : std::string();
}

// Yields nothing unless the colour has exactly three values, because the library writes them
// straight into a three-element array.
std::optional<std::array<double, 3>> triple(TnMeasurementRef measurement, TnStringRef space) {
    TnMeasurementColorRef color = TnMeasurementGetColorForColorSpace(measurement, space);
    if (!color || TnMeasurementColorGetNumberOfValues(color) != 3)
        return std::nullopt;
    std::array<double, 3> values{};
    TnMeasurementColorGetDoubleValues(color, values.data());
    return values;
}

// Copies everything into plain values, so the writer thread needs neither the device nor the
// library's measurement object. The session id is left for Recorder::add to fill in.
Measurement recordOf(const TdDevice& device, TnMeasurementRef measurement, std::optional<int> patch) {
    Measurement m;
    m.taken = tn::store::currentTimeISO8601();
    m.deviceName = device.name();
    m.devicePath = device.path();
    m.deviceSerial = device.serialNumber();
    m.mode = text(TnMeasurementGetMode(measurement));
    if (m.mode.empty())
        m.mode = device.mode();
    TnMeasurementColorRef lab = TnMeasurementGetColorForColorSpace(measurement, kTnDeviceColorSpaceLab);
    TnMeasurementColorRef xyz = TnMeasurementGetColorForColorSpace(measurement, kTnDeviceColorSpaceXYZ);
    // Lab's conditions win over those of XYZ. With neither colour present this is null, and
    // attribute() then gives empty texts.
    TnMeasurementColorRef conditions = lab ? lab : xyz;
    m.illuminant = attribute(conditions, TnMeasurementColorGetIlluminant);
    m.observer = attribute(conditions, TnMeasurementColorGetObserver);
    m.patchIndex = patch;
    m.patchName = text(TnMeasurementGetName(measurement));
    const Spectrum spectrum = spectrumOf(measurement);
    // front() and back() need at least one wavelength. The step comes from the first two alone, so
    // even spacing is assumed: 380, 390, ... 730 is stored as start 380, end 730, step 10. A
    // single wavelength gets step 0.
    if (!spectrum.values.empty()) {
        const double step =
            spectrum.wavelengths.size() > 1 ? spectrum.wavelengths[1] - spectrum.wavelengths[0] : 0;
        m.spectrum = tn::store::Spectrum{spectrum.wavelengths.front(), spectrum.wavelengths.back(), step,
                                         spectrum.values};
    }
    m.xyz = triple(measurement, kTnDeviceColorSpaceXYZ);
    m.lab = triple(measurement, kTnDeviceColorSpaceLab);
    // The casts drop the fraction rather than round: 127.9 becomes 127.
    if (auto rgb = triple(measurement, kTnDeviceColorSpacesRGB))
        m.srgb = std::array<int, 3>{static_cast<int>((*rgb)[0]), static_cast<int>((*rgb)[1]),
                                    static_cast<int>((*rgb)[2])};
    return m;
}

Session sessionFor(const TdDevice& device, const std::string& name, const std::string& kind, int patchCount,
                   const Conditions& conditions) {
    Session s;
    // The first 19 characters of the time end at the seconds, so an unnamed chart becomes
    // something like "chart 2026-12-25T06:40:01".
    s.name = name.empty() ? kind + " " + tn::store::currentTimeISO8601().substr(0, 19) : name;
    s.kind = kind;
    s.deviceName = device.name();
    s.devicePath = device.path();
    s.deviceSerial = device.serialNumber();
    s.mode = device.mode();
    // Conditions computed by tnd are the session's, whatever the device is set to.
    s.illuminant = conditions.illuminant.empty()
                       ? device.attributeForKey(text(kTnDeviceIlluminant)).toString()
                       : conditions.illuminant;
    s.observer = conditions.observer.empty() ? device.attributeForKey(text(kTnDeviceObserver)).toString()
                                             : conditions.observer;
    s.patchCount = patchCount;
    return s;
}

struct ChartOptions {
    std::string device;
    std::string session;
    std::string resume;
    bool resumeLatest = false;
    int patches = 24;
};
// Static because the option parser keeps references to these fields and fills them in before
// runChart reads them.
ChartOptions s_chart;

// Without reference tables the list is empty, and the prompts then show patch numbers alone.
std::vector<std::string> chartPatchNames() {
    std::vector<std::string> names;
    if (const tn::sim::ColorTables* tables = referenceTables()) {
        for (const auto& patch : tables->patches())
            names.push_back(patch.name);
    }
    return names;
}

int runChart(Client& client) {
    const std::shared_ptr<TdDevice> found = client.findDevice(s_chart.device);
    const TdDevice& device = *found;
    const std::string path = device.path();
    std::unique_ptr<Recorder> recorder;
    if (!s_chart.resume.empty() || s_chart.resumeLatest) {
        auto store = openConfiguredStore();
        std::string error;
        std::optional<Session> session;
        if (!s_chart.resume.empty()) {
            session = store->findSession(s_chart.resume, &error);
        } else if (auto all = store->sessions(&error)) {
            // Searches from the end of the list, so the last matching session wins. The path must
            // match too, which keeps one device's patches out of another device's chart.
            for (auto it = all->rbegin(); it != all->rend() && !session; ++it) {
                if (it->kind == "chart" && it->devicePath == path)
                    session = *it;
            }
            if (!session)
                error = "no chart session of " + path + " to resume";
        }
        if (!session)
            throw Failure{kExitFailure, error};
        recorder = std::make_unique<Recorder>(std::move(store), *session);
    } else {
        recorder = std::make_unique<Recorder>(device, s_chart.session, "chart", s_chart.patches);
    }
    // The session's own count beats --patches: resuming a 48-patch session with the default of 24
    // still runs to 48. The option counts only when the session has none.
    const int total = recorder->session().patchCount > 0 ? recorder->session().patchCount : s_chart.patches;
    // Read once, before the first add. It can be non-empty without a resume option, since
    // --session with an existing name continues that session.
    const std::set<int> done = recorder->measuredPatches();
    const std::vector<std::string> names = chartPatchNames();
    // The simulator (and any instrument that can) is moved to each patch; others wait for the user.
    const TdValue spot = device.attributeForKey(text(kTnDeviceChartSpotIndex));
    const bool steppable = !spot.isNull();
    // Kept as text because the command that restores the spot takes a string.
    const std::string previousSpot =
        spot.is<int64_t>() ? std::to_string(*spot.get<int64_t>()) : spot.toString();
    fprintf(stderr, "tnd: session %lld \"%s\": %zu of %d patches measured\n",
            static_cast<long long>(recorder->session().id), recorder->session().name.c_str(), done.size(),
            total);
    int measured = 0;
    // Patches count from 1. An interruption is noticed between patches, so a measurement that has
    // returned is still recorded and reported.
    for (int patch = 1; patch <= total && !interrupted(); ++patch) {
        if (done.count(patch))
            continue;
        PoolScope pool;
        // Patch 1 is names[0]. Patches beyond the known names get an empty one, and the prompt
        // leaves out the parentheses.
        const std::string name =
            patch <= static_cast<int>(names.size()) ? names[static_cast<size_t>(patch - 1)] : "";
        if (steppable) {
            TnRelease(client.send(
                found, TnDeviceCommandGetSetAttributeCommand(
                           kTnDeviceChartSpotIndex, TnStringWithCString(std::to_string(patch).c_str()))));
        } else {
            fprintf(stderr, "place on patch %d%s and press Enter: ", patch,
                    name.empty() ? "" : (" (" + name + ")").c_str());
            std::string line;
            // End of input counts as stopping, otherwise the loop would measure without anyone
            // having moved the instrument.
            if (!std::getline(std::cin, line))
                throw Failure{kExitInterrupted, "stopped before patch " + std::to_string(patch) +
                                                    "; `tnd chart --resume` goes on from there"};
        }
        TnDeviceCommandResponseRef response = nullptr;
        try {
            // The failure is rethrown with its code unchanged and only the message extended, so
            // the exit status still tells the cause.
            response = client.send(found, TnDeviceCommandGetMeasureCommand());
        } catch (const Failure& failure) {
            throw Failure{failure.code, failure.message + " (patch " + std::to_string(patch) +
                                            "; `tnd chart --resume` measures the rest)"};
        }
        TnMeasurementSetRef set = TnDeviceCommandResponseCopyMeasurementSet(response);
        TnRelease(response);
        // add() has copied the values by the time it returns, so the set may be released below
        // whether or not they are written yet.
        recorder->add(device, set, patch);
        recorder->flush(); // a patch reported is a patch stored
        ++measured;
        // Every measurement of the set is stored, but only the first is printed.
        if (set && TnMeasurementSetGetCount(set) > 0) {
            TnMeasurementRef m = TnMeasurementSetGetMeasurementAtIndex(set, 0);
            std::array<double, 3> lab{};
            TnMeasurementColorRef color = TnMeasurementGetColorForColorSpace(m, kTnDeviceColorSpaceLab);
            if (color && TnMeasurementColorGetNumberOfValues(color) == 3)
                TnMeasurementColorGetDoubleValues(color, lab.data());
            printf("%2d/%d %-18s L %.2f a %.2f b %.2f\n", patch, total, text(TnMeasurementGetName(m)).c_str(),
                   lab[0], lab[1], lab[2]);
            fflush(stdout);
        }
        TnRelease(set);
    }
    // Puts the device back on the spot it had before the run. A failure here is ignored because
    // the measurements are already stored.
    if (steppable && !previousSpot.empty()) {
        try {
            TnRelease(
                client.send(found, TnDeviceCommandGetSetAttributeCommand(
                                       kTnDeviceChartSpotIndex, TnStringWithCString(previousSpot.c_str()))));
        } catch (const Failure&) {
        }
    }
    if (interrupted()) {
        fprintf(stderr, "tnd: interrupted; `tnd chart --resume` goes on from there\n");
        return kExitInterrupted;
    }
    fprintf(stderr, "tnd: session %lld complete (%d measured now)\n",
            static_cast<long long>(recorder->session().id), measured);
    return kExitSuccess;
}

} // namespace

// An existing session of that name is continued as it stands: kind, patch count and conditions
// apply only to a newly created one.
Recorder::Recorder(const TdDevice& device, const std::string& sessionName, const std::string& kind,
                   int patchCount, const Conditions& conditions)
    : m_store(openConfiguredStore()) {
    std::string error;
    std::optional<Session> existing;
    if (!sessionName.empty())
        existing = m_store->findSession(sessionName, &error);
    if (existing) {
        m_session = *existing;
    } else {
        auto created =
            m_store->createSession(sessionFor(device, sessionName, kind, patchCount, conditions), &error);
        if (!created)
            throw Failure{kExitFailure, "cannot start a session in the measurement store: " + error};
        m_session = *created;
    }
    // Started last, once store and session are set. If a step above throws, the destructor does
    // not run, and a thread already running would be destroyed unjoined, which ends the program.
    startWriter();
}

Recorder::Recorder(std::unique_ptr<tn::store::MeasurementStore> store, tn::store::Session session)
    : m_store(std::move(store)), m_session(std::move(session)) {
    startWriter();
}

// Waits for the last batch before stopping, and joins before the members the writer uses are
// destroyed. A leftover failure is printed, since a destructor must not throw.
Recorder::~Recorder() {
    {
        std::unique_lock lock(m_lock);
        waitIdle(lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_writer.join();
    if (!m_failure.empty())
        fprintf(stderr, "tnd: %s\n", m_failure.c_str());
}

void Recorder::startWriter() {
    m_writer = std::thread([this] { write(); });
}

// The caller holds the lock. Both conditions are needed: the writer empties m_pending before it
// starts storing, so an empty queue alone does not mean the batch is committed.
void Recorder::waitIdle(std::unique_lock<std::mutex>& lock) {
    m_changed.wait(lock, [this] { return m_pending.empty() && !m_writing; });
}

// The writer thread: commits each set handed over, one measurement at a time.
void Recorder::write() {
    std::unique_lock lock(m_lock);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
        // Tested instead of m_stopping, so a batch still queued at shutdown would be written
        // before the thread ends.
        if (m_pending.empty())
            return;
        std::vector<Measurement> batch = std::move(m_pending);
        // A moved-from vector has no guaranteed content, and the wait conditions rely on this one
        // being empty.
        m_pending.clear();
        m_writing = true;
        // Storing happens without the lock, so the caller can get on with the next set; m_writing
        // marks the batch as unfinished meanwhile.
        lock.unlock();
        std::string error;
        for (const Measurement& m : batch) {
            if (!m_store->add(m, &error)) {
                error = "cannot record the measurement: " + error;
                // The first failure abandons the rest of the batch; measurements stored before it
                // stay.
                break;
            }
            // After the loop a non-empty text means failure, so anything left by a successful add
            // must go.
            error.clear();
        }
        lock.lock();
        m_writing = false;
        // Keeps the earliest failure until add() or flush() has reported it.
        if (!error.empty() && m_failure.empty())
            m_failure = error;
        m_changed.notify_all();
    }
}

// Builds the records before taking the lock, then waits for the previous batch, so at most one is
// queued and the assignment overwrites nothing. An earlier failure is thrown here and the new
// records are not queued. A null or empty set queues nothing, and the writer sleeps on.
void Recorder::add(const TdDevice& device, TnMeasurementSetRef set, std::optional<int> patch) {
    std::vector<Measurement> records;
    const TnUInteger count = set ? TnMeasurementSetGetCount(set) : 0;
    for (TnUInteger i = 0; i < count; ++i) {
        records.push_back(recordOf(device, TnMeasurementSetGetMeasurementAtIndex(set, i), patch));
        records.back().sessionId = m_session.id;
    }
    {
        std::unique_lock lock(m_lock);
        waitIdle(lock);
        if (!m_failure.empty())
            throw Failure{kExitFailure, std::exchange(m_failure, {})};
        m_pending = std::move(records);
    }
    m_changed.notify_all();
}

void Recorder::flush() {
    std::unique_lock lock(m_lock);
    waitIdle(lock);
    // exchange() empties m_failure as it throws, so the destructor does not report the same
    // failure again.
    if (!m_failure.empty())
        throw Failure{kExitFailure, std::exchange(m_failure, {})};
}

std::set<int> Recorder::measuredPatches() {
    tn::store::MeasurementFilter filter;
    filter.sessionId = m_session.id;
    std::string error;
    std::set<int> patches;
    if (auto found = m_store->measurements(filter, &error)) {
        for (const Measurement& m : *found) {
            // Only results with code 0 count, so a patch whose measurement failed is measured
            // again on resume. Repeated measurements of a patch collapse into one entry.
            if (m.resultCode == 0 && m.patchIndex)
                patches.insert(*m.patchIndex);
        }
    }
    return patches;
}

void addChartCommand(CLI::App& app, std::map<CLI::App*, std::function<int(Client&)>>& online) {
    auto* chart = app.add_subcommand("chart", "measure every patch of a chart into a session of the store");
    chart->add_option("--device,-d", s_chart.device, "device path, name or display name");
    chart->add_option("--session,-s", s_chart.session, "session name (default: chart and the time)");
    // Values outside 1 to 10000 are rejected while parsing, before any device is touched.
    chart->add_option("--patches", s_chart.patches, "number of patches (default 24)")
        ->check(CLI::Range(1, 10000));
    auto* resume =
        chart->add_option("--resume", s_chart.resume,
                          "go on with this session (number, UUID or name), measuring the patches it lacks");
    // The two resume options exclude each other, as each picks the session in its own way.
    chart->add_flag("--resume-latest", s_chart.resumeLatest, "go on with the device's latest chart session")
        ->excludes(resume);
    online[chart] = runChart;
}

} // namespace tnd
