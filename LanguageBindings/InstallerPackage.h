// SPDX-License-Identifier: MIT
// A downloaded release: unpacked safely into a private folder, its installer package verified.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tn {

// A fresh folder under the user's temporary folder ($TMPDIR, else /tmp), mode 0700, named with the
// prefix and a unique part. None (with the reason in *error) when it cannot be made.
std::optional<std::string> makePrivateDirectory(const std::string& prefix, std::string* error);

// Unpacks the archive (zip, or any format libarchive reads) into the folder, which must be empty and
// private. Refuses, with the reason in *error and before anything outside the folder is touched,
// absolute paths, ".." components, hard links, symbolic links whose target is absolute or leaves the
// folder, device nodes and FIFOs, and contents larger than maximumBytes in all.
bool unpackArchive(const std::string& archivePath, const std::string& directory, size_t maximumBytes,
                   std::string* error);

// True when signaturePath holds a detached Ed25519 signature of the file at packagePath (64 bytes, raw
// or in Base64) made with the key whose public half is publicKeyBase64 (32 bytes in Base64). Neither
// file may be a symbolic link. False with the reason in *error otherwise.
bool verifyPackageSignature(const std::string& packagePath, const std::string& signaturePath,
                            const std::string& publicKeyBase64, std::string* error);

} // namespace tn
