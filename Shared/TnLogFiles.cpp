// SPDX-License-Identifier: MIT
// Private folders and files for what the library writes on its own, and control-character escaping
// for texts that come from outside and end up in logs and on terminals.
#include "Shared/TnLogFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tn {

namespace {

// Owned by the user, or by root (a system folder an administrator made); writable by the owner only.
bool isSafeDirectory(const struct stat& status, std::string* why) {
    if (!S_ISDIR(status.st_mode)) {
        *why = "not a folder";
        return false;
    }
    if (status.st_uid != geteuid() && status.st_uid != 0) {
        *why = "owned by another user";
        return false;
    }
    if (status.st_mode & (S_IWGRP | S_IWOTH)) {
        *why = "writable by other users";
        return false;
    }
    return true;
}

} // namespace

int openPrivateDirectory(const std::string& directory, std::string* why) {
    std::string ignored;
    if (!why)
        why = &ignored;
    if (directory.empty() || directory[0] != '/') {
        *why = "not an absolute path";
        return -1;
    }
    for (size_t slash = directory.find('/', 1); slash != std::string::npos;
         slash = directory.find('/', slash + 1)) {
        const std::string prefix = directory.substr(0, slash);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = std::string("cannot be created: ") + strerror(errno);
            return -1;
        }
    }
    // O_NOFOLLOW refuses a link planted in the folder's place; the checks then hold for the very
    // folder the files are opened in, whatever is renamed afterwards.
    // (A trailing slash would make the kernel follow a link in the last component.)
    std::string path = directory;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = errno == ELOOP || errno == ENOTDIR ? "a link or not a folder" : strerror(errno);
        return -1;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !isSafeDirectory(status, why)) {
        close(fd);
        return -1;
    }
    return fd;
}

int openPrivateFile(int directory, const std::string& name, int flags) {
    if (name.empty() || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    const int fd = openat(directory, name.c_str(), flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        status.st_nlink != 1) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

std::string escapeControlCharacters(std::string_view text, bool keepFinalNewline, bool keepTabs) {
    std::string out;
    out.reserve(text.size());
    const size_t end =
        keepFinalNewline && !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
    char hex[12];
    for (size_t i = 0; i < end;) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += keepTabs ? "\t" : "\\t";
                break;
            case 0x1b:
                out += "\\e";
                break;
            default:
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence is copied whole, unless it encodes a C1 control.
        size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
        if (c > 0xf4)
            length = 0;
        bool wellFormed = length > 0 && i + length <= end;
        uint32_t code = 0;
        if (wellFormed) {
            code = c & (length == 2 ? 0x1f : length == 3 ? 0x0f : 0x07);
            for (size_t k = 1; k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xc0) != 0x80) {
                    wellFormed = false;
                    break;
                }
                code = code << 6 | (next & 0x3f);
            }
            // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
            const uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
            if (code < least || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
                wellFormed = false;
        }
        if (!wellFormed) {
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
            ++i;
            continue;
        }
        if (code >= 0x80 && code <= 0x9f) {
            snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(code));
            out += hex;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    if (end < text.size())
        out += '\n';
    return out;
}

} // namespace tn
