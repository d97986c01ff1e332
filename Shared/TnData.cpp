// SPDX-License-Identifier: MIT
// Growable byte buffers: creation, ranges, growth, file reading and writing, byte-wise equality.
#include "TenvarDevice/TnData.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/ReadableFile.h"
#include "Shared/TnAssert.h"
#include "Shared/TnCast.h"
#include "Shared/TnCoreCoding.h"
#include "Shared/TnDataInternal.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnRuntimeInternal.h"
#include "Shared/TnSystemCall.h"

// One thread at a time. Invariant: length <= capacity, and capacity >= 1 once a creating function
// has returned the object (bytes is null only while an instance is half built).
struct __TnData {
    TnRuntimeBase base;
    uint8_t* bytes;
    uint32_t length;
    uint32_t capacity;
    // Readers that hold the buffer in place (decoders reading a stream without copying it). While
    // any do, growth moves the bytes to a new buffer and keeps the pinned one until the last unpin.
    uint32_t pins;
    uint8_t* retired;
};

namespace {

constexpr const char* kSourceName = "Shared/TnData";
constexpr uint32_t kDefaultCapacity = 256;
// Hashing looks at no more than this many leading bytes, so long payloads hash in constant time.
constexpr uint32_t kHashedPrefix = 80;
// The description shows no more than this many leading bytes.
constexpr uint32_t kDescribedPrefix = 20;

// Any data object, plain or mapped.
TnDataRef asData(TnTypeRef obj) {
    return tn::dynamicCast<TnDataRef>(obj);
}

// Only a plain data object: the changing functions and the class callbacks.
TnDataRef asPlainData(TnTypeRef obj) {
    TnDataRef data = asData(obj);
    return data && !tn::asMappedData(data) ? data : nullptr;
}

// Ranges come from callers: add in 64 bits so that a location near 2^32 cannot wrap past the check.
bool rangeFits(uint32_t location, uint32_t length, uint64_t available) {
    return uint64_t{location} + length <= available;
}

TnDataRef createWithCapacity(uint32_t capacity) {
    auto* data =
        tn::as<TnDataRef>(TnRuntimeCreateInstanceWithTypeID(static_cast<TnTypeID>(tn::TypeID::Data)));
    if (!data)
        return nullptr;
    data->bytes = static_cast<uint8_t*>(TnRuntimeAllocate(capacity));
    if (!data->bytes) {
        TnRelease(data);
        return nullptr;
    }
    data->capacity = capacity;
    return data;
}

TnDataRef autoreleased(TnDataRef data) {
    return tn::as<TnDataRef>(TnAutorelease(data));
}

// Makes room for at least `needed` bytes by doubling the capacity. Fails without change when doubling
// would pass the 32-bit range or the reallocation fails.
bool reserve(TnDataRef data, uint32_t needed, const char* caller) {
    if (needed <= data->capacity)
        return true;
    uint64_t capacity = std::max<uint32_t>(data->capacity, 1);
    while (capacity < needed)
        capacity *= 2;
    if (capacity > UINT32_MAX) {
        TN_LOG_ERROR("%s - length %u cannot be reached by doubling capacity %u\n", caller, needed,
                     data->capacity);
        return false;
    }
    void* grown = nullptr;
    if (data->pins > 0 && !data->retired) {
        grown = TnRuntimeAllocate(static_cast<uint32_t>(capacity));
        if (grown) {
            memcpy(grown, data->bytes, data->length);
            data->retired = data->bytes;
        }
    } else {
        grown = TnRuntimeReallocate(data->bytes, static_cast<uint32_t>(capacity));
    }
    if (!grown) {
        TN_LOG_ERROR("%s - cannot grow buffer to %u bytes\n", caller, static_cast<uint32_t>(capacity));
        return false;
    }
    data->bytes = static_cast<uint8_t*>(grown);
    data->capacity = static_cast<uint32_t>(capacity);
    return true;
}

// The length after adding count, or false (logged) when it would pass 2^32 - 1.
bool grownLength(TnDataRef data, uint32_t count, const char* caller, uint32_t* result) {
    const uint64_t total = uint64_t{data->length} + count;
    if (total > UINT32_MAX) {
        TN_LOG_ERROR("%s - length %u + %u overflows\n", caller, data->length, count);
        return false;
    }
    *result = static_cast<uint32_t>(total);
    return true;
}

bool isInside(const void* bytes, TnDataRef data) {
    const std::less_equal<const void*> atOrBefore;
    return atOrBefore(data->bytes, bytes) && !atOrBefore(data->bytes + data->capacity, bytes);
}

void appendBytes(TnDataRef data, const void* bytes, uint32_t count, const char* caller) {
    uint32_t newLength;
    if (!bytes || count == 0 || !grownLength(data, count, caller, &newLength))
        return;
    // Growing moves the buffer, so bytes taken from it are found again by their offset.
    const bool fromSelf = isInside(bytes, data);
    const size_t offset = fromSelf ? static_cast<const uint8_t*>(bytes) - data->bytes : 0;
    if (!reserve(data, newLength, caller))
        return;
    const void* source = fromSelf ? data->bytes + offset : bytes;
    memmove(data->bytes + data->length, source, count);
    data->length = newLength;
}

// Appends the regular file at path, read (not mapped) so that a file shrinking meanwhile only gives
// fewer bytes.
void appendFile(TnDataRef data, const char* path) {
    tn::ReadableFile file(path);
    if (!file.isOpen() || file.size() == 0)
        return;
    if (file.size() > UINT32_MAX) {
        TN_LOG_ERROR("TnDataAppendData - file %s is larger than 2^32 - 1 bytes\n", path);
        return;
    }
    uint32_t newLength;
    const auto count = static_cast<uint32_t>(file.size());
    if (!grownLength(data, count, "TnDataAppendData", &newLength) ||
        !reserve(data, newLength, "TnDataAppendData"))
        return;
    data->length += static_cast<uint32_t>(file.readAt(data->bytes + data->length, 0, count));
}

// A range of a mapped file, read from the file itself.
TnDataRef copyFileRange(TnMappedDataRef mapped, uint32_t location, uint32_t length) {
    const char* path = tn::mappedDataPath(mapped);
    tn::ReadableFile file(path);
    if (!file.isOpen())
        return nullptr;
    if (!rangeFits(location, length, file.size())) {
        TN_LOG_ERROR("TnDataCopyWithRange - range {%u, %u} lies outside %s\n", location, length, path);
        return nullptr;
    }
    TnDataRef copy = createWithCapacity(length);
    if (!copy)
        return nullptr;
    if (file.readAt(copy->bytes, location, length) != length) {
        TnRelease(copy);
        return nullptr;
    }
    copy->length = length;
    return copy;
}

bool writeAll(int descriptor, const uint8_t* bytes, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        const ssize_t wrote =
            tn::retryOnInterrupt([&] { return write(descriptor, bytes + done, length - done); });
        if (wrote <= 0)
            return false;
        done += static_cast<uint32_t>(wrote);
    }
    return true;
}

// ---- Class callbacks.

void dataTerm(TnTypeRef obj) {
    auto* data = tn::as<TnDataRef>(obj);
    TnRuntimeDeallocate(&data->bytes);
    TnRuntimeDeallocate(&data->retired);
}

// Data objects are values: equal bytes make equal objects (a decoded record equals its original).
// Order: by the first differing byte, then the shorter first.
int32_t dataCompare(TnTypeRef a, TnTypeRef b) {
    TnDataRef first = asPlainData(a);
    TnDataRef second = asPlainData(b);
    if (!first || !second)
        return -1;
    const int byBytes = memcmp(first->bytes, second->bytes, std::min(first->length, second->length));
    if (byBytes != 0)
        return byBytes < 0 ? -1 : 1;
    return first->length < second->length ? -1 : (first->length > second->length ? 1 : 0);
}

TnStringRef dataCopyDescription(TnTypeRef obj) {
    TnDataRef data = asPlainData(obj);
    if (!data)
        return nullptr;
    char hex[kDescribedPrefix * 3 + 1] = {};
    const uint32_t shown = std::min(data->length, kDescribedPrefix);
    for (uint32_t i = 0; i < shown; ++i)
        snprintf(hex + 3 * i, sizeof hex - 3 * i, "%02X ", data->bytes[i]);
    char text[160];
    if (data->length <= kDescribedPrefix)
        snprintf(text, sizeof text, "TnData <%p> length=%u, capacity=%u [%s]", obj, data->length,
                 data->capacity, hex);
    else
        snprintf(text, sizeof text, "TnData <%p> length=%u, capacity=%u [%s...]", obj, data->length,
                 data->capacity, hex);
    return TnStringCreateWithCString(text);
}

// An empty object copies as a new empty object (TnDataCreateWithBytes refuses zero bytes).
TnTypeRef dataCopy(TnTypeRef obj) {
    TnDataRef data = asPlainData(obj);
    if (!data)
        return nullptr;
    return data->length ? TnDataCreateWithBytes(data->bytes, data->length) : TnDataCreate();
}

uint32_t dataHash(TnTypeRef obj) {
    TnDataRef data = asPlainData(obj);
    return data ? TnHashBytes(data->bytes, std::min(data->length, kHashedPrefix)) : 0;
}

} // namespace

namespace tn {

bool pinDataBytes(TnDataRef data, const void** bytes, uint32_t* length) {
    data = asPlainData(data);
    // A buffer that was already moved away from cannot be pinned a second time alongside it.
    if (!data || !data->bytes || data->length == 0 || data->retired || data->pins == UINT32_MAX)
        return false;
    ++data->pins;
    *bytes = data->bytes;
    *length = data->length;
    return true;
}

void unpinDataBytes(TnDataRef data) {
    data = asPlainData(data);
    if (!data || data->pins == 0)
        return;
    if (--data->pins == 0)
        TnRuntimeDeallocate(&data->retired);
}

TnDataRef createDataAdoptingBuffer(void* bytes, uint32_t length, uint32_t capacity) {
    auto* data =
        (bytes && length > 0 && length <= capacity)
            ? tn::as<TnDataRef>(TnRuntimeCreateInstanceWithTypeID(static_cast<TnTypeID>(TypeID::Data)))
            : nullptr;
    if (!data) {
        TnRuntimeDeallocate(&bytes);
        return nullptr;
    }
    data->bytes = static_cast<uint8_t*>(bytes);
    data->length = length;
    data->capacity = capacity;
    return data;
}

} // namespace tn

extern "C" {

void _TnDataInitializeClass(void) {
    static TnRuntimeClassDefinition s_class = {
        0,
        "TnDataRef",
        sizeof(__TnData),
        nullptr,                 // retain
        nullptr,                 // release
        nullptr,                 // init: creating functions allocate the buffer
        dataTerm,                // term
        dataCompare,             // compare
        dataCopyDescription,     // copyDescription
        dataCopy,                // copy
        tn::dataEncode,          // encode
        tn::dataCreateWithCoder, // createWithCoder
        dataHash,                // hash
    };
    const TnTypeID id = TnRuntimeRegisterClass(&s_class);
    TN_ASSERT(kSourceName, id == static_cast<TnTypeID>(tn::TypeID::Data));
    tn::registerMappedDataClass();
}

// ---- Creation.

TN_EXPORT TnDataRef TnDataCreate(void) {
    TN_LOG_RUNTIME("TnDataCreate()\n");
    return createWithCapacity(kDefaultCapacity);
}

TN_EXPORT TnDataRef TnData(void) {
    return autoreleased(TnDataCreate());
}

TN_EXPORT TnDataRef TnDataCreateWithBytes(const void* bytes, uint32_t length) {
    TN_LOG_RUNTIME("TnDataCreateWithBytes(%p, %u)\n", bytes, length);
    if (!bytes || length == 0)
        return nullptr;
    TnDataRef data = createWithCapacity(length);
    if (!data)
        return nullptr;
    memcpy(data->bytes, bytes, length);
    data->length = length;
    return data;
}

TN_EXPORT TnDataRef TnDataWithBytes(const void* bytes, uint32_t length) {
    return autoreleased(TnDataCreateWithBytes(bytes, length));
}

TN_EXPORT TnDataRef TnDataCreateWithContentsAtPath(TnStringRef path) {
    TN_LOG_RUNTIME("TnDataCreateWithContentsAtPath(%p)\n", static_cast<const void*>(path));
    if (!tn::dynamicCast<TnStringRef>(path))
        return nullptr;
    const char* filename = TnStringGetCString(path);
    tn::ReadableFile file(filename);
    if (!file.isOpen() || file.size() == 0)
        return nullptr;
    if (file.size() > UINT32_MAX) {
        TN_LOG_ERROR("TnDataCreateWithContentsAtPath - file %s is larger than 2^32 - 1 bytes\n", filename);
        return nullptr;
    }
    const auto length = static_cast<uint32_t>(file.size());
    TnDataRef data = createWithCapacity(length);
    if (!data)
        return nullptr;
    if (file.readAt(data->bytes, 0, length) != length) {
        TnRelease(data);
        return nullptr;
    }
    data->length = length;
    return data;
}

TN_EXPORT TnDataRef TnDataWithContentsAtPath(TnStringRef path) {
    return autoreleased(TnDataCreateWithContentsAtPath(path));
}

TN_EXPORT TnDataRef TnDataWithMappedFileAtPath(TnStringRef path) {
    return autoreleased(TnDataCreateWithMappedFileAtPath(path));
}

TN_EXPORT TnDataRef TnDataCopyWithRange(TnDataRef data, uint32_t location, uint32_t length) {
    TN_LOG_RUNTIME("TnDataCopyWithRange(%p, %u, %u)\n", static_cast<const void*>(data), location, length);
    data = asData(data);
    if (!data || length == 0)
        return nullptr;
    if (TnMappedDataRef mapped = tn::asMappedData(data))
        return copyFileRange(mapped, location, length);
    if (!rangeFits(location, length, data->length)) {
        TN_LOG_ERROR("TnDataCopyWithRange - range {%u, %u} lies outside length %u\n", location, length,
                     data->length);
        return nullptr;
    }
    return TnDataCreateWithBytes(data->bytes + location, length);
}

TN_EXPORT TnDataRef TnDataGetCopyInRange(TnDataRef data, uint32_t location, uint32_t length) {
    return TnDataCopyWithRange(data, location, length);
}

// ---- Access.

TN_EXPORT void* TnDataGetBytes(TnDataRef data) {
    data = asData(data);
    if (!data)
        return nullptr;
    if (TnMappedDataRef mapped = tn::asMappedData(data))
        return tn::mappedDataGetBytes(mapped);
    return data->bytes;
}

TN_EXPORT uint32_t TnDataGetLength(TnDataRef data) {
    data = asData(data);
    if (!data)
        return 0;
    if (TnMappedDataRef mapped = tn::asMappedData(data))
        return tn::mappedDataGetLength(mapped);
    return data->length;
}

TN_EXPORT TnBool TnDataWriteToFilename(TnDataRef data, TnStringRef path) {
    TN_LOG_RUNTIME("TnDataWriteToFilename(%p, %p)\n", static_cast<const void*>(data),
                   static_cast<const void*>(path));
    data = asPlainData(data);
    if (!data || !tn::dynamicCast<TnStringRef>(path))
        return 0;
    const char* filename = TnStringGetCString(path);
    if (!filename || !*filename)
        return 0;
    // Non-blocking, so that a FIFO without a reader fails instead of hanging the caller.
    const int descriptor = tn::retryOnInterrupt([&] {
        return open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    });
    if (descriptor < 0)
        return 0;
    const bool written = writeAll(descriptor, data->bytes, data->length);
    const bool closed = close(descriptor) == 0;
    return written && closed ? 1 : 0;
}

TN_EXPORT TnTypeID TnDataGetTypeID(void) {
    return static_cast<TnTypeID>(tn::TypeID::Data);
}

// ---- Changing.

TN_EXPORT void TnDataSetLength(TnDataRef data, uint32_t length) {
    data = asData(data);
    if (!data)
        return;
    if (tn::asMappedData(data)) {
        TN_LOG_ERROR("TnDataSetLength - trying to set length on _TnMappedData\n");
        return;
    }
    if (!reserve(data, length, "TnDataSetLength"))
        return;
    // Bytes past the old length may hold what an earlier shortening left behind.
    if (length > data->length)
        memset(data->bytes + data->length, 0, length - data->length);
    data->length = length;
}

TN_EXPORT void TnDataIncreaseLengthBy(TnDataRef data, uint32_t count) {
    data = asData(data);
    if (!data)
        return;
    if (tn::asMappedData(data)) {
        TN_LOG_ERROR("TnDataIncreaseLengthBy - trying to increase length on _TnMappedData\n");
        return;
    }
    uint32_t length;
    if (grownLength(data, count, "TnDataIncreaseLengthBy", &length))
        TnDataSetLength(data, length);
}

TN_EXPORT void TnDataAppendBytes(TnDataRef data, const void* bytes, uint32_t count) {
    data = asData(data);
    if (!data)
        return;
    if (tn::asMappedData(data)) {
        TN_LOG_ERROR("TnDataAppendBytes - trying to append bytes on _TnMappedData\n");
        return;
    }
    appendBytes(data, bytes, count, "TnDataAppendBytes");
}

TN_EXPORT void TnDataAppendData(TnDataRef data, TnDataRef other) {
    data = asData(data);
    if (!data)
        return;
    if (tn::asMappedData(data)) {
        TN_LOG_ERROR("TnDataAppendData - trying to append data on _TnMappedData\n");
        return;
    }
    other = asData(other);
    if (!other)
        return;
    if (TnMappedDataRef mapped = tn::asMappedData(other))
        appendFile(data, tn::mappedDataPath(mapped));
    else
        appendBytes(data, other->bytes, other->length, "TnDataAppendData");
}

TN_EXPORT void TnDataResetBytesInRange(TnDataRef data, uint32_t location, uint32_t length) {
    data = asData(data);
    if (!data)
        return;
    if (tn::asMappedData(data)) {
        TN_LOG_ERROR("TnDataResetBytesInRange - trying to reset bytes on _TnMappedData\n");
        return;
    }
    if (!rangeFits(location, length, data->length)) {
        TN_LOG_ERROR("TnDataResetBytesInRange - range {%u, %u} lies outside length %u\n", location, length,
                     data->length);
        return;
    }
    memset(data->bytes + location, 0, length);
}

} // extern "C"
