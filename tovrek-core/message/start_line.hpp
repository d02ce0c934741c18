#pragma once
// Reading the first line of a message (its content, without CRLF) as a
// status line or a request line.
#include <string_view>

#include "tovrek-base/result.hpp"
#include "tovrek-core/message/parse_error.hpp"
#include "tovrek-core/message/raw_message.hpp"

namespace tovrek::core {

Result<MessageKind, ParseError> parse_start_line(std::string_view line);

}  // namespace tovrek::core
