// SPDX-License-Identifier: MIT
// The simulated instrument's behaviour: device record, commands, measurements and injected faults.
#include "tools/sim/Instrument.h"

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceConstants.h>
#include <TenvarDevice/TnMeasurement.h>
#include <TenvarDevice/TnString.h>
#include <TenvarDevice/Ref.h>

#include <charconv>
#include <cmath>


namespace tn::sim {

std::string utf8(TnStringRef string) {
    const char* bytes = string ? TnStringGetCString(string) : nullptr;
    return bytes ? bytes : "";
}

namespace {

constexpr const char* kCommandSimFault = "SimFault";
constexpr const char* kArgumentFault = "fault";
// The range attribute of spectral colours: first, last and step in nm.
constexpr const char* kSpectralRange = "380,730,10";
// Luminance of the simulated display white in emission mode, in cd/m^2.
constexpr double kEmissionLuminance = 120.0;
// Illuminance of the simulated room light in ambient mode, in lux.
constexpr double kAmbientIlluminance = 500.0;

tn::Ref<TnStringRef> text(const std::string& value) {
    return tn::Ref<TnStringRef>::adopt(TnStringCreateWithCString(value.c_str()));
}


// Colour values travel as decimal texts, always with "." whatever the process locale.
std::string decimal(double value) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    return error == std::errc() ? std::string(buffer, end) : "0";
}

tn::Ref<TnArrayRef> valueArray(const std::vector<double>& values) {
    auto array = tn::Ref<TnArrayRef>::adopt(TnArrayCreate());
    for (double v : values)
        TnArrayAppendValue(array.get(), text(decimal(v)).get());
    return array;
}

tn::Ref<TnMeasurementColorRef> color(TnStringRef space, const std::vector<double>& values) {
    auto c = tn::Ref<TnMeasurementColorRef>::adopt(TnMeasurementColorCreate());
    TnMeasurementColorSetColorSpace(c.get(), space);
    TnMeasurementColorSetValues(c.get(), valueArray(values).get());
    return c;
}

void setConditions(TnMeasurementColorRef c, Illuminant illuminant, Observer observer) {
    TnMeasurementColorSetAttribute(c, kTnDeviceIlluminant, text(illuminantName(illuminant)).get());
    TnMeasurementColorSetAttribute(c, kTnDeviceObserver,
                                   observer == Observer::TwoDegree ? kTnDeviceObserver2 : kTnDeviceObserver10);
}

} // namespace

std::optional<Fault> faultFromName(const std::string& name) {
    if (name == "none")
        return Fault::None;
    if (name == "busy")
        return Fault::Busy;
    if (name == "misread")
        return Fault::Misread;
    if (name == "needs-calibration")
        return Fault::NeedsCalibration;
    if (name == "unplug")
        return Fault::Unplug;
    if (name == "crash")
        return Fault::Crash;
    return std::nullopt;
}

Instrument::Instrument(const ColorTables& tables, InstrumentSettings settings)
    : m_tables(tables), m_settings(settings), m_fault(settings.fault), m_random(settings.seed) {
    const std::string number = std::to_string(settings.index);
    if (settings.kind == InstrumentKind::Spectrophotometer) {
        m_name = "Tenvar SimSpectro " + number;
        m_path = "/sim/spectro" + number;
        m_modes = {tn::sim::utf8(kTnDeviceModeSpotReflectance), tn::sim::utf8(kTnDeviceModeSpotEmission),
                   tn::sim::utf8(kTnDeviceModeSpotAmbientLight), tn::sim::utf8(kTnDeviceModeScanningReflectance)};
    } else {
        m_name = "Tenvar SimColorimeter " + number;
        m_path = "/sim/colorimeter" + number;
        m_modes = {tn::sim::utf8(kTnDeviceModeSpotEmission)};
        // A colorimeter needs no calibration of its own.
        m_calibrationStatus = 1;
    }
    m_mode = m_modes.front();
}

Instrument::~Instrument() = default;

bool Instrument::calibrationValid(double now) const {
    if (m_calibrationStatus != 1)
        return false;
    return m_settings.calibrationLifetime <= 0 || now - m_calibratedAt <= m_settings.calibrationLifetime;
}

TnDeviceRef Instrument::copyDeviceRecord() const {
    TnDeviceRef device = TnDeviceCreate();
    TnDeviceSetName(device, text(m_name).get());
    TnDeviceSetSerialNumber(device, text("SIM-" + std::to_string(1000 + m_settings.index)).get());
    TnDeviceSetMode(device, text(m_mode).get());
    auto modes = tn::Ref<TnArrayRef>::adopt(TnArrayCreate());
    for (const std::string& mode : m_modes)
        TnArrayAppendValue(modes.get(), text(mode).get());
    TnDeviceSetModes(device, modes.get());
    TnDeviceSetCalibrationStatus(device, m_calibrationStatus);
    TnDeviceSetConnected(device, 1);
    TnDeviceSetEnabled(device, 1);
    TnDeviceSetAvailable(device, 1);
    TnDeviceSetSoftwareMeasurementAvailable(device, 1);
    auto set = [&](TnStringRef key, const std::string& value) { TnDeviceSetAttributeForKey(device, key, text(value).get()); };
    set(kTnDeviceAttributePath, m_path);
    set(kTnDeviceAttributeDisplayName, m_name);
    set(kTnDeviceAttributeFirmwareVersion, "1.4.2");
    set(kTnDeviceAttributeSupplier, "Tenvar");
    set(kTnDeviceAttributeIllumination, "M0");
    set(kTnDeviceAttributeIlluminationMode, "1");
    set(kTnDeviceIlluminant, illuminantName(m_illuminant));
    set(kTnDeviceObserver, m_observer == Observer::TwoDegree ? "2" : "10");
    set(kTnDeviceChartSpotIndex, std::to_string(m_patch));
    return device;
}

void Instrument::finishCalibration(double now) {
    m_calibrationStatus = 1;
    m_calibratedAt = now;
}

Spectrum Instrument::noisy(const Spectrum& spectrum) {
    if (m_settings.noise <= 0)
        return spectrum;
    std::normal_distribution<double> noise(0.0, m_settings.noise);
    Spectrum out = spectrum;
    for (double& v : out)
        v = std::max(0.0, v + noise(m_random));
    return out;
}

TnMeasurementRef Instrument::copyReflectanceMeasurement(size_t patchIndex) const {
    const Patch& patch = m_tables.patches()[patchIndex];
    Spectrum reflectance = const_cast<Instrument*>(this)->noisy(patch.reflectance);
    TnMeasurementRef measurement = TnMeasurementCreate();
    TnMeasurementSetMode(measurement, text(m_mode).get());
    TnMeasurementSetName(measurement, text(patch.name).get());

    auto spectral = color(kTnDeviceColorSpaceSpectral, std::vector<double>(reflectance.begin(), reflectance.end()));
    TnMeasurementColorSetAttribute(spectral.get(), kTnDeviceSpectralRange, text(kSpectralRange).get());
    TnMeasurementAddColor(measurement, spectral.get());

    const XYZ xyz = m_tables.reflectanceToXYZ(reflectance, m_illuminant, m_observer);
    const Lab lab = xyzToLab(xyz, m_tables.whitePoint(m_illuminant, m_observer));
    const Chromaticity xyY = xyzToChromaticity(xyz);
    struct Space {
        TnStringRef name;
        std::vector<double> values;
    };
    const Space spaces[] = {{kTnDeviceColorSpaceXYZ, {xyz.X, xyz.Y, xyz.Z}},
                            {kTnDeviceColorSpaceLab, {lab.L, lab.a, lab.b}},
                            {kTnDeviceColorSpaceyxY, {xyY.Y, xyY.x, xyY.y}}};
    for (const Space& space : spaces) {
        auto c = color(space.name, space.values);
        setConditions(c.get(), m_illuminant, m_observer);
        TnMeasurementAddColor(measurement, c.get());
    }
    // sRGB is defined for D65 and the 2-degree observer whatever the instrument is set to.
    const SRGB srgb = xyzD65ToSRGB(m_tables.reflectanceToXYZ(reflectance, Illuminant::D65, Observer::TwoDegree));
    auto rgb = color(kTnDeviceColorSpacesRGB, {double(srgb.rgb[0]), double(srgb.rgb[1]), double(srgb.rgb[2])});
    setConditions(rgb.get(), Illuminant::D65, Observer::TwoDegree);
    if (srgb.clipped)
        TnMeasurementColorSetAttribute(rgb.get(), text("Clipped").get(), kTnDeviceTrue);
    TnMeasurementAddColor(measurement, rgb.get());
    return measurement;
}

TnMeasurementRef Instrument::copyEmissionMeasurement(bool ambient) const {
    // A display white (D65) in emission, room light (illuminant A) in ambient mode, scaled to a
    // realistic luminance or illuminance.
    const Spectrum& shape = m_tables.illuminant(ambient ? Illuminant::A : Illuminant::D65);
    const double target = ambient ? kAmbientIlluminance : kEmissionLuminance;
    const double scale = target / m_tables.emissionToXYZ(shape, Observer::TwoDegree).Y;
    Spectrum radiance{};
    for (size_t i = 0; i < radiance.size(); ++i)
        radiance[i] = shape[i] * scale;
    radiance = const_cast<Instrument*>(this)->noisy(radiance);

    TnMeasurementRef measurement = TnMeasurementCreate();
    TnMeasurementSetMode(measurement, text(m_mode).get());
    TnMeasurementSetName(measurement, text(ambient ? "ambient light" : "display white").get());
    if (m_settings.kind == InstrumentKind::Spectrophotometer) {
        auto spectral = color(kTnDeviceColorSpaceSpectral, std::vector<double>(radiance.begin(), radiance.end()));
        TnMeasurementColorSetAttribute(spectral.get(), kTnDeviceSpectralRange, text(kSpectralRange).get());
        TnMeasurementAddColor(measurement, spectral.get());
    }
    const XYZ xyz = m_tables.emissionToXYZ(radiance, m_observer);
    const Chromaticity xyY = xyzToChromaticity(xyz);
    auto add = [&](TnStringRef space, std::vector<double> values) {
        auto c = color(space, values);
        TnMeasurementColorSetAttribute(c.get(), kTnDeviceObserver,
                                       m_observer == Observer::TwoDegree ? kTnDeviceObserver2 : kTnDeviceObserver10);
        TnMeasurementAddColor(measurement, c.get());
    };
    add(kTnDeviceColorSpaceXYZ, {xyz.X, xyz.Y, xyz.Z});
    add(kTnDeviceColorSpaceyxY, {xyY.Y, xyY.x, xyY.y});
    if (ambient || m_settings.kind == InstrumentKind::Colorimeter)
        add(kTnDeviceColorSpaceLUX, {ambient ? xyz.Y : xyz.Y * M_PI});
    return measurement;
}

Reply Instrument::measure(double now) {
    Reply reply;
    const bool reflective = m_mode == tn::sim::utf8(kTnDeviceModeSpotReflectance) || m_mode == tn::sim::utf8(kTnDeviceModeScanningReflectance);
    if (reflective && !calibrationValid(now)) {
        reply.code = kCodeNeedsCalibration;
        reply.message = m_calibrationStatus == 1 ? "the calibration has expired: calibrate the instrument"
                                                 : "the instrument is not calibrated: calibrate it first";
        return reply;
    }
    TnMeasurementSetRef set = TnMeasurementSetCreate();
    TnMeasurementSetSetName(set, text(m_name).get());
    if (m_mode == tn::sim::utf8(kTnDeviceModeScanningReflectance)) {
        for (size_t p = 0; p < m_tables.patches().size(); ++p) {
            auto m = tn::Ref<TnMeasurementRef>::adopt(copyReflectanceMeasurement(p));
            TnMeasurementSetAddMeasurement(set, m.get());
        }
    } else if (reflective) {
        size_t patch = m_patch > 0 ? static_cast<size_t>(m_patch - 1) : m_nextCyclePatch;
        if (m_patch == 0)
            m_nextCyclePatch = (m_nextCyclePatch + 1) % m_tables.patches().size();
        auto m = tn::Ref<TnMeasurementRef>::adopt(copyReflectanceMeasurement(patch));
        TnMeasurementSetAddMeasurement(set, m.get());
    } else {
        auto m = tn::Ref<TnMeasurementRef>::adopt(copyEmissionMeasurement(m_mode == tn::sim::utf8(kTnDeviceModeSpotAmbientLight)));
        TnMeasurementSetAddMeasurement(set, m.get());
    }
    reply.measurements = set;
    reply.delaySeconds = m_settings.measureSeconds;
    return reply;
}

Reply Instrument::setAttribute(const std::string& key, const std::string& value) {
    Reply reply;
    reply.statusChanged = true;
    if (key == tn::sim::utf8(kTnDeviceIlluminant)) {
        std::optional<Illuminant> ill = illuminantFromName(value);
        if (!ill || *ill == Illuminant::A) {
            return {kCodeBadArgument, "illuminant \"" + value + "\" is not offered: use D65 or D50"};
        }
        m_illuminant = *ill;
    } else if (key == tn::sim::utf8(kTnDeviceObserver)) {
        if (value != "2" && value != "10")
            return {kCodeBadArgument, "observer \"" + value + "\" is not offered: use 2 or 10"};
        m_observer = value == "2" ? Observer::TwoDegree : Observer::TenDegree;
    } else if (key == tn::sim::utf8(kTnDeviceChartSpotIndex) || key == "patch") {
        int patch = -1;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), patch);
        if (error != std::errc() || end != value.data() + value.size() || patch < 0 ||
            patch > static_cast<int>(m_tables.patches().size()))
            return {kCodeBadArgument, "patch \"" + value + "\" is not 0 (cycle) or 1 to 24"};
        m_patch = patch;
    } else {
        return {kCodeBadArgument, "attribute \"" + key + "\" cannot be set on this instrument"};
    }
    return reply;
}

Reply Instrument::handle(TnDeviceCommandRef command, double now) {
    const std::string name = tn::sim::utf8(TnDeviceCommandGetCommandName(command));
    if (name == kCommandSimFault) {
        const std::string which = tn::sim::utf8(TnDeviceCommandGetArgument(command, text(kArgumentFault).get()));
        std::optional<Fault> fault = faultFromName(which);
        if (!fault)
            return {kCodeBadArgument, "unknown fault \"" + which + "\": use none, busy, misread, needs-calibration, "
                                      "unplug or crash"};
        m_fault = *fault;
        if (*fault == Fault::NeedsCalibration) {
            m_calibrationStatus = 0;
            m_fault = Fault::None;
            Reply reply{kCodeOK, "calibration cleared"};
            reply.statusChanged = true;
            return reply;
        }
        if (*fault == Fault::Unplug || *fault == Fault::Crash) {
            Reply reply{kCodeOK, which};
            reply.fault = *fault;
            m_fault = Fault::None;
            return reply;
        }
        return {kCodeOK, "fault armed: " + which};
    }
    // An armed fault answers the next instrument command in place of the instrument.
    if (m_fault == Fault::Busy) {
        m_fault = Fault::None;
        return {kCodeBusy, "the instrument is busy: try again"};
    }
    if (m_fault == Fault::Misread && name == tn::sim::utf8(kTnDeviceCommandMeasure)) {
        m_fault = Fault::None;
        return {kCodeMisread, "the measurement failed: the sample could not be read, measure again"};
    }
    if (name == tn::sim::utf8(kTnDeviceCommandMeasure))
        return measure(now);
    if (name == tn::sim::utf8(kTnDeviceCommandCalibrate)) {
        if (m_settings.kind == InstrumentKind::Colorimeter)
            return {kCodeOK, "calibrated"};
        m_calibrationStatus = -1;
        Reply reply{kCodeOK, "calibrated"};
        reply.delaySeconds = m_settings.calibrationSeconds;
        reply.calibrationStarted = true;
        reply.statusChanged = true;
        return reply;
    }
    if (name == tn::sim::utf8(kTnDeviceCommandClearCalibration)) {
        if (m_settings.kind == InstrumentKind::Spectrophotometer)
            m_calibrationStatus = 0;
        Reply reply{kCodeOK, "calibration cleared"};
        reply.statusChanged = true;
        return reply;
    }
    if (name == tn::sim::utf8(kTnDeviceCommandSetMode)) {
        const std::string mode = tn::sim::utf8(TnDeviceCommandGetArgument(command, kTnDeviceCommandArgMode));
        for (const std::string& offered : m_modes) {
            if (offered == mode) {
                m_mode = mode;
                Reply reply{kCodeOK, "mode " + mode};
                reply.statusChanged = true;
                return reply;
            }
        }
        return {kCodeBadArgument, "mode \"" + mode + "\" is not offered by " + m_name};
    }
    if (name == tn::sim::utf8(kTnDeviceCommandSetAttribute)) {
        return setAttribute(tn::sim::utf8(TnDeviceCommandGetArgument(command, kTnDeviceCommandArgKey)),
                            tn::sim::utf8(TnDeviceCommandGetArgument(command, kTnDeviceCommandArgValue)));
    }
    if (name == tn::sim::utf8(kTnDeviceCommandSetAttributes)) {
        auto keys = static_cast<TnArrayRef>(const_cast<void*>(
            __TnDynamicCastHelper(TnDeviceCommandGetArgumentForKey(command, kTnDeviceCommandArgKeys), "TnArrayRef")));
        auto values = static_cast<TnArrayRef>(const_cast<void*>(
            __TnDynamicCastHelper(TnDeviceCommandGetArgumentForKey(command, kTnDeviceCommandArgValues), "TnArrayRef")));
        if (!keys || !values || TnArrayGetCount(keys) != TnArrayGetCount(values))
            return {kCodeBadArgument, "SetAttributes needs \"keys\" and \"values\" arrays of the same length"};
        Reply last{kCodeOK, "attributes set"};
        for (uint32_t i = 0; i < TnArrayGetCount(keys); ++i) {
            auto key = static_cast<TnStringRef>(const_cast<void*>(TnArrayGetValueAtIndex(keys, i)));
            auto value = static_cast<TnStringRef>(const_cast<void*>(TnArrayGetValueAtIndex(values, i)));
            Reply one = setAttribute(tn::sim::utf8(key), tn::sim::utf8(value));
            if (one.code != kCodeOK)
                return one;
        }
        last.statusChanged = true;
        return last;
    }
    if (name == tn::sim::utf8(kTnDeviceCommandCancelMeasure))
        return {kCodeOK, "nothing to cancel"};
    return {kCodeUnknownCommand, "the instrument does not know the command \"" + name + "\""};
}

} // namespace tn::sim
