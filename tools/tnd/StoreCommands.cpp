// SPDX-License-Identifier: MIT
// tnd history, export, import and compare.
#include "tools/tnd/StoreCommands.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include "tools/store/Cgats.h"
#include "tools/store/Compare.h"
#include "tools/tnd/Client.h"
#include "tools/tnd/Conditions.h"

namespace tnd {

namespace {

using tn::store::Measurement;
using tn::store::MeasurementStore;
using tn::store::Session;

// Carries out the commands that read and write the measurement store, and finds that store. The
// parser fills s_store, the one set of option values they share, and main then calls the chosen
// run function through the offline map. The run functions open the store with openConfiguredStore,
// turn what the user typed into sessions with requireSession, and print their results or throw
// Failure with a message and an exit code. The functions at the end lend the same JSON and CSV
// forms to other callers.
struct StoreOptions {
    std::string database;
    std::string device, session, since, until, file, name, reference;
    int patch = 0;
    size_t limit = 0;
    bool sessions = false;
    bool json = false;
    bool csv = false;
    // Negative means that no tolerance was given. The option refuses negative numbers, so 0 stays
    // usable and asks for no difference at all.
    double tolerance = -1;
};
// Several options write to the same field, such as session for history, export and compare. That
// works because main lets exactly one subcommand run.
StoreOptions s_store;

// 67108864 bytes; runImport reads one byte more to tell a file at the limit from one beyond it.
constexpr size_t kMaximumImportBytes = 64 << 20;

// TnMeasurementDatabase from the configuration file (/etc/tndd.plist or TND_CONFIG).
std::string configuredDatabase() {
    // The environment variable wins over the file, and an empty one counts as unset.
    if (const char* value = getenv("TnMeasurementDatabase"); value && *value)
        return value;
    const char* path = getenv("TND_CONFIG");
    std::ifstream in(path && *path ? path : "/etc/tndd.plist", std::ios::binary);
    std::string bytes;
    if (in) {
        // One byte more than the 40960 accepted: a file of 50000 bytes yields 40961 here and is
        // refused below, while one of exactly 40960 passes.
        bytes.resize(40961);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<size_t>(in.gcount()));
    }
    // A missing, empty or oversized file gives an empty result, and openConfiguredStore then falls
    // back to the default location.
    if (bytes.empty() || bytes.size() > 40960)
        return {};
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    std::string result;
    if (root && plist_get_node_type(root) == PLIST_DICT) {
        plist_t node = plist_dict_get_item(root, "TnMeasurementDatabase");
        // The node belongs to root and goes with it; only the text copied out of it has to be
        // freed separately.
        if (node && plist_get_node_type(node) == PLIST_STRING) {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            result = text ? text : "";
            free(text);
        }
    }
    plist_free(root);
    return result;
}

// Finds the session a user named by number, UUID or name. A key that finds none ends the command
// with the store's own message, so callers can use the result unchecked.
Session requireSession(MeasurementStore& store, const std::string& key) {
    std::string error;
    auto session = store.findSession(key, &error);
    if (!session)
        throw Failure{kExitFailure, error};
    return *session;
}

// Filters by the resolved id alone, so the options that narrow a history do not narrow an export
// or a comparison.
std::vector<Measurement> sessionMeasurements(MeasurementStore& store, const Session& session) {
    tn::store::MeasurementFilter filter;
    filter.sessionId = session.id;
    std::string error;
    auto found = store.measurements(filter, &error);
    if (!found)
        throw Failure{kExitFailure,
                      "cannot read the measurements of session " + std::to_string(session.id) + ": " + error};
    return *found;
}

// Text that a terminal shows as it stands: control characters escaped.
std::string printable(const std::string& text) {
    std::string out;
    // Unsigned, so the bytes of UTF-8 letters (0x80 and up) do not turn negative and fall under
    // the 0x20 test; they pass through unchanged. An escape byte becomes the four characters \x1b.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Quotes a field only when a comma, quote or line break would split it: a"b,c becomes "a""b,c",
// and plain text stays as it is.
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string fixed(double value, int decimals) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// The one place that names the keys of a session; other callers reach it through sessionAsJson, so
// renaming a key changes what all of them write.
nlohmann::json sessionJson(const Session& s) {
    return {{"id", s.id},
            {"uuid", s.uuid},
            {"name", s.name},
            {"kind", s.kind},
            {"created", s.created},
            {"host", s.host},
            {"device", {{"name", s.deviceName}, {"path", s.devicePath}, {"serial", s.deviceSerial}}},
            {"mode", s.mode},
            {"illuminant", s.illuminant},
            {"observer", s.observer},
            {"patchCount", s.patchCount}};
}

// A missing patch number is written as null, but a missing spectrum, XYZ, Lab or sRGB leaves its
// key out, so a reader has to test for the key itself.
nlohmann::json measurementJson(const Measurement& m) {
    nlohmann::json j = {
        {"id", m.id},
        {"session", m.sessionId},
        {"time", m.taken},
        {"device", {{"name", m.deviceName}, {"path", m.devicePath}, {"serial", m.deviceSerial}}},
        {"mode", m.mode},
        {"illuminant", m.illuminant},
        {"observer", m.observer},
        {"patch", m.patchIndex ? nlohmann::json(*m.patchIndex) : nlohmann::json()},
        {"patchName", m.patchName},
        {"code", m.resultCode}};
    if (m.spectrum)
        j["spectrum"] = {{"startNm", m.spectrum->start},
                         {"endNm", m.spectrum->end},
                         {"stepNm", m.spectrum->step},
                         {"values", m.spectrum->values}};
    if (m.xyz)
        j["XYZ"] = {{"X", (*m.xyz)[0]}, {"Y", (*m.xyz)[1]}, {"Z", (*m.xyz)[2]}};
    if (m.lab)
        j["Lab"] = {{"L", (*m.lab)[0]}, {"a", (*m.lab)[1]}, {"b", (*m.lab)[2]}};
    if (m.srgb)
        j["sRGB"] = *m.srgb;
    return j;
}

// Each row has the 21 columns of the header, whatever the measurement holds: an absent XYZ, Lab or
// sRGB gives three empty fields instead of shifting the ones after it. A new column has to be
// added at the same place in the header and in the row.
void writeCsv(std::ostream& out, const std::vector<Measurement>& found) {
    out << "id,session,time,device_name,device_path,device_serial,mode,illuminant,observer,patch,"
           "patch_name,code,X,Y,Z,L,a,b,sRGB_R,sRGB_G,sRGB_B\n";
    for (const Measurement& m : found) {
        out << m.id << "," << m.sessionId << "," << m.taken << "," << csvField(m.deviceName) << ","
            << csvField(m.devicePath) << "," << csvField(m.deviceSerial) << "," << csvField(m.mode) << ","
            << m.illuminant << "," << m.observer << "," << (m.patchIndex ? std::to_string(*m.patchIndex) : "")
            << "," << csvField(m.patchName) << "," << m.resultCode;
        for (int k = 0; k < 3; ++k)
            out << "," << (m.xyz ? tn::store::formatNumber((*m.xyz)[k]) : "");
        for (int k = 0; k < 3; ++k)
            out << "," << (m.lab ? tn::store::formatNumber((*m.lab)[k]) : "");
        for (int k = 0; k < 3; ++k)
            out << "," << (m.srgb ? std::to_string((*m.srgb)[k]) : "");
        out << "\n";
    }
}

// Lists the sessions or the measurements, as JSON, CSV or a table. With --sessions the whole list
// is printed and the measurement filters are not applied. An empty result is no failure: JSON
// gives [], CSV and the table give their header alone.
int runHistory() {
    auto store = openConfiguredStore();
    std::string error;
    if (s_store.sessions) {
        auto all = store->sessions(&error);
        if (!all)
            throw Failure{kExitFailure, "cannot read the sessions: " + error};
        if (s_store.json) {
            nlohmann::json list = nlohmann::json::array();
            for (const Session& s : *all)
                list.push_back(sessionJson(s));
            std::cout << list.dump() << "\n";
            return kExitSuccess;
        }
        if (s_store.csv)
            std::cout << "id,uuid,name,kind,created,host,device_name,device_path,mode,illuminant,observer,"
                         "patches\n";
        else
            printf("%-6s %-24s %-8s %-20s %s\n", "ID", "CREATED", "KIND", "DEVICE", "NAME");
        for (const Session& s : *all) {
            if (s_store.csv)
                std::cout << s.id << "," << s.uuid << "," << csvField(s.name) << "," << s.kind << ","
                          << s.created << "," << csvField(s.host) << "," << csvField(s.deviceName) << ","
                          << csvField(s.devicePath) << "," << csvField(s.mode) << "," << s.illuminant << ","
                          << s.observer << "," << s.patchCount << "\n";
            else
                printf("%-6lld %-24s %-8s %-20s %s\n", static_cast<long long>(s.id), s.created.c_str(),
                       s.kind.c_str(), printable(s.devicePath).c_str(), printable(s.name).c_str());
        }
        return kExitSuccess;
    }
    tn::store::MeasurementFilter filter;
    // The filter wants an id, so a name or UUID is resolved first; an unknown session then fails
    // instead of giving an empty list.
    if (!s_store.session.empty())
        filter.sessionId = requireSession(*store, s_store.session).id;
    filter.device = s_store.device;
    if (s_store.patch > 0)
        filter.patchIndex = s_store.patch;
    filter.since = s_store.since;
    filter.until = s_store.until;
    filter.limit = s_store.limit;
    auto found = store->measurements(filter, &error);
    if (!found)
        throw Failure{kExitFailure, "cannot read the measurements: " + error};
    if (s_store.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const Measurement& m : *found)
            list.push_back(measurementJson(m));
        std::cout << list.dump() << "\n";
        return kExitSuccess;
    }
    if (s_store.csv) {
        writeCsv(std::cout, *found);
        return kExitSuccess;
    }
    printf("%-7s %-6s %-24s %-16s %5s %-16s %5s  %s\n", "ID", "SESS", "TIME", "DEVICE", "PATCH", "NAME",
           "CODE", "L* a* b*");
    for (const Measurement& m : *found) {
        const std::string lab =
            m.lab ? fixed((*m.lab)[0], 2) + " " + fixed((*m.lab)[1], 2) + " " + fixed((*m.lab)[2], 2) : "-";
        // The temporary strings behind the c_str() calls last to the end of the full expression,
        // so they are still there while printf reads them.
        printf("%-7lld %-6lld %-24s %-16s %5s %-16s %5d  %s\n", static_cast<long long>(m.id),
               static_cast<long long>(m.sessionId), m.taken.c_str(), printable(m.devicePath).c_str(),
               m.patchIndex ? std::to_string(*m.patchIndex).c_str() : "-",
               printable(m.patchName).substr(0, 16).c_str(), m.resultCode, lab.c_str());
    }
    return kExitSuccess;
}

// Writes a session as CGATS, to standard output or to a file. The text is complete before the file
// is opened, because opening empties an existing file; an unknown or unreadable session thus
// leaves it untouched.
int runExport() {
    auto store = openConfiguredStore();
    const Session session = requireSession(*store, s_store.session);
    std::vector<Measurement> successful;
    for (Measurement& m : sessionMeasurements(*store, session)) {
        // Failed measurements, those with a nonzero result code, stay out of the chart. The vector
        // walked here is a temporary, so its elements can be moved from.
        if (m.resultCode == 0)
            successful.push_back(std::move(m));
    }
    const std::string text =
        tn::store::writeCgats(session, successful, std::string("tnd ") + TN_VERSION_STRING);
    if (s_store.file == "-") {
        std::cout << text;
        return kExitSuccess;
    }
    // A new file or one of ours; never through a link another user planted.
    const int fd = open(s_store.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool good = fd >= 0;
    // write may take only part of the text, so each round starts where the last one ended: after
    // 4096 of 10000 bytes it offers the remaining 5904. Zero or an error stops the loop.
    for (size_t done = 0; good && done < text.size();) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        good = wrote > 0;
        done += good ? static_cast<size_t>(wrote) : 0;
    }
    // Some write errors surface only on close, so its result counts too; a failed open leaves
    // nothing to close.
    if (fd >= 0 && close(fd) != 0)
        good = false;
    if (!good)
        throw Failure{kExitFailure, "cannot write " + s_store.file + ": " + strerror(errno)};
    fprintf(stderr, "tnd: wrote %zu measurements of session %lld to %s\n", successful.size(),
            static_cast<long long>(session.id), s_store.file.c_str());
    return kExitSuccess;
}

// Records a chart as a new session. The file is read and parsed before the store is opened, so an
// unreadable chart leaves no empty session behind. The session is created before its samples are
// added, since they need the id the store gives it.
int runImport() {
    std::string text;
    {
        std::ifstream in(s_store.file, std::ios::binary);
        if (!in)
            throw Failure{kExitFailure, "cannot read " + s_store.file + ": " + strerror(errno)};
        text.resize(kMaximumImportBytes + 1);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<size_t>(in.gcount()));
        if (text.size() > kMaximumImportBytes)
            throw Failure{kExitFailure, s_store.file + " is larger than 64 MiB: not a chart"};
    }
    std::string error;
    const auto chart = tn::store::readCgats(text, &error);
    if (!chart)
        throw Failure{kExitFailure, s_store.file + " is not a CGATS file tnd can read: " + error};
    auto store = openConfiguredStore();
    Session session;
    // Takes the first that is not empty: --name, the chart's descriptor, the path as given.
    session.name = !s_store.name.empty()        ? s_store.name
                   : !chart->descriptor.empty() ? chart->descriptor
                                                : s_store.file;
    session.kind = "import";
    session.deviceName = chart->instrumentation;
    session.illuminant = chart->illuminant;
    session.observer = chart->observer;
    session.patchCount = static_cast<int>(chart->samples.size());
    auto created = store->createSession(session, &error);
    if (!created)
        throw Failure{kExitFailure, "cannot record the chart: " + error};
    // A copy, because chart is const and each sample needs the new session's id. All of them get
    // the same time, that of the import.
    std::vector<Measurement> samples = chart->samples;
    const std::string now = tn::store::currentTimeISO8601();
    for (Measurement& m : samples) {
        m.sessionId = created->id;
        m.taken = now;
    }
    if (!store->addAll(samples, &error))
        throw Failure{kExitFailure, "cannot record the chart: " + error};
    // Only the new id goes to standard output, so a script can capture it and pass it to tnd
    // compare; the sentence for people goes to standard error.
    printf("%lld\n", static_cast<long long>(created->id));
    fprintf(stderr, "tnd: imported %zu patches as session %lld \"%s\"\n", samples.size(),
            static_cast<long long>(created->id), printable(session.name).c_str());
    return kExitSuccess;
}

// Measures the first session's patches against the second's, so the order of the two arguments
// matters. The exit code tells whether the largest difference stays within the tolerance, for JSON
// and table alike.
int runCompare() {
    auto store = openConfiguredStore();
    const Session session = requireSession(*store, s_store.session);
    const Session reference = requireSession(*store, s_store.reference);
    std::string error;
    auto comparison =
        tn::store::compareMeasurements(sessionMeasurements(*store, session),
                                       sessionMeasurements(*store, reference), referenceTables(), &error);
    if (!comparison)
        throw Failure{kExitFailure, "cannot compare session " + std::to_string(session.id) + " with " +
                                        std::to_string(reference.id) + ": " + error};
    // The limit itself still passes: with --tolerance 2, a maximum of 2.00 is within and 2.01 is
    // not. The largest patch decides, not the mean.
    const bool within = s_store.tolerance < 0 || comparison->maximum <= s_store.tolerance;
    if (s_store.json) {
        const nlohmann::json patches = comparisonPatchesAsJson(*comparison);
        nlohmann::json out = {{"session", session.id},
                              {"reference", reference.id},
                              {"patches", patches},
                              {"meanDeltaE2000", comparison->mean},
                              {"maxDeltaE2000", comparison->maximum},
                              {"missing", comparison->missing}};
        // Both keys appear only when a tolerance was given, so their absence means that nothing
        // was judged.
        if (s_store.tolerance >= 0) {
            out["tolerance"] = s_store.tolerance;
            out["withinTolerance"] = within;
        }
        std::cout << out.dump() << "\n";
    } else {
        printf("%5s  %-20s %8s\n", "PATCH", "NAME", "ΔE2000");
        for (const auto& d : comparison->patches)
            printf("%5d  %-20s %8.2f%s\n", d.patchIndex, printable(d.patchName).substr(0, 20).c_str(),
                   d.deltaE2000,
                   s_store.tolerance >= 0 && d.deltaE2000 > s_store.tolerance ? "  above tolerance" : "");
        printf("mean %.2f, max %.2f over %zu patches\n", comparison->mean, comparison->maximum,
               comparison->patches.size());
        std::string worst;
        for (const auto& d : comparison->worst(3))
            worst += (worst.empty() ? "" : ", ") + std::to_string(d.patchIndex) + " (" +
                     fixed(d.deltaE2000, 2) + ")";
        printf("worst: %s\n", worst.c_str());
        if (!comparison->missing.empty())
            printf("not in the reference: %zu patches\n", comparison->missing.size());
    }
    // Comes after the output, so the results are printed in this case too; the message goes to
    // standard error and leaves the JSON on standard output parseable.
    if (!within) {
        fprintf(stderr, "tnd: max ΔE2000 %.2f is above the tolerance %.2f\n", comparison->maximum,
                s_store.tolerance);
        return kExitOutOfTolerance;
    }
    return kExitSuccess;
}

} // namespace

void addDatabaseOption(CLI::App& app) {
    app.add_option(
        "--db", s_store.database,
        "measurement store: an SQLite file or a postgresql:// address (default: TnMeasurementDatabase, "
        "else ~/.local/share/tnd/measurements.sqlite)");
}

// Tries --db, then configuredDatabase, then the store's default, and takes the first that is not
// empty. A location that is set but cannot be opened is an error: going on to the next one would
// record into another store unnoticed.
std::unique_ptr<MeasurementStore> openConfiguredStore() {
    std::string location = s_store.database;
    if (location.empty())
        location = configuredDatabase();
    if (location.empty())
        location = MeasurementStore::defaultLocation();
    std::string error;
    auto store = MeasurementStore::open(location, &error);
    if (!store)
        throw Failure{kExitFailure, "cannot open the measurement store " +
                                        MeasurementStore::displayLocation(location) + ": " + error};
    return store;
}

// Registers each command with its run function. Entries in offline are called without a Client,
// and only after parsing, because the run functions read the values that the options write into
// s_store.
void addStoreCommands(CLI::App& app, std::map<CLI::App*, std::function<int()>>& offline) {
    auto* history = app.add_subcommand("history", "list recorded measurements (or sessions) from the store");
    history->add_option("--device,-d", s_store.device, "only this device (path or name)");
    history->add_option("--session,-s", s_store.session, "only this session (number, UUID or name)");
    history->add_option("--patch", s_store.patch, "only this patch number")->check(CLI::PositiveNumber);
    history->add_option("--since", s_store.since, "only from this time on (ISO 8601, UTC)");
    history->add_option("--until", s_store.until, "only before this time (ISO 8601, UTC)");
    history->add_option("--limit", s_store.limit, "at most this many");
    history->add_flag("--sessions", s_store.sessions, "list the sessions instead");
    auto* json = history->add_flag("--json", s_store.json, "one JSON array");
    history->add_flag("--csv", s_store.csv, "comma-separated values with a header line")->excludes(json);
    offline[history] = runHistory;

    auto* exporter = app.add_subcommand("export", "write a session's measurements as a CGATS.17 file");
    exporter->add_option("session", s_store.session, "session (number, UUID or name)")->required();
    exporter->add_option("--cgats", s_store.file, "file to write (- for standard output)")->required();
    offline[exporter] = runExport;

    auto* importer = app.add_subcommand("import", "record a CGATS file (a reference chart) as a session");
    importer->add_option("file", s_store.file, "CGATS file")->required();
    importer->add_option("--name", s_store.name, "session name (default: the file's DESCRIPTOR)");
    offline[importer] = runImport;

    auto* compare =
        app.add_subcommand("compare", "CIEDE2000 of a session's patches against a reference session");
    compare->add_option("session", s_store.session, "measured session")->required();
    compare->add_option("reference", s_store.reference, "reference session (e.g. one made by tnd import)")
        ->required();
    compare->add_option("--tolerance", s_store.tolerance, "exit 7 when a patch's ΔE2000 is above this")
        ->check(CLI::NonNegativeNumber);
    compare->add_flag("--json", s_store.json, "one JSON object");
    offline[compare] = runCompare;
}

nlohmann::json sessionAsJson(const Session& session) {
    return sessionJson(session);
}
// Keeps the comparison's own order of patches and writes the difference unrounded, where the table
// of tnd compare shows two decimals.
nlohmann::json comparisonPatchesAsJson(const tn::store::Comparison& comparison) {
    nlohmann::json patches = nlohmann::json::array();
    for (const auto& d : comparison.patches)
        patches.push_back({{"patch", d.patchIndex},
                           {"name", d.patchName},
                           {"measuredLab", d.measured},
                           {"referenceLab", d.reference},
                           {"deltaE2000", d.deltaE2000}});
    return patches;
}

nlohmann::json measurementAsJson(const Measurement& measurement) {
    return measurementJson(measurement);
}
void writeMeasurementsCsv(std::ostream& out, const std::vector<Measurement>& measurements) {
    writeCsv(out, measurements);
}

} // namespace tnd
