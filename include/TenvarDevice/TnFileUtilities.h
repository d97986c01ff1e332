// SPDX-License-Identifier: MIT
// Folder listings, path extensions and Base64 with fixed line breaks.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// +1: full paths of the folder's entries (breadth-first through subfolders when recursive); an
// unreadable folder gives an empty array. Any thread.
TN_EXPORT TnArrayRef TnCopyDirectoryContents(TnStringRef path, TnBool recursive);
// +1: the entries of TnCopyDirectoryContents whose extension equals the given one.
TN_EXPORT TnArrayRef TnCopyDirectoryContentsMatchingExtension(TnStringRef path, TnBool recursive,
                                                              TnStringRef extension);
// +1: the text after the last "." of the last path component ("gz" for "report.tar.gz"), or null.
TN_EXPORT TnStringRef TnCopyFilePathExtension(TnStringRef path);
// +0: the constant string "/".
TN_EXPORT TnStringRef TnGetFileSystemPathSeparator(void);
// True when the path exists; *isFolder (when given) tells whether it is a folder.
TN_EXPORT TnBool TnGetFileExists(TnStringRef path, TnBool* isFolder);

// Base64 (RFC 4648 alphabet, "=" padding) with a CR LF after every 72 characters of output.
// Sizes that do not fit 32 bits give 0 from the estimates and false from the coders.
TN_EXPORT uint32_t TnDEstimateBas64EncodedDataSize(uint32_t length);
TN_EXPORT uint32_t TnDEstimateBas64DecodedDataSize(uint32_t length);
// False, writing nothing, when *outputLength is smaller than the estimate; else *outputLength is set.
TN_EXPORT TnBool TnDBase64EncodeData(const void* bytes, uint32_t length, char* output,
                                     uint32_t* outputLength);
// Skips white space and characters outside the alphabet; stops at the first "=".
TN_EXPORT TnBool TnDBase64DecodeData(const char* text, uint32_t length, void* output, uint32_t* outputLength);

TN_EXTERN_C_END
