// SPDX-License-Identifier: MIT
// Measurement results: a set of measurements, each with one colour per colour space.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// Records have no lock: one thread at a time uses each. Functions given a none or foreign object
// return none, 0 or false and change nothing. Colour values are kept as strings holding decimal
// numbers in the C locale ("0.25", whatever the process locale) and become doubles only when read so.

// ---- Measurement sets: the result of one measuring command.

TN_EXPORT TnTypeID TnMeasurementSetGetTypeID(void);
// +1: an empty set.
TN_EXPORT TnMeasurementSetRef TnMeasurementSetCreate(void);
// Appends the measurement (retained).
TN_EXPORT void TnMeasurementSetAddMeasurement(TnMeasurementSetRef set, TnMeasurementRef measurement);
TN_EXPORT TnUInteger TnMeasurementSetGetCount(TnMeasurementSetRef set);
// +0: the element at index when it is a measurement, else none.
TN_EXPORT TnMeasurementRef TnMeasurementSetGetMeasurementAtIndex(TnMeasurementSetRef set, TnUInteger index);
// Holds the name (retained, not copied).
TN_EXPORT void TnMeasurementSetSetName(TnMeasurementSetRef set, TnStringRef name);
TN_EXPORT TnStringRef TnMeasurementSetGetName(TnMeasurementSetRef set);

// ---- Measurements: one reading of one sample.

TN_EXPORT TnTypeID TnMeasurementGetTypeID(void);
// +1: an empty measurement.
TN_EXPORT TnMeasurementRef TnMeasurementCreate(void);
// Store a copy of the value.
TN_EXPORT void TnMeasurementSetMode(TnMeasurementRef measurement, TnStringRef mode);
TN_EXPORT void TnMeasurementSetName(TnMeasurementRef measurement, TnStringRef name);
TN_EXPORT TnStringRef TnMeasurementGetMode(TnMeasurementRef measurement);
TN_EXPORT TnStringRef TnMeasurementGetName(TnMeasurementRef measurement);
// Appends the colour (retained).
TN_EXPORT void TnMeasurementAddColor(TnMeasurementRef measurement, TnMeasurementColorRef color);
// Number of colours; 0 for a none measurement.
TN_EXPORT TnUInteger TnMeasurementGetColorCount(TnMeasurementRef measurement);
// +0: the element at index when it is a measurement colour, else none.
TN_EXPORT TnMeasurementColorRef TnMeasurementGetColorAtIndex(TnMeasurementRef measurement, TnUInteger index);
// +1: a new array with the colour space of every colour that has one, in order.
TN_EXPORT TnArrayRef TnMeasurementCopyColorSpaces(TnMeasurementRef measurement);
// +0: the first colour whose colour space equals space, else none.
TN_EXPORT TnMeasurementColorRef TnMeasurementGetColorForColorSpace(TnMeasurementRef measurement,
                                                                   TnStringRef space);
// +1: TnMeasurementColorCopyValues of that colour, else none.
TN_EXPORT TnArrayRef TnMeasurementCopyColorValuesForColorSpace(TnMeasurementRef measurement,
                                                               TnStringRef space);

// ---- Measurement colours: one colour space's values and the conditions they hold under.

TN_EXPORT TnTypeID TnMeasurementColorGetTypeID(void);
// +1: an empty colour.
TN_EXPORT TnMeasurementColorRef TnMeasurementColorCreate(void);
TN_EXPORT TnStringRef TnMeasurementColorGetColorSpace(TnMeasurementColorRef color);
// Holds the colour space (retained, not copied).
TN_EXPORT void TnMeasurementColorSetColorSpace(TnMeasurementColorRef color, TnStringRef space);
// Stores a new (shallow) copy of the array of value strings.
TN_EXPORT void TnMeasurementColorSetValues(TnMeasurementColorRef color, TnArrayRef values);
// +1: a new copy of the values.
TN_EXPORT TnArrayRef TnMeasurementColorCopyValues(TnMeasurementColorRef color);
TN_EXPORT TnUInteger TnMeasurementColorGetNumberOfValues(TnMeasurementColorRef color);
// Writes one double per value into out, which must hold TnMeasurementColorGetNumberOfValues doubles;
// an element that is not a string reads as 0.0. False for a none colour or output.
TN_EXPORT TnBool TnMeasurementColorGetDoubleValues(TnMeasurementColorRef color, double* out);
// +1: a buffer from the runtime allocator with one double per value (free it with
// TnRuntimeDeallocate); none when there are no values.
TN_EXPORT double* TnMeasurementColorCopyDoubleValues(TnMeasurementColorRef color);
// Stores the value (retained) under key; a none key or value is ignored.
TN_EXPORT void TnMeasurementColorSetAttribute(TnMeasurementColorRef color, TnStringRef key, TnTypeRef value);
TN_EXPORT TnTypeRef TnMeasurementColorGetAttribute(TnMeasurementColorRef color, TnStringRef key);
// +0: an autoreleased copy of the attributes.
TN_EXPORT TnDictionaryRef TnMeasurementColorGetAttributes(TnMeasurementColorRef color);
TN_EXPORT TnUInteger TnMeasurementColorGetAttributeCount(TnMeasurementColorRef color);
// +0: the attribute key at index when it is a string.
TN_EXPORT TnStringRef TnMeasurementColorGetAttributeNameAtIndex(TnMeasurementColorRef color,
                                                                TnUInteger index);
// +1: the "Range" attribute split at "," into strings, or none when it is absent.
TN_EXPORT TnArrayRef TnMeasurementColorCopySpectralRange(TnMeasurementColorRef color);
// +0: the "Ill", "Obs" and "Illumination" attributes when they are strings.
TN_EXPORT TnStringRef TnMeasurementColorGetIlluminant(TnMeasurementColorRef color);
TN_EXPORT TnStringRef TnMeasurementColorGetObserver(TnMeasurementColorRef color);
TN_EXPORT TnStringRef TnMeasurementColorGetFilter(TnMeasurementColorRef color);

TN_EXTERN_C_END
