// SPDX-License-Identifier: MIT
// TdDeviceObserver: follows particular devices (or every device) at the local center through up to
// five closures, without holder objects.
//
// Threads. Main thread only. The observer registers itself on the main run loop's next pass after
// create(), so closures set right after create() are in place before the first arrivals; it
// unregisters when destroyed (effective on the next pass), and no closure runs after that.
#pragma once

#include <TenvarDevice/TdDeviceCenter.h>

class TN_EXPORT TdDeviceObserver : public std::enable_shared_from_this<TdDeviceObserver> {
  public:
    using DeviceBlock = std::function<void(const std::shared_ptr<TdDevice>&)>;
    using CommandBlock = std::function<void(const std::shared_ptr<TdCommand>&)>;
    using ResponseBlock = std::function<void(const std::shared_ptr<TdCommandResponse>&)>;

    // Empty names: every device (arrivals, updates and removals only; no commands or responses).
    // Without a center the observer follows the local one (TdDeviceCenter::localDeviceCenter).
    static std::shared_ptr<TdDeviceObserver> create(std::vector<std::string> deviceNames = {},
                                                    std::shared_ptr<TdDeviceCenter> center = nullptr);
    static std::shared_ptr<TdDeviceObserver> create(const std::optional<std::string>& deviceName,
                                                    std::shared_ptr<TdDeviceCenter> center = nullptr);
    ~TdDeviceObserver();
    TdDeviceObserver(const TdDeviceObserver&) = delete;
    TdDeviceObserver& operator=(const TdDeviceObserver&) = delete;

    const std::vector<std::string>& deviceNames() const { return m_deviceNames; }
    // Changes nothing once registered.
    void setDeviceNames(std::vector<std::string> names) { m_deviceNames = std::move(names); }

    void setDeviceArrivalBlock(DeviceBlock block) { m_arrival = std::move(block); }
    void setDeviceUpdateBlock(DeviceBlock block) { m_update = std::move(block); }
    void setDeviceRemovalBlock(DeviceBlock block) { m_removal = std::move(block); }
    void setDeviceCommandBlock(CommandBlock block) { m_command = std::move(block); }
    void setDeviceResponseBlock(ResponseBlock block) { m_response = std::move(block); }

    // None until registered; then the holders made for this observer.
    const std::optional<std::vector<std::shared_ptr<TdDeviceCenterObserver>>>& observers() const {
        return m_observers;
    }

    // For the library's use.
    TdDeviceObserver(std::vector<std::string> deviceNames, std::shared_ptr<TdDeviceCenter> center)
        : m_deviceNames(std::move(deviceNames)), m_center(std::move(center)) {}
    void registerObserversIfNeeded();

  private:
    std::vector<std::shared_ptr<TdDeviceCenterObserver>>
    registerForOneName(const std::optional<std::string>& name);

    std::vector<std::string> m_deviceNames;
    DeviceBlock m_arrival;
    DeviceBlock m_update;
    DeviceBlock m_removal;
    CommandBlock m_command;
    ResponseBlock m_response;
    std::optional<std::vector<std::shared_ptr<TdDeviceCenterObserver>>> m_observers;
    std::shared_ptr<TdDeviceCenter> m_center;
};
