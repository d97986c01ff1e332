// SPDX-License-Identifier: MIT
// A measurement and its colours, one per colour space and condition.
//
// Threads: as TdType.
#pragma once

#include <optional>

#include <TenvarDevice/TdType.h>

class TdMeasurementColor;

class TN_EXPORT TdMeasurement : public TdType {
  public:
    explicit TdMeasurement(TnMeasurementRef measurement);

    TnMeasurementRef measurement() const;
    std::string mode() const;
    // One wrapper per colour in record order, made on first use and kept: two calls give the same
    // colour objects.
    std::vector<std::shared_ptr<TdMeasurementColor>> measurementColors() const;
    std::vector<std::string> availableColorSpaces() const;
    std::shared_ptr<TdMeasurementColor> measurementColorForColorSpace(const std::string& space) const;
    // Without a mode as measurementColorForColorSpace; with one, the first colour of the space whose
    // "Illumination" attribute is the mode, or null.
    std::shared_ptr<TdMeasurementColor>
    measurementColorForColorSpace(const std::string& space, const std::optional<std::string>& mode) const;

  private:
    mutable std::optional<std::vector<std::shared_ptr<TdMeasurementColor>>> m_colors;
};

// A wavelength range in nanometres: location is the first wavelength, length the span to the last.
struct TdRange {
    int64_t location = 0;
    int64_t length = 0;
    friend bool operator==(const TdRange&, const TdRange&) = default;
};
// The location of a range that does not exist.
inline constexpr int64_t kTdNotFound = INT64_MAX;

class TN_EXPORT TdMeasurementColor : public TdType {
  public:
    explicit TdMeasurementColor(TnMeasurementColorRef color);

    TnMeasurementColorRef color() const;
    std::string colorSpace() const;
    std::string observer() const;
    std::string illuminant() const;
    std::string filter() const;
    uint32_t numberOfComponents() const;
    // The components as reals (numberOfComponents of them).
    std::vector<double> components() const;
    TdValue::Dictionary attributes() const;
    // (kTdNotFound, 0) for a colour without a spectral range.
    TdRange spectralRange() const;
};
