#include "tovrek-core/header/auth.hpp"

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-core/message/quoted_string.hpp"
#include "tovrek-core/message/scan.hpp"
#include "tovrek-core/message/token.hpp"

namespace tovrek::core {

Result<AuthHeader, HeaderError> AuthHeader::parse(std::string_view value) {
  std::string_view v = trim_blank(value);
  size_t ws = 0;
  while (ws < v.size() && !scan::is_value_blank(v[ws])) ++ws;
  if (v.empty() || ws >= v.size())
    return make_unexpected(HeaderError::malformed("auth scheme is not followed by a parameter"));
  AuthHeader h;
  h.scheme = v.substr(0, ws);
  h.params = trim_blank(v.substr(ws));
  if (has_non_token_byte(h.scheme)) return make_unexpected(HeaderError::malformed("auth-scheme is a token"));
  if (h.params.empty()) return make_unexpected(HeaderError::malformed("auth scheme with no parameters"));
  ListSplitter list(h.params);
  while (auto element = list.next()) {
    size_t eq = element->find('=');
    if (element->empty() || eq == std::string_view::npos)
      return make_unexpected(HeaderError::malformed("auth parameter needs a value"));
    std::string_view name = trim_blank(element->substr(0, eq));
    if (name.empty() || has_non_token_byte(name))
      return make_unexpected(HeaderError::malformed("auth parameter name is a token"));
    std::string_view val = trim_blank(element->substr(eq + 1));
    if (!val.empty() && val.front() == '"') {
      if (!is_quoted_string(val))
        return make_unexpected(HeaderError::malformed("auth parameter value is a token or a quoted string"));
    } else if (has_non_token_byte(val)) {
      return make_unexpected(HeaderError::malformed("auth parameter value is a token or a quoted string"));
    }
  }
  return h;
}

std::optional<std::string_view> auth_param(std::string_view params, std::string_view name) {
  ListSplitter list(params);
  while (auto element = list.next()) {
    size_t eq = element->find('=');
    if (element->empty() || eq == std::string_view::npos) return std::nullopt;
    if (ascii_iequals(trim_blank(element->substr(0, eq)), name)) return trim_blank(element->substr(eq + 1));
  }
  return std::nullopt;
}

std::string debug_string(const AuthHeader& header) {
  return "AuthHeader { scheme: " + quoted(header.scheme) + ", params: REDACTED }";
}

}  // namespace tovrek::core
