// SPDX-License-Identifier: MIT
// Mapped data: a file named by its path whose contents are mapped read-only each time they are asked for.
#include <cstdio>
#include <sys/mman.h>

#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/ReadableFile.h"
#include "Shared/TnAssert.h"
#include "Shared/TnCast.h"
#include "Shared/TnCoreCoding.h"
#include "Shared/TnDataInternal.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnRuntimeInternal.h"

// One thread at a time. The file is opened anew for every access, so later changes to it are seen by
// later calls; nothing stays open between calls.
struct __TnMappedData {
    TnRuntimeBase base;
    TnStringRef filename;
    // The mapping made by the last TnDataGetBytes, or null (never mapped, or an empty file).
    void* contents;
    size_t contentsLength;
};

namespace {

constexpr const char* kSourceName = "Shared/TnMappedData";

// What an empty file's bytes point at: a valid address with no bytes behind it.
const unsigned char kNoBytes[1] = {0};

const char* pathOf(TnMappedDataRef mapped) {
    return mapped->filename ? TnStringGetCString(mapped->filename) : nullptr;
}

void unmapContents(TnMappedDataRef mapped) {
    if (mapped->contents)
        munmap(mapped->contents, mapped->contentsLength);
    mapped->contents = nullptr;
    mapped->contentsLength = 0;
}

TnDataRef createMapped(const char* path) {
    auto* mapped = tn::as<TnMappedDataRef>(
        TnRuntimeCreateInstanceWithTypeID(static_cast<TnTypeID>(tn::TypeID::MappedData)));
    if (!mapped)
        return nullptr;
    mapped->filename = TnStringCreateWithCString(path);
    if (!mapped->filename) {
        TnRelease(mapped);
        return nullptr;
    }
    return reinterpret_cast<TnDataRef>(mapped);
}

// ---- Class callbacks.

void mappedTerm(TnTypeRef obj) {
    auto* mapped = tn::as<TnMappedDataRef>(obj);
    unmapContents(mapped);
    TnRelease(mapped->filename);
    mapped->filename = nullptr;
}

int32_t mappedCompare(TnTypeRef a, TnTypeRef b) {
    TnMappedDataRef first = tn::asMappedData(a);
    TnMappedDataRef second = tn::asMappedData(b);
    if (!first || !second)
        return -1;
    return TnCompareObjects(first->filename, second->filename);
}

TnStringRef mappedCopyDescription(TnTypeRef obj) {
    TnMappedDataRef mapped = tn::asMappedData(obj);
    if (!mapped)
        return nullptr;
    const char* path = pathOf(mapped);
    if (!path)
        path = "";
    static constexpr const char* kFormat = "_TnMappedData { %s }";
    const int length = snprintf(nullptr, 0, kFormat, path);
    if (length < 0)
        return nullptr;
    auto* text = static_cast<char*>(TnRuntimeAllocate(static_cast<uint32_t>(length) + 1));
    if (!text)
        return nullptr;
    snprintf(text, static_cast<size_t>(length) + 1, kFormat, path);
    TnStringRef description = TnStringCreateWithCString(text);
    TnRuntimeDeallocate(&text);
    return description;
}

// A copy names the same file; it does not depend on the file still being there.
TnTypeRef mappedCopy(TnTypeRef obj) {
    TnMappedDataRef mapped = tn::asMappedData(obj);
    const char* path = mapped ? pathOf(mapped) : nullptr;
    return path ? createMapped(path) : nullptr;
}

uint32_t mappedHash(TnTypeRef obj) {
    TnMappedDataRef mapped = tn::asMappedData(obj);
    return mapped ? TnHash(mapped->filename) : 0;
}

} // namespace

namespace tn {

void registerMappedDataClass() {
    static TnRuntimeClassDefinition s_class = {
        0,
        "TnMappedDataRef",
        sizeof(__TnMappedData),
        nullptr,                       // retain
        nullptr,                       // release
        nullptr,                       // init: the creating function sets the path
        mappedTerm,                    // term
        mappedCompare,                 // compare
        mappedCopyDescription,         // copyDescription
        mappedCopy,                    // copy
        tn::mappedDataEncode,          // encode
        tn::mappedDataCreateWithCoder, // createWithCoder
        mappedHash,                    // hash
    };
    const TnTypeID id = TnRuntimeRegisterClass(&s_class);
    TN_ASSERT(kSourceName, id == static_cast<TnTypeID>(TypeID::MappedData));
}

TnMappedDataRef asMappedData(TnTypeRef obj) {
    return tn::dynamicCast<TnMappedDataRef>(obj);
}

const char* mappedDataPath(TnMappedDataRef mapped) {
    return pathOf(mapped);
}

// MAP_PRIVATE and PROT_READ: nobody writes the file through us. The mapping is taken from the size
// seen at open; a file truncated afterwards makes reads of the lost pages fault (SIGBUS), which only
// copying would avoid, so the library's own readers (ranges, appends) read the file instead.
void* mappedDataGetBytes(TnMappedDataRef mapped) {
    const char* path = pathOf(mapped);
    ReadableFile file(path);
    void* contents = nullptr;
    size_t length = 0;
    if (file.isOpen() && file.size() > UINT32_MAX) {
        TN_LOG_ERROR("TnDataGetBytes - file %s is larger than 2^32 - 1 bytes\n", path);
    } else if (file.isOpen() && file.size() > 0) {
        length = static_cast<size_t>(file.size());
        contents = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, file.descriptor(), 0);
        if (contents == MAP_FAILED) {
            TN_LOG_ERROR("TnDataGetBytes - cannot map %s\n", path);
            contents = nullptr;
            length = 0;
        }
    }
    unmapContents(mapped);
    mapped->contents = contents;
    mapped->contentsLength = length;
    if (file.isOpen() && file.size() == 0)
        return const_cast<unsigned char*>(kNoBytes);
    return contents;
}

uint32_t mappedDataGetLength(TnMappedDataRef mapped) {
    const char* path = pathOf(mapped);
    ReadableFile file(path);
    if (!file.isOpen())
        return 0;
    if (file.size() > UINT32_MAX) {
        TN_LOG_ERROR("TnDataGetLength - file %s is larger than 2^32 - 1 bytes\n", path);
        return 0;
    }
    return static_cast<uint32_t>(file.size());
}

} // namespace tn

extern "C" {

TN_EXPORT TnDataRef TnDataCreateWithMappedFileAtPath(TnStringRef path) {
    TN_LOG_RUNTIME("TnDataCreateWithMappedFileAtPath(%p)\n", static_cast<const void*>(path));
    if (!tn::dynamicCast<TnStringRef>(path))
        return nullptr;
    const char* filename = TnStringGetCString(path);
    if (!tn::ReadableFile(filename).isOpen())
        return nullptr;
    return createMapped(filename);
}

} // extern "C"
