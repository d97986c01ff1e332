// SPDX-License-Identifier: MIT
// Fuzz target for the second binary coder format: index any bytes and check the index against a plain
// map of paths, decode them as a peer's stream, then re-encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnRuntime.h>
#include "Shared/BinaryCoder2Format.h"
#include "Shared/Retained.h"
#include "Shared/TnCoderInternal.h"

namespace {

uint32_t encodedLength(TnTypeRef object) {
    auto data = tn::Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(object));
    return data ? TnDataGetLength(data.get()) : 0;
}

// The index against the plainest reading of the format: try a header at every offset (resuming after
// each one accepted) and keep the last entry of every path in a map.
void checkIndexAgainstMap(const uint8_t* bytes, size_t size) {
    namespace binary2 = tn::binary2;
    const binary2::ByteSpan data(reinterpret_cast<const std::byte*>(bytes), size);
    auto index = binary2::StreamIndex::build(data);
    auto uuid = binary2::readStreamUUID(data);
    if (!index || !uuid)
        return;
    std::map<std::string, uint32_t> last;
    for (size_t offset = 0; offset < size;) {
        auto header = binary2::decodeEntryHeader(data, offset, *uuid);
        if (!header) {
            ++offset;
            continue;
        }
        last[std::string(header->keyPath)] = static_cast<uint32_t>(offset);
        offset = header->dataOffset;
    }
    if (index->size() != last.size())
        abort();
    for (const auto& [path, offset] : last) {
        const binary2::EntryInfo* entry = index->find(path);
        if (!entry || entry->headerOffset != offset)
            abort();
        // Under each open path the path passes through, the rest of it names the same entry.
        for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1)) {
            const binary2::EntryInfo* parent = index->find(path.substr(0, dot));
            const binary2::EntryInfo* child =
                parent ? index->find(index->nodeOf(parent), path.substr(dot + 1)) : nullptr;
            if (parent && (!child || child->headerOffset != offset))
                abort();
        }
    }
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
    checkIndexAgainstMap(bytes, size);
    auto data = tn::Retained<TnDataRef>::adopt(TnDataCreateWithBytes(bytes, static_cast<uint32_t>(size)));
    // As a peer's stream: no file named by the input is ever opened.
    auto decoded = tn::Retained<TnTypeRef>::adopt(tn::copyDecodedObjectFromPeerData(data.get()));
    if (!decoded)
        return 0;
    // What decodes re-encodes, and decoding that again gives a graph of the same encoded size, or an
    // equal graph: the entry paths number dictionary pairs in enumeration order, so where keys share a
    // hash (arrays and dictionaries all do) and the round trip reverses their chain, pairs of different
    // shapes trade index digits and the size may move by a few bytes.
    auto first = tn::Retained<TnDataRef>::adopt(TnCoderCopyEncodedDataWithRootObject(decoded.get()));
    if (!first)
        abort();
    auto again = tn::Retained<TnTypeRef>::adopt(tn::copyDecodedObjectFromPeerData(first.get()));
    if (!again ||
        (encodedLength(again.get()) != TnDataGetLength(first.get()) && !TnEqual(decoded.get(), again.get())))
        abort();
    return 0;
}
