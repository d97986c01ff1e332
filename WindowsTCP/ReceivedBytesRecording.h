// SPDX-License-Identifier: MIT
// The process's recording of every byte its notification centers receive, for diagnosis.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include <TenvarDevice/TnBase.h>

// The application name in recording file names; when empty it is set from the executable's name.
TN_EXPORT extern char TENVAR_DEVICE_APP_NAME[256];

namespace Networking {

class SocketData;

// When the binary-logging switch is on, appends the received bytes to the recording file and
// flushes it. The file is opened on first use and stays open for the life of
// the process, shared by every center; when it cannot be opened recording stays off until a later
// arrival manages to. Any thread; serialised by the recording's own lock.
void recordReceivedBytes(std::span<const std::byte> received);
void recordReceivedBytes(const SocketData& received);

// $XDG_STATE_HOME/tnd_b/, or ~/.local/state/tnd_b/ when the variable is unset or not absolute. The
// recordings hold everything the service sent, so the directory is made private (mode 0700).
std::string recordingDirectory();
// The path of the open recording file; empty while none is open.
std::string recordingPath();

} // namespace Networking
