// SPDX-License-Identifier: MIT
// tnd-sim: a driver process that publishes simulated instruments to the device service and answers
// their commands with measurements computed from reference spectra.
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCenter.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnLog.h>
#include <TenvarDevice/TnMeasurement.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include <TenvarDevice/Ref.h>
#include <TenvarDevice/TdRunLoop.h>

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "tools/sim/Colorimetry.h"
#include "tools/sim/Instrument.h"

namespace {

using tn::sim::Instrument;

// The service asks a driver that (re)connects for its devices with this command.
constexpr const char* kCommandPoll = "poll";
// A "crash" fault ends the process with this status, without closing anything.
constexpr int kCrashExitStatus = 3;

struct Options {
    std::string host = "127.0.0.1";
    int port = 5454;
    int spectros = 1;
    int colorimeters = 0;
    double calibrationSeconds = 1.5;
    double calibrationLifetime = 0;
    double measureSeconds = 0.2;
    double noise = 0;
    unsigned seed = 1;
    std::string fault = "none";
    double unplugSeconds = 2.0;
    std::string data = TN_SIM_DATA_DIR;
};


// Seconds on a monotonic clock: the instrument only compares times with each other.
double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class Driver {
  public:
    Driver(const Options& options, const tn::sim::ColorTables& tables) : m_options(options) {
        m_center = tn::Ref<TnDeviceCenterRef>::retain(
            TnDeviceCenterGetDistributedCenterByAddress(options.host.c_str(), options.port, nullptr));
        auto fault = tn::sim::faultFromName(options.fault).value_or(tn::sim::Fault::None);
        int index = 1;
        for (int i = 0; i < options.spectros; ++i)
            m_instruments.push_back(std::make_unique<Instrument>(tables, settings(tn::sim::InstrumentKind::Spectrophotometer, index++, fault)));
        index = 1;
        for (int i = 0; i < options.colorimeters; ++i)
            m_instruments.push_back(std::make_unique<Instrument>(tables, settings(tn::sim::InstrumentKind::Colorimeter, index++, fault)));
    }

    void start() {
        auto name = tn::Ref<TnStringRef>::adopt(TnStringCreateWithCString("tnd-sim"));
        TnDeviceCenterRegisterSourceNameAsServer(m_center.get(), name.get());
        TnDeviceCenterRegisterCommandObserver(m_center.get(), this, nullptr, commandReceived, 0);
        for (auto& instrument : m_instruments)
            postStatus(*instrument);
        for (auto& instrument : m_instruments)
            printf("tnd-sim: publishing \"%s\" at %s\n", instrument->name().c_str(), instrument->path().c_str());
        fflush(stdout);
    }

    void closeAll() {
        for (auto& instrument : m_instruments) {
            auto record = tn::Ref<TnDeviceRef>::adopt(instrument->copyDeviceRecord());
            TnDeviceSetDistributedCenter(record.get(), m_center.get());
            TnDevicePostClose(record.get());
        }
    }

  private:
    tn::sim::InstrumentSettings settings(tn::sim::InstrumentKind kind, int index, tn::sim::Fault fault) const {
        tn::sim::InstrumentSettings s;
        s.kind = kind;
        s.index = index;
        s.calibrationSeconds = m_options.calibrationSeconds;
        s.calibrationLifetime = m_options.calibrationLifetime;
        s.measureSeconds = m_options.measureSeconds;
        s.noise = m_options.noise;
        s.seed = m_options.seed + static_cast<unsigned>(index);
        s.fault = fault;
        return s;
    }

    void postStatus(const Instrument& instrument) {
        auto record = tn::Ref<TnDeviceRef>::adopt(instrument.copyDeviceRecord());
        TnDeviceSetDistributedCenter(record.get(), m_center.get());
        TnDevicePostStatus(record.get());
    }

    Instrument* instrumentFor(TnDeviceCommandRef command) {
        const std::string path = tn::sim::utf8(TnDeviceCommandGetDevicePath(command));
        const std::string name = tn::sim::utf8(TnDeviceCommandGetDeviceName(command));
        for (auto& instrument : m_instruments) {
            if ((!path.empty() && instrument->path() == path) || (path.empty() && instrument->name() == name))
                return instrument.get();
        }
        return nullptr;
    }

    static void commandReceived(void* observer, TnDeviceCommandRef command) {
        static_cast<Driver*>(observer)->handle(command);
    }

    void handle(TnDeviceCommandRef command) {
        if (tn::sim::utf8(TnDeviceCommandGetCommandName(command)) == kCommandPoll) {
            for (auto& instrument : m_instruments)
                postStatus(*instrument);
            return;
        }
        Instrument* instrument = instrumentFor(command);
        if (!instrument) {
            answer(command, tn::sim::kCodeBadArgument, "no simulated instrument has this path", nullptr);
            return;
        }
        tn::sim::Reply reply = instrument->handle(command, now());
        if (reply.fault == tn::sim::Fault::Crash) {
            fprintf(stderr, "tnd-sim: crash fault injected, exiting without closing anything\n");
            _exit(kCrashExitStatus);
        }
        if (reply.statusChanged)
            postStatus(*instrument);
        if (reply.fault == tn::sim::Fault::Unplug) {
            answer(command, reply.code, reply.message, nullptr);
            unplug(*instrument);
            return;
        }
        if (reply.delaySeconds <= 0) {
            answer(command, reply.code, reply.message, reply.measurements);
            TnRelease(reply.measurements);
            return;
        }
        // The answer comes after the instrument's delay; other commands are served meanwhile.
        auto pending = std::make_shared<Pending>(Pending{this, instrument, tn::Ref<TnDeviceCommandRef>::retain(command), reply});
        TdRunLoop::after(reply.delaySeconds, [pending] { finishPending(*pending); });
    }

    struct Pending {
        Driver* driver;
        Instrument* instrument;
        tn::Ref<TnDeviceCommandRef> command;
        tn::sim::Reply reply;
    };

    static void finishPending(Pending& pending) {
        if (pending.reply.calibrationStarted) {
            pending.instrument->finishCalibration(now());
            pending.driver->postStatus(*pending.instrument);
        }
        pending.driver->answer(pending.command.get(), pending.reply.code, pending.reply.message,
                               pending.reply.measurements);
        TnRelease(pending.reply.measurements);
    }

    void unplug(Instrument& instrument) {
        auto record = tn::Ref<TnDeviceRef>::adopt(instrument.copyDeviceRecord());
        TnDeviceSetDistributedCenter(record.get(), m_center.get());
        TnDevicePostClose(record.get());
        TdRunLoop::after(m_options.unplugSeconds, [this, &instrument] { postStatus(instrument); });
    }

    void answer(TnDeviceCommandRef command, int code, const std::string& message, TnMeasurementSetRef set) {
        auto response = tn::Ref<TnDeviceCommandResponseRef>::adopt(TnDeviceCommandResponseCreate(command));
        TnDeviceCommandResponseSetCode(response.get(), code);
        auto text = tn::Ref<TnStringRef>::adopt(TnStringCreateWithCString(message.c_str()));
        TnDeviceCommandResponseSetMessage(response.get(), text.get());
        if (set)
            TnDeviceCommandResponseSetMeasurementSet(response.get(), set);
        TnDeviceCommandResponsePost(response.get());
    }

    const Options& m_options;
    tn::Ref<TnDeviceCenterRef> m_center;
    std::vector<std::unique_ptr<Instrument>> m_instruments;
};

volatile sig_atomic_t s_stopRequested = 0;

// SIGTERM and SIGINT end the run at once (stopping the loop is safe in a handler); the devices are
// then closed cleanly, so the service tells every client.
void onStopSignal(int) {
    s_stopRequested = 1;
    TdRunLoop::stop();
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"tnd-sim - simulated colour-measurement instruments for the Tenvar device service", "tnd-sim"};
    // An option given twice takes its last value, so scripts can override a default set earlier.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--host", options.host, "address of the device service (default 127.0.0.1)");
    app.add_option("--port", options.port, "port of the device service (default 5454)")->check(CLI::Range(1, 65535));
    app.add_option("--spectros", options.spectros, "number of simulated spectrophotometers (default 1)")
        ->check(CLI::Range(0, 64));
    app.add_option("--colorimeters", options.colorimeters, "number of simulated colorimeters (default 0)")
        ->check(CLI::Range(0, 64));
    app.add_option("--calibration-seconds", options.calibrationSeconds, "how long calibrating takes (default 1.5)")
        ->check(CLI::Range(0.0, 60.0));
    app.add_option("--calibration-lifetime", options.calibrationLifetime,
                   "seconds a calibration stays valid, 0 for ever (default 0)")
        ->check(CLI::Range(0.0, 1e9));
    app.add_option("--measure-seconds", options.measureSeconds, "how long a measurement takes (default 0.2)")
        ->check(CLI::Range(0.0, 60.0));
    app.add_option("--noise", options.noise, "standard deviation of reflectance noise (default 0: none)")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--seed", options.seed, "seed of the noise (default 1)");
    app.add_option("--fault", options.fault, "fault armed at start: none, busy, misread, needs-calibration")
        ->check(CLI::IsMember({"none", "busy", "misread", "needs-calibration"}));
    app.add_option("--unplug-seconds", options.unplugSeconds, "how long an unplugged device stays away (default 2)")
        ->check(CLI::Range(0.0, 600.0));
    app.add_option("--data", options.data, "folder of the reference spectra");
    CLI11_PARSE(app, argc, argv);
    if (options.spectros + options.colorimeters == 0) {
        fprintf(stderr, "tnd-sim: nothing to simulate: give --spectros or --colorimeters a count above 0\n");
        return 2;
    }

    TnRuntimeInitialize();
    std::string error;
    std::optional<tn::sim::ColorTables> tables = tn::sim::ColorTables::load(options.data, error);
    if (!tables) {
        fprintf(stderr, "tnd-sim: cannot read the reference spectra: %s (give their folder with --data)\n",
                error.c_str());
        return 1;
    }

    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    Driver driver(options, *tables);
    driver.start();
    (void)TdRunLoop::runUntil([] { return s_stopRequested != 0; }, -1); // ends only on a signal
    driver.closeAll();
    // Let the device-close frames go out before the process ends.
    TdRunLoop::runFor(0.2);
    return 0;
}
