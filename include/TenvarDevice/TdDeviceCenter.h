// SPDX-License-Identifier: MIT
// TdDeviceCenter: a client's view of one device service, with closures for device events, commands
// and responses, and the holder objects that keep those closures registered.
//
// Threads. Main thread only (the thread that initialised the library). Every closure runs on the
// main run loop, except the arrivals a device-observer registration replays at once, inside the
// registering call. Closures may call back into the center, including to unregister themselves.
//
// Sharing. There is one wrapper per center in the process: localDeviceCenter(), deviceCenterAt()
// and every conversion of the same center give the same object, until the host application posts
// kTnAppDidDeactivateNotification; then the map lets go, and the next request makes a new wrapper.
#pragma once

#include <functional>
#include <optional>

#include <TenvarDevice/TdDevice.h>
#include <TenvarDevice/TnDeviceCenter.h>

// The holders: what the C observer interface sees as the observer pointer. A holder stays
// registered until TdDeviceCenter::unregisterObserver (effective on the next run-loop pass) or
// until the center wrapper that made it is destroyed.
class TN_EXPORT TdDeviceCenterObserver {
  public:
    explicit TdDeviceCenterObserver(std::optional<std::string> deviceName)
        : m_deviceName(std::move(deviceName)) {}
    virtual ~TdDeviceCenterObserver();
    // None: every device.
    const std::optional<std::string>& deviceName() const { return m_deviceName; }
    // Set by unregisterObserver: from then on the closure is not called, though the holder is only
    // removed on the next pass.
    bool isUnregistered() const { return m_unregistered; }
    void markUnregistered() { m_unregistered = true; }

  private:
    std::optional<std::string> m_deviceName;
    bool m_unregistered = false;
};

class TN_EXPORT TdDeviceCenterDeviceObserver : public TdDeviceCenterObserver {
  public:
    using Handler = std::function<void(const std::shared_ptr<TdDevice>&, TnDeviceEventType)>;
    TdDeviceCenterDeviceObserver(Handler handler, std::optional<std::string> deviceName)
        : TdDeviceCenterObserver(std::move(deviceName)), m_handler(std::move(handler)) {}
    const Handler& handler() const { return m_handler; }

  private:
    Handler m_handler;
};

class TN_EXPORT TdDeviceCenterResponseObserver : public TdDeviceCenterObserver {
  public:
    using Handler = std::function<void(const std::shared_ptr<TdCommandResponse>&)>;
    TdDeviceCenterResponseObserver(Handler handler, std::optional<std::string> deviceName,
                                   std::optional<std::string> commandName)
        : TdDeviceCenterObserver(std::move(deviceName)), m_handler(std::move(handler)),
          m_commandName(std::move(commandName)) {}
    const Handler& handler() const { return m_handler; }
    // None: responses to every command.
    const std::optional<std::string>& commandName() const { return m_commandName; }

  private:
    Handler m_handler;
    std::optional<std::string> m_commandName;
};

class TN_EXPORT TdDeviceCenterCommandObserver : public TdDeviceCenterObserver {
  public:
    using Handler = std::function<void(const std::shared_ptr<TdCommand>&)>;
    TdDeviceCenterCommandObserver(Handler handler, std::optional<std::string> deviceName)
        : TdDeviceCenterObserver(std::move(deviceName)), m_handler(std::move(handler)) {}
    const Handler& handler() const { return m_handler; }

  private:
    Handler m_handler;
};

class TN_EXPORT TdDeviceCenter : public TdType {
  public:
    // The center of the service on this machine (127.0.0.1, port 5454).
    static std::shared_ptr<TdDeviceCenter> localDeviceCenter();
    // The center of the service at address and port (it connects in the background and retries
    // every 5 seconds while the service cannot be reached).
    static std::shared_ptr<TdDeviceCenter> deviceCenterAt(const std::string& address, int port);
    // The one wrapper of the center, made on first use; null for none.
    static std::shared_ptr<TdDeviceCenter> wrap(TnDeviceCenterRef center);

    ~TdDeviceCenter() override;

    TnDeviceCenterRef center() const;
    std::string identifier() const;
    std::string computerName() const;
    std::string sourceName() const;
    void setSourceName(const std::string& name);

    std::vector<std::shared_ptr<TdDevice>> devices() const;
    std::shared_ptr<TdDevice> deviceWithName(const std::string& name) const;
    std::vector<std::shared_ptr<TdDevice>> devicesWithName(const std::string& name) const;
    std::shared_ptr<TdDevice> deviceWithPath(const std::string& path) const;

    // A device name of none observes every device. Device observers hear at once, inside this
    // call, one arrival per listed device the name admits.
    std::shared_ptr<TdDeviceCenterDeviceObserver>
    registerDeviceObserver(const std::optional<std::string>& deviceName,
                           TdDeviceCenterDeviceObserver::Handler handler);
    // A command name limits the handler to responses to commands of that name.
    std::shared_ptr<TdDeviceCenterResponseObserver>
    registerResponseObserver(const std::optional<std::string>& deviceName,
                             TdDeviceCenterResponseObserver::Handler handler,
                             const std::optional<std::string>& commandName = std::nullopt);
    std::shared_ptr<TdDeviceCenterCommandObserver>
    registerCommandObserver(const std::optional<std::string>& deviceName,
                            TdDeviceCenterCommandObserver::Handler handler);
    // The closure is not called again; the holder is removed on the next pass of the current
    // thread's run loop, so a closure may unregister its own holder without being disturbed.
    void unregisterObserver(const std::shared_ptr<TdDeviceCenterObserver>& holder);
    size_t observerCount() const { return m_observers.size(); }

    // Whether the connection to the service is up now.
    bool isConnected() const;
    // Called on the main run loop on every change of isConnected(); replaces any earlier handler.
    void setConnectionHandler(std::function<void(bool connected)> handler);

    // Runs the main run loop until a device whose path or name (paths without regard to case) is
    // nameOrPath is listed, or, for an empty nameOrPath, until any device is; null after timeout
    // seconds (negative: no limit).
    std::shared_ptr<TdDevice> waitForDevice(const std::string& nameOrPath, double timeout);

    // For the library's use: the center map and the connection hook.
    explicit TdDeviceCenter(TnDeviceCenterRef center);
    void connectionChanged(bool connected);
    void unregisterNow(const std::shared_ptr<TdDeviceCenterObserver>& holder);

  private:
    std::vector<std::shared_ptr<TdDeviceCenterObserver>> m_observers;
    std::function<void(bool)> m_connectionHandler;
};
