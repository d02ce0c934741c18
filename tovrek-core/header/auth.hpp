#pragma once
// The grammar shared by challenges (WWW-Authenticate, Proxy-Authenticate) and
// credentials (Authorization, Proxy-Authorization): a scheme, then
// comma-separated auth-params.
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/result.hpp"
#include "tovrek-core/message/header_error.hpp"

namespace tovrek::core {

struct AuthHeader {
  std::string_view scheme;
  std::string_view params;  // trimmed; values may carry secrets

  static Result<AuthHeader, HeaderError> parse(std::string_view value);
};

// The trimmed value of the first parameter of that name (ASCII
// case-insensitive), still quoted if it was; none when absent or after an
// element without "=".
std::optional<std::string_view> auth_param(std::string_view params, std::string_view name);

// AuthHeader { scheme: "Digest", params: REDACTED }: a credential's values
// (responses, tokens) never appear in a text form.
std::string debug_string(const AuthHeader& header);

}  // namespace tovrek::core
