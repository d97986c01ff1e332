// SPDX-License-Identifier: MIT
// The page's files, compiled into tnd from tools/tnd/web/ so that it serves them without any other file.
#pragma once

#include <string_view>

namespace tnd::serve {

extern const std::string_view kIndexHtml;
extern const std::string_view kAppJs;
extern const std::string_view kAppCss;

} // namespace tnd::serve
