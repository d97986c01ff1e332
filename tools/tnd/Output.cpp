// SPDX-License-Identifier: MIT
// Formatting of devices, measurements, spectra and arbitrary library objects for people and scripts.
#include "tools/tnd/Output.h"

#include "Shared/TnLogFiles.h"
#include "tools/tnd/Client.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace tnd {

namespace {

bool isA(TnTypeRef object, TnTypeID type) { return object && TnGetTypeID(object) == type; }

std::string formatDouble(double value) {
    if (!std::isfinite(value))
        return "null";
    char buffer[40];
    snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

std::string description(TnTypeRef object) {
    TnStringRef described = TnCopyDescription(object);
    std::string result = text(described);
    TnRelease(described);
    return result;
}

template <typename Ref> Ref element(TnArrayRef array, uint32_t index) {
    return static_cast<Ref>(const_cast<void*>(TnArrayGetValueAtIndex(array, index)));
}

// Names of the components of the common colour spaces, for CSV headers and tables.
std::vector<std::string> componentNames(const std::string& space, size_t count) {
    static const std::pair<const char*, std::vector<std::string>> kKnown[] = {
        {"Lab", {"L", "a", "b"}}, {"XYZ", {"X", "Y", "Z"}}, {"yxY", {"Y", "x", "y"}}, {"sRGB", {"R", "G", "B"}}};
    for (const auto& [name, components] : kKnown)
        if (space == name && components.size() == count)
            return components;
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i)
        names.push_back(std::to_string(i + 1));
    return names;
}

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

std::string attributeText(TnTypeRef value) {
    return isA(value, TnStringGetTypeID()) ? text(as<TnStringRef>(value)) : jsonValue(value);
}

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
    std::vector<double> wavelengths(count);
    std::vector<double> parts;
    if (TnArrayRef range = TnMeasurementColorCopySpectralRange(color)) {
        for (uint32_t i = 0; i < TnArrayGetCount(range); ++i)
            parts.push_back(TnStringGetDoubleValue(element<TnStringRef>(range, i)));
        TnRelease(range);
    }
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

std::string xmlEscaped(const std::string& value) {
    std::string escaped;
    for (char c : value) {
        switch (c) {
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '&': escaped += "&amp;"; break;
        case '"': escaped += "&quot;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

} // namespace

std::string shown(const std::string& value) { return tn::escapeControlCharacters(value); }

std::string jsonString(const std::string& value) {
    std::string out = "\"";
    for (unsigned char c : value) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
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

std::string jsonNumberFromDecimal(const std::string& value) {
    static const std::regex kJSONNumber(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
    if (std::regex_match(value, kJSONNumber))
        return value;
    // The library writes values in the C locale; anything else is read the same way.
    char* end = nullptr;
    const double parsed = strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0')
        return "null";
    return formatDouble(parsed);
}

std::string jsonValue(TnTypeRef object) {
    if (!object)
        return "null";
    if (isA(object, TnStringGetTypeID()))
        return jsonString(text(as<TnStringRef>(object)));
    if (isA(object, TnNumberGetTypeID())) {
        auto number = as<TnNumberRef>(object);
        if (TnNumberGetNumberType(number) == kTnNumberTypeBoolean)
            return TnNumberGetBoolean(number) ? "true" : "false";
        if (TnNumberIsFloatingPoint(number))
            return formatDouble(TnNumberGetDouble(number));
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
            const std::string name = isA(key, TnStringGetTypeID()) ? text(as<TnStringRef>(key)) : description(key);
            out += (i ? "," : "") + jsonString(name) + ":" + jsonValue(TnDictionaryGetObjectForKey(dictionary, key));
        }
        return out + "}";
    }
    if (isA(object, TnDataGetTypeID())) {
        auto data = as<TnDataRef>(object);
        const auto* bytes = static_cast<const uint8_t*>(TnDataGetBytes(data));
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

std::string calibrationText(TnInteger status) {
    switch (status) {
    case 1: return "calibrated";
    case -1: return "calibrating";
    default: return "not calibrated";
    }
}

std::string changeNames(TnDeviceChangeFlags changes) {
    static const std::pair<TnDeviceChangeFlags, const char*> kNames[] = {
        {kTnDeviceChangeCalibrationStatus, "calibration"}, {kTnDeviceChangeConnected, "connected"},
        {kTnDeviceChangeMode, "mode"}, {kTnDeviceChangeModes, "modes"}, {kTnDeviceChangeName, "name"},
        {kTnDeviceChangeEnabled, "enabled"}, {kTnDeviceChangeAvailable, "available"},
        {kTnDeviceChangeSerialNumber, "serialNumber"},
        {kTnDeviceChangeSoftwareMeasurementAvail, "softwareMeasurement"},
        {kTnDeviceChangeAttributes, "attributes"}, {kTnDeviceChangeLockHolder, "lock"}};
    std::string names;
    for (const auto& [bit, name] : kNames)
        if (changes & bit)
            names += (names.empty() ? "" : ",") + std::string(name);
    return names;
}

std::string deviceJSON(TnDeviceRef device) {
    TnStringRef holder = TnDeviceGetLockHolder(device);
    std::string out = "{";
    out += "\"name\":" + jsonString(text(TnDeviceGetName(device)));
    out += ",\"path\":" + jsonString(text(TnDeviceGetPath(device)));
    out += ",\"displayName\":" + jsonString(text(TnDeviceGetDisplayName(device)));
    out += ",\"serialNumber\":" + jsonString(text(TnDeviceGetSerialNumber(device)));
    out += ",\"mode\":" + jsonString(text(TnDeviceGetMode(device)));
    out += ",\"modes\":" + jsonValue(TnDeviceGetModes(device));
    out += ",\"calibration\":" + jsonString(calibrationText(TnDeviceGetCalibrationStatus(device)));
    out += std::string(",\"connected\":") + (TnDeviceGetConnected(device) ? "true" : "false");
    out += std::string(",\"available\":") + (TnDeviceGetAvailable(device) ? "true" : "false");
    out += std::string(",\"enabled\":") + (TnDeviceGetEnabled(device) ? "true" : "false");
    out += ",\"lockHolder\":" + (holder ? jsonString(text(holder)) : std::string("null"));
    out += ",\"attributes\":" + jsonValue(TnDeviceGetAttributes(device));
    return out + "}";
}

void MeasurementPrinter::print(TnMeasurementSetRef set) {
    for (TnUInteger i = 0; i < TnMeasurementSetGetCount(set); ++i)
        print(TnMeasurementSetGetMeasurementAtIndex(set, i));
}

void MeasurementPrinter::print(TnMeasurementRef measurement) {
    const TnUInteger colors = TnMeasurementGetColorCount(measurement);
    const std::string mode = text(TnMeasurementGetMode(measurement));
    const std::string name = text(TnMeasurementGetName(measurement));
    switch (m_format) {
    case Format::JSON: {
        std::string out = "{\"device\":" + jsonString(m_device) + ",\"mode\":" + jsonString(mode) +
                          ",\"name\":" + jsonString(name) + ",\"colors\":[";
        for (TnUInteger c = 0; c < colors; ++c) {
            TnMeasurementColorRef color = TnMeasurementGetColorAtIndex(measurement, c);
            out += (c ? ",{" : "{");
            out += "\"space\":" + jsonString(text(TnMeasurementColorGetColorSpace(color))) + ",\"values\":[";
            const std::vector<std::string> values = valuesOf(color);
            for (size_t v = 0; v < values.size(); ++v)
                out += (v ? "," : "") + jsonNumberFromDecimal(values[v]);
            out += "],\"attributes\":" + jsonValue(TnMeasurementColorGetAttributes(color)) + "}";
        }
        printf("%s]}\n", out.c_str());
        break;
    }
    case Format::CSV: {
        if (!m_headerWritten) {
            for (TnUInteger c = 0; c < colors; ++c) {
                TnMeasurementColorRef color = TnMeasurementGetColorAtIndex(measurement, c);
                const std::string space = text(TnMeasurementColorGetColorSpace(color));
                const size_t count = TnMeasurementColorGetNumberOfValues(color);
                std::vector<std::string> components = componentNames(space, count);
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
        std::vector<std::string> row(m_columns.size());
        for (TnUInteger c = 0; c < colors; ++c) {
            TnMeasurementColorRef color = TnMeasurementGetColorAtIndex(measurement, c);
            const std::string space = text(TnMeasurementColorGetColorSpace(color));
            const std::vector<std::string> values = valuesOf(color);
            // Columns are found by position within their colour space, so a later measurement with
            // fewer spaces leaves the missing ones empty rather than shifting the row.
            auto first = std::find_if(m_columns.begin(), m_columns.end(),
                                      [&](const std::string& col) { return col.rfind(space + ":", 0) == 0; });
            for (size_t v = 0; v < values.size() && first != m_columns.end(); ++v, ++first) {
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
            if (values.size() > 8) {
                const std::vector<double> wavelengths = wavelengthsOf(color, values.size());
                char summary[96];
                snprintf(summary, sizeof summary, "%zu values, %g-%g (tnd spectrum plots them)", values.size(),
                         wavelengths.front(), wavelengths.back());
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
                attributes += " " + text(key) + "=" + attributeText(TnMeasurementColorGetAttribute(color, key));
            }
            printf("  %-9s %s\n", shown(space).c_str(), shown(line + attributes).c_str());
        }
        break;
    }
    }
    fflush(stdout);
}

Spectrum spectrumOf(TnMeasurementRef measurement) {
    Spectrum spectrum;
    TnMeasurementColorRef color = TnMeasurementGetColorForColorSpace(measurement, kTnDeviceColorSpaceSpectral);
    const TnUInteger count = TnMeasurementColorGetNumberOfValues(color);
    if (!color || count == 0)
        return spectrum;
    spectrum.values.resize(count);
    TnMeasurementColorGetDoubleValues(color, spectrum.values.data());
    spectrum.wavelengths = wavelengthsOf(color, count);
    return spectrum;
}

std::string spectrumPlot(const Spectrum& spectrum, int width, int height) {
    if (spectrum.values.empty() || width < 8 || height < 2)
        return {};
    const double top = std::max(*std::max_element(spectrum.values.begin(), spectrum.values.end()), 1e-12);
    const double bottom = std::min(0.0, *std::min_element(spectrum.values.begin(), spectrum.values.end()));
    const int columns = std::min<int>(width - 9, static_cast<int>(spectrum.values.size()) * 2);
    std::vector<std::string> grid(static_cast<size_t>(height), std::string(static_cast<size_t>(columns), ' '));
    for (int x = 0; x < columns; ++x) {
        // Nearest sample for each column (the plot is a sketch, not a resampling).
        const size_t index = static_cast<size_t>(std::lround(static_cast<double>(x) * static_cast<double>(spectrum.values.size() - 1) /
                                                             std::max(1, columns - 1)));
        const double fraction = (spectrum.values[index] - bottom) / (top - bottom);
        const int filled = static_cast<int>(std::lround(fraction * (height - 1)));
        for (int y = 0; y <= filled; ++y)
            grid[static_cast<size_t>(height - 1 - y)][static_cast<size_t>(x)] = y == filled ? '*' : '.';
    }
    std::string out;
    for (int y = 0; y < height; ++y) {
        char label[16] = "";
        if (y == 0)
            snprintf(label, sizeof label, "%7.3f", top);
        else if (y == height - 1)
            snprintf(label, sizeof label, "%7.3f", bottom);
        char prefix[24];
        snprintf(prefix, sizeof prefix, "%7s |", label);
        out += prefix + grid[static_cast<size_t>(y)] + "\n";
    }
    char ends[64];
    snprintf(ends, sizeof ends, "%-8g%*g", spectrum.wavelengths.front(), std::max(1, columns - 8),
             spectrum.wavelengths.back());
    return out + "        +" + std::string(static_cast<size_t>(columns), '-') + "\n         " + ends + "\n";
}

std::string spectrumSVG(const Spectrum& spectrum, const std::string& title) {
    constexpr double kWidth = 640, kHeight = 360, kMargin = 40;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"360\" viewBox=\"0 0 640 360\">\n";
    svg += "<title>" + xmlEscaped(title) + "</title>\n<rect width=\"640\" height=\"360\" fill=\"white\"/>\n";
    if (!spectrum.values.empty()) {
        const double top = std::max(*std::max_element(spectrum.values.begin(), spectrum.values.end()), 1e-12);
        const double first = spectrum.wavelengths.front(), last = spectrum.wavelengths.back();
        const double span = last > first ? last - first : 1;
        std::string points;
        for (size_t i = 0; i < spectrum.values.size(); ++i) {
            char point[64];
            snprintf(point, sizeof point, "%.1f,%.1f ",
                     kMargin + (spectrum.wavelengths[i] - first) / span * (kWidth - 2 * kMargin),
                     kHeight - kMargin - std::max(0.0, spectrum.values[i]) / top * (kHeight - 2 * kMargin));
            points += point;
        }
        char frame[512];
        snprintf(frame, sizeof frame,
                 "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"black\"/>\n"
                 "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"black\"/>\n"
                 "<text x=\"%g\" y=\"%g\" font-size=\"12\">%g</text>\n"
                 "<text x=\"%g\" y=\"%g\" font-size=\"12\" text-anchor=\"end\">%g</text>\n"
                 "<text x=\"4\" y=\"%g\" font-size=\"12\">%.3g</text>\n",
                 kMargin, kHeight - kMargin, kWidth - kMargin, kHeight - kMargin, kMargin, kMargin, kMargin,
                 kHeight - kMargin, kMargin, kHeight - kMargin + 16, first, kWidth - kMargin, kHeight - kMargin + 16,
                 last, kMargin + 4, top);
        svg += frame;
        svg += "<polyline fill=\"none\" stroke=\"#c03020\" stroke-width=\"2\" points=\"" + points + "\"/>\n";
    }
    return svg + "</svg>\n";
}

} // namespace tnd
