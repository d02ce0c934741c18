#pragma once
#include <string_view>

namespace tovrek::core {

// True when the text, trimmed of SP, HTAB, CR and LF, is exactly one quoted
// string: a backslash takes the byte after it, and the first unescaped double
// quote after the opening one is the last byte.
bool is_quoted_string(std::string_view text);

}  // namespace tovrek::core
