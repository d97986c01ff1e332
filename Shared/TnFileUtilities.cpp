// SPDX-License-Identifier: MIT
// Folder listings, path extensions and Base64.
#include "TenvarDevice/TnFileUtilities.h"

#include <algorithm>
#include <array>
#include <deque>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnRuntimeInternal.h"
#include "Shared/TnStringInternal.h"

namespace {

// Paths are built in a buffer of this size elsewhere in the library; longer ones are skipped.
constexpr size_t kMaxPathLength = 4095;
// A recursive listing goes no deeper than this many folders below the one it was given.
constexpr int kMaxListingDepth = 32;
// Encoded output gets a CR LF after every line of this many characters.
constexpr uint32_t kBase64LineLength = 72;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> table{};
    for (auto& entry : table)
        entry = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr std::array<int8_t, 256> kDecodeTable = makeDecodeTable();

uint64_t encodedSize(uint64_t length) {
    const uint64_t characters = (length + 2) / 3 * 4;
    return characters + 2 * (characters / kBase64LineLength);
}

} // namespace

extern "C" {

TN_EXPORT TnArrayRef TnCopyDirectoryContents(TnStringRef path, TnBool recursive) {
    TnArrayRef result = TnArrayCreate();
    if (!tn::dynamicCast<TnStringRef>(path) || !result)
        return result;
    // Breadth-first: all entries of a folder, then those of its first subfolder, and so on. Only
    // real folders are entered, each once (by device and inode), and no deeper than the bound: a
    // symbolic link to a folder is listed as an entry but never followed, so a link to "." or to
    // a parent cannot make the walk endless or list the same files again.
    struct Folder {
        std::string path;
        int depth;
    };
    std::deque<Folder> folders{{tn::utf8String(path), 0}};
    std::set<std::pair<dev_t, ino_t>> visited;
    struct stat top {};
    if (stat(folders.front().path.c_str(), &top) == 0)
        visited.emplace(top.st_dev, top.st_ino);
    while (!folders.empty()) {
        const Folder folder = std::move(folders.front());
        folders.pop_front();
        DIR* dir = opendir(folder.path.c_str());
        if (!dir)
            continue;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            std::string full = folder.path;
            if (full.empty() || full.back() != '/')
                full += '/';
            full += name;
            if (full.size() > kMaxPathLength)
                continue;
            struct stat info {};
            if (recursive && folder.depth < kMaxListingDepth && lstat(full.c_str(), &info) == 0 &&
                S_ISDIR(info.st_mode) && visited.emplace(info.st_dev, info.st_ino).second)
                folders.push_back({full, folder.depth + 1});
            auto item = tn::Retained<TnStringRef>::adopt(TnStringCreateWithCString(full.c_str()));
            if (item)
                TnArrayAppendValue(result, item.get());
        }
        closedir(dir);
    }
    return result;
}

TN_EXPORT TnStringRef TnCopyFilePathExtension(TnStringRef path) {
    if (!tn::dynamicCast<TnStringRef>(path))
        return nullptr;
    std::string text = tn::utf8String(path);
    // The last non-empty component, then the last non-empty piece after a dot, if there are two.
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    const std::string component =
        text.substr(text.find_last_of('/') == std::string::npos ? 0 : text.find_last_of('/') + 1);
    std::string trimmed = component;
    while (!trimmed.empty() && trimmed.back() == '.')
        trimmed.pop_back();
    size_t pieces = 0;
    bool inPiece = false;
    for (char c : trimmed) {
        if (c == '.') {
            inPiece = false;
        } else if (!inPiece) {
            inPiece = true;
            ++pieces;
        }
    }
    if (pieces < 2)
        return nullptr;
    return TnStringCreateWithCString(trimmed.substr(trimmed.find_last_of('.') + 1).c_str());
}

TN_EXPORT TnArrayRef TnCopyDirectoryContentsMatchingExtension(TnStringRef path, TnBool recursive,
                                                              TnStringRef extension) {
    auto all = tn::Retained<TnArrayRef>::adopt(TnCopyDirectoryContents(path, recursive));
    TnArrayRef result = TnArrayCreate();
    if (!result || !all)
        return result;
    const uint32_t count = TnArrayGetCount(all.get());
    for (uint32_t i = 0; i < count; ++i) {
        auto entry = tn::as<TnStringRef>(TnArrayGetValueAtIndex(all.get(), i));
        auto entryExtension = tn::Retained<TnStringRef>::adopt(TnCopyFilePathExtension(entry));
        if (TnEqual(entryExtension.get(), extension))
            TnArrayAppendValue(result, entry);
    }
    return result;
}

TN_EXPORT TnStringRef TnGetFileSystemPathSeparator(void) {
    return TnConstStringCreateWithCString("/");
}

TN_EXPORT TnBool TnGetFileExists(TnStringRef path, TnBool* isFolderOut) {
    struct stat info {};
    const bool exists = tn::dynamicCast<TnStringRef>(path) && stat(tn::utf8String(path).c_str(), &info) == 0;
    if (isFolderOut)
        *isFolderOut = exists && S_ISDIR(info.st_mode) ? 1 : 0;
    return exists ? 1 : 0;
}

TN_EXPORT uint32_t TnDEstimateBas64EncodedDataSize(uint32_t length) {
    const uint64_t size = encodedSize(length);
    return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

TN_EXPORT uint32_t TnDEstimateBas64DecodedDataSize(uint32_t length) {
    const uint64_t size = (static_cast<uint64_t>(length) + 3) / 4 * 3;
    return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

TN_EXPORT TnBool TnDBase64EncodeData(const void* bytes, uint32_t length, char* output,
                                     uint32_t* outputLength) {
    const uint64_t needed = encodedSize(length);
    if (!outputLength || needed > UINT32_MAX || *outputLength < needed || (length && (!bytes || !output)))
        return 0;
    const auto* in = static_cast<const unsigned char*>(bytes);
    uint32_t written = 0;
    uint32_t lineCharacters = 0;
    auto encodeGroup = [&](uint32_t group) {
        output[written] = kAlphabet[(group >> 18) & 63];
        output[written + 1] = kAlphabet[(group >> 12) & 63];
        output[written + 2] = kAlphabet[(group >> 6) & 63];
        output[written + 3] = kAlphabet[group & 63];
        written += 4;
    };
    // A line of 72 characters is 18 whole groups, so line breaks fall between groups.
    constexpr uint32_t kGroupsPerLine = kBase64LineLength / 4;
    uint32_t i = 0;
    while (i + 3 <= length) {
        const uint32_t groups = std::min<uint32_t>((length - i) / 3, kGroupsPerLine - lineCharacters / 4);
        for (uint32_t g = 0; g < groups; ++g, i += 3)
            encodeGroup((uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2]);
        lineCharacters += 4 * groups;
        if (lineCharacters == kBase64LineLength) {
            output[written++] = '\r';
            output[written++] = '\n';
            lineCharacters = 0;
        }
    }
    if (const uint32_t rest = length - i; rest > 0) {
        const uint32_t group = (uint32_t(in[i]) << 16) | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
        encodeGroup(group);
        if (rest == 1)
            output[written - 2] = '=';
        output[written - 1] = '=';
        lineCharacters += 4;
        if (lineCharacters == kBase64LineLength) {
            output[written++] = '\r';
            output[written++] = '\n';
        }
    }
    *outputLength = written;
    return 1;
}

TN_EXPORT TnBool TnDBase64DecodeData(const char* text, uint32_t length, void* output,
                                     uint32_t* outputLength) {
    const uint64_t needed = (static_cast<uint64_t>(length) + 3) / 4 * 3;
    if (!outputLength || *outputLength < needed || (length && (!text || !output)))
        return 0;
    auto* out = static_cast<unsigned char*>(output);
    for (uint32_t i = 0; i < *outputLength; ++i)
        out[i] = '.';
    uint32_t produced = 0;
    uint32_t group = 0;
    int pending = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    uint32_t i = 0;
    // Whole groups of four alphabet characters take the fast path; anything else (line breaks, junk,
    // padding, a group split by them) goes through the careful loop below, one character at a time.
    for (;;) {
        while (pending == 0 && i + 4 <= length) {
            const int a = kDecodeTable[in[i]], b = kDecodeTable[in[i + 1]], c = kDecodeTable[in[i + 2]],
                      d = kDecodeTable[in[i + 3]];
            if ((a | b | c | d) < 0)
                break;
            const uint32_t value =
                (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
            out[produced++] = static_cast<unsigned char>(value >> 16);
            out[produced++] = static_cast<unsigned char>(value >> 8);
            out[produced++] = static_cast<unsigned char>(value);
            i += 4;
        }
        if (i >= length)
            break;
        const auto c = in[i++];
        if (c == '=')
            break;
        const int value = kDecodeTable[c];
        if (value < 0)
            continue; // white space and anything outside the alphabet
        group = (group << 6) | static_cast<uint32_t>(value);
        if (++pending == 4) {
            out[produced++] = static_cast<unsigned char>(group >> 16);
            out[produced++] = static_cast<unsigned char>(group >> 8);
            out[produced++] = static_cast<unsigned char>(group);
            group = 0;
            pending = 0;
        }
    }
    // A final group cut short by "=" or the end: two characters give one byte, three give two.
    if (pending >= 2) {
        group <<= 6 * (4 - pending);
        out[produced++] = static_cast<unsigned char>(group >> 16);
        if (pending == 3)
            out[produced++] = static_cast<unsigned char>(group >> 8);
    }
    *outputLength = produced;
    return 1;
}

} // extern "C"
