// SPDX-License-Identifier: MIT
// The platform side of hardware discovery: descriptions, device objects and the manager backend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <TenvarDevice/TnHardwareDevice.h>
#include <TenvarDevice/TnHardwareManager.h>

// Immutable after creation; one thread at a time. Names which piece of hardware is meant, cheap to
// copy and compare. The virtual functions keep this order: clients may call them through
// TnHardwareDeviceGetPlatformDevice.
struct IHardwarePlatformDeviceInfo {
    // A new description of the same hardware, owned by the caller (delete).
    virtual IHardwarePlatformDeviceInfo* copy() const = 0;
    // True when both denote the same piece of hardware.
    virtual bool isEqualTo(const IHardwarePlatformDeviceInfo* other) const = 0;
    // +0: one of the device-class constants, or null.
    virtual TnStringRef deviceClass() const = 0;
    // Equal for descriptions that are isEqualTo each other, and for descriptions whose paths are equal
    // ignoring case: a record hashes by it, so that equal records hash alike.
    virtual uint32_t hash() const = 0;
    virtual ~IHardwarePlatformDeviceInfo() = default;
};

// Immutable after creation (it read its values when it was built); one thread at a time. Owned by a
// record, which deletes it. Slot order as for the description.
struct IHardwareDevice {
    // The name and the path, whole; false when the device has none.
    virtual bool getUTF8Name(std::string& name) const = 0;
    virtual bool getUTF8Path(std::string& path) const = 0;
    // Owned by the device object.
    virtual const IHardwarePlatformDeviceInfo* getPlatformDevice() const = 0;
    // -1 when the hardware has no readable ID.
    virtual int32_t vendorID() const = 0;
    virtual int32_t productID() const = 0;
    // New objects owned by the caller, or null.
    virtual IHardwareDevice* copyParent() const = 0;
    virtual IHardwareDevice* copyFirstSiblingWithInfo(int32_t vendorID, int32_t productID) const = 0;
    virtual bool isEqualTo(const IHardwareDevice* other) const {
        return other && isEqualToPlatformDevice(other->getPlatformDevice());
    }
    virtual bool isEqualToPlatformDevice(const IHardwarePlatformDeviceInfo* info) const {
        const IHardwarePlatformDeviceInfo* own = getPlatformDevice();
        return own && info && own->isEqualTo(info);
    }
    virtual TnStringRef deviceClass() const {
        const IHardwarePlatformDeviceInfo* own = getPlatformDevice();
        return own ? own->deviceClass() : nullptr;
    }
    virtual ~IHardwareDevice() = default;
};

namespace tn {

// One matching criterion as the backends read it: a class and, for USB and HID, optional IDs.
struct HardwareCriterion {
    enum class Kind { USB, HID, Display };
    Kind kind;
    std::optional<int32_t> vendorID;
    std::optional<int32_t> productID;
    bool matches(int32_t vendor, int32_t product) const {
        return (!vendorID || *vendorID == vendor) && (!productID || *productID == product);
    }
};

} // namespace tn

// The platform backend of one manager. Main thread only (the manager's thread). The owning manager
// installs its callbacks and itself as the context; the backend reports the devices present inside
// _open() and later arrivals and removals on the main run loop. Descriptions handed to the callbacks
// are borrowed for the call. A callback may close or release the backend's manager: a backend holds
// a DispatchGuard while it calls out and checks generation() after each call; a manager destroyed
// meanwhile closes the backend at once (no report reaches anyone after it) and the backend deletes
// itself when the outermost guard goes.
class IHardwareManager {
  public:
    using DeviceCallback = void (*)(IHardwareManager* backend, const IHardwarePlatformDeviceInfo* info,
                                    void* context);

    IHardwareManager();
    IHardwareManager(const IHardwareManager&) = delete;
    IHardwareManager& operator=(const IHardwareManager&) = delete;

    // Do nothing when already open (closed). _open sets the open flag before it reports anything.
    virtual void _open() = 0;
    virtual void _close() = 0;
    virtual ~IHardwareManager();

    // Closes an open backend, stores a copy of the criteria (null matches nothing) and opens it again.
    void setMatchingCriteria(TnArrayRef criteria);
    bool isOpen() const { return m_open; }
    void installCallbacks(DeviceCallback matched, DeviceCallback removed, void* context);
    // Deletes the backend now, or when it has stopped calling out (the caller lets go of it either way).
    void destroy();

  protected:
    // The criteria in force that name a known class, in their order.
    std::vector<tn::HardwareCriterion> parsedCriteria() const;
    void setOpen(bool open);
    // Changes with every open and close: a loop that calls out stops when it sees a new value.
    uint64_t generation() const { return m_generation; }
    void reportMatched(const IHardwarePlatformDeviceInfo& info);
    void reportRemoved(const IHardwarePlatformDeviceInfo& info);

    // Keeps the backend alive while it calls out. Declare it first in the calling function, and touch
    // nothing of the backend after it has gone: it may delete the backend.
    class DispatchGuard {
      public:
        explicit DispatchGuard(IHardwareManager& backend) : m_backend(backend) { ++backend.m_dispatchDepth; }
        ~DispatchGuard();
        DispatchGuard(const DispatchGuard&) = delete;
        DispatchGuard& operator=(const DispatchGuard&) = delete;

      private:
        IHardwareManager& m_backend;
    };

  private:
    TnArrayRef m_criteria = nullptr;
    bool m_open = false;
    DeviceCallback m_matched = nullptr;
    DeviceCallback m_removed = nullptr;
    void* m_context = nullptr;
    uint64_t m_generation = 0;
    uint32_t m_dispatchDepth = 0;
    bool m_destroyRequested = false;
};

namespace tn {

// Made by the platform directory. Each returns a new object owned by the caller.
IHardwareManager* createPlatformHardwareManager();
IHardwareDevice* createPlatformHardwareDevice(const IHardwarePlatformDeviceInfo& info);
IHardwareDevice* createPlatformHardwareDeviceWithPath(const std::string& path);

} // namespace tn
