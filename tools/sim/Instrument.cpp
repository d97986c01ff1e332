// SPDX-License-Identifier: MIT
// The simulated instrument's behaviour: device record, commands, measurements and injected faults.
#include "tools/sim/Instrument.h"

#include <charconv>
#include <cmath>

#include <TenvarDevice/Ref.h>
#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceConstants.h>
#include <TenvarDevice/TnMeasurement.h>
#include <TenvarDevice/TnString.h>
#include "Shared/TnCast.h"

namespace tn::sim {

// A null reference and a null C string both become "", because building a std::string from a null
// pointer is undefined. Callers can therefore compare a command argument directly, and an absent
// one fails the same checks as an empty one.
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
// Illuminance of the simulated lamp (CIE illuminant A, a tungsten lamp) in ambient mode, in lux.
constexpr double kAmbientIlluminance = 500.0;
// The attribute that picks what the display shows in emission mode.
constexpr const char* kAttributeDisplayPatch = "DisplayPatch";

// The display's primaries: Gaussian emission bands (peak and standard deviation in nm), like a
// wide-gamut LED-backlit panel (primaries near x,y 0.68,0.32 / 0.27,0.70 / 0.15,0.04).
struct Band {
    double peak, width;
};
// The order is red, green, blue and must follow DisplayPatch, where White is 0: displaySpectrum()
// matches band p with the enumerator of value p + 1.
constexpr Band kPrimaryBands[3] = {{635.0, 22.0}, {540.0, 20.0}, {455.0, 20.0}};

const char* displayPatchName(DisplayPatch patch) {
    switch (patch) {
    case DisplayPatch::White:
        return "white";
    case DisplayPatch::Red:
        return "red";
    case DisplayPatch::Green:
        return "green";
    case DisplayPatch::Blue:
        return "blue";
    }
    return "white";
}

// The Ref takes over the reference that the create call returns. A temporary Ref lives until the
// end of the full expression, so text(x).get() can be passed to a call but must not be kept in a
// raw pointer.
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

// Records under which illuminant and observer a colour was computed. The caller passes them in
// because the sRGB colour uses fixed conditions, not the instrument's settings.
void setConditions(TnMeasurementColorRef c, Illuminant illuminant, Observer observer) {
    TnMeasurementColorSetAttribute(c, kTnDeviceIlluminant, text(illuminantName(illuminant)).get());
    TnMeasurementColorSetAttribute(
        c, kTnDeviceObserver, observer == Observer::TwoDegree ? kTnDeviceObserver2 : kTnDeviceObserver10);
}

} // namespace

// Compares against displayPatchName(), so the accepted names and the reported names cannot drift
// apart. A new patch has to be added to this list as well as to that switch. The match is
// case-sensitive.
std::optional<DisplayPatch> displayPatchFromName(const std::string& name) {
    for (DisplayPatch patch :
         {DisplayPatch::White, DisplayPatch::Red, DisplayPatch::Green, DisplayPatch::Blue}) {
        if (name == displayPatchName(patch))
            return patch;
    }
    return std::nullopt;
}

// Builds three bands of peak height 1, finds the weight of each that makes their sum the wanted
// white, then adds up the bands the patch shows. A single primary keeps the weight it has within
// white, so the red, green and blue spectra add up to the white one.
Spectrum displaySpectrum(const ColorTables& tables, DisplayPatch patch, double whiteLuminance) {
    Spectrum bands[3]{};
    XYZ xyz[3];
    for (int p = 0; p < 3; ++p) {
        for (int i = 0; i < kSampleCount; ++i) {
            // The distance from the peak in standard deviations. For the green band, sample 16 is
            // 380 + 160 = 540 nm, so d is 0 and the value 1; sample 18 is 560 nm, so d is 1 and
            // the value exp(-0.5), about 0.61.
            const double d =
                (kFirstWavelength + i * kWavelengthStep - kPrimaryBands[p].peak) / kPrimaryBands[p].width;
            bands[p][i] = std::exp(-0.5 * d * d);
        }
        xyz[p] = tables.emissionToXYZ(bands[p], Observer::TwoDegree);
    }
    // Weights w with sum(w[p] * xyz[p]) = the D65 white point scaled to the luminance (Cramer's rule).
    const XYZ d65 = tables.whitePoint(Illuminant::D65, Observer::TwoDegree);
    // Dividing by d65.Y removes the scale of the white point, so the target Y is exactly
    // whiteLuminance while X and Z keep the proportions of D65.
    const double t[3] = {d65.X * whiteLuminance / d65.Y, whiteLuminance, d65.Z * whiteLuminance / d65.Y};
    // Each column holds the XYZ of one unweighted band, so multiplying the matrix by the three
    // weights gives the XYZ of the mixture.
    const double m[3][3] = {
        {xyz[0].X, xyz[1].X, xyz[2].X}, {xyz[0].Y, xyz[1].Y, xyz[2].Y}, {xyz[0].Z, xyz[1].Z, xyz[2].Z}};
    auto det = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
               a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    // The divisor for all three weights. It is zero when the bands are linearly dependent in XYZ,
    // for example when two of them are identical, so a change to the band table must keep the
    // primaries distinct.
    const double whole = det(m);
    double weights[3];
    for (int c = 0; c < 3; ++c) {
        double replaced[3][3];
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                replaced[r][k] = k == c ? t[r] : m[r][k];
        weights[c] = det(replaced) / whole;
    }
    Spectrum out{};
    for (int p = 0; p < 3; ++p) {
        // White takes all three bands. Green has the value 2 and so takes p = 1 alone.
        const bool shown = patch == DisplayPatch::White || static_cast<int>(patch) == p + 1;
        for (int i = 0; i < kSampleCount && shown; ++i)
            out[i] += weights[p] * bands[p][i];
    }
    return out;
}

// Names are matched exactly. An empty result lets handle() refuse the command and leave a fault
// that is already armed untouched.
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

// The tables are held by reference and must outlive the instrument. The settings are copied, and
// the fault and the random generator start from them, so the same seed and the same sequence of
// measurements give the same noise.
Instrument::Instrument(const ColorTables& tables, InstrumentSettings settings)
    : m_tables(tables), m_settings(settings), m_fault(settings.fault), m_random(settings.seed) {
    const std::string number = std::to_string(settings.index);
    if (settings.kind == InstrumentKind::Spectrophotometer) {
        m_name = "Tenvar SimSpectro " + number;
        m_path = "/sim/spectro" + number;
        m_modes = {tn::sim::utf8(kTnDeviceModeSpotReflectance), tn::sim::utf8(kTnDeviceModeSpotEmission),
                   tn::sim::utf8(kTnDeviceModeSpotAmbientLight),
                   tn::sim::utf8(kTnDeviceModeScanningReflectance)};
    } else {
        m_name = "Tenvar SimColorimeter " + number;
        m_path = "/sim/colorimeter" + number;
        m_modes = {tn::sim::utf8(kTnDeviceModeSpotEmission)};
        // A colorimeter needs no calibration of its own.
        m_calibrationStatus = 1;
    }
    // The instrument starts in the first mode listed: spot reflectance for a spectrophotometer,
    // spot emission for a colorimeter.
    m_mode = m_modes.front();
    // Armed from the start, a cleared calibration is simply the state the instrument begins in.
    if (m_fault == Fault::NeedsCalibration) {
        m_calibrationStatus = 0;
        m_fault = Fault::None;
    }
}

// Releases the result of a measurement that was still running. complete() hands this reference to
// its reply and cancel() releases it, and both clear the field, so it is not released a second
// time here.
Instrument::~Instrument() {
    TnRelease(m_runningSet);
}

// A status of -1, while calibrating, counts as not valid. The end of the lifetime is exclusive:
// calibrated at 100 with a lifetime of 60, it holds at 159 and no longer at 160, the moment
// calibrationExpiresAt() gives.
bool Instrument::calibrationValid(double now) const {
    if (m_calibrationStatus != 1)
        return false;
    return m_settings.calibrationLifetime <= 0 || m_settings.kind == InstrumentKind::Colorimeter ||
           now - m_calibratedAt < m_settings.calibrationLifetime;
}

std::optional<double> Instrument::calibrationExpiresAt() const {
    if (m_calibrationStatus != 1 || m_settings.calibrationLifetime <= 0 ||
        m_settings.kind == InstrumentKind::Colorimeter)
        return std::nullopt;
    return m_calibratedAt + m_settings.calibrationLifetime;
}

// Acts only on a status of 1, so a call that arrives during a recalibration, or after the expiry
// was already noted, changes nothing and returns false. The expired flag stays behind so that
// startMeasurement() can tell a lapsed calibration from one never made.
bool Instrument::expireCalibration(double now) {
    if (m_calibrationStatus != 1 || calibrationValid(now))
        return false;
    m_calibrationStatus = 0;
    m_calibrationExpired = true;
    return true;
}

// Builds a new record from the current state on each call, and the caller owns it. A change of
// mode, calibration or attribute therefore reaches clients only when the driver posts another
// record, which Reply::statusChanged asks for.
TnDeviceRef Instrument::copyDeviceRecord() const {
    TnDeviceRef device = TnDeviceCreate();
    TnDeviceSetName(device, text(m_name).get());
    // Spectrophotometers are numbered from SIM-1001, colorimeters from SIM-2001.
    const int series = m_settings.kind == InstrumentKind::Spectrophotometer ? 1000 : 2000;
    TnDeviceSetSerialNumber(device, text("SIM-" + std::to_string(series + m_settings.index)).get());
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
    auto set = [&](TnStringRef key, const std::string& value) {
        TnDeviceSetAttributeForKey(device, key, text(value).get());
    };
    set(kTnDeviceAttributePath, m_path);
    set(kTnDeviceAttributeDisplayName, m_name);
    set(kTnDeviceAttributeFirmwareVersion, "1.4.2");
    set(kTnDeviceAttributeSupplier, "Tenvar");
    set(kTnDeviceAttributeIllumination, "M0");
    set(kTnDeviceAttributeIlluminationMode, "1");
    set(kTnDeviceIlluminant, illuminantName(m_illuminant));
    set(kTnDeviceObserver, m_observer == Observer::TwoDegree ? "2" : "10");
    set(kTnDeviceChartSpotIndex, std::to_string(m_patch));
    // Reported under the same condition as setAttribute() accepts it, so a colorimeter neither
    // shows nor takes this attribute.
    if (m_settings.kind == InstrumentKind::Spectrophotometer)
        set(text(kAttributeDisplayPatch).get(), displayPatchName(m_displayPatch));
    return device;
}

// Adds an independent Gaussian error to each sample, in the unit of the spectrum it is given,
// whether reflectance or radiance. With no noise set, the generator is not advanced.
Spectrum Instrument::noisy(const Spectrum& spectrum) {
    if (m_settings.noise <= 0)
        return spectrum;
    std::normal_distribution<double> noise(0.0, m_settings.noise);
    Spectrum out = spectrum;
    for (double& v : out)
        v = std::max(0.0, v + noise(m_random));
    return out;
}

// Derives all the colours from one noisy spectrum, so the spectral, XYZ, Lab, yxY and sRGB values
// of a measurement agree with each other. The index counts from 0 and is not checked here;
// copyMeasurementSet() keeps it within the chart.
TnMeasurementRef Instrument::copyReflectanceMeasurement(size_t patchIndex) {
    const Patch& patch = m_tables.patches()[patchIndex];
    Spectrum reflectance = noisy(patch.reflectance);
    TnMeasurementRef measurement = TnMeasurementCreate();
    TnMeasurementSetMode(measurement, text(m_mode).get());
    TnMeasurementSetName(measurement, text(patch.name).get());

    auto spectral =
        color(kTnDeviceColorSpaceSpectral, std::vector<double>(reflectance.begin(), reflectance.end()));
    TnMeasurementColorSetAttribute(spectral.get(), kTnDeviceSpectralRange, text(kSpectralRange).get());
    TnMeasurementAddColor(measurement, spectral.get());

    const XYZ xyz = m_tables.reflectanceToXYZ(reflectance, m_illuminant, m_observer);
    // The white point must use the same illuminant and observer as the sample; otherwise a neutral
    // patch would pick up a colour cast in Lab.
    const Lab lab = xyzToLab(xyz, m_tables.whitePoint(m_illuminant, m_observer));
    const Chromaticity xyY = xyzToChromaticity(xyz);
    struct Space {
        TnStringRef name;
        std::vector<double> values;
    };
    // The yxY space takes luminance first, then x and y, which is not the order of the fields in
    // Chromaticity.
    const Space spaces[] = {{kTnDeviceColorSpaceXYZ, {xyz.X, xyz.Y, xyz.Z}},
                            {kTnDeviceColorSpaceLab, {lab.L, lab.a, lab.b}},
                            {kTnDeviceColorSpaceyxY, {xyY.Y, xyY.x, xyY.y}}};
    for (const Space& space : spaces) {
        auto c = color(space.name, space.values);
        setConditions(c.get(), m_illuminant, m_observer);
        TnMeasurementAddColor(measurement, c.get());
    }
    // sRGB is defined for D65 and the 2-degree observer whatever the instrument is set to.
    const SRGB srgb =
        xyzD65ToSRGB(m_tables.reflectanceToXYZ(reflectance, Illuminant::D65, Observer::TwoDegree));
    auto rgb =
        color(kTnDeviceColorSpacesRGB, {double(srgb.rgb[0]), double(srgb.rgb[1]), double(srgb.rgb[2])});
    setConditions(rgb.get(), Illuminant::D65, Observer::TwoDegree);
    // The attribute is present only on a clipped colour; its absence means that all channels were
    // in range.
    if (srgb.clipped)
        TnMeasurementColorSetAttribute(rgb.get(), text("Clipped").get(), kTnDeviceTrue);
    TnMeasurementAddColor(measurement, rgb.get());
    return measurement;
}

// Makes the light first, ambient or display, then measures both along the same path. Whether the
// resulting Y means lux or cd/m^2 follows from whether the spectrum is irradiance or radiance.
TnMeasurementRef Instrument::copyEmissionMeasurement(bool ambient) {
    // Emission: the spectral radiance of a display showing white or one of its primaries, in
    // W/(sr m^2 nm). Ambient light: the spectral irradiance of a tungsten lamp (illuminant A) in
    // W/(m^2 nm), scaled to the illuminance of a lit room.
    Spectrum radiance{};
    if (ambient) {
        const Spectrum& shape = m_tables.illuminant(Illuminant::A);
        // Y grows in proportion to the spectrum, so this factor brings it to 500: a table whose Y
        // came to 2000 would be scaled by 0.25. The scaling uses the 2-degree observer, so under
        // the 10-degree observer the reported Y can differ from 500.
        const double scale = kAmbientIlluminance / m_tables.emissionToXYZ(shape, Observer::TwoDegree).Y;
        for (size_t i = 0; i < radiance.size(); ++i)
            radiance[i] = shape[i] * scale;
    } else {
        radiance = displaySpectrum(m_tables, m_displayPatch, kEmissionLuminance);
    }
    // The noise comes after the scaling, so its deviation is in absolute units and does not grow
    // with the brightness of the source.
    radiance = noisy(radiance);

    TnMeasurementRef measurement = TnMeasurementCreate();
    TnMeasurementSetMode(measurement, text(m_mode).get());
    TnMeasurementSetName(measurement,
                         text(ambient ? std::string("ambient light")
                                      : std::string("display ") + displayPatchName(m_displayPatch))
                             .get());
    // A colorimeter reports no spectrum, only the colour values computed from it.
    if (m_settings.kind == InstrumentKind::Spectrophotometer) {
        auto spectral =
            color(kTnDeviceColorSpaceSpectral, std::vector<double>(radiance.begin(), radiance.end()));
        TnMeasurementColorSetAttribute(spectral.get(), kTnDeviceSpectralRange, text(kSpectralRange).get());
        TnMeasurementAddColor(measurement, spectral.get());
    }
    const XYZ xyz = m_tables.emissionToXYZ(radiance, m_observer);
    const Chromaticity xyY = xyzToChromaticity(xyz);
    // Only the observer is recorded, because a light source is measured by its own light and no
    // illuminant enters the calculation.
    auto add = [&](TnStringRef space, std::vector<double> values) {
        auto c = color(space, values);
        TnMeasurementColorSetAttribute(c.get(), kTnDeviceObserver,
                                       m_observer == Observer::TwoDegree ? kTnDeviceObserver2
                                                                         : kTnDeviceObserver10);
        TnMeasurementAddColor(measurement, c.get());
    };
    add(kTnDeviceColorSpaceXYZ, {xyz.X, xyz.Y, xyz.Z});
    add(kTnDeviceColorSpaceyxY, {xyY.Y, xyY.x, xyY.y});
    // An irradiance spectrum already gives lux as its Y. For a display, the luminance is
    // multiplied by pi, the relation for an ideal diffuse surface: 120 cd/m^2 gives about 377 lux.
    if (ambient || m_settings.kind == InstrumentKind::Colorimeter)
        add(kTnDeviceColorSpaceLUX, {ambient ? xyz.Y : xyz.Y * M_PI});
    return measurement;
}

// Only the reflectance modes depend on a calibration; emission and ambient light are measured
// without one. An accepted measurement is taken at once and held back until complete() delivers it
// after the delay.
Reply Instrument::startMeasurement(double now) {
    const bool reflective = m_mode == tn::sim::utf8(kTnDeviceModeSpotReflectance) ||
                            m_mode == tn::sim::utf8(kTnDeviceModeScanningReflectance);
    if (reflective && !calibrationValid(now)) {
        // The message has to be chosen before expireCalibration() runs, because that call resets
        // the status. A status still at 1 here means that the calibration lapsed and nobody had
        // noted it yet.
        Reply reply{kCodeNeedsCalibration, m_calibrationExpired || m_calibrationStatus == 1
                                               ? "the calibration has expired: calibrate the instrument"
                                               : "the instrument is not calibrated: calibrate it first"};
        if (expireCalibration(now))
            reply.statusChanged = true;
        return reply;
    }
    Reply reply;
    reply.operation = Operation::Measuring;
    // Ids count up from 1 and are not reused, so 0 can stand for no operation and a late
    // complete() for an earlier operation does not match the current one.
    reply.operationId = m_operationId = ++m_lastOperationId;
    reply.delaySeconds = m_settings.measureSeconds;
    m_operation = Operation::Measuring;
    // Takes ownership of the new set. The field must be empty at this point, which holds because
    // handle() refuses a measurement while an operation runs. The noise and the patch cycle
    // advance now, even if the measurement is cancelled later.
    m_runningSet = copyMeasurementSet();
    return reply;
}

// A colorimeter passes through the same steps with a delay of 0 and keeps its status of 1, so the
// driver needs no special case for it.
Reply Instrument::startCalibration() {
    Reply reply;
    reply.operation = Operation::Calibrating;
    reply.operationId = m_operationId = ++m_lastOperationId;
    reply.delaySeconds = m_settings.kind == InstrumentKind::Colorimeter ? 0 : m_settings.calibrationSeconds;
    reply.statusChanged = m_settings.kind == InstrumentKind::Spectrophotometer;
    m_operation = Operation::Calibrating;
    if (m_settings.kind == InstrumentKind::Spectrophotometer) {
        // Saved so that cancel() can put the earlier calibration back. The -1 that follows shows
        // the calibration in progress and keeps expireCalibration() from acting meanwhile.
        m_statusBeforeCalibration = m_calibrationStatus;
        m_calibratedAtBefore = m_calibratedAt;
        m_calibrationStatus = -1;
    }
    return reply;
}

TnMeasurementSetRef Instrument::copyMeasurementSet() {
    const bool reflective = m_mode == tn::sim::utf8(kTnDeviceModeSpotReflectance) ||
                            m_mode == tn::sim::utf8(kTnDeviceModeScanningReflectance);
    TnMeasurementSetRef set = TnMeasurementSetCreate();
    TnMeasurementSetSetName(set, text(m_name).get());
    // A scan reads the whole chart in order; it ignores the selected patch and does not move the
    // cycle.
    if (m_mode == tn::sim::utf8(kTnDeviceModeScanningReflectance)) {
        for (size_t p = 0; p < m_tables.patches().size(); ++p) {
            auto m = tn::Ref<TnMeasurementRef>::adopt(copyReflectanceMeasurement(p));
            TnMeasurementSetAddMeasurement(set, m.get());
        }
    } else if (reflective) {
        // m_patch counts from 1 and the table from 0, so patch 5 reads index 4. With m_patch at 0
        // the cycle index is used and then advanced; in a chart of 24, index 23 is followed by 0.
        // Measuring a fixed patch leaves the cycle where it was.
        size_t patch = m_patch > 0 ? static_cast<size_t>(m_patch - 1) : m_nextCyclePatch;
        if (m_patch == 0)
            m_nextCyclePatch = (m_nextCyclePatch + 1) % m_tables.patches().size();
        auto m = tn::Ref<TnMeasurementRef>::adopt(copyReflectanceMeasurement(patch));
        TnMeasurementSetAddMeasurement(set, m.get());
    } else {
        auto m = tn::Ref<TnMeasurementRef>::adopt(
            copyEmissionMeasurement(m_mode == tn::sim::utf8(kTnDeviceModeSpotAmbientLight)));
        TnMeasurementSetAddMeasurement(set, m.get());
    }
    return set;
}

// Delivers the result of the running operation. The id check catches a timer that fires after a
// cancel, even when a newer operation has started since: that one keeps running and the old
// command is answered as cancelled.
Reply Instrument::complete(uint64_t operationId, double now) {
    if (m_operation == Operation::None || operationId != m_operationId)
        return {kCodeCancelled, "the operation was cancelled"};
    const Operation done = m_operation;
    m_operation = Operation::None;
    m_operationId = 0;
    Reply reply;
    if (done == Operation::Calibrating) {
        reply.message = "calibrated";
        if (m_settings.kind == InstrumentKind::Spectrophotometer) {
            m_calibrationStatus = 1;
            // The lifetime counts from the end of the calibration, not from the moment the command
            // arrived.
            m_calibratedAt = now;
            m_calibrationExpired = false;
            reply.statusChanged = true;
            reply.calibrated = true;
        }
        return reply;
    }
    // Ownership moves to the reply, and clearing the field keeps cancel() and the destructor from
    // releasing the same set again.
    reply.measurements = m_runningSet;
    m_runningSet = nullptr;
    return reply;
}

uint64_t Instrument::cancel() {
    if (m_operation == Operation::None)
        return 0;
    // The restored calibration keeps its old start time, so time spent on the abandoned attempt
    // still counts against its lifetime. If it lapsed meanwhile, the next reflectance measurement
    // finds that out.
    if (m_operation == Operation::Calibrating && m_settings.kind == InstrumentKind::Spectrophotometer) {
        m_calibrationStatus = m_statusBeforeCalibration;
        m_calibratedAt = m_calibratedAtBefore;
    }
    // Kept before the fields are reset, since the caller needs the id to answer the command that
    // was stopped.
    const uint64_t id = m_operationId;
    TnRelease(m_runningSet);
    m_runningSet = nullptr;
    m_operation = Operation::None;
    m_operationId = 0;
    return id;
}

// Changes one setting after checking its value. A refusal returns a new Reply, so the
// statusChanged set here applies only when a value was accepted.
Reply Instrument::setAttribute(const std::string& key, const std::string& value) {
    Reply reply;
    reply.statusChanged = true;
    if (key == tn::sim::utf8(kTnDeviceIlluminant)) {
        std::optional<Illuminant> ill = illuminantFromName(value);
        // Illuminant A has a valid name but serves only as the simulated lamp in ambient mode, so
        // it is refused like an unknown one.
        if (!ill || *ill == Illuminant::A) {
            return {kCodeBadArgument, "illuminant \"" + value + "\" is not offered: use D65 or D50"};
        }
        m_illuminant = *ill;
    } else if (key == tn::sim::utf8(kTnDeviceObserver)) {
        if (value != "2" && value != "10")
            return {kCodeBadArgument, "observer \"" + value + "\" is not offered: use 2 or 10"};
        m_observer = value == "2" ? Observer::TwoDegree : Observer::TenDegree;
    } else if (key == kAttributeDisplayPatch && m_settings.kind == InstrumentKind::Spectrophotometer) {
        std::optional<DisplayPatch> patch = displayPatchFromName(value);
        if (!patch)
            return {kCodeBadArgument, "display patch \"" + value + "\" is not white, red, green or blue"};
        m_displayPatch = *patch;
    } else if (key == tn::sim::utf8(kTnDeviceChartSpotIndex) || key == "patch") {
        int patch = -1;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), patch);
        // The whole text must be a number: "12x" stops at the x and is refused, and so is an empty
        // value. "-3" parses but falls below 0, and 25 is beyond a chart of 24.
        if (error != std::errc() || end != value.data() + value.size() || patch < 0 ||
            patch > static_cast<int>(m_tables.patches().size()))
            return {kCodeBadArgument, "patch \"" + value + "\" is not 0 (cycle) or 1 to 24"};
        m_patch = patch;
    } else {
        return {kCodeBadArgument, "attribute \"" + key + "\" cannot be set on this instrument"};
    }
    return reply;
}

// The order of the checks matters. SimFault and CancelMeasure come first, so an armed fault or a
// running operation cannot block them. Armed faults follow, then the refusal while busy, and last
// the commands themselves.
Reply Instrument::handle(TnDeviceCommandRef command, double now) {
    const std::string name = tn::sim::utf8(TnDeviceCommandGetCommandName(command));
    if (name == kCommandSimFault) {
        const std::string which =
            tn::sim::utf8(TnDeviceCommandGetArgument(command, text(kArgumentFault).get()));
        std::optional<Fault> fault = faultFromName(which);
        if (!fault)
            return {kCodeBadArgument, "unknown fault \"" + which +
                                          "\": use none, busy, misread, needs-calibration, "
                                          "unplug or crash"};
        m_fault = *fault;
        if (*fault == Fault::NeedsCalibration) {
            Reply reply{kCodeOK, "calibration cleared"};
            // Cancelling must come before the status is cleared, because stopping a calibration
            // restores the saved status. With a valid calibration being renewed, the status goes
            // from -1 back to 1 and then to 0; in the other order it would end at 1.
            reply.cancelledId = cancel();
            m_calibrationStatus = 0;
            m_calibrationExpired = false;
            m_fault = Fault::None;
            reply.statusChanged = true;
            return reply;
        }
        // These two take effect with this very reply and do not stay armed. The reply is a
        // success, and its fault field tells the driver what to carry out.
        if (*fault == Fault::Unplug || *fault == Fault::Crash) {
            Reply reply{kCodeOK, which};
            reply.fault = *fault;
            m_fault = Fault::None;
            return reply;
        }
        // Busy and misread stay armed until a later command meets them. A new fault replaces the
        // one before it, and "none" disarms it.
        return {kCodeOK, "fault armed: " + which};
    }
    if (name == tn::sim::utf8(kTnDeviceCommandCancelMeasure)) {
        // Read before cancel() resets it, since the message and the status flag depend on what was
        // running. A cancelled measurement leaves the device record unchanged, so no new record is
        // asked for.
        const Operation running = m_operation;
        Reply reply{kCodeOK, "nothing to cancel"};
        reply.cancelledId = cancel();
        if (reply.cancelledId != 0) {
            reply.message =
                running == Operation::Calibrating ? "calibration cancelled" : "measurement cancelled";
            reply.statusChanged = running == Operation::Calibrating;
        }
        return reply;
    }
    // An armed fault answers the next instrument command in place of the instrument.
    if (m_fault == Fault::Unplug || m_fault == Fault::Crash) {
        Reply reply{kCodeUnplugged, "the instrument was unplugged"};
        reply.fault = m_fault;
        m_fault = Fault::None;
        return reply;
    }
    // Used up by whichever command comes next, including one that sets a mode or an attribute, so
    // a retry goes through.
    if (m_fault == Fault::Busy) {
        m_fault = Fault::None;
        return {kCodeBusy, "the instrument is busy: try again"};
    }
    // One operation at a time: a measurement or calibration sent while one runs is refused.
    // Settings are taken meanwhile; the running measurement was already taken with the old ones.
    const bool takesTime = name == tn::sim::utf8(kTnDeviceCommandMeasure) ||
                           name == tn::sim::utf8(kTnDeviceCommandCalibrate) ||
                           name == tn::sim::utf8(kTnDeviceCommandClearCalibration);
    if (m_operation != Operation::None && takesTime) {
        return {kCodeBusy, std::string("the instrument is busy ") +
                               (m_operation == Operation::Calibrating ? "calibrating" : "measuring") +
                               ": try again when it is done, or send CancelMeasure"};
    }
    // Waits for a measurement and lets other commands pass while it stays armed. It answers before
    // the calibration check, so an uncalibrated instrument reports the misread first.
    if (m_fault == Fault::Misread && name == tn::sim::utf8(kTnDeviceCommandMeasure)) {
        m_fault = Fault::None;
        return {kCodeMisread, "the measurement failed: the sample could not be read, measure again"};
    }
    if (name == tn::sim::utf8(kTnDeviceCommandMeasure))
        return startMeasurement(now);
    if (name == tn::sim::utf8(kTnDeviceCommandCalibrate))
        return startCalibration();
    if (name == tn::sim::utf8(kTnDeviceCommandClearCalibration)) {
        // A colorimeter keeps its status of 1, since it needs no calibration.
        if (m_settings.kind == InstrumentKind::Spectrophotometer)
            m_calibrationStatus = 0;
        m_calibrationExpired = false;
        Reply reply{kCodeOK, "calibration cleared"};
        reply.statusChanged = true;
        return reply;
    }
    if (name == tn::sim::utf8(kTnDeviceCommandSetMode)) {
        const std::string mode = tn::sim::utf8(TnDeviceCommandGetArgument(command, kTnDeviceCommandArgMode));
        // The mode must equal one of the offered names exactly, so m_mode is always an entry of
        // m_modes. Changing it does not touch the calibration.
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
        auto keys =
            tn::dynamicCast<TnArrayRef>(TnDeviceCommandGetArgumentForKey(command, kTnDeviceCommandArgKeys));
        auto values =
            tn::dynamicCast<TnArrayRef>(TnDeviceCommandGetArgumentForKey(command, kTnDeviceCommandArgValues));
        // Keys and values are paired by position, so lists of different lengths are refused before
        // any setting changes. Two empty arrays are accepted and change nothing.
        if (!keys || !values || TnArrayGetCount(keys) != TnArrayGetCount(values))
            return {kCodeBadArgument,
                    "SetAttributes needs \"keys\" and \"values\" arrays of the same length"};
        Reply last{kCodeOK, "attributes set"};
        for (uint32_t i = 0; i < TnArrayGetCount(keys); ++i) {
            auto key = tn::as<TnStringRef>(TnArrayGetValueAtIndex(keys, i));
            auto value = tn::as<TnStringRef>(TnArrayGetValueAtIndex(values, i));
            // Pairs are applied in array order, so a key that appears twice ends with its later
            // value. The first refused pair ends the command with that pair's own error.
            Reply one = setAttribute(tn::sim::utf8(key), tn::sim::utf8(value));
            if (one.code != kCodeOK)
                return one;
        }
        last.statusChanged = true;
        return last;
    }
    return {kCodeUnknownCommand, "the instrument does not know the command \"" + name + "\""};
}

} // namespace tn::sim
