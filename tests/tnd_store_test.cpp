// SPDX-License-Identifier: MIT
// Measuring whole charts into the store and getting them out again, end to end: the real tndd and
// tnd-sim, the tnd binary, and SQLite files and a PostgreSQL server of the test's own.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ServiceProcess.h"
#include "support/PostgresServer.h"
#include "support/ToolRun.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using tn::test::ToolRun;

namespace {

// The chart's reference data: its reflectances from the simulator's data, as a CGATS file.
std::string referenceChart() {
    std::ifstream in(std::string(TN_SOURCE_DIR) + "/tools/sim/data/chart24_reflectance.csv");
    std::string line;
    // The heading row is read and thrown away, so it cannot turn into a patch.
    std::getline(in, line);
    std::string fields = "SAMPLE_ID SAMPLE_NAME";
    // 380 to 730 in steps of 10 makes 36 fields; with SAMPLE_ID and SAMPLE_NAME that is the 38
    // written as NUMBER_OF_FIELDS below.
    for (int nm = 380; nm <= 730; nm += 10)
        fields += " SPECTRAL_" + std::to_string(nm);
    std::string data;
    int id = 0;
    // Rows after the 24th are ignored, which keeps the data within NUMBER_OF_SETS 24.
    while (std::getline(in, line) && id < 24) {
        std::stringstream cells(line);
        std::string name, value;
        std::getline(cells, name, ',');
        data += std::to_string(++id) + " \"" + name + "\"";
        // The remaining cells are reflectance factors and go out as percentages: 0.5 becomes
        // 50.000000.
        while (std::getline(cells, value, ','))
            data += " " + std::to_string(std::stod(value) * 100);
        data += "\n";
    }
    return "CGATS.17\nDESCRIPTOR \"chart reference\"\nNUMBER_OF_FIELDS 38\nBEGIN_DATA_FORMAT\n" + fields +
           "\nEND_DATA_FORMAT\nNUMBER_OF_SETS 24\nBEGIN_DATA\n" + data + "END_DATA\n";
}

// Each test has its own tndd, simulator, folder and database. The members are destroyed in reverse
// order, so m_sim goes before the m_service it is connected to.
class ChartsInTheStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep test programs that run side by side out of each
        // other's folders.
        m_folder =
            fs::temp_directory_path() / ("tnd-store-e2e-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        m_database = (m_folder / "measurements.sqlite").string();
        ASSERT_NE(m_service.port(), 0);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    // Leaves one calibrated instrument ready to measure. The order matters: the simulator's first
    // line shows that it runs, the watch ends once the service has announced the instrument, and
    // only then can calibrate find it without a --device.
    void startSimulator(const std::string& measureSeconds = "0") {
        ASSERT_TRUE(m_sim.start(std::string(TN_BUILD_DIR) + "/tools/tnd-sim",
                                {"--port", std::to_string(m_service.port()), "--colorimeters", "0",
                                 "--calibration-seconds", "0.1", "--measure-seconds", measureSeconds}));
        ASSERT_NE(m_sim.readLine().find("/sim/spectro1"), std::string::npos);
        ASSERT_EQ(run({"watch", "--count", "1"}).status, 0);
        ASSERT_EQ(run({"calibrate"}).status, 0);
    }
    // The --db option goes in front of the subcommand; an empty database stands for the fixture's
    // own SQLite file.
    ToolRun run(std::vector<std::string> args, const std::string& database = {}) {
        args.insert(args.begin(), {"--db", database.empty() ? m_database : database});
        return tn::test::tnd(m_service.port(), std::move(args));
    }
    json history(const std::string& session, const std::string& database = {}) {
        ToolRun listed = run({"history", "--session", session, "--json"}, database);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(listed.status, 0) << listed.err;
        return json::parse(listed.out);
    }
    // Without contents only the path is made and no file is written, which suits the target of an
    // export.
    std::string file(const std::string& name, const std::string& contents = {}) {
        const std::string path = (m_folder / name).string();
        if (!contents.empty())
            std::ofstream(path) << contents;
        return path;
    }

    tn::test::ServiceProcess m_service;
    tn::test::ChildProcess m_sim;
    fs::path m_folder;
    std::string m_database;
};

} // namespace

TEST_F(ChartsInTheStore, AChartIsRecordedExportedReadBackAndCompared) {
    startSimulator();
    ToolRun chart = run({"chart", "--session", "production 1"});
    ASSERT_EQ(chart.status, 0) << chart.err;
    const json recorded = history("production 1");
    ASSERT_EQ(recorded.size(), 24u);
    std::set<int> patches;
    for (const json& m : recorded) {
        patches.insert(m["patch"].get<int>());
        EXPECT_EQ(m["device"]["path"], "/sim/spectro1");
        EXPECT_EQ(m["mode"], "SingleReflectance");
        EXPECT_EQ(m["spectrum"]["values"].size(), 36u);
        EXPECT_TRUE(m.contains("Lab") && m.contains("XYZ") && m.contains("sRGB"));
    }
    // The set drops duplicates, so 24 entries from 1 to 24 mean that each patch was recorded
    // exactly once.
    EXPECT_EQ(patches.size(), 24u);
    EXPECT_EQ(*patches.begin(), 1);
    EXPECT_EQ(*patches.rbegin(), 24);

    // Export, then read back as another session: the same patches, Lab and spectra.
    const std::string exported = file("production.cgats");
    ASSERT_EQ(run({"export", "production 1", "--cgats", exported}).status, 0);
    ToolRun imported = run({"import", exported, "--name", "read back"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    const json back = history("read back");
    ASSERT_EQ(back.size(), 24u);
    // Rows are paired by index, so this also checks that both sessions are listed in the same
    // patch order. Lab and XYZ must come back exactly, the spectrum to within 1e-12.
    for (size_t i = 0; i < 24; ++i) {
        EXPECT_EQ(back[i]["patch"], recorded[i]["patch"]);
        EXPECT_EQ(back[i]["patchName"], recorded[i]["patchName"]);
        EXPECT_EQ(back[i]["Lab"], recorded[i]["Lab"]);
        EXPECT_EQ(back[i]["XYZ"], recorded[i]["XYZ"]);
        for (size_t k = 0; k < 36; ++k)
            EXPECT_NEAR(back[i]["spectrum"]["values"][k].get<double>(),
                        recorded[i]["spectrum"]["values"][k].get<double>(), 1e-12);
    }

    // Against the chart's reference data: 0.00, within a tight tolerance.
    ASSERT_EQ(run({"import", file("reference.cgats", referenceChart()), "--name", "chart reference"}).status,
              0);
    ToolRun same = run({"compare", "production 1", "chart reference", "--tolerance", "0.01", "--json"});
    ASSERT_EQ(same.status, 0) << same.err;
    const json sameResult = json::parse(same.out);
    EXPECT_EQ(sameResult["patches"].size(), 24u);
    // Stricter than the 0.01 given to the command: anything below 0.005 shows as 0.00 with two
    // decimals.
    EXPECT_LT(sameResult["maxDeltaE2000"].get<double>(), 0.005);

    // Against a copy shifted at patch 13: above the tolerance, exit 7, patch 13 the worst.
    std::ifstream in(exported);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The leading newline ties the match to the start of a row, so a 13 elsewhere does not match.
    // Group 1 is the quoted name, groups 2 to 4 are passed on unchanged, and group 5 is the number
    // that gets shifted.
    const std::regex patch13("\n13 (\"[^\"]*\") ([^ ]+) ([^ ]+) ([^ ]+) ([0-9.]+)");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(text, found, patch13));
    const double shiftedL = std::stod(found[5].str()) + 3;
    // A 50.0 becomes 53.000000, and the rest of the row stays as exported because the pattern ends
    // at the fifth group.
    text = std::regex_replace(text, patch13, "\n13 $1 $2 $3 $4 " + std::to_string(shiftedL));
    ASSERT_EQ(run({"import", file("shifted.cgats", text), "--name", "shifted"}).status, 0);
    ToolRun shifted = run({"compare", "production 1", "shifted", "--tolerance", "1"});
    EXPECT_EQ(shifted.status, 7) << shifted.out << shifted.err;
    EXPECT_NE(shifted.out.find("worst: 13 ("), std::string::npos) << shifted.out;
    EXPECT_NE(shifted.err.find("above the tolerance 1.00"), std::string::npos) << shifted.err;
}

TEST_F(ChartsInTheStore, AKilledChartLosesAtMostTheMeasurementInFlightAndResumes) {
    // At 0.15 seconds a measurement, 24 patches take at least 3.6 seconds, so the kill after five
    // lines falls well inside the chart.
    startSimulator("0.15");
    tn::test::ChildProcess chart;
    ASSERT_TRUE(chart.start(std::string(TN_BUILD_DIR) + "/tools/tnd",
                            {"--port", std::to_string(m_service.port()), "--db", m_database, "chart",
                             "--session", "interrupted"}));
    int printed = 0;
    // The count is tested first, so no sixth line is waited for; an empty line means that the
    // output stopped early.
    while (printed < 5 && !chart.readLine().empty())
        ++printed;
    chart.kill9();
    ASSERT_EQ(printed, 5);

    const json partial = history("interrupted");
    // Five printed lines require five stored rows. A sixth may have been stored between reading
    // the fifth line and the kill.
    EXPECT_GE(partial.size(), 5u);
    EXPECT_LE(partial.size(), 6u);

    ToolRun resumed = run({"chart", "--resume", "interrupted"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    const json whole = history("interrupted");
    std::set<int> patches;
    for (const json& m : whole)
        patches.insert(m["patch"].get<int>());
    // The set counts different patches and the array counts rows. Both being 24 means that the
    // resumed run added just the 18 or 19 that were missing.
    EXPECT_EQ(patches.size(), 24u);
    EXPECT_EQ(whole.size(), 24u) << "no patch measured twice";
}

TEST_F(ChartsInTheStore, TwoProcessesRecordAtOnceIntoSQLiteAndPostgreSQL) {
    startSimulator();
    std::vector<std::string> databases = {m_database};
    auto& server = tn::test::PostgresServer::shared();
    if (server.available()) {
        const std::string name = "tnd_e2e_" + std::to_string(getpid());
        ASSERT_EQ(
            system(
                ("psql -q '" + server.address() + "' -c 'CREATE DATABASE " + name + "' >/dev/null").c_str()),
            0);
        databases.push_back(server.address(name));
    } else {
        std::cerr << "PostgreSQL part skipped: " << server.why() << "\n";
    }
    for (const std::string& database : databases) {
        SCOPED_TRACE(database);
        ToolRun a, b;
        // Each run blocks until its tnd has ended, so two threads are needed for the processes to
        // overlap. Each thread writes only its own result, which is read after the joins.
        std::thread first([&] { a = run({"measure", "--count", "10", "--session", "A"}, database); });
        std::thread second([&] { b = run({"measure", "--count", "10", "--session", "B"}, database); });
        first.join();
        second.join();
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(history("A", database).size(), 10u);
        EXPECT_EQ(history("B", database).size(), 10u);
        // Both sessions are created at about the same time in a database that had none, and must
        // end up as two separate entries.
        ToolRun sessions = run({"history", "--sessions", "--json"}, database);
        ASSERT_EQ(sessions.status, 0);
        EXPECT_EQ(json::parse(sessions.out).size(), 2u);
    }
}
