// SPDX-License-Identifier: MIT
// Fuzz target for the first binary coder format: decode any bytes as a peer's stream, re-encode what
// comes out in the same format and as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnRuntime.h>
#include "Shared/Retained.h"
#include "Shared/TnCoderInternal.h"

namespace {

tn::Retained<TnDataRef> encodeFirstFormat(TnTypeRef object) {
    return tn::Retained<TnDataRef>::adopt(
        TnCoderCopyEncodedDataWithRootObjectAndType(object, kTnCoderFormatBinary1));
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
    auto first = encodeFirstFormat(decoded.get());
    if (!first)
        abort();
    auto again = tn::Retained<TnTypeRef>::adopt(tn::copyDecodedObjectFromPeerData(first.get()));
    auto second = encodeFirstFormat(again.get());
    if (!again || !second || TnDataGetLength(second.get()) != TnDataGetLength(first.get()))
        abort();
    // The JSON form too (none only when data objects holding streams nest past the coder's limit).
    (void)tn::Retained<TnDataRef>::adopt(
        TnCoderCopyEncodedDataWithRootObjectAndType(decoded.get(), kTnCoderFormatJSON));
    return 0;
}
