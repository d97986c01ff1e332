// SPDX-License-Identifier: MIT
// Scalar types, linkage macros and the untyped object handle shared by every family.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define TN_EXTERN_C_BEGIN extern "C" {
#define TN_EXTERN_C_END }
#else
#define TN_EXTERN_C_BEGIN
#define TN_EXTERN_C_END

TN_EXTERN_C_END
#endif

// Only symbols marked TN_EXPORT leave libTenvarDevice.so; everything else is built hidden.
#define TN_EXPORT __attribute__((visibility("default")))

#if defined(__GNUC__) || defined(__clang__)
#define TN_PRINTF_FORMAT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
#else
#define TN_PRINTF_FORMAT(fmtIndex, firstArg)
#endif

TN_EXTERN_C_BEGIN

// Unsigned 8-bit truth value: 0 false, 1 true.
typedef uint8_t TnBool;
// Signed and unsigned 32-bit scalars of the C-level interface.
typedef int32_t TnInteger;
typedef uint32_t TnUInteger;
// Type ID of a registered class; -1 means no type.
typedef int32_t TnTypeID;

#define kTnTypeIDNone ((TnTypeID)-1)

// Untyped handle of any runtime object.
typedef const void* TnTypeRef;

// Handles of the runtime's classes. Each may be passed where a TnTypeRef is expected; the family
// headers document them. They are all declared here so that families can name each other freely.
typedef struct __TnString* TnStringRef;
typedef struct __TnData* TnDataRef;
typedef struct __TnCoder* TnCoderRef;
typedef struct __TnArray* TnArrayRef;
typedef struct __TnDictionary* TnDictionaryRef;
typedef struct __TnDeviceCenter* TnDeviceCenterRef;
typedef struct __TnReceipt* TnReceiptRef;
typedef struct __TnMeasurementColor* TnMeasurementColorRef;
typedef struct __TnMeasurement* TnMeasurementRef;
typedef struct __TnMeasurementSet* TnMeasurementSetRef;
typedef struct __TnDeviceCommand* TnDeviceCommandRef;
typedef struct __TnDeviceCommandResponse* TnDeviceCommandResponseRef;
typedef struct __TnDevice* TnDeviceRef;
typedef struct __TnDeviceMessage* TnDeviceMessageRef;
typedef struct __TnTargetedResponse* TnTargetedResponseRef;
typedef struct __TnAutoreleasePool* TnAutoreleasePoolRef;
typedef struct __TnHardwareDevice* TnHardwareDeviceRef;
typedef struct __TnHardwareManager* TnHardwareManagerRef;
typedef struct __TnNumber* TnNumberRef;
typedef struct __TnLibrary* TnLibraryRef;
typedef struct __TnDeviceCenterBrowser* TnDeviceCenterBrowserRef;
typedef struct __TnMappedData* TnMappedDataRef;

TN_EXTERN_C_END
