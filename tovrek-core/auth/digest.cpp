#include "tovrek-core/auth/digest.hpp"


#include <fmt/format.h>

#include <stdexcept>

#include "tovrek-base/hex.hpp"
#include "tovrek-base/text.hpp"
#include "tovrek-crypto/digest.hpp"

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

namespace {

constexpr std::array<std::string_view, 6> kTokens = {"MD5",         "MD5-sess",        "SHA-256", "SHA-256-sess",
                                                     "SHA-512-256", "SHA-512-256-sess"};

// Writes the hexadecimal digest into wiping storage: used for every hash
// whose input holds the password.
SecretBytes secret_hex_digest(DigestAlgorithm algorithm, ByteSpan bytes) {
  SecretBytes out;
  auto write = [&](auto digest) {
    std::string hex = hex_lower(digest);
    out = SecretBytes(std::string_view(hex));
    secure_wipe(hex.data(), hex.size());
    secure_wipe(digest.data(), digest.size());
  };
  switch (algorithm) {
    case DigestAlgorithm::Md5:
    case DigestAlgorithm::Md5Sess: write(md5_digest(bytes)); break;
    case DigestAlgorithm::Sha256:
    case DigestAlgorithm::Sha256Sess: write(sha256_digest(bytes)); break;
    case DigestAlgorithm::Sha512_256:
    case DigestAlgorithm::Sha512_256Sess: write(sha512_256_digest(bytes)); break;
  }
  return out;
}

}  // namespace

std::optional<DigestAlgorithm> digest_algorithm_from_token(std::string_view token) {
  for (size_t i = 0; i < kTokens.size(); ++i)
    if (ascii_iequals(token, kTokens[i])) return static_cast<DigestAlgorithm>(i);
  return std::nullopt;
}

std::string_view digest_algorithm_token(DigestAlgorithm algorithm) { return kTokens[static_cast<size_t>(algorithm)]; }
std::string to_string(DigestAlgorithm algorithm) { return std::string(digest_algorithm_token(algorithm)); }

std::array<uint8_t, 16> md5_digest(ByteSpan bytes) { return crypto::md5(bytes); }
std::array<uint8_t, 32> sha256_digest(ByteSpan bytes) { return crypto::sha256(bytes); }

std::array<uint8_t, 32> sha512_256_digest(ByteSpan bytes) { return crypto::sha512_256(bytes); }

std::string hex_digest(DigestAlgorithm algorithm, ByteSpan bytes) {
  switch (algorithm) {
    case DigestAlgorithm::Md5:
    case DigestAlgorithm::Md5Sess: return hex_lower(md5_digest(bytes));
    case DigestAlgorithm::Sha256:
    case DigestAlgorithm::Sha256Sess: return hex_lower(sha256_digest(bytes));
    case DigestAlgorithm::Sha512_256:
    case DigestAlgorithm::Sha512_256Sess: return hex_lower(sha512_256_digest(bytes));
  }
  return {};
}

SecretBytes join_colons(std::initializer_list<ByteSpan> pieces) {
  size_t n = pieces.size() ? pieces.size() - 1 : 0;
  for (auto p : pieces) n += p.size();
  SecretBytes out(n);
  size_t at = 0;
  bool first = true;
  for (auto p : pieces) {
    if (!first) out.data()[at++] = ':';
    first = false;
    for (uint8_t b : p) out.data()[at++] = b;
  }
  return out;
}

void push_quoted_param(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += "=\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

std::optional<std::string> build_authorization(const DigestChallenge& challenge, const Credentials& credentials,
                                               const Method& method, std::string_view uri, uint32_t nc,
                                               std::string_view cnonce) {
  const auto& password = credentials.password();
  if (!password) return std::nullopt;
  const DigestAlgorithm alg = challenge.algorithm;
  const std::string nc_text = fmt::format("{:08x}", nc);
  const std::string& realm = *challenge.realm;
  const std::string& nonce = *challenge.nonce;

  SecretBytes ha1;
  {
    SecretBytes a1 = join_colons({credentials.user(), as_bytes(realm), password->span()});
    ha1 = secret_hex_digest(alg, a1.span());
    if (is_session(alg)) {
      SecretBytes inner = join_colons({ha1.span(), as_bytes(nonce), as_bytes(cnonce)});
      ha1 = secret_hex_digest(alg, inner.span());
    }
  }
  const std::string method_name(method.as_str());
  const Bytes a2 = [&] {
    auto joined = join_colons({as_bytes(method_name), as_bytes(uri)});
    return Bytes(joined.span().begin(), joined.span().end());
  }();
  const std::string ha2 = hex_digest(alg, a2);
  std::string response;
  if (challenge.qop_auth) {
    SecretBytes kd = join_colons({ha1.span(), as_bytes(nonce), as_bytes(nc_text), as_bytes(cnonce),
                                  as_bytes(std::string_view("auth")), as_bytes(ha2)});
    response = hex_digest(alg, kd.span());
  } else {
    SecretBytes kd = join_colons({ha1.span(), as_bytes(nonce), as_bytes(ha2)});
    response = hex_digest(alg, kd.span());
  }

  std::string out = "Digest ";
  push_quoted_param(out, "username", as_text(credentials.user()));
  out += ", ";
  push_quoted_param(out, "realm", realm);
  out += ", ";
  push_quoted_param(out, "nonce", nonce);
  out += ", ";
  push_quoted_param(out, "uri", uri);
  out += ", ";
  push_quoted_param(out, "response", response);
  out += ", algorithm=";
  out += digest_algorithm_token(alg);
  if (challenge.qop_auth) {
    out += ", qop=auth, nc=";
    out += nc_text;
    out += ", ";
    push_quoted_param(out, "cnonce", cnonce);
  }
  if (challenge.opaque) {
    out += ", ";
    push_quoted_param(out, "opaque", **challenge.opaque);
  }
  return out;
}

std::optional<SharedText> shared_text_from_utf8(std::string_view bytes) {
  if (!is_utf8(bytes)) return std::nullopt;
  return shared_text(bytes);
}

std::optional<std::string> parse_b64token(std::string_view text) {
  if (!is_b64token(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace tovrek::core
