// SPDX-License-Identifier: MIT
// Process facts from getpid, the wall clock and /proc/<pid>/comm.
#include "Linux/ProcessUtilities.h"

#include "Linux/RunLoop.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace TenvarDevice {

int GetProcessID() {
    return static_cast<int>(getpid());
}

double GetSeconds() {
    return tn::absoluteTimeGetCurrent() + tn::kAbsoluteTimeIntervalSince1970;
}

bool ProcessNameFromPID(int processID, char* buffer, size_t size) {
    if (!buffer || size == 0 || processID <= 0)
        return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", processID);
    FILE* file = fopen(path, "re");
    if (!file)
        return false;
    // comm holds at most 15 characters and a newline.
    char name[64] = {};
    const bool read = fgets(name, sizeof name, file) != nullptr;
    fclose(file);
    if (!read)
        return false;
    name[strcspn(name, "\n")] = '\0';
    snprintf(buffer, size, "%s", name);
    return true;
}

} // namespace TenvarDevice
