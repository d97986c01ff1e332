// SPDX-License-Identifier: MIT
// Immutable boxed numbers: one integer, floating-point or boolean value with the type it was made with.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// The kind of a number, stored in it and carried in its encoded form: keep the values.
typedef int32_t TnNumberType;
enum {
    kTnNumberTypeInt8 = 0,
    kTnNumberTypeUInt8 = 1,
    kTnNumberTypeInt16 = 2,
    kTnNumberTypeUInt16 = 3,
    kTnNumberTypeInt32 = 4,
    kTnNumberTypeUInt32 = 5,
    kTnNumberTypeInt64 = 6,
    kTnNumberTypeUInt64 = 7,
    kTnNumberTypeFloat = 8,
    kTnNumberTypeDouble = 9,
    kTnNumberTypeBoolean = 10,
    kTnNumberTypeInvalid = 11
};

// Numbers never change after creation, so any thread may read one; retain and release follow the
// runtime's one-thread-at-a-time rule. Every function accepts null (or a non-number) and gives the
// neutral result: null, 0, 0.0, false, or kTnNumberTypeInvalid for the type.

// ---- Creation. CreateWith... gives +1 (null when no instance can be made); the With... twin gives the
// ---- same number autoreleased (+0).
TN_EXPORT TnNumberRef TnNumberCreateWithInt8(int8_t value);
TN_EXPORT TnNumberRef TnNumberCreateWithUInt8(uint8_t value);
TN_EXPORT TnNumberRef TnNumberCreateWithInt16(int16_t value);
TN_EXPORT TnNumberRef TnNumberCreateWithUInt16(uint16_t value);
TN_EXPORT TnNumberRef TnNumberCreateWithInt32(int32_t value);
TN_EXPORT TnNumberRef TnNumberCreateWithInteger(TnInteger value);
TN_EXPORT TnNumberRef TnNumberCreateWithUInt32(uint32_t value);
TN_EXPORT TnNumberRef TnNumberCreateWithUnsignedInteger(TnUInteger value);
TN_EXPORT TnNumberRef TnNumberCreateWithInt64(int64_t value);
TN_EXPORT TnNumberRef TnNumberCreateWithUInt64(uint64_t value);
TN_EXPORT TnNumberRef TnNumberCreateWithFloat(float value);
TN_EXPORT TnNumberRef TnNumberCreateWithDouble(double value);
// Only the low byte of the argument counts: any non-zero low byte is true.
TN_EXPORT TnNumberRef TnNumberCreateWithBoolean(TnBool value);

TN_EXPORT TnNumberRef TnNumberWithInt8(int8_t value);
TN_EXPORT TnNumberRef TnNumberWithUInt8(uint8_t value);
TN_EXPORT TnNumberRef TnNumberWithInt16(int16_t value);
TN_EXPORT TnNumberRef TnNumberWithUInt16(uint16_t value);
TN_EXPORT TnNumberRef TnNumberWithInt32(int32_t value);
TN_EXPORT TnNumberRef TnNumberWithInteger(TnInteger value);
TN_EXPORT TnNumberRef TnNumberWithUInt32(uint32_t value);
TN_EXPORT TnNumberRef TnNumberWithUnsignedInteger(TnUInteger value);
TN_EXPORT TnNumberRef TnNumberWithInt64(int64_t value);
TN_EXPORT TnNumberRef TnNumberWithUInt64(uint64_t value);
TN_EXPORT TnNumberRef TnNumberWithFloat(float value);
TN_EXPORT TnNumberRef TnNumberWithDouble(double value);
TN_EXPORT TnNumberRef TnNumberWithBoolean(TnBool value);

// +1: reads the value in the native form and width of the type (1, 2, 4 or 8 bytes; a float as 4
// bytes, a boolean as one byte). Null for a null pointer or an unknown type.
TN_EXPORT TnNumberRef TnNumberCreate(const void* value, TnNumberType type);
// +1: a new number of the same type and value; null for null.
TN_EXPORT TnNumberRef TnNumberCopy(TnNumberRef number);
TN_EXPORT TnTypeID TnNumberGetTypeID(void);

// ---- Queries.
TN_EXPORT TnNumberType TnNumberGetNumberType(TnNumberRef number);
// 1, 2, 4 or 8; 0 for null. The bit size is eight times the byte size.
TN_EXPORT uint32_t TnNumberGetByteSize(TnNumberRef number);
TN_EXPORT uint32_t TnNumberGetBitSize(TnNumberRef number);
// True for the four unsigned integer types only.
TN_EXPORT TnBool TnNumberIsUnsigned(TnNumberRef number);
// The opposite of TnNumberIsUnsigned: true for booleans, floating types and null as well.
TN_EXPORT TnBool TnNumberIsSigned(TnNumberRef number);
// True for the eight integer types (not booleans).
TN_EXPORT TnBool TnNumberIsInteger(TnNumberRef number);
TN_EXPORT TnBool TnNumberIsFloatingPoint(TnNumberRef number);
// Writes the value in the number's own native form and width (an integer's low bytes, a float as a
// 32-bit float, a boolean as one byte 0 or 1) and its type to outType. Does nothing unless number,
// buffer and outType are all given; a buffer smaller than the byte size gets nothing and outType
// becomes kTnNumberTypeInvalid.
TN_EXPORT void TnNumberGetBytes(TnNumberRef number, void* buffer, uint32_t bufferSize, TnNumberType* outType);

// ---- Getters. Integers are truncated to the width (two's complement). A floating value is first
// ---- truncated toward zero to a 64-bit integer, saturating at the 64-bit limits (NaN gives 0).
// ---- Booleans read as the integers 0 and 1.
TN_EXPORT int8_t TnNumberGetInt8(TnNumberRef number);
TN_EXPORT uint8_t TnNumberGetUInt8(TnNumberRef number);
TN_EXPORT int16_t TnNumberGetInt16(TnNumberRef number);
TN_EXPORT uint16_t TnNumberGetUInt16(TnNumberRef number);
// The low 32 bits of the value; all four give the same bits.
TN_EXPORT int32_t TnNumberGetInt32(TnNumberRef number);
TN_EXPORT uint32_t TnNumberGetUInt32(TnNumberRef number);
TN_EXPORT TnInteger TnNumberGetInteger(TnNumberRef number);
TN_EXPORT TnUInteger TnNumberGetUnsignedInteger(TnNumberRef number);
TN_EXPORT int64_t TnNumberGetInt64(TnNumberRef number);
// Floating values at or above 2^63 keep their magnitude (up to 2^64 - 1); negative ones give the
// two's complement of their 64-bit truncation, as a negative integer would.
TN_EXPORT uint64_t TnNumberGetUInt64(TnNumberRef number);
// Integers converted (UInt64 values as unsigned), floating values as stored (narrowed for float).
TN_EXPORT float TnNumberGetFloat(TnNumberRef number);
TN_EXPORT double TnNumberGetDouble(TnNumberRef number);
// True when the value is non-zero (a floating value: not equal to 0.0).
TN_EXPORT TnBool TnNumberGetBoolean(TnNumberRef number);

TN_EXTERN_C_END
