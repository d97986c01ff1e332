// SPDX-License-Identifier: MIT
// A umockdev device tree for one test: sysfs, device nodes and uevents as libudev sees them. The
// program must run under umockdev-wrapper.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <umockdev.h>

namespace tn::test {

class Testbed {
  public:
    Testbed() : m_testbed(umockdev_testbed_new()) {}
    ~Testbed() { g_object_unref(m_testbed); }
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    static bool available() { return umockdev_in_mock_environment(); }

    bool addFromFile(const std::string& path) {
        GError* error = nullptr;
        const bool added = umockdev_testbed_add_from_file(m_testbed, path.c_str(), &error);
        if (error) {
            ADD_FAILURE() << "testbed " << path << ": " << error->message;
            g_error_free(error);
        }
        return added;
    }

    // A USB device under parent with the IDs (four hexadecimal digits) and product string; its syspath.
    std::string addUSBDevice(const std::string& name, const std::string& parent, const char* vendor,
                             const char* product, const char* productName) {
        gchar* path = umockdev_testbed_add_device(m_testbed, "usb", name.c_str(), parent.c_str(), "idVendor",
                                                  vendor, "idProduct", product, "product", productName,
                                                  nullptr, "DEVTYPE", "usb_device", nullptr);
        std::string result = path ? path : "";
        g_free(path);
        return result;
    }

    // A DRM connector of card0 with its status and EDID bytes; its syspath.
    std::string addConnector(const std::string& name, const char* status, const std::vector<uint8_t>& edid) {
        gchar* path = umockdev_testbed_add_device(m_testbed, "drm", name.c_str(), kCard, "status", status,
                                                  nullptr, nullptr);
        std::string result = path ? path : "";
        g_free(path);
        std::vector<uint8_t> bytes = edid;
        umockdev_testbed_set_attribute_binary(m_testbed, result.c_str(), "edid", bytes.data(),
                                              static_cast<gint>(bytes.size()));
        return result;
    }

    void setAttribute(const std::string& path, const char* name, const char* value) {
        umockdev_testbed_set_attribute(m_testbed, path.c_str(), name, value);
    }
    void uevent(const std::string& path, const char* action) {
        umockdev_testbed_uevent(m_testbed, path.c_str(), action);
    }
    void remove(const std::string& path) { umockdev_testbed_remove_device(m_testbed, path.c_str()); }

    static constexpr const char* kCard = "/sys/devices/pci0000:00/0000:00:02.0/drm/card0";

  private:
    UMockdevTestbed* m_testbed;
};

} // namespace tn::test
