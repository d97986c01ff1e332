// SPDX-License-Identifier: MIT
// Commands to send, the receipts that identify them, and the responses that answer them.
//
// Threads: as TdType. Times are seconds since 2001-01-01 UTC (the records keep Unix time).
#pragma once

#include <optional>

#include <TenvarDevice/TdType.h>

class TdMeasurement;
class TdReceipt;

class TN_EXPORT TdCommand : public TdType {
  public:
    explicit TdCommand(TnDeviceCommandRef command);

    // A new command; empty arguments and data are left out of the record.
    static std::shared_ptr<TdCommand> create(const std::string& name,
                                             const TdValue::Dictionary& arguments = {},
                                             const TdValue::Bytes& data = {});
    // As create, with the contents of the file at path mapped as its data; a path that cannot be
    // mapped (no such file) leaves the command without data.
    static std::shared_ptr<TdCommand>
    createWithFile(const std::string& name, const TdValue::Dictionary& arguments, const std::string& path);

    // The standard commands of the device vocabulary.
    static std::shared_ptr<TdCommand> commandForCalibrating();
    static std::shared_ptr<TdCommand> commandForMeasuring();
    static std::shared_ptr<TdCommand> commandForSettingMode(const std::string& mode);
    static std::shared_ptr<TdCommand> commandForLocking();
    static std::shared_ptr<TdCommand> commandForUnlocking();
    static std::shared_ptr<TdCommand> commandForSettingAttribute(const std::string& key,
                                                                 const TdValue& value);

    TnDeviceCommandRef command() const;
    std::shared_ptr<TdReceipt> receipt() const;
    double timestamp() const;
    std::string name() const;
    TdValue::Dictionary arguments() const;
    std::string deviceName() const;
    std::string devicePath() const;
    TdValue::Bytes data() const;
    // The measurements the command carries, or none.
    std::optional<std::vector<std::shared_ptr<TdMeasurement>>> measurements() const;
};

class TN_EXPORT TdReceipt : public TdType {
  public:
    explicit TdReceipt(TnReceiptRef receipt);
    TdValue context() const;
    std::string source() const;
    // The command's identity: a fresh UUID text per send.
    std::string ticket() const;
    std::string processIdentifier() const;
};

// The error of a response with a code other than 0.
struct TN_EXPORT TdError {
    std::string domain;
    int32_t code = 0;
    // The response's message under kTdLocalizedDescriptionKey; empty without a message.
    TdValue::Dictionary userInfo;
    std::string localizedDescription() const;
};

// The domain of every response error.
inline constexpr const char* kTdCommandResponseErrorDomain = "com.tenvar.TenvarDevice.CommandResponse";
inline constexpr const char* kTdLocalizedDescriptionKey = "NSLocalizedDescription";

class TN_EXPORT TdCommandResponse : public TdType {
  public:
    explicit TdCommandResponse(TnDeviceCommandResponseRef response);

    TnDeviceCommandResponseRef response() const;
    // The command answered (a new wrapper), or null.
    std::shared_ptr<TdCommand> command() const;
    double timestamp() const;
    int32_t code() const;
    // None for code 0.
    std::optional<TdError> error() const;
    TdValue::Bytes data() const;
    bool hasMeasurements() const;
    std::optional<std::vector<std::shared_ptr<TdMeasurement>>> measurements() const;
};
