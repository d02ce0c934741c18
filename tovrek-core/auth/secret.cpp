#include "tovrek-core/auth/secret.hpp"

namespace tovrek::core {

bool is_b64token(std::string_view t) {
  size_t i = 0;
  auto body = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '+' || c == '/';
  };
  while (i < t.size() && body(t[i])) ++i;
  if (i == 0) return false;
  while (i < t.size() && t[i] == '=') ++i;
  return i == t.size();
}

Credentials::Credentials(ByteSpan user, ByteSpan password)
    : user_(std::make_shared<const Bytes>(user.begin(), user.end())), password_(SecretBytes(password)) {}

std::optional<Credentials> Credentials::bearer(std::string_view token) {
  if (!is_b64token(token)) return std::nullopt;
  Credentials c;
  c.access_token_ = SecretBytes(token);
  return c;
}

std::optional<Credentials> Credentials::with_access_token(std::optional<std::string_view> token) const {
  if (token && !is_b64token(*token)) return std::nullopt;  // nothing copied yet, so nothing to wipe
  Credentials c;
  c.user_ = user_;
  c.password_ = password_;
  if (token) c.access_token_ = SecretBytes(*token);
  return c;
}

}  // namespace tovrek::core
