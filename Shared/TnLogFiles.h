// SPDX-License-Identifier: MIT
// Files the library writes on its own (log files, recordings of received bytes): private folders that
// are checked before use, and files opened inside them without following links.
#pragma once

#include <string>
#include <string_view>

namespace tn {

// Creates the folder (a path ending in '/') and its missing parents with mode 0700, then opens it
// without following a link and checks it: a folder owned by the effective user (or by root) that
// neither group nor others may write. Gives the open folder descriptor, or -1 with `why` set.
int openPrivateDirectory(const std::string& directory, std::string* why);

// Opens name inside the open folder with O_NOFOLLOW and mode 0600 (flags such as O_APPEND or
// O_EXCL come from the caller; O_WRONLY, O_CREAT and O_CLOEXEC are always added), and refuses what is
// not a regular file of the effective user with a single link. -1 (errno set) when refused.
int openPrivateFile(int directory, const std::string& name, int flags);

// The text with every control character shown escaped: C0 controls and DEL as "\n", "\r", "\t",
// "\e" or "\xHH", C1 controls (U+0080 to U+009F) as "\u0080" to "\u009f", and bytes that are not
// part of well-formed UTF-8 as "\xHH". Printable text, backslashes included, stays as it is.
// keepFinalNewline leaves one trailing newline alone; keepTabs leaves tabs alone.
std::string escapeControlCharacters(std::string_view text, bool keepFinalNewline = false,
                                    bool keepTabs = false);

} // namespace tn
