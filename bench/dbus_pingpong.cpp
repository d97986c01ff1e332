// SPDX-License-Identifier: MIT
// tn-bench-dbus: the same round trip as a D-Bus method call through a private bus daemon, as a second
// baseline: client -> dbus-daemon -> server -> dbus-daemon -> client, a byte array each way.
//   tn-bench-dbus server --address BUS --response M
//   tn-bench-dbus client --address BUS --request N [--count 10000] [--warmup 500] [--prefix dbus]
// The server prints "tn-bench-dbus: ready" once it owns its name and serves until it is signalled.
#include <string>
#include <unistd.h>
#include <vector>

#include <dbus/dbus.h>

#include "bench/BenchSupport.h"

namespace {

using namespace tn::bench;

constexpr const char* kProgram = "tn-bench-dbus";
// Serves both as the bus name the server owns and as the interface of the method, so client and
// server agree on one string.
constexpr const char* kName = "org.tenvar.Bench";
constexpr const char* kPath = "/org/tenvar/Bench";
constexpr const char* kMethod = "Ping";

// Opens a connection of its own rather than a shared one, so its user has to close it before
// dropping the last reference. Registering must come before any other traffic, because the bus
// accepts nothing else first.
DBusConnection* connectToBus(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    if (!connection || !dbus_bus_register(connection, &error))
        fail(kProgram,
             std::string("cannot join the bus: ") + (error.message ? error.message : "unknown error"));
    return connection;
}

// For an array of a fixed-size type libdbus wants the address of a pointer to the elements, hence
// the local variable. The bytes are copied into the message, so the same vector can serve for
// every call.
void appendBytes(DBusMessage* message, const std::vector<unsigned char>& bytes) {
    const unsigned char* data = bytes.data();
    dbus_message_append_args(message, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &data, static_cast<int>(bytes.size()),
                             DBUS_TYPE_INVALID);
}

int server(const std::string& address, size_t response) {
    DBusConnection* connection = connectToBus(address);
    DBusError error;
    dbus_error_init(&error);
    // Without queueing, a name that is already taken fails at once instead of leaving this server
    // waiting behind the owner.
    if (dbus_bus_request_name(connection, kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
        fail(kProgram, "cannot own the bench name");
    printf("%s: ready\n", kProgram);
    // A starter may read this line through a pipe, where stdout is buffered, so it must be pushed
    // out before the loop blocks.
    fflush(stdout);
    const std::vector<unsigned char> answer(response, 'r');
    // Blocks without a timeout and returns false once the connection is lost, which is the only
    // way out of the loop.
    while (dbus_connection_read_write(connection, -1)) {
        // One read may bring in several messages, so the queue is emptied before blocking again.
        // Anything that is not the bench method, such as the bus's own signals, is just released.
        while (DBusMessage* message = dbus_connection_pop_message(connection)) {
            if (dbus_message_is_method_call(message, kName, kMethod)) {
                DBusMessage* reply = dbus_message_new_method_return(message);
                appendBytes(reply, answer);
                dbus_connection_send(connection, reply, nullptr);
                // Writes the reply out now, so the client does not wait for the next turn of the
                // loop.
                dbus_connection_flush(connection);
                dbus_message_unref(reply);
            }
            dbus_message_unref(message);
        }
    }
    return 0;
}

// The result keys: PREFIX_rtt_p50_us and so on.
std::string s_prefix = "dbus";

// Makes blocking calls one after another. The sample covers building the request, the round trip
// and releasing both messages; the first warmup calls are made but not recorded.
int client(const std::string& address, size_t request, long count, long warmup) {
    DBusConnection* connection = connectToBus(address);
    const std::vector<unsigned char> payload(request, 'q');
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    for (long i = -warmup; i < count; ++i) {
        const double start = monotonicSeconds();
        DBusMessage* call = dbus_message_new_method_call(kName, kPath, kName, kMethod);
        appendBytes(call, payload);
        DBusError error;
        dbus_error_init(&error);
        // Waits up to 5000 ms. A timeout and an error reply both give null, and the error then
        // holds the reason.
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, 5000, &error);
        dbus_message_unref(call);
        if (!reply)
            fail(kProgram, std::string("call failed: ") + (error.message ? error.message : "unknown error"));
        dbus_message_unref(reply);
        if (i >= 0)
            samples.push_back((monotonicSeconds() - start) * 1e6);
    }
    latencyResults(s_prefix + "_rtt", samples);
    // A private connection must be closed explicitly before its last reference is dropped.
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return 0;
}

} // namespace

// The address is checked before the mode, so leaving it out gives the usage text in either mode.
// An unknown mode falls through to the last line.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string address = option(argc, argv, "--address", "");
    if (address.empty())
        fail(kProgram, "usage: tn-bench-dbus server|client --address BUS [options]");
    if (mode == "server") {
        // Bounds the life of a server that nobody signals; its loop has no time limit of its own.
        alarm(static_cast<unsigned>(optionInt(argc, argv, "--lifetime", 300)));
        return server(address, static_cast<size_t>(optionInt(argc, argv, "--response", 512)));
    }
    if (mode == "client") {
        alarm(300);
        s_prefix = option(argc, argv, "--prefix", s_prefix);
        return client(address, static_cast<size_t>(optionInt(argc, argv, "--request", 512)),
                      optionInt(argc, argv, "--count", 10000), optionInt(argc, argv, "--warmup", 500));
    }
    fail(kProgram, "usage: tn-bench-dbus server|client --address BUS [options]");
}
