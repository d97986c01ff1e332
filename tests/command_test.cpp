// SPDX-License-Identifier: MIT
// Receipts, commands and command responses: tickets, identity, device names, standard commands,
// attached measurement sets, descriptions, coding and golden streams.
#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnDeviceConstants.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnNumber.h>
#include "Shared/TnCast.h"
#include "measurement_golden.h"
#include "model_test_support.h"

namespace {

using namespace modeltest;

using Receipt = tn::Retained<TnReceiptRef>;
using Command = tn::Retained<TnDeviceCommandRef>;
using Response = tn::Retained<TnDeviceCommandResponseRef>;

// Checks the objects exchanged with a device: receipts, which carry the ticket that gives a
// command its identity; commands, which wrap a receipt with a name, arguments and data; and
// responses, which hold a copy of the command they answer. Objects are copied, described and sent
// through the coder, then read back field by field, because equality looks at tickets and would
// miss a lost field. Golden streams fix the byte layout in both directions. This ticket is the one
// stored in the command and response streams.
constexpr const char* kTicket = "6F9619FF-8B86-4011-B42D-00C04FC964FF";

// A receipt stream with a source and no ticket.
constexpr const char* kReceiptWithoutTicket = R"(
"TnCB2000" 00000024 UUID
"BOC" 00 00000024 UUID 0000000A "rootObject"               00000002 00000009
"BOC" 00 00000024 UUID 00000011 "rootObject.source"        00000002 00000001
"BOC" 00 00000024 UUID 00000017 "rootObject.source.bytes"  00000006 FFFFFFFF 00000007 u"app" 00
)";

// Accepts 36 characters with dashes at 8, 13, 18 and 23 and digits or upper-case A to F elsewhere,
// so lower-case hex is refused. The version and variant digits are not looked at.
bool isCanonicalUUID(const std::string& uuid) {
    if (uuid.size() != 36)
        return false;
    for (size_t i = 0; i < uuid.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = uuid[i];
        // The cast matters because isdigit is undefined for negative char values.
        if (dash ? c != '-' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// TnCopy returns a +1 object, which the holder adopts so that the tests need no release.
template <typename Ref> tn::Retained<Ref> copyOf(Ref obj) {
    return tn::Retained<Ref>::adopt(tn::as<Ref>(TnCopy(obj)));
}

// Puts together a response stream with a complete measurement set stream inside. The outer entries
// take the given UUID, while the inner stream keeps kInnerUUID whatever the caller passes.
std::vector<uint8_t> responseGoldenBytes(std::string_view uuid) {
    std::vector<uint8_t> bytes = expandGolden(kResponseGoldenHead, uuid);
    const std::vector<uint8_t> inner = expandGolden(kMeasurementSetGolden, kInnerUUID);
    const uint32_t length = static_cast<uint32_t>(inner.size());
    // Writes the length highest byte first, like the other lengths in a stream: 300 would become
    // 00 00 01 2C. It is computed here, so the head must end just before it.
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(length >> shift));
    bytes.insert(bytes.end(), inner.begin(), inner.end());
    const std::vector<uint8_t> tail = expandGolden(kResponseGoldenTail, uuid);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// An empty base that the two parameterised fixtures below extend, so set-up added here would reach
// them too.
class CommandTest : public ::testing::Test {};

// ---- Receipts.

TEST_F(CommandTest, EveryReceiptGetsAFreshCanonicalTicket) {
    std::set<std::string> tickets;
    for (int i = 0; i < 64; ++i) {
        Receipt receipt = Receipt::adopt(TnReceiptCreate(nullptr));
        const std::string ticket = text(TnReceiptGetTicket(receipt.get()));
        EXPECT_TRUE(isCanonicalUUID(ticket)) << ticket;
        tickets.insert(ticket);
    }
    // A set drops duplicates, so 64 entries mean that no ticket came twice.
    EXPECT_EQ(tickets.size(), 64u);
    Command a = Command::adopt(TnDeviceCommandCreate(kTnDeviceCommandMeasure));
    Command b = Command::adopt(TnDeviceCommandCreate(kTnDeviceCommandMeasure));
    EXPECT_FALSE(TnEqual(a.get(), b.get())) << "same name, different tickets";
    EXPECT_FALSE(TnEqual(TnDeviceCommandGetReceipt(a.get()), TnDeviceCommandGetReceipt(b.get())));
}

TEST_F(CommandTest, ReceiptCopiesKeepTheTicketAndTheirOwnCopiesOfTheFields) {
    String context = str("ctx");
    Receipt receipt = Receipt::adopt(TnReceiptCreate(context.get()));
    // The temporary string is released at the end of the statement, so the receipt has to hold on
    // to the value or a copy of it.
    __TnReceiptSetSource(receipt.get(), str("app").get());
    __TnReceiptSetProcessIdentifier(receipt.get(), str("42").get());
    // Changing the caller's string after creation tells a copied context from a retained one,
    // which would now read "ctx!".
    TnStringAppendCString(context.get(), "!");
    EXPECT_EQ(text(TnReceiptGetContext(receipt.get())), "ctx") << "the context is copied";

    Receipt copy = copyOf(receipt.get());
    EXPECT_TRUE(TnEqual(copy.get(), receipt.get()));
    EXPECT_EQ(TnHash(copy.get()), TnHash(receipt.get()));
    EXPECT_EQ(text(TnReceiptGetTicket(copy.get())), text(TnReceiptGetTicket(receipt.get())));
    EXPECT_EQ(text(TnReceiptGetSource(copy.get())), "app");
    EXPECT_EQ(text(TnReceiptGetProcessIdentifier(copy.get())), "42");
    EXPECT_NE(TnReceiptGetSource(copy.get()), TnReceiptGetSource(copy.get())) << "each read is a fresh copy";

    // The process identifier appears under the label pid, and the lines follow a fixed order, so
    // the whole text can be compared once the ticket is filled in.
    const std::string description = text(String::adopt(TnCopyDescription(receipt.get())).get());
    EXPECT_EQ(description, "TnReceiptRef {\ncontext = ctx\nticket = " +
                               text(TnReceiptGetTicket(receipt.get())) + "\nsource = app\npid = 42\n}\n");

    Receipt decoded = roundTrip(receipt.get());
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(TnEqual(decoded.get(), receipt.get()));
    EXPECT_EQ(text(TnReceiptGetContext(decoded.get())), "ctx");
}

TEST_F(CommandTest, AReceiptDecodedWithoutTicketHasNone) {
    Object decoded = decodeGolden(kReceiptWithoutTicket);
    // Borrowed from the holder above, which must stay alive as long as this pointer is used.
    auto receipt = tn::as<TnReceiptRef>(decoded.get());
    ASSERT_EQ(TnGetTypeID(receipt), TnReceiptGetTypeID());
    // Decoding must not invent a ticket. A fresh one would make two decodes of the same stream
    // unequal.
    EXPECT_EQ(TnReceiptGetTicket(receipt), nullptr);
    EXPECT_EQ(text(TnReceiptGetSource(receipt)), "app");
    // A second decode gives a separate object, so the equality below cannot come from comparing a
    // pointer with itself.
    Object other = decodeGolden(kReceiptWithoutTicket);
    EXPECT_TRUE(TnEqual(receipt, other.get())) << "two none tickets are equal";
    Receipt fresh = Receipt::adopt(TnReceiptCreate(nullptr));
    EXPECT_FALSE(TnEqual(receipt, fresh.get()));
}

// ---- Commands.

TEST_F(CommandTest, CopiesCompareEqualAndCarryEveryField) {
    Command command = Command::adopt(TnDeviceCommandCreate(kTnDeviceCommandSetMode));
    // The constant's name and its text differ: kTnDeviceModeSpotEmission holds "SingleEmission",
    // and the text is what the command stores and what travels.
    TnDeviceCommandSetArgument(command.get(), kTnDeviceCommandArgMode, kTnDeviceModeSpotEmission);
    TnDeviceCommandSetDeviceName(command.get(), str("TX1").get());
    TnDeviceCommandSetDevicePath(command.get(), str("usb:1").get());
    const uint8_t payload[] = {1, 2, 3};
    TnDeviceCommandSetData(command.get(), dataOf({1, 2, 3}).get());

    Command copy = copyOf(command.get());
    EXPECT_NE(copy.get(), command.get());
    EXPECT_TRUE(TnEqual(copy.get(), command.get()));
    EXPECT_EQ(TnHash(copy.get()), TnHash(command.get()));
    // A copy keeps the time of the original and is not stamped anew.
    EXPECT_EQ(TnDeviceCommandGetTimestamp(copy.get()), TnDeviceCommandGetTimestamp(command.get()));
    // Equal tickets already make the two commands equal, so the fields need checks of their own.
    EXPECT_EQ(text(TnDeviceCommandGetCommandName(copy.get())), "SetMode");
    EXPECT_EQ(text(TnDeviceCommandGetArgument(copy.get(), kTnDeviceCommandArgMode)), "SingleEmission");
    EXPECT_EQ(text(TnDeviceCommandGetDeviceName(copy.get())), "TX1");
    EXPECT_EQ(text(TnDeviceCommandGetDevicePath(copy.get())), "usb:1");
    EXPECT_EQ(bytesOf(TnDeviceCommandGetData(copy.get())), std::vector<uint8_t>(payload, payload + 3));
    // The copy has an argument dictionary of its own, although the contents match.
    EXPECT_NE(TnDeviceCommandGetArgumentDictionary(copy.get()),
              TnDeviceCommandGetArgumentDictionary(command.get()));

    Command decoded = roundTrip(command.get());
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(TnEqual(decoded.get(), command.get()));
    EXPECT_EQ(TnDeviceCommandGetTimestamp(decoded.get()), TnDeviceCommandGetTimestamp(command.get()));
    EXPECT_EQ(text(TnDeviceCommandGetArgument(decoded.get(), kTnDeviceCommandArgMode)), "SingleEmission");
    EXPECT_EQ(bytesOf(TnDeviceCommandGetData(decoded.get())), std::vector<uint8_t>(payload, payload + 3));
}

// One combination of a name set on the command and a Device argument, with the name that must come
// out.
struct DeviceNameRow {
    const char* name;
    // Lets GoogleTest print the row's name in messages; without it the parameter would be shown as
    // raw bytes.
    friend std::ostream& operator<<(std::ostream& out, const DeviceNameRow& row) { return out << row.name; }
    const char* deviceName;                    // none: not set
    // A function and not a ready object, because the rows are built outside the running test,
    // whereas the autoreleased object should be made while it runs.
    std::function<TnTypeRef()> deviceArgument; // none: not set
    std::string expected;
};

class CommandDeviceName : public CommandTest, public ::testing::WithParamInterface<DeviceNameRow> {};

// The command's own name wins if it is not empty, then a Device argument that is a string, and
// otherwise there is none. With the name "" and the argument "Arg" the result is "Arg".
TEST_P(CommandDeviceName, FallsBackToTheDeviceArgument) {
    const DeviceNameRow& row = GetParam();
    Command command = Command::adopt(TnDeviceCommandCreate(kTnDeviceCommandMeasure));
    // Tests the pointer and not the text, so the rows with "" do set an empty name, while a null
    // pointer leaves the name unset.
    if (row.deviceName)
        TnDeviceCommandSetDeviceName(command.get(), str(row.deviceName).get());
    if (row.deviceArgument)
        TnDeviceCommandSetArgumentForKey(command.get(), str("Device").get(), row.deviceArgument());
    EXPECT_EQ(text(TnDeviceCommandGetDeviceName(command.get())), row.expected);
}

// The row with a number as its argument shows that a value of another type is ignored and not
// converted to text.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandDeviceName,
    ::testing::Values(
        DeviceNameRow{"OwnName", "TX1",
                      [] { return TnTypeRef(TnAutorelease(TnStringCreateWithCString("Arg"))); }, "TX1"},
        DeviceNameRow{"EmptyNameUsesArgument", "",
                      [] { return TnTypeRef(TnAutorelease(TnStringCreateWithCString("Arg"))); }, "Arg"},
        DeviceNameRow{"NoNameUsesArgument", nullptr,
                      [] { return TnTypeRef(TnAutorelease(TnStringCreateWithCString("Arg"))); }, "Arg"},
        DeviceNameRow{"ArgumentNotAString", nullptr, [] { return TnTypeRef(TnNumberWithInt32(1)); },
                      "<none>"},
        DeviceNameRow{"Neither", "", nullptr, "<none>"}),
    [](const auto& rowInfo) { return std::string(rowInfo.param.name); });

struct StandardCommandRow {
    const char* name;
    friend std::ostream& operator<<(std::ostream& out, const StandardCommandRow& row) {
        return out << row.name;
    }
    // Called inside the test, so each run gets its command while the test is active.
    std::function<TnDeviceCommandRef()> make;
    std::string commandName;
    // The complete list of arguments, since the test compares the count as well.
    std::vector<std::pair<std::string, std::string>> arguments;
};

class StandardCommands : public CommandTest, public ::testing::WithParamInterface<StandardCommandRow> {};

TEST_P(StandardCommands, CarryTheirNameAndArguments) {
    const StandardCommandRow& row = GetParam();
    // The Get functions return a command that the caller does not own, so it is not adopted.
    TnDeviceCommandRef command = row.make();
    EXPECT_EQ(text(TnDeviceCommandGetCommandName(command)), row.commandName);
    TnDictionaryRef arguments = TnDeviceCommandGetArgumentDictionary(command);
    // The count catches arguments that the row does not list; the loop below catches absent keys
    // and wrong values.
    ASSERT_EQ(TnDictionaryGetCount(arguments), row.arguments.size());
    for (const auto& [key, value] : row.arguments)
        EXPECT_EQ(text(TnDeviceCommandGetArgument(command, str(key.c_str()).get())), value) << key;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StandardCommands,
    ::testing::Values(
        StandardCommandRow{"Calibrate", [] { return TnDeviceCommandGetCalibrateCommand(); }, "Calibrate", {}},
        StandardCommandRow{"Measure", [] { return TnDeviceCommandGetMeasureCommand(); }, "Measure", {}},
        StandardCommandRow{"Lock", [] { return TnDeviceCommandGetLockCommand(); }, "Lock", {}},
        StandardCommandRow{"Unlock", [] { return TnDeviceCommandGetUnlockCommand(); }, "Unlock", {}},
        StandardCommandRow{"SetMode",
                           [] { return TnDeviceCommandGetSetModeCommand(kTnDeviceModeSpotAmbientLight); },
                           "SetMode",
                           {{"Mode", "SingleAmbientLight"}}},
        StandardCommandRow{"SetAttribute",
                           [] {
                               // The attribute and its new value are stored as two arguments,
                               // under key and value, not as one argument named after the
                               // attribute.
                               return TnDeviceCommandGetSetAttributeCommand(kTnDeviceAttributeIsBeepEnabled,
                                                                            kTnDeviceOff);
                           },
                           "SetAttribute",
                           {{"key", "Beep"}, {"value", "off"}}},
        StandardCommandRow{"AutoCalibratesOn",
                           [] { return TnDeviceCommandGetAutoCalibratesOnButtonPressCommand(1); },
                           "SetAttribute",
                           {{"key", "AutoCalibratesOnButtonPress"}, {"value", "true"}}},
        StandardCommandRow{"AutoCalibratesOff",
                           [] { return TnDeviceCommandGetAutoCalibratesOnButtonPressCommand(0); },
                           "SetAttribute",
                           {{"key", "AutoCalibratesOnButtonPress"}, {"value", "false"}}},
        StandardCommandRow{"WithInfo",
                           [] {
                               // The dictionary is released when the lambda returns, so the
                               // command has to keep its contents by itself.
                               auto arguments = tn::Retained<TnDictionaryRef>::adopt(TnDictionaryCreate());
                               // The value comes before the key in this call, so "LCD" is stored
                               // under "type".
                               TnDictionarySetObjectForKey(arguments.get(), kTnDeviceScreenTypeLCD,
                                                           str("type").get());
                               return TnDeviceCommandWithInfo(kTnDeviceCommandSetScreenType, arguments.get(),
                                                              nullptr);
                           },
                           "SetScreenType",
                           {{"type", "LCD"}}}),
    [](const auto& rowInfo) { return std::string(rowInfo.param.name); });

TEST_F(CommandTest, NoneCommandsReadNeutral) {
    // The command name of none reads as an empty string, whereas the other getters below return
    // none or 0.
    EXPECT_EQ(text(TnDeviceCommandGetCommandName(nullptr)), "");
    EXPECT_EQ(TnDeviceCommandGetCommand(nullptr), nullptr);
    EXPECT_EQ(TnDeviceCommandGetReceipt(nullptr), nullptr);
    EXPECT_EQ(TnDeviceCommandGetTimestamp(nullptr), 0.0);
    EXPECT_EQ(TnDeviceCommandGetDeviceName(nullptr), nullptr);
    EXPECT_EQ(TnDeviceCommandCopyMeasurementSet(nullptr), nullptr);
    EXPECT_EQ(TnReceiptGetTicket(nullptr), nullptr);
    // The setters return nothing to check; the point is that they accept none without crashing.
    TnDeviceCommandSetArgument(nullptr, kTnDeviceCommandArgKey, kTnDeviceTrue);
    TnDeviceCommandUpdateTimestamp(nullptr);
    // A receipt is not a command.
    Receipt receipt = Receipt::adopt(TnReceiptCreate(nullptr));
    // The cast forces an object of the wrong class into the call, so the getter must check the
    // runtime type before it reads a field.
    EXPECT_EQ(TnDeviceCommandGetReceipt(reinterpret_cast<TnDeviceCommandRef>(receipt.get())), nullptr);

    Command command = Command::adopt(TnDeviceCommandCreate(kTnDeviceCommandLock));
    // Despite its Get name this one returns a +1 string that must be adopted, unlike
    // TnDeviceCommandGetCommandName, whose result stays unowned.
    auto name = String::adopt(TnDeviceCommandGetCommand(command.get()));
    EXPECT_EQ(text(name.get()), "Lock");
    EXPECT_NE(name.get(), TnDeviceCommandGetCommandName(command.get())) << "a new copy";
}

TEST_F(CommandTest, TimestampsAreSecondsSince1970) {
    Command command = Command::adopt(TnDeviceCommandCreate(kTnDeviceCommandMeasure));
    const double created = TnDeviceCommandGetTimestamp(command.get());
    // The bounds rule out an unset time and a wrong unit: milliseconds would lie around 1.7e12,
    // far above the upper limit.
    EXPECT_GT(created, 1.6e9);
    EXPECT_LT(created, 4.0e9);
    TnDeviceCommandUpdateTimestamp(command.get());
    // Not strictly greater, because the clock may not have advanced between the two calls.
    EXPECT_GE(TnDeviceCommandGetTimestamp(command.get()), created);
}

TEST_F(CommandTest, MeasurementSetsTravelInsideTheData) {
    Set set = goldenSet();
    Command command = Command::adopt(TnDeviceCommandCreate(kTnDeviceCommandMeasure));
    TnDeviceCommandSetMeasurementSet(command.get(), set.get());
    // The Copy function returns a +1 set decoded from the command's data, compared here by
    // content.
    Set attached = Set::adopt(TnDeviceCommandCopyMeasurementSet(command.get()));
    EXPECT_TRUE(TnEqual(attached.get(), set.get()));

    Command decoded = roundTrip(command.get());
    ASSERT_TRUE(decoded);
    Set afterTravel = Set::adopt(TnDeviceCommandCopyMeasurementSet(decoded.get()));
    EXPECT_TRUE(TnEqual(afterTravel.get(), set.get()));

    // Data that is no coder stream, or a stream of something else, is no measurement set.
    TnDeviceCommandSetData(command.get(), dataOf(std::vector<uint8_t>(32, 7)).get());
    // The 32 bytes are long enough for the coder's size check but lack its magic, so they are
    // refused before any decoding.
    EXPECT_EQ(TnDeviceCommandCopyMeasurementSet(command.get()), nullptr);
    // A valid stream whose root is a receipt: it decodes without trouble, so the type of the root
    // has to be checked as well.
    auto receiptStream = Data::adopt(TnCoderCopyEncodedDataWithRootObjectAndType(
        TnDeviceCommandGetReceipt(command.get()), kTnCoderFormatBinary2));
    TnDeviceCommandSetData(command.get(), receiptStream.get());
    EXPECT_EQ(TnDeviceCommandCopyMeasurementSet(command.get()), nullptr);
}

TEST_F(CommandTest, CommandGoldenStream) {
    Object decoded = decodeGolden(kCommandGolden);
    auto command = tn::as<TnDeviceCommandRef>(decoded.get());
    // Fatal, because the checks below treat the object as a command.
    ASSERT_EQ(TnGetTypeID(command), TnDeviceCommandGetTypeID());
    EXPECT_EQ(text(TnReceiptGetTicket(TnDeviceCommandGetReceipt(command))), kTicket);
    EXPECT_EQ(text(TnReceiptGetSource(TnDeviceCommandGetReceipt(command))), "app");
    EXPECT_EQ(text(TnReceiptGetProcessIdentifier(TnDeviceCommandGetReceipt(command))), "42");
    EXPECT_EQ(TnReceiptGetContext(TnDeviceCommandGetReceipt(command)), nullptr);
    EXPECT_EQ(text(TnDeviceCommandGetCommandName(command)), "SetMode");
    EXPECT_EQ(text(TnDeviceCommandGetDeviceName(command)), "TX1");
    EXPECT_EQ(text(TnDeviceCommandGetArgument(command, kTnDeviceCommandArgMode)), "SingleEmission");
    EXPECT_EQ(TnDeviceCommandGetData(command), nullptr);
    // The half second has an exact binary form, so the time can be compared without a tolerance.
    EXPECT_EQ(TnDeviceCommandGetTimestamp(command), 1700000000.5);
    // Encoding the decoded command must give the golden stream again, which also covers how the
    // absent context and data are written.
    expectEncodesTo(command, kCommandGolden);
}

TEST_F(CommandTest, DescriptionsPrintTimesInTheCLocale) {
    Object decoded = decodeGolden(kCommandGolden);
    auto command = tn::as<TnDeviceCommandRef>(decoded.get());
    ASSERT_NE(command, nullptr);
    // Decoding comes before the locale is switched, so that the description alone runs under the
    // decimal comma.
    locale_t comma = commaDecimalLocale();
    if (!comma)
        GTEST_SKIP() << "no locale with a decimal comma can be made here";
    // Changes the locale for this thread until the end of the test; other threads keep theirs.
    ThreadLocaleScope inGerman(comma);
    const std::string description = text(String::adopt(TnCopyDescription(command)).get());
    // A match at position 0 means that the text starts with these lines, the receipt's description
    // being nested inside the command's.
    EXPECT_EQ(description.rfind("TnDeviceCommandRef {\nreceipt = TnReceiptRef {\n", 0), 0u) << description;
    EXPECT_NE(description.find("\nname = SetMode\ndevice = TX1\narguments = "), std::string::npos)
        << description;
    // Under the thread's own locale the time would read 1700000000,500000, so the point proves
    // that the C locale was used.
    EXPECT_NE(description.find("\ntimestamp = 1700000000.500000\n}\n"), std::string::npos) << description;
}

// ---- Responses.

TEST_F(CommandTest, AResponseAnswersACopyOfItsCommand) {
    Command command = Command::adopt(TnDeviceCommandCreate(kTnDeviceCommandMeasure));
    TnDeviceCommandSetDeviceName(command.get(), str("TX1").get());
    Response response = Response::adopt(TnDeviceCommandResponseCreate(command.get()));
    EXPECT_EQ(TnDeviceCommandResponseGetTypeID(), 15);
    TnDeviceCommandRef answered = TnDeviceCommandResponseGetCommand(response.get());
    // The response holds a copy, so the pointers differ while the shared ticket keeps the two
    // commands equal.
    EXPECT_NE(answered, command.get());
    EXPECT_TRUE(TnEqual(answered, command.get())) << "same ticket";
    EXPECT_EQ(text(TnDeviceCommandResponseGetSourceDeviceName(response.get())), "TX1");
    auto copiedName = String::adopt(TnDeviceCommandResponseCopySourceDeviceName(response.get()));
    EXPECT_EQ(text(copiedName.get()), "TX1");
    Command copiedCommand = Command::adopt(TnDeviceCommandResponseCopyCommand(response.get()));
    EXPECT_TRUE(TnEqual(copiedCommand.get(), command.get()));
    EXPECT_EQ(TnDeviceCommandResponseGetCode(response.get()), 0);

    // A valid message goes in first; otherwise the none checked below could simply mean that
    // nothing was ever set.
    TnDeviceCommandResponseSetMessage(response.get(), str("fine").get());
    TnDeviceCommandResponseSetMessage(
        response.get(), reinterpret_cast<TnStringRef>(const_cast<void*>(TnTypeRef(TnNumberWithInt32(1)))));
    EXPECT_EQ(TnDeviceCommandResponseGetMessage(response.get()), nullptr) << "a number clears the message";
    TnDeviceCommandResponseSetData(response.get(), dataOf({9}).get());
    // The same rule for data: an object of another type clears the field and does not leave the
    // earlier bytes in place.
    TnDeviceCommandResponseSetData(response.get(), reinterpret_cast<TnDataRef>(str("x").get()));
    EXPECT_EQ(TnDeviceCommandResponseGetData(response.get()), nullptr) << "a string clears the data";

    Response copy = copyOf(response.get());
    EXPECT_NE(copy.get(), response.get());
    EXPECT_FALSE(TnEqual(copy.get(), response.get())) << "responses are equal only to themselves";
    EXPECT_EQ(TnDeviceCommandResponseGetTimestamp(copy.get()),
              TnDeviceCommandResponseGetTimestamp(response.get()));
    // The copied response is not equal to the original, yet the command inside still matches by
    // ticket, which is how a response is tied to its command.
    EXPECT_TRUE(TnEqual(TnDeviceCommandResponseGetCommand(copy.get()), command.get()));

    // A response without a command is allowed, and what it would take from the command reads as
    // none.
    Response none = Response::adopt(TnDeviceCommandResponseCreate(nullptr));
    EXPECT_EQ(TnDeviceCommandResponseGetCommand(none.get()), nullptr);
    EXPECT_EQ(TnDeviceCommandResponseGetSourceDeviceName(none.get()), nullptr);
    EXPECT_EQ(TnDeviceCommandResponseGetCode(nullptr), 0);
    EXPECT_EQ(TnDeviceCommandResponseGetTimestamp(nullptr), 0.0);
    EXPECT_FALSE(TnDeviceCommandResponseContainsMeasurementSet(nullptr));
    // The response has no measurement set at this point, so nothing can be written through the
    // null output and the result is 0.
    EXPECT_EQ(
        TnDeviceCommandResponseGetColorSpaceValuesAtIndex(response.get(), kTnDeviceColorSpaceLab, 0, nullptr),
        0);
}

TEST_F(CommandTest, ResponseDescriptionShowsASetOrTheData) {
    Response response = Response::adopt(TnDeviceCommandResponseCreate(TnDeviceCommandGetMeasureCommand()));
    // The timeout constant appears in the description as its number, -1024.
    TnDeviceCommandResponseSetCode(response.get(), kTnDeviceCommandResponseCodeTimeout);
    // Twenty bytes that are no coder stream, so the description falls back to showing the data
    // itself.
    TnDeviceCommandResponseSetData(response.get(), dataOf(std::vector<uint8_t>(20, 1)).get());
    EXPECT_FALSE(TnDeviceCommandResponseContainsMeasurementSet(response.get()));
    EXPECT_EQ(TnDeviceCommandResponseCopyMeasurementSet(response.get()), nullptr);
    std::string description = text(String::adopt(TnCopyDescription(response.get())).get());
    EXPECT_NE(description.find("\ncode = -1024\nmsg = (null)\ntimestamp = "), std::string::npos)
        << description;
    EXPECT_NE(description.find("\ndata = TnData"), std::string::npos) << description;

    // The same response is used again, so the set has to take the place of the earlier bytes in
    // the description.
    TnDeviceCommandResponseSetMeasurementSet(response.get(), goldenSet().get());
    EXPECT_TRUE(TnDeviceCommandResponseContainsMeasurementSet(response.get()));
    description = text(String::adopt(TnCopyDescription(response.get())).get());
    const size_t setLine = description.find("\nset = TnMeasurementSetRef {\n");
    ASSERT_NE(setLine, std::string::npos) << description;
    // The search starts at the set line, so text in the command's nested description above it
    // cannot match.
    EXPECT_EQ(description.find("\ndata = ", setLine), std::string::npos) << "the set replaces the data line";
    EXPECT_EQ(description.substr(description.size() - 3), "\n}\n");
}

TEST_F(CommandTest, ResponsesSurviveARoundTrip) {
    Response response = Response::adopt(TnDeviceCommandResponseCreate(TnDeviceCommandGetMeasureCommand()));
    // A negative code shows that the sign survives the coding.
    TnDeviceCommandResponseSetCode(response.get(), -3);
    TnDeviceCommandResponseSetMessage(response.get(), str("lamp").get());
    TnDeviceCommandResponseSetMeasurementSet(response.get(), goldenSet().get());
    Response decoded = roundTrip(response.get());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(TnDeviceCommandResponseGetCode(decoded.get()), -3);
    EXPECT_EQ(text(TnDeviceCommandResponseGetMessage(decoded.get())), "lamp");
    EXPECT_EQ(TnDeviceCommandResponseGetTimestamp(decoded.get()),
              TnDeviceCommandResponseGetTimestamp(response.get()));
    EXPECT_TRUE(TnEqual(TnDeviceCommandResponseGetCommand(decoded.get()),
                        TnDeviceCommandResponseGetCommand(response.get())));
    // The set is decoded a second time, out of the data that the response's own stream carried.
    Set set = Set::adopt(TnDeviceCommandResponseCopyMeasurementSet(decoded.get()));
    EXPECT_TRUE(TnEqual(set.get(), goldenSet().get()));
}

TEST_F(CommandTest, ResponseGoldenStream) {
    // Built with the fixed UUID, because decoding does not depend on which one the stream uses.
    auto golden = dataOf(responseGoldenBytes(kGoldenUUID));
    Object decoded = Object::adopt(TnCoderCopyDecodedObjectFromData(golden.get()));
    auto response = tn::as<TnDeviceCommandResponseRef>(decoded.get());
    ASSERT_EQ(TnGetTypeID(response), TnDeviceCommandResponseGetTypeID());
    EXPECT_EQ(TnDeviceCommandResponseGetCode(response), 0);
    EXPECT_EQ(text(TnDeviceCommandResponseGetMessage(response)), "OK");
    // The quarter second is exact in binary as well, and it differs from the command's time below,
    // so a mix-up of the two fields would be noticed.
    EXPECT_EQ(TnDeviceCommandResponseGetTimestamp(response), 1700000001.25);
    TnDeviceCommandRef command = TnDeviceCommandResponseGetCommand(response);
    EXPECT_EQ(text(TnReceiptGetTicket(TnDeviceCommandGetReceipt(command))), kTicket);
    EXPECT_EQ(text(TnDeviceCommandGetCommandName(command)), "Measure");
    EXPECT_EQ(text(TnDeviceCommandResponseGetSourceDeviceName(response)), "TX1");
    EXPECT_EQ(TnDeviceCommandGetTimestamp(command), 1700000000.5);
    ASSERT_TRUE(TnDeviceCommandResponseContainsMeasurementSet(response));
    Set set = Set::adopt(TnDeviceCommandResponseCopyMeasurementSet(response));
    EXPECT_TRUE(TnEqual(set.get(), goldenSet().get()));

    auto encoded = Data::adopt(TnCoderCopyEncodedDataWithRootObjectAndType(response, kTnCoderFormatBinary2));
    const std::vector<uint8_t> actual = bytesOf(encoded.get());
    // The encoder picks a new UUID, so the expected bytes are rebuilt with the one found in the
    // result. The inner stream is still expected under kInnerUUID, which means that the attached
    // set must pass through byte for byte; encoding it again would give it another UUID.
    EXPECT_EQ(actual, responseGoldenBytes(streamUUID(actual)));
}

} // namespace
