#pragma once
// The value of the SIP Identity header field (RFC 8224): a PASSporT in full
// form (header.claims.signature) or compact form (..signature), then the info
// parameter with the certificate URI in angle brackets and the optional alg
// and ppt parameters.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/result.hpp"
#include "tovrek-identity/verify_error.hpp"

namespace tovrek::identity {

inline constexpr size_t kIdentityMaxLength = 8192;

struct IdentityHeader {
  // Base64url texts as received; header and claims are empty in compact form.
  std::string header;
  std::string claims;
  std::string signature;
  std::string info;  // the URI without its angle brackets
  std::optional<std::string> alg;
  std::optional<std::string> ppt;

  bool compact() const { return header.empty() && claims.empty(); }
  // The field value: the PASSporT, ";info=<...>", ";alg=..." and ";ppt=..." when present.
  std::string fmt() const;
  bool operator==(const IdentityHeader&) const = default;
};

// Reads one field value of at most 8192 bytes. Unknown parameters are
// ignored, but no parameter name may repeat (compared case-insensitively).
Result<IdentityHeader, VerifyError> parse_identity_header(std::string_view value);

// An absolute URI: a scheme (a letter, then letters, digits, + - .), ':', then
// something, and no control, space, DEL, non-ASCII or " < > \ ^ ` { | } byte.
bool is_absolute_uri(std::string_view text);

}  // namespace tovrek::identity
