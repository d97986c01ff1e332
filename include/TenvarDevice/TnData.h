// SPDX-License-Identifier: MIT
// Byte buffers: growable data objects and read-only mapped data that stands for a file's contents.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// A data object owns a growable buffer: length bytes in use of capacity bytes allocated. Mapped data
// holds only a file path and maps the file anew each time its bytes are asked for; it is accepted
// wherever a TnDataRef is expected and refuses every change (logged at error level). Only regular
// files are read or mapped: FIFOs, devices and directories are refused without blocking.
//
// One thread at a time may use a data object. Every function accepts null or a non-data object and
// gives the neutral result (null, 0, false or nothing). Ranges and lengths that lie outside the
// contents or would pass 2^32 - 1 fail without change and log at error level.

// ---- Creation. Create... gives +1 (or null); the twin without Create gives it autoreleased (+0).

// Empty: length 0, capacity 256, buffer zero-filled.
TN_EXPORT TnDataRef TnDataCreate(void);
TN_EXPORT TnDataRef TnData(void);
// A copy of the bytes, length and capacity equal to length. Null bytes or a length of 0 give null.
TN_EXPORT TnDataRef TnDataCreateWithBytes(const void* bytes, uint32_t length);
TN_EXPORT TnDataRef TnDataWithBytes(const void* bytes, uint32_t length);
// The whole regular file at path; null when it cannot be opened or read in full, is empty or is
// larger than 2^32 - 1 bytes.
TN_EXPORT TnDataRef TnDataCreateWithContentsAtPath(TnStringRef path);
TN_EXPORT TnDataRef TnDataWithContentsAtPath(TnStringRef path);
// Mapped data for the regular file at path (an empty file is fine); null when the path is null or
// the file cannot be opened for reading now. The file is opened, checked and closed again.
TN_EXPORT TnDataRef TnDataCreateWithMappedFileAtPath(TnStringRef path);
TN_EXPORT TnDataRef TnDataWithMappedFileAtPath(TnStringRef path);
// +1 (both, despite the second name): a new data object holding the range, read from the file for
// mapped data. Null when the length is 0 or location + length passes the end.
TN_EXPORT TnDataRef TnDataCopyWithRange(TnDataRef data, uint32_t location, uint32_t length);
TN_EXPORT TnDataRef TnDataGetCopyInRange(TnDataRef data, uint32_t location, uint32_t length);

// ---- Access.

// +0: the bytes. For data, the buffer itself, valid until the next change of the object. For mapped
// data, a fresh read-only mapping of the whole file (never write through it), valid until the next
// TnDataGetBytes on the object or its destruction; null when the file cannot be opened. An empty file
// gives a valid pointer to no bytes. The mapping shows the file as it is: if another process shrinks
// the file while the mapping is in use, reading the lost pages raises SIGBUS. Copy the bytes
// (TnDataCopyWithRange, TnDataAppendData read the file instead of mapping it) when the file may
// change under you.
TN_EXPORT void* TnDataGetBytes(TnDataRef data);
// The length; for mapped data the file's current size (0 when it cannot be opened), which may differ
// from the size of the last mapping when the file changes between the two calls.
TN_EXPORT uint32_t TnDataGetLength(TnDataRef data);
// Writes the bytes to the file at path (created or truncated); true when every byte was written.
// False for mapped data, a null path or a file that cannot be opened.
TN_EXPORT TnBool TnDataWriteToFilename(TnDataRef data, TnStringRef path);
TN_EXPORT TnTypeID TnDataGetTypeID(void);

// ---- Changing (plain data only). Growing doubles the capacity until the length fits; when that or
// ---- the reallocation fails, nothing changes. Bytes a length change exposes read as zero.

TN_EXPORT void TnDataSetLength(TnDataRef data, uint32_t length);
TN_EXPORT void TnDataIncreaseLengthBy(TnDataRef data, uint32_t count);
// The bytes may lie inside the data's own buffer.
TN_EXPORT void TnDataAppendBytes(TnDataRef data, const void* bytes, uint32_t count);
// Appends the other object's contents (a data object may append itself).
TN_EXPORT void TnDataAppendData(TnDataRef data, TnDataRef other);
// Zeroes the range when it lies within the length; otherwise nothing.
TN_EXPORT void TnDataResetBytesInRange(TnDataRef data, uint32_t location, uint32_t length);

TN_EXTERN_C_END
