// SPDX-License-Identifier: MIT
// One simulated instrument: its state (mode, calibration, illuminant, observer, patch, faults) and
// what it answers to each command. No I/O and no timers: the driver process schedules the delays.
#pragma once

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <TenvarDevice/TnBase.h>
#include "tools/sim/Colorimetry.h"

namespace tn::sim {

// The string's UTF-8 text; empty for none.
std::string utf8(TnStringRef string);

enum class InstrumentKind { Spectrophotometer, Colorimeter };

// Result codes of the simulated instrument's own error responses (positive; 0 is success).
enum InstrumentCode : int {
    kCodeOK = 0,
    kCodeNeedsCalibration = 1,
    kCodeBusy = 2,
    kCodeMisread = 3,
    kCodeUnknownCommand = 4,
    kCodeBadArgument = 5,
    kCodeCancelled = 6, // a measurement or calibration stopped by "CancelMeasure"
    kCodeUnplugged = 7, // the instrument went away while the command ran
};

enum class Fault { None, Busy, Misread, NeedsCalibration, Unplug, Crash };
std::optional<Fault> faultFromName(const std::string& name);

struct InstrumentSettings {
    InstrumentKind kind = InstrumentKind::Spectrophotometer;
    int index = 1;                   // makes names and paths unique: "/sim/spectro1"
    double calibrationSeconds = 1.5; // how long "Calibrate" takes
    double calibrationLifetime = 0;  // seconds a calibration stays valid; 0 forever
    double measureSeconds = 0.2;     // how long "Measure" takes
    double noise = 0;                // standard deviation added to each reflectance sample
    unsigned seed = 1;
    Fault fault = Fault::None; // a fault armed from the start (it fires on the next command)
};

// A command that takes the instrument's time: while one runs, other instrument commands are busy.
enum class Operation { None, Measuring, Calibrating };

// The emission-mode display: three primaries, and white as their sum.
enum class DisplayPatch { White, Red, Green, Blue };
std::optional<DisplayPatch> displayPatchFromName(const std::string& name);

// The simulated display's spectral radiance, in W/(sr m^2 nm), for one of its patches: each primary
// is a Gaussian band, weighted so that white has the chromaticity of D65 and the given luminance
// (cd/m^2) under the 2-degree observer.
Spectrum displaySpectrum(const ColorTables& tables, DisplayPatch patch, double whiteLuminance);

// What the driver does with a command. Every answer ends the same way: when operation is None it is
// final; otherwise the instrument is busy with it and the driver calls complete(operationId) after
// delaySeconds (at once for a delay of 0), or cancel() stops it first.
struct Reply {
    int code = kCodeOK;
    std::string message;
    TnMeasurementSetRef measurements = nullptr; // +1 when set; the driver attaches and releases it
    double delaySeconds = 0;                    // complete the operation after this long
    bool statusChanged = false;                 // post the device record again
    Operation operation = Operation::None;      // started by this command
    uint64_t operationId = 0;                   // the operation's identity, for complete and cancel
    uint64_t cancelledId = 0;                   // "CancelMeasure" stopped this operation (0: none)
    bool calibrated = false;                    // a calibration completed: it may expire later
    Fault fault = Fault::None;                  // Unplug or Crash: the driver acts on it
};

class Instrument {
  public:
    Instrument(const ColorTables& tables, InstrumentSettings settings);
    ~Instrument();
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    const std::string& name() const { return m_name; }
    const std::string& path() const { return m_path; }
    InstrumentKind kind() const { return m_settings.kind; }

    // +1: the device record as it stands now.
    TnDeviceRef copyDeviceRecord() const;
    // The command's name and arguments; now is in seconds on any monotonic clock.
    Reply handle(TnDeviceCommandRef command, double now);
    // Ends the running operation when it is the one named: the final answer of its command (a
    // measurement, or a calibration that holds from now on). An unknown id is answered as cancelled.
    Reply complete(uint64_t operationId, double now);
    // Stops the running operation, if any, and gives its id (0 when nothing ran); a calibration
    // stopped half way leaves the instrument as it was before it began.
    uint64_t cancel();
    Operation operation() const { return m_operation; }
    // When the current calibration stops being valid; none when it never expires or there is none.
    std::optional<double> calibrationExpiresAt() const;
    // At or after that time: the instrument is no longer calibrated. True when that changed its state.
    bool expireCalibration(double now);

  private:
    Reply startMeasurement(double now);
    Reply startCalibration();
    TnMeasurementSetRef copyMeasurementSet();
    Reply setAttribute(const std::string& key, const std::string& value);
    bool calibrationValid(double now) const;
    TnMeasurementRef copyReflectanceMeasurement(size_t patch);
    TnMeasurementRef copyEmissionMeasurement(bool ambient);
    Spectrum noisy(const Spectrum& spectrum);

    const ColorTables& m_tables;
    InstrumentSettings m_settings;
    std::string m_name;
    std::string m_path;
    std::vector<std::string> m_modes;
    std::string m_mode;
    Illuminant m_illuminant = Illuminant::D65;
    Observer m_observer = Observer::TwoDegree;
    int m_patch = 0; // 1..24 fixes the patch; 0 cycles through them
    size_t m_nextCyclePatch = 0;
    int m_calibrationStatus = 0; // 0 not calibrated, 1 calibrated, -1 calibrating
    double m_calibratedAt = 0;
    bool m_calibrationExpired = false;
    int m_statusBeforeCalibration = 0;
    double m_calibratedAtBefore = 0;
    Operation m_operation = Operation::None;
    uint64_t m_operationId = 0;
    uint64_t m_lastOperationId = 0;
    TnMeasurementSetRef m_runningSet = nullptr; // +1: what the running measurement will answer
    DisplayPatch m_displayPatch = DisplayPatch::White;
    Fault m_fault;
    std::mt19937 m_random;
};

} // namespace tn::sim
