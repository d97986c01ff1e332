// SPDX-License-Identifier: MIT
// Fuzz target for the second binary coder format: decode any bytes as a peer's stream, then re-encode.
#include "Shared/Retained.h"

#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnRuntime.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Shared/TnCoderInternal.h"

namespace {

uint32_t encodedLength(TnTypeRef object) {
    auto data = tn::Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(object));
    return data ? TnDataGetLength(data.get()) : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static const bool s_initialized = [] {
        TnRuntimeInitialize();
        return true;
    }();
    (void)s_initialized;
    if (size == 0 || size > UINT32_MAX)
        return 0;
    auto data = tn::Retained<TnDataRef>::adopt(TnDataCreateWithBytes(bytes, static_cast<uint32_t>(size)));
    // As a peer's stream: no file named by the input is ever opened.
    auto decoded = tn::Retained<TnTypeRef>::adopt(tn::copyDecodedObjectFromPeerData(data.get()));
    if (!decoded)
        return 0;
    // What decodes re-encodes, and decoding that again gives a graph of the same encoded size (dictionary
    // order may differ, sizes may not).
    auto first = tn::Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(decoded.get()));
    if (!first)
        abort();
    auto again = tn::Retained<TnTypeRef>::adopt(tn::copyDecodedObjectFromPeerData(first.get()));
    if (!again || encodedLength(again.get()) != TnDataGetLength(first.get()))
        abort();
    return 0;
}
