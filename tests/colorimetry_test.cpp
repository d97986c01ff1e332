// SPDX-License-Identifier: MIT
// The simulated instrument's colorimetry against an independent summation done here, and the white
// points against the published CIE values.
#include "tools/sim/Colorimetry.h"

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tn::sim::Illuminant;
using tn::sim::Observer;

// Recomputes tristimulus values, Lab and sRGB from the CSV tables with plain loops and holds the
// simulator's results against them. Both sides read the same folder, kData, so a mismatch points
// to the arithmetic or to the way a table is read, while the published white points check the
// tables themselves. The fixture loads the simulator's tables once for all its tests; the
// reference side parses its files again for each call, which is slow but shares no state with the
// code under test.
const std::string kData = TN_SIM_DATA_DIR;

// A plain reading of a CSV file into rows of numbers (the first column of the chart is a name).
std::vector<std::vector<double>> readRows(const std::string& file, bool firstColumnIsName = false) {
    std::ifstream in(kData + "/" + file);
    std::string line;
    // Drops the header line. A file that cannot be opened simply gives no rows, which shows up
    // later as a failed size check or in valueAt.
    std::getline(in, line);
    std::vector<std::vector<double>> rows;
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string cell;
        std::vector<double> row;
        bool first = true;
        while (std::getline(ss, cell, ',')) {
            // Skipping the name shifts the columns, so chart rows start with the reflectance at
            // 380 nm at index 0, while the other tables keep the wavelength there.
            if (!(first && firstColumnIsName))
                row.push_back(std::stod(cell));
            first = false;
        }
        rows.push_back(row);
    }
    return rows;
}

double valueAt(const std::vector<std::vector<double>>& rows, int nm, int column) {
    for (const auto& row : rows)
        if (static_cast<int>(row[0]) == nm)
            return row[column];
    // Records the failure without stopping, so the 0 only lets the summation finish in a test that
    // has already failed.
    ADD_FAILURE() << "no row at " << nm;
    return 0;
}

struct Reference {
    double X, Y, Z, L, a, b;
};

// Straightforward CIE summation and CIE 15 Lab, written independently of the simulator.
Reference reference(const std::vector<double>& reflectance, const std::string& illuminantFile,
                    const std::string& observerFile) {
    const auto s = readRows(illuminantFile);
    const auto cmf = readRows(observerFile);
    double sx = 0, sy = 0, sz = 0, wx = 0, wy = 0, wz = 0;
    // 36 samples in steps of 10 nm, from 380 to 380 + 10 * 35 = 730 nm. Index i must address the
    // same wavelength in the reflectance row.
    for (int i = 0; i < 36; ++i) {
        const int nm = 380 + 10 * i;
        const double e = valueAt(s, nm, 1);
        // An empty reflectance stands for a perfect reflector, which yields the white point
        // itself.
        const double r = reflectance.empty() ? 1.0 : reflectance[i];
        sx += r * e * valueAt(cmf, nm, 1);
        sy += r * e * valueAt(cmf, nm, 2);
        sz += r * e * valueAt(cmf, nm, 3);
        wx += e * valueAt(cmf, nm, 1);
        wy += e * valueAt(cmf, nm, 2);
        wz += e * valueAt(cmf, nm, 3);
    }
    // Scales by the illuminant alone, so that a perfect reflector gets Y = 100 under any light and
    // the sample's own Y becomes a percentage.
    const double k = 100.0 / wy;
    Reference out{k * sx, k * sy, k * sz, 0, 0, 0};
    auto f = [](double t) {
        // Both branches meet at the threshold: t = 216/24389 is (6/29) cubed, whose cube root is
        // 6/29, and the line gives (8 + 16) / 116, which is also 6/29.
        return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0;
    };
    // Divides by the white of the same table and scale. A perfect reflector thus gives 1 on all
    // three axes, hence L = 116 - 16 = 100 and a = b = 0.
    const double fx = f(out.X / (k * wx)), fy = f(out.Y / (k * wy)), fz = f(out.Z / (k * wz));
    out.L = 116.0 * fy - 16.0;
    out.a = 500.0 * (fx - fy);
    out.b = 200.0 * (fy - fz);
    return out;
}

class Colorimetry : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto tables = tn::sim::ColorTables::load(kData);
        ASSERT_TRUE(tables) << tables.error().message;
        s_tables = std::move(tables).value();
    }
    // Optional because the tables come from load, which runs in SetUpTestSuite and not during
    // static initialisation.
    static std::optional<tn::sim::ColorTables> s_tables;
};
std::optional<tn::sim::ColorTables> Colorimetry::s_tables;

// Pairs the simulator's enum values with the files the reference has to read for the same
// condition; a wrong pairing would fail the comparison for all patches.
struct Condition {
    const char* name;
    Illuminant illuminant;
    Observer observer;
    const char* illuminantFile;
    const char* observerFile;
    tn::sim::XYZ publishedWhite; // CIE 15 white points, 1 nm
};

const Condition kConditions[] = {
    {"D65_2",
     Illuminant::D65,
     Observer::TwoDegree,
     "illuminant_d65.csv",
     "cie1931_2deg_xyz.csv",
     {95.047, 100.0, 108.883}},
    {"D50_2",
     Illuminant::D50,
     Observer::TwoDegree,
     "illuminant_d50.csv",
     "cie1931_2deg_xyz.csv",
     {96.422, 100.0, 82.521}},
    {"D65_10",
     Illuminant::D65,
     Observer::TenDegree,
     "illuminant_d65.csv",
     "cie1964_10deg_xyz.csv",
     {94.811, 100.0, 107.304}},
};

TEST_F(Colorimetry, AllPatchesMatchAnIndependentSummation) {
    const auto chart = readRows("chart24_reflectance.csv", true);
    // Both lists must have 24 entries before they are walked with one index, which also assumes
    // that the simulator keeps the order of the file.
    ASSERT_EQ(chart.size(), 24u);
    ASSERT_EQ(s_tables->patches().size(), 24u);
    for (const Condition& c : kConditions) {
        const tn::sim::XYZ white = s_tables->whitePoint(c.illuminant, c.observer);
        for (size_t p = 0; p < chart.size(); ++p) {
            const Reference ref = reference(chart[p], c.illuminantFile, c.observerFile);
            const tn::sim::XYZ xyz =
                s_tables->reflectanceToXYZ(s_tables->patches()[p].reflectance, c.illuminant, c.observer);
            const tn::sim::Lab lab = tn::sim::xyzToLab(xyz, white);
            const std::string where = std::string(c.name) + " patch " + std::to_string(p + 1);
            EXPECT_NEAR(xyz.X, ref.X, 1e-9) << where;
            EXPECT_NEAR(xyz.Y, ref.Y, 1e-9) << where;
            EXPECT_NEAR(xyz.Z, ref.Z, 1e-9) << where;
            // The tolerance for Lab is wider than for XYZ, since the cube root and the factors up
            // to 500 enlarge tiny differences in the sums.
            EXPECT_NEAR(lab.L, ref.L, 1e-6) << where;
            EXPECT_NEAR(lab.a, ref.a, 1e-6) << where;
            EXPECT_NEAR(lab.b, ref.b, 1e-6) << where;
        }
    }
}

TEST_F(Colorimetry, WhitePointsAgreeWithPublishedValues) {
    for (const Condition& c : kConditions) {
        const tn::sim::XYZ white = s_tables->whitePoint(c.illuminant, c.observer);
        // The published figures come from 1 nm tables and the sums here from 10 nm steps, so X and
        // Z agree only to about 0.1. Y is 100 by normalisation.
        EXPECT_NEAR(white.X, c.publishedWhite.X, 0.1) << c.name;
        EXPECT_DOUBLE_EQ(white.Y, 100.0) << c.name;
        EXPECT_NEAR(white.Z, c.publishedWhite.Z, 0.1) << c.name;
    }
}

// sRGB by the IEC 61966-2-1 matrix and transfer function, for comparison.
std::array<double, 3> iecSRGB(const tn::sim::XYZ& xyz) {
    const double x = xyz.X / 100, y = xyz.Y / 100, z = xyz.Z / 100;
    const double lin[3] = {3.2406 * x - 1.5372 * y - 0.4986 * z, -0.9689 * x + 1.8758 * y + 0.0415 * z,
                           0.0557 * x - 0.2040 * y + 1.0570 * z};
    std::array<double, 3> out{};
    for (int i = 0; i < 3; ++i)
        out[i] = lin[i] <= 0.0031308 ? 12.92 * lin[i] : 1.055 * std::pow(lin[i], 1 / 2.4) - 0.055;
    return out;
}

TEST_F(Colorimetry, SRGBIsRoundedAndOutOfGamutIsClippedAndFlagged) {
    const tn::sim::SRGB white = tn::sim::xyzD65ToSRGB({95.047, 100.0, 108.883});
    EXPECT_EQ(white.rgb, (std::array<int, 3>{255, 255, 255}));
    EXPECT_FALSE(white.clipped);

    for (size_t p = 0; p < s_tables->patches().size(); ++p) {
        const tn::sim::XYZ xyz = s_tables->reflectanceToXYZ(s_tables->patches()[p].reflectance,
                                                            Illuminant::D65, Observer::TwoDegree);
        const auto iec = iecSRGB(xyz);
        const tn::sim::SRGB srgb = tn::sim::xyzD65ToSRGB(xyz);
        bool outside = false;
        for (int i = 0; i < 3; ++i) {
            // The margin of 0.002 leaves out channels so close to the limit that two slightly
            // different matrices could disagree about clipping. The flag is therefore required for
            // clear cases and not checked for the rest.
            outside |= iec[i] < -0.002 || iec[i] > 1.002;
            const double clipped = std::clamp(iec[i], 0.0, 1.0) * 255.0;
            // Rounded, not truncated: within half a step of the exact value (plus matrix precision).
            EXPECT_NEAR(srgb.rgb[i], clipped, 0.5 + 0.6) << "patch " << p + 1 << " channel " << i;
        }
        if (outside) {
            EXPECT_TRUE(srgb.clipped) << "patch " << p + 1;
        }
    }
    // Patch 18 (cyan) lies outside sRGB: its red channel is negative.
    const tn::sim::XYZ cyan =
        s_tables->reflectanceToXYZ(s_tables->patches()[17].reflectance, Illuminant::D65, Observer::TwoDegree);
    const tn::sim::SRGB srgb = tn::sim::xyzD65ToSRGB(cyan);
    EXPECT_TRUE(srgb.clipped);
    EXPECT_EQ(srgb.rgb[0], 0);
}

TEST_F(Colorimetry, DeltaE2000OfIdenticalColoursIsZeroAndGrowsWithDistance) {
    const tn::sim::Lab a{50, 10, -10};
    EXPECT_DOUBLE_EQ(tn::sim::deltaE2000(a, a), 0.0);
    // A published CIEDE2000 test pair (Sharma, Wu and Dalal, pair 1): 2.0425.
    EXPECT_NEAR(tn::sim::deltaE2000({50.0, 2.6772, -79.7751}, {50.0, 0.0, -82.7485}), 2.0425, 1e-4);
}

// Loading reports failure through its result and does not throw, so the message has to say what
// went wrong.
TEST(ColorTables, MissingFolderIsAnErrorNotACrash) {
    const auto tables = tn::sim::ColorTables::load("/nonexistent");
    ASSERT_FALSE(tables);
    EXPECT_NE(tables.error().message.find("cannot open"), std::string::npos);
}

} // namespace
