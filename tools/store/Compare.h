// SPDX-License-Identifier: MIT
// Measured patches against a reference: CIEDE2000 per patch, as a production check needs it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tools/sim/Colorimetry.h"
#include "tools/store/MeasurementStore.h"

namespace tn::store {

struct PatchDifference {
    int patchIndex = 0;
    std::string patchName;
    std::array<double, 3> measured{};  // Lab
    std::array<double, 3> reference{}; // Lab, under the measured patch's illuminant and observer
    double deltaE2000 = 0;
};

struct Comparison {
    std::vector<PatchDifference> patches; // by patch index
    double mean = 0;
    double maximum = 0;
    std::vector<int> missing; // measured patches the reference lacks
    // The patches with the greatest differences, worst first (at most count).
    std::vector<PatchDifference> worst(size_t count) const;
};

// Matches patches by index, taking the latest successful measurement of each. The reference's Lab is
// used as it stands when its illuminant and observer are those of the measurement (or unknown);
// otherwise, and when it has no Lab, it is computed from its reflectance spectrum under the measured
// conditions (tables needed then; spectra on the instrument's 380-730 nm, 10 nm grid). None, with the
// reason in *error, when no patch can be compared.
std::optional<Comparison> compareMeasurements(const std::vector<Measurement>& measured,
                                              const std::vector<Measurement>& reference,
                                              const sim::ColorTables* tables, std::string* error);

} // namespace tn::store
