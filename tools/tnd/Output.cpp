// SPDX-License-Identifier: MIT
// Formatting of devices, measurements, spectra and arbitrary library objects for people and scripts.
#include "tools/tnd/Output.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <langinfo.h>
#include <optional>
#include <regex>
#include <sys/ioctl.h>
#include <unistd.h>
#include <variant>

#include "Shared/TnCast.h"
#include "Shared/TnLogFiles.h"
#include "tools/tnd/Client.h"

namespace tnd {

namespace {

// A null reference is answered with false before its type is asked for, so callers can pass the
// result of an attribute lookup directly.
bool isA(TnTypeRef object, TnTypeID type) {
    return object && TnGetTypeID(object) == type;
}

// JSON has no spelling for infinity or NaN, so those become null. Seventeen significant digits are
// enough to read any double back unchanged, at the price of output such as 0.10000000000000001 for
// 0.1; whole numbers stay short, 380 prints as 380.
std::string formatDouble(double value) {
    if (!std::isfinite(value))
        return "null";
    char buffer[40];
    snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

// The description is a copy owned here. Its text is moved into a std::string before the release,
// so the result doesn't depend on the library object.
std::string description(TnTypeRef object) {
    TnStringRef described = TnCopyDescription(object);
    std::string result = text(described);
    TnRelease(described);
    return result;
}

template <typename Ref> Ref element(TnArrayRef array, uint32_t index) {
    return tn::as<Ref>(TnArrayGetValueAtIndex(array, index));
}

// Names of the components of the common colour spaces, for CSV headers and tables.
std::vector<std::string> componentNames(const std::string& space, size_t count) {
    static const std::pair<const char*, std::vector<std::string>> kKnown[] = {{"Lab", {"L", "a", "b"}},
                                                                              {"XYZ", {"X", "Y", "Z"}},
                                                                              {"yxY", {"Y", "x", "y"}},
                                                                              {"sRGB", {"R", "G", "B"}}};
    // A name only matches together with its expected number of values; everything else is numbered
    // from 1. The result therefore has exactly count entries, which callers rely on when they
    // index it alongside the values. Lab with three values gives L, a, b, but Lab with four gives
    // 1, 2, 3, 4.
    for (const auto& [name, components] : kKnown)
        if (space == name && components.size() == count)
            return components;
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i)
        names.push_back(std::to_string(i + 1));
    return names;
}

// Keeps the values as the decimal text the library supplies, so no digits are lost on the way to
// JSON or CSV. An element that isn't a string becomes an empty string instead of being skipped,
// because the position of a value is what ties it to its component or wavelength.
std::vector<std::string> valuesOf(TnMeasurementColorRef color) {
    std::vector<std::string> values;
    TnArrayRef array = TnMeasurementColorCopyValues(color);
    const uint32_t count = TnArrayGetCount(array);
    for (uint32_t i = 0; i < count; ++i) {
        TnTypeRef value = TnArrayGetValueAtIndex(array, i);
        values.push_back(isA(value, TnStringGetTypeID()) ? text(as<TnStringRef>(value)) : "");
    }
    TnRelease(array);
    return values;
}

// Strings appear bare, without JSON quotes, because this text goes into the table for people;
// other types borrow their JSON form.
std::string attributeText(TnTypeRef value) {
    return isA(value, TnStringGetTypeID()) ? text(as<TnStringRef>(value)) : jsonValue(value);
}

// Quotes a field only if it holds a comma, a quote or a newline, and doubles the quotes inside it:
// a,"b" becomes "a,""b""".
std::string csvField(const std::string& value) {
    if (value.find_first_of(",\"\n") == std::string::npos)
        return value;
    std::string quoted = "\"";
    for (char c : value)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// Wavelengths of a spectral colour from its range: "start,end,step", "start,end", or none.
std::vector<double> wavelengthsOf(TnMeasurementColorRef color, size_t count) {
    // The result has count entries whatever the range says, since callers pair it index by index
    // with the values.
    std::vector<double> wavelengths(count);
    std::vector<double> parts;
    // The range is an owned copy when it exists, so it is released inside this branch, after its
    // strings have been turned into numbers.
    if (TnArrayRef range = TnMeasurementColorCopySpectralRange(color)) {
        for (uint32_t i = 0; i < TnArrayGetCount(range); ++i)
            parts.push_back(TnStringGetDoubleValue(element<TnStringRef>(range, i)));
        TnRelease(range);
    }
    // Without at least a start and an end the samples are simply numbered 1, 2, 3. An explicit
    // positive step wins over the end value; otherwise the step is spread over the gaps between
    // samples: 380 to 730 with 36 values gives 350 / 35 = 10. The count > 1 test keeps that
    // division from having a zero divisor.
    const double start = parts.size() >= 2 ? parts[0] : 1;
    double step = 1;
    if (parts.size() >= 3 && parts[2] > 0)
        step = parts[2];
    else if (parts.size() >= 2 && count > 1)
        step = (parts[1] - parts[0]) / static_cast<double>(count - 1);
    for (size_t i = 0; i < count; ++i)
        wavelengths[i] = start + step * static_cast<double>(i);
    return wavelengths;
}

// Each input character is looked at once and the result is built separately, so the ampersands of
// the entities written here aren't escaped a second time. Apostrophes pass through, which means
// the result fits element text and double-quoted attributes, not single-quoted ones.
std::string xmlEscaped(const std::string& value) {
    std::string escaped;
    for (char c : value) {
        switch (c) {
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '&':
            escaped += "&amp;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

} // namespace

// Applied to the lines of the CSV and table formats just before printing. JSON doesn't pass
// through here, because jsonString writes its own escapes.
std::string shown(const std::string& value) {
    return tn::escapeControlCharacters(value);
}

std::string jsonString(const std::string& value) {
    std::string out = "\"";
    // The bytes are read as unsigned so that those of multi-byte UTF-8 characters, 0x80 and up,
    // don't turn negative and fall into the control character test. They are copied unchanged, so
    // the output is valid JSON text as long as the input is UTF-8.
    for (unsigned char c : value) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escape[8];
                snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Text that already is a JSON number is returned untouched, so 12.30 keeps its trailing zero.
// Other spellings go through strtod: .5 becomes 0.5, and n/a becomes null.
std::string jsonNumberFromDecimal(const std::string& value) {
    static const std::regex kJSONNumber(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
    if (std::regex_match(value, kJSONNumber))
        return value;
    // The library writes values in the C locale; anything else is read the same way.
    char* end = nullptr;
    const double parsed = strtod(value.c_str(), &end);
    // The empty string needs its own test because strtod leaves end on the terminator there, just
    // as after a complete number. Any unread remainder, as in 5 nm, also gives null, and a parsed
    // infinity or NaN is turned into null by formatDouble.
    if (value.empty() || *end != '\0')
        return "null";
    return formatDouble(parsed);
}

// Converts by asking for the type at run time and recursing into arrays and dictionaries.
// Elements, keys and values are only borrowed from their container, so nothing is released here. A
// type without a branch ends up as its description in a JSON string, so the result stays valid
// JSON for unknown objects.
std::string jsonValue(TnTypeRef object) {
    if (!object)
        return "null";
    if (isA(object, TnStringGetTypeID()))
        return jsonString(text(as<TnStringRef>(object)));
    if (isA(object, TnNumberGetTypeID())) {
        auto number = as<TnNumberRef>(object);
        // Booleans are a kind of number in this library, so they must be picked out first or they
        // would be printed through the numeric getters below.
        if (TnNumberGetNumberType(number) == kTnNumberTypeBoolean)
            return TnNumberGetBoolean(number) ? "true" : "false";
        if (TnNumberIsFloatingPoint(number))
            return formatDouble(TnNumberGetDouble(number));
        // Unsigned numbers have their own getter because values above the signed 64-bit maximum
        // would not survive the signed one.
        return TnNumberIsUnsigned(number) ? std::to_string(TnNumberGetUInt64(number))
                                          : std::to_string(TnNumberGetInt64(number));
    }
    if (isA(object, TnArrayGetTypeID())) {
        auto array = as<TnArrayRef>(object);
        std::string out = "[";
        for (uint32_t i = 0; i < TnArrayGetCount(array); ++i)
            out += (i ? "," : "") + jsonValue(TnArrayGetValueAtIndex(array, i));
        return out + "]";
    }
    if (isA(object, TnDictionaryGetTypeID())) {
        auto dictionary = as<TnDictionaryRef>(object);
        std::string out = "{";
        for (uint32_t i = 0; i < TnDictionaryGetCount(dictionary); ++i) {
            TnTypeRef key = TnDictionaryGetKeyAtIndex(dictionary, i);
            // JSON member names must be strings, so a key of another type is represented by its
            // description, while the lookup still uses the original key object.
            const std::string name =
                isA(key, TnStringGetTypeID()) ? text(as<TnStringRef>(key)) : description(key);
            out += (i ? "," : "") + jsonString(name) + ":" +
                   jsonValue(TnDictionaryGetObjectForKey(dictionary, key));
        }
        return out + "}";
    }
    if (isA(object, TnDataGetTypeID())) {
        auto data = as<TnDataRef>(object);
        const auto* bytes = static_cast<const uint8_t*>(TnDataGetBytes(data));
        // Raw bytes have no JSON type and are written as a string of lowercase hex, two digits per
        // byte: the bytes 1 and 255 give 01ff.
        std::string hex;
        for (uint32_t i = 0; i < TnDataGetLength(data); ++i) {
            char pair[3];
            snprintf(pair, sizeof pair, "%02x", bytes[i]);
            hex += pair;
        }
        return jsonString(hex);
    }
    return jsonString(description(object));
}

// Only 1 and -1 have a meaning of their own; zero and any other number read as not calibrated.
std::string calibrationText(TnInteger status) {
    switch (status) {
    case 1:
        return "calibrated";
    case -1:
        return "calibrating";
    default:
        return "not calibrated";
    }
}

std::vector<std::string> changeList(TnDeviceChangeFlags changes) {
    // The order of this table is the order of the names in the result, independent of the bit
    // values. A bit that isn't listed is dropped silently, so a new change flag needs an entry
    // here to be reported.
    static const std::pair<TnDeviceChangeFlags, const char*> kNames[] = {
        {kTnDeviceChangeCalibrationStatus, "calibration"},
        {kTnDeviceChangeConnected, "connected"},
        {kTnDeviceChangeMode, "mode"},
        {kTnDeviceChangeModes, "modes"},
        {kTnDeviceChangeName, "name"},
        {kTnDeviceChangeEnabled, "enabled"},
        {kTnDeviceChangeAvailable, "available"},
        {kTnDeviceChangeSerialNumber, "serialNumber"},
        {kTnDeviceChangeSoftwareMeasurementAvail, "softwareMeasurement"},
        {kTnDeviceChangeAttributes, "attributes"},
        {kTnDeviceChangeLockHolder, "lock"}};
    std::vector<std::string> names;
    for (const auto& [bit, name] : kNames)
        if (changes & bit)
            names.emplace_back(name);
    return names;
}

// Reads the wall clock, which can be set back or forward while the program runs, so two stamps
// don't make a reliable duration. Nanoseconds are cut to milliseconds, not rounded: 999999999
// gives 999, so the fraction can't reach 1000 and need a carry into the seconds.
TimeStamp TimeStamp::now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<long long>(ts.tv_sec), static_cast<int>(ts.tv_nsec / 1000000)};
}

std::string TimeStamp::iso8601UTC() const {
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&t, &parts);
    char out[48];
    // strftime returns the length without the terminator, so the milliseconds are written over
    // that terminator. Zero seconds and 5 milliseconds give 1970-01-01T00:00:00.005Z.
    const size_t n = strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &parts);
    snprintf(out + n, sizeof out - n, ".%03dZ", milliseconds);
    return out;
}

std::string TimeStamp::local() const {
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    localtime_r(&t, &parts);
    char out[64], zone[8];
    const size_t n = strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &parts);
    strftime(zone, sizeof zone, "%z", &parts); // +0100
    std::string offset = zone;
    // strftime writes the offset without a colon, while the extended ISO 8601 form wants one:
    // +0100 becomes +01:00. The length test leaves anything of another shape alone, including an
    // empty offset.
    if (offset.size() == 5)
        offset.insert(3, ":");
    snprintf(out + n, sizeof out - n, ".%03d%s", milliseconds, offset.c_str());
    return out;
}

// Needs two passes, since a column's width is known only after all rows have been seen. The first
// row decides how many columns are aligned; cells are printed exactly as given.
void printTable(const std::vector<std::vector<std::string>>& rows) {
    if (rows.empty())
        return;
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size() && c < widths.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            // A column beyond those of the first row has no common width and uses its own length,
            // so the padding is just the two-space gap. For aligned columns the width is the
            // largest in the column, so the unsigned subtraction can't wrap: a 2-byte cell in a
            // 4-byte column gets 4 spaces. The last cell of a row gets none, which avoids trailing
            // blanks.
            const size_t width = c < widths.size() ? widths[c] : row[c].size();
            line += c + 1 < row.size() ? row[c] + std::string(width - row[c].size() + 2, ' ') : row[c];
        }
        printf("%s\n", line.c_str());
    }
}

// The counterpart of the TnTypeRef overload for values held in a variant, with the same
// conventions: hex strings for bytes, null for nothing. The tests are if constexpr because each
// branch compiles only for the type it handles.
std::string jsonValue(const TdValue& value) {
    return std::visit(
        [](const auto& held) -> std::string {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                return held ? "true" : "false";
            } else if constexpr (std::is_same_v<T, int64_t>) {
                return std::to_string(held);
            } else if constexpr (std::is_same_v<T, double>) {
                return formatDouble(held);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return jsonString(held);
            } else if constexpr (std::is_same_v<T, TdValue::Bytes>) {
                std::string hex;
                for (uint8_t byte : held) {
                    char pair[3];
                    snprintf(pair, sizeof pair, "%02x", byte);
                    hex += pair;
                }
                return jsonString(hex);
            } else if constexpr (std::is_same_v<T, TdValue::Array>) {
                std::string out = "[";
                for (size_t i = 0; i < held.size(); ++i)
                    out += (i ? "," : "") + jsonValue(held[i]);
                return out + "]";
            } else if constexpr (std::is_same_v<T, TdValue::Dictionary>) {
                std::string out = "{";
                // There is no index in this loop, so the comma is decided by length: only the
                // opening brace is there before the first member.
                for (const auto& [key, element] : held)
                    out += (out.size() > 1 ? "," : "") + jsonString(key) + ":" + jsonValue(element);
                return out + "}";
            } else {
                // What remains is a handle to a library object, which is passed on to the
                // TnTypeRef overload; an empty handle becomes null.
                return held ? jsonValue(held->TnType()) : "null";
            }
        },
        value.storage());
}

std::optional<std::string> lockHolderOf(const TdDevice& device) {
    // The service names the holder in the record; a record without one is not locked.
    const TdValue holder = device.attributeForKey(kLockHolderAttribute);
    // The pointer refers to the string inside holder, so holder has to stay a named local until
    // the name is copied into the result. A value that is missing or isn't a string counts as not
    // locked, whereas an empty string still counts as a holder.
    if (const auto* name = holder.get<std::string>())
        return *name;
    return std::nullopt;
}

// Builds the object by hand, which fixes the order of the members. Free text passes through
// jsonString and the attributes through jsonValue, so the whole record stays on one line; no
// newline is added at the end.
std::string deviceJSON(const TdDevice& device) {
    const std::optional<std::string> holder = lockHolderOf(device);
    std::string modes = "[";
    for (const std::string& mode : device.modes())
        modes += (modes.size() > 1 ? "," : "") + jsonString(mode);
    modes += "]";
    std::string out = "{";
    out += "\"name\":" + jsonString(device.name());
    out += ",\"path\":" + jsonString(device.path());
    out += ",\"displayName\":" + jsonString(device.displayName());
    out += ",\"serialNumber\":" + jsonString(device.serialNumber());
    out += ",\"mode\":" + jsonString(device.mode());
    out += ",\"modes\":" + modes;
    out += ",\"calibration\":" + jsonString(calibrationText(device.calibrationStatus()));
    // The literal is made a std::string first because the conditional yields a plain character
    // pointer, and two of those can't be joined with a plus sign.
    out += std::string(",\"connected\":") + (device.isConnected() ? "true" : "false");
    out += std::string(",\"available\":") + (device.isAvailable() ? "true" : "false");
    out += std::string(",\"enabled\":") + (device.isEnabled() ? "true" : "false");
    out += ",\"lockHolder\":" + (holder ? jsonString(*holder) : std::string("null"));
    out += ",\"attributes\":" + jsonValue(TdValue(device.attributes()));
    return out + "}";
}

// Prints in index order, which matters for CSV: the first measurement printed decides the columns
// for the ones that follow.
void MeasurementPrinter::print(TnMeasurementSetRef set) {
    for (TnUInteger i = 0; i < TnMeasurementSetGetCount(set); ++i)
        print(TnMeasurementSetGetMeasurementAtIndex(set, i));
}

// JSON and table output depend only on the measurement and the device name. CSV also carries state
// between calls, the header flag and the column list, so one printer must be kept for a whole CSV
// stream.
void MeasurementPrinter::print(TnMeasurementRef measurement) {
    const TnUInteger colors = TnMeasurementGetColorCount(measurement);
    const std::string mode = text(TnMeasurementGetMode(measurement));
    const std::string name = text(TnMeasurementGetName(measurement));
    switch (m_format) {
    case Format::JSON: {
        // Every value carries its unit: spectra name their quantity and wavelengths in nm; XYZ and
        // xyY of light give Y in cd/m2 (or lux for ambient light); sRGB is three integers 0 to 255;
        // illuminance is also one number under "lux".
        const bool light =
            mode.find("Emission") != std::string::npos || mode.find("Ambient") != std::string::npos;
        // An ambient mode also sets light above, so wherever the two are used to choose a unit,
        // ambient has to be asked first. An ambient spectrum is then given in W/(m2 nm), an
        // emission spectrum in W/(sr m2 nm), and any other mode is a reflectance factor.
        const bool ambient = mode.find("Ambient") != std::string::npos;
        std::string out = "{\"time\":" + jsonString(TimeStamp::now().iso8601UTC()) +
                          ",\"device\":" + jsonString(m_device) + ",\"mode\":" + jsonString(mode) +
                          ",\"name\":" + jsonString(name);
        // Illuminance is found while walking the colours but belongs at the top level of the
        // object, so it is held back until the list is finished. If several colours carry it, the
        // last one is used.
        std::string lux;
        std::string list;
        for (TnUInteger c = 0; c < colors; ++c) {
            TnMeasurementColorRef color = TnMeasurementGetColorAtIndex(measurement, c);
            const std::string space = text(TnMeasurementColorGetColorSpace(color));
            const std::vector<std::string> values = valuesOf(color);
            list += (c ? ",{" : "{");
            list += "\"space\":" + jsonString(space) + ",\"values\":[";
            for (size_t v = 0; v < values.size(); ++v) {
                std::string number = jsonNumberFromDecimal(values[v]);
                // Rounds before clamping, so 254.6 becomes 255 and -3.2 becomes 0. A value that
                // didn't parse must skip this step, or its null would be replaced by an invented
                // 0.
                if (space == "sRGB" && number != "null")
                    number = std::to_string(std::clamp(
                        static_cast<int>(std::lround(strtod(values[v].c_str(), nullptr))), 0, 255));
                list += (v ? "," : "") + number;
            }
            list += "]";
            std::string unit;
            if (space == "Spectral") {
                unit = ambient ? "W/(m2 nm)" : light ? "W/(sr m2 nm)" : "reflectance factor";
                list += ",\"wavelengths_nm\":[";
                const std::vector<double> wavelengths = wavelengthsOf(color, values.size());
                for (size_t v = 0; v < wavelengths.size(); ++v)
                    list += (v ? "," : "") + formatDouble(wavelengths[v]);
                list += "]";
            } else if (space == "XYZ" || space == "yxY") {
                unit = ambient ? "lux" : light ? "cd/m2" : "relative (white Y = 100)";
            } else if (space == "LUX") {
                unit = "lux";
                if (values.size() == 1)
                    lux = jsonNumberFromDecimal(values[0]);
            } else if (space == "sRGB") {
                unit = "0-255";
            }
            // Colour spaces without a branch above, such as Lab, have no unit and leave the member
            // out instead of writing an empty string.
            if (!unit.empty())
                list += ",\"unit\":" + jsonString(unit);
            list += ",\"attributes\":" + jsonValue(TnMeasurementColorGetAttributes(color)) + "}";
        }
        if (!lux.empty())
            out += ",\"lux\":" + lux;
        printf("%s,\"colors\":[%s]}\n", out.c_str(), list.c_str());
        break;
    }
    case Format::CSV: {
        // The header is made from the first measurement and the column list then stays fixed,
        // because a CSV file can't change its columns halfway through.
        if (!m_headerWritten) {
            for (TnUInteger c = 0; c < colors; ++c) {
                TnMeasurementColorRef color = TnMeasurementGetColorAtIndex(measurement, c);
                const std::string space = text(TnMeasurementColorGetColorSpace(color));
                const size_t count = TnMeasurementColorGetNumberOfValues(color);
                std::vector<std::string> components = componentNames(space, count);
                // For a spectrum the numbered names are replaced by wavelengths, giving columns
                // such as Spectral:380. This relies on componentNames returning exactly count
                // entries.
                if (space == "Spectral") {
                    const std::vector<double> wavelengths = wavelengthsOf(color, count);
                    for (size_t v = 0; v < count; ++v)
                        components[v] = formatDouble(wavelengths[v]);
                }
                for (const std::string& component : components)
                    m_columns.push_back(space + ":" + component);
            }
            std::string header = "device,mode,name";
            for (const std::string& column : m_columns)
                header += "," + csvField(column);
            printf("%s\n", shown(header).c_str());
            m_headerWritten = true;
        }
        // One empty cell per header column, so every row has the same number of fields even if the
        // measurement supplies fewer values.
        std::vector<std::string> row(m_columns.size());
        for (TnUInteger c = 0; c < colors; ++c) {
            TnMeasurementColorRef color = TnMeasurementGetColorAtIndex(measurement, c);
            const std::string space = text(TnMeasurementColorGetColorSpace(color));
            const std::vector<std::string> values = valuesOf(color);
            // Columns are found by position within their colour space, so a later measurement with
            // fewer spaces leaves the missing ones empty rather than shifting the row.
            auto first = std::find_if(m_columns.begin(), m_columns.end(),
                                      [&](const std::string& col) { return col.rfind(space + ":", 0) == 0; });
            // A colour space that wasn't in the first measurement has no column, so the loop
            // doesn't start and its values are left out.
            for (size_t v = 0; v < values.size() && first != m_columns.end(); ++v, ++first) {
                // Stops at the first column of the next space, so surplus values can't spill into
                // it. Searching backwards from position 0 is a prefix test, and the colon in the
                // prefix keeps one space name from matching a longer one that begins the same way.
                if (first->rfind(space + ":", 0) != 0)
                    break;
                row[static_cast<size_t>(first - m_columns.begin())] = values[v];
            }
        }
        std::string line = csvField(m_device) + "," + csvField(mode) + "," + csvField(name);
        for (const std::string& value : row)
            line += "," + csvField(value);
        printf("%s\n", shown(line).c_str());
        break;
    }
    case Format::Table: {
        printf("%s\n", shown(m_device + "  " + mode + (name.empty() ? "" : "  ") + name).c_str());
        for (TnUInteger c = 0; c < colors; ++c) {
            TnMeasurementColorRef color = TnMeasurementGetColorAtIndex(measurement, c);
            const std::string space = text(TnMeasurementColorGetColorSpace(color));
            const std::vector<std::string> values = valuesOf(color);
            std::string line;
            // Long value lists, in practice spectra, would flood a terminal, so only their extent
            // is shown: 36 values from 380 in steps of 10 read as 36 values, 380-730. Shorter
            // lists get one name=value cell each, padded so that successive rows line up.
            if (values.size() > 8) {
                const std::vector<double> wavelengths = wavelengthsOf(color, values.size());
                char summary[96];
                snprintf(summary, sizeof summary, "%zu values, %g-%g (tnd spectrum plots them)",
                         values.size(), wavelengths.front(), wavelengths.back());
                line = summary;
            } else {
                const std::vector<std::string> names = componentNames(space, values.size());
                for (size_t v = 0; v < values.size(); ++v) {
                    char cell[64];
                    snprintf(cell, sizeof cell, "%s=%-10.4f ", names[v].c_str(), atof(values[v].c_str()));
                    line += cell;
                }
            }
            std::string attributes;
            for (TnUInteger a = 0; a < TnMeasurementColorGetAttributeCount(color); ++a) {
                TnStringRef key = TnMeasurementColorGetAttributeNameAtIndex(color, a);
                attributes +=
                    " " + text(key) + "=" + attributeText(TnMeasurementColorGetAttribute(color, key));
            }
            // The values and attributes are joined first and escaped together, so attribute text
            // coming from a device can't put control characters on the terminal.
            printf("  %-9s %s\n", shown(space).c_str(), shown(line + attributes).c_str());
        }
        break;
    }
    }
    // Output to a pipe or file is buffered in blocks. Flushing after each measurement lets a
    // reader at the other end see it at once instead of when the buffer fills.
    fflush(stdout);
}

namespace {

// A missing colour space gives an empty vector. The vector is sized from the colour's own count
// before the library fills it, and callers check for exactly three values before using the result.
std::vector<double> doubleValues(TnMeasurementRef measurement, TnStringRef space) {
    TnMeasurementColorRef color = TnMeasurementGetColorForColorSpace(measurement, space);
    const TnUInteger count = color ? TnMeasurementColorGetNumberOfValues(color) : 0;
    std::vector<double> values(count);
    if (count)
        TnMeasurementColorGetDoubleValues(color, values.data());
    return values;
}

// Expects three channels. Clamping keeps each one to two hex digits, so the text with its # and
// terminator exactly fills the eight bytes.
std::string hexColour(const std::vector<int>& rgb) {
    char hex[8];
    snprintf(hex, sizeof hex, "#%02x%02x%02x", std::clamp(rgb[0], 0, 255), std::clamp(rgb[1], 0, 255),
             std::clamp(rgb[2], 0, 255));
    return hex;
}

// The colour of a light of this XYZ at full brightness: its chromaticity in sRGB, the largest
// channel at 255 (a display white is white whatever its luminance).
std::vector<int> chromaticityColour(const std::vector<double>& xyz) {
    // The standard matrix from XYZ to linear sRGB. A channel comes out negative when the colour
    // lies outside what sRGB can show; it is cut to 0 below.
    const double linear[3] = {3.2406 * xyz[0] - 1.5372 * xyz[1] - 0.4986 * xyz[2],
                              -0.9689 * xyz[0] + 1.8758 * xyz[1] + 0.0415 * xyz[2],
                              0.0557 * xyz[0] - 0.2040 * xyz[1] + 1.0570 * xyz[2]};
    // Dividing by the largest channel removes the luminance and keeps the ratios: linear 50, 100,
    // 25 become 0.5, 1, 0.25 and are encoded as 188, 255, 137. The tiny lower bound avoids
    // dividing by zero for black, which stays black.
    const double top = std::max({linear[0], linear[1], linear[2], 1e-12});
    std::vector<int> rgb;
    for (double channel : linear) {
        const double v = std::clamp(channel / top, 0.0, 1.0);
        const double encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        rgb.push_back(static_cast<int>(std::lround(encoded * 255)));
    }
    return rgb;
}

// Relative luminance of an sRGB colour, 0 to 1: light colours get a dark outline on white paper.
double luminanceOf(const std::vector<int>& rgb) {
    // Undoes the sRGB encoding first, since the weights apply to linear light. White gives 1, pure
    // yellow about 0.93 and pure blue about 0.07.
    auto linear = [](int channel) {
        const double v = channel / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(rgb[0]) + 0.7152 * linear(rgb[1]) + 0.0722 * linear(rgb[2]);
}

// The value of the spectrum at a wavelength, linearly between its samples.
double valueAt(const Spectrum& spectrum, double wavelength) {
    const auto& w = spectrum.wavelengths;
    // Outside the measured range the nearest end value is repeated. These two exits also guarantee
    // that the search below finds a sample on either side, so upper - 1 and upper are both valid
    // indexes. The spectrum must not be empty and its wavelengths must ascend.
    if (wavelength <= w.front())
        return spectrum.values.front();
    if (wavelength >= w.back())
        return spectrum.values.back();
    // upper is the first sample beyond the wavelength. Exactly on a sample, the one before upper
    // is that sample and t is 0, so its value comes back unchanged. With 2 at 400 and 4 at 410,
    // 405 gives 3.
    const size_t upper = static_cast<size_t>(std::upper_bound(w.begin(), w.end(), wavelength) - w.begin());
    const double t = (wavelength - w[upper - 1]) / std::max(1e-12, w[upper] - w[upper - 1]);
    return spectrum.values[upper - 1] + t * (spectrum.values[upper] - spectrum.values[upper - 1]);
}

// The top of the value axis: 1 for reflectance, else a round number at or above the largest value.
double axisTop(const Spectrum& spectrum, double* step) {
    if (spectrum.quantity == Spectrum::Quantity::Reflectance) {
        *step = 0.1;
        return 1.0;
    }
    // The lower bound keeps the logarithm finite for a spectrum that is zero throughout. Taking
    // the maximum needs at least one value, so callers return early for an empty spectrum.
    const double largest = std::max(*std::max_element(spectrum.values.begin(), spectrum.values.end()), 1e-12);
    const double magnitude = std::pow(10.0, std::floor(std::log10(largest)));
    double unit = magnitude;
    // Tries steps from fine to coarse and takes the first that needs at most ten of them. For 0.37
    // the magnitude is 0.1; a step of 0.025 would need 14.8, while 0.05 needs 7.4, so the step is
    // 0.05 and the top 0.4. Factor 1.0 is the last resort, as the largest value is below ten times
    // its magnitude.
    for (double factor : {0.1, 0.2, 0.25, 0.5, 1.0}) {
        if (largest / (factor * magnitude) <= 10) {
            unit = factor * magnitude;
            break;
        }
    }
    *step = unit;
    // The small allowance absorbs rounding in the division, so a largest value that already sits
    // on a step doesn't get an extra empty step above it. The result is a whole number of steps,
    // which the SVG axis depends on.
    return std::ceil(largest / unit - 1e-9) * unit;
}

// Radiometric spectra in watts, or in milliwatts when they are small (the axis labels stay short).
Spectrum inDisplayUnits(const Spectrum& spectrum, std::string* watts) {
    // Works on a copy, and only the spectral values are scaled; the XYZ and Lab numbers keep their
    // units. The unit name is set before the early return, so the caller gets one in each case.
    Spectrum shown = spectrum;
    *watts = "W";
    if (spectrum.quantity == Spectrum::Quantity::Reflectance || spectrum.values.empty())
        return shown;
    // The largest value decides for the whole curve: a peak of 0.02 W becomes 20 mW, while a peak
    // of 0.1 stays in watts.
    if (*std::max_element(spectrum.values.begin(), spectrum.values.end()) < 0.1) {
        for (double& v : shown.values)
            v *= 1000;
        *watts = "mW";
    }
    return shown;
}

// Reflectance has no unit, so it leaves the switch and ignores the watts argument. The text
// contains no markup characters and is put into the SVG without escaping.
std::string yTitle(Spectrum::Quantity quantity, const std::string& watts) {
    switch (quantity) {
    case Spectrum::Quantity::Radiance:
        return "Spectral radiance (" + watts + "\u00b7sr\u207b\u00b9\u00b7m\u207b\u00b2\u00b7nm\u207b\u00b9)";
    case Spectrum::Quantity::Irradiance:
        return "Spectral irradiance (" + watts + "\u00b7m\u207b\u00b2\u00b7nm\u207b\u00b9)";
    case Spectrum::Quantity::Reflectance:
        break;
    }
    return "Reflectance factor";
}

// The format must contain exactly one conversion for a double, since the compiler can't check a
// format passed in at run time. Results longer than 47 characters are cut.
std::string number(const char* format, double value) {
    char buffer[48];
    snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// Wavelengths of the ticks: every 50 nm inside the measured range.
std::vector<double> wavelengthTicks(double first, double last) {
    std::vector<double> ticks;
    // Starts at the first multiple of 50 inside the range: 380 to 730 gives 400, 450 and so on to
    // 700. The small allowances keep a tick that falls on either end from being lost to rounding.
    for (double w = std::ceil(first / 50 - 1e-9) * 50; w <= last + 1e-9; w += 50)
        ticks.push_back(w);
    return ticks;
}

bool utf8Locale() {
    const char* saved = setlocale(LC_CTYPE, nullptr);
    // The string returned by setlocale may be overwritten by the next call, so it is copied before
    // the locale is switched.
    const std::string restore = saved ? saved : "C";
    // The empty name selects the locale of the user's environment, whose character set is then
    // read. Only the character type category is switched, so number formatting is untouched. The
    // locale belongs to the whole process, and other threads see the change until it is restored
    // below. An environment locale that can't be set counts as not UTF-8.
    const char* chosen = setlocale(LC_CTYPE, "");
    const bool utf8 = chosen && std::string(nl_langinfo(CODESET)) == "UTF-8";
    setlocale(LC_CTYPE, restore.c_str());
    return utf8;
}

} // namespace

// Collects what the two plot functions need into a plain value. Without a spectral colour the
// result has no values, which is how they recognise that there is nothing to draw. Lab, XYZ and
// sRGB are optional and stay empty unless they have exactly three values.
Spectrum spectrumOf(TnMeasurementRef measurement) {
    Spectrum spectrum;
    TnMeasurementColorRef color =
        TnMeasurementGetColorForColorSpace(measurement, kTnDeviceColorSpaceSpectral);
    const TnUInteger count = TnMeasurementColorGetNumberOfValues(color);
    if (!color || count == 0)
        return spectrum;
    spectrum.values.resize(count);
    TnMeasurementColorGetDoubleValues(color, spectrum.values.data());
    spectrum.wavelengths = wavelengthsOf(color, count);
    spectrum.mode = text(TnMeasurementGetMode(measurement));
    spectrum.name = text(TnMeasurementGetName(measurement));
    // Uses the same mode words as the JSON output, with ambient asked first. Any other mode leaves
    // the default quantity of Spectrum in place.
    if (spectrum.mode.find("Ambient") != std::string::npos)
        spectrum.quantity = Spectrum::Quantity::Irradiance;
    else if (spectrum.mode.find("Emission") != std::string::npos)
        spectrum.quantity = Spectrum::Quantity::Radiance;
    if (auto lab = doubleValues(measurement, kTnDeviceColorSpaceLab); lab.size() == 3) {
        spectrum.lab = lab;
        TnMeasurementColorRef labColor =
            TnMeasurementGetColorForColorSpace(measurement, kTnDeviceColorSpaceLab);
        TnTypeRef illuminant = TnMeasurementColorGetAttribute(labColor, kTnDeviceIlluminant);
        TnTypeRef observer = TnMeasurementColorGetAttribute(labColor, kTnDeviceObserver);
        // The conditions are recorded only when both parts are strings, so a half-known pair isn't
        // shown. D50 and 2 are joined as D50/2°.
        if (isA(illuminant, TnStringGetTypeID()) && isA(observer, TnStringGetTypeID()))
            spectrum.labConditions =
                text(as<TnStringRef>(illuminant)) + "/" + text(as<TnStringRef>(observer)) + "\u00b0";
    }
    if (auto xyz = doubleValues(measurement, kTnDeviceColorSpaceXYZ); xyz.size() == 3)
        spectrum.xyz = xyz;
    if (auto rgb = doubleValues(measurement, kTnDeviceColorSpacesRGB); rgb.size() == 3) {
        for (double v : rgb)
            spectrum.srgb.push_back(std::clamp(static_cast<int>(std::lround(v)), 0, 255));
        TnMeasurementColorRef srgb = TnMeasurementGetColorForColorSpace(measurement, kTnDeviceColorSpacesRGB);
        // Only the presence of the attribute counts; its value isn't looked at.
        spectrum.clipped = TnMeasurementColorGetAttribute(srgb, TnStringWithCString("Clipped")) != nullptr;
    }
    return spectrum;
}

// Returns 0 when standard output isn't a terminal or reports no size; spectrumPlot takes that as
// the cue to look elsewhere for a width.
int terminalWidth() {
    winsize size{};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 0;
}

std::string spectrumPlot(const Spectrum& spectrum, int width, int height) {
    return spectrumPlot(spectrum, width, height, utf8Locale());
}

// Draws into a grid of cells and then writes it out line by line with the value labels, followed
// by the axis and its wavelengths. The result is empty if there is nothing to draw or too little
// room.
std::string spectrumPlot(const Spectrum& measured, int width, int height, bool unicode) {
    std::string watts;
    const Spectrum spectrum = inDisplayUnits(measured, &watts);
    // A width of zero or less means automatic: the terminal, then COLUMNS, then 80. Text in
    // COLUMNS that isn't a positive number also leads to 80. Only an automatic width is clamped;
    // an explicit one below 16 yields an empty plot instead.
    if (width <= 0) {
        width = terminalWidth();
        if (width <= 0) {
            const char* columns = getenv("COLUMNS");
            width = columns && atoi(columns) > 0 ? atoi(columns) : 80;
        }
        width = std::clamp(width, 16, 400);
    }
    // Two lines are the minimum because the top and the bottom each carry a label and the ASCII
    // scaling and label steps work with height - 1.
    if (spectrum.values.empty() || width < 16 || height < 2)
        return {};
    double step = 0;
    const double top = axisTop(spectrum, &step);
    const double first = spectrum.wavelengths.front(), last = spectrum.wavelengths.back();
    // Nine columns go to the left margin: seven for the label, one space and the axis line. A
    // width of 80 leaves 71 for the curve.
    const int columns = width - 9;
    // Maps the first wavelength to column 0 and the last to columns - 1, so a tick within the
    // range lands inside the axis. With 71 columns for 380 to 730, 400 falls on 20 / 350 * 70 = 4.
    // The lower bound on the span covers a spectrum with a single wavelength.
    auto columnOf = [&](double wavelength) {
        return static_cast<int>(
            std::lround((wavelength - first) / std::max(1e-12, last - first) * (columns - 1)));
    };
    // Heights in eighths of a line: block characters draw them exactly, ASCII to the nearest line.
    static const char* const kEighths[] = {" ",      "\u2581", "\u2582", "\u2583", "\u2584",
                                           "\u2585", "\u2586", "\u2587", "\u2588"};
    // Row 0 is the top line, so heights counted from the bottom are stored at height - 1 - y.
    // Cells are strings because one block character takes several bytes in UTF-8.
    std::vector<std::vector<std::string>> grid(static_cast<size_t>(height),
                                               std::vector<std::string>(static_cast<size_t>(columns), " "));
    for (int x = 0; x < columns; ++x) {
        const double wavelength = first + (last - first) * x / std::max(1, columns - 1);
        const double fraction = std::clamp(valueAt(spectrum, wavelength) / top, 0.0, 1.0);
        if (unicode) {
            // With 10 lines and a fraction of 0.33 this is 26 eighths: three full cells, then one
            // of two eighths, then blanks. The clamp below hands each line its share of 0 to 8,
            // which is also the index into the block characters.
            const long eighths = std::lround(fraction * height * 8);
            for (int y = 0; y < height; ++y) {
                const long filled = std::clamp(eighths - 8L * y, 0L, 8L);
                grid[static_cast<size_t>(height - 1 - y)][static_cast<size_t>(x)] = kEighths[filled];
            }
        } else {
            // Scales by height - 1 so that the full fraction lands on the top line and zero on the
            // bottom one, which means each column has a star. With 10 lines, 0.33 puts the star on
            // the fourth line from the bottom with dots beneath it.
            const int filled = static_cast<int>(std::lround(fraction * (height - 1)));
            for (int y = 0; y <= filled; ++y)
                grid[static_cast<size_t>(height - 1 - y)][static_cast<size_t>(x)] = y == filled ? "*" : ".";
        }
    }
    std::string out;
    const char* format = top >= 100 ? "%7.0f" : top >= 1 ? "%7.2f" : "%7.2g";
    if (spectrum.quantity == Spectrum::Quantity::Reflectance)
        format = "%7.2f";
    for (int y = 0; y < height; ++y) {
        // Only the top, bottom and, from five lines up, the middle line are labelled. The middle
        // label is the value at that line, not simply half the top: with 10 lines it stands at 5/9
        // of the top, with 11 at one half.
        std::string label;
        if (y == 0)
            label = number(format, top);
        else if (y == height - 1)
            label = number(format, 0.0);
        else if (height >= 5 && y == (height - 1) / 2)
            label = number(format, top * (height - 1 - y) / (height - 1));
        char prefix[24];
        snprintf(prefix, sizeof prefix, "%7s %s", label.c_str(), unicode ? "\u2502" : "|");
        out += prefix;
        for (const std::string& cell : grid[static_cast<size_t>(y)])
            out += cell;
        out += "\n";
    }
    // The wavelength axis: a tick every 50 nm, each labelled, and the ends where there is room.
    const std::vector<double> ticks = wavelengthTicks(first, last);
    std::vector<std::string> axis(static_cast<size_t>(columns), unicode ? "\u2500" : "-");
    for (double tick : ticks)
        axis[static_cast<size_t>(columnOf(tick))] = unicode ? "\u252c" : "+";
    // Labels start under the axis corner and end with it: the line is as wide as the plot.
    std::string labels(static_cast<size_t>(columns) + 1, ' ');
    // Marks the cells that hold a label, so that place can refuse one that would collide. Labels
    // placed earlier win, which is why the ticks go before the two ends.
    std::vector<bool> taken(labels.size(), false);
    auto place = [&](double wavelength, int at) {
        const std::string label = number("%g", wavelength);
        const int from = std::max(0, at), to = from + static_cast<int>(label.size());
        if (to > static_cast<int>(labels.size()))
            return;
        // Looks one cell past the label on both sides, so two neighbours keep at least one blank
        // between them. After a label in cells 4 to 6, one starting at 7 is dropped and one
        // starting at 8 is accepted.
        for (int i = std::max(0, from - 1); i < std::min<int>(to + 1, static_cast<int>(labels.size())); ++i)
            if (taken[static_cast<size_t>(i)])
                return;
        for (int i = from; i < to; ++i) {
            labels[static_cast<size_t>(i)] = label[static_cast<size_t>(i - from)];
            taken[static_cast<size_t>(i)] = true;
        }
    };
    for (double tick : ticks)
        place(tick, columnOf(tick)); // centred under the tick (the labels start one column left)
    const std::string lastLabel = number("%g", last);
    // The ends are added only if they aren't ticks already. The last label is aligned to the right
    // edge by its length; either is left out if a tick label is in the way.
    if (ticks.empty() || ticks.front() != first)
        place(first, 0);
    if (ticks.empty() || ticks.back() != last)
        place(last, columns + 1 - static_cast<int>(lastLabel.size()));
    // Trailing blanks are removed so that the unit follows the last label directly. If no label
    // was placed, the search returns npos, adding 1 wraps to 0 and the line becomes empty.
    const size_t end = labels.find_last_not_of(' ');
    labels = labels.substr(0, end + 1);
    // The unit is written only if it fits within the plot's width. With 71 columns and a last
    // label reaching cell 72, there is no room and it is left out.
    if (labels.size() + 3 <= static_cast<size_t>(columns) + 1)
        labels += " nm";
    out += std::string("        ") + (unicode ? "\u2514" : "+");
    for (const std::string& cell : axis)
        out += cell;
    return out + "\n        " + labels + "\n";
}

std::string spectrumSVG(const Spectrum& measured, const std::string& device) {
    std::string watts;
    const Spectrum spectrum = inDisplayUnits(measured, &watts);
    // The svg tag below repeats 820 and 480 as literals, so a change of size has to be made in
    // both places.
    constexpr double kWidth = 820, kHeight = 480;
    constexpr double kLeft = 80, kRight = 600, kTop = 60, kBottom = 410; // the plot area
    std::string title = device;
    // Empty parts are skipped, so the title has no dangling dash. It is assembled unescaped and
    // escaped at each of the two places it is written.
    for (const std::string& part : {spectrum.mode, spectrum.name})
        if (!part.empty())
            title += " \u2014 " + part;
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"820\" height=\"480\" viewBox=\"0 0 820 480\" "
        "font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n";
    svg += "<title>" + xmlEscaped(title) + "</title>\n";
    svg += "<rect width=\"" + number("%g", kWidth) + "\" height=\"" + number("%g", kHeight) +
           "\" fill=\"white\"/>\n";
    svg += "<text x=\"" + number("%g", (kLeft + kRight) / 2) +
           "\" y=\"32\" font-size=\"17\" font-weight=\"bold\" text-anchor=\"middle\">" + xmlEscaped(title) +
           "</text>\n";
    // An empty spectrum still gives a complete document with its title. Returning here also keeps
    // the code below from taking the front of an empty list.
    if (spectrum.values.empty())
        return svg + "</svg>\n";

    double step = 0;
    const double top = axisTop(spectrum, &step);
    const double first = spectrum.wavelengths.front(), last = spectrum.wavelengths.back();
    // A single wavelength has no span; using 1 avoids dividing by zero and puts its point on the
    // left edge.
    const double span = last > first ? last - first : 1;
    auto xOf = [&](double wavelength) { return kLeft + (wavelength - first) / span * (kRight - kLeft); };
    // SVG counts y downwards, so larger values are subtracted from the bottom edge: 0 lies at 410
    // and the top value at 60. Across, 555 in a range of 380 to 730 lies halfway, at 340.
    auto yOf = [&](double value) { return kBottom - value / top * (kBottom - kTop); };

    // Grid and ticks: every 50 nm across, every step of the value axis up.
    std::string grid, labels;
    for (double tick : wavelengthTicks(first, last)) {
        const std::string x = number("%.1f", xOf(tick));
        grid += "<line class=\"grid\" x1=\"" + x + "\" y1=\"" + number("%g", kTop) + "\" x2=\"" + x +
                "\" y2=\"" + number("%g", kBottom + 5) + "\"/>\n";
        labels += "<text class=\"tick\" x=\"" + x + "\" y=\"" + number("%g", kBottom + 22) +
                  "\" text-anchor=\"middle\">" + number("%g", tick) + "</text>\n";
    }
    // The top is a whole number of steps, so this rounding only removes floating-point noise. The
    // loop below runs up to and including steps, which draws both the zero line and the top line.
    const int steps = static_cast<int>(std::lround(top / step));
    const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    for (int i = 0; i <= steps; ++i) {
        const std::string y = number("%.1f", yOf(step * i));
        grid += "<line class=\"grid\" x1=\"" + number("%g", kLeft - 5) + "\" y1=\"" + y + "\" x2=\"" +
                number("%g", kRight) + "\" y2=\"" + y + "\"/>\n";
        char value[32];
        snprintf(value, sizeof value, "%.*f", decimals, step * i);
        labels += "<text class=\"tick\" x=\"" + number("%g", kLeft - 9) + "\" y=\"" +
                  number("%.1f", yOf(step * i) + 4) + "\" text-anchor=\"end\">" + value + "</text>\n";
    }
    svg += "<style>.grid{stroke:#dddddd;stroke-width:1;shape-rendering:crispEdges}.tick{font-size:13px;fill:#"
           "333333}"
           ".axis{font-size:15px;fill:#000000}.note{font-size:13px;fill:#222222}</style>\n";
    // SVG paints in document order, so the grid comes first and the frame, labels and curve lie
    // over it.
    svg += grid;
    svg += "<rect x=\"" + number("%g", kLeft) + "\" y=\"" + number("%g", kTop) + "\" width=\"" +
           number("%g", kRight - kLeft) + "\" height=\"" + number("%g", kBottom - kTop) +
           "\" fill=\"none\" stroke=\"#444444\"/>\n";
    svg += labels;
    svg += "<text class=\"axis\" x=\"" + number("%g", (kLeft + kRight) / 2) + "\" y=\"" +
           number("%g", kBottom + 48) + "\" text-anchor=\"middle\">Wavelength (nm)</text>\n";
    svg += "<text class=\"axis\" transform=\"translate(24 " + number("%g", (kTop + kBottom) / 2) +
           ") rotate(-90)\" text-anchor=\"middle\">" + yTitle(spectrum.quantity, watts) + "</text>\n";

    // The curve in the colour it measures; emission in its light's chromaticity; light colours
    // get a dark outline so they stay visible on white.
    std::vector<int> rgb = spectrum.srgb;
    // Prefers the measured sRGB, then the colour of the light from XYZ, then a fixed blue. The
    // helpers that follow read three channels without checking, so any further source must supply
    // three as well.
    if (rgb.empty())
        rgb = spectrum.xyz.empty() ? std::vector<int>{40, 70, 140} : chromaticityColour(spectrum.xyz);
    const std::string colour = hexColour(rgb);
    std::string points;
    // Negative values are drawn on the zero line. Values above the top are held at 1.02 times the
    // top, which is y = 53 and lies just outside the clip edge at 56, so the curve leaves the plot
    // instead of running flat along its upper border.
    for (size_t i = 0; i < spectrum.values.size(); ++i)
        points += number("%.1f", xOf(spectrum.wavelengths[i])) + "," +
                  number("%.1f", yOf(std::clamp(spectrum.values[i], 0.0, top * 1.02))) + " ";
    // The clip area reaches 4 units above the frame, so a curve touching the top keeps its full
    // thickness; half the widest stroke is 3.75.
    svg += "<clipPath id=\"plot\"><rect x=\"" + number("%g", kLeft) + "\" y=\"" + number("%g", kTop - 4) +
           "\" width=\"" + number("%g", kRight - kLeft) + "\" height=\"" + number("%g", kBottom - kTop + 4) +
           "\"/></clipPath>\n";
    // The outline is the same line drawn wider and underneath, so it has to be written before the
    // curve. At 7.5 against 4.5 it shows 1.5 units on each side.
    const bool light = luminanceOf(rgb) > 0.45;
    if (light)
        svg += "<polyline clip-path=\"url(#plot)\" fill=\"none\" stroke=\"#303030\" stroke-width=\"7.5\" "
               "stroke-linejoin=\"round\" points=\"" +
               points + "\"/>\n";
    svg += "<polyline class=\"curve\" clip-path=\"url(#plot)\" fill=\"none\" stroke=\"" + colour +
           "\" stroke-width=\"" + (light ? "4.5" : "3.5") + "\" stroke-linejoin=\"round\" points=\"" +
           points + "\"/>\n";

    // The swatch with its numbers.
    constexpr double kSwatchX = 630, kSwatchY = 70, kSwatch = 150;
    svg += "<rect class=\"swatch\" x=\"" + number("%g", kSwatchX) + "\" y=\"" + number("%g", kSwatchY) +
           "\" width=\"" + number("%g", kSwatch) + "\" height=\"" + number("%g", kSwatch) + "\" fill=\"" +
           colour + "\" stroke=\"#555555\"/>\n";
    std::vector<std::string> notes;
    // Lab is preferred when present. Otherwise the Y of XYZ is shown, labelled as illuminance for
    // an irradiance spectrum; it isn't affected by the change to milliwatts, which touches only
    // the curve.
    if (spectrum.lab.size() == 3) {
        if (!spectrum.labConditions.empty())
            notes.push_back("CIELAB " + spectrum.labConditions);
        notes.push_back(number("L* %.2f", spectrum.lab[0]));
        notes.push_back(number("a* %.2f", spectrum.lab[1]));
        notes.push_back(number("b* %.2f", spectrum.lab[2]));
    } else if (spectrum.xyz.size() == 3) {
        notes.push_back(
            number(spectrum.quantity == Spectrum::Quantity::Irradiance ? "E %.1f lx" : "Y %.1f cd/m\u00b2",
                   spectrum.xyz[1]));
    }
    // In this case rgb is the measured sRGB itself, so the numbers agree with the fill of the
    // swatch.
    if (spectrum.srgb.size() == 3)
        notes.push_back("sRGB " + std::to_string(rgb[0]) + " " + std::to_string(rgb[1]) + " " +
                        std::to_string(rgb[2]) + (spectrum.clipped ? " (clipped)" : ""));
    else
        notes.push_back("colour of its chromaticity");
    // The first baseline lies 26 units under the swatch, at 246, and each note moves down by 19.
    // The longest list, five notes with Lab conditions and sRGB, ends at 322, well inside the
    // page.
    double y = kSwatchY + kSwatch + 26;
    for (const std::string& note : notes) {
        svg += "<text class=\"note\" x=\"" + number("%g", kSwatchX) + "\" y=\"" + number("%g", y) + "\">" +
               xmlEscaped(note) + "</text>\n";
        y += 19;
    }
    return svg + "</svg>\n";
}

} // namespace tnd
