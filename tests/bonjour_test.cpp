// SPDX-License-Identifier: MIT
// DNS-SD advertisement and browsing against a real avahi-daemon in private namespaces (two interfaces:
// lo and tn0), beside avahi's own publish and browse tools.
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <TenvarDevice/BonjourBrowser.h>
#include <TenvarDevice/BonjourService.h>
#include <TenvarDevice/BonjourTXTRecord.h>
#include "ServiceProcess.h"
#include "TestEnvironment.h"
#include "support/AvahiNamespace.h"
#include "support/LoopThread.h"

namespace {

using namespace std::chrono_literals;
using tn::test::ChildProcess;
using tn::test::runMainLoopFor;
using tn::test::runMainLoopUntil;

// Exercises TXT record encoding, instance-name unescaping, service registration and browsing. The
// record and name tests run on plain data. The namespace tests put a publisher (BonjourService or
// avahi's own tool) on one side and an observer (BonjourBrowser or avahi's browse tool) on the
// other. Browser callbacks append to a Seen object, and tests run the loop the browser reports to
// until the expected event is there, so an assertion about events means something only after that
// loop has run. The daemon test stays last because it kills the daemon the others share.
constexpr const char* kType = "_tndovertcp._tcp";

// ---- TXT records (no daemon needed)

std::string txtBytes(const BonjourTXTRecord& record) {
    // The length is passed explicitly because a record's bytes may include zeros, which would cut
    // short a string built from the pointer alone.
    return std::string(static_cast<const char*>(record.getBufferPtr()), record.getBufferLength());
}

// One length byte limits an item, that is key, '=' and value together, to 255 bytes. With the key
// "k", 1 + 1 + 253 = 255 still fits, while a value of 254 bytes makes 256 and must be refused.
TEST(BonjourTXTRecord, ValuesUpToWhatAnItemCarriesAndNoFurther) {
    struct Row {
        const char* what;
        std::string key;
        size_t valueBytes;
        bool accepted;
    } rows[] = {
        {"a short value", "model", 6, true},
        {"the longest value beside a one-byte key (item of 255 bytes)", "k", 253, true},
        {"one byte more than an item holds", "k", 254, false},
        {"exactly 255 bytes: refused by DNS-SD, never a stop", "k", 255, false},
        {"256 bytes: would wrap to an empty value in the one-byte length", "k", 256, false},
        {"far too long", "k", 70000, false},
        {"an empty key", "", 3, false},
        {"a key holding =", "a=b", 3, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        BonjourTXTRecord record;
        // A neighbour entry gives the record some content, so a refused or accepted setValue that
        // damages other items shows up.
        ASSERT_TRUE(record.setValue("keep", "me"));
        // Comparing raw bytes is stricter than reading keys back: a half-written item or a changed
        // length byte would show here even if every lookup still worked.
        const std::string before = txtBytes(record);
        const std::string value(row.valueBytes, 'v');
        EXPECT_EQ(record.setValue(row.key, value), row.accepted);
        std::string read;
        if (row.accepted) {
            EXPECT_TRUE(record.getValue(row.key, read));
            EXPECT_EQ(read, value);
        } else {
            EXPECT_EQ(txtBytes(record), before) << "a refused value leaves the record as it was";
        }
        EXPECT_TRUE(record.getValue("keep", read));
        EXPECT_EQ(read, "me");
    }
}

// containsKey and getValue answer different questions: a bare key and a key with an empty value
// are both present, yet neither yields a value.
TEST(BonjourTXTRecord, KeysWithoutValuesAreContainedButNotMapped) {
    BonjourTXTRecord record;
    ASSERT_TRUE(record.setKey("flag"));
    ASSERT_TRUE(record.setValue("empty", ""));
    ASSERT_TRUE(record.setValue("model", "SimSpectro"));
    ASSERT_TRUE(record.setValue("model", "SimColorimeter")); // replaces
    EXPECT_TRUE(record.containsKey("flag"));
    EXPECT_TRUE(record.containsKey("empty"));
    EXPECT_FALSE(record.containsKey("absent"));
    std::string value;
    EXPECT_FALSE(record.getValue("flag", value));
    // An empty value counts as no value, so getValue cannot tell "empty" from a bare key; both
    // return false.
    EXPECT_FALSE(record.getValue("empty", value));
    std::map<std::string, std::string> map;
    EXPECT_TRUE(record.getAllKeysAndValues(map));
    // Comparing the whole map shows two things at once: "flag" and "empty" are left out, and
    // "model" holds only its second value.
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"model", "SimColorimeter"}}));
    EXPECT_TRUE(record.removeValue("model"));
    // The first removal took the key, so the second finds nothing and says so by returning false.
    EXPECT_FALSE(record.removeValue("model"));
    EXPECT_FALSE(record.containsKey("model"));
}

TEST(BonjourTXTRecord, ParsesRecordsFromTheNetworkWhateverTheyHold) {
    using Map = std::map<std::string, std::string>;
    struct Row {
        const char* what;
        // Raw record: each item is a length byte and then that many bytes. The literals are split
        // after each length because a hex escape swallows every hex digit that follows, so "\x03a"
        // would be one escape. The explicit sizes count length bytes too: two items of 3 and 5
        // bytes give 1 + 3 + 1 + 5 = 10, and they keep embedded zeros.
        std::string bytes;
        // Malformed input keeps what came before it. In the overrun row the second length is 0x40,
        // or 64, with only 3 bytes left, so the parse ends with just the first item. Only the
        // first '=' separates key from value, so "k=a=b" maps k to "a=b".
        Map expected;
    } rows[] = {
        {"two items",
         std::string("\x03"
                     "a=1"
                     "\x05"
                     "bb=22",
                     10),
         {{"a", "1"}, {"bb", "22"}}},
        {"a later duplicate replaces",
         std::string("\x03"
                     "a=1"
                     "\x03"
                     "a=2",
                     8),
         {{"a", "2"}}},
        {"items without value or with an empty one",
         std::string("\x04"
                     "flag"
                     "\x02"
                     "e="
                     "\x03"
                     "k=v",
                     12),
         {{"k", "v"}}},
        {"an item whose length runs past the end",
         std::string("\x03"
                     "a=1"
                     "\x40"
                     "b=2",
                     8),
         {{"a", "1"}}},
        {"zero-length items",
         std::string("\x00\x00\x03"
                     "a=1",
                     6),
         {{"a", "1"}}},
        {"a value holding = and a zero byte",
         std::string("\x07"
                     "k=a=b\x00z",
                     8),
         {{"k", std::string("a=b\0z", 5)}}},
        {"empty input", std::string(), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The map starts with an unrelated entry to show that parsing replaces the caller's
        // contents, also for empty input.
        Map map{{"stale", "entry"}};
        // The result is true even for truncated or empty input, so callers cannot use it to detect
        // a malformed record.
        EXPECT_TRUE(BonjourTXTRecord::getTXTRecordMapFromPtr(row.bytes.data(),
                                                             static_cast<uint16_t>(row.bytes.size()), map));
        EXPECT_EQ(map, row.expected);
    }
}

TEST(BonjourServiceProxy, UnescapesInstanceNames) {
    // An unknown escape loses both the backslash and its letter, so "\q-dropped" becomes
    // "-dropped". An escape that yields a zero byte ends the name there, which is why
    // "zero\x00byte" becomes "zero".
    struct Row {
        std::string escaped;
        std::string plain;
    } rows[] = {
        {"Lab\\x41", "LabA"},
        {"\\q-dropped", "-dropped"},
        {"quote\\\" apostrophe\\' backslash\\\\", "quote\" apostrophe' backslash\\"},
        {"\\a\\b\\f\\n\\r\\t\\v", "\a\b\f\n\r\t\v"},
        {"ends\\0here", "ends"},
        {"zero\\x00byte", "zero"},
        {"\\x4", "4"}, // not two digits: the escape goes, the rest stays
        {"\\xZZ", "ZZ"},
        {"trailing\\", "trailing"},
        {"plain name", "plain name"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(BonjourServiceProxy::unescapeServiceName(row.escaped), row.plain) << row.escaped;
        // The proxy is built with the escaped name and must give the same result as the static
        // function.
        BonjourServiceProxy proxy(row.escaped, kType);
        std::string name;
        proxy.getUnescapedServiceName(name);
        EXPECT_EQ(name, row.plain);
    }
}

// ---- In the namespace

// A TCP port something listens on, so that the browser's test connection succeeds.
class Listener {
  public:
    // Port 0 lets the kernel choose a free port, and the zeroed address binds every local
    // interface, so a connection succeeds whichever interface's address was resolved. getsockname
    // must follow bind, since the port is unknown until then. Nothing calls accept: the kernel
    // completes handshakes from the listen backlog, which is enough for a test connection.
    Listener() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_fd, 16);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~Listener() { close(m_fd); }
    uint16_t port() const { return m_port; }

  private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Returns whatever the command wrote to standard output, or an empty string if the pipe could not
// be opened. The exit status is not reported, so a command cut off by a timeout simply yields what
// it printed until then.
std::string capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// avahi's own resolved view of our type, one line per interface and instance.
// Spaces in names come back as \032. avahi-browse can wait for ever on a resolution that lost its
// service half-way, so each look is bounded (callers look again until they see what they expect).
std::string avahiBrowse() {
    // The options ask for resolved entries, in the semicolon-separated form, and for an exit once
    // the known entries are listed.
    std::string out = capture("timeout 5 avahi-browse -rpt _tndovertcp._tcp 2>/dev/null");
    std::string plain;
    for (size_t i = 0; i < out.size(); ++i) {
        // The escape is a backslash and three decimal digits, not octal: \032 is character 32, a
        // space. The bound on i + 3 keeps all three digits inside the string.
        if (out[i] == '\\' && i + 3 < out.size() && isdigit(out[i + 1]) && isdigit(out[i + 2]) &&
            isdigit(out[i + 3])) {
            plain.push_back(static_cast<char>(std::stoi(out.substr(i + 1, 3))));
            // Skips the three digits; the loop's own increment passes the backslash.
            i += 3;
        } else {
            plain.push_back(out[i]);
        }
    }
    return plain;
}

// The tool advertises for as long as it runs, so stopping the child process is how a test
// withdraws the instance.
bool publish(ChildProcess& process, std::vector<std::string> args) {
    return process.start("/usr/bin/avahi-publish-service", args);
}

// Base fixture for the tests that need the daemon. Its check may skip the test, so a derived SetUp
// has to look at IsSkipped() before going on.
class Namespace : public ::testing::Test {
  protected:
    void SetUp() override { TN_REQUIRE_AVAHI_NAMESPACE(); }
};

using BonjourServiceTest = Namespace;

// No name is set here. After registration name(), type() and domain() hold what was registered, so
// the type and domain carry a trailing dot.
TEST_F(BonjourServiceTest, AnEmptyNameTakesTheComputerName) {
    BonjourService service;
    service.setType(kType);
    service.setPort(4000);
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitForRegistration(10));
    EXPECT_EQ(service.name(), "tnd-test-host");
    EXPECT_EQ(service.type(), std::string(kType) + ".");
    EXPECT_EQ(service.domain(), "local.");
}

TEST_F(BonjourServiceTest, AConflictingNameIsRenamedAndNameHoldsTheNewOne) {
    BonjourService first, second;
    for (BonjourService* s : {&first, &second}) {
        s->setType(kType);
        s->setName("Colour Lab");
        // The ports differ, so the two are distinct services competing for one name.
        s->setPort(s == &first ? 4001 : 4011);
    }
    ASSERT_TRUE(first.start());
    // The first must own the name before the second starts; otherwise either of them could be the
    // one renamed.
    ASSERT_TRUE(first.waitForRegistration(10));
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(second.waitForRegistration(10));
    EXPECT_EQ(first.name(), "Colour Lab");
    EXPECT_EQ(second.name(), "Colour Lab #2");
    EXPECT_NE(second.name(), "Colour Lab");
    EXPECT_NE(second.name().find("Colour Lab"), std::string::npos);
    const std::string seen = avahiBrowse();
    // The semicolons make the match cover the whole name field, so the entry "Colour Lab" could
    // not stand in for "Colour Lab #2".
    EXPECT_NE(seen.find(";" + second.name() + ";"), std::string::npos) << seen;
}

TEST_F(BonjourServiceTest, StartsOnceAndUpdatesOnlyWhileRegistered) {
    BonjourService service;
    service.setType(kType);
    service.setName("Once");
    service.setPort(4002);
    // Before start there is no registration to update, so the call fails; after stop it fails
    // again for the same reason.
    EXPECT_FALSE(service.updateTXTRecord());
    ASSERT_TRUE(service.start());
    // A second start is refused while the first is running, and the waiting registration must
    // survive that refusal.
    EXPECT_FALSE(service.start());
    ASSERT_TRUE(service.waitForRegistration(10));
    EXPECT_EQ(service.name(), "Once");
    service.stop();
    EXPECT_FALSE(service.isRunning());
    EXPECT_FALSE(service.updateTXTRecord());
    ASSERT_TRUE(service.start()) << "a stopped service registers again";
    EXPECT_TRUE(service.waitForRegistration(10));
}

TEST_F(BonjourServiceTest, AvahiBrowseSeesOursWithItsTXTUntilItStops) {
    BonjourService service;
    service.setType(kType);
    service.setName("Seen By Avahi");
    service.setPort(4003);
    ASSERT_TRUE(service.txtRecord().setKey("flag"));
    ASSERT_TRUE(service.txtRecord().setValue("model", "SimSpectro"));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitForRegistration(10));
    std::string seen = avahiBrowse();
    // Matches consecutive fields of one line: name, type, domain and host.
    EXPECT_NE(seen.find(";Seen By Avahi;_tndovertcp._tcp;local;tnd-test-host.local;"), std::string::npos)
        << seen;
    EXPECT_NE(seen.find(";4003;"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"model=SimSpectro\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"flag\""), std::string::npos) << seen;

    ASSERT_TRUE(service.txtRecord().setValue("model", "SimColorimeter"));
    ASSERT_TRUE(service.updateTXTRecord());
    // The change takes time to reach other clients, so this polls with fresh browse runs rather
    // than looking once.
    EXPECT_TRUE(tn::test::waitFor(
        [] { return avahiBrowse().find("model=SimColorimeter") != std::string::npos; }, 10000ms));

    const auto before = std::chrono::steady_clock::now();
    service.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "stop wakes the event thread at once";
    EXPECT_TRUE(
        tn::test::waitFor([] { return avahiBrowse().find("Seen By Avahi") == std::string::npos; }, 10000ms));
}

// Records what a browser reports, on the run loop it reports to.
struct Seen {
    // A copy of what the proxy said at the moment of the callback, so tests can inspect it after
    // the browser has destroyed the proxy.
    struct Event {
        std::string name;
        bool added;
        std::string address;
        uint16_t port;
        std::map<std::string, std::string> txt;
        size_t resolvedPairs;
    };
    // Has no lock: it is written on the loop the browser reports to, so it must be read on that
    // loop's thread or through performAndWait.
    std::vector<Event> events;
    // One error code per stopped callback: 0 for a requested stop, nonzero when browsing ended by
    // itself.
    std::vector<int> stops;
    int starts = 0;

    size_t count(const std::string& name, bool added) const {
        return std::count_if(events.begin(), events.end(),
                             [&](const Event& e) { return e.name == name && e.added == added; });
    }
    // The pointer leads into the events vector, so the next recorded event may invalidate it. Use
    // it before running the loop again.
    const Event* first(const std::string& name, bool added) const {
        for (const Event& e : events)
            if (e.name == name && e.added == added)
                return &e;
        return nullptr;
    }

    static void record(BonjourServiceProxy& proxy, void* context, bool added) {
        // The address and port start out blank because a removed instance may never have been
        // resolved.
        Event event{proxy.name(), added, {}, 0, {}, proxy.resolvedPairs().size()};
        proxy.findFirstAddressAndPort(event.address, &event.port);
        // front() on an empty list is undefined, and an instance withdrawn before it resolved can
        // arrive here without pairs.
        if (!proxy.resolvedPairs().empty())
            event.txt = proxy.resolvedPairs().front().txtEntries();
        static_cast<Seen*>(context)->events.push_back(event);
    }
    static void added(BonjourBrowser*, BonjourServiceProxy& proxy, void* context) {
        record(proxy, context, true);
    }
    static void removed(BonjourBrowser*, BonjourServiceProxy& proxy, void* context) {
        record(proxy, context, false);
    }
    static void started(BonjourBrowser*, void* context) { ++static_cast<Seen*>(context)->starts; }
    static void stopped(BonjourBrowser*, int error, void* context) {
        static_cast<Seen*>(context)->stops.push_back(error);
    }
};

class BonjourBrowserTest : public Namespace {
  protected:
    // A skip in the base SetUp returns only from that function, so it has to be tested here; going
    // on would create a browser in a skipped test. The callbacks and context are all set before
    // any test calls start.
    void SetUp() override {
        Namespace::SetUp();
        if (IsSkipped())
            return;
        m_browser = new BonjourBrowser;
        m_browser->setServiceAddedCallback(Seen::added);
        m_browser->setServiceRemovedCallback(Seen::removed);
        m_browser->setStartedCallback(Seen::started);
        m_browser->setStoppedCallback(Seen::stopped);
        m_browser->setContext(&m_seen);
        m_browser->setType(kType);
    }
    void TearDown() override {
        // Null when the test was skipped before the browser was created.
        if (m_browser) {
            // Cleared first so that the stop below is not recorded as an event. The browser is let
            // go with release() rather than delete, since pending callbacks may still hold it.
            m_browser->setStoppedCallback(nullptr);
            m_browser->stop();
            m_browser->release();
        }
        runMainLoopFor(50ms); // pending callbacks let go of the browser
    }

    BonjourBrowser* m_browser = nullptr;
    // The callbacks' context points at this member, which is why TearDown stops the browser and
    // drains the main loop before the fixture is destroyed.
    Seen m_seen;
};

TEST_F(BonjourBrowserTest, SeesWhatAvahiPublishesWithAddressPortAndTXT) {
    Listener listener;
    ChildProcess publisher;
    ASSERT_TRUE(m_browser->start(tn::RunLoop::main()));
    // The count is already 1 without running the loop, so the started callback is delivered during
    // start() itself.
    EXPECT_EQ(m_seen.starts, 1);
    ASSERT_TRUE(publish(publisher, {"Published", kType, std::to_string(listener.port()), "model=SimSpectro",
                                    "flag", "empty="}));
    ASSERT_TRUE(runMainLoopUntil([&] { return m_seen.count("Published", true) == 1; }));
    const Seen::Event* added = m_seen.first("Published", true);
    // Either interface may finish resolving first, so both addresses are accepted.
    EXPECT_TRUE(added->address == "127.0.0.1" || added->address == "10.77.9.1") << added->address;
    EXPECT_EQ(added->port, listener.port());
    // "flag" and "empty=" were published too but carry no value, so they are missing from the map.
    EXPECT_EQ(added->txt, (std::map<std::string, std::string>{{"model", "SimSpectro"}}));
    publisher.stop();
    ASSERT_TRUE(runMainLoopUntil([&] { return m_seen.count("Published", false) == 1; }));
    EXPECT_EQ(m_seen.count("Published", true), 1u);
}

TEST_F(BonjourBrowserTest, ALongestTXTValueTravelsIntact) {
    Listener listener;
    BonjourService service;
    service.setType(kType);
    service.setName("Long TXT");
    service.setPort(listener.port());
    // The largest value that fits beside a one-byte key, this time sent through the daemon and
    // parsed again by the browser.
    const std::string longest(253, 'x');
    ASSERT_TRUE(service.txtRecord().setValue("k", longest));
    ASSERT_TRUE(service.txtRecord().setKey("bare"));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(m_browser->start(tn::RunLoop::main()));
    ASSERT_TRUE(runMainLoopUntil([&] { return m_seen.count("Long TXT", true) == 1; }));
    EXPECT_EQ(m_seen.first("Long TXT", true)->txt, (std::map<std::string, std::string>{{"k", longest}}));
}

TEST_F(BonjourBrowserTest, AnInstanceOnTwoInterfacesIsAnnouncedOnceAndWithdrawnOnce) {
    Listener listener;
    BonjourService service; // every interface: lo and tn0
    service.setType(kType);
    service.setName("Twice Seen");
    service.setPort(listener.port());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitForRegistration(10));
    // A precondition: if only one interface carried the instance, the once-only checks below would
    // pass without proving anything.
    ASSERT_TRUE(tn::test::waitFor(
        [] {
            const std::string seen = avahiBrowse();
            return seen.find("=;lo;IPv4;Twice Seen;") != std::string::npos &&
                   seen.find("=;tn0;IPv4;Twice Seen;") != std::string::npos;
        },
        10000ms))
        << "avahi itself sees the instance on both interfaces";
    ASSERT_TRUE(m_browser->start(tn::RunLoop::main()));
    ASSERT_TRUE(runMainLoopUntil([&] { return m_seen.count("Twice Seen", true) == 1; }));
    runMainLoopFor(1500ms); // the second interface's pair finishes too
    EXPECT_EQ(m_seen.count("Twice Seen", true), 1u);
    service.stop();
    ASSERT_TRUE(runMainLoopUntil([&] { return m_seen.count("Twice Seen", false) == 1; }));
    // Leaves time for the second interface's removal, so a duplicate report would be counted
    // below.
    runMainLoopFor(1000ms);
    EXPECT_EQ(m_seen.count("Twice Seen", false), 1u);
    EXPECT_EQ(m_seen.count("Twice Seen", true), 1u);
    // The proxy is dropped only once both interfaces have withdrawn; any left here would be a leak
    // of the per-instance state.
    EXPECT_EQ(m_browser->proxyCount(), 0u);
}

TEST_F(BonjourBrowserTest, AnInstanceThatNeverResolvesFailsAloneAndIsStillWithdrawn) {
    Listener listener;
    ChildProcess ghost, real;
    ASSERT_TRUE(m_browser->start(tn::RunLoop::main()));
    // Its host name has no address: the address look-up never answers.
    ASSERT_TRUE(publish(ghost, {"-H", "nowhere.local", "Ghost", kType, std::to_string(listener.port())}));
    // Gives the browser time to meet the ghost first, so that "Real" has to get past a look-up
    // already waiting.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(publish(real, {"Real", kType, std::to_string(listener.port())}));
    ASSERT_TRUE(runMainLoopUntil([&] { return m_seen.count("Real", true) == 1; }, 20000ms))
        << "one instance that never answers must not stop the browser for the others";
    EXPECT_EQ(m_seen.count("Ghost", true), 0u);
    ghost.stop();
    // The removal is reported even though the instance was never announced, so a removed callback
    // may arrive without an earlier added one.
    ASSERT_TRUE(runMainLoopUntil([&] { return m_seen.count("Ghost", false) == 1; }, 20000ms));
    EXPECT_EQ(m_seen.count("Ghost", true), 0u);
    EXPECT_EQ(m_seen.count("Real", false), 0u);
}

TEST_F(BonjourBrowserTest, StopIsPromptEvenWhileAResolutionWaitsAndReportsOnce) {
    Listener listener;
    ChildProcess ghost;
    ASSERT_TRUE(
        publish(ghost, {"-H", "nowhere.local", "Slow Ghost", kType, std::to_string(listener.port())}));
    ASSERT_TRUE(m_browser->start(tn::RunLoop::main()));
    // The proxy exists as soon as the instance is seen, before it resolves, so the count reaches 1
    // although the ghost never will.
    ASSERT_TRUE(tn::test::waitFor([&] { return m_browser->proxyCount() == 1; }, 10000ms));
    std::this_thread::sleep_for(300ms); // the event thread now waits for the address
    const auto before = std::chrono::steady_clock::now();
    m_browser->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_FALSE(m_browser->isRunning());
    // Checked without running the loop: stop() has delivered its report by the time it returns
    // here.
    EXPECT_EQ(m_seen.stops, std::vector<int>{0});
    m_browser->stop();
    runMainLoopFor(200ms);
    EXPECT_EQ(m_seen.stops, std::vector<int>{0}) << "stopping a stopped browser reports nothing";
    EXPECT_EQ(m_browser->proxyCount(), 0u);
}

TEST_F(BonjourBrowserTest, ARemovalForAnInstanceNeverSeenStillWithdrawsIt) {
    ASSERT_TRUE(m_browser->start(tn::RunLoop::main()));
    // Feeds the browse reply in by hand. Flags of 0 lack the add bit, which in DNS-SD means a
    // removal; the 1 is the interface index and the next 0 means no error.
    m_browser->BrowseReplyCallback(0, 1, 0, "Never Seen", kType, "local.");
    ASSERT_TRUE(runMainLoopUntil([&] { return m_seen.count("Never Seen", false) == 1; }));
}

TEST_F(BonjourBrowserTest, ACompletionOnItsWayNeverReachesAProxyThatWent) {
    // The browser reports to another thread's loop; the main loop, where completions run, is held
    // back until the browser has stopped and destroyed its proxies.
    tn::test::LoopThread reportLoop;
    Listener listener;
    BonjourService service;
    service.setType(kType);
    service.setName("Gone Before Completion");
    service.setPort(listener.port());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitForRegistration(10));
    ASSERT_TRUE(m_browser->start(reportLoop.loop()));
    // This wait must not run the main loop, or the completions would be handled before the browser
    // stops and the case would not arise.
    ASSERT_TRUE(tn::test::waitFor([&] { return m_browser->proxyCount() == 1; }, 10000ms));
    std::this_thread::sleep_for(1500ms); // resolved: completions wait on the main loop
    m_browser->stop();
    EXPECT_EQ(m_browser->proxyCount(), 0u);
    runMainLoopFor(1000ms); // the completions run now, against detached pairs
    std::this_thread::sleep_for(200ms);
    // Starts at 1 so that the check fails if the read below never runs.
    size_t announced = 1;
    // The events belong to the report loop's thread, so the count is taken there; this also puts
    // it behind callbacks already queued.
    reportLoop.performAndWait([&] { announced = m_seen.count("Gone Before Completion", true); });
    EXPECT_EQ(announced, 0u);
}

// Last: it kills the namespace's daemon (and starts it again).
TEST_F(BonjourBrowserTest, ADaemonThatDiesEndsBrowsingAndRegistrationWithAnError) {
    Listener listener;
    BonjourService service;
    service.setType(kType);
    service.setName("Orphan");
    service.setPort(listener.port());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(m_browser->start(tn::RunLoop::main()));
    ASSERT_TRUE(runMainLoopUntil([&] { return m_seen.count("Orphan", true) == 1; }));
    // Every pair has finished first: avahi's compatibility library itself crashes inside
    // DNSServiceProcessResult of a resolve under way when the daemon dies.
    runMainLoopFor(2000ms);
    tn::test::killAvahiDaemon();
    ASSERT_TRUE(runMainLoopUntil([&] { return !m_seen.stops.empty(); }));
    // The nonzero code is what sets a lost daemon apart from a requested stop, which reports 0.
    EXPECT_NE(m_seen.stops.front(), 0);
    EXPECT_FALSE(m_browser->isRunning());
    // The service has no callback here, so its state is polled until it notices the lost
    // connection.
    EXPECT_TRUE(tn::test::waitFor([&] { return !service.isRunning(); }, 10000ms));
    EXPECT_FALSE(m_browser->start(tn::RunLoop::main())) << "no daemon: browsing cannot start";
    ASSERT_TRUE(tn::test::startAvahiDaemon());
    // The same browser and service objects are used again, showing that an error leaves both able
    // to start afresh.
    ASSERT_TRUE(m_browser->start(tn::RunLoop::main()));
    ASSERT_TRUE(service.start());
    // Events add up over the whole test: one announcement before the daemon died and one after it
    // returned make 2.
    ASSERT_TRUE(runMainLoopUntil([&] { return m_seen.count("Orphan", true) == 2; }));
}

} // namespace

int main(int argc, char** argv) {
    // Set before the call below so that the variable is in the environment when the namespace is
    // prepared; the last argument overwrites an inherited value.
    setenv("AVAHI_NS_DUMMY", "1", 1);
    return tn::test::runTestsInAvahiNamespace(argc, argv);
}
