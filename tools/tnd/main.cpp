// SPDX-License-Identifier: MIT
// tnd, the command-line client of the device service: lists and watches instruments, measures,
// calibrates, locks and configures them, and reads recordings and coder streams.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <CLI/CLI.hpp>

#include <TenvarDevice/TenvarDevice.h>
#include "Shared/TnCast.h"
#include "tools/tnd/Browse.h"
#include "tools/tnd/Client.h"
#include "tools/tnd/Conditions.h"
#include "tools/tnd/Dump.h"
#include "tools/tnd/Hardware.h"
#include "tools/tnd/Output.h"
#include "tools/tnd/Record.h"
#include "tools/tnd/Serve.h"
#include "tools/tnd/StoreCommands.h"

namespace {

using namespace tnd;

// Runs the tnd command line: turns the arguments into one chosen subcommand, runs it and maps the
// outcome to an exit status. The parser writes the option values into s_options and s_hardware,
// which the run functions read. Subcommands are kept in two maps: offline for those that run
// without a connection made by main, online for those that are handed a connected Client. The
// device commands find their device with findDevice, send through that Client and end with a
// thrown Failure when something goes wrong; main prints its message and returns its code.
constexpr const char* kDescription = R"(tnd - command-line client of the Tenvar device service (tndd)

Talks to the device service on 127.0.0.1:5454 (or --host/--port, or the service advertised on the
network under --service NAME, see `tnd browse`) as the client "tnd".
--device takes a device path, name or display name; it may be left out when one device is attached.
)";

// Closes the help text. The numbers repeat the kExit constants, so a change to one of those has to
// be made here too; 7, for example, is kExitOutOfTolerance.
constexpr const char* kFooter = R"(EXIT STATUS
  0  success
  1  a file or standard input could not be read or written
  2  usage error (also: several devices attached and no --device given)
  3  the device service cannot be reached (nothing listens, or it is at its connection limit)
  4  no such device
  5  timeout: the device or the service did not answer within --timeout seconds
  6  device error: the answer carried a code other than 0 (also: locked by another client)
  7  compare: a patch's difference is above --tolerance
  130  interrupted (SIGINT or SIGTERM) while waiting; a measurement or calibration is cancelled at
       the device; watch and lock end with 0)";

// One set of values for all subcommands: options of different commands write to the same field,
// such as json or duration. This works because exactly one subcommand runs, but a changed default
// here holds for each command that reads the field.
struct Options {
    std::string host = "127.0.0.1";
    std::string service; // instance name of an advertised service
    BrowseOptions browse;
    int port = 5454;
    double timeout = 10.0;
    std::string device;
    bool json = false;
    bool csv = false;
    std::string mode;
    std::string illuminant;
    std::string observer;
    int count = 1;      // measurements
    int watchCount = 0; // events; 0 watches until interrupted
    // Negative while --for is not given; runWatch and runLock hand it to runUntil as it is.
    double duration = -1;
    std::string key, value, command, title, content, file, svg;
    std::vector<std::string> arguments;
    int width = 0, height = 16; // width 0: the terminal's
    bool record = false;
    std::string session;
};

Options s_options;
HardwareOptions s_hardware;

Format outputFormat() {
    return s_options.json ? Format::JSON : s_options.csv ? Format::CSV : Format::Table;
}

// Sends and forgets the answer (it only had to be a success).
using Device = std::shared_ptr<TdDevice>;

// For commands whose answer holds nothing to print. The response belongs to the caller of send, so
// it is released here unread.
void sendChecked(Client& client, const Device& device, TnDeviceCommandRef command) {
    TnRelease(client.send(device, command));
}

// Takes one measurement and returns a set that the caller must release. The set is copied out of
// the response, so the response can be released at once. An answer without a measurement set
// becomes a Failure, so callers need no check for null.
TnMeasurementSetRef measureOnce(Client& client, const Device& device) {
    TnDeviceCommandResponseRef response = client.send(device, TnDeviceCommandGetMeasureCommand());
    TnMeasurementSetRef set = TnDeviceCommandResponseCopyMeasurementSet(response);
    TnRelease(response);
    // The type is checked as well as the pointer, since callers go on to use the object as a
    // measurement set.
    if (!set || TnGetTypeID(set) != TnMeasurementSetGetTypeID()) {
        TnRelease(set);
        throw Failure{kExitDeviceError, "the device " + device->path() +
                                            " answered the measurement without results — its driver sent "
                                            "none; measure again, or restart the driver"};
    }
    return set;
}

// Switches the device to the mode asked for, when it is in another one.
void applyMode(Client& client, const Device& device) {
    if (s_options.mode.empty())
        return;
    const std::vector<std::string> modes = device->modes();
    std::string offered, canonical;
    // Matching ignores case, so "singlereflectance" finds "SingleReflectance" and the device is
    // sent its own spelling. The same pass collects the offered names for the error below.
    for (const std::string& mode : modes) {
        offered += (offered.empty() ? "" : ", ") + mode;
        if (strcasecmp(mode.c_str(), s_options.mode.c_str()) == 0)
            canonical = mode;
    }
    // An empty list says nothing about what the device can do, so only a list with entries can
    // refuse a name. Without one, the text goes to the device as typed.
    if (canonical.empty() && !modes.empty())
        throw Failure{kExitUsage, "the device " + device->path() + " has no mode \"" + s_options.mode +
                                      "\" — it offers " + offered};
    if (canonical.empty())
        canonical = s_options.mode;
    // Nothing is sent when the device already reports this mode. The comparison is exact, which
    // works because canonical has the spelling from the device's own list.
    if (canonical != device->mode())
        sendChecked(client, device, TnDeviceCommandGetSetModeCommand(TnStringWithCString(canonical.c_str())));
}

// Sets the device attribute (illuminant, observer) when it holds another value.
void applyAttribute(Client& client, const Device& device, TnStringRef key, const std::string& value) {
    // An empty value means that the option was not given, so the attribute is left alone; one that
    // already holds the value needs no command.
    if (value.empty() || device->attributeForKey(text(key)).toString() == value)
        return;
    sendChecked(client, device,
                TnDeviceCommandGetSetAttributeCommand(key, TnStringWithCString(value.c_str())));
}

// Prints the devices the binding holds at this moment. An empty list is a success: [] in JSON, a
// sentence otherwise.
int runList(Client& client) {
    const auto devices = client.binding()->devices();
    if (s_options.json) {
        // One document: the whole list as an array.
        std::string out = "[";
        for (size_t i = 0; i < devices.size(); ++i)
            out += (i ? "," : "") + deviceJSON(*devices[i]);
        printf("%s]\n", out.c_str());
        return kExitSuccess;
    }
    if (devices.empty()) {
        printf("no devices attached\n");
        return kExitSuccess;
    }
    std::vector<std::vector<std::string>> rows = {
        {"PATH", "NAME", "MODE", "CALIBRATION", "STATE", "LOCKED BY"}};
    for (const auto& device : devices) {
        // Disconnected is tested first, so a device that is both disconnected and unavailable is
        // not shown as busy.
        const char* state = !device->isConnected()   ? "disconnected"
                            : !device->isAvailable() ? "busy"
                                                     : "ready";
        const std::optional<std::string> holder = lockHolderOf(*device);
        rows.push_back({shown(device->path()), shown(device->name()), shown(device->mode()),
                        calibrationText(device->calibrationStatus()), state, holder ? shown(*holder) : "-"});
    }
    printTable(rows);
    return kExitSuccess;
}

// Watches as JSON Lines or readable lines, each with the time it was seen.
struct Watcher {
    // Borrowed, not owned; it supplies the address for the connection events.
    Client* client;
    int wanted = 0; // events to print; 0 without limit
    int events = 0;

    bool done() const { return wanted > 0 && events >= wanted; }

    // Prints one event, as json or as readable text. The json must be an object with at least one
    // member, because the time is put in front of its members.
    void line(const std::string& json, const std::string& readable) {
        // Several events can arrive before runUntil asks done again: with --count 1 and three
        // devices attached, registration replays three arrivals, and only the first may be
        // printed.
        if (done())
            return;
        ++events;
        const TimeStamp stamp = TimeStamp::now();
        // The + 1 skips the opening brace, which the format has already written:
        // {"event":"arrival"} becomes {"time":"...","event":"arrival"}.
        if (s_options.json)
            printf("{\"time\":\"%s\",%s\n", stamp.iso8601UTC().c_str(), json.c_str() + 1);
        else
            printf("%s  %s\n", stamp.local().c_str(), shown(readable).c_str());
        // Output to a pipe is buffered in blocks, so without the flush a reading program would see
        // events late.
        fflush(stdout);
    }

    // Builds both forms of a device event and leaves the choice to line. Change flags are read for
    // updates only. A departure leaves mode and calibration out of the readable form, while the
    // JSON keeps the whole device.
    void deviceEvent(const TdDevice& device, TnDeviceEventType event) {
        const char* name = event == kTnDeviceEventArrival     ? "arrival"
                           : event == kTnDeviceEventDeparture ? "departure"
                                                              : "update";
        const std::vector<std::string> changes =
            event == kTnDeviceEventUpdate ? changeList(device.changeFlags()) : std::vector<std::string>{};
        std::string json = "{\"event\":" + jsonString(name);
        if (event == kTnDeviceEventUpdate) {
            json += ",\"changes\":[";
            for (size_t i = 0; i < changes.size(); ++i)
                json += (i ? "," : "") + jsonString(changes[i]);
            json += "]";
        }
        json += ",\"device\":" + deviceJSON(device) + "}";
        std::string readable = std::string(name) + " " + device.path() + " (" + device.name() + ")";
        if (event != kTnDeviceEventDeparture)
            readable += " mode " + device.mode() + ", " + calibrationText(device.calibrationStatus());
        if (!changes.empty()) {
            std::string joined;
            for (const std::string& change : changes)
                joined += (joined.empty() ? "" : ",") + change;
            readable += " [changed: " + joined + "]";
        }
        line(json, readable);
    }

    // Reports the loss and the return of the service as events of their own, which count towards
    // --count like those of the devices.
    void connectionChanged(bool connected) {
        const std::string address = client->address();
        if (connected)
            line("{\"event\":\"service-back\",\"service\":" + jsonString(address) + "}",
                 "service back at " + address);
        else
            line("{\"event\":\"service-lost\",\"service\":" + jsonString(address) + "}",
                 "service lost at " + address + " — its devices depart; reconnecting");
    }

    // Static, because the observer is registered as a plain function with a pointer; that pointer
    // is the Watcher from runWatch.
    static void message(void* observer, TnTypeRef object) {
        auto* self = static_cast<Watcher*>(observer);
        // Objects of other types are ignored, as the cast below holds for messages only.
        if (TnGetTypeID(object) != TnDeviceMessageGetTypeID())
            return;
        auto message = as<TnDeviceMessageRef>(object);
        const std::string title = text(TnDeviceMessageGetTitle(message));
        const std::string content = text(TnDeviceMessageGetContent(message));
        self->line("{\"event\":\"message\",\"title\":" + jsonString(title) +
                       ",\"content\":" + jsonString(content) + "}",
                   "message \"" + title + "\": " + content);
    }
};

// Feeds one Watcher from three sources: system messages, connection changes and device events.
// Each of them holds a pointer or reference to the local watcher, so all three have to be
// withdrawn before this function returns.
int runWatch(Client& client) {
    Watcher watcher{&client, s_options.watchCount};
    // The subscription goes out with the first frames after connecting; the service takes frames
    // in order, so messages posted after it are heard, whatever service this is.
    TnDeviceCenterRegisterSystemMessageObserver(client.center(), &watcher, Watcher::message, 0);
    client.setConnectionHook([&watcher](bool connected) { watcher.connectionChanged(connected); });
    // Registration replays an arrival for each device already listed; they count as events.
    auto devices = client.binding()->registerDeviceObserver(
        std::nullopt,
        [&watcher](const auto& device, TnDeviceEventType event) { watcher.deviceEvent(*device, event); });
    client.runUntil([&] { return watcher.done(); }, s_options.duration);
    client.binding()->unregisterObserver(devices); // its closure is never called again
    client.setConnectionHook(nullptr);
    TnDeviceCenterUnregisterSystemMessgeObserver(client.center(), &watcher);
    return kExitSuccess;
}

// Progress of a series on a terminal: "n of N, elapsed" on standard error, cleared at the end.
class Progress {
  public:
    // Draws only for a series of two or more and only on a terminal, so redirected error output
    // holds no control sequences.
    explicit Progress(int total)
        : m_total(total), m_enabled(total > 1 && isatty(STDERR_FILENO)), m_started(now()) {}
    // Also runs when an exception leaves the scope, so the error message that main prints starts
    // on an empty line.
    ~Progress() { clear(); }
    void show(int done) {
        if (!m_enabled)
            return;
        // done counts the finished measurements, so the one under way is done + 1: show(0) of 5
        // reads "measuring 1 of 5". The sequence in front returns to the start and erases the
        // line, so a shorter text leaves no remains of a longer one.
        fprintf(stderr, "\r\033[Kmeasuring %d of %d, %.1f s", done + 1, m_total, now() - m_started);
        fflush(stderr);
        m_drawn = true;
    }
    // Erases the line (before a result or an error is printed); the next show() draws it again.
    void clear() {
        if (m_drawn)
            fprintf(stderr, "\r\033[K");
        m_drawn = false;
    }

  private:
    int m_total;
    bool m_enabled;
    bool m_drawn = false;
    double m_started;
};

// Measures --count times, printing each set as it comes and recording it when asked. Requested
// conditions are computed from the spectrum; once that fails, the device's own settings are
// changed and the rest of the series is printed as the device gives it. An interrupt ends the
// series before the next measurement, and what was recorded until then is still flushed.
int runMeasure(Client& client) {
    const Device device = client.findDevice(s_options.device);
    const std::string path = device->path();
    applyMode(client, device);
    // The conditions asked for are computed here from the spectrum: the device's own settings are
    // shared with every other client and change only with `tnd set`.
    const Conditions conditions{s_options.illuminant, s_options.observer};
    // True while the conditions are to be computed here. Without --ill and --obs it starts false,
    // and the fallback and the note below are skipped.
    bool computed = !conditions.empty();
    bool illuminantNoted = false;
    MeasurementPrinter printer(outputFormat(), path);
    std::unique_ptr<Recorder> recorder;
    if (s_options.record || !s_options.session.empty())
        recorder = std::make_unique<Recorder>(*device, s_options.session, "measure", 0, conditions);
    Progress progress(s_options.count);
    // The wait hook reads this to redraw the progress line while an answer is awaited; the loop
    // advances it together with i.
    int current = 0;
    // Removes the hook on each way out, exceptions included. It is declared after progress and
    // current and therefore destroyed before them, so the hook is gone before the variables it
    // refers to.
    struct HookScope {
        Client& client;
        ~HookScope() { client.setWaitHook(nullptr); }
    } hookScope{client};
    if (s_options.count > 1 && isatty(STDERR_FILENO))
        client.setWaitHook([&progress, &current] { progress.show(current); }); // the elapsed time goes on
    for (int i = 0; i < s_options.count && !interrupted(); current = ++i) {
        // Each measurement's autoreleased objects go with it, however many are taken.
        PoolScope pool;
        progress.show(i);
        TnMeasurementSetRef set = nullptr;
        try {
            set = measureOnce(client, device);
        } catch (...) {
            progress.clear();
            throw;
        }
        if (computed && !applyConditions(set, conditions)) {
            // No spectrum to compute from: the device measures under the conditions itself.
            progress.clear();
            fprintf(
                stderr,
                "tnd: note: %s gives no spectrum from 380 to 730 nm, so its own %s%s%s setting is changed "
                "for this measurement and every later one of every client\n",
                shown(path).c_str(), conditions.illuminant.empty() ? "" : "illuminant",
                !conditions.illuminant.empty() && !conditions.observer.empty() ? " and " : "",
                conditions.observer.empty() ? "" : "observer");
            // Stays false for the rest of the series, so later rounds neither try the computation
            // nor repeat the note and the two attribute commands.
            computed = false;
            // This set was taken under the old settings, so it is dropped and the measurement
            // repeated once the attributes are set.
            TnRelease(set);
            applyAttribute(client, device, kTnDeviceIlluminant, s_options.illuminant);
            applyAttribute(client, device, kTnDeviceObserver, s_options.observer);
            set = measureOnce(client, device);
        }
        // Judges by the first measurement of the set, with the count checked before it is fetched;
        // illuminantNoted keeps the note to one per run.
        if (computed && !conditions.illuminant.empty() && !illuminantNoted &&
            TnMeasurementSetGetCount(set) > 0 &&
            spectrumOf(TnMeasurementSetGetMeasurementAtIndex(set, 0)).quantity !=
                Spectrum::Quantity::Reflectance) {
            progress.clear();
            fprintf(
                stderr,
                "tnd: note: --ill applies to reflectance only; light is measured as it is (--obs applies)\n");
            illuminantNoted = true;
        }
        // Results and progress can share one terminal, so the progress line is erased before the
        // results are printed.
        progress.clear();
        printer.print(set);
        if (recorder)
            recorder->add(*device, set, std::nullopt);
        TnRelease(set);
    }
    progress.clear();
    if (recorder)
        recorder->flush();
    return interrupted() ? kExitInterrupted : kExitSuccess;
}

// Sends the calibration and waits for its answer, with a spinner meanwhile when standard error is
// a terminal. Standard output gets just the final line, so it can be redirected.
int runCalibrate(Client& client) {
    const Device device = client.findDevice(s_options.device);
    const bool terminal = isatty(STDERR_FILENO);
    const double started = now();
    double lastDrawn = 0;
    if (terminal)
        client.setWaitHook([&] {
            static const char kSpinner[] = "|/-\\";
            const double elapsed = now() - started;
            // Limits the drawing to about ten frames a second, however often the hook is called.
            if (elapsed - lastDrawn < 0.1)
                return;
            lastDrawn = elapsed;
            // The tenths of a second pick the character: at 2.3 s, 23 % 4 is 3, the backslash. The
            // 4 leaves out the array's fifth element, the terminating zero.
            fprintf(stderr, "\r%c calibrating %s ... %.1f s ", kSpinner[static_cast<int>(elapsed * 10) % 4],
                    shown(device->path()).c_str(), elapsed);
            fflush(stderr);
        });
    // Erases the spinner before the error goes up to main, whose message would otherwise be
    // written onto the same line.
    try {
        sendChecked(client, device, TnDeviceCommandGetCalibrateCommand());
    } catch (...) {
        if (terminal)
            fprintf(stderr, "\r\033[K");
        throw;
    }
    if (terminal)
        fprintf(stderr, "\r\033[K");
    printf("calibrated %s in %.1f s\n", shown(device->path()).c_str(), now() - started);
    return kExitSuccess;
}

// Watches the locked device: the lock is lost when the device departs (the service restarted or the
// connection dropped, and a lock ends with its connection) or an update shows it held by nobody.
struct LockWatch {
    std::string path;
    bool departed = false;
    bool held = false; // seen held: a status sent before the lock took effect is no release
    bool released = false;

    // A release needs a holder seen before it: nobody, then a holder, then nobody sets released at
    // the third event, not at the first. Arrivals can set held but not released. Events of other
    // devices are ignored by path.
    void deviceEvent(const TdDevice& device, TnDeviceEventType event) {
        if (device.path() != path)
            return;
        if (event == kTnDeviceEventDeparture)
            departed = true;
        else if (lockHolderOf(device))
            held = true;
        else if (event == kTnDeviceEventUpdate && held)
            released = true;
    }
};

// Takes the lock, holds it while events are processed and gives it back. When the lock is lost
// meanwhile, the command ends with a Failure and sends no unlock; when the time of --for is over
// or the user interrupts, it unlocks and ends with success.
int runLock(Client& client) {
    const Device device = client.findDevice(s_options.device);
    sendChecked(client, device, TnDeviceCommandGetLockCommand());
    const std::string path = device->path();
    // Lives in this function while the observer refers to it, which is why the observer is
    // unregistered before the flags are judged and any Failure is thrown.
    LockWatch watch{path};
    auto observer = client.binding()->registerDeviceObserver(
        std::nullopt,
        [&watch](const auto& listed, TnDeviceEventType event) { watch.deviceEvent(*listed, event); });
    // The service drops a lock when its holder disconnects, so the lock lasts as long as this program.
    printf("locked %s — the lock is held until tnd ends (Ctrl-C)\n", shown(path).c_str());
    // Lets a script that reads the output through a pipe know at once that the lock is held.
    fflush(stdout);
    client.runUntil([&] { return watch.departed || watch.released; }, s_options.duration);
    client.binding()->unregisterObserver(observer); // its closure is never called again
    // Checked before released, so when both flags are set the exit status tells of the lost
    // service.
    if (watch.departed)
        throw Failure{kExitUnreachable, "lost the lock on " + path +
                                            ": the device service restarted or the connection dropped — "
                                            "run tnd lock again once the device is back"};
    if (watch.released)
        throw Failure{kExitDeviceError,
                      "lost the lock on " + path + ": the device service released it — run tnd lock again"};
    // Ctrl-C is the normal way to end the wait, so its mark is removed before the unlock is sent
    // and its answer awaited.
    clearInterrupted();
    sendChecked(client, device, TnDeviceCommandGetUnlockCommand());
    printf("unlocked %s\n", shown(path).c_str());
    return kExitSuccess;
}

// Sends the unlock on its own, without a lock taken in the same run.
int runUnlock(Client& client) {
    const Device device = client.findDevice(s_options.device);
    sendChecked(client, device, TnDeviceCommandGetUnlockCommand());
    printf("unlocked %s\n", shown(device->path()).c_str());
    return kExitSuccess;
}

int runSetMode(Client& client) {
    const Device device = client.findDevice(s_options.device);
    applyMode(client, device);
    printf("%s: mode %s\n", shown(device->path()).c_str(), s_options.mode.c_str());
    return kExitSuccess;
}

// Unlike applyAttribute, this sends the value whatever the device holds now; key and value go out
// as typed.
int runSet(Client& client) {
    const Device device = client.findDevice(s_options.device);
    sendChecked(client, device,
                TnDeviceCommandGetSetAttributeCommand(TnStringWithCString(s_options.key.c_str()),
                                                      TnStringWithCString(s_options.value.c_str())));
    printf("%s: %s = %s\n", shown(device->path()).c_str(), s_options.key.c_str(), s_options.value.c_str());
    return kExitSuccess;
}

// Builds a command from a name and key=value words, then prints the answer's message and, when the
// answer carries one, its measurement set. The names are not checked here, so what they mean is up
// to the device.
int runSend(Client& client) {
    const Device device = client.findDevice(s_options.device);
    TnDeviceCommandRef command = TnDeviceCommandWithName(TnStringWithCString(s_options.command.c_str()));
    for (const std::string& argument : s_options.arguments) {
        // Splits at the first equals sign: a=b=c gives the key a and the value b=c, and a= gives
        // an empty value. A word without a sign or without a key is refused before anything is
        // sent.
        const size_t equals = argument.find('=');
        if (equals == std::string::npos || equals == 0)
            throw Failure{kExitUsage,
                          "argument \"" + argument + "\" is not key=value — write it as key=value"};
        TnDeviceCommandSetArgument(command, TnStringWithCString(argument.substr(0, equals).c_str()),
                                   TnStringWithCString(argument.substr(equals + 1).c_str()));
    }
    TnDeviceCommandResponseRef response = client.send(device, command);
    const std::string message = text(TnDeviceCommandResponseGetMessage(response));
    TnMeasurementSetRef set = TnDeviceCommandResponseCopyMeasurementSet(response);
    if (s_options.json)
        printf("{\"code\":%d,\"message\":%s}\n", static_cast<int>(TnDeviceCommandResponseGetCode(response)),
               jsonString(message).c_str());
    else
        printf("%s: %s%s%s\n", shown(device->path()).c_str(), s_options.command.c_str(),
               message.empty() ? " done" : ": ", shown(message).c_str());
    // With --json the measurements follow the code and message on lines of their own.
    if (set && TnGetTypeID(set) == TnMeasurementSetGetTypeID())
        MeasurementPrinter(outputFormat(), device->path()).print(set);
    TnRelease(set);
    TnRelease(response);
    return kExitSuccess;
}

// Posting returns no answer to check, so the state of the connection after settle is the only sign
// of trouble: when it is gone, the message may be lost and the command fails.
int runMessage(Client& client) {
    TnDeviceCenterPostSimpleMessage(client.center(), TnStringWithCString(s_options.title.c_str()),
                                    TnStringWithCString(s_options.content.c_str()));
    // The frame is written at once; what the service sends meanwhile is read before closing, so the
    // connection ends cleanly behind it.
    client.settle();
    if (!client.binding()->isConnected())
        throw Failure{kExitUnreachable,
                      "lost the connection to the device service at " + client.address() +
                          " while posting the message — it may not have arrived; try again"};
    return kExitSuccess;
}

// Measures once and draws the first spectrum found in the set; measurements without one are passed
// over. The set is released before the drawing, so a Spectrum must not point into it.
int runSpectrum(Client& client) {
    const Device device = client.findDevice(s_options.device);
    applyMode(client, device);
    TnMeasurementSetRef set = measureOnce(client, device);
    Spectrum spectrum;
    for (TnUInteger i = 0; i < TnMeasurementSetGetCount(set) && spectrum.values.empty(); ++i)
        spectrum = spectrumOf(TnMeasurementSetGetMeasurementAtIndex(set, i));
    TnRelease(set);
    if (spectrum.values.empty())
        throw Failure{kExitDeviceError, "the measurement of " + device->path() +
                                            " holds no spectrum — choose a spectral instrument or mode"};
    if (!s_options.svg.empty()) {
        // ofstream gives no reason for a failure itself, so errno is cleared before the opening
        // and saved right after it. When it is still 0, the message leaves the reason out.
        errno = 0;
        std::ofstream out(s_options.svg);
        const int openError = errno;
        if (!out.is_open())
            throw Failure{kExitFailure, "cannot write " + s_options.svg +
                                            (openError ? ": " + std::string(strerror(openError)) : "") +
                                            " — give a path in a folder you can write"};
        const std::string name = device->name();
        out << spectrumSVG(spectrum, name.empty() ? device->path() : name);
        // A small picture can stay in the stream's buffer until here, so a full disk may show up
        // at the flush and not at the output above.
        if (!out.flush())
            throw Failure{kExitFailure, "cannot write " + s_options.svg + " — is the disk full?"};
    } else {
        printf("%s", spectrumPlot(spectrum, s_options.width, s_options.height).c_str());
    }
    return kExitSuccess;
}

// The whole file; a folder or a read error is a Failure (fopen opens folders, and fread then fails).
std::vector<uint8_t> readAll(FILE* file, const std::string& name) {
    struct stat status {};
    if (fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode))
        throw Failure{kExitFailure, name + " is a folder — give a file in it"};
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    size_t n;
    // fread returns 0 at the end of the file and on an error alike; ferror below tells them apart,
    // so a partly read file is not taken for a whole one.
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    if (ferror(file))
        throw Failure{kExitFailure, "cannot read " + name + ": " + strerror(errno) + " — check the file"};
    return bytes;
}

// Reads the whole recording, cuts it into frames and prints them. closer closes the file on each
// way out, also when readAll throws.
int runDump() {
    FILE* file = fopen(s_options.file.c_str(), "rbe");
    if (!file)
        throw Failure{kExitFailure,
                      "cannot read " + s_options.file + ": " + strerror(errno) + " — check the path"};
    std::unique_ptr<FILE, int (*)(FILE*)> closer(file, fclose);
    const std::vector<uint8_t> bytes = readAll(file, s_options.file);
    printFrames(cutFrames(bytes), s_options.json);
    return kExitSuccess;
}

// Reads a coder stream and writes it as JSON. Nothing is printed until the whole stream has been
// decoded and encoded again, so a failure leaves standard output empty.
int runDecode() {
    FILE* file =
        s_options.file.empty() || s_options.file == "-" ? stdin : fopen(s_options.file.c_str(), "rbe");
    if (!file)
        throw Failure{kExitFailure,
                      "cannot read " + s_options.file + ": " + strerror(errno) + " — check the path"};
    // Standard input is left open, as this function did not open it; a file opened here is closed.
    std::unique_ptr<FILE, int (*)(FILE*)> closer(file, [](FILE* f) { return f == stdin ? 0 : fclose(f); });
    const std::vector<uint8_t> bytes = readAll(file, file == stdin ? "standard input" : s_options.file);
    TnDataRef data = TnDataWithBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The stream comes from outside, like every stream a peer sends: it may not make this program open
    // the files it names.
    TnTypeRef object = TnCoderCanDecodeData(data) ? TnCoderCopyDecodedObjectFromForeignData(data) : nullptr;
    if (!object)
        throw Failure{kExitFailure,
                      "the input is no coder stream this library reads — give it a .tnd stream"};
    TnDataRef json = TnCoderCopyEncodedDataWithRootObjectAndType(object, kTnCoderFormatJSON);
    TnRelease(object);
    if (!json || TnDataGetLength(json) == 0) {
        TnRelease(json);
        throw Failure{kExitFailure,
                      "the decoded object cannot be written as JSON — `tnd dump` describes frames instead"};
    }
    // Written by its length, since the data need not end with a zero byte.
    fwrite(TnDataGetBytes(json), 1, TnDataGetLength(json), stdout);
    printf("\n");
    TnRelease(json);
    return kExitSuccess;
}

// A usage error as one line that says what to do: CLI11's own texts name the option; an unknown
// word where a subcommand belongs is named as such.
std::string usageMessage(CLI::App& app, int argc, char** argv, const CLI::ParseError& error) {
    std::vector<CLI::App*> chosen = app.get_subcommands();
    const std::string help =
        chosen.empty() ? "`tnd --help`" : "`tnd " + chosen.front()->get_name() + " --help`";
    if (chosen.empty()) {
        // The first word that is neither an option nor an option's value is where a subcommand belongs.
        for (int i = 1; i < argc; ++i) {
            const std::string word = argv[i];
            if (word.rfind('-', 0) == 0) {
                // For tnd --port 5454 lst, --port takes a value, so 5454 is skipped and lst is
                // named as the unknown word. A flag takes no value and --port=5454 already holds
                // its own, so neither skips the word after it.
                const CLI::Option* option = app.get_option_no_throw(word.substr(0, word.find('=')));
                if (option && option->get_type_size() != 0 && word.find('=') == std::string::npos)
                    ++i; // its value
                continue;
            }
            return "\"" + shown(word) + "\" is not a tnd command — `tnd --help` lists them";
        }
        // Reached when each word was an option or the value of one, so what is missing is the
        // subcommand itself.
        if (dynamic_cast<const CLI::RequiredError*>(&error))
            return "a subcommand is required — `tnd --help` lists them";
    }
    std::string what = error.what();
    // Keeps the message to one line: line breaks inside the parser's text become spaces, and
    // spaces at the end are dropped.
    std::replace(what.begin(), what.end(), '\n', ' ');
    while (!what.empty() && what.back() == ' ')
        what.pop_back();
    return shown(what) + " — see " + help;
}

// A count of things to do: at least one.
CLI::Validator atLeastOne() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            char* end = nullptr;
            errno = 0;
            const long long n = strtoll(value.c_str(), &end, 10);
            // The test of *end catches trailing characters, as in 5x, and ERANGE a number too
            // large for long long. The upper limit keeps the value within the int that receives
            // it.
            if (value.empty() || *end != '\0' || errno == ERANGE || n < 1 || n > 1000000000)
                return "must be a whole number from 1 to 1000000000, not \"" + value + "\"";
            return {};
        },
        "N>=1");
}

// What the parser cannot check: arguments that are present but say nothing.
void checkArguments(CLI::App& app) {
    for (CLI::App* chosen : app.get_subcommands()) {
        // required() only asks that the title is there, so tnd message "" passes the parser and is
        // stopped here.
        if (chosen->get_name() == "message" && s_options.title.empty())
            throw Failure{kExitUsage, "the message needs a title that is not empty — e.g. tnd message "
                                      "\"Lamp\" \"replace the lamp\""};
    }
}

void addDeviceOption(CLI::App* command) {
    command->add_option("--device,-d", s_options.device, "device path, name or display name");
}

void addFormatOptions(CLI::App* command) {
    auto* json =
        command->add_flag("--json", s_options.json, "one JSON object per measurement and line (JSON Lines)");
    command->add_flag("--csv", s_options.csv, "CSV with a header line")->excludes(json);
}

} // namespace

// Parsing comes before the runtime is initialized, so help, version and usage errors end without
// it and without a connection. A new command has to be added to the parser and to one of the two
// maps.
int main(int argc, char** argv) {
    // tnd is the device service's own client: it never offers to install the service.
    setenv("TnInstallPrompt", "0", 1);
    // Browsing goes through Avahi's DNS-SD compatibility library by design: no warning about it.
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    CLI::App app{kDescription, "tnd"};
    app.footer(kFooter);
    // Without a subcommand parsing fails, and a second one is not accepted. The front() below and
    // the fields shared in s_options rely on this.
    app.require_subcommand(1);
    // Global options may also follow the subcommand (tnd list --port 5455).
    app.fallthrough();
    app.set_version_flag("--version", std::string("tnd ") + TN_VERSION_STRING);
    // Global options given twice (before and after the subcommand): the last one holds.
    constexpr auto kLastHolds = CLI::MultiOptionPolicy::TakeLast;
    app.add_option("--host", s_options.host, "address of the device service (default 127.0.0.1)")
        ->multi_option_policy(kLastHolds);
    app.add_option("--port,-p", s_options.port, "TCP port of the device service (default 5454)")
        ->check(CLI::Range(1, 65535))
        ->multi_option_policy(kLastHolds);
    app.add_option("--timeout,-t", s_options.timeout,
                   "seconds to wait for the service and for each answer (default 10; 0 waits without limit)")
        ->check(CLI::NonNegativeNumber)
        ->multi_option_policy(kLastHolds);

    auto* serviceOption =
        app.add_option("--service", s_options.service,
                       "reach the device service advertised under this name (see `tnd browse`)");
    // An advertised service brings its own address, so giving --host as well is a usage error.
    serviceOption->excludes(app.get_option("--host"));

    addDatabaseOption(app);

    std::map<CLI::App*, std::function<int(Client&)>> online;
    std::map<CLI::App*, std::function<int()>> offline;

    auto* list = app.add_subcommand("list", "list the devices with their state and lock holder");
    list->add_flag("--json", s_options.json, "the devices as one JSON array");
    online[list] = runList;

    auto* watch =
        app.add_subcommand("watch", "print arrivals, updates, departures and messages as they happen");
    watch->add_flag("--json", s_options.json,
                    "one JSON object per event and line (JSON Lines), with its time");
    watch->add_option("--count,-n", s_options.watchCount, "stop after N events (default: until interrupted)")
        ->check(CLI::NonNegativeNumber);
    watch->add_option("--for", s_options.duration, "stop after this many seconds");
    online[watch] = runWatch;

    auto* measure = app.add_subcommand("measure", "measure and print the results");
    addDeviceOption(measure);
    measure->add_option("--mode,-m", s_options.mode, "switch to this measurement mode first");
    measure
        ->add_option("--ill", s_options.illuminant,
                     "illuminant of the colorimetric values, computed from the spectrum (tnd set changes the "
                     "device's)")
        ->check(CLI::IsMember({"D65", "D50"}));
    measure
        ->add_option("--obs", s_options.observer, "standard observer in degrees, computed from the spectrum")
        ->check(CLI::IsMember({"2", "10"}));
    measure->add_option("--count,-n", s_options.count, "number of measurements (default 1)")
        ->check(atLeastOne());
    measure->add_flag("--record", s_options.record, "keep the measurements in the store (see tnd history)");
    measure->add_option("--session", s_options.session,
                        "record into this session (made when missing; implies --record)");
    addFormatOptions(measure);
    online[measure] = runMeasure;

    auto* calibrate = app.add_subcommand("calibrate", "calibrate the device (progress shown on a terminal)");
    addDeviceOption(calibrate);
    online[calibrate] = runCalibrate;

    auto* lock =
        app.add_subcommand("lock", "lock the device for this client and hold the lock until interrupted");
    addDeviceOption(lock);
    lock->add_option("--for", s_options.duration, "release the lock after this many seconds");
    online[lock] = runLock;

    auto* unlock = app.add_subcommand("unlock", "release the device's lock");
    addDeviceOption(unlock);
    online[unlock] = runUnlock;

    auto* setMode = app.add_subcommand("set-mode", "switch the measurement mode");
    addDeviceOption(setMode);
    setMode->add_option("mode", s_options.mode, "mode, e.g. SingleReflectance")->required();
    online[setMode] = runSetMode;

    auto* set = app.add_subcommand("set", "set a device attribute");
    addDeviceOption(set);
    set->add_option("key", s_options.key, "attribute key")->required();
    set->add_option("value", s_options.value, "value (sent as text)")->required();
    online[set] = runSet;

    auto* send = app.add_subcommand("send", "send an instrument-specific command");
    addDeviceOption(send);
    send->add_option("command", s_options.command, "command name")->required();
    send->add_option("arguments", s_options.arguments, "arguments as key=value");
    addFormatOptions(send);
    online[send] = runSend;

    auto* message = app.add_subcommand("message", "post a system message to every client");
    message->add_option("title", s_options.title, "title")->required();
    message->add_option("content", s_options.content, "text");
    online[message] = runMessage;

    auto* spectrum = app.add_subcommand("spectrum", "measure and plot the spectrum");
    addDeviceOption(spectrum);
    spectrum->add_option("--mode,-m", s_options.mode, "switch to this measurement mode first");
    spectrum->add_option("--svg", s_options.svg, "write an SVG picture to FILE instead");
    // The range starts at 16, so the field's 0 is left to mean that the option was not given.
    spectrum->add_option("--width", s_options.width, "plot width in characters (default: the terminal's)")
        ->check(CLI::Range(16, 400));
    spectrum->add_option("--height", s_options.height, "plot height in lines")->check(CLI::Range(4, 200));
    online[spectrum] = runSpectrum;

    auto* dump = app.add_subcommand("dump", "decode a recording of received bytes (.tndb) into frames");
    dump->add_option("file", s_options.file, "recording")->required();
    dump->add_flag("--json", s_options.json, "one JSON object per frame");
    offline[dump] = runDump;

    auto* decode = app.add_subcommand("decode", "decode a coder stream (standard input or FILE) to JSON");
    decode->add_option("file", s_options.file, "stream file (default standard input)");
    offline[decode] = runDecode;
    addStoreCommands(app, offline);
    addChartCommand(app, online);
    // Host and port are passed by reference: at this point they still hold their defaults, and
    // parsing fills them later.
    addServeCommand(app, offline, s_options.host, s_options.port);

    auto* hardware = app.add_subcommand(
        "hardware", "list the USB and HID instruments and displays attached to this machine");
    hardware->add_flag("--json", s_hardware.json, "one JSON object per device (and event) and line");
    hardware->add_flag("--watch", s_hardware.watch, "go on to print arrivals and removals until interrupted");
    hardware->add_option("--usb", s_hardware.usb,
                         "match USB devices VID[:PID] (hexadecimal; default: every USB device)");
    hardware->add_option("--hid", s_hardware.hid, "match HID devices VID[:PID] (hexadecimal)");
    hardware->add_option("--for", s_hardware.duration, "--watch: stop after this many seconds");
    offline[hardware] = [] { return runHardware(s_hardware); };

    auto* browse =
        app.add_subcommand("browse", "list the device services advertised on the network (DNS-SD)");
    browse->add_flag("--json", s_options.browse.json, "one JSON object per service (or event) and line");
    browse->add_flag("--watch,-w", s_options.browse.watch, "print services as they arrive and leave");
    browse->add_option("--for", s_options.browse.duration, "with --watch: stop after this many seconds");
    offline[browse] = [] {
        // A timeout of 0 means no limit for the Client, but becomes 10 seconds for browsing.
        s_options.browse.timeout = s_options.timeout <= 0 ? 10 : s_options.timeout;
        return runBrowse(s_options.browse);
    };

    // Requests for help and version arrive as exceptions too. Their types derive from ParseError,
    // so they have to be caught before it, or tnd --help would end as a usage error.
    try {
        app.parse(argc, argv);
        checkArguments(app);
    } catch (const CLI::CallForHelp& error) {
        return app.exit(error);
    } catch (const CLI::CallForAllHelp& error) {
        return app.exit(error);
    } catch (const CLI::CallForVersion& error) {
        return app.exit(error);
    } catch (const CLI::ParseError& error) {
        fprintf(stderr, "tnd: %s\n", usageMessage(app, argc, argv, error).c_str());
        return kExitUsage;
    } catch (const Failure& failure) {
        fprintf(stderr, "tnd: %s\n", shown(failure.message).c_str());
        return failure.code;
    }

    TnRuntimeInitialize();
    installInterruptHandlers();
    // Opened outside the try block, so it outlives the Client created inside.
    PoolScope pool;
    int code = kExitSuccess;
    try {
        CLI::App* chosen = app.get_subcommands().front();
        // Looked up first, so that for these commands main neither searches for a service nor
        // connects.
        if (auto it = offline.find(chosen); it != offline.end()) {
            code = it->second();
        } else {
            if (!s_options.service.empty()) {
                // The advertised address and port replace those in s_options before the Client is
                // made. With --timeout 0 the search still gets a limit of 30 seconds, so a name
                // that nobody advertises is not awaited forever.
                const ServiceAddress found =
                    findService(s_options.service, s_options.timeout <= 0 ? 30 : s_options.timeout);
                s_options.host = found.address;
                s_options.port = found.port;
            }
            // The option's 0 for no limit is handed on as -1; positive values pass unchanged.
            Client client(s_options.host, s_options.port, s_options.timeout <= 0 ? -1 : s_options.timeout);
            client.connect();
            // For a command found in neither map, operator[] adds an empty function, and calling
            // that throws std::bad_function_call, which the handler below does not catch. So each
            // subcommand needs its entry in online or offline.
            code = online[chosen](client);
        }
    } catch (const Failure& failure) {
        fprintf(stderr, "tnd: %s\n", shown(failure.message).c_str());
        code = failure.code;
    }
    fflush(stdout);
    return code;
}
