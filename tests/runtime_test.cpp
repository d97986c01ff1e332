// SPDX-License-Identifier: MIT
// The object runtime: type IDs, life cycle, generic operations, dynamic casts and zombies.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/TnCast.h"
#include "TestEnvironment.h"

namespace {

// A small class of the test's own: counts its terms and orders instances by a value field.
struct Counted {
    // The runtime header has to be the first member. The callbacks and the runtime refer to the
    // same address, one as a Counted and the other as a TnRuntimeBase, and sizeof(Counted) in the
    // class definition covers both parts.
    TnRuntimeBase base;
    int value;
};

// Shared by the whole suite and set back to zero before each test. It is a plain int, which is
// enough for the threaded test because the threads are joined before the count is read.
int s_terms = 0;

// Leaves the memory alone: term is a notice that the object is going away, and the count is how a
// test sees destruction without reading the object afterwards.
void countedTerm(TnTypeRef) {
    ++s_terms;
}
int32_t countedCompare(TnTypeRef a, TnTypeRef b) {
    const int va = static_cast<const Counted*>(a)->value;
    const int vb = static_cast<const Counted*>(b)->value;
    // Compares instead of subtracting, so values far apart cannot overflow. It also yields exactly
    // -1, 0 or 1, and the table in CompareOrdersNullsAndTypes checks for those exact numbers.
    return va < vb ? -1 : (va > vb ? 1 : 0);
}
uint32_t countedHash(TnTypeRef a) {
    // The value is its own hash, so two instances that compare equal also hash equal;
    // newCounted(1) must hash to 1.
    return static_cast<uint32_t>(static_cast<const Counted*>(a)->value);
}

// The leading 0 is the type ID before registration. SetUpTestSuite tests for it, and newCounted
// reads the registered ID from the same field, so registration has to come first. The slots are
// positional: a callback moved by one place would be taken for another operation.
TnRuntimeClassDefinition s_countedClass = {0,       "TestCountedRef", sizeof(Counted), nullptr, nullptr,
                                           nullptr, countedTerm,      countedCompare,  nullptr, nullptr,
                                           nullptr, nullptr,          countedHash};
// A header and no callbacks at all. Instances of this class show the runtime's fallbacks, such as
// a hash of 0 and comparison by pointer.
TnRuntimeClassDefinition s_bareClass = {0,       "TestBareRef", sizeof(TnRuntimeBase),
                                        nullptr, nullptr,       nullptr,
                                        nullptr, nullptr,       nullptr,
                                        nullptr, nullptr,       nullptr,
                                        nullptr};

// The caller owns the one reference that creation gives and must release it. The value is filled
// in afterwards because creation takes nothing but the type ID.
Counted* newCounted(int value) {
    auto* obj = tn::as<Counted*>(TnRuntimeCreateInstanceWithTypeID(s_countedClass.typeID));
    // A failed creation is handed back as null, so that the caller's own check reports it instead
    // of a crash here.
    if (obj)
        obj->value = value;
    return obj;
}

class Runtime : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The suite may be set up more than once in a process, for example with gtest's repeat
        // option. A nonzero ID shows that the classes are already in the table, and they are not
        // registered again. Fixed library IDs end at 25, so the first free one is 26.
        if (s_countedClass.typeID == 0) {
            ASSERT_GE(TnRuntimeRegisterClass(&s_countedClass), 26);
            ASSERT_GE(TnRuntimeRegisterClass(&s_bareClass), 26);
        }
    }
    void SetUp() override { s_terms = 0; }
};

TEST_F(Runtime, LibraryClassesHaveTheirFixedTypeIDs) {
    struct Row {
        int id;
        const char* name;
    };
    // These rows and the three skipped IDs below together cover 0 to 25 without a hole. A new
    // library class with a fixed ID needs a row here, or one of the skipped numbers moved out of
    // the loop below.
    const std::vector<Row> rows = {
        {0, "TnConstStringRef"},
        {1, "TnStringRef"},
        {2, "TnDataRef"},
        {3, "TnMappedDataRef"},
        {4, "TnCoderRef"},
        {6, "TnArrayRef"},
        {7, "TnDictionaryRef"},
        {8, "TnDeviceCenterRef"},
        {9, "TnReceiptRef"},
        {11, "TnMeasurementColorRef"},
        {12, "TnMeasurementRef"},
        {13, "TnMeasurementSetRef"},
        {14, "TnDeviceCommandRef"},
        {15, "TnDeviceCommandResponseRef"},
        {16, "TnDeviceRef"},
        {17, "TnDeviceMessageRef"},
        {18, "TnTargetedResponseRef"},
        {20, "TnAutoreleasePoolRef"},
        {21, "TnHardwareDeviceRef"},
        {22, "TnHardwareManagerRef"},
        {23, "TnNumberRef"},
        {24, "TnLibraryRef"},
        {25, "TnDeviceCenterBrowserRef"},
    };
    for (const Row& row : rows)
        EXPECT_STREQ(__TnGetTypeIDClassName(row.id), row.name) << "type ID " << row.id;
    // A gap in the fixed IDs has no definition, but its name is still a printable text and not
    // null.
    for (int skipped : {5, 10, 19}) {
        EXPECT_EQ(_TnRuntimeGetClassDefinition(skipped), nullptr) << skipped;
        EXPECT_STREQ(__TnGetTypeIDClassName(skipped), "no type");
    }
    EXPECT_STREQ(__TnGetTypeIDClassName(-1), "no type");
    // 4095 is the last ID the table can hold, as RegistrationStopsAtAFullTable shows, so 4096 is
    // the first one out of range.
    EXPECT_STREQ(__TnGetTypeIDClassName(4096), "no type");
    // In range but not registered in this process: the lookup must give null, not an empty
    // definition.
    EXPECT_EQ(_TnRuntimeGetClassDefinition(4095), nullptr);
}

TEST_F(Runtime, ReleaseDestroysAtZeroAndRunsTermOnce) {
    Counted* obj = newCounted(7);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->base._refCount, 1u);
    EXPECT_EQ(obj->base.magic, kTnRuntimeMagic);
    // TnRetain hands back its argument, so it can be used inside an expression.
    EXPECT_EQ(TnRetain(obj), obj);
    EXPECT_EQ(obj->base._refCount, 2u);
    // The count goes from 2 to 1, so term must not run yet. The next release takes it to 0, and
    // after that obj must not be read; the test looks at s_terms only.
    TnRelease(obj);
    EXPECT_EQ(s_terms, 0);
    TnRelease(obj);
    EXPECT_EQ(s_terms, 1);
}

// Threads share one object the way a worker running the device center's loop shares it with the main
// loop: each retains and releases it many times over, then drops a reference of its own. No update
// may be lost (a lost decrement leaks, a lost increment frees early) and term runs once, after the
// last release, whichever thread makes it.
TEST_F(Runtime, ConcurrentRetainAndReleaseLoseNoUpdate) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 200000;
    Counted* obj = newCounted(1);
    ASSERT_NE(obj, nullptr);
    // Starts at 1 because creation already gave the first reference: 1 + 5 makes the six that the
    // threads will drop later.
    for (int i = 1; i < kThreads; ++i)
        TnRetain(obj); // one reference per thread
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([obj] {
            // Every round is balanced, and the thread's own reference is held throughout, so the
            // count stays between 6 and 18 and never gets near zero. Six threads with four updates
            // in each of 200000 rounds make 4.8 million updates competing for one counter.
            for (int i = 0; i < kRounds; ++i) {
                TnRetain(obj);
                TnRetain(obj);
                TnRelease(obj);
                TnRelease(obj);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // After the joins nobody else touches the counter, so it can be read directly. Any lost update
    // would leave it off by at least one.
    EXPECT_EQ(obj->base._refCount, static_cast<uint32_t>(kThreads));
    EXPECT_EQ(s_terms, 0);

    // Destroying a std::thread that is still joinable ends the process; these have been joined, so
    // the vector can be emptied and used again.
    threads.clear();
    // Now the six references go at once from six threads. Exactly one release can see the count
    // reach zero, and that one runs term.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([obj] { TnRelease(obj); });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(s_terms, 1);
}

TEST_F(Runtime, GenericOperationsOnNullAndForeignPointersAreNeutral) {
    int foreign[4] = {1, 2, 3, 4};
    // One pointer to nothing and one to readable memory that holds no runtime object. Both must go
    // through every operation below without a crash or a write.
    for (const void* bad : {static_cast<const void*>(nullptr), static_cast<const void*>(foreign)}) {
        // Retain passes a bad pointer through unchanged, while autorelease and copy answer null. A
        // caller cannot use the result of TnRetain to tell whether the object was valid.
        EXPECT_EQ(TnRetain(bad), bad);
        TnRelease(bad);
        EXPECT_EQ(TnAutorelease(bad), nullptr);
        EXPECT_EQ(TnCopy(bad), nullptr);
        EXPECT_EQ(TnHash(bad), 0u);
        EXPECT_EQ(TnCopyDescription(bad), nullptr);
        EXPECT_EQ(TnRuntimeGetClassDefinitionFromObject(bad), nullptr);
        // "TnTypeRef" accepts any real object, as DynamicCastFollowsClassNames shows, so a null
        // here comes from the pointer check and not from the name.
        EXPECT_EQ(__TnDynamicCastHelper(bad, "TnTypeRef"), nullptr);
        EXPECT_FALSE(__TnRuntimeIsATnType(bad));
        TnShow(bad);
    }
    EXPECT_EQ(TnGetTypeID(nullptr), -1);
    EXPECT_EQ(foreign[0], 1); // untouched
}

TEST_F(Runtime, CompareOrdersNullsAndTypes) {
    Counted* a = newCounted(1);
    Counted* b = newCounted(2);
    Counted* a2 = newCounted(1);
    TnTypeRef bare1 = TnRuntimeCreateInstanceWithTypeID(s_bareClass.typeID);
    TnTypeRef bare2 = TnRuntimeCreateInstanceWithTypeID(s_bareClass.typeID);
    struct Row {
        const char* what;
        TnTypeRef left, right;
        int32_t expected;
    };
    // Two results are not an ordering. Different types give 1 in both directions, and two objects
    // without a compare callback give -1 in both directions. They mean no more than "not equal",
    // so sorting mixed or bare objects by this function has no defined order.
    const Row rows[] = {
        {"two nulls", nullptr, nullptr, 0},
        {"null first", nullptr, a, -1},
        {"null second", a, nullptr, 1},
        {"different types", a, bare1, 1},
        {"different types reversed", bare1, a, 1},
        {"same pointer", bare1, bare1, 0},
        {"no compare callback", bare1, bare2, -1},
        {"no compare callback reversed", bare2, bare1, -1},
        {"callback less", a, b, -1},
        {"callback greater", b, a, 1},
        {"callback equal", a, a2, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(TnCompareObjects(row.left, row.right), row.expected) << row.what;
        // Equality has to follow from the comparison: only a result of 0 counts as equal. For a
        // and a2, separate objects that both hold 1, the callback gives 0 and TnEqual must give 1.
        EXPECT_EQ(TnEqual(row.left, row.right), row.expected == 0 ? 1 : 0) << row.what;
    }
    EXPECT_EQ(TnHash(a), 1u);
    // Without a hash callback the result is 0, the same value a null pointer gives.
    EXPECT_EQ(TnHash(bare1), 0u);
    for (TnTypeRef obj :
         {static_cast<TnTypeRef>(a), static_cast<TnTypeRef>(b), static_cast<TnTypeRef>(a2), bare1, bare2})
        TnRelease(obj);
}

TEST_F(Runtime, DynamicCastFollowsClassNames) {
    Counted* obj = newCounted(0);
    EXPECT_EQ(__TnDynamicCastHelper(obj, "TestCountedRef"), obj);
    // The generic handle name matches an object of any class, including one the library does not
    // know.
    EXPECT_EQ(__TnDynamicCastHelper(obj, "TnTypeRef"), obj);
    EXPECT_EQ(__TnDynamicCastHelper(obj, "TnStringRef"), nullptr);
    EXPECT_EQ(__TnDynamicCastHelper(obj, "TestCounted"), nullptr); // a shorter name is another class
    EXPECT_EQ(__TnDynamicCastHelper(obj, nullptr), nullptr);
    TnRelease(obj);

    TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
    EXPECT_EQ(__TnDynamicCastHelper(pool, "TnAutoreleasePoolRef"), pool);
    EXPECT_EQ(__TnDynamicCastHelper(pool, "TnDataRef"), nullptr);
    TnRelease(pool);
}

TEST_F(Runtime, DefaultCopyRetainsAndDefaultDescriptionNamesClassAndAddress) {
    Counted* obj = newCounted(3);
    // The class has no copy callback, so the copy is the same object with one more reference. It
    // must be released like a real copy, and a change through one pointer shows through the other.
    EXPECT_EQ(TnCopy(obj), obj);
    EXPECT_EQ(obj->base._refCount, 2u);
    TnRelease(obj);
    // The description is a new reference that the caller releases. It does not hold obj, which is
    // released separately below.
    TnStringRef description = TnCopyDescription(obj);
    char expected[64];
    // Uses %p for the expected text too, since the form of a printed pointer depends on the C
    // library. With a 64-bit address in the usual 0x form the text takes 36 bytes with its
    // terminator, well within the 64.
    snprintf(expected, sizeof expected, "TestCountedRef <%p>", static_cast<void*>(obj));
    EXPECT_STREQ(TnStringGetCString(description), expected);
    TnRelease(description);
    TnRelease(obj);
}

TEST_F(Runtime, ConstantStringsAreStringsAndSurviveAnyNumberOfReleases) {
    TnStringRef constant = TnConstStringCreateWithCString("runtime-test");
    TnStringRef string = TnStringCreateWithCString("runtime-test");
    // The two have different fixed IDs, 0 and 1, yet count as the same type, and the cast below
    // accepts the constant under the string's name.
    EXPECT_TRUE(__TnRuntimeIsSameTnType(constant, string));
    EXPECT_EQ(__TnDynamicCastHelper(constant, "TnStringRef"), constant);
    EXPECT_TRUE(TnEqual(constant, string));
    // Five releases against one creation would destroy a counted object. Asking for the same text
    // again must still return the same pointer, which shows that constants are shared by content.
    for (int i = 0; i < 5; ++i)
        TnRelease(constant);
    EXPECT_EQ(TnConstStringCreateWithCString("runtime-test"), constant);
    EXPECT_STREQ(TnStringGetCString(constant), "runtime-test");
    TnRelease(string);
}

TEST_F(Runtime, HashBytesIsTheElfHash) {
    struct Row {
        std::string bytes;
        uint32_t expected;
    };
    // Each step shifts the hash left by 4 and adds a byte: "abc" gives 0x61, then 0x610 + 0x62 =
    // 0x672, then 0x6720 + 0x63 = 0x6783. With eight 0xFF bytes the sixth step reaches 0x10FFFFEF,
    // whose top nibble folds back to give 0x00FFFFFF. The seventh gives 0x100000EF, folded to
    // 0xFF, and the eighth 0x10EF. Bytes must be added as unsigned; a sign-extended 0xFF would
    // change the result.
    const Row rows[] = {
        {"", 0u},
        {"abc", 0x6783u},
        {"a", 0x61u},
        // Long enough for the top nibble to fold back into the low bits.
        {std::string(8, '\xff'), 0x10EFu},
        {"TnStringRef", 0x08BFF206u},
    };
    for (const Row& row : rows)
        EXPECT_EQ(TnHashBytes(row.bytes.data(), static_cast<uint32_t>(row.bytes.size())), row.expected)
            << row.bytes.size();
    // A null pointer gives 0 whatever the length says, so the ten bytes are never read.
    EXPECT_EQ(TnHashBytes(nullptr, 10), 0u);
}

TEST_F(Runtime, RegistrationRefusesNullAndUnknownIDsCreateNothing) {
    EXPECT_EQ(TnRuntimeRegisterClass(nullptr), -1);
    EXPECT_EQ(TnRuntimeCreateInstanceWithTypeID(4095), nullptr);
    EXPECT_EQ(TnRuntimeCreateInstanceWithTypeID(-7), nullptr);
    // 5 is one of the gaps in the fixed IDs, so being below the library's highest ID is not enough
    // to be creatable.
    EXPECT_EQ(TnRuntimeCreateInstanceWithTypeID(5), nullptr);
    EXPECT_EQ(__TnRuntimeCreateInstance(nullptr), nullptr);
}

TEST_F(Runtime, AllocatorRefusesWrappingCallocAndNullsTheFreedVariable) {
    // The product is 2 to the power 32, which becomes 0 in 32 bits. Without a check the caller
    // would get a tiny block and believe it held four gigabytes.
    EXPECT_EQ(TnRuntimeCalloc(0x10000, 0x10000), nullptr);
    auto* block = static_cast<unsigned char*>(TnRuntimeCalloc(16, 4));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(block[i], 0);
    // Takes the address of the variable, not the pointer itself; that is how it can set block to
    // null and keep it from being used again.
    TnRuntimeDeallocate(&block);
    EXPECT_EQ(block, nullptr);
    TnRuntimeDeallocate(nullptr);
}

TEST_F(Runtime, SecondInitializationRegistersNothing) {
    // s_bareClass is the last class the fixture registers, so the next ID is free. If a second
    // initialization registered its classes again, one of them would land there and the name would
    // change.
    const char* before = __TnGetTypeIDClassName(s_bareClass.typeID + 1);
    TnRuntimeInitialize();
    EXPECT_STREQ(__TnGetTypeIDClassName(s_bareClass.typeID + 1), before);
    EXPECT_STREQ(__TnGetTypeIDClassName(20), "TnAutoreleasePoolRef");
}

TEST_F(Runtime, UnitTestHooksKeepTheirFlags) {
    // 5 and not 1, so that a hook which reduces the flags to true or false would be noticed.
    TnSetIgnoreFailedAssertsForUnitTests(5);
    EXPECT_EQ(TnIgnoreFailedAssertsForUnitTests(), 5u);
    TnAssertFailedForUnitTest();
    // Reading the mark also clears it, so the second call must say false. Two checks in a row
    // cannot both see one failure.
    EXPECT_TRUE(TnTestAndResetFailedAssertForUnitTests());
    EXPECT_FALSE(TnTestAndResetFailedAssertForUnitTests());
    EXPECT_FALSE(__TnDebugIsObjectWatched(nullptr));
}

TEST(RuntimeDeath, CreatingAClassWithoutNameAsserts) {
    // The size is valid and the name is the one bad field, so the assertion can have no other
    // cause. A null definition, by contrast, is answered with null and no assertion.
    static TnRuntimeClassDefinition nameless = {0,       nullptr, sizeof(TnRuntimeBase),
                                                nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr,
                                                nullptr};
    EXPECT_DEATH(__TnRuntimeCreateInstance(&nameless), "Shared/TnRuntime.*def->name");
}

int s_zombieTerms = 0;

// Runs in a child process: zombie mode is process-wide. Exits 0 when a double release was survived.
[[noreturn]] void releaseTwiceAsZombie() {
    // Has to come before the releases, since the mode decides what happens when a count reaches
    // zero.
    _TnEnableZombies(1);
    static TnRuntimeClassDefinition zombieClass = {};
    zombieClass.name = "TestZombieRef";
    zombieClass.datSize = sizeof(TnRuntimeBase);
    zombieClass.term = [](TnTypeRef) { ++s_zombieTerms; };
    TnTypeRef obj = TnRuntimeCreateInstanceWithTypeID(TnRuntimeRegisterClass(&zombieClass));
    TnRelease(obj);
    TnRelease(obj); // double release: reported and ignored
    // Reading the header after the last release is possible only because zombie mode keeps the
    // memory.
    const auto* base = static_cast<const TnRuntimeBase*>(obj);
    // The exit code carries the verdict, as the parent sees none of the child's variables. Term
    // must not have run, the magic must be intact, and the count must still be 0: a second
    // decrement would have wrapped it to 0xFFFFFFFF. _exit leaves without running the exit
    // handlers copied from the test process.
    _exit(s_zombieTerms == 0 && base->magic == kTnRuntimeMagic && base->_refCount == 0 ? 0 : 1);
}

TEST(RuntimeDeath, ZombieModeReportsDoubleReleaseInsteadOfTouchingFreedMemory) {
    EXPECT_EXIT(releaseTwiceAsZombie(), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeDeath, RegistrationStopsAtAFullTable) {
    // Runs in a child process because a full table cannot be emptied, and later tests in this
    // process still register classes.
    EXPECT_EXIT(
        {
            static TnRuntimeClassDefinition filler[kTnRuntimeMaxClasses];
            int last = 0;
            for (auto& def : filler) {
                // Every filler has the same name, so registration must not depend on names being
                // unique.
                def.name = "TestFillerRef";
                def.datSize = sizeof(TnRuntimeBase);
                const TnTypeID id = TnRuntimeRegisterClass(&def);
                if (id < 0)
                    break;
                // Keeps the highest ID that was accepted. It has to be 4095, which shows that the
                // last slot is usable, and one further class must then be refused with -1.
                last = id;
            }
            static TnRuntimeClassDefinition extra = filler[0];
            _exit(last == 4095 && TnRuntimeRegisterClass(&extra) == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

// Each handle type's fixed ID, as the checked cast knows it, with the class name it must stand for.
struct HandleRow {
    const char* handle;
    tn::TypeID id;
};
// The argument is used once as text and once as a type, so the name and the ID in a row always
// speak of the same handle.
#define HANDLE_ROW(Ref)                                                                                      \
    HandleRow {                                                                                              \
#Ref, tn::TypeIDOf < Ref> ::value                                                                    \
    }
// Covers the classes of the fixed ID table except TnConstStringRef, whose objects are handled as
// TnStringRef.
const HandleRow kHandleRows[] = {
    HANDLE_ROW(TnStringRef),
    HANDLE_ROW(TnDataRef),
    HANDLE_ROW(TnMappedDataRef),
    HANDLE_ROW(TnCoderRef),
    HANDLE_ROW(TnArrayRef),
    HANDLE_ROW(TnDictionaryRef),
    HANDLE_ROW(TnDeviceCenterRef),
    HANDLE_ROW(TnReceiptRef),
    HANDLE_ROW(TnMeasurementColorRef),
    HANDLE_ROW(TnMeasurementRef),
    HANDLE_ROW(TnMeasurementSetRef),
    HANDLE_ROW(TnDeviceCommandRef),
    HANDLE_ROW(TnDeviceCommandResponseRef),
    HANDLE_ROW(TnDeviceRef),
    HANDLE_ROW(TnDeviceMessageRef),
    HANDLE_ROW(TnTargetedResponseRef),
    HANDLE_ROW(TnAutoreleasePoolRef),
    HANDLE_ROW(TnHardwareDeviceRef),
    HANDLE_ROW(TnHardwareManagerRef),
    HANDLE_ROW(TnNumberRef),
    HANDLE_ROW(TnLibraryRef),
    HANDLE_ROW(TnDeviceCenterBrowserRef),
};
#undef HANDLE_ROW

} // namespace

TEST_F(Runtime, CheckedCastKnowsEachHandleByItsClassID) {
    // Looks up the cast's own ID in the runtime's table. If the two numberings drift apart, the
    // checked cast would accept objects of the wrong class, and this is where it shows.
    for (const HandleRow& row : kHandleRows)
        EXPECT_STREQ(__TnGetTypeIDClassName(static_cast<TnTypeID>(row.id)), row.handle);
}

TEST_F(Runtime, CheckedCastAcceptsItsClassAndTheClassesThatStandForIt) {
    TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
    TnStringRef constant = TnConstStringCreateWithCString("constant");
    TnStringRef string = TnStringCreateWithCString("mutable");
    Counted* counted = newCounted(0);
    int foreign[4] = {};

    EXPECT_EQ(tn::dynamicCast<TnAutoreleasePoolRef>(pool), pool);
    EXPECT_EQ(tn::dynamicCast<TnStringRef>(string), string);
    EXPECT_EQ(tn::dynamicCast<TnStringRef>(constant), constant); // a constant string is a string
    EXPECT_EQ(tn::dynamicCast<TnDataRef>(string), nullptr);
    EXPECT_EQ(tn::dynamicCast<TnStringRef>(pool), nullptr);
    // Its ID is 26 or higher, outside the range of the library's handles.
    EXPECT_EQ(tn::dynamicCast<TnStringRef>(counted), nullptr); // a class of the application's own
    EXPECT_EQ(tn::dynamicCast<TnStringRef>(foreign), nullptr);
    EXPECT_EQ(tn::dynamicCast<TnStringRef>(nullptr), nullptr);
    EXPECT_TRUE(tn::is<TnStringRef>(constant));
    EXPECT_FALSE(tn::is<TnArrayRef>(string));

    // A writable array, because mkstemp replaces the six X characters in place with the name it
    // chose.
    char path[] = "/tmp/tn-cast-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "bytes", 5), 5);
    close(fd);
    TnStringRef pathString = TnStringCreateWithCString(path);
    TnDataRef mapped = TnDataCreateWithMappedFileAtPath(pathString);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(tn::dynamicCast<TnDataRef>(mapped), mapped); // mapped data is data
    // tn::as does no check here; it just gives the expected pointer the type needed for the
    // comparison.
    EXPECT_EQ(tn::dynamicCast<TnMappedDataRef>(mapped), tn::as<TnMappedDataRef>(mapped));
    EXPECT_EQ(tn::dynamicCast<TnStringRef>(mapped), nullptr);
    unlink(path);

    // The constant is left out: constants are shared and outlive any number of releases, so there
    // is no reference to give back.
    for (TnTypeRef obj : {static_cast<TnTypeRef>(mapped), static_cast<TnTypeRef>(pathString),
                          static_cast<TnTypeRef>(counted), static_cast<TnTypeRef>(string)})
        TnRelease(obj);
    TnRelease(pool);
}
