// SPDX-License-Identifier: MIT
// The measurement store: every measurement kept with its conditions, in SQLite or PostgreSQL.
//
// One schema and one set of queries serve both databases. A store is used by one thread; several
// processes (and machines, with PostgreSQL) may record into one database at once. Every failure is
// reported by the result, with a one-line reason in *error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tn::store {

struct Spectrum {
    double start = 0; // nm
    double end = 0;   // nm
    double step = 0;  // nm
    std::vector<double> values;

    bool operator==(const Spectrum&) const = default;
};

struct Measurement {
    int64_t id = 0;        // given by the store
    int64_t sessionId = 0; // the session it belongs to
    std::string taken;     // ISO 8601 UTC, "2026-12-25T03:50:00.123Z"
    std::string deviceName, devicePath, deviceSerial;
    std::string mode, illuminant, observer;
    std::optional<int> patchIndex;
    std::string patchName;
    int resultCode = 0;
    std::optional<Spectrum> spectrum;
    std::optional<std::array<double, 3>> xyz;
    std::optional<std::array<double, 3>> lab;
    std::optional<std::array<int, 3>> srgb;

    bool operator==(const Measurement&) const = default;
};

struct Session {
    int64_t id = 0;   // given by the store
    std::string uuid; // given by the store when empty; the same session on every machine
    std::string name;
    std::string kind; // "measure", "chart" or "import"
    std::string created;
    std::string host;
    std::string deviceName, devicePath, deviceSerial;
    std::string mode, illuminant, observer;
    int patchCount = 0; // how many patches a chart session measures

    bool operator==(const Session&) const = default;
};

struct MeasurementFilter {
    std::optional<int64_t> sessionId;
    std::string device; // a name or a path
    std::optional<int> patchIndex;
    std::string since; // ISO 8601, inclusive
    std::string until; // ISO 8601, exclusive
    size_t limit = 0;  // 0: all
};

class Database;

class MeasurementStore {
  public:
    // The schema version this program writes and reads.
    static constexpr int kSchemaVersion = 1;

    // "postgresql://..." or "postgres://..." (a libpq address) opens PostgreSQL; anything else is the
    // path of an SQLite file, made with its folder on first use (the folder 0700, the file 0600).
    // Opening brings the schema up to date; a database of a newer schema is refused.
    static std::unique_ptr<MeasurementStore> open(const std::string& location, std::string* error);
    // $XDG_DATA_HOME/tnd/measurements.sqlite, by default under ~/.local/share; empty without a home.
    static std::string defaultLocation();
    // The location with any password blanked, for messages.
    static std::string displayLocation(const std::string& location);

    ~MeasurementStore();

    std::optional<Session> createSession(Session session, std::string* error);
    // By number, by UUID, or by name (the latest session of that name).
    std::optional<Session> findSession(const std::string& key, std::string* error);
    std::optional<std::vector<Session>> sessions(std::string* error);

    // Each measurement is committed on its own before this returns, so a crash loses at most the one
    // being added.
    std::optional<int64_t> add(const Measurement& measurement, std::string* error);
    // All or none, in one transaction.
    bool addAll(std::span<const Measurement> measurements, std::string* error);
    // Oldest first.
    std::optional<std::vector<Measurement>> measurements(const MeasurementFilter& filter, std::string* error);

    int schemaVersion() const { return m_schemaVersion; }
    const char* backendName() const;

  private:
    explicit MeasurementStore(std::unique_ptr<Database> database);
    bool migrate(std::string* error);
    std::optional<int64_t> insert(const Measurement& measurement, std::string* error);

    std::unique_ptr<Database> m_database;
    int m_schemaVersion = 0;
};

// Text helpers shared with the CGATS files and the tools.
std::string currentTimeISO8601();
std::string formatNumber(double value); // the shortest text that reads back as the same double

} // namespace tn::store
