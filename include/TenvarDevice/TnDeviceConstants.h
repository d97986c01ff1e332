// SPDX-License-Identifier: MIT
// The device vocabulary: named constant strings for colour spaces, modes, attribute keys and commands.
#pragma once

#include <TenvarDevice/TnBase.h>

// Keeps the whole vocabulary in one macro table whose rows pair a constant's name with its text,
// and expands that table here into extern TnStringRef declarations. X(kTnDeviceChartRow, "Row")
// becomes TN_EXPORT extern TnStringRef kTnDeviceChartRow; the declaring macro drops the text, so
// including the header creates no strings. The table stays defined afterwards, so an includer can
// expand it again with its own X and use both columns. A new row needs a trailing backslash unless
// it is last, and notes inside must be block comments, since a // comment would swallow every row
// joined after it. Texts can differ from names: kTnDeviceModeSpotReflectance is
// "SingleReflectance".
TN_EXTERN_C_BEGIN

// Every constant is a constant string (retain and release do nothing) made by the library's load-time
// initialisation, before any other code of the library runs; read them from any thread. The texts are
// wire vocabulary shared with the device service and must not change.
#define TN_DEVICE_VOCABULARY(X)                                                                              \
    /* Colour spaces */                                                                                      \
    X(kTnDeviceColorSpaceSpectral, "Spectral")                                                               \
    X(kTnDeviceColorSpaceLab, "Lab")                                                                         \
    X(kTnDeviceColorSpacesRGB, "sRGB")                                                                       \
    X(kTnDeviceColorSpaceXYZ, "XYZ")                                                                         \
    X(kTnDeviceColorSpaceLUX, "LUX")                                                                         \
    X(kTnDeviceColorSpacePosition, "Position")                                                               \
    X(kTnDeviceColorSpaceyxY, "yxY")                                                                         \
    /* Chart position keys */                                                                                \
    X(kTnDeviceChartRow, "Row")                                                                              \
    X(kTnDeviceChartColumn, "Column")                                                                        \
    X(kTnDeviceChartSpotIndex, "SpotIndex")                                                                  \
    /* Spectral range, illuminant and observer */                                                            \
    X(kTnDeviceSpectralRange, "Range")                                                                       \
    X(kTnDeviceIlluminant, "Ill")                                                                            \
    X(kTnDeviceObserver, "Obs")                                                                              \
    X(kTnDeviceIlluminantD65, "D65")                                                                         \
    X(kTnDeviceIlluminantD50, "D50")                                                                         \
    X(kTnDeviceObserver2, "2")                                                                               \
    X(kTnDeviceObserver10, "10")                                                                             \
    /* Measurement modes */                                                                                  \
    X(kTnDeviceModeSpotReflectance, "SingleReflectance")                                                     \
    X(kTnDeviceModeSpotEmission, "SingleEmission")                                                           \
    X(kTnDeviceModeSpotAmbientLight, "SingleAmbientLight")                                                   \
    X(kTnDeviceModeScanningReflectance, "ScanningReflectance")                                               \
    X(kTnDeviceModeScanningAmbientLight, "ScanningAmbientLight")                                             \
    X(kTnDeviceModeSpotReflectanceDual, "SingleReflectanceDual")                                             \
    X(kTnDeviceModeScanningReflectanceDual, "ScanningReflectanceDual")                                       \
    /* Measurement kinds */                                                                                  \
    X(kTnDeviceMeasurementModeUnknown, "Unknown")                                                            \
    X(kTnDeviceMeasurementModeReflective, "Reflective")                                                      \
    X(kTnDeviceMeasurementModeEmissive, "Emissive")                                                          \
    X(kTnDeviceMeasurementModeAmbient, "Ambient")                                                            \
    X(kTnDeviceMeasurementModeObc, "OBC")                                                                    \
    /* Command names */                                                                                      \
    X(kTnDeviceCommandCalibrate, "Calibrate")                                                                \
    X(kTnDeviceCommandMeasure, "Measure")                                                                    \
    X(kTnDeviceCommandSetMode, "SetMode")                                                                    \
    X(kTnDeviceCommandSetAttribute, "SetAttribute")                                                          \
    X(kTnDeviceCommandSetAttributes, "SetAttributes")                                                        \
    X(kTnDeviceCommandLock, "Lock")                                                                          \
    X(kTnDeviceCommandUnlock, "Unlock")                                                                      \
    X(kTnDeviceCommandClearCalibration, "ClearCalibration")                                                  \
    X(kTnDeviceCommandBeginMeasure, "BeginMeasure")                                                          \
    X(kTnDeviceCommandBeginCalibrate, "BeginCalibrate")                                                      \
    X(kTnDeviceCommandSetScreenType, "SetScreenType")                                                        \
    X(kTnDeviceCommandSetPassword, "SetPassword")                                                            \
    X(kTnDeviceCommandCancelMeasure, "CancelMeasure")                                                        \
    /* Command argument keys */                                                                              \
    X(kTnDeviceCommandArgSource, "source")                                                                   \
    X(kTnDeviceCommandArgMode, "Mode")                                                                       \
    X(kTnDeviceCommandArgKey, "key")                                                                         \
    X(kTnDeviceCommandArgValue, "value")                                                                     \
    X(kTnDeviceCommandArgHardware, "hardware")                                                               \
    X(kTnDeviceCommandArgFilename, "filename")                                                               \
    X(kTnDeviceCommandArgKeys, "keys")                                                                       \
    X(kTnDeviceCommandArgValues, "values")                                                                   \
    X(kTnDeviceCommandArgPositionX, "x")                                                                     \
    X(kTnDeviceCommandArgPositionY, "y")                                                                     \
    /* Generic device attribute keys */                                                                      \
    X(kTnDeviceAttributeIsBlackCalibrated, "IsBlackCalibrated")                                              \
    X(kTnDeviceAttributeFirmwareVersion, "Firmware")                                                         \
    X(kTnDeviceAttributeSupplier, "Supplier")                                                                \
    X(kTnDeviceAttributeLowResolutionScan, "LowResolutionScan")                                              \
    X(kTnDeviceAttributeIlluminationMode, "IlluminationMode")                                                \
    X(kTnDeviceAttributeIllumination, "Illumination")                                                        \
    X(kTnDeviceAttributeIsBeepEnabled, "Beep")                                                               \
    X(kTnDeviceAttributeIntegrationTime, "IntegrationTime")                                                  \
    X(kTnDeviceAttributeTargetLCDTime, "TargetLDCTime")                                                      \
    X(kTnDeviceAttributeActiveCalibration, "ActiveCalibration")                                              \
    X(kTnDeviceGeometry, "Geometry")                                                                         \
    X(kTnDeviceLastLaunchErrorCode, "LastLaunchErrorCode")                                                   \
    X(kTnDeviceHardwareRevision, "HWRevision")                                                               \
    X(kTnDeviceAttributeCalibratesOnButtonPress, "AutoCalibratesOnButtonPress")                              \
    X(kTnDeviceAttributeDisplayName, "DisplayName")                                                          \
    X(kTnDeviceAttributePath, "DevicePath")                                                                  \
    X(kTnDeviceAttributeProcessId, "DeviceProcessPID")                                                       \
    X(kTnDeviceAttributeLogName, "DeviceLogName")                                                            \
    X(kTnDeviceAttributeAvailableIlluminations, "AvailableIlluminations")                                    \
    /* Illumination values */                                                                                \
    X(kTnDeviceIlluminationM0, "M0")                                                                         \
    X(kTnDeviceIlluminationM1, "M1")                                                                         \
    X(kTnDeviceIlluminationM2, "M2")                                                                         \
    X(kTnDeviceIlluminationModeUVIncluded, "1")                                                              \
    X(kTnDeviceIlluminationModeUVExcluded, "0")                                                              \
    /* Boolean and switch texts */                                                                           \
    X(kTnDeviceTrue, "true")                                                                                 \
    X(kTnDeviceFalse, "false")                                                                               \
    X(kTnDeviceOn, "on")                                                                                     \
    X(kTnDeviceOff, "off")                                                                                   \
    /* Screen types */                                                                                       \
    X(kTnDeviceScreenTypeLCD, "LCD")                                                                         \
    X(kTnDeviceScreenTypeCRT, "CRT")

#define TN_DECLARE_DEVICE_CONSTANT(name, text) TN_EXPORT extern TnStringRef name;
TN_DEVICE_VOCABULARY(TN_DECLARE_DEVICE_CONSTANT)
#undef TN_DECLARE_DEVICE_CONSTANT

TN_EXTERN_C_END
