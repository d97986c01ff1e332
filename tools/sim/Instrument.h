// SPDX-License-Identifier: MIT
// One simulated instrument: its state (mode, calibration, illuminant, observer, patch, faults) and
// what it answers to each command. No I/O and no timers: the driver process schedules the delays.
#pragma once

#include <TenvarDevice/TnBase.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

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
    Fault fault = Fault::None;       // a fault armed from the start (it fires on the next command)
};

// What the driver does with a command: answer now, answer after a delay, or act on a fault.
struct Reply {
    int code = kCodeOK;
    std::string message;
    TnMeasurementSetRef measurements = nullptr; // +1 when set; the driver attaches and releases it
    double delaySeconds = 0;                    // answer after this long
    bool statusChanged = false;                 // post the device record again
    bool calibrationStarted = false;            // the driver calls finishCalibration after the delay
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
    // After a calibration's delay: the instrument is calibrated from now on.
    void finishCalibration(double now);

  private:
    Reply measure(double now);
    Reply setAttribute(const std::string& key, const std::string& value);
    bool calibrationValid(double now) const;
    TnMeasurementRef copyReflectanceMeasurement(size_t patch) const;
    TnMeasurementRef copyEmissionMeasurement(bool ambient) const;
    Spectrum noisy(const Spectrum& spectrum);

    const ColorTables& m_tables;
    InstrumentSettings m_settings;
    std::string m_name;
    std::string m_path;
    std::vector<std::string> m_modes;
    std::string m_mode;
    Illuminant m_illuminant = Illuminant::D65;
    Observer m_observer = Observer::TwoDegree;
    int m_patch = 0;              // 1..24 fixes the patch; 0 cycles through them
    size_t m_nextCyclePatch = 0;
    int m_calibrationStatus = 0;  // 0 not calibrated, 1 calibrated, -1 calibrating
    double m_calibratedAt = 0;
    Fault m_fault;
    std::mt19937 m_random;
};

} // namespace tn::sim
