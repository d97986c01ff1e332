// SPDX-License-Identifier: MIT
// The socket layer's byte buffer and its atomic intrusive reference count.
#include <algorithm>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/Locks.h>
#include <TenvarDevice/SocketData.h>

using Networking::RefCountable;
using Networking::SocketData;

namespace {

std::vector<uint8_t> pattern(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

// Returns a copy, so the result stays valid when the buffer later grows or moves.
std::vector<uint8_t> contents(const SocketData& data) {
    const auto* first = reinterpret_cast<const uint8_t*>(data.readOnlyBytes());
    return {first, first + data.length()};
}

TEST(SocketData, FreshBuffersAndCopies) {
    SocketData fresh;
    EXPECT_EQ(fresh.length(), 0u);
    EXPECT_EQ(fresh.capacity(), 4096u);
    const auto bytes = pattern(10);
    SocketData copy(bytes.data(), bytes.size());
    // A buffer made from bytes is sized to fit them exactly; the 4096 is the start for an empty
    // one.
    EXPECT_EQ(copy.capacity(), 10u);
    EXPECT_EQ(contents(copy), bytes);
}

struct GrowthCase {
    const char* name;
    size_t initial;
    size_t appended;
    size_t capacity;
};

class SocketDataGrowth : public testing::TestWithParam<GrowthCase> {};

// The capacity doubles from 4096 until the contents fit, and what was there is kept.
TEST_P(SocketDataGrowth, CapacityDoublesUntilTheContentsFit) {
    const GrowthCase& row = GetParam();
    // Both appends take their bytes from one continuous pattern, so a gap or an overlap where they
    // meet shows up in the comparison.
    const auto bytes = pattern(row.initial + row.appended);
    SocketData data;
    ASSERT_TRUE(data.appendData(bytes.data(), row.initial));
    ASSERT_TRUE(data.appendData(bytes.data() + row.initial, row.appended));
    EXPECT_EQ(data.capacity(), row.capacity);
    EXPECT_EQ(contents(data), bytes);
}

// 4097 bytes need one doubling, to 8192. 10000 bytes need two, to 16384, and that row also begins
// with an append of zero bytes, which must succeed. 100 + 3996 is exactly 4096 and must not grow.
// 65536 is reached after four doublings and again fits exactly. The names become part of the test
// names, where gtest allows no spaces.
INSTANTIATE_TEST_SUITE_P(SocketData, SocketDataGrowth,
                         testing::Values(GrowthCase{"FullPlusOne", 4096, 1, 8192},
                                         GrowthCase{"EmptyPlusTenThousand", 0, 10000, 16384},
                                         GrowthCase{"ExactFit", 100, 3996, 4096},
                                         GrowthCase{"SixtyFourKiB", 1, 65535, 65536}),
                         [](const testing::TestParamInfo<GrowthCase>& row) { return row.param.name; });

TEST(SocketData, AppendingAnEmptyBufferChangesNothing) {
    SocketData empty;
    // Fills the block to the last byte, so an append that asked for even one byte too many would
    // show as a capacity of 8192.
    const auto bytes = pattern(4096);
    SocketData data;
    ASSERT_TRUE(data.appendData(bytes.data(), bytes.size()));
    EXPECT_TRUE(data.appendData(empty));
    EXPECT_EQ(data.capacity(), 4096u);
    EXPECT_EQ(contents(data), bytes);

    SocketData other(bytes.data(), 3);
    EXPECT_TRUE(data.appendData(other));
    EXPECT_EQ(data.length(), 4099u);
}

TEST(SocketData, LengthsBeyondTheSignedLimitAreRefused) {
    SocketData data;
    // A refusal must leave the buffer as it was, which the next two checks confirm.
    EXPECT_FALSE(data.accommodateBufferLength(SocketData::kMaximumLength + 1));
    EXPECT_EQ(data.capacity(), 4096u);
    EXPECT_EQ(data.length(), 0u);
    const uint8_t byte = 1;
    EXPECT_FALSE(data.appendData(nullptr, 5));
    // One byte is stored first on purpose: 1 + SIZE_MAX wraps to 0, and a test on the plain sum
    // would let the next append through.
    ASSERT_TRUE(data.appendData(&byte, 1));
    EXPECT_FALSE(data.appendData(&byte, SIZE_MAX));
    EXPECT_EQ(data.length(), 1u);
}

struct RemoveCase {
    const char* name;
    size_t removed;
    size_t remaining;
};

class SocketDataRemove : public testing::TestWithParam<RemoveCase> {};

TEST_P(SocketDataRemove, RemovesTheFrontOrNothing) {
    const auto bytes = pattern(10);
    SocketData data(bytes.data(), bytes.size());
    data.removeFirstBytes(GetParam().removed);
    ASSERT_EQ(data.length(), GetParam().remaining);
    // What remains is always the tail. After removing 3 of 10 these are the last 7 bytes; asking
    // for 11 removes nothing, so all 10 are expected.
    const std::vector<uint8_t> expected(bytes.end() - static_cast<ptrdiff_t>(GetParam().remaining),
                                        bytes.end());
    EXPECT_EQ(contents(data), expected);
}

INSTANTIATE_TEST_SUITE_P(SocketData, SocketDataRemove,
                         testing::Values(RemoveCase{"None", 0, 10}, RemoveCase{"Some", 3, 7},
                                         RemoveCase{"All", 10, 0}, RemoveCase{"OneMoreThanHeld", 11, 10}),
                         [](const testing::TestParamInfo<RemoveCase>& row) { return row.param.name; });

TEST(SocketData, CopiesOutOnlyWhatIsHeld) {
    const auto bytes = pattern(10);
    SocketData data(bytes.data(), bytes.size());
    // 0xEE does not occur in the first ten bytes of the pattern, so any byte written shows. Twelve
    // bytes of room keep a wrongly allowed copy of 11 inside the vector.
    std::vector<uint8_t> out(12, 0xEE);
    data.getBytes(out.data(), 11);
    EXPECT_EQ(out[0], 0xEE) << "more than held copies nothing";
    data.getBytes(out.data(), 10);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 10), bytes);

    std::fill(out.begin(), out.end(), 0xEE);
    // The arguments are count, then offset: 4 bytes from offset 6 end exactly at the tenth and are
    // allowed.
    data.getBytesAtOffset(out.data(), 4, 6);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4),
              std::vector<uint8_t>(bytes.begin() + 6, bytes.end()));
    std::fill(out.begin(), out.end(), 0xEE);
    // Three requests that must copy nothing: 7 + 4 runs one byte past the end, 11 starts beyond
    // it, and UINT32_MAX + 1 would wrap to 0 in 32 bits. Each would write out[0] first, so one
    // check serves for all.
    data.getBytesAtOffset(out.data(), 4, 7);
    data.getBytesAtOffset(out.data(), 1, 11);
    data.getBytesAtOffset(out.data(), 1, UINT32_MAX);
    EXPECT_EQ(out[0], 0xEE);
}

// Front removals and appends in every mix against a plain model of the contents; the block stays
// within a small multiple of the largest contents.
TEST(SocketData, InterleavedAppendsAndRemovalsKeepTheContents) {
    SocketData data;
    std::vector<uint8_t> model;
    // A fixed seed makes every run take the same steps, so a failure can be repeated.
    uint32_t state = 12345;
    auto next = [&state](uint32_t bound) {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a short period, so they are dropped before
        // the remainder is taken.
        return (state >> 8) % bound;
    };
    size_t largest = 0;
    for (int step = 0; step < 20000; ++step) {
        if (next(3) != 0) {
            const auto bytes = pattern(next(700));
            ASSERT_TRUE(data.appendData(bytes.data(), bytes.size()));
            model.insert(model.end(), bytes.begin(), bytes.end());
        } else {
            // Ranges from 0 to one more than is held. That last value must remove nothing, so the
            // model below skips it too.
            const size_t count = next(static_cast<uint32_t>(model.size()) + 2);
            data.removeFirstBytes(count);
            if (count <= model.size())
                model.erase(model.begin(), model.begin() + static_cast<ptrdiff_t>(count));
        }
        largest = std::max(largest, model.size());
        ASSERT_EQ(data.length(), model.size());
        // Comparing the full contents at each step would be slow; the length is checked every time
        // and the bytes on every 97th step.
        if (step % 97 == 0) {
            ASSERT_EQ(contents(data), model) << "step " << step;
        }
    }
    EXPECT_EQ(contents(data), model);
    // Bytes removed at the front leave unused room in the block. The bound fails if that room is
    // never reclaimed and the block keeps growing while its contents do not.
    EXPECT_LE(data.capacity(), 4 * std::max<size_t>(largest, 4096));
}

struct SelfAppendCase {
    const char* name;
    size_t length;  // contents before the append
    size_t removed; // bytes taken from the front first (a dead prefix in the block)
    size_t offset;  // where in the contents the appended run starts
    size_t count;   // how many of its own bytes are appended
};

class SocketDataSelfAppend : public testing::TestWithParam<SelfAppendCase> {};

// A buffer appended to itself (whole or in part) copies its old contents even when the block moves.
TEST_P(SocketDataSelfAppend, CopiesItsOwnOldContents) {
    const SelfAppendCase& row = GetParam();
    const auto bytes = pattern(row.length + row.removed);
    SocketData data;
    ASSERT_TRUE(data.appendData(bytes.data(), bytes.size()));
    data.removeFirstBytes(row.removed);
    std::vector<uint8_t> expected(bytes.begin() + static_cast<ptrdiff_t>(row.removed), bytes.end());
    expected.insert(expected.end(), expected.begin() + static_cast<ptrdiff_t>(row.offset),
                    expected.begin() + static_cast<ptrdiff_t>(row.offset + row.count));
    // The whole buffer goes through the overload that takes a SocketData, a part through a raw
    // pointer into the buffer's own block. In both cases the source would be left pointing at old
    // memory if the block were replaced before the copy.
    if (row.offset == 0 && row.count == row.length)
        ASSERT_TRUE(data.appendData(data));
    else
        ASSERT_TRUE(data.appendData(data.readOnlyBytes() + row.offset, row.count));
    EXPECT_EQ(contents(data), expected);
}

// In the first row 2000 bytes fit in 4096 and nothing has to move; in the second 4096 doubles to
// 8192. In AfterRemovalCompacting the block has grown to 8192 for 6000 bytes and 3000 are removed.
// The 6000 wanted would fit, but not behind the dead 3000, so the source itself may shift during
// the append.
INSTANTIATE_TEST_SUITE_P(SocketData, SocketDataSelfAppend,
                         testing::Values(SelfAppendCase{"WholeFitting", 1000, 0, 0, 1000},
                                         SelfAppendCase{"WholeGrowing", 4096, 0, 0, 4096},
                                         SelfAppendCase{"WholeLarge", 100000, 0, 0, 100000},
                                         SelfAppendCase{"TailGrowing", 5000, 0, 3000, 2000},
                                         SelfAppendCase{"AfterRemovalCompacting", 3000, 3000, 0, 3000},
                                         SelfAppendCase{"PartAfterRemoval", 3000, 2500, 1000, 2000}),
                         [](const testing::TestParamInfo<SelfAppendCase>& row) { return row.param.name; });

TEST(SocketData, ClearKeepsTheBlock) {
    const auto bytes = pattern(5000);
    SocketData data;
    ASSERT_TRUE(data.appendData(bytes.data(), bytes.size()));
    data.clear();
    EXPECT_EQ(data.length(), 0u);
    // 5000 bytes had raised the capacity to 8192, and clearing keeps it, so the buffer can be
    // filled again without a new allocation.
    EXPECT_EQ(data.capacity(), 8192u);
}

// Counts its destructions; lives in static storage so that a release after death stays defined.
class Counted : public RefCountable {
  public:
    // Keeps a pointer to the caller's counter, which has to outlive the object.
    explicit Counted(int* destroyed) : m_destroyed(destroyed) {}
    ~Counted() override { ++*m_destroyed; }
    // Declaring the placement form in the class hides the global operator new, so the ordinary
    // form has to be declared as well.
    static void* operator new(size_t size) { return ::operator new(size); }
    static void* operator new(size_t, void* place) { return place; }
    static void operator delete(void* memory) {
        // An object built in s_storage did not come from the heap and must not be given back to
        // it. Its memory also stays readable after destruction, which the death test below depends
        // on.
        if (memory != s_storage)
            ::operator delete(memory);
    }
    alignas(std::max_align_t) static unsigned char s_storage[64];

  private:
    int* m_destroyed;
};
alignas(std::max_align_t) unsigned char Counted::s_storage[64];

TEST(RefCountable, LastReleaseFromAnyThreadDestroysOnce) {
    int destroyed = 0;
    auto* object = new Counted(&destroyed);
    constexpr int kThreads = 8;
    constexpr int kRounds = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([object] {
            for (int i = 0; i < kRounds; ++i) {
                object->retain();
                object->release();
            }
            // Leaves one reference per thread behind. With the one from creation that makes 8 + 1
            // = 9, and a lost update in the loop would change the sum.
            object->retain();
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(object->refCount(), kThreads + 1);
    // Eight releases bring the count from 9 to 1, so the object must still be alive; the single
    // release after them destroys it.
    for (int t = 0; t < kThreads; ++t)
        object->release();
    EXPECT_EQ(destroyed, 0);
    object->release();
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCountableDeathTest, ReleasingADeadObjectStopsTheProcess) {
    // The threadsafe style starts the test program afresh for the child, instead of going on in a
    // fork of a process that may have had threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first release takes the count from 1 to 0 and destroys the object in static storage. The
    // second finds the count at 0 and has to stop at the assertion, whose text is matched, before
    // it can destroy the object again.
    EXPECT_DEATH(
        {
            int destroyed = 0;
            auto* object = new (Counted::s_storage) Counted(&destroyed);
            object->release();
            object->release();
        },
        "WindowsTCP/Locks.*mRefCount > 0 && \"Attempting to release a dead object!\"");
}

} // namespace
