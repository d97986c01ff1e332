// SPDX-License-Identifier: MIT
// The measurement store against a real SQLite file and a real PostgreSQL server, and its CGATS files
// and comparisons.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/PostgresServer.h"
#include "tools/store/Cgats.h"
#include "tools/store/Compare.h"
#include "tools/store/MeasurementStore.h"

namespace fs = std::filesystem;
using namespace tn::store;

namespace {

fs::path scratch(const std::string& name) {
    static const fs::path base = fs::temp_directory_path();
    const fs::path path = base / ("tnd-store-test-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

Measurement sample(int64_t session, int patch) {
    Measurement m;
    m.sessionId = session;
    m.taken = "2026-12-25T03:50:0" + std::to_string(patch % 10) + ".123Z";
    m.deviceName = "Tenvar SimSpectro 1";
    m.devicePath = "/sim/spectro1";
    m.deviceSerial = "SIM-0001";
    m.mode = "SingleReflectance";
    m.illuminant = "D50";
    m.observer = "2";
    m.patchIndex = patch;
    m.patchName = "patch \"" + std::to_string(patch) + "\", ünïcode";
    Spectrum s{380, 730, 10, {}};
    for (int i = 0; i < 36; ++i)
        s.values.push_back(0.1 + 0.37228808382064693 * i / 36.0 + patch * 1e-9);
    m.spectrum = s;
    m.xyz = std::array<double, 3>{12.5 + patch, 13.25, 1e-9};
    m.lab = std::array<double, 3>{43.1, -0.372288083820647, 12.0 / 7.0};
    m.srgb = std::array<int, 3>{115, 82, 68};
    return m;
}

Session chartSession() {
    Session s;
    s.name = "chart one";
    s.kind = "chart";
    s.deviceName = "Tenvar SimSpectro 1";
    s.devicePath = "/sim/spectro1";
    s.deviceSerial = "SIM-0001";
    s.mode = "SingleReflectance";
    s.illuminant = "D50";
    s.observer = "2";
    s.patchCount = 24;
    return s;
}

// Each test runs against both databases.
class Store : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (std::string(GetParam()) == "PostgreSQL") {
            auto& server = tn::test::PostgresServer::shared();
            if (!server.available())
                GTEST_SKIP() << server.why();
            // A database of its own per test.
            static int counter = 0;
            const std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(++counter);
            std::string error;
            auto admin = MeasurementStore::open(server.address(), &error);
            ASSERT_TRUE(admin) << error;
            ASSERT_EQ(
                system(("psql -q '" + server.address() + "' -c 'CREATE DATABASE " + name + "' >/dev/null")
                           .c_str()),
                0);
            location = server.address(name);
        } else {
            location = (scratch(::testing::UnitTest::GetInstance()->current_test_info()->name()) /
                        "deep/folder/measurements.sqlite")
                           .string();
        }
    }
    std::unique_ptr<MeasurementStore> openStore() {
        std::string error;
        auto store = MeasurementStore::open(location, &error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    std::string location;
};

} // namespace

TEST_P(Store, KeepsEverySessionAndMeasurementAsWritten) {
    auto store = openStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->schemaVersion(), MeasurementStore::kSchemaVersion);
    std::string error;
    const auto session = store->createSession(chartSession(), &error);
    ASSERT_TRUE(session) << error;
    EXPECT_EQ(session->uuid.size(), 36u);
    std::vector<Measurement> written;
    for (int patch = 1; patch <= 24; ++patch) {
        Measurement m = sample(session->id, patch);
        if (patch == 3) { // a failed measurement: nothing but its code and conditions
            m.resultCode = 3;
            m.spectrum.reset();
            m.xyz.reset();
            m.lab.reset();
            m.srgb.reset();
        }
        const auto id = store->add(m, &error);
        ASSERT_TRUE(id) << error;
        m.id = *id;
        written.push_back(m);
    }
    store.reset();

    // Read back through a new connection, as another tnd run would.
    store = openStore();
    ASSERT_TRUE(store);
    const auto found = store->findSession(session->uuid, &error);
    ASSERT_TRUE(found) << error;
    EXPECT_EQ(*found, *session);
    EXPECT_EQ(store->findSession("chart one", &error)->id, session->id);
    EXPECT_EQ(store->findSession(std::to_string(session->id), &error)->uuid, session->uuid);
    EXPECT_FALSE(store->findSession("no such session", &error));
    EXPECT_NE(error.find("no session"), std::string::npos);

    MeasurementFilter filter;
    filter.sessionId = session->id;
    const auto read = store->measurements(filter, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(*read, written) << "every field, spectra to the last bit, nulls as nulls";

    // Filters by device, patch, time and count.
    struct Case {
        const char* what;
        MeasurementFilter filter;
        size_t count;
    } cases[] = {
        {"by device path", {session->id, "/sim/spectro1", {}, {}, {}, 0}, 24},
        {"by device name", {{}, "Tenvar SimSpectro 1", {}, {}, {}, 0}, 24},
        {"another device", {{}, "/sim/other", {}, {}, {}, 0}, 0},
        {"by patch", {session->id, {}, 13, {}, {}, 0}, 1},
        {"since", {{}, {}, {}, "2026-12-25T03:50:05", {}, 0}, 10},
        {"until", {{}, {}, {}, {}, "2026-12-25T03:50:05", 0}, 14},
        {"limit", {{}, {}, {}, {}, {}, 5}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto some = store->measurements(c.filter, &error);
        ASSERT_TRUE(some) << error;
        EXPECT_EQ(some->size(), c.count);
    }
}

TEST_P(Store, ManyMeasurementsInOneTransactionAndTwoWritersAtOnce) {
    auto store = openStore();
    ASSERT_TRUE(store);
    std::string error;
    const auto session = store->createSession(chartSession(), &error);
    ASSERT_TRUE(session) << error;
    std::vector<Measurement> batch;
    for (int i = 0; i < 500; ++i)
        batch.push_back(sample(session->id, i % 24 + 1));
    ASSERT_TRUE(store->addAll(batch, &error)) << error;

    // A batch that fails half way leaves nothing behind.
    batch[250].sessionId = 999999; // no such session: the foreign key refuses it
    EXPECT_FALSE(store->addAll(batch, &error));
    store.reset();

    // Two processes recording into the same database at the same moment.
    constexpr int kEach = 150;
    pid_t children[2];
    for (pid_t& child : children) {
        child = fork();
        if (child == 0) {
            std::string e;
            auto own = MeasurementStore::open(location, &e);
            for (int i = 0; own && i < kEach; ++i) {
                if (!own->add(sample(session->id, i % 24 + 1), &e))
                    _exit(1);
            }
            _exit(own ? 0 : 2);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    store = openStore();
    MeasurementFilter filter;
    filter.sessionId = session->id;
    const auto all = store->measurements(filter, &error);
    ASSERT_TRUE(all) << error;
    EXPECT_EQ(all->size(), 500u + 2 * kEach);
}

TEST_P(Store, AWriterKilledMidWayLeavesEveryCommittedMeasurementReadable) {
    auto store = openStore();
    ASSERT_TRUE(store);
    std::string error;
    const auto session = store->createSession(chartSession(), &error);
    ASSERT_TRUE(session);
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(progress[0]);
        std::string e;
        auto own = MeasurementStore::open(location, &e);
        for (int i = 0; own; ++i) {
            if (own->add(sample(session->id, i % 24 + 1), &e)) {
                char one = 1;
                (void)!write(progress[1], &one, 1);
            }
        }
        _exit(0);
    }
    close(progress[1]);
    int committed = 0;
    char one;
    while (committed < 200 && read(progress[0], &one, 1) == 1)
        ++committed;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    while (read(progress[0], &one, 1) == 1)
        ++committed;
    close(progress[0]);

    store = openStore(); // the database opens, and its schema check passes
    ASSERT_TRUE(store);
    MeasurementFilter filter;
    filter.sessionId = session->id;
    const auto all = store->measurements(filter, &error);
    ASSERT_TRUE(all) << error;
    // Every reported commit is there; at most the one in flight may have landed unreported.
    EXPECT_GE(all->size(), static_cast<size_t>(committed));
    EXPECT_LE(all->size(), static_cast<size_t>(committed) + 1);
    EXPECT_TRUE(store->add(sample(session->id, 1), &error)) << error;
}

TEST_P(Store, ADatabaseOfANewerSchemaIsRefused) {
    {
        auto store = openStore();
        ASSERT_TRUE(store);
    }
    const std::string bump = "UPDATE tnd_schema SET version = 99";
    if (std::string(GetParam()) == "PostgreSQL")
        ASSERT_EQ(system(("psql -q '" + location + "' -c '" + bump + "'").c_str()), 0);
    else
        ASSERT_EQ(system(("sqlite3 '" + location + "' '" + bump +
                          "' 2>/dev/null || python3 -c \"import sqlite3,sys; "
                          "c=sqlite3.connect(sys.argv[1]); c.execute('" +
                          bump + "'); c.commit()\" '" + location + "'")
                             .c_str()),
                  0);
    std::string error;
    EXPECT_FALSE(MeasurementStore::open(location, &error));
    EXPECT_NE(error.find("schema version 99"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Databases, Store, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& param) { return std::string(param.param); });

TEST(StoreLocation, DefaultsAndSecretsInMessages) {
    setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(MeasurementStore::defaultLocation(), "/data/home/tnd/measurements.sqlite");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "/home/ann", 1);
    EXPECT_EQ(MeasurementStore::defaultLocation(), "/home/ann/.local/share/tnd/measurements.sqlite");
    EXPECT_EQ(MeasurementStore::displayLocation("postgresql://lab:s3cret@db.example/tnd"),
              "postgresql://lab:***@db.example/tnd");
    EXPECT_EQ(
        MeasurementStore::displayLocation("postgresql://db/tnd?user=lab&password=s3cret&sslmode=require"),
        "postgresql://db/tnd?user=lab&password=***&sslmode=require");
    std::string error;
    EXPECT_FALSE(MeasurementStore::open("postgresql://lab:s3cret@/x?host=/nonexistent-folder", &error));
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
}

// ---- CGATS files.

TEST(Cgats, ExportReadsBackAsRecordedAndKeepsTheFormatsRules) {
    Session session = chartSession();
    session.created = "2026-12-25T03:50:00.000Z";
    std::vector<Measurement> recorded;
    for (int patch = 1; patch <= 24; ++patch)
        recorded.push_back(sample(1, patch));
    const std::string text = writeCgats(session, recorded, "tnd 0.1.0");

    // The rules: counts agree with the format and the data, one record per line.
    std::istringstream lines(text);
    std::string line, format;
    size_t declaredFields = 0, declaredSets = 0, records = 0;
    bool inFormat = false, inData = false;
    while (std::getline(lines, line)) {
        if (line.rfind("NUMBER_OF_FIELDS ", 0) == 0)
            declaredFields = std::stoul(line.substr(17));
        else if (line.rfind("NUMBER_OF_SETS ", 0) == 0)
            declaredSets = std::stoul(line.substr(15));
        else if (line == "BEGIN_DATA_FORMAT")
            inFormat = true;
        else if (line == "END_DATA_FORMAT")
            inFormat = false;
        else if (line == "BEGIN_DATA")
            inData = true;
        else if (line == "END_DATA")
            inData = false;
        else if (inFormat)
            format += line + " ";
        else if (inData) {
            ++records;
            // Values on the line: the quoted name counts as one.
            const size_t quote = line.find('"'), close = line.rfind('"');
            std::istringstream values(line.substr(0, quote) + "NAME" + line.substr(close + 1));
            size_t count = 0;
            for (std::string v; values >> v;)
                ++count;
            EXPECT_EQ(count, declaredFields) << line;
        }
    }
    std::istringstream fields(format);
    size_t fieldCount = 0;
    for (std::string f; fields >> f;)
        ++fieldCount;
    EXPECT_EQ(fieldCount, declaredFields);
    EXPECT_EQ(declaredFields, 2u + 6u + 36u);
    EXPECT_EQ(declaredSets, 24u);
    EXPECT_EQ(records, 24u);
    EXPECT_NE(
        format.find("SAMPLE_ID SAMPLE_NAME XYZ_X XYZ_Y XYZ_Z LAB_L LAB_A LAB_B SPECTRAL_380 SPECTRAL_390"),
        std::string::npos);
    EXPECT_NE(text.find("MEASUREMENT_SOURCE \"Illumination=D50 ObserverAngle=2\""), std::string::npos);

    std::string error;
    const auto chart = readCgats(text, &error);
    ASSERT_TRUE(chart) << error;
    EXPECT_EQ(chart->descriptor, "chart one");
    EXPECT_EQ(chart->illuminant, "D50");
    EXPECT_EQ(chart->observer, "2");
    ASSERT_EQ(chart->samples.size(), recorded.size());
    for (size_t i = 0; i < recorded.size(); ++i) {
        const Measurement& a = recorded[i];
        const Measurement& b = chart->samples[i];
        EXPECT_EQ(b.patchIndex, a.patchIndex);
        EXPECT_EQ(b.patchName, "patch '" + std::to_string(i + 1) + "', ünïcode"); // quotes cannot stay
        EXPECT_EQ(b.xyz, a.xyz);
        EXPECT_EQ(b.lab, a.lab);
        ASSERT_TRUE(b.spectrum);
        EXPECT_EQ(b.spectrum->start, 380);
        EXPECT_EQ(b.spectrum->step, 10);
        ASSERT_EQ(b.spectrum->values.size(), 36u);
        for (size_t k = 0; k < 36; ++k) // written in percent, so equal to the last rounding
            EXPECT_NEAR(b.spectrum->values[k], a.spectrum->values[k], 1e-15);
    }
}

TEST(Cgats, MalformedFilesAreRefusedWithTheirReason) {
    const std::string head = "CGATS.17\nNUMBER_OF_FIELDS 5\nBEGIN_DATA_FORMAT\nSAMPLE_ID SAMPLE_NAME LAB_L "
                             "LAB_A LAB_B\nEND_DATA_FORMAT\n";
    struct Case {
        const char* what;
        std::string text;
        const char* reason;
    } cases[] = {
        {"fields disagree",
         "CGATS.17\nNUMBER_OF_FIELDS 4\nBEGIN_DATA_FORMAT\nSAMPLE_ID LAB_L\nEND_DATA_FORMAT\n"
         "BEGIN_DATA\n1 2\nEND_DATA\n",
         "NUMBER_OF_FIELDS says 4"},
        {"sets disagree", head + "NUMBER_OF_SETS 2\nBEGIN_DATA\n1 \"a\" 50 0 0\nEND_DATA\n",
         "NUMBER_OF_SETS says 2"},
        {"short record", head + "BEGIN_DATA\n1 \"a\" 50 0\nEND_DATA\n", "a record of 4 values"},
        {"not a number", head + "BEGIN_DATA\n1 \"a\" fifty 0 0\nEND_DATA\n",
         "LAB_L \"fifty\" is not a number"},
        {"open quotation", head + "BEGIN_DATA\n1 \"a 50 0 0\nEND_DATA\n", "not closed"},
        {"data before format", "CGATS.17\nBEGIN_DATA\n1\nEND_DATA\n", "data before its format"},
        {"ends in the data", head + "BEGIN_DATA\n1 \"a\" 50 0 0\n", "ends inside its data"},
        {"no format", "CGATS.17\nORIGINATOR \"x\"\n", "no BEGIN_DATA_FORMAT"},
        {"fractional sample id", head + "BEGIN_DATA\n1.5 \"a\" 50 0 0\nEND_DATA\n",
         "SAMPLE_ID \"1.5\" is not an integer"},
        {"uneven wavelengths",
         "CGATS.17\nBEGIN_DATA_FORMAT\nSAMPLE_ID SPECTRAL_380 SPECTRAL_390 SPECTRAL_410\n"
         "END_DATA_FORMAT\nBEGIN_DATA\n1 2 3 4\nEND_DATA\n",
         "not evenly spaced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(readCgats(c.text, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // Other tools' files: any field order, comments, other spectral names, no counts.
    std::string error;
    const auto other = readCgats("CTI3 # a comment\nBEGIN_DATA_FORMAT\nSAMPLE_NAME nm390 nm380 SAMPLE_ID\n"
                                 "END_DATA_FORMAT\nBEGIN_DATA\n\"A1\" 20 10 7\nEND_DATA\n",
                                 &error);
    ASSERT_TRUE(other) << error;
    ASSERT_EQ(other->samples.size(), 1u);
    EXPECT_EQ(other->samples[0].patchIndex, 7);
    EXPECT_EQ(other->samples[0].spectrum->values, (std::vector<double>{0.1, 0.2}));
}

TEST(Compare, ThePatchesOfAChartAgainstItsReference) {
    const auto tables = tn::sim::ColorTables::load(TN_SIM_DATA_DIR);
    ASSERT_TRUE(tables) << tables.error().message;
    std::string error;
    // The reference: the chart's reflectances only. The measured: their colorimetry under D50 2°.
    std::vector<Measurement> reference, measured;
    int index = 0;
    for (const auto& patch : tables->patches()) {
        ++index;
        Measurement r;
        r.patchIndex = index;
        r.patchName = patch.name;
        r.spectrum =
            Spectrum{380, 730, 10, std::vector<double>(patch.reflectance.begin(), patch.reflectance.end())};
        reference.push_back(r);
        const auto lab =
            tn::sim::xyzToLab(tables->reflectanceToXYZ(patch.reflectance, tn::sim::Illuminant::D50,
                                                       tn::sim::Observer::TwoDegree),
                              tables->whitePoint(tn::sim::Illuminant::D50, tn::sim::Observer::TwoDegree));
        Measurement m = r;
        m.illuminant = "D50";
        m.observer = "2";
        m.lab = std::array<double, 3>{lab.L, lab.a, lab.b};
        measured.push_back(m);
    }
    auto same = compareMeasurements(measured, reference, &*tables, &error);
    ASSERT_TRUE(same) << error;
    EXPECT_EQ(same->patches.size(), 24u);
    EXPECT_LT(same->maximum, 0.005);

    // Shift patch 13 by 2 in L and patch 5 by 1 in b: they lead the worst list.
    (*measured[12].lab)[0] += 2;
    (*measured[4].lab)[2] += 1;
    auto shifted = compareMeasurements(measured, reference, &*tables, &error);
    ASSERT_TRUE(shifted);
    const auto worst = shifted->worst(3);
    EXPECT_EQ(worst[0].patchIndex, 13);
    EXPECT_EQ(worst[1].patchIndex, 5);
    EXPECT_GT(shifted->maximum, 1.0);
    EXPECT_GT(shifted->mean, same->mean);

    // A reference of other conditions with Lab of its own is recomputed from its spectrum.
    for (Measurement& r : reference) {
        r.lab = std::array<double, 3>{0, 0, 0};
        r.illuminant = "D65";
    }
    auto recomputed = compareMeasurements(measured, reference, &*tables, &error);
    ASSERT_TRUE(recomputed);
    EXPECT_NEAR(recomputed->maximum, shifted->maximum, 1e-9);
    EXPECT_FALSE(compareMeasurements(measured, {}, &*tables, &error));
}
