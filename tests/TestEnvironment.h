// SPDX-License-Identifier: MIT
// Test-program set-up shared by the unit tests: the library is initialised once per program.
#pragma once

#include <TenvarDevice/TnRuntime.h>

#include <gtest/gtest.h>

namespace tn::test {

class LibraryEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { TnRuntimeInitialize(); }
};

// Registers the environment from a namespace-scope initialiser in each test program that includes this.
inline ::testing::Environment* const g_libraryEnvironment =
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

} // namespace tn::test
