// SPDX-License-Identifier: MIT
// Colorimetry of the simulated instrument: spectra to XYZ, Lab, xyY and sRGB under a chosen
// illuminant and observer, from the CIE tables and the 24-patch chart shipped in tools/sim/data/.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Shared/TnResult.h"

namespace tn::sim {

// The instrument samples 380-730 nm in 10 nm steps.
constexpr int kFirstWavelength = 380;
constexpr int kWavelengthStep = 10;
constexpr int kSampleCount = 36;
using Spectrum = std::array<double, kSampleCount>;

enum class Illuminant { D65, D50, A };
enum class Observer { TwoDegree, TenDegree };

struct XYZ {
    double X = 0, Y = 0, Z = 0;
};
struct Lab {
    double L = 0, a = 0, b = 0;
};
struct Chromaticity {
    double x = 0, y = 0, Y = 0;
};
struct SRGB {
    std::array<int, 3> rgb{}; // 8-bit, rounded
    bool clipped = false;     // some channel lay outside [0, 1] and was clipped
};

struct Patch {
    std::string name;
    Spectrum reflectance{};
};

// The reference tables, sampled at the instrument's wavelengths. Loaded once from a data folder.
class ColorTables {
  public:
    // Reads the CSV files from the folder; fails, saying which file and why, when one is missing or
    // malformed.
    static Result<ColorTables> load(const std::string& folder);

    const Spectrum& illuminant(Illuminant which) const;
    const std::array<Spectrum, 3>& observer(Observer which) const; // xbar, ybar, zbar
    const std::vector<Patch>& patches() const { return m_patches; }

    // Reflectance to XYZ: summation of R x S x cmf over the 36 samples, scaled so that the perfect
    // reflector has Y = 100.
    XYZ reflectanceToXYZ(const Spectrum& reflectance, Illuminant illuminant, Observer observer) const;
    XYZ whitePoint(Illuminant illuminant, Observer observer) const;
    // Spectral radiance in W/(sr m^2 nm) to absolute XYZ (Y in cd/m^2), with Km = 683 lm/W.
    XYZ emissionToXYZ(const Spectrum& radiance, Observer observer) const;

  private:
    std::array<Spectrum, 3> m_illuminants{};
    std::array<std::array<Spectrum, 3>, 2> m_observers{};
    std::vector<Patch> m_patches;
};

// CIE Lab relative to a white point (same scale as the XYZ), by Little CMS.
Lab xyzToLab(const XYZ& xyz, const XYZ& white);
Chromaticity xyzToChromaticity(const XYZ& xyz);
// sRGB (IEC 61966-2-1) from D65 2-degree XYZ with Y = 100 for white, by Little CMS; rounded to 8 bits.
SRGB xyzD65ToSRGB(const XYZ& xyz);
// CIEDE2000 colour difference, by Little CMS.
double deltaE2000(const Lab& a, const Lab& b);

const char* illuminantName(Illuminant which); // "D65", "D50", "A"
std::optional<Illuminant> illuminantFromName(const std::string& name);

} // namespace tn::sim
