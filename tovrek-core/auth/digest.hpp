#pragma once
// An account's credentials (user name, password and bearer token; the
// password and the token are wiped when dropped, their only text form is
// "REDACTED"), and digest access authentication with them (RFC 7616, and RFC
// 2617 for challenges that offer no quality of protection): the algorithms,
// the challenge as read from a WWW-Authenticate or Proxy-Authenticate field,
// and the Authorization value that answers it. Every intermediate derived
// from the password is wiped before its storage is released.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-core/message/method.hpp"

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

using SharedText = std::shared_ptr<const std::string>;

enum class DigestAlgorithm : uint8_t { Md5, Md5Sess, Sha256, Sha256Sess, Sha512_256, Sha512_256Sess };

// The whole text against "MD5", "MD5-sess", "SHA-256", "SHA-256-sess",
// "SHA-512-256", "SHA-512-256-sess", ASCII case-insensitively; no trimming.
std::optional<DigestAlgorithm> digest_algorithm_from_token(std::string_view token);
// The token as written in a header field.
std::string_view digest_algorithm_token(DigestAlgorithm algorithm);
std::string to_string(DigestAlgorithm algorithm);
constexpr bool is_session(DigestAlgorithm a) {
  return a == DigestAlgorithm::Md5Sess || a == DigestAlgorithm::Sha256Sess || a == DigestAlgorithm::Sha512_256Sess;
}

struct DigestChallenge {
  std::optional<SharedText> opaque;
  SharedText realm;
  SharedText nonce;
  DigestAlgorithm algorithm = DigestAlgorithm::Md5;
  bool qop_auth = false;
  bool stale = false;
  bool proxy = false;  // came in Proxy-Authenticate (a 407)
};

std::array<uint8_t, 16> md5_digest(ByteSpan bytes);
std::array<uint8_t, 32> sha256_digest(ByteSpan bytes);
// FIPS 180-4 SHA-512/256 (its own initial values, output cut to 32 bytes).
std::array<uint8_t, 32> sha512_256_digest(ByteSpan bytes);

// The digest under the algorithm's hash family as lowercase hexadecimal (32
// or 64 characters).
std::string hex_digest(DigestAlgorithm algorithm, ByteSpan bytes);

// The pieces joined with ":" between them, at its exact length, in storage
// that is wiped when dropped.
SecretBytes join_colons(std::initializer_list<ByteSpan> pieces);

// name="value" with a backslash before every '"' and '\' of the value.
void push_quoted_param(std::string& out, std::string_view name, std::string_view value);

// The Authorization (or Proxy-Authorization) value answering the challenge:
// none when the credentials carry no password. `nc` is the nonce count and
// `cnonce` the client nonce; both are used only with qop "auth" (and the
// client nonce also by the -sess algorithms).
std::optional<std::string> build_authorization(const DigestChallenge& challenge, const Credentials& credentials,
                                               const Method& method, std::string_view uri, uint32_t nc,
                                               std::string_view cnonce);

// A shared copy of the bytes when they are UTF-8.
std::optional<SharedText> shared_text_from_utf8(std::string_view bytes);
inline SharedText shared_text(std::string_view text) { return std::make_shared<const std::string>(text); }

// The b64token test, giving an owned copy when it passes.
std::optional<std::string> parse_b64token(std::string_view text);

}  // namespace tovrek::core
