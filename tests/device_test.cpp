// SPDX-License-Identifier: MIT
// Device records, device messages and the device vocabulary: fields, attributes, merging of arrivals,
// identity, the unproxy request, coding and golden streams.
#include <arpa/inet.h>
#include <cstdio>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCenter.h>
#include <TenvarDevice/TnDeviceConstants.h>
#include <TenvarDevice/TnDeviceMessage.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnNumber.h>
#include "Shared/TnCast.h"
#include "Shared/TnDeviceInternal.h"
#include "device_golden.h"
#include "model_test_support.h"

namespace {

using namespace modeltest;

using Device = tn::Retained<TnDeviceRef>;
using Message = tn::Retained<TnDeviceMessageRef>;

// A record after init, not attached to any device center (tests never reach a device service).
Device newDevice() {
    // The record is created by type ID, with no center involved. `adopt` takes over the reference
    // that the create call returns, so the `Device` handle releases it when it goes out of scope
    // and callers need no release of their own.
    return Device::adopt(tn::as<TnDeviceRef>(TnRuntimeCreateInstanceWithTypeID(TnDeviceGetTypeID())));
}

// The record of the golden stream.
Device goldenDevice() {
    // Each value set here has a matching entry in `kDeviceGolden`, so changing one means editing
    // the stream and its length fields too. Fields left alone are pinned as well: software
    // measurement and the proxy flag stay 0 and appear as boolean entries with payload 00. The
    // merge rows also start from this record and change one or two fields of it.
    Device device = newDevice();
    TnDeviceSetName(device.get(), str("TX1").get());
    TnDeviceSetSerialNumber(device.get(), str("SN42").get());
    TnDeviceSetCalibrationStatus(device.get(), 1);
    TnDeviceSetConnected(device.get(), 1);
    TnDeviceSetEnabled(device.get(), 1);
    TnDeviceSetAvailable(device.get(), 1);
    // The setter stores a copy of the constant. That is why the golden stream has type ID 1 for
    // `rootObject.mode`, while the same constant placed in the modes array below is written with
    // type ID 0.
    TnDeviceSetMode(device.get(), kTnDeviceModeSpotEmission);
    auto modes = tn::Retained<TnArrayRef>::adopt(TnArrayCreate());
    TnArrayAppendValue(modes.get(), kTnDeviceModeSpotEmission);
    TnArrayAppendValue(modes.get(), kTnDeviceModeSpotReflectance);
    TnDeviceSetModes(device.get(), modes.get());
    // The constant itself is the key and an ordinary string is the value. The golden stream
    // depends on this difference: `MapKeys.0` has type ID 0 and `MapValues.0` has type ID 1.
    TnDeviceSetAttributeForKey(device.get(), kTnDeviceAttributePath, str("usb:1-2").get());
    return device;
}

// ---- Vocabulary.

struct VocabularyRow {
    // The row holds the address of the constant, not its value. The table is built during static
    // initialisation, and the value is read through the pointer only when the test runs, so the
    // table does not depend on the library having set its constants by then.
    TnStringRef* constant;
    const char* text;
};

// The texts are compared exactly, including case, and cannot be derived from the constant names:
// `kTnDeviceAttributeFirmwareVersion` is "Firmware", `kTnDeviceIlluminant` is "Ill" and
// `kTnDeviceCommandArgMode` is "Mode" although its neighbours are lower case. A new constant is
// covered only once it has a row here.
const VocabularyRow kVocabulary[] = {
    {&kTnDeviceColorSpaceSpectral, "Spectral"},
    {&kTnDeviceColorSpaceLab, "Lab"},
    {&kTnDeviceColorSpacesRGB, "sRGB"},
    {&kTnDeviceColorSpaceXYZ, "XYZ"},
    {&kTnDeviceColorSpaceLUX, "LUX"},
    {&kTnDeviceColorSpacePosition, "Position"},
    {&kTnDeviceColorSpaceyxY, "yxY"},
    {&kTnDeviceChartRow, "Row"},
    {&kTnDeviceChartColumn, "Column"},
    {&kTnDeviceChartSpotIndex, "SpotIndex"},
    {&kTnDeviceSpectralRange, "Range"},
    {&kTnDeviceIlluminant, "Ill"},
    {&kTnDeviceObserver, "Obs"},
    {&kTnDeviceIlluminantD65, "D65"},
    {&kTnDeviceIlluminantD50, "D50"},
    {&kTnDeviceObserver2, "2"},
    {&kTnDeviceObserver10, "10"},
    {&kTnDeviceModeSpotReflectance, "SingleReflectance"},
    {&kTnDeviceModeSpotEmission, "SingleEmission"},
    {&kTnDeviceModeSpotAmbientLight, "SingleAmbientLight"},
    {&kTnDeviceModeScanningReflectance, "ScanningReflectance"},
    {&kTnDeviceModeScanningAmbientLight, "ScanningAmbientLight"},
    {&kTnDeviceModeSpotReflectanceDual, "SingleReflectanceDual"},
    {&kTnDeviceModeScanningReflectanceDual, "ScanningReflectanceDual"},
    {&kTnDeviceMeasurementModeUnknown, "Unknown"},
    {&kTnDeviceMeasurementModeReflective, "Reflective"},
    {&kTnDeviceMeasurementModeEmissive, "Emissive"},
    {&kTnDeviceMeasurementModeAmbient, "Ambient"},
    {&kTnDeviceMeasurementModeObc, "OBC"},
    {&kTnDeviceCommandCalibrate, "Calibrate"},
    {&kTnDeviceCommandMeasure, "Measure"},
    {&kTnDeviceCommandSetMode, "SetMode"},
    {&kTnDeviceCommandSetAttribute, "SetAttribute"},
    {&kTnDeviceCommandSetAttributes, "SetAttributes"},
    {&kTnDeviceCommandLock, "Lock"},
    {&kTnDeviceCommandUnlock, "Unlock"},
    {&kTnDeviceCommandClearCalibration, "ClearCalibration"},
    {&kTnDeviceCommandBeginMeasure, "BeginMeasure"},
    {&kTnDeviceCommandBeginCalibrate, "BeginCalibrate"},
    {&kTnDeviceCommandSetScreenType, "SetScreenType"},
    {&kTnDeviceCommandSetPassword, "SetPassword"},
    {&kTnDeviceCommandCancelMeasure, "CancelMeasure"},
    {&kTnDeviceCommandArgSource, "source"},
    {&kTnDeviceCommandArgMode, "Mode"},
    {&kTnDeviceCommandArgKey, "key"},
    {&kTnDeviceCommandArgValue, "value"},
    {&kTnDeviceCommandArgHardware, "hardware"},
    {&kTnDeviceCommandArgFilename, "filename"},
    {&kTnDeviceCommandArgKeys, "keys"},
    {&kTnDeviceCommandArgValues, "values"},
    {&kTnDeviceCommandArgPositionX, "x"},
    {&kTnDeviceCommandArgPositionY, "y"},
    {&kTnDeviceAttributeIsBlackCalibrated, "IsBlackCalibrated"},
    {&kTnDeviceAttributeFirmwareVersion, "Firmware"},
    {&kTnDeviceAttributeSupplier, "Supplier"},
    {&kTnDeviceAttributeLowResolutionScan, "LowResolutionScan"},
    {&kTnDeviceAttributeIlluminationMode, "IlluminationMode"},
    {&kTnDeviceAttributeIllumination, "Illumination"},
    {&kTnDeviceAttributeIsBeepEnabled, "Beep"},
    {&kTnDeviceAttributeIntegrationTime, "IntegrationTime"},
    {&kTnDeviceAttributeTargetLCDTime, "TargetLDCTime"},
    {&kTnDeviceAttributeActiveCalibration, "ActiveCalibration"},
    {&kTnDeviceGeometry, "Geometry"},
    {&kTnDeviceLastLaunchErrorCode, "LastLaunchErrorCode"},
    {&kTnDeviceHardwareRevision, "HWRevision"},
    {&kTnDeviceAttributeCalibratesOnButtonPress, "AutoCalibratesOnButtonPress"},
    {&kTnDeviceAttributeDisplayName, "DisplayName"},
    {&kTnDeviceAttributePath, "DevicePath"},
    {&kTnDeviceAttributeProcessId, "DeviceProcessPID"},
    {&kTnDeviceAttributeLogName, "DeviceLogName"},
    {&kTnDeviceAttributeAvailableIlluminations, "AvailableIlluminations"},
    {&kTnDeviceIlluminationM0, "M0"},
    {&kTnDeviceIlluminationM1, "M1"},
    {&kTnDeviceIlluminationM2, "M2"},
    {&kTnDeviceIlluminationModeUVIncluded, "1"},
    {&kTnDeviceIlluminationModeUVExcluded, "0"},
    {&kTnDeviceTrue, "true"},
    {&kTnDeviceFalse, "false"},
    {&kTnDeviceOn, "on"},
    {&kTnDeviceOff, "off"},
    {&kTnDeviceScreenTypeLCD, "LCD"},
    {&kTnDeviceScreenTypeCRT, "CRT"},
};

// The rows share one test, so the scoped trace is what tells which row failed. A null constant
// ends the whole test through `ASSERT_NE`, because the calls after it need an object, and the rows
// that follow are then not checked.
TEST(DeviceVocabulary, EveryConstantIsAConstantStringWithItsWireText) {
    for (const VocabularyRow& row : kVocabulary) {
        SCOPED_TRACE(row.text);
        TnStringRef constant = *row.constant;
        ASSERT_NE(constant, nullptr);
        EXPECT_EQ(text(constant), row.text);
        EXPECT_EQ(TnGetTypeID(constant), 0) << "a constant string";
        TnRelease(constant); // releasing a constant string changes nothing
        EXPECT_EQ(text(constant), row.text);
    }
}

// ---- Fields, readers and writers.

class DeviceRecord : public ::testing::Test {};

// The empty values differ by field, and callers can rely on the difference. A new record has no
// name at all, but its mode reads as an empty string, its modes as an empty array, and its
// attributes and properties as existing dictionaries.
TEST_F(DeviceRecord, StartsEmptyAndNoneRecordsReadNeutral) {
    Device device = newDevice();
    EXPECT_EQ(TnDeviceGetTypeID(), 16);
    EXPECT_EQ(TnDeviceGetName(device.get()), nullptr);
    EXPECT_EQ(TnDeviceGetCalibrationStatus(device.get()), 0);
    EXPECT_FALSE(TnDeviceGetConnected(device.get()));
    EXPECT_EQ(text(TnDeviceGetMode(device.get())), "");
    EXPECT_EQ(TnArrayGetCount(TnDeviceGetModes(device.get())), 0u);
    EXPECT_NE(TnDeviceGetAttributes(device.get()), nullptr);
    EXPECT_EQ(TnDictionaryGetCount(TnDeviceGetProperties(device.get())), 0u);
    EXPECT_EQ(TnDeviceGetDeviceCenter(device.get()), nullptr);
    EXPECT_EQ(TnDeviceGetChangeDate(device.get()), 0.0);

    // A none record, and an object of another class, give the neutral values and take no writes.
    String notADevice = str("x");
    // Each accessor has to check the class of its argument and not merely test for null. The
    // second value is a live string object passed under the record type, so a getter that skipped
    // the check would read string memory as record fields.
    for (TnDeviceRef bad :
         {static_cast<TnDeviceRef>(nullptr), reinterpret_cast<TnDeviceRef>(notADevice.get())}) {
        EXPECT_EQ(TnDeviceGetName(bad), nullptr);
        EXPECT_EQ(TnDeviceGetPath(bad), nullptr);
        EXPECT_EQ(TnDeviceGetDisplayName(bad), nullptr);
        EXPECT_EQ(TnDeviceGetCalibrationStatus(bad), 0);
        EXPECT_FALSE(TnDeviceGetIsLocked(bad));
        EXPECT_EQ(text(TnDeviceGetMode(bad)), "");
        EXPECT_EQ(TnDeviceGetAttributes(bad), nullptr);
        EXPECT_EQ(TnDeviceGetAttribute(bad, kTnDeviceAttributePath), nullptr);
        EXPECT_EQ(TnDeviceGetChanges(bad), 0u);
        TnDeviceSetName(bad, str("y").get());
        TnDeviceSetAttributeForKey(bad, kTnDeviceAttributePath, str("p").get());
        TnDeviceClearAttributes(bad);
        // The merge is tried with the bad record as target and then as source. Both directions
        // must return without effect, and the second one must not blank or overwrite the good
        // record.
        __TnDeviceUpdateFromDevice(bad, device.get());
        __TnDeviceUpdateFromDevice(device.get(), bad);
    }
    // The good record was the source of one merge and the target of another inside the loop. Its
    // name is still none, so neither the merges nor the writes aimed at the bad records reached
    // it.
    EXPECT_EQ(TnDeviceGetName(device.get()), nullptr);
}

TEST_F(DeviceRecord, WritersStoreCopiesSoLaterChangesToTheSourceDoNotShow) {
    Device device = newDevice();
    String name = str("Probe");
    TnDeviceSetName(device.get(), name.get());
    // The append changes the caller's string in place. Had the setter merely retained that string,
    // the record's name would now read "Probe changed".
    TnStringAppendCString(name.get(), " changed");
    EXPECT_EQ(text(TnDeviceGetName(device.get())), "Probe");

    auto modes = tn::Retained<TnArrayRef>::adopt(TnArrayCreate());
    TnArrayAppendValue(modes.get(), kTnDeviceModeSpotEmission);
    TnDeviceSetModes(device.get(), modes.get());
    // The array is copied too: the caller's array now has two entries, while the record still
    // reports the one it had when the setter ran.
    TnArrayAppendValue(modes.get(), kTnDeviceModeSpotReflectance);
    EXPECT_EQ(TnArrayGetCount(TnDeviceGetModes(device.get())), 1u);

    TnDeviceSetDidSendUnproxy(device.get(), 2); // only exactly 1 counts as true
    EXPECT_FALSE(TnDeviceGetDidSendUnproxy(device.get()));
    TnDeviceSetDidSendUnproxy(device.get(), 1);
    EXPECT_TRUE(TnDeviceGetDidSendUnproxy(device.get()));

    auto properties = tn::Retained<TnDictionaryRef>::adopt(TnDictionaryCreate());
    TnDictionarySetObjectForKey(properties.get(), str("v").get(), str("k").get());
    TnDeviceSetProperties(device.get(), properties.get());
    EXPECT_NE(TnDeviceGetProperties(device.get()), properties.get());
    EXPECT_EQ(TnDictionaryGetCount(TnDeviceGetProperties(device.get())), 1u);
    // Setting no properties leaves an empty dictionary in place, so readers of properties need no
    // null check after this call. `TnDeviceSetModes` behaves differently: given null, it leaves
    // the record with no modes, which `MissingKeysDecodeAsNone` relies on.
    TnDeviceSetProperties(device.get(), nullptr);
    ASSERT_NE(TnDeviceGetProperties(device.get()), nullptr);
    EXPECT_EQ(TnDictionaryGetCount(TnDeviceGetProperties(device.get())), 0u);
}

// The rows use brace initialisation, so the order of the fields matters: name, set-up, read,
// expected text. The stream operator makes the test framework print a failing row by its name
// instead of dumping the bytes of the struct.
struct AttributeReadRow {
    const char* name;
    friend std::ostream& operator<<(std::ostream& out, const AttributeReadRow& row) {
        return out << row.name;
    }
    std::function<void(TnDeviceRef)> setUp;
    std::function<std::string(TnDeviceRef)> read;
    std::string expected;
};

// Turns a flag into text so that boolean reads fit the same string-valued `expected` column as the
// other rows.
std::string boolText(TnBool value) {
    return value ? "true" : "false";
}

class DeviceAttributeReads : public ::testing::TestWithParam<AttributeReadRow> {};

// The record is named before the row's set-up runs, because two of the rows expect the display
// name to fall back to "Name". Each row gets a fresh record, so attributes set by one row cannot
// reach another.
TEST_P(DeviceAttributeReads, ReadTheAttributeTheRecordNames) {
    Device device = newDevice();
    TnDeviceSetName(device.get(), str("Name").get());
    GetParam().setUp(device.get());
    EXPECT_EQ(GetParam().read(device.get()), GetParam().expected);
}

// Rows are built before the runtime starts, so values are made only when the row runs.
TnTypeRef autoreleasedText(const char* value) {
    // The result is handed out without ownership, like the numbers from `TnNumberWithInt32`. The
    // value factories in the rows can therefore return either kind, and the code that calls them
    // releases nothing.
    return TnAutorelease(TnStringCreateWithCString(value));
}

// Returns a set-up step that creates the key and the value only when it is called with a record.
// It captures the `key` pointer and not the text behind it, so pass a string literal or something
// else that outlives the test run.
auto setAttribute(const char* key, std::function<TnTypeRef()> makeValue) {
    return [key, makeValue](TnDeviceRef d) { TnDeviceSetAttributeForKey(d, str(key).get(), makeValue()); };
}

// The rows fix how wrong classes are treated. A `DisplayName` that is a number is ignored and the
// name is shown instead. Automatic calibration is true for the string "YES" but false for a
// boolean number, even one holding 1. The last argument turns the row name into part of the test
// name, so row names must be unique and contain no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceAttributeReads,
    ::testing::Values(
        AttributeReadRow{"DisplayNameFallsBackToName", [](TnDeviceRef) {},
                         [](TnDeviceRef d) { return text(TnDeviceGetDisplayName(d)); }, "Name"},
        AttributeReadRow{"DisplayNameFromAttribute",
                         setAttribute("DisplayName", [] { return autoreleasedText("Shown"); }),
                         [](TnDeviceRef d) { return text(TnDeviceGetDisplayName(d)); }, "Shown"},
        AttributeReadRow{"DisplayNameNotAString",
                         setAttribute("DisplayName", [] { return TnTypeRef(TnNumberWithInt32(3)); }),
                         [](TnDeviceRef d) { return text(TnDeviceGetDisplayName(d)); }, "Name"},
        AttributeReadRow{"Path", setAttribute("DevicePath", [] { return autoreleasedText("usb:7"); }),
                         [](TnDeviceRef d) { return text(TnDeviceGetPath(d)); }, "usb:7"},
        AttributeReadRow{"ServiceVersion",
                         [](TnDeviceRef d) { TnDeviceSetServiceVersion(d, str("2.1").get()); },
                         [](TnDeviceRef d) { return text(TnDeviceGetServiceVersion(d)); }, "2.1"},
        AttributeReadRow{"AutoCalibratesYes",
                         setAttribute("AutoCalibratesOnButtonPress", [] { return autoreleasedText("YES"); }),
                         [](TnDeviceRef d) { return boolText(TnDeviceGetAutoCalibratesOnButtonPress(d)); },
                         "true"},
        AttributeReadRow{
            "AutoCalibratesNumberIsFalse",
            setAttribute("AutoCalibratesOnButtonPress", [] { return TnTypeRef(TnNumberWithBoolean(1)); }),
            [](TnDeviceRef d) { return boolText(TnDeviceGetAutoCalibratesOnButtonPress(d)); }, "false"},
        AttributeReadRow{"LockHolder", [](TnDeviceRef d) { TnDeviceSetLockHolder(d, str("app").get()); },
                         [](TnDeviceRef d) {
                             // No row sets a locked flag: the locked state follows from the lock
                             // holder. With the holder "app" this reads "app true", and the
                             // `Unlocked` row shows that a record without a holder reads false.
                             return text(TnDeviceGetLockHolder(d)) + " " + boolText(TnDeviceGetIsLocked(d));
                         },
                         "app true"},
        AttributeReadRow{"Unlocked", [](TnDeviceRef) {},
                         [](TnDeviceRef d) { return boolText(TnDeviceGetIsLocked(d)); }, "false"},
        AttributeReadRow{
            "TypedReadOfAnotherClass",
            setAttribute("Firmware", [] { return TnTypeRef(TnNumberWithInt32(5)); }),
            [](TnDeviceRef d) {
                String key = str("Firmware");
                // Two results are joined as text. Reading the number as a string gives null, so
                // the comparison is true and prints as "1"; reading it as a number gives 5.
                // Together that is the expected "15", not the number fifteen.
                return std::to_string(TnDeviceGetAttributeForKeyAsString(d, key.get()) == nullptr) +
                       std::to_string(TnNumberGetInt32(TnDeviceGetAttributeForKeyAsNumber(d, key.get())));
            },
            "15"},
        AttributeReadRow{"AttributeAsTextDescribesANumber",
                         setAttribute("Firmware", [] { return TnTypeRef(TnNumberWithInt32(5)); }),
                         [](TnDeviceRef d) { return text(TnDeviceGetAttribute(d, str("Firmware").get())); },
                         "5"}),
    [](const auto& rowInfo) { return std::string(rowInfo.param.name); });

// Three outcomes are told apart here: a value that cannot be encoded leaves the previous value in
// place, a null value removes the key, and clearing the attributes also drops what is stored among
// them, such as the lock holder.
TEST_F(DeviceRecord, AttributesThatCannotTravelAreIgnoredAndNoneRemoves) {
    Device device = newDevice();
    String key = str("Beep");
    TnDeviceSetAttributeForKey(device.get(), key.get(), kTnDeviceOn);
    // A coder has no encode operation, so it could never reach the service: not stored.
    auto coder = tn::Retained<TnCoderRef>::adopt(TnCoderCreateEncoder(kTnCoderFormatBinary2));
    TnDeviceSetAttributeForKey(device.get(), key.get(), coder.get());
    // This compares pointers, not text. The attribute still returns the very constant stored
    // before the coder was refused, so the refused write neither removed nor replaced it.
    EXPECT_EQ(TnDeviceGetAttributeForKey(device.get(), key.get()), kTnDeviceOn);

    TnDeviceSetAttribute(device.get(), key.get(), nullptr);
    EXPECT_EQ(TnDeviceGetAttributeForKey(device.get(), key.get()), nullptr);

    // The lock holder is kept among the attributes, so clearing them unlocks the record. The same
    // storage is why a lock holder that appears in a merge raises the attributes flag as well as
    // its own.
    TnDeviceSetLockHolder(device.get(), str("someone").get());
    TnDeviceClearAttributes(device.get());
    EXPECT_FALSE(TnDeviceGetIsLocked(device.get()));
}

// ---- Identity.

struct IdentityRow {
    // One pair of records and whether they should be equal. A null path means that the record gets
    // no path attribute, which is not the same case as a path that differs.
    const char* name;
    friend std::ostream& operator<<(std::ostream& out, const IdentityRow& row) { return out << row.name; }
    const char* nameA;
    const char* pathA;
    const char* nameB;
    const char* pathB;
    bool equal;
};

class DeviceIdentity : public ::testing::TestWithParam<IdentityRow> {};

Device deviceNamed(const char* name, const char* path) {
    Device device = newDevice();
    TnDeviceSetName(device.get(), str(name).get());
    // A null path skips the setter altogether, so the record really has no path attribute. The
    // `NoPaths` and `OnePath` rows need that state.
    if (path)
        TnDeviceSetAttributeForKey(device.get(), kTnDeviceAttributePath, str(path).get());
    return device;
}

// Equal records must also have equal hashes, or a hashed lookup could miss a match. In the
// `CaseDiffers` row "USB:1-2" and "usb:1-2" must therefore hash alike. Unequal records may share a
// hash, so nothing is asserted about their hashes.
TEST_P(DeviceIdentity, NameThenPathIgnoringCase) {
    const IdentityRow& row = GetParam();
    Device a = deviceNamed(row.nameA, row.pathA);
    Device b = deviceNamed(row.nameB, row.pathB);
    EXPECT_EQ(TnEqual(a.get(), b.get()) != 0, row.equal);
    if (row.equal) {
        EXPECT_EQ(TnHash(a.get()), TnHash(b.get()));
    }
}

// The name alone decides when neither record has a path, but a path on one side only makes the two
// unequal. The serial number and the other fields play no part in these rows, which set only names
// and paths.
INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceIdentity,
    ::testing::Values(IdentityRow{"CaseDiffers", "Device A", "USB:1-2", "device a", "usb:1-2", true},
                      IdentityRow{"PathDiffers", "Device A", "usb:1", "Device A", "usb:2", false},
                      IdentityRow{"NameDiffers", "Device A", "usb:1", "Device B", "usb:1", false},
                      IdentityRow{"NoPaths", "Device A", nullptr, "DEVICE A", nullptr, true},
                      IdentityRow{"OnePath", "Device A", "usb:1", "Device A", nullptr, false}),
    [](const auto& rowInfo) { return std::string(rowInfo.param.name); });

TEST_F(DeviceRecord, ComparesUnequalToOtherClasses) {
    Device device = deviceNamed("A", "p");
    EXPECT_FALSE(TnEqual(device.get(), str("A").get()));
    // The hash of a record without a path is 0. Two path-less records with different names would
    // thus share a hash, which is allowed, since equality still tells them apart.
    EXPECT_EQ(TnHash(newDevice().get()), 0u) << "no path, no hash";
}

// The order in the description is its own and differs from the order in the coded stream: here
// `locked` follows the name and the mode comes near the end, while the stream starts with the
// calibration status.
TEST_F(DeviceRecord, DescriptionListsTheFieldsInOrder) {
    Device device = goldenDevice();
    // The lock holder and the proxy flag are set so that `locked = 1` and `IsProxy = 1` show up.
    // The proxy flag also gives the last check its meaning, because on a proxy an ordinary read of
    // a state field would set the unproxy flag.
    TnDeviceSetLockHolder(device.get(), str("app").get());
    TnDeviceSetIsProxy(device.get(), 1);
    auto description = String::adopt(TnCopyDescription(device.get()));
    char head[64];
    // The description opens with the address of the record, which changes from run to run, so the
    // expected header is formatted from the same pointer.
    snprintf(head, sizeof head, "<%p>\n", static_cast<const void*>(device.get()));
    const std::string expectedStart =
        std::string(head) + "name = TX1\nlocked = 1\ncalibrationStatus = 1\nconnected = 1\nenabled = 1\n"
                            "available = 1\nsoftwareMeasurementAvail = 0\nserialNumber = SN42\n"
                            "IsProxy = 1\nmode = SingleEmission\nmodes = ";
    const std::string actual = text(description.get());
    // Only the text up to `modes = ` is compared exactly. What follows are descriptions of nested
    // collections, and for those the test merely looks for the `attributes` and `properties`
    // labels.
    EXPECT_EQ(actual.substr(0, expectedStart.size()), expectedStart);
    EXPECT_NE(actual.find("\nattributes = "), std::string::npos);
    EXPECT_NE(actual.find("\nproperties = "), std::string::npos);
    EXPECT_FALSE(TnDeviceGetDidSendUnproxy(device.get())) << "describing is an internal call";
}

// ---- Merging arrivals.

struct MergeRow {
    // One change to an arriving record and the exact set of flags the merge should report for it.
    // The change is applied to the arrival after decoding, and the existing record stays as
    // `goldenDevice` built it.
    const char* name;
    friend std::ostream& operator<<(std::ostream& out, const MergeRow& row) { return out << row.name; }
    std::function<void(TnDeviceRef)> change;
    TnDeviceChangeFlags expected;
};

class DeviceMerge : public ::testing::TestWithParam<MergeRow> {};

// A loopback port that was free a moment ago: bound to port 0, read back, closed.
uint16_t unusedPort() {
    // Binding to port 0 lets the system choose a free port, and `getsockname` then reads back
    // which one it chose. The port is converted from network to host byte order. If a step fails,
    // the function returns 0. The socket never listens and is closed before the return, so a
    // connection attempt to the port finds no listener.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

TEST_P(DeviceMerge, FlagsExactlyTheFieldsThatDiffer) {
    // The existing record and the arrival come from two separate golden records. If they shared
    // objects, changing the arrival would change both sides and no difference would be found.
    Device existing = goldenDevice();
    // The arrival is the record as it came over the wire, changed by the row.
    Device incoming = roundTrip(goldenDevice().get());
    ASSERT_TRUE(incoming);
    GetParam().change(incoming.get());
    // A center of its own (on a port nothing listens on: it only retries); the record must keep it.
    TnDeviceCenterRef center =
        TnDeviceCenterGetDistributedCenterByAddress("127.0.0.1", unusedPort(), nullptr);
    ASSERT_NE(center, nullptr);
    // The arrival has no center and an unset unproxy flag, since neither is coded. Giving the
    // existing record both before the merge shows that the merge does not overwrite them with the
    // arrival's empty values.
    TnDeviceSetDistributedCenter(existing.get(), center);
    TnDeviceSetDidSendUnproxy(existing.get(), 1);

    __TnDeviceUpdateFromDevice(existing.get(), incoming.get());
    // The comparison is for equality and not for a set bit, so a merge that flags one field too
    // many fails just as one that misses a field does.
    EXPECT_EQ(TnDeviceGetChanges(existing.get()), GetParam().expected);
    // The existing record now holds the arrival's state and keeps its own center and unproxy flag.
    EXPECT_EQ(TnDeviceGetAttributes(existing.get()), TnDeviceGetAttributes(incoming.get()));
    EXPECT_EQ(TnDeviceGetCalibrationStatus(existing.get()), TnDeviceGetCalibrationStatus(incoming.get()));
    EXPECT_EQ(TnDeviceGetIsProxy(existing.get()), TnDeviceGetIsProxy(incoming.get()));
    EXPECT_EQ(TnDeviceGetDeviceCenter(existing.get()), center);
    EXPECT_TRUE(TnDeviceGetDidSendUnproxy(existing.get()));
}

// The first row must give 0 although decoding created new objects, so fields are compared by
// content and not by pointer. A lock holder raises two flags, because it is an attribute with a
// flag of its own. The proxy flag and the properties are merged without raising any.
INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceMerge,
    ::testing::Values(
        MergeRow{"DecodedCopyOfItself", [](TnDeviceRef) {}, 0},
        MergeRow{"CalibrationAndConnection",
                 [](TnDeviceRef d) {
                     TnDeviceSetCalibrationStatus(d, -1);
                     TnDeviceSetConnected(d, 0);
                 },
                 kTnDeviceChangeCalibrationStatus | kTnDeviceChangeConnected},
        MergeRow{"Mode", [](TnDeviceRef d) { TnDeviceSetMode(d, kTnDeviceModeSpotReflectance); },
                 kTnDeviceChangeMode},
        MergeRow{"Modes", [](TnDeviceRef d) { TnDeviceSetModes(d, nullptr); }, kTnDeviceChangeModes},
        MergeRow{"Name", [](TnDeviceRef d) { TnDeviceSetName(d, str("TX2").get()); }, kTnDeviceChangeName},
        MergeRow{"Enabled", [](TnDeviceRef d) { TnDeviceSetEnabled(d, 0); }, kTnDeviceChangeEnabled},
        MergeRow{"Available", [](TnDeviceRef d) { TnDeviceSetAvailable(d, 0); }, kTnDeviceChangeAvailable},
        MergeRow{"SerialNumber", [](TnDeviceRef d) { TnDeviceSetSerialNumber(d, str("SN43").get()); },
                 kTnDeviceChangeSerialNumber},
        MergeRow{"SoftwareMeasurement", [](TnDeviceRef d) { TnDeviceSetSoftwareMeasurementAvailable(d, 1); },
                 kTnDeviceChangeSoftwareMeasurementAvail},
        MergeRow{"Attribute", [](TnDeviceRef d) { TnDeviceSetServiceVersion(d, str("3").get()); },
                 kTnDeviceChangeAttributes},
        MergeRow{"LockHolderAppeared", [](TnDeviceRef d) { TnDeviceSetLockHolder(d, str("app").get()); },
                 kTnDeviceChangeAttributes | kTnDeviceChangeLockHolder},
        MergeRow{"ProxyAndPropertiesAreNotFlagged",
                 [](TnDeviceRef d) {
                     TnDeviceSetIsProxy(d, 1);
                     // The getter returns the record's own dictionary, so this write changes the
                     // record directly without going through a setter.
                     TnDictionarySetObjectForKey(TnDeviceGetProperties(d), str("v").get(), str("k").get());
                 },
                 0}),
    [](const auto& rowInfo) { return std::string(rowInfo.param.name); });

// Data objects have no equality of their own; a record compares their bytes, so an arrival that only
// went through the coder is no change.
TEST_F(DeviceRecord, MergingADecodedCopyWithBinaryAttributesFlagsNothing) {
    // The attribute holds raw bytes. After the round trip the arrival has a different data object
    // with the same content, so a comparison by pointer would report a change here.
    Device existing = goldenDevice();
    TnDeviceSetAttributeForKey(existing.get(), str("Calibration").get(), dataOf({1, 2, 3, 4}).get());
    Device incoming = roundTrip(existing.get());
    ASSERT_TRUE(incoming);
    __TnDeviceUpdateFromDevice(existing.get(), incoming.get());
    EXPECT_EQ(TnDeviceGetChanges(existing.get()), 0u);

    // After the merge the two records share their attributes, so the changed arrival is built anew.
    Device other = goldenDevice();
    // Only the last byte differs, 5 instead of 4, and the length is the same. A comparison of
    // lengths alone would miss it.
    TnDeviceSetAttributeForKey(other.get(), str("Calibration").get(), dataOf({1, 2, 3, 5}).get());
    Device changed = roundTrip(other.get());
    __TnDeviceUpdateFromDevice(existing.get(), changed.get());
    EXPECT_EQ(TnDeviceGetChanges(existing.get()), kTnDeviceChangeAttributes);
}

// ---- The unproxy request.

TEST_F(DeviceRecord, OnlyStateReadersOfAProxyOutsideInternalCallsAskForTheRealState) {
    Device proxy = goldenDevice();
    TnDeviceSetIsProxy(proxy.get(), 1);
    (void)TnDeviceGetName(proxy.get());
    (void)TnDeviceGetIsProxy(proxy.get());
    (void)TnDeviceGetProperties(proxy.get());
    // None of the three reads above may set the flag, although the record is a proxy.
    EXPECT_FALSE(TnDeviceGetDidSendUnproxy(proxy.get())) << "name, proxy flag and properties never ask";

    {
        // The scope marks calls as internal until the closing brace. The same read of the serial
        // number is repeated further down outside any scope, where it does set the flag, so the
        // scope is what makes the difference here.
        tn::InternalCallScope internal;
        (void)TnDeviceGetSerialNumber(proxy.get());
        EXPECT_FALSE(TnDeviceGetDidSendUnproxy(proxy.get())) << "the library's own reads never ask";
    }
    EXPECT_FALSE(_getIsInternalCall());

    // Another thread's internal call does not silence this thread's reads.
    bool otherThreadSawInternal = false;
    std::thread other([&] {
        tn::InternalCallScope internal;
        otherThreadSawInternal = _getIsInternalCall();
    });
    // The join comes before the result is read, so the other thread has finished writing
    // `otherThreadSawInternal` and its own internal scope has ended.
    other.join();
    EXPECT_TRUE(otherThreadSawInternal);
    EXPECT_FALSE(_getIsInternalCall());

    (void)TnDeviceGetSerialNumber(proxy.get());
    // The flag is set although this record has no center to send the request to, so the test can
    // watch the decision without any service.
    EXPECT_TRUE(TnDeviceGetDidSendUnproxy(proxy.get()));

    Device notProxy = goldenDevice();
    (void)TnDeviceGetSerialNumber(notProxy.get());
    EXPECT_FALSE(TnDeviceGetDidSendUnproxy(notProxy.get()));
}

// The state is a counter with a floor of zero. The first two calls would take an unguarded counter
// to -2; the two entries and one exit after them would then give -1 and the middle check would
// fail. With the floor the depth goes 0, 0, 1, 2, 1, so one exit out of two still counts as
// internal.
TEST(DeviceInternalCall, DepthNeverGoesBelowZero) {
    _setIsInternalCall(0);
    _setIsInternalCall(0);
    EXPECT_FALSE(_getIsInternalCall());
    _setIsInternalCall(1);
    _setIsInternalCall(1);
    _setIsInternalCall(0);
    EXPECT_TRUE(_getIsInternalCall());
    _setIsInternalCall(0);
    EXPECT_FALSE(_getIsInternalCall());
}

// ---- Coding.

TEST_F(DeviceRecord, RoundTripKeepsEveryCodedFieldAndEquality) {
    Device original = goldenDevice();
    // These values differ from those of a new record, so a field lost in coding shows up. The
    // calibration status of -1 also checks that a negative integer keeps its sign.
    TnDeviceSetSoftwareMeasurementAvailable(original.get(), 1);
    TnDeviceSetIsProxy(original.get(), 1);
    TnDeviceSetCalibrationStatus(original.get(), -1);
    TnDeviceSetAttributeForKey(original.get(), kTnDeviceAttributeFirmwareVersion, TnNumberWithInt32(7));
    TnDictionarySetObjectForKey(TnDeviceGetProperties(original.get()), str("v").get(), str("k").get());
    // The flag is set on the original so that its absence from the decoded record proves that it
    // is not coded. If it were left unset, the check near the end would pass either way.
    TnDeviceSetDidSendUnproxy(original.get(), 1);

    Device decoded = roundTrip(original.get());
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(TnEqual(decoded.get(), original.get()));
    // Without this scope, reading the serial number of the decoded proxy would set its unproxy
    // flag, and the later check that the flag was not coded would fail for the wrong reason.
    tn::InternalCallScope internal; // read the proxy's fields without asking for its state
    EXPECT_EQ(text(TnDeviceGetSerialNumber(decoded.get())), "SN42");
    EXPECT_EQ(TnDeviceGetCalibrationStatus(decoded.get()), -1);
    EXPECT_TRUE(TnDeviceGetConnected(decoded.get()));
    EXPECT_TRUE(TnDeviceGetEnabled(decoded.get()));
    EXPECT_TRUE(TnDeviceGetAvailable(decoded.get()));
    EXPECT_TRUE(TnDeviceGetSoftwareMeasureAvailable(decoded.get()));
    EXPECT_TRUE(TnDeviceGetIsProxy(decoded.get()));
    EXPECT_EQ(text(TnDeviceGetMode(decoded.get())), "SingleEmission");
    EXPECT_TRUE(TnEqual(TnDeviceGetModes(decoded.get()), TnDeviceGetModes(original.get())));
    EXPECT_EQ(TnNumberGetInt32(
                  TnDeviceGetAttributeForKeyAsNumber(decoded.get(), kTnDeviceAttributeFirmwareVersion)),
              7);
    EXPECT_EQ(TnDictionaryGetCount(TnDeviceGetProperties(decoded.get())), 1u);
    // Not coded: the unproxy flag and the center.
    EXPECT_FALSE(TnDeviceGetDidSendUnproxy(decoded.get()));
    EXPECT_EQ(TnDeviceGetDeviceCenter(decoded.get()), nullptr);
}

TEST_F(DeviceRecord, MissingKeysDecodeAsNone) {
    Device sparse = newDevice();
    TnDeviceSetModes(sparse.get(), nullptr);
    TnDeviceSetName(sparse.get(), str("N").get());
    // A record without mode, modes and attributes: those keys have no entry at all.
    auto data = Data::adopt(TnCoderCopyEncodedDataWithRootObjectAndType(sparse.get(), kTnCoderFormatBinary2));
    const std::vector<uint8_t> bytes = bytesOf(data.get());
    const std::string stream(bytes.begin(), bytes.end());
    // Key paths stand in the stream as plain text, and "rootObject.mode" is also the beginning of
    // "rootObject.modes", so this one search rules out both keys. The attributes are still
    // written, because a new record starts with an attributes dictionary.
    EXPECT_EQ(stream.find("rootObject.mode"), std::string::npos);
    EXPECT_NE(stream.find("rootObject.attributes"), std::string::npos);

    Device decoded = Device::adopt(tn::as<TnDeviceRef>(TnCoderCopyDecodedObjectFromData(data.get())));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(text(TnDeviceGetMode(decoded.get())), "");
    // A missing key leaves the modes as none, unlike a new record, whose modes are an empty array.
    // Code that reads modes from a decoded record must be ready for null.
    EXPECT_EQ(TnDeviceGetModes(decoded.get()), nullptr);
    // A record without attributes still takes new ones.
    TnDeviceClearAttributes(decoded.get());
    TnDeviceSetAttributeForKey(decoded.get(), kTnDeviceAttributePath, str("p").get());
    EXPECT_EQ(text(TnDeviceGetPath(decoded.get())), "p");
}

// A peer's stream with a number where the name belongs and a string where the attributes belong.
constexpr const char* kDeviceWithWrongClasses = R"(
"TnCB2000" 00000024 UUID
"BOC" 00 00000024 UUID 0000000A "rootObject"                   00000002 00000010
"BOC" 00 00000024 UUID 0000000F "rootObject.name"              00000002 00000017
"BOC" 00 00000024 UUID 00000014 "rootObject.name.type"         00000006 FFFFFFFF 00000004 04000000
"BOC" 00 00000024 UUID 00000014 "rootObject.name.data"         00000006 FFFFFFFF 00000008 0700000000000000
"BOC" 00 00000024 UUID 00000015 "rootObject.attributes"        00000002 00000001
"BOC" 00 00000024 UUID 0000001B "rootObject.attributes.bytes"  00000006 FFFFFFFF 00000005 u"x" 00
)";

// A wrong class in one field does not make the whole decode fail: the record is still created, and
// each mismatched field reads as none. Here the name entry holds a number (type ID 0x17) and the
// attributes entry holds a string.
TEST_F(DeviceRecord, DecodedFieldsOfAnotherClassAreDropped) {
    Object decoded = decodeGolden(kDeviceWithWrongClasses);
    // `device` is a borrowed pointer into `decoded`, which must stay alive for as long as it is
    // used. The type ID is asserted before the fields are read.
    auto device = tn::as<TnDeviceRef>(decoded.get());
    ASSERT_EQ(TnGetTypeID(device), TnDeviceGetTypeID());
    EXPECT_EQ(TnDeviceGetName(device), nullptr);
    EXPECT_EQ(TnDeviceGetAttributes(device), nullptr);
    EXPECT_EQ(TnDeviceGetPath(device), nullptr);
    // The display name falls back to the name, but that was dropped as well, so there is nothing
    // to show.
    EXPECT_EQ(text(TnDeviceGetDisplayName(device)), "<none>");
}

// The record is encoded and compared with the hand-written stream, and that stream is then decoded
// on its own. A mistake made alike in encoder and decoder would survive a round trip but not this
// test.
TEST_F(DeviceRecord, GoldenStream) {
    expectEncodesTo(goldenDevice().get(), kDeviceGolden);

    Object decoded = decodeGolden(kDeviceGolden);
    auto device = tn::as<TnDeviceRef>(decoded.get());
    ASSERT_EQ(TnGetTypeID(device), TnDeviceGetTypeID());
    // Equality covers just the name and the path, so the remaining fields are read one by one
    // below.
    EXPECT_TRUE(TnEqual(device, goldenDevice().get()));
    EXPECT_EQ(text(TnDeviceGetName(device)), "TX1");
    EXPECT_EQ(text(TnDeviceGetSerialNumber(device)), "SN42");
    EXPECT_EQ(text(TnDeviceGetPath(device)), "usb:1-2");
    EXPECT_EQ(text(TnArrayGetValueAtIndex(TnDeviceGetModes(device), 1)), "SingleReflectance");
    EXPECT_EQ(TnDeviceGetCalibrationStatus(device), 1);
    EXPECT_TRUE(TnDeviceGetAvailable(device));
    EXPECT_FALSE(TnDeviceGetSoftwareMeasureAvailable(device));
    EXPECT_EQ(TnDictionaryGetCount(TnDeviceGetProperties(device)), 0u);
}

// ---- Device messages.

class DeviceMessage : public ::testing::Test {};

// The type ID 17 is the 0x11 in the first entry of `kMessageGolden`, so it is part of the wire
// format and cannot be renumbered without changing the streams.
TEST_F(DeviceMessage, FieldsHoldCopiesOfStringsOnly) {
    auto message = Message::adopt(TnDeviceMessageCreate());
    EXPECT_EQ(TnDeviceMessageGetTypeID(), 17);
    String title = str("Calibrate");
    TnDeviceMessageSetTitle(message.get(), title.get());
    TnStringAppendCString(title.get(), " now");
    EXPECT_EQ(text(TnDeviceMessageGetTitle(message.get())), "Calibrate");

    // The casts pass a number object where a string is expected. The setter does not keep the
    // previous title in that case: a value of another class clears the field, just as none would.
    TnDeviceMessageSetTitle(message.get(), reinterpret_cast<TnStringRef>(const_cast<void*>(
                                               static_cast<TnTypeRef>(TnNumberWithInt32(1)))));
    EXPECT_EQ(TnDeviceMessageGetTitle(message.get()), nullptr) << "a number clears the title";

    // Both a write to and a read from a null message must return quietly, the read with null.
    TnDeviceMessageSetLaunchPath(nullptr, str("x").get());
    EXPECT_EQ(TnDeviceMessageGetContent(nullptr), nullptr);
}

// Fields that are not set get no entry in the stream, in contrast to a record's boolean fields,
// which are written even when they are 0.
TEST_F(DeviceMessage, TitleOnlyTravelsAsTwoObjectEntries) {
    auto message = Message::adopt(TnDeviceMessageCreate());
    TnDeviceMessageSetTitle(message.get(), str("T").get());
    auto data =
        Data::adopt(TnCoderCopyEncodedDataWithRootObjectAndType(message.get(), kTnCoderFormatBinary2));
    const std::vector<uint8_t> bytes = bytesOf(data.get());
    const std::string stream(bytes.begin(), bytes.end());
    size_t markers = 0;
    // The marker contains a zero byte, so its length is given explicitly; a string built from the
    // literal alone would stop after "BOC" and search for three bytes. The three matches are
    // `rootObject`, `rootObject.title` and `rootObject.title.bytes`.
    for (size_t at = stream.find(std::string("BOC\0", 4)); at != std::string::npos;
         at = stream.find(std::string("BOC\0", 4), at + 1))
        ++markers;
    EXPECT_EQ(markers, 3u) << "the message, its title and the title's bytes";

    auto decoded = roundTrip(message.get());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(text(TnDeviceMessageGetTitle(decoded.get())), "T");
    EXPECT_EQ(TnDeviceMessageGetContent(decoded.get()), nullptr);
    EXPECT_EQ(TnDeviceMessageGetIconPath(decoded.get()), nullptr);
    EXPECT_EQ(TnDeviceMessageGetLaunchPath(decoded.get()), nullptr);
}

// The icon path is the one field whose key differs from its accessor name, so it is checked in
// both directions: written under `rootObject.msg` and read back from there. The payload lengths
// follow from the text: "Done" has four two-byte units and a closing zero byte, which makes 9.
TEST_F(DeviceMessage, GoldenStreamCarriesTheIconPathUnderMsg) {
    auto message = Message::adopt(TnDeviceMessageCreate());
    TnDeviceMessageSetIconPath(message.get(), str("/i").get());
    TnDeviceMessageSetTitle(message.get(), str("Hi").get());
    TnDeviceMessageSetContent(message.get(), str("Done").get());
    TnDeviceMessageSetLaunchPath(message.get(), str("/a").get());
    expectEncodesTo(message.get(), kMessageGolden);

    Object decoded = decodeGolden(kMessageGolden);
    auto copy = tn::as<TnDeviceMessageRef>(decoded.get());
    ASSERT_EQ(TnGetTypeID(copy), TnDeviceMessageGetTypeID());
    EXPECT_EQ(text(TnDeviceMessageGetIconPath(copy)), "/i");
    EXPECT_EQ(text(TnDeviceMessageGetTitle(copy)), "Hi");
    EXPECT_EQ(text(TnDeviceMessageGetContent(copy)), "Done");
    EXPECT_EQ(text(TnDeviceMessageGetLaunchPath(copy)), "/a");
}

} // namespace
