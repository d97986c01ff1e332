// SPDX-License-Identifier: MIT
// tn-bench-driver: a driver built on the library that publishes one device and answers every command
// at once, so a command's round trip measures the service and the library and nothing else. With
// --patches N every answer carries a scanned chart of N patches, as a scanning instrument's does.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCenter.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnDeviceConstants.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "bench/BenchSupport.h"
#include "bench/ScanningChart.h"

namespace {

using tn::Retained;

// The device the client looks for.
constexpr const char* kDevicePath = "/bench/echo";
constexpr const char* kDeviceName = "Tenvar Bench Echo";

Retained<TnStringRef> text(const char* value) {
    return Retained<TnStringRef>::adopt(TnStringCreateWithCString(value));
}

TnDeviceCenterRef s_center = nullptr;
// The chart every answer carries, or none.
Retained<TnMeasurementSetRef> s_chart;

void postStatus() {
    auto device = Retained<TnDeviceRef>::adopt(TnDeviceCreate());
    TnDeviceSetName(device.get(), text(kDeviceName).get());
    TnDeviceSetAttributeForKey(device.get(), kTnDeviceAttributePath, text(kDevicePath).get());
    TnDeviceSetConnected(device.get(), 1);
    TnDeviceSetDistributedCenter(device.get(), s_center);
    TnDevicePostStatus(device.get());
}

void commandReceived(void*, TnDeviceCommandRef command) {
    TnStringRef name = TnDeviceCommandGetCommandName(command);
    // The service asks a (re)connecting driver for its devices.
    if (name && TnStringGetCString(name) && strcmp(TnStringGetCString(name), "poll") == 0) {
        postStatus();
        return;
    }
    auto response = Retained<TnDeviceCommandResponseRef>::adopt(TnDeviceCommandResponseCreate(command));
    TnDeviceCommandResponseSetCode(response.get(), 0);
    TnDeviceCommandResponseSetMessage(response.get(), text("ok").get());
    if (s_chart)
        TnDeviceCommandResponseSetMeasurementSet(response.get(), s_chart.get());
    TnDeviceCommandResponsePost(response.get());
}

void signalReadable(tn::RunLoopDescriptorSource&, int fd, uint32_t, void*) {
    signalfd_siginfo info{};
    while (read(fd, &info, sizeof info) == sizeof info)
        tn::RunLoop::main()->stop();
}

} // namespace

int main(int argc, char** argv) {
    const int port = static_cast<int>(tn::bench::optionInt(argc, argv, "--port", 0));
    if (port <= 0)
        tn::bench::fail("tn-bench-driver", "usage: tn-bench-driver --port P [--patches N]");
    // A forgotten driver ends by itself.
    alarm(static_cast<unsigned>(tn::bench::optionInt(argc, argv, "--lifetime", 300)));
    TnRuntimeInitialize();
    if (const long patches = tn::bench::optionInt(argc, argv, "--patches", 0); patches > 0)
        s_chart = tn::bench::chart::makeChart(static_cast<int>(patches));

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    auto signalSource =
        tn::RunLoopDescriptorSource::create(signalFd, tn::RunLoopDescriptorSource::Readable, signalReadable);
    tn::RunLoop::main()->addDescriptorSource(signalSource, tn::kRunLoopCommonModes);

    s_center = TnDeviceCenterGetDistributedCenterByAddress("127.0.0.1", port, nullptr);
    TnRetain(s_center);
    TnDeviceCenterRegisterSourceNameAsServer(s_center, text("tn-bench-driver").get());
    TnDeviceCenterRegisterCommandObserver(s_center, &s_center, nullptr, commandReceived, 0);
    postStatus();
    printf("tn-bench-driver: publishing \"%s\" at %s\n", kDeviceName, kDevicePath);
    fflush(stdout);
    tn::RunLoop::main()->run();
    signalSource->invalidate();
    close(signalFd);
    TnRelease(s_center);
    return 0;
}
