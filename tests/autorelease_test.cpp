// SPDX-License-Identifier: MIT
// Autorelease pools: nesting, drain order, out-of-order drains, leaks without a pool, thread exit.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnRuntime.h>
#include "Shared/TnCast.h"
#include "TestEnvironment.h"

namespace {

// This program checks the pools themselves, so its tests run without the per-test pool of the other
// test programs.
const bool s_ownPools = tn::test::withoutPoolPerTest();

// Instances record the order in which they are destroyed.
struct Tracked {
    TnRuntimeBase base;
    int tag;
};

std::vector<int> s_destroyed;
// A tracked object with this tag autoreleases a new object (tag + 100) from its term callback.
constexpr int kAutoreleasesOnTerm = 50;

TnTypeID trackedTypeID();

Tracked* newTracked(int tag) {
    auto* obj = tn::as<Tracked*>(TnRuntimeCreateInstanceWithTypeID(trackedTypeID()));
    obj->tag = tag;
    return obj;
}

void trackedTerm(TnTypeRef obj) {
    const int tag = static_cast<const Tracked*>(obj)->tag;
    s_destroyed.push_back(tag);
    if (tag == kAutoreleasesOnTerm)
        TnAutorelease(newTracked(tag + 100));
}

TnRuntimeClassDefinition s_trackedClass = {0,       "TestTrackedRef", sizeof(Tracked), nullptr, nullptr,
                                           nullptr, trackedTerm,      nullptr,         nullptr, nullptr,
                                           nullptr, nullptr,          nullptr};

TnTypeID trackedTypeID() {
    if (s_trackedClass.typeID == 0)
        (void)TnRuntimeRegisterClass(&s_trackedClass);
    return s_trackedClass.typeID;
}

class AutoreleasePool : public ::testing::Test {
  protected:
    void SetUp() override { s_destroyed.clear(); }
};

TEST_F(AutoreleasePool, InnerDrainReleasesOnlyItsOwnObjects) {
    TnAutoreleasePoolRef outer = TnAutoreleasePoolCreate();
    TnAutorelease(newTracked(1));
    TnAutoreleasePoolRef inner = TnAutoreleasePoolCreate();
    TnAutorelease(newTracked(2));
    TnRelease(inner);
    EXPECT_EQ(s_destroyed, (std::vector<int>{2}));
    TnRelease(outer);
    EXPECT_EQ(s_destroyed, (std::vector<int>{2, 1}));
}

TEST_F(AutoreleasePool, OuterDrainFirstReleasesBothInStackOrderAndOrphansTheInner) {
    TnAutoreleasePoolRef outer = TnAutoreleasePoolCreate();
    TnAutorelease(newTracked(1));
    TnAutoreleasePoolRef inner = TnAutoreleasePoolCreate();
    TnAutorelease(newTracked(2));
    TnRelease(outer);
    EXPECT_EQ(s_destroyed, (std::vector<int>{1, 2}));
    TnRelease(inner); // finds nothing of its own
    EXPECT_EQ(s_destroyed, (std::vector<int>{1, 2}));
}

TEST_F(AutoreleasePool, ObjectAutoreleasedTwiceIsReleasedTwice) {
    TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
    Tracked* obj = newTracked(3);
    TnRetain(obj);
    TnAutorelease(obj);
    TnAutorelease(obj);
    EXPECT_EQ(obj->base._refCount, 2u);
    TnRelease(pool);
    EXPECT_EQ(s_destroyed, (std::vector<int>{3}));
}

TEST_F(AutoreleasePool, ObjectsAutoreleasedDuringADrainAreReleasedByThatDrain) {
    TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
    TnAutorelease(newTracked(kAutoreleasesOnTerm));
    TnRelease(pool);
    EXPECT_EQ(s_destroyed, (std::vector<int>{kAutoreleasesOnTerm, kAutoreleasesOnTerm + 100}));
}

TEST_F(AutoreleasePool, WithoutAPoolTheObjectLeaksButStaysAlive) {
    std::thread([] {
        Tracked* obj = newTracked(4);
        EXPECT_EQ(TnAutorelease(obj), obj);
        EXPECT_EQ(obj->base._refCount, 1u);
        TnRelease(obj); // the test's own cleanup of the "leaked" object
    }).join();
    EXPECT_EQ(s_destroyed, (std::vector<int>{4}));
}

TEST_F(AutoreleasePool, ThreadExitReleasesLeftoversButNotThePools) {
    TnAutoreleasePoolRef leftPool = nullptr;
    std::thread([&] {
        leftPool = TnAutoreleasePoolCreate();
        TnRetain(leftPool); // keep it inspectable after the thread ends
        TnAutorelease(newTracked(5));
        TnAutorelease(newTracked(6));
    }).join();
    EXPECT_EQ(s_destroyed, (std::vector<int>{5, 6}));
    EXPECT_EQ(reinterpret_cast<TnRuntimeBase*>(leftPool)->_refCount, 2u);
    TnRelease(leftPool);
    TnRelease(leftPool); // drains on this thread, where it is on no stack: nothing happens
}

TEST_F(AutoreleasePool, ClearAllDrainsEveryPoolInnermostFirst) {
    TnAutoreleasePoolRef outer = TnAutoreleasePoolCreate();
    TnAutorelease(newTracked(7));
    TnAutoreleasePoolRef inner = TnAutoreleasePoolCreate();
    TnAutorelease(newTracked(8));
    (void)outer;
    (void)inner;
    __TnAutoreleasePoolClearAll();
    EXPECT_EQ(s_destroyed, (std::vector<int>{8, 7}));
}

} // namespace
