// SPDX-License-Identifier: MIT
// Test-program set-up shared by the unit tests: the library is initialised once per program, and
// every test runs inside an autorelease pool of its own, drained when the test ends.
#pragma once

#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnRuntime.h>

#include <gtest/gtest.h>

namespace tn::test {

class LibraryEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { TnRuntimeInitialize(); }
};

class PoolPerTest : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo&) override { m_pool = TnAutoreleasePoolCreate(); }
    void OnTestEnd(const ::testing::TestInfo&) override {
        TnRelease(m_pool);
        m_pool = nullptr;
    }

  private:
    TnAutoreleasePoolRef m_pool = nullptr;
};

// Registered from namespace-scope initialisers in each test program that includes this header.
inline ::testing::Environment* const g_libraryEnvironment =
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);
inline const bool g_poolPerTest = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new PoolPerTest);
    return true;
}();

} // namespace tn::test
