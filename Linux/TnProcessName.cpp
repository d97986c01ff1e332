// SPDX-License-Identifier: MIT
// The calling process's short name from /proc/self/comm.
#include "Shared/TnProcessName.h"

#include <cstdio>
#include <cstring>

namespace tn {

void currentProcessName(char* buffer, size_t size) {
    if (!buffer || size == 0)
        return;
    buffer[0] = '\0';
    FILE* file = fopen("/proc/self/comm", "re");
    if (!file)
        return;
    if (fgets(buffer, static_cast<int>(size), file))
        buffer[strcspn(buffer, "\n")] = '\0';
    fclose(file);
}

} // namespace tn
