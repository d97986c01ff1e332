// SPDX-License-Identifier: MIT
// Assertions for programming errors: they name the source file and the failed condition, then abort.
#pragma once

namespace tn {
[[noreturn]] void assertFailed(const char* sourceName, const char* condition, int line);
}

// sourceName is the file as the project names it ("Shared/TnRuntime"), not the compiler's path.
#define TN_ASSERT(sourceName, condition)                                                                     \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            ::tn::assertFailed(sourceName, #condition, __LINE__);                                            \
    } while (0)
