// SPDX-License-Identifier: MIT
// CGATS.17 writer and reader.
#include "tools/store/Cgats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

namespace tn::store {

namespace {

// Checked before each field is stored, so a format of exactly 2000 fields passes and the 2001st is
// an error.
constexpr size_t kMaximumFields = 2000;
// Bounds the records kept and also both declared counts, NUMBER_OF_FIELDS as well as
// NUMBER_OF_SETS, which keeps their cast to size_t in range.
constexpr size_t kMaximumSets = 1000000;

// A value inside quotation marks: no quotation mark, no line break, no control character.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    // Only the first 1000 bytes are written. tokenizeLines knows no escape for a quotation mark,
    // so one inside the text becomes an apostrophe: 5" matte is written as 5' matte. Line breaks
    // and other control bytes become spaces, since a quotation has to close on the line it opens
    // on.
    for (char c : text.substr(0, 1000)) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, compare
        // below 0x20 and turn into spaces, which would destroy UTF-8 text.
        const auto byte = static_cast<unsigned char>(c);
        out += c == '"' ? '\'' : (byte < 0x20 || byte == 0x7f ? ' ' : c);
    }
    return out + "\"";
}

// Emission and ambient-light spectra are radiometric; everything else (imported charts too) is a
// reflectance factor, written in percent.
bool isReflectance(const std::string& mode) {
    // The search is case-sensitive and matches anywhere in the mode; an empty mode counts as
    // reflectance.
    return mode.find("Emission") == std::string::npos && mode.find("Ambient") == std::string::npos;
}

// Start plus a multiple of a fractional step can miss a whole number by a rounding error. Within
// 1e-9 the name takes the integer, so 409.9999999999 gives "410"; 412.5 goes to formatNumber.
std::string wavelengthName(double nm) {
    const long rounded = std::lround(nm);
    if (std::fabs(nm - static_cast<double>(rounded)) < 1e-9)
        return std::to_string(rounded);
    return formatNumber(nm);
}

// Splits text into tokens: quoted strings (without their quotes) and runs of other non-blank
// characters. A '#' outside quotes starts a comment to the end of the line.
struct Token {
    std::string text;
    // Lets the reader tell a section keyword from a value that has the same text: a quoted
    // "END_DATA" is data.
    bool quoted = false;
};

// Gives one entry per input line, blank and comment lines included, so that index + 1 is the line
// number for messages. Even an empty text gives one empty line; an empty result therefore means
// failure, with *error set, and readCgats relies on that.
std::vector<std::vector<Token>> tokenizeLines(std::string_view text, std::string* error) {
    std::vector<std::vector<Token>> lines;
    std::vector<Token> line;
    size_t at = 0;
    size_t lineNumber = 1;
    // The bound includes text.size() so that the last line is stored even when no line break ends
    // it. "a\n" gives two lines, the second one empty.
    while (at <= text.size()) {
        if (at == text.size() || text[at] == '\n') {
            lines.push_back(std::move(line));
            // A moved-from vector has an unspecified content, so it is cleared before the next
            // line is collected in it.
            line.clear();
            ++lineNumber;
            if (at == text.size())
                break;
            ++at;
            continue;
        }
        const char c = text[at];
        // Treating the carriage return as a blank makes files with CRLF line ends read like those
        // with LF.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++at;
        } else if (c == '#') {
            while (at < text.size() && text[at] != '\n')
                ++at;
        } else if (c == '"') {
            const size_t close = text.find('"', at + 1);
            const size_t newline = text.find('\n', at + 1);
            // A quotation must close before the next line break; otherwise one stray mark would
            // swallow the following lines and shift every later token.
            if (close == std::string_view::npos || (newline != std::string_view::npos && newline < close)) {
                *error = "line " + std::to_string(lineNumber) + ": a quotation is not closed";
                return {};
            }
            line.push_back({std::string(text.substr(at + 1, close - at - 1)), true});
            at = close + 1;
        } else {
            size_t end = at;
            // A quotation mark ends the run, so ab"c d" gives two tokens, ab and c d. A '#' does
            // not end it: A#1 stays one token, and a comment starts only where a token could.
            while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\r' &&
                   text[end] != '\n' && text[end] != '"')
                ++end;
            line.push_back({std::string(text.substr(at, end - at)), false});
            at = end;
        }
    }
    return lines;
}

// Accepts a text only if the whole of it is one finite number: "12a", "1,5" and an empty text give
// none. std::from_chars ignores the locale, so the decimal sign is a point everywhere.
std::optional<double> number(const std::string& text) {
    double value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // std::from_chars takes a minus sign but no plus sign, so a leading plus is skipped here.
    if (begin != end && *begin == '+')
        ++begin;
    const auto result = std::from_chars(begin, end, value);
    // std::from_chars also parses "inf" and "nan", which is why finiteness is checked separately.
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The wavelength of a spectral field name, or none.
std::optional<double> spectralWavelength(const std::string& field) {
    // When the rest after a prefix is not a number, the next prefix gets its turn. SPECTRAL_NM400
    // fails the first one, and the second leaves 400. A name such as SPECTRAL_X matches SPECTRAL_
    // but leaves no number, so it is no spectral field.
    for (const char* prefix : {"SPECTRAL_NM_", "SPECTRAL_NM", "SPECTRAL_", "NM_", "nm"}) {
        const std::string p = prefix;
        if (field.size() > p.size() && field.compare(0, p.size(), p) == 0) {
            const auto value = number(field.substr(p.size()));
            if (value && *value > 0 && *value < 100000)
                return value;
        }
    }
    return std::nullopt;
}

// Takes apart the text that writeCgats builds, such as "Illumination=D50 ObserverAngle=2", in
// which each value ends at the next space. A key that is absent leaves its chart field as it was.
void readMeasurementSource(const std::string& text, CgatsChart& chart) {
    for (const char* key : {"Illumination=", "ObserverAngle="}) {
        const size_t at = text.find(key);
        if (at == std::string::npos)
            continue;
        const size_t start = at + strlen(key);
        // For the last value find returns npos; the count is then far too large, and substr cuts
        // it at the end of the text.
        const std::string value = text.substr(start, text.find(' ', start) - start);
        (key[0] == 'I' ? chart.illuminant : chart.observer) = value;
    }
}

} // namespace

// Each record must have as many values as the format has fields, so a group of columns is written
// only if every measurement can fill it. One measurement without Lab drops the XYZ and Lab columns
// for all; one without a spectrum, or with different bands, drops the spectral columns for all.
std::string writeCgats(const Session& session, const std::vector<Measurement>& measurements,
                       const std::string& originator) {
    // An empty list starts as false, otherwise the loop would leave both flags true with nothing
    // to back them.
    bool allColorimetry = !measurements.empty();
    bool allSpectra = !measurements.empty();
    // Points into the caller's measurements at the first spectrum found, which sets the bands that
    // the others must match exactly.
    const Spectrum* shape = nullptr;
    for (const Measurement& m : measurements) {
        allColorimetry = allColorimetry && m.xyz && m.lab;
        if (!m.spectrum || m.spectrum->values.empty()) {
            allSpectra = false;
            continue;
        }
        if (!shape)
            shape = &*m.spectrum;
        allSpectra = allSpectra && m.spectrum->start == shape->start && m.spectrum->step == shape->step &&
                     m.spectrum->values.size() == shape->values.size();
    }
    std::vector<std::string> fields = {"SAMPLE_ID", "SAMPLE_NAME"};
    if (allColorimetry)
        fields.insert(fields.end(), {"XYZ_X", "XYZ_Y", "XYZ_Z", "LAB_L", "LAB_A", "LAB_B"});
    // The factor between stored and written values: a stored 0.5 is written as 50 for a
    // reflectance. It goes into the file as SPECTRAL_NORM, by which readCgats divides again.
    const double norm = isReflectance(session.mode) ? 100.0 : 1.0;
    if (allSpectra && shape) {
        for (size_t i = 0; i < shape->values.size(); ++i)
            fields.push_back("SPECTRAL_" +
                             wavelengthName(shape->start + shape->step * static_cast<double>(i)));
    }

    std::string out = "CGATS.17\n";
    out += "ORIGINATOR " + quoted(originator) + "\n";
    out += "DESCRIPTOR " + quoted(session.name) + "\n";
    out += "CREATED " + quoted(session.created) + "\n";
    if (!session.deviceName.empty())
        out += "INSTRUMENTATION " + quoted(session.deviceName) + "\n";
    if (!session.illuminant.empty() || !session.observer.empty())
        out += "MEASUREMENT_SOURCE " +
               quoted("Illumination=" + session.illuminant + " ObserverAngle=" + session.observer) + "\n";
    if (allSpectra && shape) {
        out +=
            "KEYWORD \"SPECTRAL_BANDS\"\nSPECTRAL_BANDS \"" + std::to_string(shape->values.size()) + "\"\n";
        // The end is the last band itself: 36 values from 380 in steps of 10 end at 380 + 10 * 35
        // = 730.
        out += "KEYWORD \"SPECTRAL_START_NM\"\nSPECTRAL_START_NM \"" + formatNumber(shape->start) + "\"\n";
        out += "KEYWORD \"SPECTRAL_END_NM\"\nSPECTRAL_END_NM \"" +
               formatNumber(shape->start + shape->step * static_cast<double>(shape->values.size() - 1)) +
               "\"\n";
        out += "KEYWORD \"SPECTRAL_NORM\"\nSPECTRAL_NORM \"" + formatNumber(norm) + "\"\n";
    }
    // Counted from the list that is written next, so the number agrees with the format; readCgats
    // rejects a file where they differ.
    out += "NUMBER_OF_FIELDS " + std::to_string(fields.size()) + "\nBEGIN_DATA_FORMAT\n";
    for (size_t i = 0; i < fields.size(); ++i)
        out += (i ? " " : "") + fields[i];
    out += "\nEND_DATA_FORMAT\nNUMBER_OF_SETS " + std::to_string(measurements.size()) + "\nBEGIN_DATA\n";
    size_t ordinal = 0;
    for (const Measurement& m : measurements) {
        // Advances for measurements with an index of their own too, so the third measurement
        // without an index gets 3, whatever the first two carry.
        ++ordinal;
        out += std::to_string(m.patchIndex ? *m.patchIndex : static_cast<int>(ordinal)) + " " +
               quoted(m.patchName);
        // The values must follow the order in which the field names were added above: id, name,
        // XYZ, Lab, then the bands.
        if (allColorimetry) {
            for (double v : *m.xyz)
                out += " " + formatNumber(v);
            for (double v : *m.lab)
                out += " " + formatNumber(v);
        }
        if (allSpectra && shape) {
            for (double v : m.spectrum->values)
                out += " " + formatNumber(v * norm);
        }
        out += "\n";
    }
    out += "END_DATA\n";
    return out;
}

// Works in two passes: the lines are first sorted into keywords, field names and raw records, and
// only then are records converted to numbers, since SPECTRAL_NORM and the column positions must be
// known by then. A failure returns none with *error set; no partial chart is returned.
std::optional<CgatsChart> readCgats(std::string_view text, std::string* error) {
    const auto lines = tokenizeLines(text, error);
    if (lines.empty())
        return std::nullopt;
    CgatsChart chart;
    std::map<std::string, std::string> keywords;
    std::vector<std::string> fields;
    std::optional<size_t> declaredFields, declaredSets;
    std::vector<std::vector<Token>> records;
    // The path is Header, Format, back to Header, Data, Done. Keywords are thus accepted both
    // before and after the format.
    enum class Section { Header, Format, Data, Done } section = Section::Header;
    bool sawIdentifier = false;
    for (size_t n = 0; n < lines.size(); ++n) {
        const auto& line = lines[n];
        if (line.empty())
            continue;
        const std::string where = "line " + std::to_string(n + 1) + ": ";
        const std::string& first = line[0].text;
        if (section == Section::Format) {
            // The field names may spread over several lines, unlike a record, which is exactly one
            // line. Whatever follows END_DATA_FORMAT on its line is ignored.
            for (const Token& t : line) {
                if (t.text == "END_DATA_FORMAT" && !t.quoted) {
                    section = Section::Header;
                    break;
                }
                if (fields.size() >= kMaximumFields) {
                    *error = where + "too many fields";
                    return std::nullopt;
                }
                fields.push_back(t.text);
            }
            continue;
        }
        if (section == Section::Data) {
            if (first == "END_DATA" && !line[0].quoted) {
                section = Section::Done;
                continue;
            }
            // This check is what allows the conversion below to index a record by field position
            // without testing its length.
            if (line.size() != fields.size()) {
                *error = where + "a record of " + std::to_string(line.size()) +
                         " values where the format has " + std::to_string(fields.size()) + " fields";
                return std::nullopt;
            }
            if (records.size() >= kMaximumSets) {
                *error = where + "too many records";
                return std::nullopt;
            }
            records.push_back(line);
            continue;
        }
        if (section == Section::Done)
            break; // a second table is not read
        if (!sawIdentifier) {
            sawIdentifier = true; // "CGATS.17", "CTI3", ...: the file's kind
            // A first line of one word is skipped as the identifier; one with more words is
            // already a header line and is read as such.
            if (line.size() == 1)
                continue;
        }
        if (first == "BEGIN_DATA_FORMAT") {
            section = Section::Format;
            continue;
        }
        if (first == "BEGIN_DATA") {
            if (fields.empty()) {
                *error = where + "data before its format";
                return std::nullopt;
            }
            section = Section::Data;
            continue;
        }
        // Only the second token counts as the value. A keyword without one gets an empty text, and
        // a repeated keyword keeps its last value.
        const std::string value = line.size() > 1 ? line[1].text : "";
        if (first == "NUMBER_OF_FIELDS" || first == "NUMBER_OF_SETS") {
            const auto count = number(value);
            // A missing value fails here as well, because number gives none for an empty text.
            if (!count || *count < 0 || *count != std::floor(*count) || *count > kMaximumSets) {
                *error = where + first + " is not a count";
                return std::nullopt;
            }
            (first == "NUMBER_OF_FIELDS" ? declaredFields : declaredSets) = static_cast<size_t>(*count);
            continue;
        }
        keywords[first] = value;
    }
    // Reaching the end in either section means that its closing keyword never came, as in a file
    // that was cut short.
    if (section == Section::Format || section == Section::Data) {
        *error = std::string("the file ends inside its ") + (section == Section::Format ? "format" : "data");
        return std::nullopt;
    }
    if (fields.empty()) {
        *error = "the file has no BEGIN_DATA_FORMAT";
        return std::nullopt;
    }
    // The declared counts are optional, but one that is given must match what was read.
    if (declaredFields && *declaredFields != fields.size()) {
        *error = "NUMBER_OF_FIELDS says " + std::to_string(*declaredFields) + " but the format has " +
                 std::to_string(fields.size());
        return std::nullopt;
    }
    if (declaredSets && *declaredSets != records.size()) {
        *error = "NUMBER_OF_SETS says " + std::to_string(*declaredSets) + " but the data has " +
                 std::to_string(records.size()) + " records";
        return std::nullopt;
    }
    // operator[] gives an empty text for a keyword that the file lacks, so these chart fields are
    // simply left empty.
    chart.originator = keywords["ORIGINATOR"];
    chart.descriptor = keywords["DESCRIPTOR"];
    chart.created = keywords["CREATED"];
    chart.instrumentation = keywords["INSTRUMENTATION"];
    readMeasurementSource(keywords["MEASUREMENT_SOURCE"], chart);
    // Without a usable SPECTRAL_NORM the values are taken as percent. Requiring it to be above 0
    // also keeps the division below valid.
    double norm = 100.0;
    if (auto given = number(keywords["SPECTRAL_NORM"]); given && *given > 0)
        norm = *given;

    // Where each known field stands.
    std::optional<size_t> id, name, xyz[3], lab[3];
    // Pairs of wavelength and column. Sorting them lets a file list its bands in any order, while
    // each value is still found in its own column.
    std::vector<std::pair<double, size_t>> spectral;
    const char* xyzNames[] = {"XYZ_X", "XYZ_Y", "XYZ_Z"};
    const char* labNames[] = {"LAB_L", "LAB_A", "LAB_B"};
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string& f = fields[i];
        if (f == "SAMPLE_ID")
            id = i;
        else if (f == "SAMPLE_NAME")
            name = i;
        for (int k = 0; k < 3; ++k) {
            if (f == xyzNames[k])
                xyz[k] = i;
            if (f == labNames[k])
                lab[k] = i;
        }
        if (auto nm = spectralWavelength(f))
            spectral.emplace_back(*nm, i);
    }
    std::sort(spectral.begin(), spectral.end());
    double step = 0;
    if (spectral.size() >= 2) {
        // The first gap sets the step and every later one must equal it within 1e-6: 380, 390, 400
        // gives 10, while 380, 390, 410 is an error. A single band leaves the step at 0.
        step = spectral[1].first - spectral[0].first;
        for (size_t i = 2; i < spectral.size(); ++i) {
            if (std::fabs(spectral[i].first - spectral[i - 1].first - step) > 1e-6) {
                *error = "the spectral fields are not evenly spaced";
                return std::nullopt;
            }
        }
    }
    // A triple counts only when all three columns are present; with XYZ_Z missing, XYZ_X and XYZ_Y
    // are ignored and their text is not checked.
    const bool hasXYZ = xyz[0] && xyz[1] && xyz[2];
    const bool hasLab = lab[0] && lab[1] && lab[2];
    for (size_t r = 0; r < records.size(); ++r) {
        const auto& record = records[r];
        // Fills in *error itself, so its callers only have to return when they get none.
        const auto value = [&](size_t field) -> std::optional<double> {
            auto parsed = number(record[field].text);
            if (!parsed)
                *error = "record " + std::to_string(r + 1) + ": " + fields[field] + " \"" +
                         record[field].text.substr(0, 40) + "\" is not a number";
            return parsed;
        };
        Measurement m;
        if (id) {
            const auto index = number(record[*id].text);
            // "3.0" passes as 3, while "3.5" and "A1" do not. The limit of 1e9 keeps the cast
            // below within a 32-bit int.
            if (!index || *index != std::floor(*index) || std::fabs(*index) > 1e9) {
                *error = "record " + std::to_string(r + 1) + ": SAMPLE_ID \"" +
                         record[*id].text.substr(0, 40) + "\" is not an integer";
                return std::nullopt;
            }
            m.patchIndex = static_cast<int>(*index);
        } else {
            // Without a SAMPLE_ID column the samples are numbered from 1 in file order.
            m.patchIndex = static_cast<int>(r + 1);
        }
        if (name)
            m.patchName = record[*name].text;
        if (hasXYZ) {
            std::array<double, 3> v{};
            for (int k = 0; k < 3; ++k) {
                const auto x = value(*xyz[k]);
                if (!x)
                    return std::nullopt;
                v[static_cast<size_t>(k)] = *x;
            }
            m.xyz = v;
        }
        if (hasLab) {
            std::array<double, 3> v{};
            for (int k = 0; k < 3; ++k) {
                const auto x = value(*lab[k]);
                if (!x)
                    return std::nullopt;
                v[static_cast<size_t>(k)] = *x;
            }
            m.lab = v;
        }
        if (!spectral.empty()) {
            Spectrum s;
            s.start = spectral.front().first;
            s.end = spectral.back().first;
            s.step = step;
            // Runs in ascending wavelength, so value i belongs to start + i * step.
            for (const auto& [nm, field] : spectral) {
                const auto x = value(field);
                if (!x)
                    return std::nullopt;
                s.values.push_back(*x / norm);
            }
            m.spectrum = std::move(s);
        }
        // The file states these once for the whole table, so every sample gets the same copy.
        m.illuminant = chart.illuminant;
        m.observer = chart.observer;
        m.deviceName = chart.instrumentation;
        chart.samples.push_back(std::move(m));
    }
    return chart;
}

} // namespace tn::store
