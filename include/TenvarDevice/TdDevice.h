// SPDX-License-Identifier: MIT
// TdDevice: one instrument as the device service lists it, and the commands sent to it.
//
// Threads. Main thread only (the thread that initialised the library): response handlers run on
// the main run loop, and the blocking forms run that loop until their answer arrives.
#pragma once

#include <functional>
#include <optional>

#include <TenvarDevice/TdCommand.h>

class TdDevice;
class TdDeviceCenter;
class TdMeasurement;

// How long a command waits for its answer unless told otherwise, in seconds.
inline constexpr double kTdDefaultCommandTimeout = 30.0;

// Holds a pending command's handler. The pending call owns it until the answer (or the local
// timeout answer) arrives, so it outlives its TdDevice safely; the handler runs only while that
// TdDevice is still alive.
class TN_EXPORT TdDeviceCommandHandler {
  public:
    using Handler = std::function<void(const std::shared_ptr<TdCommandResponse>&)>;
    TdDeviceCommandHandler(Handler handler, std::weak_ptr<TdDevice> device)
        : m_handler(std::move(handler)), m_device(std::move(device)) {}
    const Handler& handler() const { return m_handler; }
    std::shared_ptr<TdDevice> device() const { return m_device.lock(); }

  private:
    Handler m_handler;
    std::weak_ptr<TdDevice> m_device;
};

class TN_EXPORT TdDevice : public TdType {
  public:
    explicit TdDevice(TnDeviceRef device);

    TnDeviceRef device() const;
    // The shared wrapper of the center that lists the device, or null.
    std::shared_ptr<TdDeviceCenter> deviceCenter() const;

    bool isEnabled() const;
    bool isAvailable() const;
    bool isConnected() const;
    bool isLocked() const;
    bool isSoftwareMeasurementAvailable() const;
    bool autoCalibratesOnButtonPress() const;
    std::string path() const;
    std::string name() const;
    std::string displayName() const;
    std::string serialNumber() const;
    std::string mode() const;
    std::vector<std::string> modes() const;
    // 1 calibrated, 0 not calibrated, -1 calibrating.
    int64_t calibrationStatus() const;
    bool isCalibrated() const;
    // "Calibrated", "Not Calibrated", "Calibrating..."; none for any other status.
    std::optional<std::string> calibrationStatusString() const;
    TdValue::Dictionary attributes() const;
    bool hasAttributeForKey(const std::string& key) const;
    TdValue attributeForKey(const std::string& key) const;
    uint32_t changeFlags() const;

    // Sends without waiting for an answer.
    std::shared_ptr<TdReceipt> sendCommand(const std::shared_ptr<TdCommand>& command);
    // Sends and calls the handler once on the main run loop with the answer: the service's, or the
    // library's own with code -1024 when none came within timeout seconds (a timeout of 0 or less
    // means the default) or the connection dropped. Without a handler it is sendCommand(command).
    // The handler is dropped unheard if this TdDevice is destroyed before the answer (keep the
    // shared_ptr the library gave you; a TdDevice not held by a shared_ptr never calls it).
    void sendCommand(const std::shared_ptr<TdCommand>& command, TdDeviceCommandHandler::Handler handler,
                     double timeout = kTdDefaultCommandTimeout);

    // Blocking forms: send, then run the main run loop until the answer. The answer is the
    // service's response, or the library's -1024 response after timeout seconds.
    std::shared_ptr<TdCommandResponse> sendCommandAndWait(const std::shared_ptr<TdCommand>& command,
                                                          double timeout = kTdDefaultCommandTimeout);
    std::shared_ptr<TdCommandResponse> measure(double timeout = kTdDefaultCommandTimeout);
    std::shared_ptr<TdCommandResponse> calibrate(double timeout = kTdDefaultCommandTimeout);

    // Drops a handler whose answer has come.
    void removeHandler(const std::shared_ptr<TdDeviceCommandHandler>& handler);
    size_t pendingHandlerCount() const { return m_handlers.size(); }

  private:
    std::vector<std::shared_ptr<TdDeviceCommandHandler>> m_handlers;
};
