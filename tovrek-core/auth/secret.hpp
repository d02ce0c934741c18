#pragma once
// An account's credentials: user name, password and bearer token. The
// password and the token are wiped when dropped; their only text form is
// "REDACTED".
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/secret.hpp"

namespace tovrek::core {

// An RFC 6750 b64token: letters, digits, "-._~+/", then only "=" padding.
bool is_b64token(std::string_view token);

class Credentials {
 public:
  // Both copied; no access token.
  Credentials(ByteSpan user, ByteSpan password);
  // An empty user name, no password, and the token; none for a non-b64token.
  static std::optional<Credentials> bearer(std::string_view token);
  // The same user name (shared), a fresh copy of the password, and `token`
  // (none clears it); none when the token is not a b64token.
  std::optional<Credentials> with_access_token(std::optional<std::string_view> token) const;

  ByteSpan user() const { return *user_; }
  const std::shared_ptr<const Bytes>& shared_user() const { return user_; }
  const std::optional<SecretBytes>& password() const { return password_; }
  const std::optional<SecretBytes>& access_token() const { return access_token_; }

 private:
  Credentials() = default;
  std::shared_ptr<const Bytes> user_ = std::make_shared<const Bytes>();
  std::optional<SecretBytes> password_;
  std::optional<SecretBytes> access_token_;
};

// Never the contents: "REDACTED".
inline std::string to_string(const Credentials&) { return "REDACTED"; }

}  // namespace tovrek::core
