// SPDX-License-Identifier: MIT
// tndd, the reference device service: brokers notifications between applications and the driver
// processes that own colour-measurement instruments.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <plist/plist.h>

#include <TenvarDevice/TnLog.h>
#include <TenvarDevice/TnRuntime.h>
#include "Shared/ReadableFile.h"
#include "Shared/TnLogInternal.h"
#include "tools/tndd/Advertise.h"
#include "tools/tndd/Server.h"
#include "tools/tndd/ServiceLog.h"
#include "tools/tndd/ServiceStats.h"

namespace {

constexpr const char* kDefaultConfiguration = "/etc/tndd.plist";
// Configuration files larger than this are not read (the same bound the library's logging uses).
constexpr long kMaxConfigurationBytes = 40960;

constexpr const char* kDescription = R"(tndd - the Tenvar device service

SYNOPSIS
  tndd [--foreground] [--listen ADDR] [--port PORT] [--advertise] [--log-level N] [--config FILE]
  tndd --stats [--json] [--listen ADDR] [--port PORT]

DESCRIPTION
  tndd owns the colour-measurement instruments of this machine on behalf of their driver
  processes and brokers notifications between those drivers and the applications that use the
  instruments: device status, commands, command responses, system messages and device closing.
  It listens on 127.0.0.1, TCP port 5454, unless told otherwise; listening on any other address
  needs --listen (or TndListenBeyondLoopback in the configuration file) and is logged as a
  warning, because the protocol carries no authentication.
  With --advertise (or TndAdvertise true in the configuration) a service listening on a network
  address is advertised over DNS-SD as "_tndovertcp._tcp" under the computer's name, and the
  advertisement is withdrawn when it stops.

  Each connection belongs to a principal: on this machine the user owning the peer socket (as the
  kernel reports it), otherwise the remote host. Only driver connections may announce devices,
  answer commands or close devices, and only for device paths they own; which users may drive
  devices is configured (any local user by default, no remote host). A device path belongs to the
  user whose driver first announced it, for as long as the service runs (or a grace time after its
  device went): no other user's driver can take it over. A command response reaches the
  connections of its command's sender's user, root's and the configured monitors', no one else.
  The service answers the "poll" command from its cache, and handles "Lock" and "Unlock" itself: a
  locked device takes commands only from the client holding the lock, and the lock goes when that
  client disconnects. A command naming a device by a name two devices share is refused.

  Memory held for a user (commands waiting for answers, device records, queued output, partial
  frames) is bounded per user and in total; past its bound, that user's input is refused.

  Signals: SIGTERM and SIGINT stop the service cleanly, SIGHUP reloads the configuration file and
  logs each key whose value changed (old → new) or "no change", SIGUSR1 logs the statistics
  (connections, devices, frames routed and dropped). TndListenAddress and TndPort take effect at
  the next start.

LOG
  With --foreground, standard error alone (with the journal's priorities when it is the journal);
  no log file. Detached, the system log and the log file $XDG_STATE_HOME/tnd/<date>_<pid>_tndd.log,
  both under the daemon's own process ID; problems before detaching go to standard error. At the
  default level (2) the log holds start and stop, devices, closings by the service and refusals;
  connections of well-behaved clients are logged at level 1 (debug).

STATISTICS
  --stats prints one line; --stats --json one JSON object: pid, uptime_seconds, connections (total,
  client, device, unidentified), devices (path, name, owner {uid | host}, driver and lock_holder
  {connection, pid, name, uid | host}, lock_holder null when unlocked), frames {routed, dropped}
  each with total and by_kind (identity, subscription, status, command, response, message,
  device_close, other).

CONFIGURATION
  /etc/tndd.plist (or the file named by --config or the environment variable TND_CONFIG), a
  property list whose root is a dictionary, of at most 40,960 bytes (a larger one is ignored
  whole). Keys: TndListenAddress (string; another address than 127.0.0.1 also needs
  TndListenBeyondLoopback true), TndPort, TndMaxConnections, TndMaxConnectionsPerUser,
  TndMaxFrameBytes, TndMaxOutputBytes, TndRateFramesPerSecond, TndRateBurst, TndMemoryPerUser,
  TndMemoryTotal, TndIdentityTimeoutSeconds, TndDevicePathGraceSeconds (numbers),
  TndDriverUsers, TndMonitorUsers (arrays of user names and uids), TndRemoteDrivers and
  TndAdvertise (booleans),
  and the library's logging keys TnLogLevel and TnEnableLogging. Command-line options override
  the file.

RESULT CODES OF THE SERVICE'S OWN RESPONSES
  -2001 unknown device, -2002 locked by another client, -2003 not permitted, -2004 driver gone,
  -2005 ambiguous device name, -2006 over the memory budget of the sender's user.

EXIT STATUS
  0 after a clean stop, 1 when the service cannot start (for example, the port is taken).
)";

struct Options {
    bool foreground = false;
    bool stats = false;
    bool json = false;
    bool advertise = false;
    std::optional<std::string> listen;
    std::optional<unsigned> port;
    std::optional<unsigned> logLevel;
    std::string config;
};

Options s_options;

// What the configuration file says beside the server's settings.
struct FileSettings {
    std::optional<unsigned> logLevel;
};

std::optional<std::string> stringFor(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::optional<std::string> result;
    if (text)
        result = text;
    free(text);
    return result;
}

std::optional<bool> boolFor(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN)
        return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

// A list of local users: an array of user names and uids (one name or uid alone also does).
// Names are looked up now; one that names no user is left out with a warning.
std::optional<std::vector<uint32_t>> usersFor(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node)
        return std::nullopt;
    std::vector<plist_t> items;
    if (plist_get_node_type(node) == PLIST_ARRAY) {
        for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
            items.push_back(plist_array_get_item(node, i));
    } else {
        items.push_back(node);
    }
    std::vector<uint32_t> uids;
    for (plist_t item : items) {
        if (plist_get_node_type(item) == PLIST_UINT) {
            uint64_t value = 0;
            plist_get_uint_val(item, &value);
            if (value <= UINT32_MAX)
                uids.push_back(static_cast<uint32_t>(value));
            continue;
        }
        if (plist_get_node_type(item) == PLIST_STRING) {
            char* name = nullptr;
            plist_get_string_val(item, &name);
            passwd entry{}, *found = nullptr;
            char buffer[4096];
            if (name && getpwnam_r(name, &entry, buffer, sizeof buffer, &found) == 0 && found)
                uids.push_back(found->pw_uid);
            else
                TNDD_LOG_WARNING("%s: %s names no user \"%s\", left out\n", s_options.config.c_str(), key,
                                 name ? name : "");
            free(name);
            continue;
        }
        TNDD_LOG_WARNING("%s: %s holds something other than user names and uids, left out\n",
                         s_options.config.c_str(), key);
    }
    return uids;
}

std::optional<double> numberFor(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node)
        return std::nullopt;
    if (plist_get_node_type(node) == PLIST_UINT) {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return static_cast<double>(value);
    }
    if (plist_get_node_type(node) == PLIST_REAL) {
        double value = 0;
        plist_get_real_val(node, &value);
        return value;
    }
    return std::nullopt;
}

// Settings from the configuration file, then the command line. A malformed file keeps the defaults,
// and so does a file over the size limit: none of it is applied.
tn::service::ServerSettings loadSettings(FileSettings* fileSettings = nullptr) {
    tn::service::ServerSettings settings;
    uint64_t fileSize = 0;
    auto bytes = tn::readRegularFilePrefix(s_options.config.c_str(), kMaxConfigurationBytes, &fileSize);
    if (bytes && fileSize > static_cast<uint64_t>(kMaxConfigurationBytes)) {
        TNDD_LOG_WARNING("%s is %llu bytes, more than the %ld a configuration file may have: ignored\n",
                         s_options.config.c_str(), static_cast<unsigned long long>(fileSize),
                         kMaxConfigurationBytes);
        bytes.reset();
    }
    if (bytes && !bytes->empty()) {
        plist_t root = nullptr;
        plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
        if (root && plist_get_node_type(root) == PLIST_DICT) {
            // Another address than loopback opens the service to other hosts, and the protocol carries
            // no authentication: the file alone does not do that without a second, explicit key.
            if (auto address = stringFor(root, "TndListenAddress")) {
                if (*address == "127.0.0.1" || boolFor(root, "TndListenBeyondLoopback").value_or(false))
                    settings.listenAddress = *address;
                else
                    TNDD_LOG_WARNING("%s: TndListenAddress %s ignored without TndListenBeyondLoopback (or "
                                     "--listen); listening on 127.0.0.1\n",
                                     s_options.config.c_str(), address->c_str());
            }
            if (fileSettings) {
                if (auto level = numberFor(root, "TnLogLevel"); level && *level >= 0 && *level <= 4)
                    fileSettings->logLevel = static_cast<unsigned>(*level);
            }
            auto set = [&](const char* key, auto& field, double low, double high) {
                if (auto value = numberFor(root, key); value && *value >= low && *value <= high)
                    field = static_cast<std::remove_reference_t<decltype(field)>>(*value);
                else if (value)
                    TNDD_LOG_WARNING("%s: %s out of range, ignored\n", s_options.config.c_str(), key);
            };
            set("TndPort", settings.port, 1, 65535);
            set("TndMaxConnections", settings.maxConnections, 1, 1000000);
            set("TndMaxFrameBytes", settings.maxFrameBytes, 64, 256.0 * 1024 * 1024);
            set("TndMaxOutputBytes", settings.maxOutputBytes, 4096, 1024.0 * 1024 * 1024);
            set("TndRateFramesPerSecond", settings.broker.rateFramesPerSecond, 1, 1e9);
            set("TndRateBurst", settings.broker.rateBurst, 1, 1e9);
            set("TndMaxConnectionsPerUser", settings.maxConnectionsPerPrincipal, 1, 1000000);
            set("TndMemoryPerUser", settings.broker.memory.perPrincipal, 1024.0 * 1024,
                64.0 * 1024 * 1024 * 1024);
            set("TndMemoryTotal", settings.broker.memory.total, 1024.0 * 1024, 64.0 * 1024 * 1024 * 1024);
            set("TndIdentityTimeoutSeconds", settings.broker.identityTimeoutSeconds, 0.1, 3600);
            set("TndDevicePathGraceSeconds", settings.broker.bindingGraceSeconds, 0, 1e9);
            if (auto users = usersFor(root, "TndDriverUsers"))
                settings.broker.driverUsers = *users;
            if (auto users = usersFor(root, "TndMonitorUsers"))
                settings.broker.monitorUsers = *users;
            if (auto remote = boolFor(root, "TndRemoteDrivers"))
                settings.broker.remoteDrivers = *remote;
        } else {
            TNDD_LOG_WARNING("%s is not a property list with a dictionary at its root, ignored\n",
                             s_options.config.c_str());
        }
        if (root)
            plist_free(root);
    }
    if (s_options.listen)
        settings.listenAddress = *s_options.listen;
    if (s_options.port)
        settings.port = static_cast<uint16_t>(*s_options.port);
    return settings;
}

// The log level: --log-level, else the configuration file's TnLogLevel, else info.
uint32_t logLevelFor(const FileSettings& file) {
    return s_options.logLevel.value_or(file.logLevel.value_or(kTnLogLevelInfo));
}

// The settings in force, to tell what a reload changes.
tn::service::ServerSettings s_applied;
uint32_t s_appliedLogLevel = kTnLogLevelInfo;

std::string numberText(double value) {
    char text[64];
    snprintf(text, sizeof text, "%.15g", value);
    return text;
}

std::string usersText(const std::vector<uint32_t>& uids, const char* whenEmpty) {
    if (uids.empty())
        return whenEmpty;
    std::string text;
    for (uint32_t uid : uids)
        text += (text.empty() ? "" : ", ") + std::to_string(uid);
    return "uids " + text;
}

// Each configuration key with the value it has in settings, as the log shows it.
std::vector<std::pair<const char*, std::string>> describeSettings(const tn::service::ServerSettings& s,
                                                                  uint32_t logLevel) {
    const auto& b = s.broker;
    return {
        {"TndListenAddress", s.listenAddress},
        {"TndPort", std::to_string(s.port)},
        {"TndMaxConnections", std::to_string(s.maxConnections)},
        {"TndMaxConnectionsPerUser", std::to_string(s.maxConnectionsPerPrincipal)},
        {"TndMaxFrameBytes", std::to_string(s.maxFrameBytes)},
        {"TndMaxOutputBytes", std::to_string(s.maxOutputBytes)},
        {"TndRateFramesPerSecond", numberText(b.rateFramesPerSecond)},
        {"TndRateBurst", numberText(b.rateBurst)},
        {"TndMemoryPerUser", std::to_string(b.memory.perPrincipal)},
        {"TndMemoryTotal", std::to_string(b.memory.total)},
        {"TndIdentityTimeoutSeconds", numberText(b.identityTimeoutSeconds)},
        {"TndDevicePathGraceSeconds", numberText(b.bindingGraceSeconds)},
        {"TndDriverUsers", usersText(b.driverUsers, "every local user")},
        {"TndMonitorUsers", usersText(b.monitorUsers, "none")},
        {"TndRemoteDrivers", b.remoteDrivers ? "true" : "false"},
        {"TnLogLevel", std::to_string(logLevel)},
    };
}

// Reads the configuration again and logs what changed, key by key. The address and port stay those
// of the listening socket until the service is started again.
void reload(tn::service::Server& server) {
    FileSettings file;
    tn::service::ServerSettings settings = loadSettings(&file);
    const uint32_t level = logLevelFor(file);
    const auto before = describeSettings(s_applied, s_appliedLogLevel);
    const auto after = describeSettings(settings, level);
    tn::service::setServiceLogLevel(level);
    server.applySettings(settings);
    unsigned changes = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i].second == after[i].second)
            continue;
        ++changes;
        const bool atRestart =
            strcmp(before[i].first, "TndListenAddress") == 0 || strcmp(before[i].first, "TndPort") == 0;
        TNDD_LOG_ALWAYS("reloaded %s: %s %s \u2192 %s%s\n", s_options.config.c_str(), before[i].first,
                        before[i].second.c_str(), after[i].second.c_str(),
                        atRestart ? " (at the next start)" : "");
    }
    if (changes == 0)
        TNDD_LOG_ALWAYS("reloaded %s: no change\n", s_options.config.c_str());
    // The socket keeps its address and port: they stay the ones to compare the next reload with.
    settings.listenAddress = s_applied.listenAddress;
    settings.port = s_applied.port;
    s_applied = settings;
    s_appliedLogLevel = level;
}

// Thousands of connections need as many descriptors: raise the soft limit to the hard one.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Detaches; in the daemon, the log goes to the system log and the log file from now on, under the
// daemon's own process ID (the library's outputs were set up by the process that started it).
bool daemonize() {
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child > 0)
        _exit(0);
    setsid();
    if (fork() > 0)
        _exit(0);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        ::close(null);
    }
    TnLogSetOutputFile("tndd");
    tn::g_logEnabled = true;
    tn::service::setLogToStandardError(false);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Advertising goes through Avahi's DNS-SD compatibility library by design: no warning about it.
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    CLI::App app{kDescription, "tndd"};
    app.set_version_flag("--version", std::string("tndd ") + TN_VERSION_STRING);
    app.add_flag("--foreground,-f", s_options.foreground,
                 "stay in the foreground and log to standard error only");
    app.add_flag("--advertise", s_options.advertise,
                 "advertise the service over DNS-SD (_tndovertcp._tcp) while listening on a network address");
    auto* stats =
        app.add_flag("--stats", s_options.stats, "print the statistics of the running service and exit");
    app.add_flag("--json", s_options.json, "with --stats: the statistics as one JSON object")->needs(stats);
    app.add_option("--listen", s_options.listen, "address to listen on (default 127.0.0.1)");
    app.add_option("--port,-p", s_options.port, "TCP port (default 5454)")->check(CLI::Range(0, 65535));
    app.add_option("--log-level", s_options.logLevel,
                   "0 tracing, 1 debug, 2 info (default), 3 warning, 4 error")
        ->check(CLI::Range(0, 4));
    const char* configured = getenv("TND_CONFIG");
    s_options.config = configured && *configured ? configured : kDefaultConfiguration;
    app.add_option("--config", s_options.config, "configuration file (default /etc/tndd.plist)");
    CLI11_PARSE(app, argc, argv);

    TnRuntimeInitialize();
    // Until it detaches, the service logs to standard error alone: a foreground service leaves no log
    // files, and a failure to start is seen where tndd was started. The library's own logging is
    // switched on only once detached, where its system log and log file are the service's log.
    tn::service::setLogToStandardError(true);
    tn::g_logEnabled = false;
    tn::service::setServiceLogLevel(s_options.logLevel.value_or(kTnLogLevelInfo));

    FileSettings file;
    tn::service::ServerSettings settings = loadSettings(&file);
    tn::service::setServiceLogLevel(logLevelFor(file));
    if (s_options.stats)
        return tn::service::printServiceStats(settings.listenAddress, settings.port, s_options.json);
    s_applied = settings;
    s_appliedLogLevel = logLevelFor(file);

    if (settings.listenAddress.rfind("127.", 0) != 0)
        TNDD_LOG_WARNING("listening on %s: the protocol carries no authentication, any host that reaches "
                         "this address can use the instruments\n",
                         settings.listenAddress.c_str());
    // What a service about to detach logs before it does goes to where it was started: its problems,
    // not its everyday lines, which its log file receives once it runs.
    if (!s_options.foreground)
        tn::service::setServiceLogLevel(std::max<uint32_t>(s_appliedLogLevel, kTnLogLevelWarning));
    raiseDescriptorLimit();
    tn::service::Server server(settings);
    if (auto listening = server.listen(); !listening) {
        fprintf(stderr, "tndd: %s\n", listening.error().message.c_str());
        return 1;
    }
    // The service's signals are blocked before anyone can learn that it runs: a SIGHUP sent at once
    // would otherwise end it. They wait, pending, for the signal descriptor, which is made by the
    // process that reads it (epoll would not report a descriptor made before the fork to the daemon).
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Scripts and tests that asked for port 0 learn the bound port from this line (written before
    // detaching, so that it reaches whoever started the service).
    printf("tndd: listening on %s:%u\n", settings.listenAddress.c_str(), server.port());
    fflush(stdout);
    if (!s_options.foreground) {
        if (!daemonize()) {
            fprintf(stderr, "tndd: cannot start in the background: %s\n", strerror(errno));
            return 1;
        }
        tn::service::setServiceLogLevel(s_appliedLogLevel);
        TNDD_LOG_INFO("started as process %d, listening on %s:%u\n", static_cast<int>(getpid()),
                      settings.listenAddress.c_str(), server.port());
    }
    server.handleSignals(reload);
    tn::service::Advertisement advertisement; // after the fork: its event thread lives in this process
    if (s_options.advertise || tn::service::advertiseSetting(s_options.config).value_or(false)) {
        // A service nobody else can find still serves this host: the failure is a warning.
        if (auto advertised = advertisement.start(settings.listenAddress, server.port()); !advertised)
            TnLogWarning("tndd - not advertised: %s\n", advertised.error().message.c_str());
    }
    const int status = server.run();
    advertisement.stop();
    return status;
}
