// SPDX-License-Identifier: MIT
// tn-bench-client: a client built on the library that sends commands one after another to the bench
// driver's device and times each until its callback runs.
#include <string>
#include <unistd.h>
#include <vector>

#include <TenvarDevice/Protocol.h>
#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCenter.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "bench/BenchSupport.h"

namespace {

using tn::Retained;
using namespace tn::bench;

constexpr const char* kProgram = "tn-bench-client";
constexpr const char* kDevicePath = "/bench/echo";

Retained<TnStringRef> text(const char* value) {
    return Retained<TnStringRef>::adopt(TnStringCreateWithCString(value));
}

// Carries one command's result from the callback to the loop in main(). It lives on that loop's
// stack, so the loop must not move on until arrived is set.
struct Answer {
    bool arrived = false;
    int code = 0;
    double at = 0;
    size_t encodedLength = 0;
    bool measureLength = false;
};

// Takes the time before anything else, so that encoding the response for its size never adds to
// the sample.
void answered(void* target, TnDeviceRef, TnDeviceCommandResponseRef response) {
    auto* answer = static_cast<Answer*>(target);
    answer->at = monotonicSeconds();
    answer->arrived = true;
    // The answer comes in a timer callout, which does not end a run by itself.
    tn::RunLoop::main()->stop();
    answer->code = TnDeviceCommandResponseGetCode(response);
    if (answer->measureLength) {
        auto data = Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(response));
        answer->encodedLength = TnDataGetLength(data.get());
    }
}

// Runs the main loop in slices of at most 0.05 s until the condition holds or the time is up. The
// condition is tested first, so one that already holds returns true without running the loop. The
// deadline is checked only between slices and may be overrun by about one.
template <typename Condition> bool runUntil(Condition condition, double seconds) {
    const double deadline = monotonicSeconds() + seconds;
    while (!condition()) {
        if (monotonicSeconds() > deadline)
            return false;
        (void)tn::RunLoop::main()->runInMode(tn::kRunLoopDefaultMode, 0.05,
                                             tn::ReturnAfterSourceHandled::Yes);
    }
    return true;
}

} // namespace

// Connects to the service, waits for the driver's device, then sends one command at a time, each
// only after the previous answer, so the samples are latencies without queueing. The results are
// printed only if every command succeeded.
int main(int argc, char** argv) {
    const int port = static_cast<int>(optionInt(argc, argv, "--port", 0));
    const long count = optionInt(argc, argv, "--count", 10000);
    const long warmup = optionInt(argc, argv, "--warmup", 500);
    // The result keys: PREFIX_rtt_p50_us and so on.
    const std::string prefix = option(argc, argv, "--prefix", "library");
    if (port <= 0 || count <= 0)
        fail(kProgram, "usage: tn-bench-client --port P [--count 10000] [--warmup 500] [--prefix library]");
    // Ends the process by SIGALRM after 300 seconds, whatever it is waiting for.
    alarm(300);
    TnRuntimeInitialize();

    TnDeviceCenterRef center = TnDeviceCenterGetDistributedCenterByAddress("127.0.0.1", port, nullptr);
    // Paired with the release at the end of main().
    TnRetain(center);
    TnDeviceCenterRegisterSourceName(center, text(kProgram).get());
    auto path = text(kDevicePath);
    // The device can become known only while the run loop runs, so this polls for it for up to 10
    // seconds.
    if (!runUntil([&] { return TnDeviceCenterGetDeviceByPath(center, path.get()) != nullptr; }, 10))
        fail(kProgram, "the bench driver's device never arrived");
    TnDeviceRef device = TnDeviceCenterGetDeviceByPath(center, path.get());

    auto command = Retained<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(text("BenchEcho").get()));
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    size_t requestLength = 0;
    size_t responseLength = 0;
    // Negative indices are the warmup: with the defaults i runs from -500 to 9999, which sends
    // 10500 commands and records 10000.
    for (long i = -warmup; i < count; ++i) {
        // One pool per command, as an application's event loop has one per event.
        TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
        Answer answer;
        // Only the first command has its sizes taken, which keeps the extra encoding out of the
        // other passes.
        answer.measureLength = i == -warmup;
        const double start = monotonicSeconds();
        TnDeviceSendCommandWithCallback(device, command.get(), answered, &answer, 5.0);
        // The index in the message counts from 0 and includes the warmup, so i = -500 is reported
        // as command 0.
        if (!runUntil([&] { return answer.arrived; }, 10))
            fail(kProgram, "no answer to command " + std::to_string(i + warmup));
        if (answer.code != 0)
            fail(kProgram, "command answered with code " + std::to_string(answer.code));
        if (answer.measureLength) {
            // What went on the wire: the command as sent (with its receipt) and the driver's answer.
            auto data = Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(command.get()));
            requestLength = Networking::Protocol::kFormat3HeaderSize + TnDataGetLength(data.get());
            responseLength = Networking::Protocol::kFormat3HeaderSize + answer.encodedLength;
        }
        // Converts seconds to microseconds, so 0.00025 s is stored as 250.
        if (i >= 0)
            samples.push_back((answer.at - start) * 1e6);
        TnRelease(pool);
    }
    latencyResults(prefix + "_rtt", samples);
    result((prefix + "_request_bytes").c_str(), static_cast<double>(requestLength));
    result((prefix + "_response_bytes").c_str(), static_cast<double>(responseLength));
    TnRelease(center);
    return 0;
}
