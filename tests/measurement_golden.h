// SPDX-License-Identifier: MIT
// Golden second-format streams of a measurement set and of a command response carrying it, written by
// hand from the format (see device_golden.h for the entry layout). Type IDs: 2 data, 6 array,
// 7 dictionary, 9 receipt, 11 measurement colour, 12 measurement, 13 measurement set, 14 command,
// 15 response; strings 1, constant strings 0. Doubles are 8 little-endian IEEE-754 bytes.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnDeviceConstants.h>
#include <TenvarDevice/TnMeasurement.h>
#include "model_test_support.h"

namespace modeltest {

using Set = tn::Retained<TnMeasurementSetRef>;
using Measurement = tn::Retained<TnMeasurementRef>;
using Color = tn::Retained<TnMeasurementColorRef>;
using Array = tn::Retained<TnArrayRef>;

// Gives one measurement set in two forms, as the calls in goldenSet() and as the hand-written text
// of kMeasurementSetGolden, so that a test can encode the first and compare it with the second, or
// decode the second and compare it with the first. The two forms have to change together.
// stringsOf() and colorOf() build the parts from the bottom up, and textsOf() turns an array back
// into standard strings for comparison. The builders return owning handles, so a pointer taken
// with get() is good only while its handle, or a container holding the object, lives. The command
// and response streams are given as text only.
inline Array stringsOf(std::initializer_list<const char*> texts) {
    Array array = Array::adopt(TnArrayCreate());
    // Order matters, since each position becomes an index in the stream: "0.1", "0.2", "0.3" end
    // up as objects.0, objects.1 and objects.2. The string made by str() is a temporary that goes
    // at the end of the statement, so the array has to keep its own hold on it for later reads.
    for (const char* t : texts)
        TnArrayAppendValue(array.get(), str(t).get());
    // An empty list gives an array with no elements, not a null handle. The spectral range tests
    // build their colours that way.
    return array;
}

// Copies the elements out in index order, so the result can be compared with a vector literal and
// a failure prints readable text. The array is only borrowed. A null array has to come out as an
// empty vector, because the spectral range test passes one in for a colour without a range, so a
// caller that must tell null from empty has to check the pointer itself.
inline std::vector<std::string> textsOf(TnArrayRef array) {
    std::vector<std::string> texts;
    // The bound comes from TnArrayGetCount(), which is also what makes the null case work: a count
    // of 0 means the loop body does not run and no element is asked for.
    for (uint32_t i = 0; i < TnArrayGetCount(array); ++i)
        texts.push_back(text(TnArrayGetValueAtIndex(array, i)));
    return texts;
}

// Makes a colour with at most one attribute. A null key leaves the attributes untouched and the
// value is then ignored; a null space gives a colour without a colour space, which the lookup test
// needs. The value is a borrowed pointer, so a caller may pass a temporary such as
// str("400,700,150").get(), which lives until the whole calling expression is done.
inline Color colorOf(TnStringRef space, std::initializer_list<const char*> values, TnStringRef key,
                     TnTypeRef value) {
    Color color = Color::adopt(TnMeasurementColorCreate());
    // The kind of string passed here shows in the stream. The golden colours pass vocabulary
    // constants and are written with type 0, as in "colorspace" 00000002 00000000; a string from
    // str() is written with type 1, as the values below are.
    TnMeasurementColorSetColorSpace(color.get(), space);
    // The values go in as text and stay text in the stream, so "10" is written as those two
    // characters and not as a number: two UTF-16 units and a closing zero byte give the length 5.
    // Spelling the same number as "10.0" would change the golden bytes.
    TnMeasurementColorSetValues(color.get(), stringsOf(values).get());
    // One attribute is enough for the golden stream and keeps its MapKeys and MapValues at a
    // single entry, so the order in which a dictionary lists its keys cannot affect the bytes.
    // Tests that want more attributes add them to the returned colour.
    if (key)
        TnMeasurementColorSetAttribute(color.get(), key, value);
    // The stream lists a colour's fields as attributes, colorspace, values, while the calls above
    // set them in another order. The order of the setters therefore does not decide the order of
    // the entries.
    return color;
}

// The set of kMeasurementSetGolden, built through the interface.
inline Set goldenSet() {
    // The handle owns the measurement only until this function returns; after that the set has to
    // keep it alive.
    Measurement measurement = Measurement::adopt(TnMeasurementCreate());
    // The text of this constant is "SingleReflectance", which differs from the wording of its
    // name. Its 17 characters give 17 * 2 + 1 = 35, the 00000023 in the golden entry. The stream
    // lists the mode with string type 1, unlike the colour spaces, which have type 0.
    TnMeasurementSetMode(measurement.get(), kTnDeviceModeSpotReflectance);
    TnMeasurementSetName(measurement.get(), str("P1").get());
    // Added first, so this is colour 0 in the stream and the colour the copy and round trip tests
    // fetch by index 0. The range is an ordinary string, hence type 1 for MapValues.0, and its 11
    // characters give the length 11 * 2 + 1 = 23, or 00000017.
    TnMeasurementAddColor(measurement.get(), colorOf(kTnDeviceColorSpaceSpectral, {"0.1", "0.2", "0.3"},
                                                     kTnDeviceSpectralRange, str("400,700,150").get())
                                                 .get());
    // Added second, so this is colour 1, and the description test relies on that index. Here the
    // attribute value is a constant too, so MapValues.0 has type 0 where the Spectral colour has
    // type 1. The numbers 52.5, -3.25 and 10 have exact binary forms, which lets tests compare the
    // doubles read from them with plain equality.
    TnMeasurementAddColor(measurement.get(), colorOf(kTnDeviceColorSpaceLab, {"52.5", "-3.25", "10"},
                                                     kTnDeviceIlluminant, kTnDeviceIlluminantD50)
                                                 .get());
    Set set = Set::adopt(TnMeasurementSetCreate());
    // The name is also part of the golden text: "Set" has three characters, so its entry carries
    // the length 3 * 2 + 1 = 7. Another name means new characters and a new length there.
    TnMeasurementSetSetName(set.get(), str("Set").get());
    // The measurement becomes objects.0 of the set. Its two colours hang below it, which is why
    // their stream names begin with "rootObject.measurements.objects.0.ctypes".
    TnMeasurementSetAddMeasurement(set.get(), measurement.get());
    // Returns the only handle to the whole tree. A caller that fetches the measurement or a colour
    // by index gets a plain pointer and must keep this handle while using it.
    return set;
}

// Set "Set" with one measurement "P1" in mode SingleReflectance and two colours: Spectral
// 0.1 0.2 0.3 with Range "400,700,150", and Lab 52.5 -3.25 10 with Ill D50. Colour spaces and
// attribute keys are the vocabulary's constant strings.
constexpr const char* kMeasurementSetGolden = R"(
"TnCB2000" 00000024 UUID
"BOC" 00 00000024 UUID 0000000A "rootObject"                                   00000002 0000000D
"BOC" 00 00000024 UUID 0000000F "rootObject.name"                              00000002 00000001
"BOC" 00 00000024 UUID 00000015 "rootObject.name.bytes"                        00000006 FFFFFFFF 00000007 u"Set" 00
"BOC" 00 00000024 UUID 00000017 "rootObject.measurements"                      00000002 00000006
"BOC" 00 00000024 UUID 0000001F "rootObject.measurements.objects"              00000007 FFFFFFFF 00000001
"BOC" 00 00000024 UUID 00000021 "rootObject.measurements.objects.0"            00000002 0000000C
"BOC" 00 00000024 UUID 00000026 "rootObject.measurements.objects.0.mode"       00000002 00000001
"BOC" 00 00000024 UUID 0000002C "rootObject.measurements.objects.0.mode.bytes" 00000006 FFFFFFFF 00000023 u"SingleReflectance" 00
"BOC" 00 00000024 UUID 00000026 "rootObject.measurements.objects.0.name"       00000002 00000001
"BOC" 00 00000024 UUID 0000002C "rootObject.measurements.objects.0.name.bytes" 00000006 FFFFFFFF 00000005 u"P1" 00
"BOC" 00 00000024 UUID 00000028 "rootObject.measurements.objects.0.ctypes"     00000002 00000006
"BOC" 00 00000024 UUID 00000030 "rootObject.measurements.objects.0.ctypes.objects" 00000007 FFFFFFFF 00000002
# colour 0: Spectral
"BOC" 00 00000024 UUID 00000032 "rootObject.measurements.objects.0.ctypes.objects.0"                          00000002 0000000B
"BOC" 00 00000024 UUID 0000003D "rootObject.measurements.objects.0.ctypes.objects.0.attributes"               00000002 00000007
"BOC" 00 00000024 UUID 00000045 "rootObject.measurements.objects.0.ctypes.objects.0.attributes.MapKeys"       00000007 FFFFFFFF 00000001
"BOC" 00 00000024 UUID 00000047 "rootObject.measurements.objects.0.ctypes.objects.0.attributes.MapKeys.0"     00000002 00000000
"BOC" 00 00000024 UUID 0000004D "rootObject.measurements.objects.0.ctypes.objects.0.attributes.MapKeys.0.bytes"     00000006 FFFFFFFF 0000000B u"Range" 00
"BOC" 00 00000024 UUID 00000047 "rootObject.measurements.objects.0.ctypes.objects.0.attributes.MapValues"     00000007 FFFFFFFF 00000001
"BOC" 00 00000024 UUID 00000049 "rootObject.measurements.objects.0.ctypes.objects.0.attributes.MapValues.0"   00000002 00000001
"BOC" 00 00000024 UUID 0000004F "rootObject.measurements.objects.0.ctypes.objects.0.attributes.MapValues.0.bytes"   00000006 FFFFFFFF 00000017 u"400,700,150" 00
"BOC" 00 00000024 UUID 0000003D "rootObject.measurements.objects.0.ctypes.objects.0.colorspace"               00000002 00000000
"BOC" 00 00000024 UUID 00000043 "rootObject.measurements.objects.0.ctypes.objects.0.colorspace.bytes"         00000006 FFFFFFFF 00000011 u"Spectral" 00
"BOC" 00 00000024 UUID 00000039 "rootObject.measurements.objects.0.ctypes.objects.0.values"                   00000002 00000006
"BOC" 00 00000024 UUID 00000041 "rootObject.measurements.objects.0.ctypes.objects.0.values.objects"           00000007 FFFFFFFF 00000003
"BOC" 00 00000024 UUID 00000043 "rootObject.measurements.objects.0.ctypes.objects.0.values.objects.0"         00000002 00000001
"BOC" 00 00000024 UUID 00000049 "rootObject.measurements.objects.0.ctypes.objects.0.values.objects.0.bytes"   00000006 FFFFFFFF 00000007 u"0.1" 00
"BOC" 00 00000024 UUID 00000043 "rootObject.measurements.objects.0.ctypes.objects.0.values.objects.1"         00000002 00000001
"BOC" 00 00000024 UUID 00000049 "rootObject.measurements.objects.0.ctypes.objects.0.values.objects.1.bytes"   00000006 FFFFFFFF 00000007 u"0.2" 00
"BOC" 00 00000024 UUID 00000043 "rootObject.measurements.objects.0.ctypes.objects.0.values.objects.2"         00000002 00000001
"BOC" 00 00000024 UUID 00000049 "rootObject.measurements.objects.0.ctypes.objects.0.values.objects.2.bytes"   00000006 FFFFFFFF 00000007 u"0.3" 00
# colour 1: Lab
"BOC" 00 00000024 UUID 00000032 "rootObject.measurements.objects.0.ctypes.objects.1"                          00000002 0000000B
"BOC" 00 00000024 UUID 0000003D "rootObject.measurements.objects.0.ctypes.objects.1.attributes"               00000002 00000007
"BOC" 00 00000024 UUID 00000045 "rootObject.measurements.objects.0.ctypes.objects.1.attributes.MapKeys"       00000007 FFFFFFFF 00000001
"BOC" 00 00000024 UUID 00000047 "rootObject.measurements.objects.0.ctypes.objects.1.attributes.MapKeys.0"     00000002 00000000
"BOC" 00 00000024 UUID 0000004D "rootObject.measurements.objects.0.ctypes.objects.1.attributes.MapKeys.0.bytes"     00000006 FFFFFFFF 00000007 u"Ill" 00
"BOC" 00 00000024 UUID 00000047 "rootObject.measurements.objects.0.ctypes.objects.1.attributes.MapValues"     00000007 FFFFFFFF 00000001
"BOC" 00 00000024 UUID 00000049 "rootObject.measurements.objects.0.ctypes.objects.1.attributes.MapValues.0"   00000002 00000000
"BOC" 00 00000024 UUID 0000004F "rootObject.measurements.objects.0.ctypes.objects.1.attributes.MapValues.0.bytes"   00000006 FFFFFFFF 00000007 u"D50" 00
"BOC" 00 00000024 UUID 0000003D "rootObject.measurements.objects.0.ctypes.objects.1.colorspace"               00000002 00000000
"BOC" 00 00000024 UUID 00000043 "rootObject.measurements.objects.0.ctypes.objects.1.colorspace.bytes"         00000006 FFFFFFFF 00000007 u"Lab" 00
"BOC" 00 00000024 UUID 00000039 "rootObject.measurements.objects.0.ctypes.objects.1.values"                   00000002 00000006
"BOC" 00 00000024 UUID 00000041 "rootObject.measurements.objects.0.ctypes.objects.1.values.objects"           00000007 FFFFFFFF 00000003
"BOC" 00 00000024 UUID 00000043 "rootObject.measurements.objects.0.ctypes.objects.1.values.objects.0"         00000002 00000001
"BOC" 00 00000024 UUID 00000049 "rootObject.measurements.objects.0.ctypes.objects.1.values.objects.0.bytes"   00000006 FFFFFFFF 00000009 u"52.5" 00
"BOC" 00 00000024 UUID 00000043 "rootObject.measurements.objects.0.ctypes.objects.1.values.objects.1"         00000002 00000001
"BOC" 00 00000024 UUID 00000049 "rootObject.measurements.objects.0.ctypes.objects.1.values.objects.1.bytes"   00000006 FFFFFFFF 0000000B u"-3.25" 00
"BOC" 00 00000024 UUID 00000043 "rootObject.measurements.objects.0.ctypes.objects.1.values.objects.2"         00000002 00000001
"BOC" 00 00000024 UUID 00000049 "rootObject.measurements.objects.0.ctypes.objects.1.values.objects.2.bytes"   00000006 FFFFFFFF 00000005 u"10" 00
)";

// The coder UUID of the measurement set stream carried inside the response golden.
constexpr const char* kInnerUUID = "7D3A9C21-55E0-4B7A-9F12-3C4D5E6F7081";

// Response to a Measure command for device TX1, ticket 6F9619FF-8B86-4011-B42D-00C04FC964FF, source
// "app", pid "42", command time 1700000000.5; code 0, message "OK", response time 1700000001.25. Its
// data is kMeasurementSetGolden (with kInnerUUID), whose length goes between head and tail.
constexpr const char* kResponseGoldenHead = R"(
"TnCB2000" 00000024 UUID
"BOC" 00 00000024 UUID 0000000A "rootObject"                          00000002 0000000F
"BOC" 00 00000024 UUID 0000000E "rootObject.cmd"                      00000002 0000000E
"BOC" 00 00000024 UUID 00000016 "rootObject.cmd.receipt"              00000002 00000009
"BOC" 00 00000024 UUID 0000001D "rootObject.cmd.receipt.ticket"       00000002 00000001
"BOC" 00 00000024 UUID 00000023 "rootObject.cmd.receipt.ticket.bytes" 00000006 FFFFFFFF 00000049 u"6F9619FF-8B86-4011-B42D-00C04FC964FF" 00
"BOC" 00 00000024 UUID 0000001D "rootObject.cmd.receipt.source"       00000002 00000001
"BOC" 00 00000024 UUID 00000023 "rootObject.cmd.receipt.source.bytes" 00000006 FFFFFFFF 00000007 u"app" 00
"BOC" 00 00000024 UUID 0000001A "rootObject.cmd.receipt.pid"          00000002 00000001
"BOC" 00 00000024 UUID 00000020 "rootObject.cmd.receipt.pid.bytes"    00000006 FFFFFFFF 00000005 u"42" 00
"BOC" 00 00000024 UUID 00000016 "rootObject.cmd.cmdName"              00000002 00000001
"BOC" 00 00000024 UUID 0000001C "rootObject.cmd.cmdName.bytes"        00000006 FFFFFFFF 0000000F u"Measure" 00
"BOC" 00 00000024 UUID 00000019 "rootObject.cmd.deviceName"           00000002 00000001
"BOC" 00 00000024 UUID 0000001F "rootObject.cmd.deviceName.bytes"     00000006 FFFFFFFF 00000007 u"TX1" 00
"BOC" 00 00000024 UUID 00000018 "rootObject.cmd.arguments"            00000002 00000007
"BOC" 00 00000024 UUID 00000020 "rootObject.cmd.arguments.MapKeys"    00000007 FFFFFFFF 00000000
"BOC" 00 00000024 UUID 00000022 "rootObject.cmd.arguments.MapValues"  00000007 FFFFFFFF 00000000
"BOC" 00 00000024 UUID 00000018 "rootObject.cmd.timestamp"            00000009 FFFFFFFF 00 00 20 40 FC 54 D9 41
"BOC" 00 00000024 UUID 0000000E "rootObject.msg"                      00000002 00000001
"BOC" 00 00000024 UUID 00000014 "rootObject.msg.bytes"                00000006 FFFFFFFF 00000005 u"OK" 00
"BOC" 00 00000024 UUID 0000000F "rootObject.data"                     00000002 00000002
"BOC" 00 00000024 UUID 00000015 "rootObject.data.bytes"               00000006 FFFFFFFF
)";
constexpr const char* kResponseGoldenTail = R"(
"BOC" 00 00000024 UUID 0000000F "rootObject.code"                     00000003 FFFFFFFF 00000000
"BOC" 00 00000024 UUID 00000014 "rootObject.timestamp"                00000009 FFFFFFFF 00 00 50 40 FC 54 D9 41
)";

// A SetMode command for device TX1 with the argument Mode = SingleEmission, the same receipt as above
// and the time 1700000000.5; it carries no data, so "data" has no entry.
constexpr const char* kCommandGolden = R"(
"TnCB2000" 00000024 UUID
"BOC" 00 00000024 UUID 0000000A "rootObject"                         00000002 0000000E
"BOC" 00 00000024 UUID 00000012 "rootObject.receipt"                 00000002 00000009
"BOC" 00 00000024 UUID 00000019 "rootObject.receipt.ticket"          00000002 00000001
"BOC" 00 00000024 UUID 0000001F "rootObject.receipt.ticket.bytes"    00000006 FFFFFFFF 00000049 u"6F9619FF-8B86-4011-B42D-00C04FC964FF" 00
"BOC" 00 00000024 UUID 00000019 "rootObject.receipt.source"          00000002 00000001
"BOC" 00 00000024 UUID 0000001F "rootObject.receipt.source.bytes"    00000006 FFFFFFFF 00000007 u"app" 00
"BOC" 00 00000024 UUID 00000016 "rootObject.receipt.pid"             00000002 00000001
"BOC" 00 00000024 UUID 0000001C "rootObject.receipt.pid.bytes"       00000006 FFFFFFFF 00000005 u"42" 00
"BOC" 00 00000024 UUID 00000012 "rootObject.cmdName"                 00000002 00000001
"BOC" 00 00000024 UUID 00000018 "rootObject.cmdName.bytes"           00000006 FFFFFFFF 0000000F u"SetMode" 00
"BOC" 00 00000024 UUID 00000015 "rootObject.deviceName"              00000002 00000001
"BOC" 00 00000024 UUID 0000001B "rootObject.deviceName.bytes"        00000006 FFFFFFFF 00000007 u"TX1" 00
"BOC" 00 00000024 UUID 00000014 "rootObject.arguments"               00000002 00000007
"BOC" 00 00000024 UUID 0000001C "rootObject.arguments.MapKeys"       00000007 FFFFFFFF 00000001
"BOC" 00 00000024 UUID 0000001E "rootObject.arguments.MapKeys.0"     00000002 00000001
"BOC" 00 00000024 UUID 00000024 "rootObject.arguments.MapKeys.0.bytes"     00000006 FFFFFFFF 00000009 u"Mode" 00
"BOC" 00 00000024 UUID 0000001E "rootObject.arguments.MapValues"     00000007 FFFFFFFF 00000001
"BOC" 00 00000024 UUID 00000020 "rootObject.arguments.MapValues.0"   00000002 00000001
"BOC" 00 00000024 UUID 00000026 "rootObject.arguments.MapValues.0.bytes"   00000006 FFFFFFFF 0000001D u"SingleEmission" 00
"BOC" 00 00000024 UUID 00000014 "rootObject.timestamp"               00000009 FFFFFFFF 00 00 20 40 FC 54 D9 41
)";

} // namespace modeltest
