// SPDX-License-Identifier: MIT
// The fixed type IDs of the library's classes, in registration order.
#pragma once

// These numbers are written into every encoded object and so are part of the wire format: append
// only, never renumber or reuse. 5, 10 and 19 were never assigned and stay unused.
namespace tn {

enum class TypeID : int {
    ConstString = 0,
    String = 1,
    Data = 2,
    MappedData = 3,
    Coder = 4,
    // 5 is never assigned.
    Array = 6,
    Dictionary = 7,
    DeviceCenter = 8,
    Receipt = 9,
    // 10 is never assigned.
    MeasurementColor = 11,
    Measurement = 12,
    MeasurementSet = 13,
    DeviceCommand = 14,
    DeviceCommandResponse = 15,
    Device = 16,
    DeviceMessage = 17,
    TargetedResponse = 18,
    // 19 is never assigned.
    AutoreleasePool = 20,
    HardwareDevice = 21,
    HardwareManager = 22,
    Number = 23,
    Library = 24,
    DeviceCenterBrowser = 25,
};

constexpr int kFirstUserTypeID = 26;

} // namespace tn
