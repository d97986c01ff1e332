// SPDX-License-Identifier: MIT
// Colorimetry recomputed from spectra for the conditions asked for on the command line.
#include "tools/tnd/Conditions.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include <TenvarDevice/Ref.h>
#include "tools/sim/Colorimetry.h"
#include "tools/tnd/Client.h"
#include "tools/tnd/Output.h"

namespace tnd {

namespace {

using tn::sim::Illuminant;
using tn::sim::Observer;

std::string decimal(double value) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    return error == std::errc() ? std::string(buffer, end) : "0";
}

tn::Ref<TnStringRef> string(const std::string& value) {
    return tn::Ref<TnStringRef>::adopt(TnStringCreateWithCString(value.c_str()));
}

// Sets the colour space's values (adding the colour when the measurement lacks it) and conditions.
void setColor(TnMeasurementRef measurement, TnStringRef space, const std::vector<double>& values,
              const std::string& illuminant, const std::string& observer) {
    TnMeasurementColorRef color = TnMeasurementGetColorForColorSpace(measurement, space);
    // Stays empty when the measurement already has the colour, and so tells the last step whether
    // the colour still has to be added.
    tn::Ref<TnMeasurementColorRef> added;
    if (!color) {
        added = tn::Ref<TnMeasurementColorRef>::adopt(TnMeasurementColorCreate());
        color = added.get();
        TnMeasurementColorSetColorSpace(color, space);
    }
    auto array = tn::Ref<TnArrayRef>::adopt(TnArrayCreate());
    for (double v : values)
        TnArrayAppendValue(array.get(), string(decimal(v)).get());
    TnMeasurementColorSetValues(color, array.get());
    // Emission passes no illuminant; an illuminant attribute already on the colour then stays as
    // it is.
    if (!illuminant.empty())
        TnMeasurementColorSetAttribute(color, kTnDeviceIlluminant, string(illuminant).get());
    TnMeasurementColorSetAttribute(color, kTnDeviceObserver, string(observer).get());
    // A new colour joins the measurement only after its space, values and conditions are set.
    if (added)
        TnMeasurementAddColor(measurement, color);
}

// The measured spectrum at the tables' wavelengths (380 to 730 nm in 10 nm steps), linearly between
// the device's samples; nothing when the device's samples do not cover that range.
std::optional<tn::sim::Spectrum> resampled(const std::vector<double>& wavelengths,
                                           const std::vector<double>& values) {
    // The binary search below needs ascending wavelengths, and interpolation needs two samples and
    // a value for each wavelength.
    if (wavelengths.size() < 2 || wavelengths.size() != values.size() ||
        !std::is_sorted(wavelengths.begin(), wavelengths.end()))
        return std::nullopt;
    // The last table wavelength: 380 + 10 * 35 = 730.
    constexpr double kLast =
        tn::sim::kFirstWavelength + tn::sim::kWavelengthStep * (tn::sim::kSampleCount - 1);
    if (wavelengths.front() > tn::sim::kFirstWavelength + 1e-6 || wavelengths.back() < kLast - 1e-6)
        return std::nullopt;
    tn::sim::Spectrum out{};
    for (int i = 0; i < tn::sim::kSampleCount; ++i) {
        const double w = tn::sim::kFirstWavelength + tn::sim::kWavelengthStep * i;
        const size_t upper = static_cast<size_t>(std::lower_bound(wavelengths.begin(), wavelengths.end(), w) -
                                                 wavelengths.begin());
        // With upper at 0, w has no sample below it, so the first value is taken as it is. An
        // exact hit needs no interpolation either.
        if (upper == 0 || wavelengths[upper] == w) {
            out[static_cast<size_t>(i)] = values[upper];
            continue;
        }
        // lower_bound leaves the sample at upper - 1 below w and the one at upper above it, so the
        // divisor is positive even if the device repeats a wavelength. With 0.2 at 400 nm and 0.4
        // at 420 nm, w = 410 gives t = 0.5 and the value 0.3.
        const double t = (w - wavelengths[upper - 1]) / (wavelengths[upper] - wavelengths[upper - 1]);
        out[static_cast<size_t>(i)] = values[upper - 1] + t * (values[upper] - values[upper - 1]);
    }
    return out;
}

} // namespace

const tn::sim::ColorTables* referenceTables() {
    // Loaded once, on the first call. A failure is kept too: later calls answer null without
    // trying the folders again.
    static const std::optional<tn::sim::ColorTables> tables = []() -> std::optional<tn::sim::ColorTables> {
        if (auto built = tn::sim::ColorTables::load(TN_SIM_DATA_DIR))
            return std::move(built).value();
        char self[PATH_MAX] = {};
        // readlink adds no terminating NUL, so the path is cut by the returned length n.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return std::nullopt;
        // Two steps up from the executable: /usr/bin/tnd leads to /usr/share/tnd-sim.
        const auto installed =
            std::filesystem::path(std::string(self, static_cast<size_t>(n))).parent_path().parent_path() /
            "share" / "tnd-sim";
        if (auto loaded = tn::sim::ColorTables::load(installed.string()))
            return std::move(loaded).value();
        return std::nullopt;
    }();
    // Points into the static object above, so it stays valid while the program runs and the caller
    // must not free it.
    return tables ? &*tables : nullptr;
}

// Each measurement goes through the same steps: resample its spectrum, settle the conditions,
// compute XYZ, derive the other spaces from that XYZ and write them with setColor. Without tables
// it answers false before any measurement is touched.
bool applyConditions(TnMeasurementSetRef set, const Conditions& conditions) {
    const tn::sim::ColorTables* tables = referenceTables();
    if (!tables)
        return false;
    bool all = true;
    for (TnUInteger i = 0; i < TnMeasurementSetGetCount(set); ++i) {
        TnMeasurementRef measurement = TnMeasurementSetGetMeasurementAtIndex(set, i);
        const Spectrum measured = spectrumOf(measurement);
        const std::optional<tn::sim::Spectrum> spectrum = resampled(measured.wavelengths, measured.values);
        if (!spectrum) {
            // One unusable spectrum only changes the answer; the measurements after it are still
            // recomputed.
            all = false;
            continue;
        }
        // Unspecified conditions are the ones the device measured under, else the common defaults.
        TnMeasurementColorRef lab = TnMeasurementGetColorForColorSpace(measurement, kTnDeviceColorSpaceLab);
        TnMeasurementColorRef xyzColor =
            TnMeasurementGetColorForColorSpace(measurement, kTnDeviceColorSpaceXYZ);
        // Looks at the Lab colour first, then at XYZ, and skips an attribute that is missing or is
        // no string. It has to run before setColor, which overwrites these same attributes.
        auto attribute = [&](TnStringRef key, const char* fallback) {
            for (TnMeasurementColorRef color : {lab, xyzColor}) {
                TnTypeRef value = color ? TnMeasurementColorGetAttribute(color, key) : nullptr;
                if (value && TnGetTypeID(value) == TnStringGetTypeID())
                    return text(as<TnStringRef>(value));
            }
            return std::string(fallback);
        };
        const std::string illuminantName =
            conditions.illuminant.empty() ? attribute(kTnDeviceIlluminant, "D65") : conditions.illuminant;
        const std::string observerName =
            conditions.observer.empty() ? attribute(kTnDeviceObserver, "2") : conditions.observer;
        // A name the simulator does not know is computed as D65. The name stored below is taken
        // back from the illuminant in use, so it matches the calculation.
        const Illuminant illuminant = tn::sim::illuminantFromName(illuminantName).value_or(Illuminant::D65);
        const Observer observer = observerName == "10" ? Observer::TenDegree : Observer::TwoDegree;
        if (measured.quantity == Spectrum::Quantity::Reflectance) {
            const tn::sim::XYZ xyz = tables->reflectanceToXYZ(*spectrum, illuminant, observer);
            const tn::sim::Lab l = tn::sim::xyzToLab(xyz, tables->whitePoint(illuminant, observer));
            const tn::sim::Chromaticity c = tn::sim::xyzToChromaticity(xyz);
            const std::string ill = tn::sim::illuminantName(illuminant);
            setColor(measurement, kTnDeviceColorSpaceXYZ, {xyz.X, xyz.Y, xyz.Z}, ill, observerName);
            setColor(measurement, kTnDeviceColorSpaceLab, {l.L, l.a, l.b}, ill, observerName);
            // This space takes the luminance first: Y, x, y.
            setColor(measurement, kTnDeviceColorSpaceyxY, {c.Y, c.x, c.y}, ill, observerName);
        } else {
            // Light is measured as it is: only the observer applies.
            const tn::sim::XYZ xyz = tables->emissionToXYZ(*spectrum, observer);
            const tn::sim::Chromaticity c = tn::sim::xyzToChromaticity(xyz);
            setColor(measurement, kTnDeviceColorSpaceXYZ, {xyz.X, xyz.Y, xyz.Z}, {}, observerName);
            setColor(measurement, kTnDeviceColorSpaceyxY, {c.Y, c.x, c.y}, {}, observerName);
        }
    }
    return all;
}

} // namespace tnd
