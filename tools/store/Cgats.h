// SPDX-License-Identifier: MIT
// CGATS.17 text files of measurements, as profiling and quality tools read and write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/store/MeasurementStore.h"

namespace tn::store {

struct CgatsChart {
    std::string originator;
    std::string descriptor;
    std::string created;
    std::string instrumentation;
    std::string illuminant; // from MEASUREMENT_SOURCE "Illumination=D50 ObserverAngle=2"
    std::string observer;
    std::vector<Measurement> samples; // SAMPLE_ID as the patch index, SAMPLE_NAME as its name
};

// One record per line: SAMPLE_ID, SAMPLE_NAME, XYZ_X/Y/Z and LAB_L/A/B when every measurement has
// them, and SPECTRAL_<nm> per wavelength (reflectance in percent, as the format's tools expect) when
// every measurement has a spectrum on the same wavelengths. Keywords ORIGINATOR, DESCRIPTOR, CREATED,
// INSTRUMENTATION, MEASUREMENT_SOURCE, SPECTRAL_BANDS, SPECTRAL_START_NM, SPECTRAL_END_NM and
// SPECTRAL_NORM. Text values never break a line or a quotation.
std::string writeCgats(const Session& session, const std::vector<Measurement>& measurements,
                       const std::string& originator);

// Reads such a file (and those of other tools: fields may come in any order, SPECTRAL_NM<nm> and
// nm<nm> name spectral fields too, comments begin with '#'). Refuses, with the reason in *error, a file
// whose field or set counts disagree with its data, whose records have the wrong number of values, or
// whose numbers do not read as numbers.
std::optional<CgatsChart> readCgats(std::string_view text, std::string* error);

} // namespace tn::store
