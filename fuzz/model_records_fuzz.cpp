// SPDX-License-Identifier: MIT
// Fuzzes the device model records: any bytes decoded as a peer's stream, then every reader, copy,
// description and a second trip through the coder of whatever record comes out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnDeviceConstants.h>
#include <TenvarDevice/TnDeviceMessage.h>
#include <TenvarDevice/TnMeasurement.h>
#include <TenvarDevice/TnRuntime.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnCoderInternal.h"
#include "Shared/TnDeviceInternal.h"

namespace {

using tn::as;

// Calls the readers of one colour for their memory accesses alone; the values are dropped. What
// the Copy calls return is owned here and must be given back, or the fuzzer would report a leak.
void readColor(TnMeasurementColorRef color) {
    const uint32_t count = TnMeasurementColorGetNumberOfValues(color);
    // The extra element keeps data() a real buffer even for a colour with no values.
    std::vector<double> values(count + 1);
    (void)TnMeasurementColorGetDoubleValues(color, values.data());
    double* copied = TnMeasurementColorCopyDoubleValues(color);
    // Takes the address of the pointer, not the pointer itself.
    TnRuntimeDeallocate(&copied);
    TnRelease(TnMeasurementColorCopySpectralRange(color));
    (void)TnMeasurementColorGetIlluminant(color);
    (void)TnMeasurementColorGetObserver(color);
    // The <= asks for one index past the end on purpose: with 2 attributes it reads 0, 1 and 2,
    // and with none it still tries index 0.
    for (uint32_t i = 0; i <= TnMeasurementColorGetAttributeCount(color); ++i)
        (void)TnMeasurementColorGetAttributeNameAtIndex(color, i);
}

void readMeasurement(TnMeasurementRef measurement) {
    // Goes one past the last colour as well, and whatever that index returns is passed on to
    // readColor, so the colour readers have to cope with it too.
    for (uint32_t i = 0; i <= TnMeasurementGetColorCount(measurement); ++i)
        readColor(TnMeasurementGetColorAtIndex(measurement, i));
    TnRelease(TnMeasurementCopyColorSpaces(measurement));
    TnRelease(TnMeasurementCopyColorValuesForColorSpace(measurement, kTnDeviceColorSpaceLab));
}

void readSet(TnMeasurementSetRef set) {
    // The same step past the end, here handing the result to readMeasurement.
    for (uint32_t i = 0; i <= TnMeasurementSetGetCount(set); ++i)
        readMeasurement(TnMeasurementSetGetMeasurementAtIndex(set, i));
}

void readDevice(TnDeviceRef device) {
    tn::InternalCallScope internal; // a fuzzed proxy must not try to reach a device service
    (void)TnDeviceGetDisplayName(device);
    (void)TnDeviceGetPath(device);
    (void)TnDeviceGetMode(device);
    (void)TnDeviceGetIsLocked(device);
    (void)TnDeviceGetAutoCalibratesOnButtonPress(device);
    (void)TnDeviceGetAttribute(device, kTnDeviceAttributeFirmwareVersion);
    (void)TnHash(device);
    // A blank device takes over the state of the decoded one, which runs the update path with
    // fuzzed contents as its source.
    auto fresh = tn::Retained<TnDeviceRef>::adopt(
        as<TnDeviceRef>(TnRuntimeCreateInstanceWithTypeID(TnDeviceGetTypeID())));
    __TnDeviceUpdateFromDevice(fresh.get(), device);
}

void readCommand(TnDeviceCommandRef command) {
    (void)TnDeviceCommandGetDeviceName(command);
    (void)TnDeviceCommandGetDevicePath(command);
    (void)TnReceiptGetTicket(TnDeviceCommandGetReceipt(command));
    // adopt takes over the reference the Copy call returned, so the set lives through readSet and
    // is released on return.
    auto set = tn::Retained<TnMeasurementSetRef>::adopt(TnDeviceCommandCopyMeasurementSet(command));
    readSet(set.get());
}

// Picks the readers by the type ID found at run time, then puts each known record through
// description, copy, comparison and the coder.
void readRecord(TnTypeRef record) {
    const TnTypeID type = TnGetTypeID(record);
    if (type == TnDeviceGetTypeID()) {
        readDevice(as<TnDeviceRef>(record));
    } else if (type == TnDeviceCommandGetTypeID()) {
        readCommand(as<TnDeviceCommandRef>(record));
    } else if (type == TnDeviceCommandResponseGetTypeID()) {
        auto response = as<TnDeviceCommandResponseRef>(record);
        // The command inside a response is read in full, including its own measurement set, before
        // the response's set is copied and read separately.
        readCommand(TnDeviceCommandResponseGetCommand(response));
        (void)TnDeviceCommandResponseContainsMeasurementSet(response);
        auto set =
            tn::Retained<TnMeasurementSetRef>::adopt(TnDeviceCommandResponseCopyMeasurementSet(response));
        readSet(set.get());
    } else if (type == TnMeasurementSetGetTypeID()) {
        readSet(as<TnMeasurementSetRef>(record));
    } else if (type == TnMeasurementGetTypeID()) {
        readMeasurement(as<TnMeasurementRef>(record));
    } else if (type == TnMeasurementColorGetTypeID()) {
        readColor(as<TnMeasurementColorRef>(record));
    } else if (type == TnDeviceMessageGetTypeID()) {
        (void)TnDeviceMessageGetIconPath(as<TnDeviceMessageRef>(record));
    } else {
        // Other decoded types, such as a plain string, leave here and skip the round trip, whose
        // check is meant for records.
        return;
    }
    TnRelease(TnCopyDescription(record));
    auto copy = tn::Retained<TnTypeRef>::adopt(TnCopy(record));
    (void)TnEqual(copy.get(), record);
    // A record re-encodes, and decodes again as a record of its class.
    auto encoded = tn::Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(record));
    auto again = tn::Retained<TnTypeRef>::adopt(tn::copyDecodedObjectFromPeerData(encoded.get()));
    // Compares the type ID alone, so a record that comes back as another class stops the run.
    if (TnGetTypeID(again.get()) != type)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    // A function-local static is initialised once, so the runtime starts on the first input and
    // not again for later ones.
    static const bool s_initialized = [] {
        TnRuntimeInitialize();
        return true;
    }();
    (void)s_initialized;
    // The length is cast to 32 bits below; a larger size would be cut short by the cast.
    if (size == 0 || size > UINT32_MAX)
        return 0;
    // Declared first, so destroyed last: data and decoded are released before the pool drains. A
    // pool for each input also keeps autoreleased objects from piling up over a long run.
    auto pool = tn::Retained<TnAutoreleasePoolRef>::adopt(TnAutoreleasePoolCreate());
    auto data = tn::Retained<TnDataRef>::adopt(TnDataCreateWithBytes(bytes, static_cast<uint32_t>(size)));
    auto decoded = tn::Retained<TnTypeRef>::adopt(tn::copyDecodedObjectFromPeerData(data.get()));
    readRecord(decoded.get());
    return 0;
}
