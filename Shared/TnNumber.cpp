// SPDX-License-Identifier: MIT
// Boxed numbers: creation, conversions between kinds, value comparison and a hash that agrees with it.
#include "TenvarDevice/TnNumber.h"

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/TnAssert.h"
#include "Shared/TnCast.h"
#include "Shared/TnCoreCoding.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnRuntimeInternal.h"

// Immutable after creation. The value holds a 64-bit two's-complement integer for the integer types
// and booleans (signed types sign-extended, unsigned ones zero-extended, booleans 0 or 1) and an IEEE
// 754 double for Float and Double (a float is widened when the number is made). It is kept as raw
// bits so that the hash reads the field exactly as it lies in memory.
struct __TnNumber {
    TnRuntimeBase base;
    // Decides how bits is to be read. It is invalid from numberInit until createNumber fills it
    // in.
    TnNumberType type;
    // Int8 -1 is kept as 0xFFFFFFFFFFFFFFFF, UInt8 255 as 0xFF.
    uint64_t bits;
};

namespace {

constexpr const char* kSourceName = "Shared/TnNumber";
constexpr auto kNumberTypeID = tn::TypeID::Number;

// Both powers of two are exact as doubles, while INT64_MAX and UINT64_MAX are not and would round
// up to them. Range checks therefore compare against these limits, with >= at the upper end.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// Whole numbers are compared exactly, including UInt64 values above INT64_MAX: 128 bits hold both
// ranges.
using WideInteger = __int128;

bool isKnownType(TnNumberType type) {
    // Relies on the enum's order: Int8 comes first and Invalid directly follows the last real
    // type.
    return type >= kTnNumberTypeInt8 && type < kTnNumberTypeInvalid;
}
bool isFloatingType(TnNumberType type) {
    return type == kTnNumberTypeFloat || type == kTnNumberTypeDouble;
}
bool isUnsignedType(TnNumberType type) {
    return type == kTnNumberTypeUInt8 || type == kTnNumberTypeUInt16 || type == kTnNumberTypeUInt32 ||
           type == kTnNumberTypeUInt64;
}

uint32_t byteSizeOfType(TnNumberType type) {
    // Indexed by the enum value, so the entries must stay in the enum's order and a new type needs
    // one here. These are the native sizes used when bytes are handed out, not the eight bytes
    // each number occupies in storage.
    static constexpr uint32_t kByteSizes[] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 1};
    if (!isKnownType(type))
        TN_ASSERT(kSourceName, false && "Unknown number type!");
    return kByteSizes[type];
}

TnNumberRef asNumber(TnTypeRef obj) {
    // Null comes back for an object of another class, so the public functions run their argument
    // through this and then handle null alone.
    return tn::dynamicCast<TnNumberRef>(obj, kNumberTypeID);
}

double storedDouble(TnNumberRef number) {
    return std::bit_cast<double>(number->bits);
}

WideInteger storedInteger(TnNumberRef number) {
    // UInt64 is the one type whose top bit is part of the magnitude. All 64 bits set mean 2^64 - 1
    // here but -1 for Int64; narrower unsigned types are zero-extended and read correctly as
    // signed.
    if (number->type == kTnNumberTypeUInt64)
        return static_cast<WideInteger>(number->bits);
    return static_cast<WideInteger>(static_cast<int64_t>(number->bits));
}

// Truncation toward zero that is defined for every double: NaN gives 0, values beyond the 64-bit
// range saturate.
int64_t truncateToInt64(double value) {
    // NaN must go first: it fails both range comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(value))
        return 0;
    // 2^63 itself is already one too large for int64_t, hence >=.
    if (value >= kTwoTo63)
        return INT64_MAX;
    // Strictly less, because -2^63 fits exactly and converts to INT64_MIN through the cast.
    if (value < -kTwoTo63)
        return INT64_MIN;
    return static_cast<int64_t>(value);
}

// The integer every narrow getter starts from: the stored bits, or a floating value truncated.
int64_t integerValue(TnNumberRef number) {
    if (!number)
        return 0;
    if (isFloatingType(number->type))
        return truncateToInt64(storedDouble(number));
    // A UInt64 above INT64_MAX comes out negative with its bits unchanged. That does no harm to
    // the narrower getters, which keep just the low bits.
    return static_cast<int64_t>(number->bits);
}

double doubleValue(TnNumberRef number) {
    if (!number)
        return 0.0;
    if (isFloatingType(number->type))
        return storedDouble(number);
    // Converted from the unsigned value, as the signed path would turn 2^64 - 1 into -1.0.
    // Integers beyond 2^53 may be rounded to the nearest double.
    if (number->type == kTnNumberTypeUInt64)
        return static_cast<double>(number->bits);
    return static_cast<double>(static_cast<int64_t>(number->bits));
}

template <typename T> int threeWay(T a, T b) {
    // NaN would give 0 against anything, so callers sort it out beforehand. 0.0 and -0.0 compare
    // equal.
    return a < b ? -1 : (a > b ? 1 : 0);
}

// NaN equals NaN and orders before every other number, so that equality stays an equivalence
// relation (numbers are dictionary keys) and sorting is total.
int compareDoubles(double a, double b) {
    const bool aNaN = std::isnan(a);
    const bool bNaN = std::isnan(b);
    // One NaN gives -1 or 1 depending on its side, so it sorts even before negative infinity.
    if (aNaN || bNaN)
        return aNaN && bNaN ? 0 : (aNaN ? -1 : 1);
    return threeWay(a, b);
}

// Exact: an integer equals a double only when the double is that whole number. Converting the integer
// to double instead would make Int64 2^53 + 1 equal to Double 2^53 and so to Int64 2^53.
int compareIntegerToDouble(WideInteger integer, double value) {
    // The same order as in compareDoubles: NaN comes before the integer.
    if (std::isnan(value))
        return 1;
    // No stored integer reaches 2^64 or lies below -2^63, so these two tests settle the far values
    // and the infinities. What remains fits the 128-bit cast below.
    if (value >= kTwoTo64)
        return -1;
    if (value < -kTwoTo63)
        return 1;
    const double whole = std::trunc(value);
    const int byWhole = threeWay(integer, static_cast<WideInteger>(whole));
    if (byWhole != 0)
        return byWhole;
    // The whole parts tie, so the sign of the fraction decides. For 2 against 2.5 the fraction is
    // 0.5 and the result -1; for -2 against -2.5 it is -0.5 and the result 1.
    return threeWay(0.0, value - whole);
}

int compareNumbers(TnNumberRef a, TnNumberRef b) {
    const bool aFloating = isFloatingType(a->type);
    const bool bFloating = isFloatingType(b->type);
    // The exact type plays no part within a family: Boolean true, Int8 1 and UInt64 1 are all
    // equal.
    if (!aFloating && !bFloating)
        return threeWay(storedInteger(a), storedInteger(b));
    if (aFloating && bFloating)
        return compareDoubles(storedDouble(a), storedDouble(b));
    // The helper takes the integer first, so the operands are swapped and the result is negated to
    // restore the order.
    if (aFloating)
        return -compareIntegerToDouble(storedInteger(b), storedDouble(a));
    return compareIntegerToDouble(storedInteger(a), storedDouble(b));
}

// TnHashBytes over the eight bytes in memory order, inlined: hashing numbers is on the dictionary
// hot path, and this saves the call through the exported symbol. The tests pin it to TnHashBytes.
uint32_t hashBits(uint64_t bits) {
    unsigned char bytes[sizeof bits];
    // Copying in memory order makes the hash depend on the machine's byte order.
    memcpy(bytes, &bits, sizeof bits);
    uint32_t hash = 0;
    for (unsigned char byte : bytes) {
        // Each step shifts in a byte, folds the top four bits back into bits 4 to 7 and clears
        // them, which keeps the hash below 2^28. For the integer 5 on a little-endian machine,
        // seven zero bytes push the 5 up to 0x50000000, which folds to 0x50.
        hash = (hash << 4) + byte;
        const uint32_t high = hash & 0xF0000000u;
        if (high)
            hash ^= high >> 24;
        hash &= ~high;
    }
    return hash;
}

// Equal numbers hash equal: a whole floating value hashes as the integer it equals, so Double 5.0,
// Int32 5 and UInt64 5 meet in one bucket. Other floating values hash their stored bits (after one
// canonical NaN); integers hash their stored bits.
uint32_t hashNumber(TnNumberRef number) {
    if (!isFloatingType(number->type))
        return hashBits(number->bits);
    const double value = storedDouble(number);
    // NaNs with different bits compare equal, so they must all hash from one pattern.
    if (std::isnan(value))
        return hashBits(std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN()));
    // -0.0 passes as whole and hashes as integer 0, as 0.0 does. Infinities and whole values
    // outside the range equal no stored integer, so they can hash their own bits.
    if (value == std::trunc(value) && value >= -kTwoTo63 && value < kTwoTo64) {
        // Going through int64_t gives negative values the sign-extended bits an integer has: -1.0
        // hashes like Int8 -1. From 2^63 upward only UInt64 can match, so the unsigned cast below
        // is used.
        if (value < kTwoTo63)
            return hashBits(static_cast<uint64_t>(static_cast<int64_t>(value)));
        return hashBits(static_cast<uint64_t>(value));
    }
    // Float values were widened on creation, so Float 0.5 and Double 0.5 have the same bits and
    // the same hash.
    return hashBits(number->bits);
}

// Every creation path ends here, and the fields are not written again afterwards. The caller must
// pass bits already extended to 64 bits as the type requires. The result is a new reference, or
// null when no instance could be made.
TnNumberRef createNumber(TnNumberType type, uint64_t bits) {
    auto* number =
        tn::as<TnNumberRef>(TnRuntimeCreateInstanceWithTypeID(static_cast<TnTypeID>(kNumberTypeID)));
    if (!number)
        return nullptr;
    number->type = type;
    number->bits = bits;
    return number;
}

TnNumberRef createSigned(TnNumberType type, int64_t value) {
    // The argument was sign-extended on its way to int64_t, and the cast keeps the bit pattern:
    // Int8 -2 becomes 0xFFFFFFFFFFFFFFFE.
    return createNumber(type, static_cast<uint64_t>(value));
}
TnNumberRef createFloating(TnNumberType type, double value) {
    // Widening a float is exact but does not recover lost digits, so Float 0.1 and Double 0.1 are
    // different numbers.
    return createNumber(type, std::bit_cast<uint64_t>(value));
}

TnNumberRef autoreleased(TnNumberRef number) {
    return tn::as<TnNumberRef>(TnAutorelease(number));
}

template <typename T> T readNative(const void* value) {
    T result;
    // memcpy lets the caller's pointer have any alignment; writeNative does the same for output.
    memcpy(&result, value, sizeof result);
    return result;
}

template <typename T> void writeNative(void* buffer, T value) {
    memcpy(buffer, &value, sizeof value);
}

// ---- Class callbacks.

void numberInit(TnTypeRef obj) {
    tn::as<TnNumberRef>(obj)->type = kTnNumberTypeInvalid;
}

int32_t numberCompare(TnTypeRef a, TnTypeRef b) {
    TnNumberRef first = asNumber(a);
    TnNumberRef second = asNumber(b);
    // Anything that is not a number gives -1 on either side, which says "not equal" and no more
    // about order.
    if (!first || !second)
        return -1;
    return compareNumbers(first, second);
}

TnStringRef numberCopyDescription(TnTypeRef obj) {
    TnNumberRef number = asNumber(obj);
    if (!number)
        return nullptr;
    // Wide enough for "%f" of the largest double (309 digits, six decimals, a sign).
    char text[400];
    // Booleans are taken first, or the last branch would print them as 1 and 0. "%f" keeps six
    // decimals, so 0.1 prints as 0.100000 and 1e-7 as 0.000000.
    if (number->type == kTnNumberTypeBoolean)
        snprintf(text, sizeof text, "%s", number->bits ? "true" : "false");
    else if (isFloatingType(number->type))
        snprintf(text, sizeof text, "%f", storedDouble(number));
    else if (isUnsignedType(number->type))
        snprintf(text, sizeof text, "%" PRIu64, number->bits);
    else
        snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(number->bits));
    return TnStringCreateWithCString(text);
}

TnTypeRef numberCopy(TnTypeRef obj) {
    return TnNumberCopy(asNumber(obj));
}

uint32_t numberHash(TnTypeRef obj) {
    TnNumberRef number = asNumber(obj);
    return number ? hashNumber(number) : 0;
}

} // namespace

extern "C" {

void _TnNumberInitializeClass(void) {
    // Static because the runtime is handed its address. The entries are positional and must keep
    // this order.
    static TnRuntimeClassDefinition s_class = {
        0,
        "TnNumberRef",
        sizeof(__TnNumber),
        nullptr,                   // retain
        nullptr,                   // release
        numberInit,                // init
        nullptr,                   // term: a number owns nothing
        numberCompare,             // compare
        numberCopyDescription,     // copyDescription
        numberCopy,                // copy
        tn::numberEncode,          // encode
        tn::numberCreateWithCoder, // createWithCoder
        numberHash,                // hash
    };
    const TnTypeID id = TnRuntimeRegisterClass(&s_class);
    // Casts and createNumber use the compile-time ID, so registration has to hand out that very
    // value.
    TN_ASSERT(kSourceName, id == static_cast<TnTypeID>(kNumberTypeID));
}

// ---- Creation.

TN_EXPORT TnNumberRef TnNumberCreateWithInt8(int8_t value) {
    return createSigned(kTnNumberTypeInt8, value);
}
TN_EXPORT TnNumberRef TnNumberCreateWithUInt8(uint8_t value) {
    return createNumber(kTnNumberTypeUInt8, value);
}
TN_EXPORT TnNumberRef TnNumberCreateWithInt16(int16_t value) {
    return createSigned(kTnNumberTypeInt16, value);
}
TN_EXPORT TnNumberRef TnNumberCreateWithUInt16(uint16_t value) {
    return createNumber(kTnNumberTypeUInt16, value);
}
TN_EXPORT TnNumberRef TnNumberCreateWithInt32(int32_t value) {
    return createSigned(kTnNumberTypeInt32, value);
}
TN_EXPORT TnNumberRef TnNumberCreateWithInteger(TnInteger value) {
    // Kept under the Int32 type, so TnNumberGetNumberType reports Int32 for it; the unsigned
    // counterpart reports UInt32.
    return createSigned(kTnNumberTypeInt32, value);
}
TN_EXPORT TnNumberRef TnNumberCreateWithUInt32(uint32_t value) {
    return createNumber(kTnNumberTypeUInt32, value);
}
TN_EXPORT TnNumberRef TnNumberCreateWithUnsignedInteger(TnUInteger value) {
    return createNumber(kTnNumberTypeUInt32, value);
}
TN_EXPORT TnNumberRef TnNumberCreateWithInt64(int64_t value) {
    return createSigned(kTnNumberTypeInt64, value);
}
TN_EXPORT TnNumberRef TnNumberCreateWithUInt64(uint64_t value) {
    return createNumber(kTnNumberTypeUInt64, value);
}
TN_EXPORT TnNumberRef TnNumberCreateWithFloat(float value) {
    return createFloating(kTnNumberTypeFloat, value);
}
TN_EXPORT TnNumberRef TnNumberCreateWithDouble(double value) {
    return createFloating(kTnNumberTypeDouble, value);
}
TN_EXPORT TnNumberRef TnNumberCreateWithBoolean(TnBool value) {
    // The low byte alone decides: 2 is stored as 1, while 0x100 is stored as 0. Reducing to 0 or 1
    // is what lets true equal the integer 1.
    return createNumber(kTnNumberTypeBoolean, (value & 0xFF) ? 1 : 0);
}

// The With functions wrap the matching Create functions and hand the new reference to the
// autorelease pool, so a caller that wants to keep the number must retain it.
TN_EXPORT TnNumberRef TnNumberWithInt8(int8_t value) {
    return autoreleased(TnNumberCreateWithInt8(value));
}
TN_EXPORT TnNumberRef TnNumberWithUInt8(uint8_t value) {
    return autoreleased(TnNumberCreateWithUInt8(value));
}
TN_EXPORT TnNumberRef TnNumberWithInt16(int16_t value) {
    return autoreleased(TnNumberCreateWithInt16(value));
}
TN_EXPORT TnNumberRef TnNumberWithUInt16(uint16_t value) {
    return autoreleased(TnNumberCreateWithUInt16(value));
}
TN_EXPORT TnNumberRef TnNumberWithInt32(int32_t value) {
    return autoreleased(TnNumberCreateWithInt32(value));
}
TN_EXPORT TnNumberRef TnNumberWithInteger(TnInteger value) {
    return autoreleased(TnNumberCreateWithInteger(value));
}
TN_EXPORT TnNumberRef TnNumberWithUInt32(uint32_t value) {
    return autoreleased(TnNumberCreateWithUInt32(value));
}
TN_EXPORT TnNumberRef TnNumberWithUnsignedInteger(TnUInteger value) {
    return autoreleased(TnNumberCreateWithUnsignedInteger(value));
}
TN_EXPORT TnNumberRef TnNumberWithInt64(int64_t value) {
    return autoreleased(TnNumberCreateWithInt64(value));
}
TN_EXPORT TnNumberRef TnNumberWithUInt64(uint64_t value) {
    return autoreleased(TnNumberCreateWithUInt64(value));
}
TN_EXPORT TnNumberRef TnNumberWithFloat(float value) {
    return autoreleased(TnNumberCreateWithFloat(value));
}
TN_EXPORT TnNumberRef TnNumberWithDouble(double value) {
    return autoreleased(TnNumberCreateWithDouble(value));
}
TN_EXPORT TnNumberRef TnNumberWithBoolean(TnBool value) {
    return autoreleased(TnNumberCreateWithBoolean(value));
}

TN_EXPORT TnNumberRef TnNumberCreate(const void* value, TnNumberType type) {
    TN_LOG_RUNTIME("TnNumberCreate(%p, %d)\n", value, type);
    // Unknown types are turned away before the switch, which leaves Boolean as the one type for
    // its default branch.
    if (!value || !isKnownType(type))
        return nullptr;
    // The caller must provide as many readable bytes as the type's native size, for example eight
    // for Double.
    switch (type) {
    case kTnNumberTypeInt8:
        return TnNumberCreateWithInt8(readNative<int8_t>(value));
    case kTnNumberTypeUInt8:
        return TnNumberCreateWithUInt8(readNative<uint8_t>(value));
    case kTnNumberTypeInt16:
        return TnNumberCreateWithInt16(readNative<int16_t>(value));
    case kTnNumberTypeUInt16:
        return TnNumberCreateWithUInt16(readNative<uint16_t>(value));
    case kTnNumberTypeInt32:
        return TnNumberCreateWithInt32(readNative<int32_t>(value));
    case kTnNumberTypeUInt32:
        return TnNumberCreateWithUInt32(readNative<uint32_t>(value));
    case kTnNumberTypeInt64:
        return TnNumberCreateWithInt64(readNative<int64_t>(value));
    case kTnNumberTypeUInt64:
        return TnNumberCreateWithUInt64(readNative<uint64_t>(value));
    case kTnNumberTypeFloat:
        return TnNumberCreateWithFloat(readNative<float>(value));
    case kTnNumberTypeDouble:
        return TnNumberCreateWithDouble(readNative<double>(value));
    default:
        // A Boolean is read as a single byte, matching the one byte TnNumberGetBytes writes for
        // it.
        return TnNumberCreateWithBoolean(readNative<uint8_t>(value));
    }
}

// The stored form is already canonical, so the copy takes it over as it is.
TN_EXPORT TnNumberRef TnNumberCopy(TnNumberRef number) {
    number = asNumber(number);
    // The copy is a separate object with its own reference, not the same one retained.
    return number ? createNumber(number->type, number->bits) : nullptr;
}

TN_EXPORT TnTypeID TnNumberGetTypeID(void) {
    return static_cast<TnTypeID>(kNumberTypeID);
}

// ---- Queries.

TN_EXPORT TnNumberType TnNumberGetNumberType(TnNumberRef number) {
    number = asNumber(number);
    return number ? number->type : kTnNumberTypeInvalid;
}

TN_EXPORT uint32_t TnNumberGetByteSize(TnNumberRef number) {
    number = asNumber(number);
    return number ? byteSizeOfType(number->type) : 0;
}

TN_EXPORT uint32_t TnNumberGetBitSize(TnNumberRef number) {
    return 8 * TnNumberGetByteSize(number);
}

TN_EXPORT TnBool TnNumberIsUnsigned(TnNumberRef number) {
    number = asNumber(number);
    return number && isUnsignedType(number->type) ? 1 : 0;
}

TN_EXPORT TnBool TnNumberIsSigned(TnNumberRef number) {
    // This is the plain negation of the unsigned test, so floating and Boolean numbers count as
    // signed, and null gives 1 too.
    return TnNumberIsUnsigned(number) ? 0 : 1;
}

TN_EXPORT TnBool TnNumberIsInteger(TnNumberRef number) {
    number = asNumber(number);
    // Relies on the integer types standing first in the enum, up to UInt64. Boolean comes later
    // and gives 0.
    return number && number->type <= kTnNumberTypeUInt64 ? 1 : 0;
}

TN_EXPORT TnBool TnNumberIsFloatingPoint(TnNumberRef number) {
    number = asNumber(number);
    return number && isFloatingType(number->type) ? 1 : 0;
}

TN_EXPORT void TnNumberGetBytes(TnNumberRef number, void* buffer, uint32_t bufferSize,
                                TnNumberType* outType) {
    number = asNumber(number);
    // With any argument missing nothing is written, not even the type.
    if (!number || !buffer || !outType)
        return;
    const uint32_t size = byteSizeOfType(number->type);
    // A buffer that is too small stays untouched, and the invalid type is the caller's sign of it.
    if (bufferSize < size) {
        *outType = kTnNumberTypeInvalid;
        return;
    }
    *outType = number->type;
    // Narrowing restores the original, since the stored double came from a float. The integer
    // branches likewise cut off the extension: Int16 -2 is written as 0xFFFE.
    if (number->type == kTnNumberTypeFloat)
        writeNative(buffer, static_cast<float>(storedDouble(number)));
    else if (number->type == kTnNumberTypeDouble)
        writeNative(buffer, storedDouble(number));
    else if (size == 1)
        writeNative(buffer, static_cast<uint8_t>(number->bits));
    else if (size == 2)
        writeNative(buffer, static_cast<uint16_t>(number->bits));
    else if (size == 4)
        writeNative(buffer, static_cast<uint32_t>(number->bits));
    else
        writeNative(buffer, number->bits);
}

// ---- Getters.

TN_EXPORT int8_t TnNumberGetInt8(TnNumberRef number) {
    // The narrow getters keep the low bits instead of clamping: Int32 300 gives 44. A Double is
    // first truncated and saturated to 64 bits, so 1e20 becomes INT64_MAX and ends up as -1 here.
    return static_cast<int8_t>(integerValue(asNumber(number)));
}
TN_EXPORT uint8_t TnNumberGetUInt8(TnNumberRef number) {
    return static_cast<uint8_t>(integerValue(asNumber(number)));
}
TN_EXPORT int16_t TnNumberGetInt16(TnNumberRef number) {
    return static_cast<int16_t>(integerValue(asNumber(number)));
}
TN_EXPORT uint16_t TnNumberGetUInt16(TnNumberRef number) {
    return static_cast<uint16_t>(integerValue(asNumber(number)));
}
TN_EXPORT int32_t TnNumberGetInt32(TnNumberRef number) {
    return static_cast<int32_t>(integerValue(asNumber(number)));
}
TN_EXPORT uint32_t TnNumberGetUInt32(TnNumberRef number) {
    return static_cast<uint32_t>(integerValue(asNumber(number)));
}
TN_EXPORT TnInteger TnNumberGetInteger(TnNumberRef number) {
    return TnNumberGetInt32(number);
}
TN_EXPORT TnUInteger TnNumberGetUnsignedInteger(TnNumberRef number) {
    return TnNumberGetUInt32(number);
}
TN_EXPORT int64_t TnNumberGetInt64(TnNumberRef number) {
    return integerValue(asNumber(number));
}

TN_EXPORT uint64_t TnNumberGetUInt64(TnNumberRef number) {
    number = asNumber(number);
    if (!number)
        return 0;
    // Integers return their stored bits, so Int8 -1 gives UINT64_MAX.
    if (!isFloatingType(number->type))
        return number->bits;
    const double value = storedDouble(number);
    if (value >= kTwoTo64)
        return UINT64_MAX;
    // The upper half of the range does not fit int64_t, so 2^63 is subtracted before the
    // conversion and its bit put back: 2^63 + 2048 converts 2048 and then sets the top bit.
    if (value >= kTwoTo63)
        return static_cast<uint64_t>(value - kTwoTo63) | (uint64_t{1} << 63);
    // Negative values go through the signed conversion because casting them straight to unsigned
    // is undefined. -1.5 becomes -1 and then UINT64_MAX; NaN gives 0.
    return static_cast<uint64_t>(truncateToInt64(value));
}

TN_EXPORT float TnNumberGetFloat(TnNumberRef number) {
    // The value passes through double and may be rounded when narrowed: Int32 16777217 gives
    // 16777216.
    return static_cast<float>(doubleValue(asNumber(number)));
}
TN_EXPORT double TnNumberGetDouble(TnNumberRef number) {
    return doubleValue(asNumber(number));
}

TN_EXPORT TnBool TnNumberGetBoolean(TnNumberRef number) {
    number = asNumber(number);
    if (!number)
        return 0;
    // Tested without truncation, so 0.5 is true although the integer getters return 0 for it. NaN
    // is true as well, and -0.0 is false.
    if (isFloatingType(number->type))
        return storedDouble(number) != 0.0 ? 1 : 0;
    return number->bits != 0 ? 1 : 0;
}

} // extern "C"
