#include "tovrek-core/message/start_line.hpp"

#include "tovrek-core/message/method.hpp"
#include "tovrek-core/message/scan.hpp"
#include "tovrek-core/message/token.hpp"

namespace tovrek::core {

Result<MessageKind, ParseError> parse_start_line(std::string_view line) {
  const auto bad = make_unexpected(ParseError::bad_start_line(0));
  if (line.starts_with("SIP/")) {
    if (line.size() < 11 || !line.starts_with("SIP/2.0 ")) return bad;
    if (!scan::is_digit(line[8]) || !scan::is_digit(line[9]) || !scan::is_digit(line[10])) return bad;
    int code = (line[8] - '0') * 100 + (line[9] - '0') * 10 + (line[10] - '0');
    if (code < 100 || code > 699) return bad;
    TextSpan reason{11, 11};
    if (line.size() > 11) {
      if (line[11] != ' ') return bad;
      reason = {12, static_cast<uint32_t>(line.size())};
    }
    return MessageKind{MessageKind::Response{StatusCode(static_cast<uint16_t>(code)), reason}};
  }
  if (line.empty()) return bad;
  size_t first = line.find(' ');
  size_t last = line.rfind(' ');
  if (first == std::string_view::npos || last <= first) return bad;
  if (line.substr(last + 1) != "SIP/2.0") return bad;
  std::string_view method = line.substr(0, first);
  if (method.empty() || has_non_token_byte(method)) return bad;
  std::string_view uri = line.substr(first + 1, last - first - 1);
  if (uri.empty() || uri.find_first_of(" \t") != std::string_view::npos || uri[0] == '<') return bad;
  return MessageKind{MessageKind::Request{{0, static_cast<uint32_t>(first)},
                                          {static_cast<uint32_t>(first + 1), static_cast<uint32_t>(last)}}};
}

}  // namespace tovrek::core
