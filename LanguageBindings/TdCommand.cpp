// SPDX-License-Identifier: MIT
// Commands, receipts, responses, measurements and colours over their device-model records.
#include "TenvarDevice/TdCommand.h"

#include <TenvarDevice/TdMeasurement.h>
#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnMeasurement.h>
#include "LanguageBindings/BindingSupport.h"
#include "Shared/TnCast.h"

namespace {

using tn::as;
using tn::AutoreleasePool;
using tn::binding::coreString;
using tn::binding::text;

// The records keep Unix time; the binding layer reports seconds since 2001-01-01.
constexpr double kUnixToReferenceDate = -978307200.0;

// Converts through the general record conversion and copies the bytes out, as the converted value
// ends with this call. A result that is not bytes becomes an empty vector, so callers cannot tell
// missing data from empty data.
TdValue::Bytes bytesOf(TnDataRef data) {
    TdValue value = TdType::objectForTnType(data);
    const TdValue::Bytes* bytes = value.get<TdValue::Bytes>();
    return bytes ? *bytes : TdValue::Bytes{};
}

// Works like bytesOf(): a record that does not convert to a dictionary gives an empty one.
TdValue::Dictionary dictionaryOf(TnDictionaryRef dictionary) {
    TdValue value = TdType::objectForTnType(dictionary);
    const TdValue::Dictionary* result = value.get<TdValue::Dictionary>();
    return result ? *result : TdValue::Dictionary{};
}

// Takes over the caller's reference to the set and releases it on return, so pass only the result
// of a Copy call; a borrowed set would be released once too often. A null set gives nullopt, which
// keeps "no measurement set" apart from a set with nothing in it.
std::optional<std::vector<std::shared_ptr<TdMeasurement>>> measurementsOf(TnMeasurementSetRef set) {
    auto owned = tn::Ref<TnMeasurementSetRef>::adopt(set);
    if (!owned)
        return std::nullopt;
    return tn::binding::objects<TdMeasurement>(TdType::objectForTnType(owned.get()));
}

// Turns a null record into a null pointer, so the factories below return null when the library
// gives them no command.
std::shared_ptr<TdCommand> wrapCommand(TnDeviceCommandRef command) {
    return command ? std::make_shared<TdCommand>(command) : nullptr;
}

} // namespace

// ---- TdCommand

TdCommand::TdCommand(TnDeviceCommandRef command) : TdType(command) {}

// The base class keeps the record under its general type; the getters of this class go through
// this cast.
TnDeviceCommandRef TdCommand::command() const {
    return as<TnDeviceCommandRef>(TnType());
}

// Converts the arguments into core records inside the pool, which stays open until the command has
// been built from them.
std::shared_ptr<TdCommand> TdCommand::create(const std::string& name, const TdValue::Dictionary& arguments,
                                             const TdValue::Bytes& data) {
    AutoreleasePool pool;
    // Empty arguments and empty data are handed over as null, so an empty dictionary means the
    // same as passing none.
    auto coreArguments =
        arguments.empty() ? nullptr : as<TnDictionaryRef>(TnTypeForObject(TdValue(arguments)));
    auto coreData = data.empty() ? nullptr : as<TnDataRef>(TnTypeForObject(TdValue(data)));
    return wrapCommand(TnDeviceCommandWithInfo(coreString(name), coreArguments, coreData));
}

// Builds the command without data first, then attaches the mapped file. An empty path or a file
// that cannot be mapped still returns the command, only without data; null means that the command
// itself could not be made.
std::shared_ptr<TdCommand> TdCommand::createWithFile(const std::string& name,
                                                     const TdValue::Dictionary& arguments,
                                                     const std::string& path) {
    auto command = create(name, arguments);
    AutoreleasePool pool;
    if (command && !path.empty()) {
        // The Create call returns a reference owned here, and adopt() makes sure it is released at
        // the end of the block.
        auto mapped = tn::Ref<TnDataRef>::adopt(TnDataCreateWithMappedFileAtPath(coreString(path)));
        if (mapped)
            TnDeviceCommandSetData(command->command(), mapped.get());
    }
    return command;
}

// This and the fixed commands below come from Get calls, whose results are borrowed, so nothing is
// adopted or released here.
std::shared_ptr<TdCommand> TdCommand::commandForCalibrating() {
    AutoreleasePool pool;
    return wrapCommand(TnDeviceCommandGetCalibrateCommand());
}

std::shared_ptr<TdCommand> TdCommand::commandForMeasuring() {
    AutoreleasePool pool;
    return wrapCommand(TnDeviceCommandGetMeasureCommand());
}

std::shared_ptr<TdCommand> TdCommand::commandForSettingMode(const std::string& mode) {
    AutoreleasePool pool;
    return wrapCommand(TnDeviceCommandGetSetModeCommand(coreString(mode)));
}

std::shared_ptr<TdCommand> TdCommand::commandForLocking() {
    AutoreleasePool pool;
    return wrapCommand(TnDeviceCommandGetLockCommand());
}

std::shared_ptr<TdCommand> TdCommand::commandForUnlocking() {
    AutoreleasePool pool;
    return wrapCommand(TnDeviceCommandGetUnlockCommand());
}

// The value may be of any kind that TdValue holds, because it goes through the same general
// conversion as the arguments in create().
std::shared_ptr<TdCommand> TdCommand::commandForSettingAttribute(const std::string& key,
                                                                 const TdValue& value) {
    AutoreleasePool pool;
    return wrapCommand(TnDeviceCommandGetSetAttributeCommand(coreString(key), TnTypeForObject(value)));
}

// Makes a new wrapper on each call, so two results for the same command are different pointers.
// Null means the command has no receipt.
std::shared_ptr<TdReceipt> TdCommand::receipt() const {
    AutoreleasePool pool;
    TnReceiptRef receipt = TnDeviceCommandGetReceipt(command());
    return receipt ? std::make_shared<TdReceipt>(receipt) : nullptr;
}

// The record's Unix time is moved to the 2001 epoch: 978307200 becomes 0, and 1000000000 becomes
// 21692800.
double TdCommand::timestamp() const {
    return TnDeviceCommandGetTimestamp(command()) + kUnixToReferenceDate;
}

std::string TdCommand::name() const {
    return text(TnDeviceCommandGetCommandName(command()));
}

TdValue::Dictionary TdCommand::arguments() const {
    return dictionaryOf(TnDeviceCommandGetArgumentDictionary(command()));
}

std::string TdCommand::deviceName() const {
    return text(TnDeviceCommandGetDeviceName(command()));
}

std::string TdCommand::devicePath() const {
    return text(TnDeviceCommandGetDevicePath(command()));
}

TdValue::Bytes TdCommand::data() const {
    return bytesOf(TnDeviceCommandGetData(command()));
}

// The Copy call hands over a reference, which measurementsOf() releases. The result is nullopt
// when the command carries no measurement set.
std::optional<std::vector<std::shared_ptr<TdMeasurement>>> TdCommand::measurements() const {
    return measurementsOf(TnDeviceCommandCopyMeasurementSet(command()));
}

// ---- TdReceipt

TdReceipt::TdReceipt(TnReceiptRef receipt) : TdType(receipt) {}

// The context is converted by its own type and so returned as a TdValue, while the other parts of
// a receipt are plain text.
TdValue TdReceipt::context() const {
    return objectForTnType(TnReceiptGetContext(as<TnReceiptRef>(TnType())));
}

std::string TdReceipt::source() const {
    return text(TnReceiptGetSource(as<TnReceiptRef>(TnType())));
}

std::string TdReceipt::ticket() const {
    return text(TnReceiptGetTicket(as<TnReceiptRef>(TnType())));
}

std::string TdReceipt::processIdentifier() const {
    return text(TnReceiptGetProcessIdentifier(as<TnReceiptRef>(TnType())));
}

// ---- TdCommandResponse

std::string TdError::localizedDescription() const {
    // The key is present only when error() found a message in the response. Otherwise this returns
    // an empty string and the code is all there is to show.
    const auto found = userInfo.find(kTdLocalizedDescriptionKey);
    return found == userInfo.end() ? std::string() : found->second.toString();
}

TdCommandResponse::TdCommandResponse(TnDeviceCommandResponseRef response) : TdType(response) {}

TnDeviceCommandResponseRef TdCommandResponse::response() const {
    return as<TnDeviceCommandResponseRef>(TnType());
}

// Wraps the command record anew on each call, so compare commands by their contents and not by
// pointer.
std::shared_ptr<TdCommand> TdCommandResponse::command() const {
    return wrapCommand(TnDeviceCommandResponseGetCommand(response()));
}

double TdCommandResponse::timestamp() const {
    return TnDeviceCommandResponseGetTimestamp(response()) + kUnixToReferenceDate;
}

int32_t TdCommandResponse::code() const {
    return TnDeviceCommandResponseGetCode(response());
}

// Builds the error from the response code on each call. Code 0 means success and gives nullopt
// even if the response carries a message; any other code, negative ones included, gives an error.
std::optional<TdError> TdCommandResponse::error() const {
    const int32_t responseCode = code();
    if (responseCode == 0)
        return std::nullopt;
    TdError error{kTdCommandResponseErrorDomain, responseCode, {}};
    // The key is left out when there is no message. A response with code 5 and no message gives an
    // error with code 5 and an empty userInfo.
    if (TnStringRef message = TnDeviceCommandResponseGetMessage(response()))
        error.userInfo[kTdLocalizedDescriptionKey] = TdValue(text(message));
    return error;
}

TdValue::Bytes TdCommandResponse::data() const {
    return bytesOf(TnDeviceCommandResponseGetData(response()));
}

// Asks the record directly, without copying the set as measurements() does.
bool TdCommandResponse::hasMeasurements() const {
    return TnDeviceCommandResponseContainsMeasurementSet(response()) == 1;
}

std::optional<std::vector<std::shared_ptr<TdMeasurement>>> TdCommandResponse::measurements() const {
    return measurementsOf(TnDeviceCommandResponseCopyMeasurementSet(response()));
}

// ---- TdMeasurement

TdMeasurement::TdMeasurement(TnMeasurementRef measurement) : TdType(measurement) {}

TnMeasurementRef TdMeasurement::measurement() const {
    return as<TnMeasurementRef>(TnType());
}

std::string TdMeasurement::mode() const {
    return text(TnMeasurementGetMode(measurement()));
}

// Wraps the colours on the first call and keeps them in m_colors, so later calls return the same
// wrappers in a new vector. The cache has no lock, so calls on one measurement must not overlap
// between threads.
std::vector<std::shared_ptr<TdMeasurementColor>> TdMeasurement::measurementColors() const {
    if (!m_colors) {
        std::vector<std::shared_ptr<TdMeasurementColor>> colors;
        const TnUInteger count = TnMeasurementGetColorCount(measurement());
        for (TnUInteger i = 0; i < count; ++i) {
            // Null entries are skipped, so positions may differ from the record's: with three
            // entries and the second one null, the third ends up at index 1.
            if (TnMeasurementColorRef color = TnMeasurementGetColorAtIndex(measurement(), i))
                colors.push_back(std::make_shared<TdMeasurementColor>(color));
        }
        m_colors = std::move(colors);
    }
    return *m_colors;
}

// The array from the Copy call is owned here and released on return, after its strings have been
// converted.
std::vector<std::string> TdMeasurement::availableColorSpaces() const {
    auto spaces = tn::Ref<TnArrayRef>::adopt(TnMeasurementCopyColorSpaces(measurement()));
    return tn::binding::strings(spaces.get());
}

std::shared_ptr<TdMeasurementColor>
TdMeasurement::measurementColorForColorSpace(const std::string& space) const {
    // Leaves the choice to the library and wraps its answer anew, so the result is not one of the
    // pointers from measurementColors().
    AutoreleasePool pool;
    TnMeasurementColorRef color = TnMeasurementGetColorForColorSpace(measurement(), coreString(space));
    return color ? std::make_shared<TdMeasurementColor>(color) : nullptr;
}

// Without a mode this is the plain lookup above. With one, it returns the first cached colour that
// matches both the space and the "Illumination" attribute. If two colours in one space carry "M0"
// and "M1", asking for "M1" returns the second. A colour without the attribute never matches, and
// an empty mode string still counts as a mode.
std::shared_ptr<TdMeasurementColor>
TdMeasurement::measurementColorForColorSpace(const std::string& space,
                                             const std::optional<std::string>& mode) const {
    if (!mode)
        return measurementColorForColorSpace(space);
    for (const auto& color : measurementColors()) {
        if (color->colorSpace() != space)
            continue;
        const auto attributes = color->attributes();
        const auto illumination = attributes.find("Illumination");
        // The type test makes sure that only a real string matches, whatever text toString() gives
        // for other kinds; a number 1 does not match the mode "1".
        if (illumination != attributes.end() && illumination->second.toString() == *mode &&
            illumination->second.is<std::string>())
            return color;
    }
    return nullptr;
}

// ---- TdMeasurementColor

TdMeasurementColor::TdMeasurementColor(TnMeasurementColorRef color) : TdType(color) {}

TnMeasurementColorRef TdMeasurementColor::color() const {
    return as<TnMeasurementColorRef>(TnType());
}

std::string TdMeasurementColor::colorSpace() const {
    return text(TnMeasurementColorGetColorSpace(color()));
}

std::string TdMeasurementColor::observer() const {
    return text(TnMeasurementColorGetObserver(color()));
}

std::string TdMeasurementColor::illuminant() const {
    return text(TnMeasurementColorGetIlluminant(color()));
}

std::string TdMeasurementColor::filter() const {
    return text(TnMeasurementColorGetFilter(color()));
}

uint32_t TdMeasurementColor::numberOfComponents() const {
    return TnMeasurementColorGetNumberOfValues(color());
}

// The vector is sized from the record's own count before the library writes into it, so the buffer
// has room for that many values.
std::vector<double> TdMeasurementColor::components() const {
    std::vector<double> values(numberOfComponents());
    // On failure the vector is emptied, so its initial zeros cannot pass for measured values. With
    // no components the library is not asked at all.
    if (!values.empty() && !TnMeasurementColorGetDoubleValues(color(), values.data()))
        values.clear();
    return values;
}

TdValue::Dictionary TdMeasurementColor::attributes() const {
    return dictionaryOf(TnMeasurementColorGetAttributes(color()));
}

// Reads the first two entries, start and end, as text holding whole numbers. "380" and "730" give
// location 380 and length 350, so location plus length is the end again. With fewer than two
// entries the result is kTdNotFound with length 0.
TdRange TdMeasurementColor::spectralRange() const {
    auto range = tn::Ref<TnArrayRef>::adopt(TnMeasurementColorCopySpectralRange(color()));
    if (!range || TnArrayGetCount(range.get()) < 2)
        return {kTdNotFound, 0};
    const TnInteger start = TnStringGetIntValue(as<TnStringRef>(TnArrayGetValueAtIndex(range.get(), 0)));
    const TnInteger end = TnStringGetIntValue(as<TnStringRef>(TnArrayGetValueAtIndex(range.get(), 1)));
    // Widening before the subtraction keeps the difference from overflowing a narrower TnInteger.
    return {start, int64_t{end} - start};
}
