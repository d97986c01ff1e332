// SPDX-License-Identifier: MIT
// Boxed numbers: conversions between kinds, comparison and hashing across kinds, bad input.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "TestEnvironment.h"

namespace {

using Number = tn::Retained<TnNumberRef>;

// Fed to the create functions and also used as an expected value. NaN differs from itself under
// ==, so expected doubles go through expectSameDouble.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Exactly representable as a double, unlike INT64_MAX. 2^63 - 1 rounds up to this value, which is
// why the Int64Max row expects it from the floating getters.
constexpr double kTwoTo63 = 9223372036854775808.0;
// UINT64_MAX rounds up to this in the same way, so the UInt64Max row expects it, yet the
// comparison table still orders the two as different numbers.
constexpr double kTwoTo64 = 18446744073709551616.0;

// Takes over the reference a create call returned, so the tests need no TnRelease for numbers made
// this way. A null result passes through, and callers catch it with ASSERT_TRUE.
Number make(TnNumberRef number) {
    return Number::adopt(number);
}

// ---- Conversions: what every getter and query gives for one number.

struct Kind {
    TnNumberType type;
    // Width of the native value, not of any wider internal storage. The bit size is checked as
    // eight times this, and a boolean counts as one byte.
    uint32_t byteSize;
    bool integer;
    bool floating;
    // There is no separate signed flag: the tests expect TnNumberIsSigned to be the exact
    // opposite, so floating and boolean kinds count as signed.
    bool isUnsigned;
};

// Expected getter results for one number. Narrow getters keep the low bits instead of clamping:
// -300 ends in the byte 0xD4, so int8 gives -44, uint8 gives 212 and uint16 gives 65536 - 300 =
// 65236.
struct Values {
    int8_t int8;
    uint8_t uint8;
    int16_t int16;
    uint16_t uint16;
    int32_t int32;
    uint32_t uint32;
    int64_t int64;
    uint64_t uint64;
    double asDouble; // NaN means "expect NaN"
    // Judged on the whole value, not on a narrowed one: INT64_MIN has 32 low zero bits and gives 0
    // from the 32-bit getters, yet is true. NaN is true as well, and minus zero is false.
    bool boolean;
};

struct ConversionCase {
    const char* name;
    // A function rather than a finished object, so that no number is created while the static
    // table is built, and each test that uses the row gets a fresh number of its own.
    std::function<TnNumberRef()> create;
    Kind kind;
    Values values;
};

// The flags in these constants follow the field order of Kind: integer, floating, isUnsigned.
constexpr Kind kInt8{kTnNumberTypeInt8, 1, true, false, false};
constexpr Kind kUInt8{kTnNumberTypeUInt8, 1, true, false, true};
constexpr Kind kInt16{kTnNumberTypeInt16, 2, true, false, false};
constexpr Kind kUInt16{kTnNumberTypeUInt16, 2, true, false, true};
constexpr Kind kInt32{kTnNumberTypeInt32, 4, true, false, false};
constexpr Kind kUInt32{kTnNumberTypeUInt32, 4, true, false, true};
constexpr Kind kInt64{kTnNumberTypeInt64, 8, true, false, false};
constexpr Kind kUInt64{kTnNumberTypeUInt64, 8, true, false, true};
constexpr Kind kFloat{kTnNumberTypeFloat, 4, false, true, false};
constexpr Kind kDouble{kTnNumberTypeDouble, 8, false, true, false};
// A boolean is neither integer nor floating, although its getters return plain 0 or 1.
constexpr Kind kBoolean{kTnNumberTypeBoolean, 1, false, false, false};

// Doubles are truncated toward zero, then narrowed: 300.7 becomes 300, whose low byte is 300 - 256
// = 44. Values beyond the 64-bit range saturate and NaN becomes 0. The narrow getters work from
// the signed 64-bit result: 1.5e19 saturates there to INT64_MAX, whose low bits are all ones,
// hence -1 and 255, while uint64 still holds 1.5e19 in full. For 4e9, int32 gives 4000000000 -
// 4294967296 = -294967296.
const ConversionCase kConversions[] = {
    {"Int8MinusOne",
     [] { return TnNumberCreateWithInt8(-1); },
     kInt8,
     {-1, 255, -1, 65535, -1, UINT32_MAX, -1, UINT64_MAX, -1.0, true}},
    {"UInt8Max",
     [] { return TnNumberCreateWithUInt8(255); },
     kUInt8,
     {-1, 255, 255, 255, 255, 255, 255, 255, 255.0, true}},
    {"Int16Minus300",
     [] { return TnNumberCreateWithInt16(-300); },
     kInt16,
     {-44, 212, -300, 65236, -300, 4294966996u, -300, UINT64_MAX - 299, -300.0, true}},
    {"UInt16Max",
     [] { return TnNumberCreateWithUInt16(65535); },
     kUInt16,
     {-1, 255, -1, 65535, 65535, 65535, 65535, 65535, 65535.0, true}},
    {"IntegerZero",
     [] { return TnNumberCreateWithInteger(0); },
     kInt32,
     {0, 0, 0, 0, 0, 0, 0, 0, 0.0, false}},
    {"UInt32Max",
     [] { return TnNumberCreateWithUInt32(UINT32_MAX); },
     kUInt32,
     {-1, 255, -1, 65535, -1, UINT32_MAX, 4294967295, 4294967295u, 4294967295.0, true}},
    {"UnsignedIntegerMax",
     [] { return TnNumberCreateWithUnsignedInteger(UINT32_MAX); },
     kUInt32,
     {-1, 255, -1, 65535, -1, UINT32_MAX, 4294967295, 4294967295u, 4294967295.0, true}},
    {"Int64Min",
     [] { return TnNumberCreateWithInt64(INT64_MIN); },
     kInt64,
     {0, 0, 0, 0, 0, 0, INT64_MIN, uint64_t{1} << 63, -kTwoTo63, true}},
    {"Int64Max",
     [] { return TnNumberCreateWithInt64(INT64_MAX); },
     kInt64,
     {-1, 255, -1, 65535, -1, UINT32_MAX, INT64_MAX, uint64_t{INT64_MAX}, kTwoTo63, true}},
    // Above INT64_MAX: the 64-bit getters give the bits, the floating ones the magnitude.
    {"UInt64Max",
     [] { return TnNumberCreateWithUInt64(UINT64_MAX); },
     kUInt64,
     {-1, 255, -1, 65535, -1, UINT32_MAX, -1, UINT64_MAX, kTwoTo64, true}},
    {"UInt64TwoTo63",
     [] { return TnNumberCreateWithUInt64(uint64_t{1} << 63); },
     kUInt64,
     {0, 0, 0, 0, 0, 0, INT64_MIN, uint64_t{1} << 63, kTwoTo63, true}},
    {"Double300Point7",
     [] { return TnNumberCreateWithDouble(300.7); },
     kDouble,
     {44, 44, 300, 300, 300, 300, 300, 300, 300.7, true}},
    {"DoubleMinus2Point5",
     [] { return TnNumberCreateWithDouble(-2.5); },
     kDouble,
     {-2, 254, -2, 65534, -2, UINT32_MAX - 1, -2, UINT64_MAX - 1, -2.5, true}},
    // Whole values of the unsigned 32-bit range survive the 32-bit getters.
    {"Double4e9",
     [] { return TnNumberCreateWithDouble(4e9); },
     kDouble,
     {0, 0, 10240, 10240, -294967296, 4000000000u, 4000000000, 4000000000u, 4e9, true}},
    {"Double1Point5e19",
     [] { return TnNumberCreateWithDouble(1.5e19); },
     kDouble,
     {-1, 255, -1, 65535, -1, UINT32_MAX, INT64_MAX, 15000000000000000000u, 1.5e19, true}},
    {"Double1e20Saturates",
     [] { return TnNumberCreateWithDouble(1e20); },
     kDouble,
     {-1, 255, -1, 65535, -1, UINT32_MAX, INT64_MAX, UINT64_MAX, 1e20, true}},
    {"DoubleNaN",
     [] { return TnNumberCreateWithDouble(kNaN); },
     kDouble,
     {0, 0, 0, 0, 0, 0, 0, 0, kNaN, true}},
    {"DoubleInfinity",
     [] { return TnNumberCreateWithDouble(kInfinity); },
     kDouble,
     {-1, 255, -1, 65535, -1, UINT32_MAX, INT64_MAX, UINT64_MAX, kInfinity, true}},
    {"DoubleMinusInfinity",
     [] { return TnNumberCreateWithDouble(-kInfinity); },
     kDouble,
     {0, 0, 0, 0, 0, 0, INT64_MIN, uint64_t{1} << 63, -kInfinity, true}},
    {"DoubleMinusZero",
     [] { return TnNumberCreateWithDouble(-0.0); },
     kDouble,
     {0, 0, 0, 0, 0, 0, 0, 0, -0.0, false}},
    {"Float1Point5",
     [] { return TnNumberCreateWithFloat(1.5f); },
     kFloat,
     {1, 1, 1, 1, 1, 1, 1, 1, 1.5, true}},
    {"BooleanTrue",
     [] { return TnNumberCreateWithBoolean(1); },
     kBoolean,
     {1, 1, 1, 1, 1, 1, 1, 1, 1.0, true}},
    {"CreateReadsInt16FromMemory",
     [] {
         // The variable is gone once the lambda returns, so the expected values can only hold if
         // TnNumberCreate copied the bytes during the call.
         const int16_t value = -300;
         return TnNumberCreate(&value, kTnNumberTypeInt16);
     },
     kInt16,
     {-44, 212, -300, 65236, -300, 4294966996u, -300, UINT64_MAX - 299, -300.0, true}},
    {"CreateReadsFloatFromMemory",
     [] {
         // 1.5 has an exact float form, so widening it to double gives 1.5 again and the row can
         // use a plain equality check.
         const float value = 1.5f;
         return TnNumberCreate(&value, kTnNumberTypeFloat);
     },
     kFloat,
     {1, 1, 1, 1, 1, 1, 1, 1, 1.5, true}},
    // Only the first byte of a boolean is read; any non-zero byte is true and stored as 1.
    {"CreateReadsBooleanByte",
     [] {
         // In little-endian order the first byte in memory is 2. Reading two bytes would give 514
         // and keeping the raw byte would give 2, so an expected uint8 of 1 rules out both.
         const uint32_t value = 0x0202;
         return TnNumberCreate(&value, kTnNumberTypeBoolean);
     },
     kBoolean,
     {1, 1, 1, 1, 1, 1, 1, 1, 1.0, true}},
};

class NumberConversion : public ::testing::TestWithParam<ConversionCase> {};

// NaN is handled apart because EXPECT_EQ would fail on two NaNs. Infinities compare normally, and
// since 0.0 == -0.0 the sign of a zero is not checked here.
void expectSameDouble(double expected, double actual) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual));
    } else {
        EXPECT_EQ(expected, actual);
    }
}

// Runs once per table row and checks every query and getter against it. The EXPECT macros let the
// run go on after a mismatch, so one failing row shows all its wrong getters together.
TEST_P(NumberConversion, QueriesAndGettersAgree) {
    const ConversionCase& c = GetParam();
    Number number = make(c.create());
    // An ASSERT, because a null number would make each later line fail and hide the real cause.
    ASSERT_TRUE(number);
    TnNumberRef n = number.get();

    EXPECT_EQ(c.kind.type, TnNumberGetNumberType(n));
    EXPECT_EQ(c.kind.byteSize, TnNumberGetByteSize(n));
    EXPECT_EQ(8 * c.kind.byteSize, TnNumberGetBitSize(n));
    // The queries are compared with 0 first, so any non-zero answer counts as true and matches the
    // bool in the row.
    EXPECT_EQ(c.kind.integer, TnNumberIsInteger(n) != 0);
    EXPECT_EQ(c.kind.floating, TnNumberIsFloatingPoint(n) != 0);
    EXPECT_EQ(c.kind.isUnsigned, TnNumberIsUnsigned(n) != 0);
    EXPECT_EQ(!c.kind.isUnsigned, TnNumberIsSigned(n) != 0);

    const Values& v = c.values;
    EXPECT_EQ(v.int8, TnNumberGetInt8(n));
    EXPECT_EQ(v.uint8, TnNumberGetUInt8(n));
    EXPECT_EQ(v.int16, TnNumberGetInt16(n));
    EXPECT_EQ(v.uint16, TnNumberGetUInt16(n));
    EXPECT_EQ(v.int32, TnNumberGetInt32(n));
    // The Integer and UnsignedInteger getters share the 32-bit expectations, which pins them to 32
    // bits whatever the platform's word size.
    EXPECT_EQ(v.int32, TnNumberGetInteger(n));
    EXPECT_EQ(v.uint32, TnNumberGetUInt32(n));
    EXPECT_EQ(v.uint32, TnNumberGetUnsignedInteger(n));
    EXPECT_EQ(v.int64, TnNumberGetInt64(n));
    EXPECT_EQ(v.uint64, TnNumberGetUInt64(n));
    expectSameDouble(v.asDouble, TnNumberGetDouble(n));
    // The expected float is the double rounded to float precision, so 300.7 is compared with its
    // nearest float and 4294967295.0 with 4294967296.
    expectSameDouble(static_cast<float>(v.asDouble), TnNumberGetFloat(n));
    EXPECT_EQ(v.boolean, TnNumberGetBoolean(n) != 0);
}

// The native bytes of a number make the same number again, and a copy is a distinct equal number.
TEST_P(NumberConversion, BytesAndCopyRoundTrip) {
    Number number = make(GetParam().create());
    ASSERT_TRUE(number);

    // Twice the width of the largest kind, so the capacity check in TnNumberGetBytes cannot refuse
    // any row.
    unsigned char buffer[16] = {};
    // Starts as invalid so that a call which wrote nothing would fail the type check below.
    TnNumberType type = kTnNumberTypeInvalid;
    TnNumberGetBytes(number.get(), buffer, sizeof buffer, &type);
    EXPECT_EQ(GetParam().kind.type, type);
    // The buffer alone doesn't say how to read itself. The type reported by TnNumberGetBytes must
    // travel with it, or the same bytes would be read as another kind.
    Number rebuilt = make(TnNumberCreate(buffer, type));
    Number copy = Number::adopt(tn::as<TnNumberRef>(TnCopy(number.get())));

    for (const Number* other : {&rebuilt, &copy}) {
        ASSERT_TRUE(*other);
        // Both results must be separate objects; handing back the original with one more reference
        // would fail here.
        EXPECT_NE(number.get(), other->get());
        EXPECT_EQ(type, TnNumberGetNumberType(other->get()));
        // Holds for the NaN row too, because the library treats NaN as equal to NaN, unlike the ==
        // operator.
        EXPECT_TRUE(TnEqual(number.get(), other->get()));
        EXPECT_EQ(TnHash(number.get()), TnHash(other->get()));
        EXPECT_EQ(TnNumberGetUInt64(number.get()), TnNumberGetUInt64(other->get()));
    }
}

// The row name becomes part of the test name, so it must be unique within the table and use only
// letters, digits and underscores. That is why 300.7 is spelled Double300Point7.
INSTANTIATE_TEST_SUITE_P(Kinds, NumberConversion, ::testing::ValuesIn(kConversions),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TnNumber, GetBytesWritesNativeWidthOnly) {
    Number number = make(TnNumberCreateWithInt16(-2));
    // The filler differs from both bytes of the int16 value -2 (0xFE and 0xFF), so a changed byte
    // can be told from an untouched one.
    unsigned char buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    TnNumberType type = kTnNumberTypeInvalid;

    TnNumberGetBytes(number.get(), buffer, 1, &type); // too small: nothing copied
    // The out type doubles as the success signal: it stays as it was when the buffer is too small.
    EXPECT_EQ(kTnNumberTypeInvalid, type);
    EXPECT_EQ(0xAA, buffer[0]);

    TnNumberGetBytes(number.get(), buffer, sizeof buffer, &type);
    EXPECT_EQ(kTnNumberTypeInt16, type);
    const int16_t value = -2;
    EXPECT_EQ(0, memcmp(buffer, &value, sizeof value));
    // The capacity was four but the kind is two bytes wide, so the third byte must keep its
    // filler.
    EXPECT_EQ(0xAA, buffer[2]);

    Number single = make(TnNumberCreateWithFloat(1.5f));
    // The float fills the four-byte buffer exactly, which shows that a capacity equal to the width
    // is enough and that a float is not written as an eight-byte double.
    TnNumberGetBytes(single.get(), buffer, sizeof buffer, &type);
    const float expected = 1.5f;
    EXPECT_EQ(kTnNumberTypeFloat, type);
    EXPECT_EQ(0, memcmp(buffer, &expected, sizeof expected));
}

// ---- Comparison across kinds: the order both ways, and equal numbers hash equal.

struct CompareCase {
    const char* name;
    std::function<TnNumberRef()> first;
    std::function<TnNumberRef()> second;
    // Exactly -1, 0 or 1, since the test negates it for the swapped order. Zero also means that
    // TnEqual must hold and the hashes must match.
    int expected; // TnCompareObjects(first, second)
};

// Mixed kinds are compared by exact value. UINT64_MAX converted to double would round up to 2^64
// and tie, but the row expects -1; infinity cast to uint64 would saturate and tie with UINT64_MAX,
// but the row expects 1. NaN sorts before everything else and equals any other NaN, whatever its
// sign or width, which keeps the order total. 0.1f widens to about 0.1000000015, so it lies above
// the double 0.1.
const CompareCase kComparisons[] = {
    {"Int8EqualsUInt64", [] { return TnNumberCreateWithInt8(5); }, [] { return TnNumberCreateWithUInt64(5); },
     0},
    {"Int32EqualsDouble", [] { return TnNumberCreateWithInt32(5); },
     [] { return TnNumberCreateWithDouble(5.0); }, 0},
    {"Int32EqualsFloat", [] { return TnNumberCreateWithInt32(2); },
     [] { return TnNumberCreateWithFloat(2.0f); }, 0},
    {"FloatEqualsDouble", [] { return TnNumberCreateWithFloat(1.5f); },
     [] { return TnNumberCreateWithDouble(1.5); }, 0},
    {"BooleanEqualsOne", [] { return TnNumberCreateWithBoolean(1); },
     [] { return TnNumberCreateWithDouble(1.0); }, 0},
    {"NegativeEqualsAcrossWidths", [] { return TnNumberCreateWithInt16(-7); },
     [] { return TnNumberCreateWithDouble(-7.0); }, 0},
    {"Int64MinEqualsDouble", [] { return TnNumberCreateWithInt64(INT64_MIN); },
     [] { return TnNumberCreateWithDouble(-kTwoTo63); }, 0},
    {"UInt64TwoTo63EqualsDouble", [] { return TnNumberCreateWithUInt64(uint64_t{1} << 63); },
     [] { return TnNumberCreateWithDouble(kTwoTo63); }, 0},
    {"ZeroEqualsMinusZero", [] { return TnNumberCreateWithDouble(0.0); },
     [] { return TnNumberCreateWithDouble(-0.0); }, 0},
    {"MinusZeroEqualsIntegerZero", [] { return TnNumberCreateWithDouble(-0.0); },
     [] { return TnNumberCreateWithInteger(0); }, 0},
    {"NaNEqualsNaN", [] { return TnNumberCreateWithDouble(kNaN); },
     [] { return TnNumberCreateWithFloat(-std::numeric_limits<float>::quiet_NaN()); }, 0},
    {"NaNBeforeMinusInfinity", [] { return TnNumberCreateWithDouble(kNaN); },
     [] { return TnNumberCreateWithDouble(-kInfinity); }, -1},
    {"NaNBeforeInt64Min", [] { return TnNumberCreateWithDouble(kNaN); },
     [] { return TnNumberCreateWithInt64(INT64_MIN); }, -1},
    // Zero-extension keeps these apart: -1 against 4294967295.
    {"Int32MinusOneBeforeUInt32Max", [] { return TnNumberCreateWithInt32(-1); },
     [] { return TnNumberCreateWithUInt32(UINT32_MAX); }, -1},
    // Unsigned values above INT64_MAX are larger than every signed value, not negative.
    {"Int64MinusOneBeforeUInt64Max", [] { return TnNumberCreateWithInt64(-1); },
     [] { return TnNumberCreateWithUInt64(UINT64_MAX); }, -1},
    {"UInt64TwoTo63AfterInt64Max", [] { return TnNumberCreateWithUInt64(uint64_t{1} << 63); },
     [] { return TnNumberCreateWithInt64(INT64_MAX); }, 1},
    {"UInt64MaxBeforeDoubleTwoTo64", [] { return TnNumberCreateWithUInt64(UINT64_MAX); },
     [] { return TnNumberCreateWithDouble(kTwoTo64); }, -1},
    {"InfinityAfterUInt64Max", [] { return TnNumberCreateWithDouble(kInfinity); },
     [] { return TnNumberCreateWithUInt64(UINT64_MAX); }, 1},
    // Exact, not through double: 2^53 + 1 has no double of its own.
    {"Int64AboveDoublePrecision", [] { return TnNumberCreateWithInt64((int64_t{1} << 53) + 1); },
     [] { return TnNumberCreateWithDouble(9007199254740992.0); }, 1},
    {"FractionAboveInteger", [] { return TnNumberCreateWithDouble(2.5); },
     [] { return TnNumberCreateWithInt32(2); }, 1},
    {"NegativeFractionBelowInteger", [] { return TnNumberCreateWithDouble(-2.5); },
     [] { return TnNumberCreateWithInt32(-2); }, -1},
    {"WidenedFloatIsNotTheDouble", [] { return TnNumberCreateWithFloat(0.1f); },
     [] { return TnNumberCreateWithDouble(0.1); }, 1},
};

class NumberCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(NumberCompare, OrdersBothWaysAndHashesEqualValuesAlike) {
    const CompareCase& c = GetParam();
    Number a = make(c.first());
    Number b = make(c.second());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(c.expected, TnCompareObjects(a.get(), b.get()));
    // Swapping the arguments must flip the sign, so a comparison that handles a pair of kinds in
    // only one direction fails here.
    EXPECT_EQ(-c.expected, TnCompareObjects(b.get(), a.get()));
    EXPECT_EQ(c.expected == 0, TnEqual(a.get(), b.get()) != 0);
    // Hashes are compared only for equal pairs, since unequal numbers may collide. The check
    // matters where equal values have different bytes: 0.0 and -0.0, or the integer 5 and the
    // double 5.0.
    if (c.expected == 0) {
        EXPECT_EQ(TnHash(a.get()), TnHash(b.get()));
    }
}

INSTANTIATE_TEST_SUITE_P(AcrossKinds, NumberCompare, ::testing::ValuesIn(kComparisons),
                         [](const auto& row) { return std::string(row.param.name); });

// Integers keep the byte hash of their stored 64-bit value, so hashes stay what peers computed.
TEST(TnNumber, IntegerHashIsTheByteHashOfTheStoredValue) {
    // Each element is an int64_t because the braced list needs one common type, and because the
    // loop hashes the eight bytes of value directly.
    for (int64_t value : {int64_t{0}, int64_t{5}, int64_t{-1}, INT64_MIN}) {
        Number number = make(TnNumberCreateWithInt64(value));
        EXPECT_EQ(TnHashBytes(&value, sizeof value), TnHash(number.get())) << value;
    }
    // No integer equals 0.25, so its hash need not match one and comes from the double's own eight
    // bytes. Whole doubles must instead hash like the equal integer, as the comparison table
    // requires.
    const double fraction = 0.25;
    Number number = make(TnNumberCreateWithDouble(fraction));
    EXPECT_EQ(TnHashBytes(&fraction, sizeof fraction), TnHash(number.get()));
}

// ---- Bad input: null, foreign and wrong-typed objects give the neutral results.

TEST(TnNumber, BadInputGivesNeutralResults) {
    EXPECT_EQ(nullptr, TnNumberCreate(nullptr, kTnNumberTypeInt32));
    const int64_t value = 1;
    EXPECT_EQ(nullptr, TnNumberCreate(&value, kTnNumberTypeInvalid));
    // A type code outside the known kinds is refused like the invalid one, even though the value
    // pointer is good.
    EXPECT_EQ(nullptr, TnNumberCreate(&value, -1));
    EXPECT_EQ(nullptr, TnNumberCopy(nullptr));
    // Pins the numeric type ID, so a change in the order of class registration shows up here.
    EXPECT_EQ(23, TnNumberGetTypeID());

    // Readable, suitably aligned memory that never came from the runtime, standing in for a
    // pointer to something that isn't one of its objects.
    const long foreign[8] = {};
    // A genuine runtime object of another class, so a check that only asks whether the pointer is
    // a runtime object would not be enough.
    tn::Retained<TnAutoreleasePoolRef> pool =
        tn::Retained<TnAutoreleasePoolRef>::adopt(TnAutoreleasePoolCreate());
    // The casts give the list one element type, so all three kinds of bad object run through the
    // same expectations.
    for (TnTypeRef bad : {static_cast<TnTypeRef>(nullptr), static_cast<TnTypeRef>(foreign),
                          static_cast<TnTypeRef>(pool.get())}) {
        auto n = tn::as<TnNumberRef>(bad);
        EXPECT_EQ(kTnNumberTypeInvalid, TnNumberGetNumberType(n));
        EXPECT_EQ(0u, TnNumberGetByteSize(n));
        EXPECT_EQ(0u, TnNumberGetBitSize(n));
        EXPECT_FALSE(TnNumberIsUnsigned(n));
        // Signed is the opposite of unsigned even here, so a bad object answers true to this one
        // query and false to the others.
        EXPECT_TRUE(TnNumberIsSigned(n));
        EXPECT_FALSE(TnNumberIsInteger(n));
        EXPECT_FALSE(TnNumberIsFloatingPoint(n));
        EXPECT_EQ(0, TnNumberGetInt8(n));
        EXPECT_EQ(0, TnNumberGetInt32(n));
        EXPECT_EQ(0u, TnNumberGetUInt64(n));
        EXPECT_EQ(0.0, TnNumberGetDouble(n));
        EXPECT_EQ(0.0f, TnNumberGetFloat(n));
        EXPECT_FALSE(TnNumberGetBoolean(n));
        EXPECT_EQ(nullptr, TnNumberCopy(n));
        // Starts as a valid kind, so that even writing the invalid type into it would be noticed.
        TnNumberType type = kTnNumberTypeInt8;
        unsigned char buffer[8] = {};
        TnNumberGetBytes(n, buffer, sizeof buffer, &type);
        EXPECT_EQ(kTnNumberTypeInt8, type); // untouched
    }

    // The class's compare refuses a non-number partner instead of reading it as one.
    Number number = make(TnNumberCreateWithInt32(1));
    // The compare function is fetched and called directly, so its own check of the partner is
    // tested without TnCompareObjects in between.
    TnRuntimeClassDefinition* definition = TnRuntimeGetClassDefinitionFromObject(number.get());
    ASSERT_NE(nullptr, definition);
    // The refusal is -1, the same value as an ordinary "less than", so callers can't tell the two
    // apart from the result alone.
    EXPECT_EQ(-1, definition->compare(number.get(), pool.get()));
    EXPECT_EQ(-1, definition->compare(number.get(), nullptr));
    unsigned char buffer[8];
    // Neither call is followed by an expectation; the test only needs both to return without
    // touching a null pointer.
    TnNumberGetBytes(number.get(), buffer, sizeof buffer, nullptr); // no out type: nothing happens
    TnNumberGetBytes(number.get(), nullptr, sizeof buffer, nullptr);
}

TEST(TnNumber, AutoreleasedTwinsLiveUntilThePoolDrains) {
    // The pool is created before the numbers so that they have one to go into. They stay raw
    // pointers, because adopting them would release references that belong to the pool.
    TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
    TnNumberRef number = TnNumberWithUInt64(UINT64_MAX);
    TnNumberRef boolean = TnNumberWithBoolean(1);
    TnNumberRef unsignedInteger = TnNumberWithUnsignedInteger(7);
    // An unsigned integer is stored as the 32-bit unsigned kind, as with the matching create
    // function.
    EXPECT_EQ(kTnNumberTypeUInt32, TnNumberGetNumberType(unsignedInteger));
    ASSERT_NE(nullptr, number);
    EXPECT_EQ(UINT64_MAX, TnNumberGetUInt64(number));
    EXPECT_EQ(kTnNumberTypeBoolean, TnNumberGetNumberType(boolean));
    // Ends the life of the three numbers, so all reads of them have to come before this line.
    TnRelease(pool); // LeakSanitizer reports the twins if the pool did not own them
}

// ---- Descriptions: booleans as words, floating values with six decimals, integers in full.

struct DescriptionCase {
    const char* name;
    std::function<TnNumberRef()> create;
    const char* text;
};

// UInt64Max would print as -1 if the stored bits were formatted as signed, and Int64Min checks
// that the lowest value keeps its sign and all its digits.
const DescriptionCase kDescriptions[] = {
    {"BooleanTrue", [] { return TnNumberCreateWithBoolean(1); }, "true"},
    {"BooleanFalse", [] { return TnNumberCreateWithBoolean(0); }, "false"},
    {"Double", [] { return TnNumberCreateWithDouble(-2.5); }, "-2.500000"},
    {"Float", [] { return TnNumberCreateWithFloat(1.5f); }, "1.500000"},
    {"Int8", [] { return TnNumberCreateWithInt8(-128); }, "-128"},
    {"UInt32Max", [] { return TnNumberCreateWithUInt32(UINT32_MAX); }, "4294967295"},
    {"Int64Min", [] { return TnNumberCreateWithInt64(INT64_MIN); }, "-9223372036854775808"},
    {"UInt64Max", [] { return TnNumberCreateWithUInt64(UINT64_MAX); }, "18446744073709551615"},
};

class NumberDescription : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(NumberDescription, ShowsTheValue) {
    Number number = make(GetParam().create());
    // The description comes back with a reference the caller owns, so it is adopted. It must also
    // stay alive while its C string is compared below.
    auto description = tn::Retained<TnStringRef>::adopt(TnCopyDescription(number.get()));
    ASSERT_TRUE(description);
    EXPECT_STREQ(GetParam().text, TnStringGetCString(description.get()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, NumberDescription, ::testing::ValuesIn(kDescriptions),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
