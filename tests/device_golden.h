// SPDX-License-Identifier: MIT
// Golden second-format streams of a device record and of a device message, written by hand from the
// format: magic, UUID length and UUID, then one entry per value, depth-first. Each entry is the marker
// "BOC" 00, the UUID length and UUID, the key path length and path, the entry code (2 object, 3 integer,
// 4 boolean, 6 bytes, 7 object array), the type ID (-1 for values) and the payload. Strings are objects
// (ID 1, constant strings ID 0) whose "bytes" are UTF-16 big-endian units and one zero byte.
#pragma once

namespace modeltest {

// Device "TX1", serial "SN42", calibrated, connected, enabled and available, mode SingleEmission,
// modes SingleEmission and SingleReflectance (constant strings), one attribute DevicePath = usb:1-2
// under a constant-string key, no properties.
constexpr const char* kDeviceGolden = R"(
"TnCB2000" 00000024 UUID
"BOC" 00 00000024 UUID 0000000A "rootObject"                          00000002 00000010
"BOC" 00 00000024 UUID 0000001C "rootObject.calibrationStatus"        00000003 FFFFFFFF 00000001
"BOC" 00 00000024 UUID 00000014 "rootObject.connected"                00000004 FFFFFFFF 01
"BOC" 00 00000024 UUID 0000000F "rootObject.mode"                     00000002 00000001
"BOC" 00 00000024 UUID 00000015 "rootObject.mode.bytes"               00000006 FFFFFFFF 0000001D u"SingleEmission" 00
"BOC" 00 00000024 UUID 00000010 "rootObject.modes"                    00000002 00000006
"BOC" 00 00000024 UUID 00000018 "rootObject.modes.objects"            00000007 FFFFFFFF 00000002
"BOC" 00 00000024 UUID 0000001A "rootObject.modes.objects.0"          00000002 00000000
"BOC" 00 00000024 UUID 00000020 "rootObject.modes.objects.0.bytes"    00000006 FFFFFFFF 0000001D u"SingleEmission" 00
"BOC" 00 00000024 UUID 0000001A "rootObject.modes.objects.1"          00000002 00000000
"BOC" 00 00000024 UUID 00000020 "rootObject.modes.objects.1.bytes"    00000006 FFFFFFFF 00000023 u"SingleReflectance" 00
"BOC" 00 00000024 UUID 0000000F "rootObject.name"                     00000002 00000001
"BOC" 00 00000024 UUID 00000015 "rootObject.name.bytes"               00000006 FFFFFFFF 00000007 u"TX1" 00
"BOC" 00 00000024 UUID 00000012 "rootObject.enabled"                  00000004 FFFFFFFF 01
"BOC" 00 00000024 UUID 00000014 "rootObject.available"                00000004 FFFFFFFF 01
"BOC" 00 00000024 UUID 00000017 "rootObject.serialNumber"             00000002 00000001
"BOC" 00 00000024 UUID 0000001D "rootObject.serialNumber.bytes"       00000006 FFFFFFFF 00000009 u"SN42" 00
"BOC" 00 00000024 UUID 00000023 "rootObject.softwareMeasurementAvail" 00000004 FFFFFFFF 00
"BOC" 00 00000024 UUID 00000015 "rootObject.attributes"               00000002 00000007
"BOC" 00 00000024 UUID 0000001D "rootObject.attributes.MapKeys"       00000007 FFFFFFFF 00000001
"BOC" 00 00000024 UUID 0000001F "rootObject.attributes.MapKeys.0"     00000002 00000000
"BOC" 00 00000024 UUID 00000025 "rootObject.attributes.MapKeys.0.bytes"   00000006 FFFFFFFF 00000015 u"DevicePath" 00
"BOC" 00 00000024 UUID 0000001F "rootObject.attributes.MapValues"     00000007 FFFFFFFF 00000001
"BOC" 00 00000024 UUID 00000021 "rootObject.attributes.MapValues.0"   00000002 00000001
"BOC" 00 00000024 UUID 00000027 "rootObject.attributes.MapValues.0.bytes" 00000006 FFFFFFFF 0000000F u"usb:1-2" 00
"BOC" 00 00000024 UUID 00000012 "rootObject.isProxy"                  00000004 FFFFFFFF 00
"BOC" 00 00000024 UUID 00000015 "rootObject.properties"               00000002 00000007
"BOC" 00 00000024 UUID 0000001D "rootObject.properties.MapKeys"       00000007 FFFFFFFF 00000000
"BOC" 00 00000024 UUID 0000001F "rootObject.properties.MapValues"     00000007 FFFFFFFF 00000000
)";

// Message with icon path "/i" (written under "msg"), title "Hi", content "Done" and launch path "/a".
constexpr const char* kMessageGolden = R"(
"TnCB2000" 00000024 UUID
"BOC" 00 00000024 UUID 0000000A "rootObject"                   00000002 00000011
"BOC" 00 00000024 UUID 0000000E "rootObject.msg"               00000002 00000001
"BOC" 00 00000024 UUID 00000014 "rootObject.msg.bytes"         00000006 FFFFFFFF 00000005 u"/i" 00
"BOC" 00 00000024 UUID 00000010 "rootObject.title"             00000002 00000001
"BOC" 00 00000024 UUID 00000016 "rootObject.title.bytes"       00000006 FFFFFFFF 00000005 u"Hi" 00
"BOC" 00 00000024 UUID 00000012 "rootObject.content"           00000002 00000001
"BOC" 00 00000024 UUID 00000018 "rootObject.content.bytes"     00000006 FFFFFFFF 00000009 u"Done" 00
"BOC" 00 00000024 UUID 00000015 "rootObject.launchPath"        00000002 00000001
"BOC" 00 00000024 UUID 0000001B "rootObject.launchPath.bytes"  00000006 FFFFFFFF 00000005 u"/a" 00
)";

} // namespace modeltest
