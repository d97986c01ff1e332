// SPDX-License-Identifier: MIT
// Spectrum plots of tnd as their readers see them: the SVG rendered to PNG by rsvg-convert and read
// back (titles, ticks, the patch's colour where the curve is), and the terminal plot in a UTF-8 and
// an ASCII locale. A real tndd and tnd-sim on an ephemeral port; the expected colours come from the
// simulator's reference tables, not from the plot.
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ServiceProcess.h"
#include "support/ToolRun.h"
#include "tools/sim/Colorimetry.h"

namespace {

using json = nlohmann::json;
using tn::test::ToolRun;

// Output of a shell command line, or nothing when it failed.
std::optional<std::string> capture(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    return pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

std::array<int, 3> patchSRGB(int spotIndex) {
    auto tables = tn::sim::ColorTables::load(TN_SIM_DATA_DIR);
    EXPECT_TRUE(tables) << tables.error().message;
    const auto& patch = tables->patches().at(static_cast<size_t>(spotIndex - 1));
    return tn::sim::xyzD65ToSRGB(tables->reflectanceToXYZ(patch.reflectance, tn::sim::Illuminant::D65,
                                                          tn::sim::Observer::TwoDegree))
        .rgb;
}

class TndPlot : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(m_service.port(), 0);
        ASSERT_TRUE(m_sim.start(std::string(TN_BUILD_DIR) + "/tools/tnd-sim",
                                {"--port", std::to_string(m_service.port()), "--calibration-seconds", "0.1",
                                 "--measure-seconds", "0"}));
        ASSERT_NE(m_sim.readLine().find("/sim/spectro1"), std::string::npos);
        ToolRun arrived = run({"watch", "--count", "1"});
        ASSERT_EQ(arrived.status, 0) << arrived.err;
        ASSERT_EQ(run({"calibrate"}).status, 0);
    }
    ToolRun run(std::vector<std::string> args) { return tn::test::tnd(m_service.port(), std::move(args)); }

    // Plots the current measurement as SVG and reads it back with its PNG rendering.
    json plotted(const std::array<int, 3>& rgb) {
        const std::string svg = testing::TempDir() + "tnd_plot_" + std::to_string(getpid()) + ".svg";
        ToolRun plot = run({"spectrum", "--svg", svg});
        EXPECT_EQ(plot.status, 0) << plot.err;
        const auto out = capture("/usr/bin/python3 " + std::string(TN_SOURCE_DIR) +
                                 "/tests/support/plot_check.py " + svg + " " + std::to_string(rgb[0]) + " " +
                                 std::to_string(rgb[1]) + " " + std::to_string(rgb[2]));
        std::filesystem::remove(svg);
        EXPECT_TRUE(out) << "rendering with rsvg-convert failed";
        return out ? json::parse(*out) : json::object();
    }

    tn::test::ServiceProcess m_service;
    tn::test::ChildProcess m_sim;
};

std::vector<std::string> textsOf(const json& plot) {
    std::vector<std::string> texts;
    for (const json& t : plot["texts"])
        texts.push_back(t["text"]);
    return texts;
}

double yOfLabel(const json& plot, const std::string& label) {
    for (const json& t : plot["texts"])
        if (t["text"] == label)
            return t["y"];
    return NAN;
}

bool has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST_F(TndPlot, ReflectanceReadsAsAReportFigure) {
    struct Case {
        int patch;
        const char* name;
        double peak;   // the curve's largest reflectance, read off the fixed axis
        bool outlined; // light colours get a dark outline
    };
    const Case cases[] = {{13, "blue", 0.31, false}, {15, "red", 0.74, false}, {19, "white", 0.94, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run({"set", "SpotIndex", std::to_string(c.patch)}).status, 0);
        const std::array<int, 3> rgb = patchSRGB(c.patch);
        const json plot = plotted(rgb);
        const std::vector<std::string> texts = textsOf(plot);
        ASSERT_FALSE(texts.empty());
        EXPECT_NE(texts[0].find("SimSpectro"), std::string::npos) << texts[0];
        EXPECT_NE(texts[0].find("SingleReflectance"), std::string::npos) << texts[0];
        EXPECT_NE(texts[0].find(c.name), std::string::npos) << texts[0];
        EXPECT_TRUE(has(texts, "Wavelength (nm)"));
        EXPECT_TRUE(has(texts, "Reflectance factor"));
        EXPECT_TRUE(has(texts, "sRGB " + std::to_string(rgb[0]) + " " + std::to_string(rgb[1]) + " " +
                                   std::to_string(rgb[2])));
        // A tick every 50 nm, evenly spaced, across the measured 380 to 730 nm.
        std::vector<double> xs;
        for (int nm = 400; nm <= 700; nm += 50) {
            bool found = false;
            for (const json& t : plot["texts"])
                if (t["text"] == std::to_string(nm) && !t["x"].is_null()) {
                    xs.push_back(t["x"]);
                    found = true;
                }
            EXPECT_TRUE(found) << nm << " nm has no tick label";
        }
        ASSERT_EQ(xs.size(), 7u);
        for (size_t i = 2; i < xs.size(); ++i)
            EXPECT_NEAR(xs[i] - xs[i - 1], xs[1] - xs[0], 0.5);
        // The fixed 0 to 1 scale: the curve's top lies at its reflectance, not at the top of the plot.
        const double y0 = yOfLabel(plot, "0.0"), y1 = yOfLabel(plot, "1.0");
        ASSERT_TRUE(std::isfinite(y0) && std::isfinite(y1));
        const double top = (y0 - plot["curveTop"].get<double>()) / (y0 - y1);
        EXPECT_NEAR(top, c.peak, 0.05) << "curve top at " << plot["curveTop"];
        // The curve and the swatch are painted in the patch's own colour.
        EXPECT_GT(plot["curvePixels"].get<int>(), 300);
        EXPECT_GT(plot["swatchPixels"].get<int>(), 10000);
        // A light curve runs between dark borders; a dark one stands on its own.
        if (c.outlined) {
            EXPECT_GT(plot["outlinedFraction"].get<double>(), 0.8);
        } else {
            EXPECT_LT(plot["outlinedFraction"].get<double>(), 0.2);
        }
    }
}

TEST_F(TndPlot, EmissionIsPlottedAsSpectralRadiance) {
    ASSERT_EQ(run({"set-mode", "SingleEmission"}).status, 0);
    const json plot = plotted({255, 255, 255});
    const std::vector<std::string> texts = textsOf(plot);
    EXPECT_TRUE(has(texts, "Wavelength (nm)"));
    bool radiance = false;
    for (const std::string& text : texts)
        radiance =
            radiance || (text.rfind("Spectral radiance (", 0) == 0 && text.find("sr") != std::string::npos);
    EXPECT_TRUE(radiance);
    EXPECT_FALSE(has(texts, "Reflectance factor"));
}

TEST_F(TndPlot, TerminalPlotFitsTheWidthInUnicodeOrASCII) {
    struct Case {
        const char* locale;
        const char* columns; // COLUMNS, used when standard output is no terminal and no --width is given
        std::vector<std::string> args;
        size_t width;
        bool unicode;
        std::vector<std::string> labels; // the ends are labelled where the ticks leave room
    };
    const std::vector<std::string> ticks = {"400", "450", "500", "550", "600", "650", "700"};
    const std::vector<std::string> all = {"380", "400", "450", "500", "550", "600", "650", "700", "730"};
    const Case cases[] = {{"C.UTF-8", "", {"--width", "60"}, 60, true, ticks},
                          {"C", "", {"--width", "60"}, 60, false, ticks},
                          {"C.UTF-8", "50", {}, 50, true, ticks},
                          {"C", "120", {}, 120, false, all}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " COLUMNS=" + c.columns);
        std::vector<std::string> args = {"spectrum", "--height", "8"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string command = "LC_ALL=" + std::string(c.locale) + " COLUMNS=" + c.columns + " " +
                              TN_BUILD_DIR + "/tools/tnd --port " + std::to_string(m_service.port());
        for (const std::string& a : args)
            command += " " + a;
        const auto out = capture(command);
        ASSERT_TRUE(out);
        size_t lines = 0, widest = 0;
        bool ascii = true;
        for (size_t start = 0; start < out->size();) {
            const size_t end = out->find('\n', start);
            const std::string line = out->substr(start, end - start);
            size_t characters = 0;
            for (unsigned char ch : line) {
                characters += (ch & 0xC0) != 0x80;
                ascii = ascii && ch < 0x80;
            }
            widest = std::max(widest, characters);
            ++lines;
            start = end == std::string::npos ? out->size() : end + 1;
        }
        EXPECT_EQ(lines, 10u) << *out;
        EXPECT_LE(widest, c.width) << *out;
        EXPECT_GE(widest, c.width - 4) << *out;
        EXPECT_EQ(ascii, !c.unicode) << *out;
        if (c.unicode) {
            EXPECT_NE(out->find("\u2588"), std::string::npos) << *out;
        }
        const std::string axis = out->substr(out->rfind('\n', out->size() - 2) + 1);
        for (const std::string& label : c.labels)
            EXPECT_NE(axis.find(" " + label), std::string::npos) << label << "\n" << *out;
    }
}

} // namespace
