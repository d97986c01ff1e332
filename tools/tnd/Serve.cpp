// SPDX-License-Identifier: MIT
// `tnd serve`: the HTTP server of the page, its state shared with the device center, and the commands
// the page sends.
//
// Threads. The main thread owns the device center and runs the main run loop, as every client of the
// binding layer does: device events update the board there, and the page's commands are handed to it
// with TdRunLoop::after. The HTTP server runs on a thread of its own with a pool of workers that
// read the board under its lock and open the measurement store per request (a store is used by one
// thread).
#include "tools/tnd/Serve.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <httplib.h>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/store/Cgats.h"
#include "tools/store/Compare.h"
#include "tools/tnd/Client.h"
#include "tools/tnd/Conditions.h"
#include "tools/tnd/Output.h"
#include "tools/tnd/Record.h"
#include "tools/tnd/ServeAccess.h"
#include "tools/tnd/ServeAssets.h"
#include "tools/tnd/StoreCommands.h"

namespace tnd {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Bounds of what one client can make the server hold or do.
constexpr size_t kMaximumBodyBytes = 16 * 1024;
constexpr int kMaximumEventStreams = 8; // each holds a worker while open
// Sixteen workers: with all eight event streams open, eight are still free for ordinary requests.
// A posted command also holds its worker until the device answers.
constexpr size_t kWorkers = kMaximumEventStreams + 8;
// Applies when the request names no limit, to the CSV export as well as to the history, since both
// go through filtered().
constexpr size_t kDefaultHistoryLimit = 500;
// A larger limit is refused with 400, not cut down to this.
constexpr size_t kMaximumHistoryLimit = 10000;
// A device command's own timeout; the library answers -1024 after it.
constexpr double kCommandSeconds = 60.0;
// Event streams send a comment this often: a write is the only way to notice a page that went away,
// so this is how long a closed page may keep its worker and its place among the live pages.
constexpr auto kKeepAlive = 2s;

// Filled in when the command line is parsed, then read by runServe() and Devices::record().
struct ServeOptions {
    int port = 0; // 0: any free port
    std::string sessionPrefix = "tnd serve";
};
// Of static storage because addServeCommand() binds the options to these fields, and they are
// written only at the parse, after that function has returned.
ServeOptions s_serve;

std::string dumped(const json& value) {
    // The replace handler matters: by default dump() throws on a string that is not valid UTF-8,
    // and names and error texts here come from devices and the store. Bad bytes become the
    // replacement character instead.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// What the page shows, shared by the main thread (writer) and the HTTP workers (readers).
class Board {
  public:
    // The result and its drawing are stored and copied as one value under the lock, so a reader
    // never gets the numbers of one measurement with the curve of another.
    struct Last {
        json result;
        std::string svg; // empty without a spectrum
    };

    void setService(bool connected, const std::string& address) {
        {
            std::lock_guard lock(m_lock);
            m_connected = connected;
            m_address = address;
        }
        // Called after the inner block has released the lock: changed() takes the same mutex,
        // which is not recursive, so calling it inside the block would deadlock. The other setters
        // that announce a change are built the same way.
        changed();
    }
    void setDevices(std::vector<std::pair<std::string, std::string>> devices) {
        {
            std::lock_guard lock(m_lock);
            m_devices = std::move(devices);
        }
        changed();
    }
    // False when the device already runs a command from the page.
    bool startJob(const std::string& path, const std::string& action) {
        {
            std::lock_guard lock(m_lock);
            // Creates a null entry for a path seen for the first time. This runs on an HTTP
            // worker, and the check and the change to "running" share one lock, so of two
            // simultaneous requests for a device only one gets true.
            auto& job = m_jobs[path];
            // The object test comes first because value() throws on the null of a new entry.
            if (job.is_object() && job.value("state", "") == "running")
                return false;
            job = {{"action", action}, {"state", "running"}, {"message", ""}};
        }
        changed();
        return true;
    }
    // Keeps the job's action, so the page can tell which command ended. Until this is called
    // startJob() refuses the device, so a new way out of Devices::run() or answered() must call it
    // too.
    void endJob(const std::string& path, bool ok, const std::string& message) {
        {
            std::lock_guard lock(m_lock);
            auto& job = m_jobs[path];
            job["state"] = ok ? "done" : "failed";
            job["message"] = message;
        }
        changed();
    }
    // Announces nothing by itself: the version stays as it is, and the endJob() that follows a
    // measurement wakes the pages. By then the result is already here to be fetched.
    void setLast(const std::string& path, Last last) {
        std::lock_guard lock(m_lock);
        // One counter for all devices, starting at 1, so two measurements with equal values still
        // differ in their result.
        last.result["sequence"] = ++m_sequence;
        m_last[path] = std::move(last);
    }
    // Returns a copy, which a worker can go on using after the lock is released while the main
    // thread stores the next measurement.
    std::optional<Last> last(const std::string& path) const {
        std::lock_guard lock(m_lock);
        auto it = m_last.find(path);
        return it == m_last.end() ? std::nullopt : std::optional<Last>(it->second);
    }
    bool hasDevice(const std::string& path) const {
        std::lock_guard lock(m_lock);
        for (const auto& device : m_devices)
            if (device.first == path)
                return true;
        return false;
    }

    // The whole state as one JSON text, and its version.
    std::pair<uint64_t, std::string> snapshot() const {
        // Version and text are read under one lock, so the text holds at least every change
        // counted in the version.
        std::lock_guard lock(m_lock);
        return {m_version, snapshotLocked()};
    }
    // Waits until the version differs from seen, the time passes or the server stops.
    std::pair<uint64_t, std::string> waitForChange(uint64_t seen, std::chrono::seconds time) const {
        std::unique_lock lock(m_lock);
        // The wait gives up the lock while sleeping and tests the condition again at each wake. A
        // caller that passes 0 returns at once, because versions start at 1; that is how a new
        // stream gets its first state.
        m_changed.wait_for(lock, time, [&] { return m_version != seen || m_stopping; });
        // The text is built only for a new version. With seen 5 and version still 5 when the time
        // is up, the answer is 5 and an empty string, and the caller must compare the versions to
        // tell the cases apart.
        return {m_version, m_version != seen ? snapshotLocked() : std::string()};
    }
    // Ends both kinds of waiting by workers: event streams wake from waitForChange(), and
    // onMainThread() sees the flag at its next poll. The flag is set under the lock so that a
    // waiter about to sleep cannot miss it.
    void stop() {
        {
            std::lock_guard lock(m_lock);
            m_stopping = true;
        }
        m_changed.notify_all();
    }
    bool stopping() const {
        std::lock_guard lock(m_lock);
        return m_stopping;
    }

  private:
    // Must be called without the lock. The state is changed before the version is raised, in two
    // separate locked steps: a reader in between may send the new state twice, but no change is
    // missed.
    void changed() {
        {
            std::lock_guard lock(m_lock);
            ++m_version;
        }
        m_changed.notify_all();
    }
    // The caller holds m_lock. The event stream puts this text on a single data line, so it must
    // contain no raw line break; dumped() writes compact JSON, where a line break inside a string
    // is escaped.
    std::string snapshotLocked() const {
        std::string devices;
        // Each device's second member is JSON text already, so the texts are joined with commas;
        // dumping them again would turn the objects into quoted strings.
        for (const auto& device : m_devices)
            devices += (devices.empty() ? "" : ",") + device.second;
        return "{\"service\":{\"connected\":" + std::string(m_connected ? "true" : "false") +
               ",\"address\":" + dumped(m_address) + "},\"devices\":[" + devices +
               "],\"jobs\":" + dumped(m_jobs) + "}";
    }

    // Mutable so that the const readers can lock it. It guards all the members below.
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    // Starts at 1 so that 0 can mean that nothing has been seen yet.
    uint64_t m_version = 1;
    bool m_stopping = false;
    bool m_connected = false;
    std::string m_address;
    std::vector<std::pair<std::string, std::string>> m_devices; // path, tnd list --json object
    json m_jobs = json::object();                               // path: action, state, message
    std::map<std::string, Last> m_last;
    uint64_t m_sequence = 0;
};

// An HTTP status with its JSON body. It lets the main thread decide the answer to a command while
// the worker that owns the response sends it.
struct Outcome {
    int status = 200;
    json body;
};

// The error shape shared by the JSON answers: ok is false and error holds a sentence for the
// reader.
Outcome failure(int status, const std::string& message) {
    return {status, {{"ok", false}, {"error", message}}};
}

// The main thread's side: the device center, its observers and the recorders of measurements.
class Devices {
  public:
    Devices(Board& board, std::string host, int port)
        : m_board(board), m_address(host + ":" + std::to_string(port)) {
        // May leave m_center null; start() reports that as false, and it must have succeeded
        // before run() is used.
        m_center = TdDeviceCenter::deviceCenterAt(host, port);
    }
    ~Devices() {
        // The observer's callback captures this object, so it is removed before the members it
        // uses are destroyed. There is no observer when start() failed or was never called.
        if (m_center && m_observer)
            m_center->unregisterNow(m_observer);
    }
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    bool start() {
        if (!m_center)
            return false;
        m_center->setSourceName("tnd serve");
        m_center->setConnectionHandler([this](bool connected) {
            // On a lost connection refresh() finds the center disconnected and empties the list,
            // so the page does not go on offering devices it cannot reach.
            m_board.setService(connected, m_address);
            refresh({});
        });
        // Puts the present state on the board at once instead of waiting for the handler's next
        // call.
        m_board.setService(m_center->isConnected(), m_address);
        // Registration replays an arrival for each device already listed.
        m_observer = m_center->registerDeviceObserver(
            std::nullopt, [this](const auto& device, TnDeviceEventType event) {
                // Only a departure passes a path to leave out. For other events the path is empty
                // and the list is taken as the center gives it.
                refresh(event == kTnDeviceEventDeparture ? device->path() : std::string());
            });
        return true;
    }

    // Main thread. Sends the page's command and calls finish once with what the page is told.
    void run(const std::string& action, const std::string& path, const std::string& mode,
             std::function<void(Outcome)> finish) {
        PoolScope pool;
        // Looked up again although onMainThread() checked the board: the device may have left
        // between that check on the worker and this turn of the run loop.
        auto device = m_center->deviceWithPath(path);
        if (!device) {
            // Here and below the job is ended before finish is called, so once the page has its
            // answer the device is free for another command.
            m_board.endJob(path, false, "the device is gone");
            return finish(failure(404, "no device " + path + " is listed any more"));
        }
        std::shared_ptr<TdCommand> command;
        if (action == "calibrate") {
            command = TdCommand::commandForCalibrating();
        } else if (action == "measure") {
            command = TdCommand::commandForMeasuring();
        } else {
            // The name comes from the page, so it is sent only if it exactly matches one the
            // device lists. This branch takes any action other than calibrate and measure; the
            // routes register only "mode" besides those.
            const auto modes = device->modes();
            if (std::find(modes.begin(), modes.end(), mode) == modes.end()) {
                m_board.endJob(path, false, "no such mode");
                return finish(failure(400, "the device has no mode \"" + mode + "\""));
            }
            command = TdCommand::commandForSettingMode(mode);
        }
        // The callback runs later, so it holds its own copies of the texts and a shared reference
        // that keeps the device alive until the answer. It also captures this object, which must
        // therefore outlive the command.
        device->sendCommand(
            command,
            [this, device, action, path, finish](const std::shared_ptr<TdCommandResponse>& response) {
                finish(answered(*device, action, path, response));
            },
            kCommandSeconds);
    }

  private:
    // Lists the devices again; a departing one is left out though it may still be listed.
    void refresh(const std::string& departing) {
        PoolScope pool;
        std::vector<std::pair<std::string, std::string>> listed;
        // Without a connection the list stays empty, and that empty list still replaces the old
        // one on the board.
        if (m_center->isConnected())
            for (const auto& device : m_center->devices())
                if (device->path() != departing)
                    listed.emplace_back(device->path(), deviceJSON(*device));
        m_board.setDevices(std::move(listed));
    }

    // Turns the device's answer into the page's. An error is handled first, then the commands
    // without a result, then the measurement; each of these ends the job.
    Outcome answered(TdDevice& device, const std::string& action, const std::string& path,
                     const std::shared_ptr<TdCommandResponse>& response) {
        PoolScope pool;
        if (auto error = response->error()) {
            std::string message = error->localizedDescription();
            // Falls back to the number, so the page never shows an empty error: code -3 without a
            // description reads "the device answered with code -3".
            if (message.empty())
                message = "the device answered with code " + std::to_string(error->code);
            m_board.endJob(path, false, message);
            // The server stands between page and device, so failures get gateway statuses: 504 for
            // the timeout code -1024, 502 for any other. The code itself is added to the body.
            Outcome outcome = failure(error->code == -1024 ? 504 : 502, message);
            outcome.body["code"] = error->code;
            return outcome;
        }
        if (action != "measure") {
            m_board.endJob(path, true, action == "calibrate" ? "calibrated" : "mode set");
            return {200, {{"ok", true}}};
        }
        // This function holds a reference of its own to the set and must release it on each way
        // out: below when the set is unusable, otherwise after record() has handed it to the
        // store.
        TnMeasurementSetRef set = TnDeviceCommandResponseCopyMeasurementSet(response->response());
        if (!set || TnGetTypeID(set) != TnMeasurementSetGetTypeID() || TnMeasurementSetGetCount(set) == 0) {
            TnRelease(set);
            m_board.endJob(path, false, "no results");
            return failure(502, "the device answered the measurement without results — check the instrument");
        }
        // The page shows only the first measurement, while record() passes the whole set to the
        // store.
        Spectrum spectrum = spectrumOf(TnMeasurementSetGetMeasurementAtIndex(set, 0));
        // Here "spectrum" is only a flag telling the page whether there is a curve to fetch; the
        // drawing itself is served by /api/spectrum.svg.
        json result = {{"ok", true},
                       {"device", path},
                       {"name", spectrum.name},
                       {"mode", spectrum.mode},
                       {"labConditions", spectrum.labConditions},
                       {"clipped", spectrum.clipped},
                       {"spectrum", !spectrum.values.empty()}};
        // Each colour is included only with exactly three components, so a missing one is an
        // absent key, not a null or a short list.
        if (spectrum.lab.size() == 3)
            result["Lab"] = spectrum.lab;
        if (spectrum.xyz.size() == 3)
            result["XYZ"] = spectrum.xyz;
        if (spectrum.srgb.size() == 3)
            result["sRGB"] = spectrum.srgb;
        // A store that fails does not fail the measurement: the answer stays 200 with the colours,
        // and "recorded" carries either the session's id or the error. Needs the set, so the
        // release comes after it.
        result["recorded"] = record(device, path, set);
        TnRelease(set);
        std::string svg;
        if (!spectrum.values.empty()) {
            const std::string name = device.name();
            svg = spectrumSVG(spectrum, name.empty() ? path : name);
        }
        // The result is stored before the job ends, because endJob() is what tells the pages to
        // look for it.
        m_board.setLast(path, {result, svg});
        m_board.endJob(path, true, "measured");
        // Read back from the board because setLast() adds the sequence number to the stored copy;
        // the local result does not have it. The entry exists, as it was stored just above and
        // none is removed.
        return {200, m_board.last(path)->result};
    }

    // Keeps the measurement in the store, in one session per device and run; what the page shows
    // when the store cannot take it.
    json record(TdDevice& device, const std::string& path, TnMeasurementSetRef set) {
        try {
            // Null on the device's first measurement in this run, and again after a failure has
            // removed the entry.
            auto& recorder = m_recorders[path];
            if (!recorder)
                recorder = std::make_unique<Recorder>(
                    device, s_serve.sessionPrefix + " " + tn::store::currentTimeISO8601() + " " + path,
                    "measure", 0);
            recorder->add(device, set, std::nullopt);
            // add() only hands the set to the recorder's thread. Waiting here means the page is
            // told a session id only once the measurement is committed, and a refusal by the store
            // arrives as a Failure now, not at the next measurement.
            recorder->flush();
            return {{"session", recorder->session().id}};
        } catch (const Failure& failure) {
            // Drops the failed recorder, or the null entry left when its constructor threw. The
            // next measurement of this device then starts a new recorder and a new session.
            m_recorders.erase(path);
            return {{"error", failure.message}};
        }
    }

    Board& m_board;
    std::string m_address;
    std::shared_ptr<TdDeviceCenter> m_center;
    std::shared_ptr<TdDeviceCenterObserver> m_observer;
    // One per device path, used only on the main thread, so it needs no lock.
    std::map<std::string, std::unique_ptr<Recorder>> m_recorders;
};

// An HTTP worker's wait for a command run on the main thread.
Outcome onMainThread(Board& board, Devices& devices, const std::string& action, const std::string& path,
                     const std::string& mode) {
    // Comes before startJob(), which creates a job entry for whatever path it is given; without
    // this check, made-up paths would pile up in the board's jobs.
    if (!board.hasDevice(path))
        return failure(404, "no device " + path + " is listed");
    if (!board.startJob(path, action))
        return failure(409, "the device is busy with a command from this page — wait for it to finish");
    // Shared, because the worker may give up on stopping while the queued command still holds the
    // promise, and because a promise cannot be copied, as the callbacks that carry it must be.
    auto promise = std::make_shared<std::promise<Outcome>>();
    // A promise throws when it is set a second time; with the flag a repeated call of finish has
    // no effect.
    auto once = std::make_shared<std::once_flag>();
    std::future<Outcome> future = promise->get_future();
    // Hands the command to the main run loop. The strings are captured by value since this
    // function may return before they are used.
    TdRunLoop::after(0, [&devices, action, path, mode, promise, once] {
        devices.run(action, path, mode, [promise, once](Outcome outcome) {
            std::call_once(*once, [&] { promise->set_value(std::move(outcome)); });
        });
    });
    // Polls instead of waiting without end: once the main loop has stopped, nothing fulfils the
    // promise any more, and the worker would keep the server's thread from being joined. Stopping
    // is noticed within about 200 ms.
    while (future.wait_for(200ms) != std::future_status::ready)
        if (board.stopping())
            return failure(503, "tnd serve is stopping");
    return future.get();
}

void sendJson(httplib::Response& response, const Outcome& outcome) {
    response.status = outcome.status;
    response.set_content(dumped(outcome.body), "application/json");
}

// Digits only, within bounds; none otherwise.
std::optional<size_t> count(const std::string& text) {
    size_t value = 0;
    // Parsing stops at the first character that is not a digit, so the end must be checked: "12a"
    // stops at the a and gives none, as does a number too large for size_t. "007" gives 7.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// On failure the 503 is already in the response and null is returned, so callers just return.
// findSession() and filtered() keep the same rule with an empty optional.
std::unique_ptr<tn::store::MeasurementStore> openStore(httplib::Response& response) {
    try {
        return openConfiguredStore();
    } catch (const Failure& failure) {
        // Qualified because the caught exception, also named failure, hides the function here.
        sendJson(response, ::tnd::failure(503, failure.message));
        return nullptr;
    }
}

std::optional<tn::store::Session> findSession(tn::store::MeasurementStore& store, const std::string& key,
                                              httplib::Response& response) {
    std::string error;
    auto session = store.findSession(key, &error);
    if (!session)
        sendJson(response, failure(404, error.empty() ? "no session " + key : error));
    return session;
}

// The measurements the history's filter asks for; none when the answer has been sent.
std::optional<std::vector<tn::store::Measurement>>
filtered(tn::store::MeasurementStore& store, const httplib::Request& request, httplib::Response& response) {
    tn::store::MeasurementFilter filter;
    // A parameter that is not given reads as an empty string, so "session=" means the same as no
    // session at all. The patch and the limit below are treated alike.
    if (const std::string key = request.get_param_value("session"); !key.empty()) {
        auto session = findSession(store, key, response);
        if (!session)
            return std::nullopt;
        filter.sessionId = session->id;
    }
    filter.device = request.get_param_value("device");
    filter.since = request.get_param_value("since");
    filter.until = request.get_param_value("until");
    if (const std::string patch = request.get_param_value("patch"); !patch.empty()) {
        auto index = count(patch);
        // The missing value is tested before it is read. The upper bound also ensures that the
        // number fits the int it is cast to below.
        if (!index || *index == 0 || *index > 100000) {
            sendJson(response, failure(400, "patch must be a patch number"));
            return std::nullopt;
        }
        filter.patchIndex = static_cast<int>(*index);
    }
    filter.limit = kDefaultHistoryLimit;
    if (const std::string limit = request.get_param_value("limit"); !limit.empty()) {
        auto value = count(limit);
        if (!value || *value == 0 || *value > kMaximumHistoryLimit) {
            sendJson(response, failure(400, "limit must be a number from 1 to " +
                                                std::to_string(kMaximumHistoryLimit)));
            return std::nullopt;
        }
        filter.limit = *value;
    }
    std::string error;
    auto found = store.measurements(filter, &error);
    // found is empty in this case, so returning it tells the caller that the answer has been sent.
    if (!found)
        sendJson(response, failure(503, "cannot read the measurements: " + error));
    return found;
}

// The measurements a history request asks for, from a store opened for it; none when the answer
// has been sent.
std::optional<std::vector<tn::store::Measurement>> requestedMeasurements(const httplib::Request& request,
                                                                         httplib::Response& response) {
    // The store lives only for this call; the measurements are returned by value and outlast it.
    auto store = openStore(response);
    if (!store)
        return std::nullopt;
    return filtered(*store, request, response);
}

// A download's file name from a session: digits only reach the header.
std::string attachment(int64_t session, const char* extension) {
    // Session 12 with "cgats" gives attachment; filename="session-12.cgats".
    return "attachment; filename=\"session-" + std::to_string(session) + "." + extension + "\"";
}

// The HTTP side. bind() must come first, then listen() on a thread of its own, which blocks until
// stop() is called from another. Requests pass admit() before they reach a route.
class Server {
  public:
    Server(Board& board, Devices& devices, std::string token)
        : m_board(board), m_devices(devices), m_token(std::move(token)) {}

    // Binds 127.0.0.1 only; the port bound, or -1.
    int bind(int port) {
        // The library takes ownership of the pool. This and the socket options have to be set
        // before binding, because the socket is created there.
        m_http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
        // The library's default adds SO_REUSEPORT, with which a second server of the same user binds
        // the same port and the kernel shares the connections out between the two.
        m_http.set_socket_options([](int socket) {
            int yes = 1;
            // Lets a restarted server take its port again while connections of the previous one
            // are still in the TIME_WAIT state.
            setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        m_http.set_payload_max_length(kMaximumBodyBytes);
        // With the two limits below, a client that sends slowly, does not read or sits idle gives
        // its worker back after about five seconds.
        m_http.set_read_timeout(5, 0);
        m_http.set_write_timeout(5, 0);
        m_http.set_keep_alive_timeout(5);
        // The policy allows scripts and styles only from this server and none inline, which is why
        // they have routes of their own. A page that needs another source needs a change here as
        // well.
        m_http.set_default_headers({
            {"Content-Security-Policy",
             "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
             "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
            {"X-Content-Type-Options", "nosniff"},
            {"Referrer-Policy", "no-referrer"},
            {"X-Frame-Options", "DENY"},
            {"Cache-Control", "no-store"},
        });
        // A fault of a handler is the server's: the page gets a plain 500, no exception text.
        m_http.set_exception_handler([](const auto&, auto& response, std::exception_ptr) {
            sendJson(response, failure(500, "tnd serve failed on this request"));
        });
        m_http.set_pre_routing_handler(
            [this](const auto& request, auto& response) { return admit(request, response); });
        routes();
        // Port 0 lets the system choose. The number must be in m_port before the first request is
        // handled, since admit() uses it for the access check and for the cookie's name.
        m_port = port == 0 ? m_http.bind_to_any_port("127.0.0.1")
                           : (m_http.bind_to_port("127.0.0.1", port) ? port : -1);
        return m_port;
    }
    void listen() { m_http.listen_after_bind(); }
    void stop() { m_http.stop(); }

  private:
    // Runs before routing, so it covers the assets and the API alike. The token may come in the
    // cookie, a header or the query; Handled ends the request here, Unhandled lets it go on to its
    // route.
    httplib::Server::HandlerResponse admit(const httplib::Request& request, httplib::Response& response) {
        serve::RequestFacts facts;
        const std::string host = request.get_header_value("Host"),
                          origin = request.get_header_value("Origin"),
                          site = request.get_header_value("Sec-Fetch-Site"),
                          cookie = request.get_header_value("Cookie"),
                          header = request.get_header_value(serve::kTokenHeader),
                          query = request.get_param_value("token");
        facts.method = request.method;
        facts.host = host;
        facts.origin = origin;
        facts.secFetchSite = site;
        facts.cookie = cookie;
        facts.headerToken = header;
        facts.queryToken = query;
        const serve::Access access = serve::checkAccess(facts, m_token, m_port);
        auto refuse = [&](int status, const char* why) {
            response.status = status;
            response.set_header("Connection", "close"); // a refused client holds no worker
            response.set_content(std::string("tnd serve: ") + why + "\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        };
        switch (access) {
        case serve::Access::WrongHost:
            return refuse(421, "this server answers only to 127.0.0.1 and localhost on its own port");
        case serve::Access::CrossSite:
            return refuse(403, "requests from other sites are refused");
        case serve::Access::NoToken:
            return refuse(403, "open the address with the token that tnd serve printed");
        case serve::Access::AllowedSetCookie:
            // Browsers do not separate cookies by port, so the name is made from the port;
            // otherwise two servers on this machine would overwrite each other's token. HttpOnly
            // hides the cookie from scripts, which can find the token in the page's HTML instead.
            response.set_header("Set-Cookie", serve::tokenCookieName(m_port) + "=" + m_token +
                                                  "; Path=/; HttpOnly; SameSite=Strict");
            // Only the pages are redirected. Any other request with the token in its query gets
            // the cookie and its answer directly.
            if (request.method == "GET" && isPage(request.path)) {
                // The token leaves the address bar (and the history) once the cookie holds it.
                response.status = 303;
                // The path without its query, and only one of the three in isPage(). The browser
                // comes back with the cookie and without the token parameter, so the redirect does
                // not repeat.
                response.set_header("Location", request.path);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        case serve::Access::Allowed:
            return httplib::Server::HandlerResponse::Unhandled;
        }
        // Reached only by an access value that the switch does not name; such a value is refused.
        return refuse(403, "refused");
    }

    // Must list the same paths that routes() serves with the page handler, or a new page would
    // keep the token in its address.
    static bool isPage(const std::string& path) {
        return path == "/" || path == "/device" || path == "/history";
    }

    void routes() {
        auto page = [this](const httplib::Request&, httplib::Response& response) {
            std::string html(serve::kIndexHtml);
            const std::string mark = "{{TOKEN}}";
            // Only the first mark is replaced, so the HTML can use it once.
            if (auto at = html.find(mark); at != std::string::npos)
                html.replace(at, mark.size(), m_token); // hexadecimal digits: nothing to escape
            response.set_content(html, "text/html; charset=utf-8");
        };
        m_http.Get("/", page);
        m_http.Get("/device", page);
        m_http.Get("/history", page);
        m_http.Get("/app.js", [](const auto&, auto& response) {
            response.set_content(std::string(serve::kAppJs), "text/javascript; charset=utf-8");
        });
        m_http.Get("/app.css", [](const auto&, auto& response) {
            response.set_content(std::string(serve::kAppCss), "text/css; charset=utf-8");
        });
        m_http.Get("/api/state", [this](const auto&, auto& response) {
            response.set_content(m_board.snapshot().second, "application/json");
        });
        m_http.Get("/api/events", [this](const auto&, auto& response) { events(response); });
        m_http.Get("/api/last", [this](const auto& request, auto& response) {
            auto last = m_board.last(request.get_param_value("device"));
            sendJson(response, last ? Outcome{200, last->result} : failure(404, "nothing measured yet"));
        });
        m_http.Get("/api/spectrum.svg", [this](const auto& request, auto& response) {
            auto last = m_board.last(request.get_param_value("device"));
            // Covers both a device not yet measured and a last measurement that came without a
            // spectrum.
            if (!last || last->svg.empty())
                return sendJson(response, failure(404, "no spectrum measured yet"));
            response.set_content(last->svg, "image/svg+xml");
        });
        for (const char* action : {"calibrate", "measure", "mode"})
            m_http.Post(std::string("/api/") + action, [this, action](const auto& request, auto& response) {
                // With exceptions turned off, bad JSON gives a discarded value that is not an
                // object, so it gets the same 400 as a body without a device.
                const json body = json::parse(request.body, nullptr, false);
                if (!body.is_object() || !body.contains("device") || !body["device"].is_string())
                    return sendJson(response, failure(400, "send {\"device\": PATH} as JSON"));
                std::string mode;
                // Converted to a string because comparing the two character pointers would compare
                // addresses, not text.
                if (std::string(action) == "mode") {
                    if (!body.contains("mode") || !body["mode"].is_string())
                        return sendJson(response,
                                        failure(400, "send {\"device\": PATH, \"mode\": MODE} as JSON"));
                    mode = body["mode"].get<std::string>();
                }
                // Holds this worker until the main thread has the device's answer or the server
                // stops.
                sendJson(response,
                         onMainThread(m_board, m_devices, action, body["device"].get<std::string>(), mode));
            });
        m_http.Get("/api/sessions", [](const auto&, auto& response) {
            auto store = openStore(response);
            if (!store)
                return;
            std::string error;
            auto sessions = store->sessions(&error);
            if (!sessions)
                return sendJson(response, failure(503, "cannot read the sessions: " + error));
            json list = json::array();
            for (const auto& session : *sessions)
                list.push_back(sessionAsJson(session));
            sendJson(response, {200, list});
        });
        m_http.Get("/api/history", [](const auto& request, auto& response) {
            // Takes the same filter as the CSV export below, so the same query gives the same
            // measurements in both.
            auto found = requestedMeasurements(request, response);
            if (!found)
                return;
            json list = json::array();
            for (const auto& measurement : *found) {
                json item = measurementAsJson(measurement);
                item.erase("spectrum"); // the list needs the colour, not the curve
                list.push_back(std::move(item));
            }
            sendJson(response, {200, list});
        });
        m_http.Get("/api/export.csv", [](const auto& request, auto& response) {
            auto found = requestedMeasurements(request, response);
            if (!found)
                return;
            std::ostringstream out;
            writeMeasurementsCsv(out, *found);
            response.set_header("Content-Disposition", "attachment; filename=\"measurements.csv\"");
            response.set_content(out.str(), "text/csv; charset=utf-8");
        });
        m_http.Get("/api/export.cgats", [](const auto& request, auto& response) {
            auto store = openStore(response);
            if (!store)
                return;
            auto session = findSession(*store, request.get_param_value("session"), response);
            if (!session)
                return;
            tn::store::MeasurementFilter filter;
            // Only the session is set: the CGATS export takes none of the history's other filters.
            filter.sessionId = session->id;
            std::string error;
            auto found = store->measurements(filter, &error);
            if (!found)
                return sendJson(response, failure(503, "cannot read the measurements: " + error));
            std::vector<tn::store::Measurement> successful;
            for (auto& measurement : *found)
                if (measurement.resultCode == 0)
                    successful.push_back(std::move(measurement));
            response.set_header("Content-Disposition", attachment(session->id, "cgats"));
            response.set_content(
                tn::store::writeCgats(*session, successful, std::string("tnd ") + TN_VERSION_STRING),
                "text/plain; charset=utf-8");
        });
        m_http.Get("/api/compare", [](const auto& request, auto& response) { compare(request, response); });
    }

    static void compare(const httplib::Request& request, httplib::Response& response) {
        auto store = openStore(response);
        if (!store)
            return;
        auto session = findSession(*store, request.get_param_value("session"), response);
        if (!session)
            return;
        auto reference = findSession(*store, request.get_param_value("reference"), response);
        if (!reference)
            return;
        std::vector<tn::store::Measurement> lists[2];
        // The order counts: index 0 is the session and 1 the reference, as compareMeasurements()
        // is given them. The pointers refer to the optionals above, which live to the end of the
        // function.
        const tn::store::Session* of[2] = {&*session, &*reference};
        for (int i = 0; i < 2; ++i) {
            tn::store::MeasurementFilter filter;
            filter.sessionId = of[i]->id;
            std::string error;
            auto found = store->measurements(filter, &error);
            if (!found)
                return sendJson(response, failure(503, "cannot read the measurements: " + error));
            lists[i] = std::move(*found);
        }
        std::string error;
        auto comparison = tn::store::compareMeasurements(lists[0], lists[1], referenceTables(), &error);
        // 422 because the request was understood and both sessions were read, but their
        // measurements cannot be compared.
        if (!comparison)
            return sendJson(response, failure(422, "cannot compare: " + error));
        const json patches = comparisonPatchesAsJson(*comparison);
        sendJson(response, {200,
                            {{"session", session->id},
                             {"reference", reference->id},
                             {"patches", patches},
                             {"meanDeltaE2000", comparison->mean},
                             {"maxDeltaE2000", comparison->maximum},
                             {"missing", comparison->missing}}});
    }

    // Server-sent events: the whole state on connecting and after every change.
    void events(httplib::Response& response) {
        // Counts first and tests afterwards, so two pages connecting together cannot both take the
        // last place. With eight open, the ninth raises the count to 9, is over the limit, takes
        // itself off again and gets 503.
        if (++m_streams > kMaximumEventStreams) {
            --m_streams;
            return sendJson(response, failure(503, "too many live pages are open — close one"));
        }
        // Shared because the library stores the callback, which outlives this function and runs
        // again for each chunk. Starting at 0, it makes the first call send the state without
        // waiting.
        auto seen = std::make_shared<uint64_t>(0);
        response.set_chunked_content_provider(
            "text/event-stream",
            [this, seen](size_t, httplib::DataSink& sink) {
                auto [version, state] = m_board.waitForChange(*seen, kKeepAlive);
                // Returning false ends the stream; the callback at the end then gives its place
                // back.
                if (m_board.stopping())
                    return false;
                std::string chunk;
                // Sent only in the first chunk: it tells the browser to wait 1000 ms before it
                // reconnects after a lost stream.
                if (*seen == 0)
                    chunk = "retry: 1000\n";
                // With seen 4 and version 5 the chunk is an event named state with the JSON as its
                // data. With both at 5 it is a line starting with a colon, which browsers ignore.
                // The blank line ends either one.
                chunk += version != *seen ? "event: state\ndata: " + state + "\n\n" : ": keep-alive\n\n";
                *seen = version;
                // The write fails once the page has gone away, and that result ends the stream and
                // frees the worker.
                return sink.write(chunk.data(), chunk.size());
            },
            [this](bool) { --m_streams; });
    }

    Board& m_board;
    Devices& m_devices;
    const std::string m_token;
    httplib::Server m_http;
    // Written by bind() before the HTTP thread starts and only read after that, so it needs no
    // lock.
    int m_port = -1;
    // Atomic because streams open and close on different workers.
    std::atomic<int> m_streams{0};
};

int runServe(const std::string& host, int port) {
    auto token = serve::makeToken();
    if (!token)
        throw Failure{kExitFailure, "the kernel gave no random bytes for the access token"};
    // The order of these objects matters: the devices and the server hold references to the board,
    // and the server to the devices. Being destroyed in reverse, none outlives what it refers to.
    Board board;
    Devices devices(board, host, port);
    if (!devices.start())
        throw Failure{kExitUnreachable,
                      "cannot make a device center for " + host + ":" + std::to_string(port)};
    Server server(board, devices, *token);
    // Done before the thread starts and the address is printed, so the address shows the port
    // really bound even when 0 was asked for.
    const int bound = server.bind(s_serve.port);
    if (bound <= 0)
        throw Failure{kExitFailure, "cannot listen on 127.0.0.1:" + std::to_string(s_serve.port) +
                                        " — the port is taken; choose another with --port or leave it out"};
    std::thread http([&server] { server.listen(); });
    printf("tnd serve: http://127.0.0.1:%d/?token=%s\n", bound, token->c_str());
    printf("tnd serve: showing the device service at %s:%d; Ctrl-C stops\n", host.c_str(), port);
    // Output to a pipe or file is buffered in full; without the flush, a program waiting to read
    // the address would not see it while the server runs.
    fflush(stdout);
    // The page's commands and the device events run inside this loop, until interrupted() is true.
    TdRunLoop::runUntil([] { return interrupted(); }, -1);
    // The board stops first: this releases workers waiting on a command, which the ended main loop
    // can no longer answer, and those in event streams. Then the server stops accepting, listen()
    // returns and the thread can be joined.
    board.stop();
    server.stop();
    http.join();
    return kExitSuccess;
}

} // namespace

void addServeCommand(CLI::App& app, std::map<CLI::App*, std::function<int()>>& offline,
                     const std::string& host, const int& port) {
    auto* serve =
        app.add_subcommand("serve", "serve a page on 127.0.0.1 showing the devices live, measuring, "
                                    "spectra and the store's history");
    serve
        ->add_option("--port", s_serve.port,
                     "port of the page (default: any free one; the service's port goes before `serve`)")
        ->check(CLI::Range(0, 65535));
    serve->add_option("--session-name", s_serve.sessionPrefix,
                      "begin the name of the store's sessions with this (default \"tnd serve\")");
    // Registered as offline, without a Client, because runServe() makes its own device center.
    // Host and port are captured by reference, since the command line may not be parsed yet; the
    // caller's variables must live until the command runs.
    offline[serve] = [&host, &port] { return runServe(host, port); };
}

} // namespace tnd
