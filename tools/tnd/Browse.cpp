// SPDX-License-Identifier: MIT
// `tnd browse` and `tnd --service NAME`, through the library's device-center browser.
#include "tools/tnd/Browse.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

#include <TenvarDevice/TenvarDevice.h>
#include "tools/tnd/Client.h"
#include "tools/tnd/Output.h"

namespace tnd {

namespace {

// Browsing is done once no new answer came for this long: DNS-SD answers of one query come together.
constexpr double kSettleSeconds = 1.5;

// One advertised service. The address and port are its identity in the list; the name is only a
// label, and two entries may share it.
struct Found {
    std::string name;
    std::string address;
    int port = 0;
};

// Owns one browser and keeps a current list of what it reports. The browser holds a plain pointer
// to this object, so copying is ruled out.
class Search {
  public:
    using Listener = std::function<void(TnDeviceCenterBrowserEvent, const Found&)>;

    explicit Search(Listener listener = {}) : m_listener(std::move(listener)) {
        m_browser = TnDeviceCenterBrowserCreate(event, this);
        TnDeviceCenterBrowserStart(m_browser);
    }
    ~Search() {
        m_listener = nullptr; // our own stop withdraws every center: that is no departure
        TnDeviceCenterBrowserStop(m_browser);
        TnRelease(m_browser);
    }
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    // Runs the loop until done(), the deadline (seconds; negative: none) or an interruption.
    bool runUntil(const std::function<bool()>& done, double seconds) {
        // Any negative limit becomes -1, which the loop's deadline >= 0 test takes as no limit.
        const double deadline = seconds < 0 ? -1 : now() + seconds;
        while (!done()) {
            // done() is asked once more because a condition that depends on the clock may have
            // become true since the loop's test.
            if (interrupted() || (deadline >= 0 && now() >= deadline) || m_failed)
                return done();
            // Short slices bound how late a deadline, an interruption or a time-based done() is
            // noticed when no event arrives.
            TnDeviceCenterBrowserRunLoop(m_browser, 0.05);
        }
        return true;
    }

    const std::vector<Found>& found() const { return m_found; }
    double lastEvent() const { return m_lastEvent; }
    bool failed() const { return m_failed; }

  private:
    static void event(TnDeviceCenterBrowserRef browser, TnDeviceCenterBrowserEvent event,
                      TnDeviceCenterRef center, void* context) {
        auto* self = static_cast<Search*>(context);
        // Set before the events are filtered, so one that changes nothing in the list also
        // restarts the settle time.
        self->m_lastEvent = now();
        if (event == kTnDeviceCenterBrowserDidStopBrowsing) {
            self->m_failed = true; // this program never stops before it is done
            return;
        }
        if (event != kTnDeviceCenterBrowserCenterAdded && event != kTnDeviceCenterBrowserCenterWillBeRemoved)
            return;
        Found found;
        found.name = text(TnDeviceCenterGetComputerName(center));
        const std::string key = text(TnDeviceCenterBrowserGetKeyForCenter(browser, center));
        // The port follows the last underscore, so the address may contain others: "host_a_7000"
        // gives "host_a" and 7000. Without an underscore the address stays empty and the port 0.
        if (const size_t cut = key.rfind('_'); cut != std::string::npos) {
            found.address = key.substr(0, cut);
            found.port = atoi(key.c_str() + cut + 1);
        }
        auto same = [&](const Found& f) { return f.address == found.address && f.port == found.port; };
        // Additions drop an equal entry too: a service announced again, even under a new name,
        // replaces its old entry instead of appearing twice.
        self->m_found.erase(std::remove_if(self->m_found.begin(), self->m_found.end(), same),
                            self->m_found.end());
        if (event == kTnDeviceCenterBrowserCenterAdded)
            self->m_found.push_back(found);
        if (self->m_listener)
            self->m_listener(event, found);
    }

    TnDeviceCenterBrowserRef m_browser = nullptr;
    Listener m_listener;
    std::vector<Found> m_found;
    // Starts at construction, so a network without any answer settles as well instead of using up
    // the whole timeout.
    double m_lastEvent = now();
    bool m_failed = false;
};

const Failure kNoDaemon{kExitUnreachable,
                        "cannot browse: DNS-SD is not available — is avahi-daemon running?"};

// Names come from the network: control characters never reach the terminal.
std::string printable(const std::string& name) {
    std::string out = name;
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative there,
    // compare below 0x20 and turn into question marks.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

// Leaves out the braces so that each caller can put its own member before or after these.
std::string foundJSON(const Found& found) {
    return "\"name\":" + jsonString(found.name) + ",\"address\":" + jsonString(found.address) +
           ",\"port\":" + std::to_string(found.port);
}

// The number of devices the service lists, or -1 when it cannot be reached in time.
int deviceCount(const Found& found, double timeout) {
    try {
        // Declared before the client, so it is drained only after the client is destroyed.
        PoolScope pool;
        Client client(found.address, found.port, timeout);
        client.connect();
        return static_cast<int>(TnArrayGetCount(TnDeviceCenterGetDeviceList(client.center())));
    } catch (const Failure&) {
        return -1;
    }
}

int watch(const BrowseOptions& options) {
    Search search([&](TnDeviceCenterBrowserEvent event, const Found& found) {
        const bool added = event == kTnDeviceCenterBrowserCenterAdded;
        if (options.json)
            printf("{\"event\":\"%s\",%s}\n", added ? "added" : "removed", foundJSON(found).c_str());
        else
            printf("%s %s at %s:%d\n", added ? "added" : "removed", printable(found.name).c_str(),
                   found.address.c_str(), found.port);
        // Into a pipe, stdout is buffered in blocks; without the flush a reader would see events
        // late.
        fflush(stdout);
    });
    search.runUntil([] { return false; }, options.duration);
    if (search.failed())
        throw kNoDaemon;
    // Without a duration, interrupting is the normal way to end and counts as success. With one,
    // it cuts the watch short: stopping a 30-second watch after 5 gives kExitInterrupted.
    return interrupted() && options.duration < 0 ? kExitSuccess
           : interrupted()                       ? kExitInterrupted
                                                 : kExitSuccess;
}

} // namespace

int runBrowse(const BrowseOptions& options) {
    if (options.watch)
        return watch(options);
    std::vector<Found> found;
    {
        Search search;
        // With the last event 1.0 s after the start, this ends at about 2.5 s. The result is
        // ignored: if the timeout comes first, what was found so far is listed.
        search.runUntil([&] { return now() - search.lastEvent() >= kSettleSeconds; }, options.timeout);
        if (search.failed())
            throw kNoDaemon;
        if (interrupted())
            return kExitInterrupted;
        // Copied out because the search, and its list, end with this block, before any service is
        // contacted.
        found = search.found();
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
    std::vector<std::vector<std::string>> rows = {{"NAME", "ADDRESS", "PORT", "DEVICES"}};
    for (const Found& service : found) {
        // Services are asked one after another, each with the full timeout, so several slow ones
        // add up.
        const int devices = deviceCount(service, options.timeout);
        if (options.json) {
            printf("{%s,\"devices\":%s}\n", foundJSON(service).c_str(),
                   devices < 0 ? "null" : std::to_string(devices).c_str());
            continue;
        }
        rows.push_back({printable(service.name), service.address, std::to_string(service.port),
                        devices < 0 ? "unreachable" : std::to_string(devices)});
    }
    if (options.json)
        return kExitSuccess;
    // Tests the services, not the rows, which always hold the header.
    if (found.empty()) {
        printf("no device services found\n");
        return kExitSuccess;
    }
    printTable(rows);
    return kExitSuccess;
}

ServiceAddress findService(const std::string& name, double timeout) {
    Search search;
    auto match = [&] {
        // The name must match exactly, including case.
        return std::any_of(search.found().begin(), search.found().end(),
                           [&](const Found& f) { return f.name == name; });
    };
    // Returns at the first match without waiting for answers to settle.
    if (!search.runUntil(match, timeout)) {
        if (search.failed())
            throw kNoDaemon;
        if (interrupted())
            throw Failure{kExitInterrupted, "interrupted"};
        throw Failure{kExitUnreachable,
                      "no device service named \"" + name + "\" was found — `tnd browse` lists them"};
    }
    // If several services share the name, the one earliest in the list wins.
    for (const Found& f : search.found())
        if (f.name == name)
            return {f.address, f.port};
    // Not reached in practice: runUntil() returned true on a match, and no event has been handled
    // since.
    return {};
}

} // namespace tnd
