#pragma once
// Keyed pseudonyms: identities, numbers and IP addresses in log lines and the
// state text are replaced by HMAC-SHA-256 values under a key only the stack
// holds, so one party or address can be followed through a log without
// learning who or where it is.
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tovrek-base/result.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-crypto/hmac.hpp"

namespace tovrek::diag {

constexpr size_t kMinPseudonymSalt = 16;

struct SaltTooShort {
  size_t length;
  bool operator==(const SaltTooShort&) const = default;
};
std::string to_string(const SaltTooShort& e);

// The salted key: the host's salt followed by this use's label.
Result<SecretBytes, SaltTooShort> pseudonym_key_material(ByteSpan salt);
// The key derived from the media seed when no salt is given.
SecretBytes derive_pseudonym_key(ByteSpan media_seed);

class Redactor {
 public:
  explicit Redactor(const SecretBytes& key);

  // 16 lowercase hexadecimal digits.
  std::string pseudonymize(std::string_view text);
  std::array<uint8_t, 4> pseudonymize_ipv4(const std::array<uint8_t, 4>& address);
  std::array<uint8_t, 16> pseudonymize_ipv6(const std::array<uint8_t, 16>& address);
  // The pseudonym of an address, printed (RFC 5952 for IPv6).
  std::string pseudonymize_ip(const IpAddress& address);

 private:
  crypto::Sha256Digest mac(ByteSpan data);

  crypto::HmacSha256 hmac_;
  std::unordered_map<std::string, std::string> text_memo_;
  std::unordered_map<uint32_t, std::array<uint8_t, 4>> v4_memo_;
  std::unordered_map<std::string, std::array<uint8_t, 16>> v6_memo_;
};

// The text with every IPv4 and IPv6 literal replaced by its pseudonym.
std::string pseudonymize_addresses(std::string_view text, Redactor& redactor);
// URI parameters with their addresses pseudonymised, and push device tokens.
std::string redact_uri_params(std::string_view params, Redactor& redactor);
// The URI with its user or number and its IP host pseudonymised; a password
// is never written.
std::string redact_uri(const core::Uri& uri, Redactor& redactor);

}  // namespace tovrek::diag
