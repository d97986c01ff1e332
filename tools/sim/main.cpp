// SPDX-License-Identifier: MIT
// tnd-sim: a driver process that publishes simulated instruments to the device service and answers
// their commands with measurements computed from reference spectra.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <CLI/CLI.hpp>

#include <TenvarDevice/Ref.h>
#include <TenvarDevice/TdRunLoop.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCenter.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnDeviceConstants.h>
#include <TenvarDevice/TnLog.h>
#include <TenvarDevice/TnMeasurement.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "tools/ServiceVocabulary.h"
#include "tools/sim/Colorimetry.h"
#include "tools/sim/Instrument.h"

namespace {

using tn::sim::Instrument;
using tn::sim::Operation;
using tn::sim::Reply;

// The service asks a driver that (re)connects for its devices with this command; a driver sends it
// too, and the service answers with the status of every device it lists, this driver's among them.
using tn::service::kCommandPoll;
// Sent after a poll to a path nobody publishes: its answer (any answer) comes after the poll's
// statuses, and shows that a service is there.
constexpr const char* kCommandProbe = "__SimProbe__";
// How long the probe waits for any answer, and how often the announcements are checked.
constexpr double kProbeTimeoutSeconds = 3.0;
constexpr double kCheckIntervalSeconds = 5.0;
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

// Seconds on a monotonic clock: the instruments only compare times with each other.
double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

tn::Ref<TnStringRef> text(const std::string& value) {
    return tn::Ref<TnStringRef>::adopt(TnStringCreateWithCString(value.c_str()));
}

class Driver {
  public:
    Driver(const Options& options, const tn::sim::ColorTables& tables)
        : m_options(options), m_where(options.host + ":" + std::to_string(options.port)),
          m_pid(std::to_string(getpid())) {
        m_center = tn::Ref<TnDeviceCenterRef>::retain(
            TnDeviceCenterGetDistributedCenterByAddress(options.host.c_str(), options.port, nullptr));
        auto fault = tn::sim::faultFromName(options.fault).value_or(tn::sim::Fault::None);
        int index = 1;
        for (int i = 0; i < options.spectros; ++i)
            addInstrument(tables, settings(tn::sim::InstrumentKind::Spectrophotometer, index++, fault));
        index = 1;
        for (int i = 0; i < options.colorimeters; ++i)
            addInstrument(tables, settings(tn::sim::InstrumentKind::Colorimeter, index++, fault));
        // The probe goes to a path of its own, which no driver publishes.
        m_probeDevice = tn::Ref<TnDeviceRef>::adopt(TnDeviceCreate());
        TnDeviceSetName(m_probeDevice.get(), text("tnd-sim probe").get());
        TnDeviceSetAttributeForKey(m_probeDevice.get(), kTnDeviceAttributePath,
                                   text("/tnd-sim/probe/" + m_pid).get());
        TnDeviceSetDistributedCenter(m_probeDevice.get(), m_center.get());
    }

    void start() {
        TnDeviceCenterRegisterSourceNameAsServer(m_center.get(), text("tnd-sim").get());
        TnDeviceCenterRegisterCommandObserver(m_center.get(), this, nullptr, commandReceived, 0);
        for (auto& published : m_instruments)
            postStatus(*published.instrument);
        for (auto& published : m_instruments)
            printf("tnd-sim: publishing \"%s\" at %s\n", published.instrument->name().c_str(),
                   published.instrument->path().c_str());
        fflush(stdout);
        m_checkTimer = TdTimer::schedule(
            0.5, [this] { check(); }, kCheckIntervalSeconds);
    }

    ~Driver() {
        if (m_checkTimer)
            m_checkTimer->cancel();
        for (auto& pending : m_pending)
            pending->timer->cancel();
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    void closeAll() {
        for (auto& published : m_instruments) {
            if (published.away || published.standing == Standing::Refused)
                continue;
            auto record = tn::Ref<TnDeviceRef>::adopt(published.instrument->copyDeviceRecord());
            TnDeviceSetDistributedCenter(record.get(), m_center.get());
            TnDevicePostClose(record.get());
        }
    }

  private:
    // Whether the service lists an instrument as this driver's, as far as the last check saw.
    enum class Standing { Unknown, Listed, Refused };
    struct Published {
        std::unique_ptr<Instrument> instrument;
        Standing standing = Standing::Unknown;
        bool away = false; // unplugged: not announced until it comes back
    };
    // A command the instrument is busy with, answered when its operation completes or is cancelled.
    struct Pending {
        Driver* driver;
        Instrument* instrument;
        uint64_t operationId;
        tn::Ref<TnDeviceCommandRef> command;
        std::shared_ptr<TdTimer> timer;
    };

    void addInstrument(const tn::sim::ColorTables& tables, const tn::sim::InstrumentSettings& s) {
        m_instruments.push_back({std::make_unique<Instrument>(tables, s)});
    }

    tn::sim::InstrumentSettings settings(tn::sim::InstrumentKind kind, int index,
                                         tn::sim::Fault fault) const {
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

    Published* publishedOf(const Instrument& instrument) {
        for (auto& published : m_instruments)
            if (published.instrument.get() == &instrument)
                return &published;
        return nullptr;
    }

    void postStatus(const Instrument& instrument) {
        auto record = tn::Ref<TnDeviceRef>::adopt(instrument.copyDeviceRecord());
        // The process identifier tells this driver's records from another's at the same path.
        TnDeviceSetAttributeForKey(record.get(), kTnDeviceAttributeProcessId, text(m_pid).get());
        TnDeviceSetDistributedCenter(record.get(), m_center.get());
        TnDevicePostStatus(record.get());
    }

    Instrument* instrumentFor(TnDeviceCommandRef command) {
        const std::string path = tn::sim::utf8(TnDeviceCommandGetDevicePath(command));
        const std::string name = tn::sim::utf8(TnDeviceCommandGetDeviceName(command));
        for (auto& published : m_instruments) {
            Instrument* instrument = published.instrument.get();
            if ((!path.empty() && instrument->path() == path) || (path.empty() && instrument->name() == name))
                return instrument;
        }
        return nullptr;
    }

    static void commandReceived(void* observer, TnDeviceCommandRef command) {
        static_cast<Driver*>(observer)->handle(command);
    }

    void handle(TnDeviceCommandRef command) {
        if (tn::sim::utf8(TnDeviceCommandGetCommandName(command)) == kCommandPoll) {
            // A (re)connected service: announce everything again, and see soon whether it took it.
            for (auto& published : m_instruments)
                if (!published.away)
                    postStatus(*published.instrument);
            if (m_checkTimer)
                m_checkTimer->fireAfter(0.5);
            return;
        }
        Instrument* instrument = instrumentFor(command);
        if (!instrument) {
            answer(command, tn::sim::kCodeBadArgument, "no simulated instrument has this path", nullptr);
            return;
        }
        settle(*instrument, command, instrument->handle(command, now()));
    }

    // Every reply ends here: it is answered now, or its operation is scheduled to complete (a delay
    // of 0 completes at once, through this same path), and whatever it cancelled is answered too.
    void settle(Instrument& instrument, TnDeviceCommandRef command, Reply reply) {
        if (reply.fault == tn::sim::Fault::Crash) {
            fprintf(stderr, "tnd-sim: crash fault injected, exiting without closing anything\n");
            _exit(kCrashExitStatus);
        }
        if (reply.cancelledId != 0)
            failPending(instrument, reply.cancelledId, tn::sim::kCodeCancelled,
                        "cancelled: the instrument was told to stop");
        if (reply.statusChanged)
            postStatus(instrument);
        if (reply.operation != Operation::None) {
            if (reply.delaySeconds <= 0) {
                settle(instrument, command, instrument.complete(reply.operationId, now()));
                return;
            }
            auto pending = std::make_unique<Pending>(Pending{
                this, &instrument, reply.operationId, tn::Ref<TnDeviceCommandRef>::retain(command), nullptr});
            pending->timer = TdTimer::schedule(
                reply.delaySeconds,
                [this, instrument = &instrument, id = reply.operationId] { operationDue(*instrument, id); });
            m_pending.push_back(std::move(pending));
            return;
        }
        answer(command, reply.code, reply.message, reply.measurements);
        TnRelease(reply.measurements);
        if (reply.fault == tn::sim::Fault::Unplug) {
            unplug(instrument);
            return;
        }
        // A calibration that completed may expire: the record must say so when it does.
        if (std::optional<double> expiry = instrument.calibrationExpiresAt(); expiry && reply.calibrated)
            TdRunLoop::after(*expiry - now(), [this, &instrument] { calibrationDue(instrument); });
    }

    std::unique_ptr<Pending> takePending(Instrument& instrument, uint64_t operationId) {
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if ((*it)->instrument == &instrument && (*it)->operationId == operationId) {
                std::unique_ptr<Pending> pending = std::move(*it);
                m_pending.erase(it);
                return pending;
            }
        }
        return nullptr;
    }

    void failPending(Instrument& instrument, uint64_t operationId, int code, const std::string& message) {
        std::unique_ptr<Pending> pending = takePending(instrument, operationId);
        if (!pending)
            return;
        pending->timer->cancel();
        answer(pending->command.get(), code, message, nullptr);
    }

    void operationDue(Instrument& instrument, uint64_t operationId) {
        std::unique_ptr<Pending> pending = takePending(instrument, operationId);
        if (pending)
            settle(*pending->instrument, pending->command.get(),
                   pending->instrument->complete(pending->operationId, now()));
    }

    void calibrationDue(Instrument& instrument) {
        if (instrument.expireCalibration(now()))
            postStatus(instrument);
    }

    void unplug(Instrument& instrument) {
        // A command the instrument was busy with ends with it.
        if (const uint64_t running = instrument.cancel())
            failPending(instrument, running, tn::sim::kCodeUnplugged, "the instrument was unplugged");
        if (Published* published = publishedOf(instrument))
            published->away = true;
        auto record = tn::Ref<TnDeviceRef>::adopt(instrument.copyDeviceRecord());
        TnDeviceSetDistributedCenter(record.get(), m_center.get());
        TnDevicePostClose(record.get());
        TdRunLoop::after(m_options.unplugSeconds, [this, &instrument] { replug(instrument); });
    }

    void replug(Instrument& instrument) {
        if (Published* published = publishedOf(instrument))
            published->away = false;
        postStatus(instrument);
    }

    void answer(TnDeviceCommandRef command, int code, const std::string& message, TnMeasurementSetRef set) {
        auto response = tn::Ref<TnDeviceCommandResponseRef>::adopt(TnDeviceCommandResponseCreate(command));
        TnDeviceCommandResponseSetCode(response.get(), code);
        TnDeviceCommandResponseSetMessage(response.get(), text(message).get());
        if (set)
            TnDeviceCommandResponseSetMeasurementSet(response.get(), set);
        TnDeviceCommandResponsePost(response.get());
    }

    // ---- Is the service there, and does it list each instrument as this driver's?
    // The service drops an announcement for a path that another driver owns without a word, so
    // the driver asks for the list (a poll) and looks: its own records carry its process id.

    void check() {
        if (m_probing)
            return;
        m_probing = true;
        auto poll = tn::Ref<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(text(kCommandPoll).get()));
        (void)TnDeviceSendCommand(m_probeDevice.get(), poll.get());
        auto probe = tn::Ref<TnDeviceCommandRef>::adopt(TnDeviceCommandCreate(text(kCommandProbe).get()));
        TnDeviceSendCommandWithCallback(m_probeDevice.get(), probe.get(), probeAnswered, this,
                                        kProbeTimeoutSeconds);
    }

    static void probeAnswered(void* target, TnDeviceRef, TnDeviceCommandResponseRef response) {
        static_cast<Driver*>(target)->probeAnswered(TnDeviceCommandResponseGetCode(response));
    }

    void probeAnswered(int code) {
        m_probing = false;
        // -1024: no answer in time, or the connection dropped: no service is there.
        if (code == -1024) {
            if (!m_serviceMissing)
                printf("tnd-sim: no device service answers at %s: is tndd running? retrying every %g s\n",
                       m_where.c_str(), kCheckIntervalSeconds);
            fflush(stdout);
            m_serviceMissing = true;
            for (auto& published : m_instruments)
                published.standing = Standing::Unknown;
            return;
        }
        if (m_serviceMissing)
            printf("tnd-sim: the device service at %s answers\n", m_where.c_str());
        m_serviceMissing = false;
        for (auto& published : m_instruments) {
            if (!published.away)
                review(published);
        }
        fflush(stdout);
    }

    void review(Published& published) {
        const Instrument& instrument = *published.instrument;
        TnDeviceRef listed = TnDeviceCenterGetDeviceByPath(m_center.get(), text(instrument.path()).get());
        const std::string owner =
            listed ? tn::sim::utf8(TnDeviceGetAttributeForKeyAsString(listed, kTnDeviceAttributeProcessId))
                   : "";
        if (listed && owner == m_pid) {
            if (published.standing == Standing::Refused)
                printf("tnd-sim: \"%s\" at %s is published now\n", instrument.name().c_str(),
                       instrument.path().c_str());
            published.standing = Standing::Listed;
            return;
        }
        if (published.standing != Standing::Refused) {
            const std::string who = !listed         ? "the service does not list it"
                                    : owner.empty() ? "another driver owns the path"
                                                    : "another driver (pid " + owner + ") owns the path";
            printf("tnd-sim: the service refused \"%s\" at %s: %s; retrying every %g s\n",
                   instrument.name().c_str(), instrument.path().c_str(), who.c_str(), kCheckIntervalSeconds);
        }
        published.standing = Standing::Refused;
        // Announce again: the next check sees whether the path has become free.
        postStatus(instrument);
    }

    const Options& m_options;
    const std::string m_where;
    const std::string m_pid;
    tn::Ref<TnDeviceCenterRef> m_center;
    tn::Ref<TnDeviceRef> m_probeDevice;
    std::vector<Published> m_instruments;
    std::vector<std::unique_ptr<Pending>> m_pending;
    std::shared_ptr<TdTimer> m_checkTimer;
    bool m_probing = false;
    bool m_serviceMissing = false;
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
    // The simulator is one of the device service's own programs: it never offers to install the service.
    setenv("TnInstallPrompt", "0", 1);
    Options options;
    CLI::App app{"tnd-sim - simulated colour-measurement instruments for the Tenvar device service",
                 "tnd-sim"};
    // An option given twice takes its last value, so scripts can override a default set earlier.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_version_flag("--version", std::string("tnd-sim ") + TN_VERSION_STRING);
    app.add_option("--host", options.host, "address of the device service (default 127.0.0.1)");
    app.add_option("--port", options.port, "port of the device service (default 5454)")
        ->check(CLI::Range(1, 65535));
    app.add_option("--spectros", options.spectros, "number of simulated spectrophotometers (default 1)")
        ->check(CLI::Range(0, 64));
    app.add_option("--colorimeters", options.colorimeters, "number of simulated colorimeters (default 0)")
        ->check(CLI::Range(0, 64));
    app.add_option("--calibration-seconds", options.calibrationSeconds,
                   "how long calibrating takes (default 1.5)")
        ->check(CLI::Range(0.0, 60.0));
    app.add_option("--calibration-lifetime", options.calibrationLifetime,
                   "seconds a calibration stays valid, 0 for ever (default 0)")
        ->check(CLI::Range(0.0, 1e9));
    app.add_option("--measure-seconds", options.measureSeconds, "how long a measurement takes (default 0.2)")
        ->check(CLI::Range(0.0, 60.0));
    app.add_option("--noise", options.noise, "standard deviation of reflectance noise (default 0: none)")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--seed", options.seed, "seed of the noise (default 1)");
    app.add_option("--fault", options.fault,
                   "fault armed at start, as SimFault takes it: none, busy, misread, needs-calibration, "
                   "unplug, crash")
        ->check(CLI::IsMember({"none", "busy", "misread", "needs-calibration", "unplug", "crash"}));
    app.add_option("--unplug-seconds", options.unplugSeconds,
                   "how long an unplugged device stays away (default 2)")
        ->check(CLI::Range(0.0, 600.0));
    app.add_option("--data", options.data, "folder of the reference spectra");
    CLI11_PARSE(app, argc, argv);
    if (options.spectros + options.colorimeters == 0) {
        fprintf(stderr, "tnd-sim: nothing to simulate: give --spectros or --colorimeters a count above 0\n");
        return 2;
    }

    TnRuntimeInitialize();
    tn::Result<tn::sim::ColorTables> tables = tn::sim::ColorTables::load(options.data);
    if (!tables) {
        fprintf(stderr, "tnd-sim: cannot read the reference spectra: %s (give their folder with --data)\n",
                tables.error().message.c_str());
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
