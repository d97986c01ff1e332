// SPDX-License-Identifier: MIT
// What the binding layer adds to one measure round trip (client → tndd → tnd-sim and back) over the
// C interface doing the same: blocks of round trips alternate between the two, so both see the same
// machine load; the figure is the ratio of the per-block mean latencies.
#include <cstdio>
#include <string>
#include <vector>

#include <TenvarDevice/TenvarDevice.hpp>
#include "Shared/AutoreleasePool.h"
#include "Shared/TnCast.h"
#include "bench/BenchSupport.h"
#include "tests/ServiceProcess.h"

namespace {

TnDeviceCommandResponseRef s_answer;

void answered(void*, TnDeviceRef device, TnDeviceCommandResponseRef response) {
    s_answer = tn::as<TnDeviceCommandResponseRef>(TnRetain(response));
    TnDeviceCenterStopRunLoop(TnDeviceGetDeviceCenter(device));
}

enum class Wait { CenterRunLoop, RunUntil };

// The C interface as the C example uses it: send with a callback, run the loop until the callback
// stops it; or, to tell the wrappers' cost from the wait's, the binding layer's wait.
bool measureThroughC(TnDeviceRef device, Wait wait) {
    tn::AutoreleasePool pool;
    s_answer = nullptr;
    TnDeviceSendCommandWithCallback(device, TnDeviceCommandGetMeasureCommand(), answered, nullptr, 30.0);
    if (wait == Wait::RunUntil)
        (void)TdRunLoop::runUntil([] { return s_answer != nullptr; }, 32.0);
    while (!s_answer)
        TnDeviceCenterRunLoop(TnDeviceGetDeviceCenter(device));
    TnMeasurementSetRef set = TnDeviceCommandResponseCopyMeasurementSet(s_answer);
    double lab[3] = {};
    const bool ok = TnDeviceCommandResponseGetCode(s_answer) == 0 &&
                    TnMeasurementColorGetDoubleValues(
                        TnMeasurementGetColorForColorSpace(TnMeasurementSetGetMeasurementAtIndex(set, 0),
                                                           kTnDeviceColorSpaceLab),
                        lab);
    TnRelease(set);
    TnRelease(s_answer);
    return ok;
}

bool measureThroughBindings(TdDevice& device) {
    auto response = device.measure();
    auto measurements = response ? response->measurements() : std::nullopt;
    auto lab = measurements && !measurements->empty()
                   ? measurements->front()->measurementColorForColorSpace("Lab")
                   : nullptr;
    return response->code() == 0 && lab && lab->components().size() == 3;
}

double median(std::vector<double> values) {
    return tn::bench::percentile(std::move(values), 0.5);
}

} // namespace

int main(int argc, char** argv) {
    TnRuntimeInitialize(); // linked as objects, the library does not start itself
    const long blocks = tn::bench::optionInt(argc, argv, "--blocks", 15);
    const long perBlock = tn::bench::optionInt(argc, argv, "--per-block", 100);
    tn::test::ServiceProcess service({}, 0);
    if (!service.port())
        tn::bench::fail(argv[0], "tndd did not start");
    tn::test::ChildProcess sim;
    if (!sim.start(std::string(TN_BUILD_DIR) + "/tools/tnd-sim",
                   {"--port", std::to_string(service.port()), "--measure-seconds", "0",
                    "--calibration-seconds", "0.05"}))
        tn::bench::fail(argv[0], "tnd-sim did not start");

    auto center = TdDeviceCenter::deviceCenterAt("127.0.0.1", service.port());
    auto device = center->waitForDevice("/sim/spectro1", 10);
    if (!device || device->calibrate(10)->code() != 0)
        tn::bench::fail(argv[0], "no calibrated device");

    // Per block, the mean latency of each way; the order of the three rotates from block to block.
    std::vector<double> samples[3];
    for (long block = 0; block < blocks + 1; ++block) {
        for (int turn = 0; turn < 3; ++turn) {
            const int way = static_cast<int>((turn + block) % 3);
            const double start = tn::bench::monotonicSeconds();
            for (long i = 0; i < perBlock; ++i) {
                const bool ok = way == 0   ? measureThroughC(device->device(), Wait::CenterRunLoop)
                                : way == 1 ? measureThroughC(device->device(), Wait::RunUntil)
                                           : measureThroughBindings(*device);
                if (!ok)
                    tn::bench::fail(argv[0], "a measurement failed");
            }
            const double microseconds =
                (tn::bench::monotonicSeconds() - start) * 1e6 / static_cast<double>(perBlock);
            if (block > 0) // the first block only warms up
                samples[way].push_back(microseconds);
        }
    }
    auto line = [](const char* what, const std::vector<double>& values, const char* format) {
        printf("%-44s min ", what);
        printf(format, tn::bench::percentile(values, 0));
        printf("  median ");
        printf(format, median(values));
        printf("  max ");
        printf(format, tn::bench::percentile(values, 1.0));
        printf("\n");
    };
    auto ratios = [&](int baseline) {
        std::vector<double> result;
        for (size_t i = 0; i < samples[2].size(); ++i)
            result.push_back(samples[2][i] / samples[baseline][i]);
        return result;
    };
    auto verdict = [](const char* baseline, const std::vector<double>& values) {
        const double overhead = (median(values) - 1.0) * 100.0;
        printf("the binding layer is %.1f%% %s than %s (median of the per-block ratios)\n",
               overhead < 0 ? -overhead : overhead, overhead < 0 ? "faster" : "slower", baseline);
    };
    printf("measure round trip through tndd and tnd-sim, mean of %ld per block, %ld blocks (us):\n", perBlock,
           blocks);
    line("C interface, TnDeviceCenterRunLoop (baseline)", samples[0], "%8.1f");
    line("C interface, TdRunLoop::runUntil (baseline)", samples[1], "%8.1f");
    line("binding layer, TdDevice::measure", samples[2], "%8.1f");
    line("ratio binding / C with TnDeviceCenterRunLoop", ratios(0), "%8.3f");
    line("ratio binding / C with the same wait", ratios(1), "%8.3f");
    verdict("the C interface waiting in TnDeviceCenterRunLoop", ratios(0));
    verdict("the C interface waiting the same way (the wrappers' own cost)", ratios(1));
    sim.stop();
    return 0;
}
