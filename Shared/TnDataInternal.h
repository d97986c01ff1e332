// SPDX-License-Identifier: MIT
// What the data functions need of mapped data, whose class lives in its own file.
#pragma once

#include <TenvarDevice/TnData.h>

namespace tn {

// Registers "TnMappedDataRef"; called right after "TnDataRef" is registered.
void registerMappedDataClass();

// The object as mapped data, or null.
TnMappedDataRef asMappedData(TnTypeRef obj);
// The path as UTF-8, borrowed from the object's path string; null when it has none.
const char* mappedDataPath(TnMappedDataRef mapped);
void* mappedDataGetBytes(TnMappedDataRef mapped);
uint32_t mappedDataGetLength(TnMappedDataRef mapped);

// Holds a plain data object's bytes in place for a reader: until the matching unpin they stay where
// they are and stay allocated, even when the data grows meanwhile (its content may still be
// rewritten in place by whoever changes it). False, with nothing pinned, for mapped data (whose bytes
// are read anew on every request), an empty or none object, or one whose pinned buffer has already
// been moved away from.
bool pinDataBytes(TnDataRef data, const void** bytes, uint32_t* length);
void unpinDataBytes(TnDataRef data);

// +1: a data object that takes over a buffer from the runtime allocator holding length bytes in
// capacity, instead of copying it. None (with the buffer freed) when length is 0 or the object cannot be
// made.
TnDataRef createDataAdoptingBuffer(void* bytes, uint32_t length, uint32_t capacity);

} // namespace tn
