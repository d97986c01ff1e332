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

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include <TenvarDevice/RunLoop.h>
#include "Shared/Retained.h"
#include "Shared/TnStringInternal.h"
#include "tools/sim/Colorimetry.h"
#include "tools/sim/Instrument.h"

namespace {

using tn::Retained;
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


double now() { return tn::absoluteTimeGetCurrent(); }

class Driver {
  public:
    Driver(const Options& options, const tn::sim::ColorTables& tables) : m_options(options) {
        m_center = Retained<TnDeviceCenterRef>::retain(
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
        auto name = Retained<TnStringRef>::adopt(TnStringCreateWithCString("tnd-sim"));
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
            auto record = Retained<TnDeviceRef>::adopt(instrument->copyDeviceRecord());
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
        auto record = Retained<TnDeviceRef>::adopt(instrument.copyDeviceRecord());
        TnDeviceSetDistributedCenter(record.get(), m_center.get());
        TnDevicePostStatus(record.get());
    }

    Instrument* instrumentFor(TnDeviceCommandRef command) {
        const std::string path = tn::utf8String(TnDeviceCommandGetDevicePath(command));
        const std::string name = tn::utf8String(TnDeviceCommandGetDeviceName(command));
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
        if (tn::utf8String(TnDeviceCommandGetCommandName(command)) == kCommandPoll) {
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
        auto* pending = new Pending{this, instrument, Retained<TnDeviceCommandRef>::retain(command), reply};
        auto timer = tn::RunLoopTimer::create(now() + reply.delaySeconds, 0, finishPending, {pending, nullptr, nullptr});
        tn::RunLoop::main()->addTimer(timer, tn::kRunLoopCommonModes);
    }

    struct Pending {
        Driver* driver;
        Instrument* instrument;
        Retained<TnDeviceCommandRef> command;
        tn::sim::Reply reply;
    };

    static void finishPending(tn::RunLoopTimer&, void* info) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(info));
        if (pending->reply.calibrationStarted) {
            pending->instrument->finishCalibration(now());
            pending->driver->postStatus(*pending->instrument);
        }
        pending->driver->answer(pending->command.get(), pending->reply.code, pending->reply.message,
                                pending->reply.measurements);
        TnRelease(pending->reply.measurements);
    }

    void unplug(Instrument& instrument) {
        auto record = Retained<TnDeviceRef>::adopt(instrument.copyDeviceRecord());
        TnDeviceSetDistributedCenter(record.get(), m_center.get());
        TnDevicePostClose(record.get());
        auto* back = new std::pair<Driver*, Instrument*>(this, &instrument);
        auto timer = tn::RunLoopTimer::create(now() + m_options.unplugSeconds, 0, replug, {back, nullptr, nullptr});
        tn::RunLoop::main()->addTimer(timer, tn::kRunLoopCommonModes);
    }

    static void replug(tn::RunLoopTimer&, void* info) {
        std::unique_ptr<std::pair<Driver*, Instrument*>> back(static_cast<std::pair<Driver*, Instrument*>*>(info));
        back->first->postStatus(*back->second);
    }

    void answer(TnDeviceCommandRef command, int code, const std::string& message, TnMeasurementSetRef set) {
        auto response = Retained<TnDeviceCommandResponseRef>::adopt(TnDeviceCommandResponseCreate(command));
        TnDeviceCommandResponseSetCode(response.get(), code);
        auto text = Retained<TnStringRef>::adopt(TnStringCreateWithCString(message.c_str()));
        TnDeviceCommandResponseSetMessage(response.get(), text.get());
        if (set)
            TnDeviceCommandResponseSetMeasurementSet(response.get(), set);
        TnDeviceCommandResponsePost(response.get());
    }

    const Options& m_options;
    Retained<TnDeviceCenterRef> m_center;
    std::vector<std::unique_ptr<Instrument>> m_instruments;
};

Driver* s_driver = nullptr;

// SIGTERM and SIGINT close the devices cleanly (the service tells every client), then stop the loop.
void signalReadable(tn::RunLoopDescriptorSource&, int fd, uint32_t, void*) {
    signalfd_siginfo info{};
    while (read(fd, &info, sizeof info) == sizeof info) {
        if (s_driver)
            s_driver->closeAll();
        tn::RunLoop::main()->stop();
    }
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

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    auto signalSource = tn::RunLoopDescriptorSource::create(signalFd, tn::RunLoopDescriptorSource::Readable, signalReadable);
    tn::RunLoop::main()->addDescriptorSource(signalSource, tn::kRunLoopCommonModes);

    Driver driver(options, *tables);
    s_driver = &driver;
    driver.start();
    tn::RunLoop::main()->run();
    // Let the device-close frames go out before the process ends.
    (void)tn::RunLoop::main()->runInMode(tn::kRunLoopDefaultMode, 0.2, tn::ReturnAfterSourceHandled::No);
    s_driver = nullptr;
    signalSource->invalidate();
    close(signalFd);
    return 0;
}
