// SPDX-License-Identifier: MIT
// The tool's side of a device service connection, on the binding layer: reaching the service,
// waiting on the main run loop with a deadline, finding a device, and sending one command and
// waiting for its one answer.
#pragma once

#include <functional>
#include <string>

#include <TenvarDevice/TenvarDevice.hpp>
#include "Shared/AutoreleasePool.h"
#include "Shared/TnCast.h"

namespace tnd {

// Exit codes of the tool; README.md and `tnd --help` list them for users.
enum ExitCode : int {
    kExitSuccess = 0,
    kExitFailure = 1, // a file could not be read or written
    kExitUsage = 2,
    kExitUnreachable = 3,
    kExitNoSuchDevice = 4,
    kExitTimeout = 5,
    kExitDeviceError = 6,
    kExitInterrupted = 130, // as a shell reports a program ended by SIGINT
};

// An error that ends the program: one line for standard error and the exit code.
struct Failure {
    int code;
    std::string message;
};

// Set by SIGINT and SIGTERM: waits end early and long-running commands stop cleanly.
bool interrupted();
// Forgets an interruption that has been acted on, so that clean-up can still wait.
void clearInterrupted();
void installInterruptHandlers();

// An autorelease pool for the life of a scope (also when a Failure leaves it).
using PoolScope = tn::AutoreleasePool;

// Seconds on a monotonic clock.
double now();

std::string text(TnStringRef string);

using tn::as;

class Client {
  public:
    Client(std::string host, int port, double timeout);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Reaches the service and waits until the device list it sent on connecting is complete: the
    // service answers the center's "poll" with one status per device and no end mark, so the list
    // counts as complete once no device has arrived for a short quiet time. Throws Failure
    // (unreachable) when no connection is made within the timeout.
    void connect();
    TnDeviceCenterRef center() const { return m_binding ? m_binding->center() : nullptr; }
    const std::shared_ptr<TdDeviceCenter>& binding() const { return m_binding; }
    double timeout() const { return m_timeout; }
    std::string address() const {
        return (m_host.find(':') != std::string::npos ? "[" + m_host + "]" : m_host) + ":" +
               std::to_string(m_port);
    }

    // Runs the main run loop until done() is true, the deadline (seconds from now; negative waits
    // without limit) passes or the program is interrupted; answers done(). One run of the loop: it
    // sleeps until something happens.
    bool runUntil(const std::function<bool()>& done, double seconds);
    // Reads what the service sends for one quiet time (as long as the device list took): frames
    // posted before it are on their way, and closing afterwards leaves nothing unread behind.
    void settle();
    // Called on every change of the connection after connect() (the center reconnects by itself).
    void setConnectionHook(std::function<void(bool connected)> hook) { m_connectionHook = std::move(hook); }

    // The device named (path, name or display name, paths and display names without regard to
    // case), or the only device when name is empty. Throws Failure (no such device, or usage when
    // several devices are listed and none was named). The record stays valid until the program's
    // outermost autorelease pool is drained.
    std::shared_ptr<TdDevice> findDevice(const std::string& name);

    // Sends the command to the device and waits for its answer; the answer is retained (the caller
    // releases it). Throws Failure on timeout and on a response code other than 0.
    TnDeviceCommandResponseRef send(const std::shared_ptr<TdDevice>& device, TnDeviceCommandRef command);

    // Called every tenth of a second while a wait lasts (to draw progress).
    void setWaitHook(std::function<void()> hook) { m_waitHook = std::move(hook); }

  private:
    // After an interruption during a measurement or calibration: asks the device to cancel it
    // (CancelMeasure) and says whether it did; other commands are only interrupted.
    Failure cancelAtDevice(const std::shared_ptr<TdDevice>& device, const std::string& name,
                           const std::string& what);
    // Why no connection was made: nothing listening, a full service or no answer in time.
    Failure unreachable(bool droppedAtOnce) const;

    std::string m_host;
    std::string m_numericHost;
    int m_port;
    double m_timeout;
    std::shared_ptr<TdDeviceCenter> m_binding;
    std::function<void()> m_waitHook;
    std::function<void(bool)> m_connectionHook;
    bool m_everConnected = false;
    int m_drops = 0;
    double m_quietSeconds = 0.1;
};

// Describes a response code for a one-line error, with the exit code it maps to.
Failure deviceFailure(const TdDevice& device, TnDeviceCommandResponseRef response);

} // namespace tnd
