// SPDX-License-Identifier: MIT
// What the tool prints: devices, measurements (table, JSON lines, CSV), spectra and library objects.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <TenvarDevice/TenvarDevice.h>
#include <TenvarDevice/TenvarDevice.hpp>

namespace tnd {

enum class Format { Table, JSON, CSV };

// A text from the wire as it may be shown on a terminal: control characters escaped, so names with
// newlines or escape sequences can neither forge lines nor drive the terminal.
std::string shown(const std::string& value);

// JSON texts.
std::string jsonString(const std::string& value);
// A decimal value string as a JSON number: kept as written when it is one, else converted; null
// when it is no finite number.
std::string jsonNumberFromDecimal(const std::string& value);
// Any library object as JSON: strings, numbers, booleans, arrays and dictionaries as themselves,
// data as a hexadecimal string, anything else as its description.
std::string jsonValue(TnTypeRef object);

// A binding-layer value as JSON (bytes as a hexadecimal string).
std::string jsonValue(const TdValue& value);

// The attribute in which the service names a device's lock holder.
inline constexpr const char* kLockHolderAttribute = "__lockholder";
// Who holds the device's lock, when someone does.
std::optional<std::string> lockHolderOf(const TdDevice& device);
// A device as one JSON object.
std::string deviceJSON(const TdDevice& device);
// Prints the rows as columns two spaces apart, each as wide as its widest cell (the last one unpadded).
void printTable(const std::vector<std::vector<std::string>>& rows);
std::string calibrationText(TnInteger status);
// The names of the changed fields, in a fixed order.
std::vector<std::string> changeList(TnDeviceChangeFlags changes);

// A moment on the wall clock, for event lines.
struct TimeStamp {
    long long seconds = 0; // since the epoch
    int milliseconds = 0;
    static TimeStamp now();
    // ISO 8601 in UTC with milliseconds: 2026-12-25T06:40:01.123Z
    std::string iso8601UTC() const;
    // ISO 8601 in local time with its offset: 2026-12-25T07:40:01.123+01:00
    std::string local() const;
};

// Measurement output. `device` names where the measurement came from.
class MeasurementPrinter {
  public:
    MeasurementPrinter(Format format, std::string device) : m_format(format), m_device(std::move(device)) {}
    void print(TnMeasurementSetRef set);
    void print(TnMeasurementRef measurement);

  private:
    Format m_format;
    std::string m_device;
    std::vector<std::string> m_columns; // CSV: fixed by the first measurement
    bool m_headerWritten = false;
};

// The spectral colour of a measurement, as wavelengths and values, with what a plot names beside
// it; values empty when there is none.
struct Spectrum {
    enum class Quantity { Reflectance, Radiance, Irradiance };
    std::vector<double> wavelengths;
    std::vector<double> values;
    Quantity quantity = Quantity::Reflectance;
    std::string mode, name;
    std::vector<double> lab;   // L*, a*, b* when measured
    std::string labConditions; // illuminant and observer of the Lab values, e.g. "D50/2°"
    std::vector<int> srgb;     // 0 to 255 each, when measured
    std::vector<double> xyz;   // when measured (gives emission curves their colour)
    bool clipped = false;      // the sRGB colour lies outside the gamut
};
Spectrum spectrumOf(TnMeasurementRef measurement);
// A terminal plot of the given width (0: the terminal's own, else 80) and height in characters;
// Unicode block characters in a UTF-8 locale, ASCII otherwise.
std::string spectrumPlot(const Spectrum& spectrum, int width, int height);
std::string spectrumPlot(const Spectrum& spectrum, int width, int height, bool unicode);
// A report-ready SVG picture: titled with the device, mode and patch name, axis titles with units,
// a 50 nm grid, reflectance on a fixed 0 to 1 scale, the curve in the patch's own colour.
std::string spectrumSVG(const Spectrum& spectrum, const std::string& device);
// The width of the terminal on standard output; 0 when it is no terminal.
int terminalWidth();

} // namespace tnd
