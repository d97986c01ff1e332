// SPDX-License-Identifier: MIT
// The JSON coder: the text written for each kind of object, compared with text written by hand.
#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnDeviceMessage.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnMeasurement.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnString.h>
#include "CoderTestSupport.h"

using namespace coder_test;
using tn::Retained;

namespace {

// ---- A record whose fields sort around the class header: "B" before it, "a", "c" and "rootObject"
// ---- after it. Registered after the shared test classes.

struct Keyed {
    // The struct has no fields of its own, so the text of an instance comes wholly from its class
    // name, its type ID and what keyedEncode writes.
    TnRuntimeBase base;
};

// Ignores the object and writes constants, so an instance needs no set-up before it is coded. The
// calls run a, B, c, rootObject, while the expected text has B, __tnheader, a, c, rootObject:
// members come out in byte order of their keys, 'B' being 0x42, '_' 0x5F and 'a' 0x61.
void keyedEncode(TnTypeRef, TnCoderRef coder) {
    TnCoderEncodeIntForKey(coder, 1, TnConstStringCreateWithCString("a"));
    // Create hands over a reference, so it is adopted here and given back when the hook returns.
    auto text = Retained<TnStringRef>::adopt(TnStringCreateWithCString("x"));
    // The one key here that sorts before the class header, which shows that the header is placed
    // by its key and not written first.
    TnCoderEncodeObjectForKey(coder, text.get(), TnConstStringCreateWithCString("B"));
    // A boolean is true only for the byte 1.
    TnCoderEncodeBoolForKey(coder, 2, TnConstStringCreateWithCString("c"));
    // A field that shares the root's key is a member like any other.
    TnCoderEncodeIntForKey(coder, 7, TnConstStringCreateWithCString("rootObject"));
}

// The initialisers are positional: the encode hook is the eleventh entry and the other hooks stay
// null. The name given here is the text that appears as "TnClassName", so changing it changes an
// expected text below.
TnRuntimeClassDefinition s_keyedClass = {0,           "KeyedRef", sizeof(Keyed), nullptr, nullptr,
                                         nullptr,     nullptr,    nullptr,       nullptr, nullptr,
                                         keyedEncode, nullptr,    nullptr};

// After the classes of CoderTestSupport.h, so that its type ID is the next one.
const bool s_testClassesRegistered = tn::test::addSetUpStep([] {
    // Type IDs follow the order of registration, and the expected texts spell them out: 26 for
    // TestRecordRef, 27 for FieldlessRef. Registering KeyedRef ahead of these would shift them.
    registerTestClasses();
    // Pins the ID, because the RecordFieldsAroundTheHeader row creates its object by the number 28
    // and expects that number in the text.
    ASSERT_EQ(TnRuntimeRegisterClass(&s_keyedClass), 28);
});

// The JSON text of the graph, with the values that differ from run to run (receipt tickets, which are
// UUIDs, and timestamps, which are the time of creation) replaced by <ticket> and <time>.
std::string jsonText(TnTypeRef root) {
    // The Copy call returns a reference that the caller owns, hence adopt and not retain.
    auto data =
        Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObjectAndType(root, kTnCoderFormatJSON));
    // A refused graph becomes a string of its own, so that it compares like any other result. It
    // differs from "null", which is the text of an absent root.
    if (!data)
        return "<none>";
    const Bytes bytes = bytesOf(data.get());
    // The length is passed along, so the text is taken to the end of the data without relying on a
    // closing zero byte.
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Compiled once, on the first call. The pattern takes upper-case hex digits in groups of 8, 4,
    // 4, 4 and 12. A ticket in another form is left in the text and makes the comparison fail, so
    // its shape is tested too.
    static const std::regex ticket(
        "\"ticket\" : \"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\"");
    // Ten digits, a point and at least one more digit, as in 1700000000.25. A timestamp written as
    // an integer or with an exponent would not be masked and would show up as a difference.
    static const std::regex timestamp("\"timestamp\" : [0-9]{10}\\.[0-9]+");
    // regex_replace changes every match, which the nested objects need: the text of a response
    // holds two timestamps, its own and that of its command.
    text = std::regex_replace(text, ticket, "\"ticket\" : \"<ticket>\"");
    return std::regex_replace(text, timestamp, "\"timestamp\" : <time>");
}

// For objects the caller does not own: the added reference keeps them alive after the autorelease
// pool of the test has closed. Objects from a Create call go through adoptObject instead, since a
// second reference would leak them.
Retained<TnTypeRef> retainObject(TnTypeRef object) {
    return Retained<TnTypeRef>::retain(object);
}

// The caller gets no reference to give back, so this is called where an autorelease pool is open,
// as in the row makers.
TnStringRef str(const char* text) {
    return TnStringWithCString(text);
}

// Like str, this returns an array the caller does not own. A row that uses it as its root passes
// it through retainObject before the pool closes.
TnArrayRef arrayOf(std::initializer_list<TnTypeRef> elements) {
    TnArrayRef array = TnArray();
    for (TnTypeRef element : elements)
        TnArrayAppendValue(array, element);
    return array;
}

// Fills the fields directly, one or more of each kind the record codes. The expected text lists
// them by key and not in the order set here, and "child", which is never assigned, comes out as
// null.
Retained<TnTypeRef> makeRecord() {
    TestRecord* record = newTestRecord();
    record->i = 1;
    record->b = 1;
    record->f = 1.5f;
    record->d = 1.0;
    const uint8_t raw[] = {0xDE, 0xAD};
    // The new reference is stored in the record with no release to match it here, so the record is
    // left holding it. The bytes DE AD give the Base64 text "3q0=".
    record->raw = TnDataCreateWithBytes(raw, sizeof raw);
    // The text is 0.1 and not 0.10000000149011612, the same number seen as a double, so floats are
    // written with the digits a float needs.
    record->floats[0] = 0.1f;
    record->floats[1] = -2.0f;
    record->floatCount = 2;
    const uint8_t one = 1, two = 2;
    record->kids[0] = TnDataCreateWithBytes(&one, 1);
    // Slot 1 is skipped on purpose of the count below: with three kids counted, the gap is written
    // as null between "AQ==" and "Ag==" instead of being closed up.
    record->kids[2] = TnDataCreateWithBytes(&two, 1);
    record->kidCount = 3;
    return adoptObject(record);
}

// Leaves the proxy and available flags and the properties alone, so the row also covers untouched
// fields: false, false and an empty dictionary.
Retained<TnTypeRef> makeDevice() {
    auto device = Retained<TnDeviceRef>::adopt(TnDeviceCreate());
    TnDeviceSetName(device.get(), str("Spectro"));
    TnDeviceSetSerialNumber(device.get(), str("S1"));
    TnDeviceSetMode(device.get(), str("reflective"));
    TnDeviceSetModes(device.get(), arrayOf({str("reflective")}));
    TnDeviceSetCalibrationStatus(device.get(), 2);
    TnDeviceSetConnected(device.get(), 1);
    TnDeviceSetEnabled(device.get(), 1);
    TnDeviceSetSoftwareMeasurementAvailable(device.get(), 1);
    TnDeviceSetAttributeForKey(device.get(), str("a"), TnNumberWithInt32(1));
    // leak gives up the local reference without releasing it and adoptObject takes it over, so the
    // count stays balanced. The other makers end in the same way.
    return adoptObject(device.leak());
}

// Sets what can be chosen. The ticket is made along with the receipt and differs in each run, so
// jsonText masks it.
Retained<TnTypeRef> makeReceipt() {
    auto receipt = Retained<TnReceiptRef>::adopt(TnReceiptCreate(str("ctx")));
    __TnReceiptSetSource(receipt.get(), str("app"));
    __TnReceiptSetProcessIdentifier(receipt.get(), str("42"));
    return adoptObject(receipt.leak());
}

// Returns the reference from Create without a wrapper, so the caller has to adopt it, as the
// Command row does. No receipt is set here, yet the expected text holds one with a ticket and null
// fields: it comes with the new command.
TnDeviceCommandRef measureCommand() {
    TnDeviceCommandRef command = TnDeviceCommandCreate(str("Measure"));
    TnDeviceCommandSetDeviceName(command, str("Spectro"));
    TnDeviceCommandSetArgumentForKey(command, str("mode"), str("reflective"));
    const uint8_t raw[] = {0xDE, 0xAD};
    TnDeviceCommandSetData(command, TnDataWithBytes(raw, sizeof raw));
    return command;
}

// The local reference to the command is dropped on return, while the response is coded later and
// must still show it under "cmd". The response therefore has to keep the command alive itself.
Retained<TnTypeRef> makeResponse() {
    auto command = Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(str("Lock")));
    auto response = Retained<TnDeviceCommandResponseRef>::adopt(TnDeviceCommandResponseCreate(command.get()));
    TnDeviceCommandResponseSetCode(response.get(), 3);
    TnDeviceCommandResponseSetMessage(response.get(), str("done"));
    return adoptObject(response.leak());
}

// The launch path is left unset and is expected as null, not left out of the text.
Retained<TnTypeRef> makeMessage() {
    auto message = Retained<TnDeviceMessageRef>::adopt(TnDeviceMessageCreate());
    TnDeviceMessageSetIconPath(message.get(), str("/i.png"));
    TnDeviceMessageSetTitle(message.get(), str("T"));
    TnDeviceMessageSetContent(message.get(), str("C"));
    return adoptObject(message.leak());
}

// Built from the inside out: a color goes into a measurement and that into a set. The local
// references end on return, so each container has to hold its own content by the time the set is
// coded.
Retained<TnTypeRef> makeMeasurementSet() {
    auto color = Retained<TnMeasurementColorRef>::adopt(TnMeasurementColorCreate());
    TnMeasurementColorSetColorSpace(color.get(), str("Lab"));
    // Mixes reals and an integer in one array: 1 stays "1", while -2.0 keeps its ".0", so the kind
    // of a number can be told from the text.
    TnMeasurementColorSetValues(
        color.get(), arrayOf({TnNumberWithDouble(50.5), TnNumberWithInt32(1), TnNumberWithDouble(-2.0)}));
    TnMeasurementColorSetAttribute(color.get(), str("illuminant"), str("D50"));
    auto measurement = Retained<TnMeasurementRef>::adopt(TnMeasurementCreate());
    TnMeasurementSetMode(measurement.get(), str("reflective"));
    TnMeasurementSetName(measurement.get(), str("M1"));
    TnMeasurementAddColor(measurement.get(), color.get());
    auto set = Retained<TnMeasurementSetRef>::adopt(TnMeasurementSetCreate());
    TnMeasurementSetSetName(set.get(), str("S"));
    TnMeasurementSetAddMeasurement(set.get(), measurement.get());
    return adoptObject(set.leak());
}

// One row of the table: how to build a root object and the text it must give.
struct TextCase {
    const char* name;
    std::function<Retained<TnTypeRef>()> make; // called inside an autorelease pool
    // The text after jsonText has run, so it holds <ticket> and <time> where the values vary.
    const char* expected;
};

// The rows hold functions, so objects are built when a test runs and not while the table is
// initialised. A lone string, number or data is wrapped in a dictionary under "rootObject",
// whereas arrays, dictionaries and records are the top level themselves.
const TextCase kTextCases[] = {
    {"NoneRoot", [] { return Retained<TnTypeRef>(); }, "null"},
    {"String", [] { return retainObject(str("A\u00E9")); }, "{\n  \"rootObject\" : \"A\u00E9\"\n}"},
    {"StringEscapes", [] { return retainObject(str("a\tb\"")); }, "{\n  \"rootObject\" : \"a\\tb\\\"\"\n}"},
    // Control bytes without a short escape are written as \u00XX, so every JSON reader reads the text.
    {"StringControlBytes", [] { return retainObject(str("\x01\x1b[0m\x7f")); },
     "{\n  \"rootObject\" : \"\\u0001\\u001b[0m\x7f\"\n}"},
    {"ConstantString", [] { return retainObject(TnConstStringCreateWithCString("k")); },
     "{\n  \"rootObject\" : \"k\"\n}"},
    {"Integer", [] { return retainObject(TnNumberWithInt32(-2)); }, "{\n  \"rootObject\" : -2\n}"},
    {"Boolean", [] { return retainObject(TnNumberWithBoolean(1)); }, "{\n  \"rootObject\" : true\n}"},
    {"Double", [] { return retainObject(TnNumberWithDouble(2.5)); }, "{\n  \"rootObject\" : 2.5\n}"},
    // Integers wider than 32 bits keep their value as reals instead of wrapping.
    {"EveryNumberKind",
     [] {
         // The 32-bit signed range marks the border: INT32_MIN and 65535 stay integers, while
         // 4294967295 gains ".0". UINT64_MAX has no exact double and rounds up to 2 to the 64th,
         // 18446744073709551616.
         return retainObject(arrayOf(
             {TnNumberWithInt8(-1), TnNumberWithUInt8(200), TnNumberWithInt16(-300),
              TnNumberWithUInt16(65535), TnNumberWithInt32(INT32_MIN), TnNumberWithUInt32(4294967295u),
              TnNumberWithInt64(INT64_MIN), TnNumberWithUInt64(UINT64_MAX), TnNumberWithFloat(1.5f),
              TnNumberWithDouble(-0.1), TnNumberWithFloat(0.1f), TnNumberWithBoolean(0)}));
     },
     "[\n  -1,\n  200,\n  -300,\n  65535,\n  -2147483648,\n  4294967295.0,\n  -9223372036854775808.0,\n"
     "  18446744073709551616.0,\n  1.5,\n  -0.1,\n  0.1,\n  false\n]"},
    {"Array",
     [] {
         return retainObject(arrayOf({TnNumberWithInt32(1), TnNumberWithDouble(2.5)}));
     },
     "[\n  1,\n  2.5\n]"},
    {"EmptyArray", [] { return retainObject(TnArray()); }, "[]"},
    {"Data",
     [] {
         // Two bytes give three Base64 characters and one '=' of padding: CA FE splits into the
         // six-bit groups 50, 47 and 56, which are "yv4".
         const uint8_t cafe[] = {0xCA, 0xFE};
         return retainObject(TnDataWithBytes(cafe, 2));
     },
     "{\n  \"rootObject\" : \"yv4=\"\n}"},
    // 60 bytes are 80 Base64 characters, a CR LF after the 72nd.
    {"LongDataBreaksLines",
     [] {
         // 60 is a multiple of three, so there is no padding, and 20 groups of four characters
         // leave 8 for the second line.
         const uint8_t zeros[60] = {};
         return retainObject(TnDataWithBytes(zeros, 60));
     },
     "{\n  \"rootObject\" : "
     "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\\r\\nAAAAAAAA\"\n}"},
    // Data holding a coded stream is written as the object in it, in either binary format.
    {"DataHoldingAStream",
     [] {
         // Inside an array the decoded roots stand bare, "[7]" as an array and "s" as a string,
         // without the "rootObject" wrapper that a lone string gets.
         TnDataRef second = TnCoderGetEncodedDataForRootObject(arrayOf({TnNumberWithInt32(7)}));
         TnDataRef first = TnCoderGetEncodedDataForRootObjectWithType(str("s"), kTnCoderFormatBinary1);
         return retainObject(arrayOf({second, first}));
     },
     "[\n  [\n    7\n  ],\n  \"s\"\n]"},
    {"Dictionary",
     [] {
         TnDictionaryRef inner = TnDictionary();
         // The object comes before the key in this call. Swapping them would still compile if both
         // were strings.
         TnDictionarySetObjectForKey(inner, arrayOf({str("x"), TnDictionary()}), str("c"));
         TnDictionaryRef outer = TnDictionary();
         // "b" goes in before "a", and the text lists "a" first, so the order of insertion does
         // not show.
         TnDictionarySetObjectForKey(outer, inner, str("b"));
         TnDictionarySetObjectForKey(outer, TnNumberWithInt32(1), str("a"));
         return retainObject(outer);
     },
     "{\n  \"a\" : 1,\n  \"b\" : {\n    \"c\" : [\n      \"x\",\n      {}\n    ]\n  }\n}"},
    {"DictionaryWithNumberKeys",
     [] {
         // The key is the number 1 and the value is "one". A member whose key is not a string has
         // no place in JSON and is left out, which leaves an empty dictionary.
         TnDictionaryRef dictionary = TnDictionary();
         TnDictionarySetObjectForKey(dictionary, str("one"), TnNumberWithInt32(1));
         return retainObject(dictionary);
     },
     "{}"},
    {"Record", makeRecord,
     "{\n  \"__tnheader\" : {\n    \"TnClassName\" : \"TestRecordRef\",\n    \"TnTypeID\" : 26\n  },\n"
     "  \"b\" : true,\n  \"child\" : null,\n  \"d\" : 1.0,\n  \"f\" : 1.5,\n"
     "  \"floats\" : [\n    0.1,\n    -2.0\n  ],\n  \"i\" : 1,\n"
     "  \"kids\" : [\n    \"AQ==\",\n    null,\n    \"Ag==\"\n  ],\n  \"raw\" : \"3q0=\"\n}"},
    {"RecordFieldsAroundTheHeader", [] { return adoptObject(TnRuntimeCreateInstanceWithTypeID(28)); },
     "{\n  \"B\" : \"x\",\n  \"__tnheader\" : {\n    \"TnClassName\" : \"KeyedRef\",\n    \"TnTypeID\" : "
     "28\n  },\n"
     "  \"a\" : 1,\n  \"c\" : false,\n  \"rootObject\" : 7\n}"},
    // A record without fields inside an array, and a value after it that must land in the array.
    {"RecordsNestedInContainers",
     [] {
         TnDictionaryRef dictionary = TnDictionary();
         // The temporary lives until the end of this statement, so the dictionary has to hold its
         // own reference to the object from then on.
         TnDictionarySetObjectForKey(dictionary, adoptObject(TnRuntimeCreateInstanceWithTypeID(27)).get(),
                                     str("z"));
         // Kept in a named variable so that the object is still alive while the array is built and
         // retained below.
         auto fieldless = adoptObject(TnRuntimeCreateInstanceWithTypeID(27));
         return retainObject(arrayOf({fieldless.get(), TnNumberWithInt32(1), dictionary}));
     },
     "[\n  {\n    \"__tnheader\" : {\n      \"TnClassName\" : \"FieldlessRef\",\n      \"TnTypeID\" : 27\n   "
     " }\n  },\n"
     "  1,\n  {\n    \"z\" : {\n      \"__tnheader\" : {\n        \"TnClassName\" : \"FieldlessRef\",\n"
     "        \"TnTypeID\" : 27\n      }\n    }\n  }\n]"},
    // ---- The device model's records.
    {"Device", makeDevice, R"json({
  "__tnheader" : {
    "TnClassName" : "TnDeviceRef",
    "TnTypeID" : 16
  },
  "attributes" : {
    "a" : 1
  },
  "available" : false,
  "calibrationStatus" : 2,
  "connected" : true,
  "enabled" : true,
  "isProxy" : false,
  "mode" : "reflective",
  "modes" : [
    "reflective"
  ],
  "name" : "Spectro",
  "properties" : {},
  "serialNumber" : "S1",
  "softwareMeasurementAvail" : true
})json"},
    {"Receipt", makeReceipt, R"json({
  "__tnheader" : {
    "TnClassName" : "TnReceiptRef",
    "TnTypeID" : 9
  },
  "context" : "ctx",
  "pid" : "42",
  "source" : "app",
  "ticket" : "<ticket>"
})json"},
    {"Command", [] { return adoptObject(measureCommand()); }, R"json({
  "__tnheader" : {
    "TnClassName" : "TnDeviceCommandRef",
    "TnTypeID" : 14
  },
  "arguments" : {
    "mode" : "reflective"
  },
  "cmdName" : "Measure",
  "data" : "3q0=",
  "deviceName" : "Spectro",
  "receipt" : {
    "__tnheader" : {
      "TnClassName" : "TnReceiptRef",
      "TnTypeID" : 9
    },
    "context" : null,
    "pid" : null,
    "source" : null,
    "ticket" : "<ticket>"
  },
  "timestamp" : <time>
})json"},
    {"Response", makeResponse, R"json({
  "__tnheader" : {
    "TnClassName" : "TnDeviceCommandResponseRef",
    "TnTypeID" : 15
  },
  "cmd" : {
    "__tnheader" : {
      "TnClassName" : "TnDeviceCommandRef",
      "TnTypeID" : 14
    },
    "arguments" : {},
    "cmdName" : "Lock",
    "data" : null,
    "deviceName" : null,
    "receipt" : {
      "__tnheader" : {
        "TnClassName" : "TnReceiptRef",
        "TnTypeID" : 9
      },
      "context" : null,
      "pid" : null,
      "source" : null,
      "ticket" : "<ticket>"
    },
    "timestamp" : <time>
  },
  "code" : 3,
  "data" : null,
  "msg" : "done",
  "timestamp" : <time>
})json"},
    // The icon path travels under "msg".
    {"Message", makeMessage, R"json({
  "__tnheader" : {
    "TnClassName" : "TnDeviceMessageRef",
    "TnTypeID" : 17
  },
  "content" : "C",
  "launchPath" : null,
  "msg" : "/i.png",
  "title" : "T"
})json"},
    {"MeasurementSet", makeMeasurementSet, R"json({
  "__tnheader" : {
    "TnClassName" : "TnMeasurementSetRef",
    "TnTypeID" : 13
  },
  "measurements" : [
    {
      "__tnheader" : {
        "TnClassName" : "TnMeasurementRef",
        "TnTypeID" : 12
      },
      "ctypes" : [
        {
          "__tnheader" : {
            "TnClassName" : "TnMeasurementColorRef",
            "TnTypeID" : 11
          },
          "attributes" : {
            "illuminant" : "D50"
          },
          "colorspace" : "Lab",
          "values" : [
            50.5,
            1,
            -2.0
          ]
        }
      ],
      "mode" : "reflective",
      "name" : "M1"
    }
  ],
  "name" : "S"
})json"},
};

class Text : public ::testing::TestWithParam<TextCase> {};

// Checks one row of the table. The root is declared outside the pool because it has to outlive it.
TEST_P(Text, IsTheHandWrittenText) {
    Retained<TnTypeRef> root;
    {
        // The pool closes before the text is made, so temporaries of the maker are gone by then
        // and the graph has to stand on its own references.
        tn::AutoreleasePool pool;
        root = GetParam().make();
    }
    EXPECT_EQ(jsonText(root.get()), GetParam().expected);
}

// Row names become part of the test names, so they have to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Objects, Text, ::testing::ValuesIn(kTextCases),
                         [](const auto& row) { return std::string(row.param.name); });

// An encoder can run again: each run starts a new tree.
TEST(JSONCoder, EachRunStartsANewTree) {
    auto encoder = Retained<TnCoderRef>::adopt(TnCoderCreateEncoder(kTnCoderFormatJSON));
    ASSERT_TRUE(encoder);
    tn::AutoreleasePool pool;
    // The same encoder is run twice with this root and once with another.
    TnCoderSetRootObject(encoder.get(), TnNumberWithInt32(3));
    auto first = Retained<TnDataRef>::adopt(TnCoderCopyEncodedData(encoder.get()));
    auto again = Retained<TnDataRef>::adopt(TnCoderCopyEncodedData(encoder.get()));
    ASSERT_TRUE(first && again);
    // If the second run added to the tree of the first, its bytes would differ.
    EXPECT_EQ(hex(bytesOf(again.get())), hex(bytesOf(first.get())));
    TnCoderSetRootObject(encoder.get(), TnArray());
    auto other = Retained<TnDataRef>::adopt(TnCoderCopyEncodedData(encoder.get()));
    // The number from the earlier runs would show up here if the old tree were kept.
    EXPECT_EQ(hex(bytesOf(other.get())), "5B5D"); // []
}

// JSON is written, never read: every decode entry point refuses it.
TEST(JSONCoder, NothingDecodesJSON) {
    tn::AutoreleasePool pool;
    const char text[] = "{\n  \"rootObject\" : 1\n}";
    // Drops the zero byte that ends the literal, so the data holds the JSON text alone.
    TnDataRef json = TnDataWithBytes(text, sizeof text - 1);
    EXPECT_FALSE(TnCoderCanDecodeData(json));
    EXPECT_EQ(TnCoderCreateWithData(json), nullptr);
    auto encoder = Retained<TnCoderRef>::adopt(TnCoderCreateEncoder(kTnCoderFormatJSON));
    tn::Coder* impl = tn::coderImplementation(encoder.get());
    // Gives the data straight to the implementation, because the public call above has already
    // refused it. The decode calls below then run on a coder that has the text and must still read
    // nothing.
    impl->setData(json);
    EXPECT_FALSE(impl->canDecodeData(json));
    EXPECT_EQ(TnCoderCopyDecodedObject(encoder.get()), nullptr);
    // Each entry point has its own sign of failure: -1 here, 0 for an integer, and null for
    // objects, bytes and arrays.
    EXPECT_EQ(impl->beginDecodingObject(encoder.get(), "rootObject"), -1);
    EXPECT_EQ(TnCoderDecodeIntForKey(encoder.get(), str("rootObject")), 0);
    TnUInteger length = 9;
    EXPECT_EQ(TnCoderDecodeBytesForKey(encoder.get(), str("rootObject"), &length), nullptr);
    EXPECT_EQ(TnCoderCopyDecodedObjectArrayForKey(encoder.get(), str("rootObject"), &length), nullptr);
}

// Records nest two containers each (their dictionary and an object array): a chain as deep as the coder
// allows is written whole, one object more gives no text, and so does a cycle.
TEST(JSONCoder, DeepGraphsAreWrittenWholeOrNotAtAll) {
    // Builds a chain from the innermost record outwards. Each new record takes over the reference
    // to the one before it in kids[0], so adopting the last one is enough to own the whole chain.
    auto chain = [](size_t records) {
        TestRecord* outer = nullptr;
        for (size_t level = 0; level < records; ++level) {
            TestRecord* record = newTestRecord();
            record->kids[0] = outer;
            // The innermost record has nothing to hold, so its count is 0 and it does not list a
            // null child.
            record->kidCount = outer ? 1 : 0;
            outer = record;
        }
        return adoptObject(outer);
    };
    const std::string text = jsonText(chain(tn::kMaximumCoderNesting).get());
    size_t headers = 0;
    // The header key occurs once in each record, so counting it counts the records written.
    // Starting again one past each match moves the search on.
    for (size_t at = text.find("__tnheader"); at != std::string::npos; at = text.find("__tnheader", at + 1))
        ++headers;
    EXPECT_EQ(headers, tn::kMaximumCoderNesting);
    // The closing brace in the first column belongs to the outermost record, so the text was
    // finished as well as started.
    EXPECT_EQ(text.substr(text.size() - 2), "\n}");
    // One record past the limit gives no data at all, not a text that stops part way.
    EXPECT_EQ(jsonText(chain(tn::kMaximumCoderNesting + 1).get()), "<none>");

    auto cyclic = Retained<TnArrayRef>::adopt(TnArrayCreate());
    // An array that contains itself has no end, so the depth limit has to stop the walk.
    TnArrayAppendValue(cyclic.get(), cyclic.get());
    EXPECT_EQ(jsonText(cyclic.get()), "<none>");
    // Breaks the cycle. While the array holds a reference to itself, giving back the local one
    // would not free it.
    TnArrayRemoveAllValues(cyclic.get());
}

} // namespace
