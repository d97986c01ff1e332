// SPDX-License-Identifier: MIT
// The answer of a scanning instrument for benchmarks: a chart of patches, each a 36-value spectral
// colour, Lab and XYZ, with colour values as decimal texts as they travel.
#pragma once

#include <cstdio>
#include <string>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnDeviceConstants.h>
#include <TenvarDevice/TnMeasurement.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"

namespace tn::bench::chart {

// Builds a synthetic measurement set in memory, with numbers that come from a formula, so two
// calls with the same patch count fill in the same values. makeChart runs three nested loops, over
// patches, colour spaces and values; each value passes from sampleValue through valueText into a
// library string. Every object is filled in before it is added to its parent.
constexpr int kPatches = 24;        // the usual chart of a scan
constexpr int kSpectralValues = 36; // 380 nm to 730 nm in 10 nm steps

// Colour values travel as decimal texts.
inline std::string valueText(double value) {
    // The values made here stay short: the largest possible is 1.025, printed as "1.025000", well
    // within 32 characters.
    char text[32];
    snprintf(text, sizeof text, "%.6f", value);
    return text;
}

// Patch 1, index 3 gives (37 + 33) % 100 = 70, so 0.70 + 0.003 = 0.703. The modulo keeps the first
// term between 0 and 0.99.
inline double sampleValue(int patch, int index) {
    return 0.01 * ((patch * 37 + index * 11) % 100) + 0.001 * index;
}

// The count sets how many values are made and also selects the attributes in makeChart, so another
// space with 36 values would be treated as spectral.
struct ColourShape {
    const char* space;
    int count;
};
constexpr ColourShape kColours[] = {{"Spectral", kSpectralValues}, {"Lab", 3}, {"XYZ", 3}};

inline tn::Retained<TnStringRef> string(const std::string& text) {
    return tn::Retained<TnStringRef>::adopt(TnStringCreateWithCString(text.c_str()));
}

// A count of 24 yields 24 * (36 + 3 + 3) = 1008 value strings; zero yields a named set without
// measurements.
inline tn::Retained<TnMeasurementSetRef> makeChart(int patches) {
    auto set = tn::Retained<TnMeasurementSetRef>::adopt(TnMeasurementSetCreate());
    TnMeasurementSetSetName(set.get(), string("Chart").get());
    for (int p = 0; p < patches; ++p) {
        auto measurement = tn::Retained<TnMeasurementRef>::adopt(TnMeasurementCreate());
        TnMeasurementSetMode(measurement.get(), kTnDeviceModeSpotReflectance);
        // The temporary holder lives until the end of the statement, so the raw pointer stays
        // valid during the call.
        TnMeasurementSetName(measurement.get(), string("Patch " + std::to_string(p)).get());
        for (const ColourShape& shape : kColours) {
            auto color = tn::Retained<TnMeasurementColorRef>::adopt(TnMeasurementColorCreate());
            TnMeasurementColorSetColorSpace(color.get(), TnConstStringCreateWithCString(shape.space));
            auto values = tn::Retained<TnArrayRef>::adopt(TnArrayCreate());
            for (int i = 0; i < shape.count; ++i)
                TnArrayAppendValue(values.get(), string(valueText(sampleValue(p, i))).get());
            TnMeasurementColorSetValues(color.get(), values.get());
            if (shape.count == kSpectralValues) {
                // First wavelength, last wavelength and step: (730 - 380) / 10 + 1 = 36, which
                // must agree with kSpectralValues.
                TnMeasurementColorSetAttribute(color.get(), kTnDeviceSpectralRange,
                                               string("380,730,10").get());
            } else {
                TnMeasurementColorSetAttribute(color.get(), kTnDeviceIlluminant, kTnDeviceIlluminantD50);
                TnMeasurementColorSetAttribute(color.get(), kTnDeviceObserver, kTnDeviceObserver2);
            }
            TnMeasurementAddColor(measurement.get(), color.get());
        }
        TnMeasurementSetAddMeasurement(set.get(), measurement.get());
    }
    return set;
}

} // namespace tn::bench::chart
