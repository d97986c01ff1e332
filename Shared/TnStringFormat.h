// SPDX-License-Identifier: MIT
// printf-style formatting of the string family, with the object directive "%@" and fixed "." decimals.
#pragma once

#include <cstdarg>
#include <locale.h>
#include <string_view>

#include "Shared/RuntimeAllocator.h"

namespace tn {

// Appends the formatted text to out as well-formed UTF-8 (an invalid byte in the format or in a "%s"
// argument becomes U+FFFD). Numbers are formatted in the "C" locale whatever the thread's locale.
// False, with out in an unspecified state, for a malformed directive, "%n", a width, precision or
// argument position that overflows, or a result longer than a string can hold.
bool formatText(std::string_view format, va_list arguments, RuntimeString& out);

// The "C" locale, for number conversions that must not follow the process locale; null only when the
// C library cannot make it.
locale_t cLocale();

} // namespace tn
