// SPDX-License-Identifier: MIT
// Spectral summation against the CIE tables; Lab, sRGB and colour differences through Little CMS.
#include "tools/sim/Colorimetry.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <lcms2.h>

namespace tn::sim {

namespace {

// Km, the maximum luminous efficacy for photopic vision, in lm/W.
constexpr double kLuminousEfficacy = 683.0;

// Index 0 is the first wavelength and each index adds one step, so all spectra share one grid and
// can be multiplied sample by sample.
int wavelengthAt(int index) {
    return kFirstWavelength + index * kWavelengthStep;
}

using Rows = std::map<int, std::vector<double>>;

// Reads "wavelength,value[,value...]" rows into a map from wavelength to the row's values.
Result<Rows> readTable(const std::string& path, size_t columns) {
    // columns counts the values without the wavelength: an observer table with 3 columns needs 4
    // cells in every row. The first bad row ends the reading with a failure.
    std::ifstream in(path);
    if (!in)
        return Failure{"cannot open " + path};
    Rows rows;
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string cell;
        std::vector<double> values;
        while (std::getline(fields, cell, ','))
            values.push_back(std::strtod(cell.c_str(), nullptr));
        // An empty line has no cells and so is refused as well, even at the end of the file.
        if (values.size() != columns + 1)
            return Failure{path + ": malformed row \"" + line + "\""};
        // The key is the wavelength cut to a whole number, so "380.0" is stored under 380. A later
        // row for the same wavelength replaces the earlier one.
        rows[static_cast<int>(values[0])] = std::vector<double>(values.begin() + 1, values.end());
    }
    return rows;
}

// Picks one column at the wavelengths of the common grid. Rows between or outside them are
// ignored, so a finer or wider table works, but a missing wavelength is a failure and is not
// interpolated. column counts from 0 and must be below the count given to readTable.
Result<Spectrum> sample(const Rows& rows, size_t column, const std::string& what) {
    Spectrum out;
    for (int i = 0; i < kSampleCount; ++i) {
        auto it = rows.find(wavelengthAt(i));
        if (it == rows.end())
            return Failure{what + ": no value at " + std::to_string(wavelengthAt(i)) + " nm"};
        out[i] = it->second[column];
    }
    return out;
}

// Each row is a name followed by kSampleCount reflectances. The rows carry no wavelengths, so the
// samples must already be in grid order.
Result<std::vector<Patch>> readPatches(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return Failure{"cannot open " + path};
    std::vector<Patch> patches;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Patch patch;
        std::getline(fields, patch.name, ',');
        std::string cell;
        int i = 0;
        // The index check keeps a long row from writing past the spectrum; cells beyond the last
        // sample are ignored, while a short row fails below.
        while (std::getline(fields, cell, ',') && i < kSampleCount)
            patch.reflectance[i++] = std::strtod(cell.c_str(), nullptr);
        if (i != kSampleCount)
            return Failure{path + ": patch \"" + patch.name + "\" has " + std::to_string(i) + " samples"};
        patches.push_back(std::move(patch));
    }
    // A file with only a header is refused, so loaded tables have at least one patch.
    if (patches.empty())
        return Failure{path + ": no patches"};
    return patches;
}

// Sums the product of three spectra over the grid. Callers with only two spectra pass a constant
// one as the third. The wavelength step is left out: it cancels in reflectanceToXYZ, and
// emissionToXYZ puts it into its constant.
double weightedSum(const Spectrum& a, const Spectrum& b, const Spectrum& c) {
    double sum = 0;
    for (int i = 0; i < kSampleCount; ++i)
        sum += a[i] * b[i] * c[i];
    return sum;
}

cmsCIEXYZ toLcms(const XYZ& xyz) {
    return {xyz.X, xyz.Y, xyz.Z};
}

} // namespace

// TN_TRY returns the first failure at once, so a caller gets either complete tables or an error,
// never a partly filled object.
Result<ColorTables> ColorTables::load(const std::string& folder) {
    ColorTables tables;
    const std::pair<Illuminant, const char*> illuminants[] = {{Illuminant::D65, "illuminant_d65.csv"},
                                                              {Illuminant::D50, "illuminant_d50.csv"},
                                                              {Illuminant::A, "illuminant_a.csv"}};
    for (const auto& [which, file] : illuminants) {
        const Rows rows = TN_TRY(readTable(folder + "/" + file, 1));
        // The enum value is the array index, here and in the accessors below, so the enumerators
        // must stay within the array's size.
        tables.m_illuminants[static_cast<int>(which)] = TN_TRY(sample(rows, 0, file));
    }
    const std::pair<Observer, const char*> observers[] = {{Observer::TwoDegree, "cie1931_2deg_xyz.csv"},
                                                          {Observer::TenDegree, "cie1964_10deg_xyz.csv"}};
    for (const auto& [which, file] : observers) {
        // Each observer file is read once and its three columns are sampled in file order, which
        // must be X, Y, Z.
        const Rows rows = TN_TRY(readTable(folder + "/" + file, 3));
        for (size_t channel = 0; channel < 3; ++channel)
            tables.m_observers[static_cast<int>(which)][channel] = TN_TRY(sample(rows, channel, file));
    }
    tables.m_patches = TN_TRY(readPatches(folder + "/chart24_reflectance.csv"));
    return tables;
}

// The reference points into these tables and is valid only as long as they are.
const Spectrum& ColorTables::illuminant(Illuminant which) const {
    return m_illuminants[static_cast<int>(which)];
}

const std::array<Spectrum, 3>& ColorTables::observer(Observer which) const {
    return m_observers[static_cast<int>(which)];
}

XYZ ColorTables::reflectanceToXYZ(const Spectrum& reflectance, Illuminant illuminant,
                                  Observer observer) const {
    // this-> is needed because the parameters have the same names as the member functions and hide
    // them.
    const Spectrum& s = this->illuminant(illuminant);
    const auto& cmf = this->observer(observer);
    Spectrum ones;
    ones.fill(1.0);
    // Scales the result so that a surface reflecting everything has Y = 100 under any illuminant;
    // a reflectance of 0.5 at every wavelength then gives Y = 50.
    const double k = 100.0 / weightedSum(ones, s, cmf[1]);
    return {k * weightedSum(reflectance, s, cmf[0]), k * weightedSum(reflectance, s, cmf[1]),
            k * weightedSum(reflectance, s, cmf[2])};
}

// The white is the colour of a perfect reflector, so it goes through the same sum and scale as the
// samples and its Y is 100.
XYZ ColorTables::whitePoint(Illuminant illuminant, Observer observer) const {
    Spectrum ones;
    ones.fill(1.0);
    return reflectanceToXYZ(ones, illuminant, observer);
}

XYZ ColorTables::emissionToXYZ(const Spectrum& radiance, Observer observer) const {
    const auto& cmf = this->observer(observer);
    Spectrum step;
    // Folds the step width and the lumen factor into one constant spectrum. A light source has no
    // reference white, so the result is absolute and is not scaled to 100.
    step.fill(kWavelengthStep * kLuminousEfficacy);
    return {weightedSum(radiance, step, cmf[0]), weightedSum(radiance, step, cmf[1]),
            weightedSum(radiance, step, cmf[2])};
}

// xyz and white must be on the same scale, because Lab depends only on their ratios. A colour
// equal to the white gives L = 100 and a = b = 0.
Lab xyzToLab(const XYZ& xyz, const XYZ& white) {
    const cmsCIEXYZ w = toLcms(white);
    const cmsCIEXYZ c = toLcms(xyz);
    cmsCIELab lab;
    cmsXYZ2Lab(&w, &lab, &c);
    return {lab.L, lab.a, lab.b};
}

Chromaticity xyzToChromaticity(const XYZ& xyz) {
    const double sum = xyz.X + xyz.Y + xyz.Z;
    // Black has no chromaticity, so zeros are returned instead of dividing by 0. Otherwise X = Y =
    // Z = 50 gives x = y = 1/3 and keeps Y = 50.
    if (sum <= 0)
        return {0, 0, 0};
    return {xyz.X / sum, xyz.Y / sum, xyz.Y};
}

SRGB xyzD65ToSRGB(const XYZ& xyz) {
    // Little CMS works in a D50 connection space: adapt the D65 colour to D50 (Bradford, as the
    // built-in sRGB profile's own adaptation does), then let the profile take it back to D65 sRGB.
    // Floating-point matrix-shaper transforms are unbounded, so out-of-gamut values survive to be
    // seen and clipped here.
    static const cmsCIEXYZ kD65 = {0.95047, 1.0, 1.08883};
    // Held in a static local: the transform is built on the first call, reused by later ones and
    // deleted at program exit.
    struct Transform {
        cmsHTRANSFORM handle;
        Transform() {
            cmsHPROFILE xyzProfile = cmsCreateXYZProfile();
            cmsHPROFILE srgbProfile = cmsCreate_sRGBProfile();
            // Without the cache, cmsDoTransform keeps no last pixel in the handle that all calls
            // share.
            handle = cmsCreateTransform(xyzProfile, TYPE_XYZ_DBL, srgbProfile, TYPE_RGB_DBL,
                                        INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
            // The transform no longer needs the profiles once it has been created, so they are
            // closed here.
            cmsCloseProfile(xyzProfile);
            cmsCloseProfile(srgbProfile);
        }
        ~Transform() { cmsDeleteTransform(handle); }
    };
    static const Transform transform;

    // Our values have white at Y = 100, but kD65 and Little CMS have it at Y = 1.
    const cmsCIEXYZ source = {xyz.X / 100.0, xyz.Y / 100.0, xyz.Z / 100.0};
    cmsCIEXYZ adapted;
    cmsAdaptToIlluminant(&adapted, &kD65, cmsD50_XYZ(), &source);
    double in[3] = {adapted.X, adapted.Y, adapted.Z};
    double out[3] = {0, 0, 0};
    cmsDoTransform(transform.handle, in, out, 1);

    SRGB result;
    for (int i = 0; i < 3; ++i) {
        double v = out[i];
        // NaN fails both comparisons, so it needs its own test. A channel of 1.2 is marked as
        // clipped and becomes 1, which gives 255.
        if (v < 0.0 || v > 1.0 || std::isnan(v)) {
            result.clipped = true;
            // std::clamp would pass NaN through, and lround has no defined result for it, so NaN
            // becomes 0.
            v = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
        }
        // Rounds to the nearest step, halves upwards: 0.5 gives 127.5 and so 128.
        result.rgb[i] = static_cast<int>(std::lround(v * 255.0));
    }
    return result;
}

// The three weights for lightness, chroma and hue are all 1, the reference conditions. Equal
// colours give 0.
double deltaE2000(const Lab& a, const Lab& b) {
    const cmsCIELab la = {a.L, a.a, a.b};
    const cmsCIELab lb = {b.L, b.a, b.b};
    return cmsCIE2000DeltaE(&la, &lb, 1.0, 1.0, 1.0);
}

const char* illuminantName(Illuminant which) {
    switch (which) {
    case Illuminant::D65:
        return "D65";
    case Illuminant::D50:
        return "D50";
    case Illuminant::A:
        return "A";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new illuminant lacks a case.
    return "D65";
}

// Ignores case, so "d50" finds D50, but the rest must match exactly: spaces or unknown names give
// nullopt.
std::optional<Illuminant> illuminantFromName(const std::string& name) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    if (upper == "D65")
        return Illuminant::D65;
    if (upper == "D50")
        return Illuminant::D50;
    if (upper == "A")
        return Illuminant::A;
    return std::nullopt;
}

} // namespace tn::sim
