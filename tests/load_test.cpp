// SPDX-License-Identifier: MIT
// The shared library initialises itself when it is loaded: no call from the application needed.
#include <TenvarDevice/TnDeviceCenter.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>

namespace {

TEST(LibraryLoad, TheSharedLibraryIsReadyAsSoonAsItIsLoaded) {
    const std::string path = std::string(TN_BUILD_DIR) + "/libTenvarDevice.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using CreateString = decltype(&TnStringCreateWithCString);
    using GetTypeID = decltype(&TnDeviceCenterGetTypeID);
    using Release = decltype(&TnRelease);
    auto create = reinterpret_cast<CreateString>(dlsym(library, "TnStringCreateWithCString"));
    auto centerType = reinterpret_cast<GetTypeID>(dlsym(library, "TnDeviceCenterGetTypeID"));
    auto release = reinterpret_cast<Release>(dlsym(library, "TnRelease"));
    ASSERT_TRUE(create && centerType && release);
    // Creating objects fails before initialisation, so a string here proves the load-time start-up.
    TnStringRef string = create("loaded");
    EXPECT_NE(string, nullptr);
    release(string);
    EXPECT_EQ(centerType(), 8);
    // Only exported names are visible: internals stay hidden.
    EXPECT_EQ(dlsym(library, "_ZN2tn13runtimeBaseEPKv"), nullptr);
}

} // namespace
