// SPDX-License-Identifier: MIT
// Data objects: ranges and overflow, growth and mutation, equality by bytes, bad input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "TestEnvironment.h"

namespace {

using Data = tn::Retained<TnDataRef>;
using Bytes = std::vector<uint8_t>;

// The bytes must not be empty: the create call gives null for a count of zero, so the result would
// hold no object.
Data dataWith(const Bytes& bytes) {
    return Data::adopt(TnDataCreateWithBytes(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

// Null bytes and a length of zero both come back as an empty vector, so tests that must tell a
// refused access from empty data check the pointer or the length themselves. For mapped data both
// calls answer from the file, so it must not change between them.
Bytes contents(TnDataRef data) {
    const auto* bytes = static_cast<const uint8_t*>(TnDataGetBytes(data));
    const uint32_t length = TnDataGetLength(data);
    return bytes ? Bytes(bytes, bytes + length) : Bytes{};
}

// ---- Ranges: copies give the range or null, resets zero it or do nothing; none may wrap.

struct RangeCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold just
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    uint32_t location;
    uint32_t length;
    // The reset test relies on this field too: empty also means that a reset of the range changes
    // nothing.
    Bytes copied; // empty: the copy is null
};

// Must stay above the tables that copy it. These are dynamically initialized objects, built in the
// order they are defined in the file.
const Bytes kFive = {1, 2, 3, 4, 5};

// The ranges apply to the five bytes of kFive. 2 + 3 = 5 ends exactly at the end and is allowed,
// while 3 + 3 = 6 is one too far. A length of zero gives null even at a valid location.
const RangeCase kRanges[] = {
    {"LastThree", 2, 3, {3, 4, 5}},
    {"Whole", 0, 5, kFive},
    {"FirstByte", 0, 1, {1}},
    {"PastTheEnd", 3, 3, {}},
    {"ZeroLength", 2, 0, {}},
    {"EmptyAtTheEnd", 5, 0, {}},
    {"LocationPastTheEnd", 6, 1, {}},
    // location + length wraps to 1 in 32 bits, which a 32-bit check would pass.
    {"LocationWraps", UINT32_MAX, 2, {}},
    {"LengthWraps", 1, UINT32_MAX, {}},
    {"BothAtTheLimit", UINT32_MAX, UINT32_MAX, {}},
};

class DataRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(DataRange, CopiesOnlyRangesInside) {
    const RangeCase& c = GetParam();
    Data data = dataWith(kFive);
    // Both copy functions have the same signature and are held to the same answers, so each row
    // runs through the two of them.
    for (auto copyRange : {TnDataCopyWithRange, TnDataGetCopyInRange}) {
        Data copy = Data::adopt(copyRange(data.get(), c.location, c.length));
        if (c.copied.empty()) {
            EXPECT_FALSE(copy);
        } else {
            ASSERT_TRUE(copy);
            EXPECT_EQ(c.copied, contents(copy.get()));
            // Different addresses show that the copy has a buffer of its own and is not a view
            // into the source.
            EXPECT_NE(TnDataGetBytes(data.get()), TnDataGetBytes(copy.get()));
        }
    }
    EXPECT_EQ(kFive, contents(data.get()));
}

TEST_P(DataRange, ResetsOnlyRangesInside) {
    const RangeCase& c = GetParam();
    Data data = dataWith(kFive);
    // The call reports nothing back, so a refused range shows itself solely through unchanged
    // contents.
    TnDataResetBytesInRange(data.get(), c.location, c.length);
    Bytes expected = kFive;
    // Without this check a refused row such as location 3 with length 3 would make fill_n write
    // past the end of the expected vector. For LastThree the expected bytes become 1, 2, 0, 0, 0.
    if (!c.copied.empty())
        std::fill_n(expected.begin() + c.location, c.length, 0);
    EXPECT_EQ(expected, contents(data.get()));
}

INSTANTIATE_TEST_SUITE_P(FiveBytes, DataRange, ::testing::ValuesIn(kRanges),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Lengths that cannot be reached fail without change: no wrap, no endless doubling.

struct RefusedGrowthCase {
    const char* name;
    // Runs on an object that holds kFive. The sums in the table below count on that length of 5,
    // so a different starting length needs new values.
    std::function<void(TnDataRef)> change;
};

const uint8_t kSmall[4] = {9, 9, 9, 9};

// Each row asks for a length that 32 bits or the doubling cannot hold. 5 + (2^32 - 1) would wrap
// to 4, and 5 + (2^32 - 2) to 3. 0xCCCCCCCD is 3435973837, above 5 * 2^29 = 2684354560, so
// doubling from 5 would need 5 * 2^30, which no longer fits in 32 bits.
const RefusedGrowthCase kRefusedGrowth[] = {
    // 5 + (2^32 - 3) wraps to 2, which would shorten the data instead.
    {"IncreaseLengthWraps", [](TnDataRef d) { TnDataIncreaseLengthBy(d, UINT32_MAX - 2); }},
    {"IncreaseLengthByMaximum", [](TnDataRef d) { TnDataIncreaseLengthBy(d, UINT32_MAX); }},
    // Doubling 5 reaches 5 * 2^30 > 2^32 - 1 before the length: refused, not looped forever.
    {"SetLengthMaximum", [](TnDataRef d) { TnDataSetLength(d, UINT32_MAX); }},
    {"SetLengthJustAbove2To32Over5", [](TnDataRef d) { TnDataSetLength(d, 0xCCCCCCCDu); }},
    // The count is checked before a byte is read, so the short source is never overrun.
    {"AppendBytesWraps", [](TnDataRef d) { TnDataAppendBytes(d, kSmall, UINT32_MAX - 1); }},
};

class DataRefusedGrowth : public ::testing::TestWithParam<RefusedGrowthCase> {};

TEST_P(DataRefusedGrowth, LeavesTheDataAsItWas) {
    Data data = dataWith(kFive);
    // Taken before the change so that the comparison below also catches a buffer that was
    // reallocated and then filled with the same bytes.
    const void* before = TnDataGetBytes(data.get());
    GetParam().change(data.get());
    EXPECT_EQ(before, TnDataGetBytes(data.get()));
    EXPECT_EQ(kFive, contents(data.get()));
}

INSTANTIATE_TEST_SUITE_P(Overflow, DataRefusedGrowth, ::testing::ValuesIn(kRefusedGrowth),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Mutation.

TEST(TnData, CreateStartsEmptyWithZeroedBuffer) {
    Data data = Data::adopt(TnDataCreate());
    ASSERT_TRUE(data);
    EXPECT_EQ(0u, TnDataGetLength(data.get()));
    const auto* bytes = static_cast<const uint8_t*>(TnDataGetBytes(data.get()));
    ASSERT_NE(nullptr, bytes);
    // Reads 256 bytes although the length is 0, which relies on a new object having a buffer of at
    // least that size. If the initial capacity shrinks, this line must shrink with it.
    EXPECT_EQ(Bytes(256, 0), Bytes(bytes, bytes + 256));
    // Creating from bytes refuses both a zero count with a good pointer and a null pointer with a
    // count. An empty object comes from TnDataCreate instead.
    EXPECT_EQ(nullptr, TnDataCreateWithBytes(kSmall, 0));
    EXPECT_EQ(nullptr, TnDataCreateWithBytes(nullptr, 4));
}

TEST(TnData, AppendGrowsAndKeepsEveryByte) {
    Data data = Data::adopt(TnDataCreate());
    Bytes expected;
    // The cast keeps the low eight bits, so i = 37 gives 259 - 256 = 3. As 7 is odd, the values
    // repeat only after 256 steps, and a lost or misplaced block would show.
    for (int i = 0; i < 300; ++i)
        expected.push_back(static_cast<uint8_t>(i * 7));
    // The first 100 bytes fit in the initial buffer of 256. The next 200 bring the length to 300
    // and force it to grow, which must carry the first block over.
    TnDataAppendBytes(data.get(), expected.data(), 100);
    TnDataAppendBytes(data.get(), expected.data() + 100, 200);
    EXPECT_EQ(expected, contents(data.get()));

    Data tail = dataWith({0xAA, 0xBB});
    TnDataAppendData(data.get(), tail.get());
    expected.insert(expected.end(), {0xAA, 0xBB});
    EXPECT_EQ(expected, contents(data.get()));

    TnDataAppendBytes(data.get(), nullptr, 3); // no bytes: nothing
    TnDataAppendBytes(data.get(), kSmall, 0);
    EXPECT_EQ(expected, contents(data.get()));
}

// Appending an object's own bytes must survive the reallocation the append causes.
TEST(TnData, AppendsItsOwnBytesAcrossGrowth) {
    // Data created from bytes has a capacity equal to its length, so appending four more bytes to
    // these four cannot fit without growth.
    Data data = dataWith({1, 2, 3, 4});
    TnDataAppendData(data.get(), data.get());
    EXPECT_EQ(Bytes({1, 2, 3, 4, 1, 2, 3, 4}), contents(data.get()));

    // Points into the object's own buffer and must not be used after the append, which moves that
    // buffer. Three bytes from index 2 are 3, 4, 1, and the length goes from 8 to 11.
    const auto* own = static_cast<const uint8_t*>(TnDataGetBytes(data.get()));
    TnDataAppendBytes(data.get(), own + 2, 3); // capacity 8 is full: this append moves the buffer
    EXPECT_EQ(Bytes({1, 2, 3, 4, 1, 2, 3, 4, 3, 4, 1}), contents(data.get()));
}

TEST(TnData, LengthChangesExposeZeroes) {
    Data data = dataWith({1, 2, 3, 4, 5});
    TnDataSetLength(data.get(), 2);
    EXPECT_EQ(Bytes({1, 2}), contents(data.get()));
    TnDataIncreaseLengthBy(data.get(), 2); // the old 3 and 4 do not come back
    EXPECT_EQ(Bytes({1, 2, 0, 0}), contents(data.get()));
    TnDataSetLength(data.get(), 1000); // grows the buffer
    const Bytes grown = contents(data.get());
    // Stops the test on a wrong size, since the next line steps two bytes into the vector. The
    // remaining 1000 - 2 = 998 bytes must be zero, in the reused part of the buffer as well as in
    // the new one.
    ASSERT_EQ(1000u, grown.size());
    EXPECT_EQ(Bytes(998, 0), Bytes(grown.begin() + 2, grown.end()));
    TnDataSetLength(data.get(), 0);
    EXPECT_EQ(0u, TnDataGetLength(data.get()));
}

// ---- Equality by bytes: data objects are values.

struct EqualityCase {
    const char* name;
    Bytes first;
    Bytes second;
    // The exact result of comparing first with second: -1, 0 or 1. The test negates it for the
    // swapped order.
    int expected;
};

// The bytes are compared from the front, and a shorter run that matches so far orders first. 0x80
// is 128 and beats 0x7F, which is 127; read as signed chars it would be -128 and the answer would
// flip.
const EqualityCase kEqualities[] = {
    {"SameBytes", {1, 171, 255}, {1, 171, 255}, 0},
    {"FirstDifferingByteDecides", {1, 2, 3}, {1, 2, 4}, -1},
    {"HighBytesAreUnsigned", {0x80}, {0x7F}, 1},
    {"PrefixOrdersFirst", {1, 2}, {1, 2, 3}, -1},
    {"EqualBeyondTheHashedPrefix", Bytes(200, 7), Bytes(200, 7), 0},
    // Equal hashes (the first 80 bytes) do not make equal data.
    {"DifferentBeyondTheHashedPrefix", Bytes(100, 7),
     [] {
         Bytes b(100, 7);
         // Index 99 lies beyond the 80 hashed bytes, so the two hashes agree and the byte
         // comparison has to find 7 < 8.
         b[99] = 8;
         return b;
     }(),
     -1},
};

class DataEquality : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(DataEquality, ComparesByBytes) {
    const EqualityCase& c = GetParam();
    Data a = dataWith(c.first);
    Data b = dataWith(c.second);
    EXPECT_EQ(c.expected, TnCompareObjects(a.get(), b.get()));
    EXPECT_EQ(-c.expected, TnCompareObjects(b.get(), a.get()));
    EXPECT_EQ(c.expected == 0, TnEqual(a.get(), b.get()) != 0);
    // Equal data must have equal hashes. The reverse does not hold, so unequal rows make no claim
    // about theirs.
    if (c.expected == 0) {
        EXPECT_EQ(TnHash(a.get()), TnHash(b.get()));
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, DataEquality, ::testing::ValuesIn(kEqualities),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TnData, CopiesAreEqualIndependentObjects) {
    Data original = dataWith({1, 171, 255});
    Data copy = Data::adopt(tn::as<TnDataRef>(TnCopy(original.get())));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(TnEqual(original.get(), copy.get()));
    // Changes the copy alone; if the two shared a buffer, the original would be affected by it.
    TnDataAppendBytes(copy.get(), kSmall, 1);
    EXPECT_EQ(Bytes({1, 171, 255}), contents(original.get()));

    // An empty object copies as an empty object, not as null.
    Data empty = Data::adopt(TnDataCreate());
    Data emptyCopy = Data::adopt(tn::as<TnDataRef>(TnCopy(empty.get())));
    ASSERT_TRUE(emptyCopy);
    EXPECT_NE(empty.get(), emptyCopy.get());
    EXPECT_TRUE(TnEqual(empty.get(), emptyCopy.get()));
    // The hash of a data object is the hash of its bytes. The temporary object lives until the end
    // of the full expression, so the pointer is valid while TnHash runs.
    EXPECT_EQ(TnHashBytes(kFive.data(), 5), TnHash(dataWith(kFive).get()));
}

// ---- Bad input.

TEST(TnData, BadInputGivesNeutralResults) {
    const long foreign[8] = {};
    auto number = tn::Retained<TnNumberRef>::adopt(TnNumberCreateWithInt32(5));
    // Three kinds of bad argument go through the same calls: null, memory that is not an object,
    // and a live object of another class. Each getter must answer with null, zero or false, and
    // each change must do nothing.
    for (TnTypeRef bad : {static_cast<TnTypeRef>(nullptr), static_cast<TnTypeRef>(foreign),
                          static_cast<TnTypeRef>(number.get())}) {
        auto d = tn::as<TnDataRef>(bad);
        EXPECT_EQ(nullptr, TnDataGetBytes(d));
        EXPECT_EQ(0u, TnDataGetLength(d));
        EXPECT_EQ(nullptr, TnDataCopyWithRange(d, 0, 1));
        EXPECT_FALSE(TnDataWriteToFilename(d, nullptr));
        TnDataSetLength(d, 10);
        TnDataIncreaseLengthBy(d, 10);
        TnDataAppendBytes(d, kSmall, sizeof kSmall);
        TnDataAppendData(d, d);
        TnDataResetBytesInRange(d, 0, 1);
        // The same three values serve as paths, since none of them is a string either.
        EXPECT_EQ(nullptr, TnDataCreateWithContentsAtPath(tn::as<TnStringRef>(bad)));
        EXPECT_EQ(nullptr, TnDataCreateWithMappedFileAtPath(tn::as<TnStringRef>(bad)));
    }
    EXPECT_EQ(5, TnNumberGetInt32(number.get())); // a number passed as data is left alone

    Data data = dataWith(kFive);
    // Here the target is good and just the source is wrong, so the append must leave the target as
    // it was.
    TnDataAppendData(data.get(), reinterpret_cast<TnDataRef>(number.get()));
    EXPECT_EQ(kFive, contents(data.get()));
    EXPECT_EQ(2, TnDataGetTypeID());
    // The class's compare refuses a partner that is not data.
    TnRuntimeClassDefinition* definition = TnRuntimeGetClassDefinitionFromObject(data.get());
    ASSERT_NE(nullptr, definition);
    // Called straight through the class definition, so the class's own check gives the answer. The
    // value is the same -1 that means "orders first", so a caller cannot tell a refusal from an
    // ordering by it.
    EXPECT_EQ(-1, definition->compare(data.get(), number.get()));
}

TEST(TnData, AutoreleasedTwinsLiveUntilThePoolDrains) {
    // Must exist before the two calls below, so that their results land in this pool. They are not
    // released one by one, and neither pointer may be used once the pool is released.
    TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
    TnDataRef empty = TnData();
    TnDataRef bytes = TnDataWithBytes(kSmall, sizeof kSmall);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(Bytes(4, 9), contents(bytes));
    TnRelease(pool); // LeakSanitizer reports the twins if the pool did not own them
}

// ---- Descriptions.

std::string describe(TnTypeRef obj) {
    auto description = tn::Retained<TnStringRef>::adopt(TnCopyDescription(obj));
    const char* text = description ? TnStringGetCString(description.get()) : nullptr;
    return text ? text : "<none>";
}

// The tests expect the library to print addresses just as "%p" does here. That format is up to the
// C library, so it is not spelled out by hand.
std::string addressOf(TnTypeRef obj) {
    char text[32];
    snprintf(text, sizeof text, "%p", obj);
    return text;
}

TEST(TnData, DescriptionShowsTwentyBytesInHex) {
    Data three = dataWith({1, 171, 255});
    // Each byte is two uppercase hex digits followed by a space, which is why a space stands
    // before the closing bracket. 171 prints as AB.
    EXPECT_EQ("TnData <" + addressOf(three.get()) + "> length=3, capacity=3 [01 AB FF ]",
              describe(three.get()));

    // One byte more than the description shows: 00 to 13 in hex are the first twenty, and the last
    // one, 14, gives way to the dots.
    Bytes bytes(21, 0);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i);
    Data longer = dataWith(bytes);
    EXPECT_EQ(
        "TnData <" + addressOf(longer.get()) +
            "> length=21, capacity=21 [00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 ...]",
        describe(longer.get()));

    // 300 bytes appended to a new object double its capacity once.
    Data grown = Data::adopt(TnDataCreate());
    const Bytes piece(300, 0xEE);
    TnDataAppendBytes(grown.get(), piece.data(), 300);
    EXPECT_NE(std::string::npos, describe(grown.get()).find("length=300, capacity=512 [EE EE"));
}

// ---- Files and mapped data.

class DataFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tn-data-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_directory = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_directory); }

    std::string path(const char* name) const { return m_directory + "/" + name; }
    // Callers pass get() of the temporary result straight into a call, which works because the
    // temporary lives until the end of that full expression.
    tn::Retained<TnStringRef> pathString(const char* name) const {
        return tn::Retained<TnStringRef>::adopt(TnStringCreateWithCString(path(name).c_str()));
    }
    // The default mode replaces the contents, and std::ios::app adds to them. The stream closes on
    // return, so the next call in a test sees the bytes in the file.
    void writeFile(const char* name, const Bytes& bytes, std::ios::openmode mode = std::ios::trunc) const {
        std::ofstream out(path(name), std::ios::binary | std::ios::out | mode);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    Data mappedFile(const char* name) const {
        return Data::adopt(TnDataCreateWithMappedFileAtPath(pathString(name).get()));
    }

    std::string m_directory;
};

TEST_F(DataFiles, WriteThenReadRoundTrips) {
    Data data = dataWith(kFive);
    EXPECT_TRUE(TnDataWriteToFilename(data.get(), pathString("five").get()));
    Data read = Data::adopt(TnDataCreateWithContentsAtPath(pathString("five").get()));
    ASSERT_TRUE(read);
    EXPECT_TRUE(TnEqual(data.get(), read.get()));

    // Rewriting truncates the old contents.
    Data one = dataWith({7});
    EXPECT_TRUE(TnDataWriteToFilename(one.get(), pathString("five").get()));
    Data reread = Data::adopt(TnDataCreateWithContentsAtPath(pathString("five").get()));
    EXPECT_EQ(Bytes{7}, contents(reread.get()));

    writeFile("empty", {});
    // An empty file gives null here, unlike mapping, where it gives an object of length zero.
    EXPECT_EQ(nullptr, TnDataCreateWithContentsAtPath(pathString("empty").get()));
    EXPECT_EQ(nullptr, TnDataCreateWithContentsAtPath(pathString("missing").get()));
    // Writing does not create the parent directory, so it fails.
    EXPECT_FALSE(TnDataWriteToFilename(data.get(), pathString("missing/inner").get()));
    EXPECT_FALSE(TnDataWriteToFilename(data.get(), nullptr));
}

// Paths that are not regular files are refused at once: none of them may block or be read.
TEST_F(DataFiles, NonRegularFilesAreRefusedWithoutBlocking) {
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
    ASSERT_EQ(0, mkdir(path("directory").c_str(), 0700));
    // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends. A reader
    // that skipped the check on the kind of file would hang here or run on without limit.
    const std::string kinds[] = {path("fifo"), path("directory"), "/dev/zero", "/dev/null"};
    for (const std::string& kind : kinds) {
        auto name = tn::Retained<TnStringRef>::adopt(TnStringCreateWithCString(kind.c_str()));
        EXPECT_EQ(nullptr, TnDataCreateWithContentsAtPath(name.get())) << kind;
        EXPECT_EQ(nullptr, TnDataCreateWithMappedFileAtPath(name.get())) << kind;
    }

    // A mapped file replaced by a FIFO afterwards is refused at each access too.
    writeFile("swapped", kFive);
    Data mapped = mappedFile("swapped");
    ASSERT_TRUE(mapped);
    // The rename puts the FIFO in place of the regular file, so the path that the mapped object
    // names now leads to something else.
    ASSERT_EQ(0, rename(path("fifo").c_str(), path("swapped").c_str()));
    EXPECT_EQ(nullptr, TnDataGetBytes(mapped.get()));
    EXPECT_EQ(0u, TnDataGetLength(mapped.get()));
    EXPECT_EQ(nullptr, TnDataCopyWithRange(mapped.get(), 0, 1));
    Data target = dataWith({1});
    TnDataAppendData(target.get(), mapped.get());
    EXPECT_EQ(Bytes{1}, contents(target.get()));
}

TEST_F(DataFiles, MappedDataFollowsTheFile) {
    writeFile("grows", {'a', 'b', 'c'});
    Data mapped = mappedFile("grows");
    ASSERT_TRUE(mapped);
    // Mapped data has its own type ID, 3 against 2 for plain data, yet the cast to "TnDataRef" on
    // the next line accepts it and returns the same pointer.
    EXPECT_EQ(3, TnGetTypeID(mapped.get()));
    EXPECT_EQ(mapped.get(), __TnDynamicCastHelper(mapped.get(), "TnDataRef"));
    EXPECT_EQ(Bytes({'a', 'b', 'c'}), contents(mapped.get()));

    // The file grows from 3 to 7 bytes behind the object's back, and the length and bytes must
    // follow without any call to refresh them.
    writeFile("grows", {'d', 'e', 'f', 'g'}, std::ios::app);
    EXPECT_EQ(7u, TnDataGetLength(mapped.get()));
    EXPECT_EQ(Bytes({'a', 'b', 'c', 'd', 'e', 'f', 'g'}), contents(mapped.get()));

    // Location 2 with length 3 spans the old end at 3, so the result joins old and appended bytes.
    // Below, 5 + 3 = 8 exceeds 7, and UINT32_MAX + 2 would wrap to 1.
    Data range = Data::adopt(TnDataCopyWithRange(mapped.get(), 2, 3));
    EXPECT_EQ(Bytes({'c', 'd', 'e'}), contents(range.get()));
    EXPECT_EQ(nullptr, TnDataCopyWithRange(mapped.get(), 5, 3));
    EXPECT_EQ(nullptr, TnDataCopyWithRange(mapped.get(), UINT32_MAX, 2));

    Data target = dataWith({'>'});
    TnDataAppendData(target.get(), mapped.get());
    EXPECT_EQ(Bytes({'>', 'a', 'b', 'c', 'd', 'e', 'f', 'g'}), contents(target.get()));
}

TEST_F(DataFiles, MappedDataRefusesEveryChange) {
    writeFile("fixed", kFive);
    Data mapped = mappedFile("fixed");
    ASSERT_TRUE(mapped);
    Data other = dataWith({9});
    TnDataSetLength(mapped.get(), 1);
    TnDataIncreaseLengthBy(mapped.get(), 1);
    TnDataAppendBytes(mapped.get(), kSmall, sizeof kSmall);
    TnDataAppendData(mapped.get(), other.get());
    // The range covers the five bytes exactly, so the refusal comes from the kind of object and
    // not from a bad range.
    TnDataResetBytesInRange(mapped.get(), 0, 5);
    EXPECT_FALSE(TnDataWriteToFilename(mapped.get(), pathString("copy").get()));
    EXPECT_EQ(kFive, contents(mapped.get()));
    // Reads the file through a separate plain object, to show that the refused changes did not
    // reach the disk either.
    Data reread = Data::adopt(TnDataCreateWithContentsAtPath(pathString("fixed").get()));
    EXPECT_EQ(kFive, contents(reread.get()));
    EXPECT_FALSE(std::filesystem::exists(path("copy")));
}

TEST_F(DataFiles, EmptyFileMapsToNoBytes) {
    writeFile("empty", {});
    Data mapped = mappedFile("empty");
    ASSERT_TRUE(mapped);
    EXPECT_EQ(0u, TnDataGetLength(mapped.get()));
    // Not null although there is nothing to read: null is kept for a file that cannot be accessed,
    // so callers can tell the two apart.
    EXPECT_NE(nullptr, TnDataGetBytes(mapped.get()));
    EXPECT_EQ(nullptr, TnDataCopyWithRange(mapped.get(), 0, 1));
    Data target = dataWith({1});
    TnDataAppendData(target.get(), mapped.get());
    EXPECT_EQ(Bytes{1}, contents(target.get()));
    EXPECT_EQ(nullptr, mappedFile("missing").get());
}

// The library's own readers read the file, so a file shrunk under a live mapping cannot fault them.
TEST_F(DataFiles, ShrunkFileIsReadAtItsNewSize) {
    writeFile("shrinks", Bytes(3 * 4096, 0x11));
    Data mapped = mappedFile("shrinks");
    ASSERT_TRUE(mapped);
    ASSERT_NE(nullptr, TnDataGetBytes(mapped.get())); // a mapping of three pages now exists
    // Touching mapped pages that lie wholly beyond the new end of the file raises SIGBUS, so a
    // reader that still used the old mapping could crash in the checks below.
    ASSERT_EQ(0, truncate(path("shrinks").c_str(), 10));

    EXPECT_EQ(10u, TnDataGetLength(mapped.get()));
    // 5000 bytes fit in the old size of 12288 but not in the new size of 10, so a remembered
    // length would let this through.
    EXPECT_EQ(nullptr, TnDataCopyWithRange(mapped.get(), 0, 5000));
    Data range = Data::adopt(TnDataCopyWithRange(mapped.get(), 0, 10));
    EXPECT_EQ(Bytes(10, 0x11), contents(range.get()));
    Data target = Data::adopt(TnDataCreate());
    TnDataAppendData(target.get(), mapped.get());
    EXPECT_EQ(Bytes(10, 0x11), contents(target.get()));
    // Comes last because it asks for the bytes again; the checks above have to run before the old
    // mapping is replaced.
    EXPECT_EQ(Bytes(10, 0x11), contents(mapped.get())); // maps anew at the new size
}

TEST_F(DataFiles, MappedDataIsIdentifiedByItsPath) {
    writeFile("one", kFive);
    // Both files hold the same bytes, so the path is the one thing that can make the objects
    // differ.
    writeFile("two", kFive);
    Data one = mappedFile("one");
    Data oneAgain = mappedFile("one");
    Data two = mappedFile("two");
    ASSERT_TRUE(one && oneAgain && two);
    EXPECT_TRUE(TnEqual(one.get(), oneAgain.get()));
    EXPECT_EQ(TnHash(one.get()), TnHash(oneAgain.get()));
    EXPECT_FALSE(TnEqual(one.get(), two.get()));
    // Plain data with the same bytes is a different kind of object.
    EXPECT_FALSE(TnEqual(one.get(), dataWith(kFive).get()));
    EXPECT_EQ("_TnMappedData { " + path("one") + " }", describe(one.get()));

    // A copy names the same file, even once the file is gone.
    std::filesystem::remove(path("one"));
    Data copy = Data::adopt(tn::as<TnDataRef>(TnCopy(one.get())));
    ASSERT_TRUE(copy);
    EXPECT_NE(one.get(), copy.get());
    // Equality rests on the path, so it still holds with the file removed, while asking the copy
    // for its bytes gives null.
    EXPECT_TRUE(TnEqual(one.get(), copy.get()));
    EXPECT_EQ(nullptr, TnDataGetBytes(copy.get()));
}

} // namespace
