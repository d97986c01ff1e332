// SPDX-License-Identifier: MIT
// Colorimetry under the illuminant and observer a user asks for, computed here from the measured
// spectrum with the simulator's own colorimetry: the device's settings, which every other client
// shares, stay as they are.
#pragma once

#include <optional>
#include <string>

#include <TenvarDevice/TenvarDevice.h>

namespace tn::sim {
class ColorTables;
}

namespace tnd {

// The reference tables (CIE illuminants and observers): from the source tree when built there,
// else from share/tnd-sim beside the installed program; null when neither is readable.
const tn::sim::ColorTables* referenceTables();

struct Conditions {
    std::string illuminant; // "D65", "D50"; empty: as measured
    std::string observer;   // "2", "10"; empty: as measured
    bool empty() const { return illuminant.empty() && observer.empty(); }
};

// Replaces XYZ, Lab and xyY of every measurement of the set that has a spectrum covering 380 to
// 730 nm by values computed from it under the conditions (reflectance: illuminant and observer;
// emission: the observer). Answers false when some measurement has no such spectrum (its values
// are left as the device gave them).
bool applyConditions(TnMeasurementSetRef set, const Conditions& conditions);

} // namespace tnd
