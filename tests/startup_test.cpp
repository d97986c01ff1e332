// SPDX-License-Identifier: MIT
// Start-up hooks and local notifications: delivery by name and sender, the main and application pools.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnLocalNotification.h>
#include <TenvarDevice/TnRuntime.h>
#include "Shared/TnLocalNotificationInternal.h"

namespace {

// Instances count their destruction, which shows which pool (if any) released them.
int s_destroyed = 0;
TnRuntimeClassDefinition s_countedClass = {0,
                                           "TestCountedRef",
                                           sizeof(TnRuntimeBase),
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           [](TnTypeRef) { ++s_destroyed; },
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr};

TnTypeRef newCounted() {
    return __TnRuntimeCreateInstance(&s_countedClass);
}

class StartupHooks : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        TnRuntimeInitialize();
        (void)TnRuntimeRegisterClass(&s_countedClass);
    }
    void SetUp() override { s_destroyed = 0; }
};

TEST_F(StartupHooks, TheLoadingThreadGetsTheMainLoopAndAPoolOnItsFirstPass) {
    auto loop = tn::RunLoop::main();
    ASSERT_EQ(loop, tn::RunLoop::current()) << "the initialising thread owns the main loop";
    auto keepAlive = tn::RunLoopSource::create([](tn::RunLoopSource&, void*) {});
    loop->addSource(keepAlive, tn::kRunLoopDefaultMode);
    EXPECT_EQ(loop->runInMode(tn::kRunLoopDefaultMode, 0, tn::ReturnAfterSourceHandled::No),
              tn::RunLoopResult::TimedOut);
    keepAlive->invalidate();

    // Autoreleased outside any pool of its own: the main pool holds it; clearing the thread's pools
    // (which the library itself never does) shows that it was there.
    TnAutorelease(newCounted());
    EXPECT_EQ(s_destroyed, 0);
    __TnAutoreleasePoolClearAll();
    EXPECT_EQ(s_destroyed, 1);
}

TEST_F(StartupHooks, LaunchAndTerminateNotificationsBracketTheApplicationPool) {
    TnLocalNotificationPost(kTnApplicationWillFinishLaunchingNotification, nullptr, nullptr);
    TnAutorelease(newCounted());
    TnLocalNotificationPost(kTnAppDidActivateNotification, nullptr, nullptr); // ignored by the hooks
    EXPECT_EQ(s_destroyed, 0);
    TnLocalNotificationPost(kTnApplicationWillTerminateNotification, nullptr, nullptr);
    EXPECT_EQ(s_destroyed, 1) << "termination drains the application pool";
    // A second termination without a launch has no pool to release.
    TnLocalNotificationPost(kTnApplicationWillTerminateNotification, nullptr, nullptr);
    EXPECT_EQ(s_destroyed, 1);
}

struct Delivery {
    std::string observer;
    std::string name;
};
std::vector<Delivery> s_deliveries;

void recordDelivery(void* observer, const char* name, TnTypeRef, TnTypeRef) {
    s_deliveries.push_back({static_cast<const char*>(observer), name});
}

TEST(LocalNotificationCenter, DeliversByNameAndSenderImmediately) {
    tn::LocalNotificationCenter center;
    int senderA = 0;
    int senderB = 0;
    char all[] = "all";
    char activate[] = "activate";
    char activateFromA[] = "activateFromA";
    center.addObserver(all, recordDelivery, nullptr, nullptr);
    center.addObserver(activate, recordDelivery, kTnAppDidActivateNotification, nullptr);
    center.addObserver(activateFromA, recordDelivery, kTnAppDidActivateNotification, &senderA);

    struct Case {
        const char* name;
        TnTypeRef object;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {kTnAppDidActivateNotification, &senderA, {"all", "activate", "activateFromA"}},
        {kTnAppDidActivateNotification, &senderB, {"all", "activate"}},
        {kTnAppDidActivateNotification, nullptr, {"all", "activate"}},
        {kTnAppDidDeactivateNotification, &senderA, {"all"}},
        {nullptr, nullptr, {}},
        {"", nullptr, {}},
    };
    for (const Case& c : cases) {
        s_deliveries.clear();
        center.post(c.name, c.object, nullptr);
        std::vector<std::string> observers;
        for (const Delivery& d : s_deliveries) {
            observers.push_back(d.observer);
            EXPECT_EQ(d.name, c.name);
        }
        EXPECT_EQ(observers, c.expected) << (c.name ? c.name : "(null)");
    }

    // Removal by name keeps the observer's other registrations; removal without a name ends them all.
    center.addObserver(all, recordDelivery, kTnAppDidDeactivateNotification, nullptr);
    center.removeObserver(all, kTnAppDidDeactivateNotification);
    s_deliveries.clear();
    center.post(kTnAppDidDeactivateNotification, nullptr, nullptr);
    EXPECT_EQ(s_deliveries.size(), 1u) << "the catch-all registration remains";
    center.removeObserver(all, nullptr);
    center.removeObserver(activate, nullptr);
    center.removeObserver(activateFromA, nullptr);
    s_deliveries.clear();
    center.post(kTnAppDidActivateNotification, &senderA, nullptr);
    EXPECT_TRUE(s_deliveries.empty());
}

TEST(LocalNotificationCenter, AnObserverRemovedDuringAPostIsNotCalledAfterwards) {
    static tn::LocalNotificationCenter center;
    static int laterCalls = 0;
    static char later[] = "later";
    center.addObserver(
        nullptr, [](void*, const char*, TnTypeRef, TnTypeRef) { center.removeObserver(later, nullptr); },
        kTnFirstObserverAddedNotification, nullptr);
    center.addObserver(
        later, [](void*, const char*, TnTypeRef, TnTypeRef) { ++laterCalls; },
        kTnFirstObserverAddedNotification, nullptr);
    center.post(kTnFirstObserverAddedNotification, nullptr, nullptr);
    EXPECT_EQ(laterCalls, 0);
}

} // namespace
