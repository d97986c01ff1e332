// SPDX-License-Identifier: MIT
// Test-program set-up shared by the unit tests: the library is initialised once per program, then the
// program's own set-up steps run (classes of its own registering), and every test runs inside an
// autorelease pool of its own, drained when the test ends.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnRuntime.h>

namespace tn::test {

using SetUpStep = void (*)();

inline std::vector<SetUpStep>& setUpSteps() {
    static std::vector<SetUpStep> steps;
    return steps;
}

// Adds a step run once, after the library is initialised and before the first test, in the order
// steps were added. Meant for namespace-scope initialisers: `const bool s_x = addSetUpStep(...)`.
// A fatal failure in a step (ASSERT_…) stops the program's tests.
inline bool addSetUpStep(SetUpStep step) {
    setUpSteps().push_back(step);
    return true;
}

class LibraryEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        TnRuntimeInitialize();
        for (SetUpStep step : setUpSteps()) {
            step();
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
};

inline bool& poolPerTestEnabled() {
    static bool enabled = true;
    return enabled;
}

// For a program that tests the pools themselves: its tests run without a pool around them.
inline bool withoutPoolPerTest() {
    poolPerTestEnabled() = false;
    return true;
}

class PoolPerTest : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo&) override {
        if (poolPerTestEnabled())
            m_pool = TnAutoreleasePoolCreate();
    }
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
