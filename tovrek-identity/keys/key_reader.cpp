// The forms an account's signing key may take, down to its 32-octet scalar.
#include <optional>
#include <string_view>

#include "tovrek-base/secret.hpp"
#include "tovrek-base/text.hpp"
#include "tovrek-identity/base64url.hpp"
#include "tovrek-identity/der/oid.hpp"
#include "tovrek-identity/keys/signing_key.hpp"
#include "tovrek-identity/x509/certificate.hpp"

namespace tovrek::identity {
namespace {

using Scalar = SecretArray<32>;

std::optional<der::Element> tlv(ByteSpan in, size_t& pos) { return read_short_tlv(in, pos); }

// A non-negative, minimal INTEGER of at most 8 octets.
std::optional<uint64_t> small_version(const der::Element& e) {
  if (e.encoded[0] != 0x02) return std::nullopt;
  const ByteSpan c = e.content;
  if (c.empty() || c.size() > 8 || c[0] >= 0x80 || (c.size() > 1 && c[0] == 0 && c[1] < 0x80)) return std::nullopt;
  uint64_t v = 0;
  for (uint8_t b : c) v = v << 8 | b;
  return v;
}

bool is_oid(const der::Element& e, const der::ObjectIdentifier& oid) {
  return e.encoded[0] == 0x06 && e.content.size() == oid.content().size() &&
         std::equal(e.content.begin(), e.content.end(), oid.content().begin());
}

bool take_scalar(ByteSpan octets, Scalar& out) {
  if (octets.size() != 32) return false;
  out = Scalar(octets);
  return true;
}

// ECPrivateKey (RFC 5915) after its version 1: the private key OCTET STRING and,
// when it follows as a well-formed [0], the curve, which must be prime256v1.
bool read_ec_private_key_rest(ByteSpan content, size_t pos, const der::Element& key_octets, Scalar& out) {
  if (key_octets.encoded[0] != 0x04) return false;
  size_t p = pos;
  if (auto params = tlv(content, p); params && params->encoded[0] == 0xA0) {
    size_t q = 0;
    auto curve = tlv(params->content, q);
    if (!curve || q != params->content.size() || !is_oid(*curve, der::oids::prime256v1())) return false;
  }
  return take_scalar(key_octets.content, out);
}

// A whole ECPrivateKey SEQUENCE with version 1.
bool read_ec_private_key(ByteSpan der, Scalar& out) {
  size_t pos = 0;
  auto outer = tlv(der, pos);
  if (!outer || outer->encoded[0] != 0x30 || pos != der.size()) return false;
  size_t p = 0;
  auto version = tlv(outer->content, p);
  if (!version || small_version(*version) != 1) return false;
  auto key = tlv(outer->content, p);
  return key && read_ec_private_key_rest(outer->content, p, *key, out);
}

// SEC1 ECPrivateKey or PKCS#8 PrivateKeyInfo / OneAsymmetricKey of P-256.
bool read_private_key_der(ByteSpan der, Scalar& out) {
  size_t pos = 0;
  auto outer = tlv(der, pos);
  if (!outer || outer->encoded[0] != 0x30 || pos != der.size()) return false;
  const ByteSpan content = outer->content;
  size_t p = 0;
  auto version_element = tlv(content, p);
  if (!version_element) return false;
  auto version = small_version(*version_element);
  if (!version || *version > 1) return false;
  auto next = tlv(content, p);
  if (!next) return false;
  if (*version == 1 && next->encoded[0] == 0x04) return read_ec_private_key_rest(content, p, *next, out);
  // PKCS#8: the algorithm names exactly id-ecPublicKey and prime256v1.
  if (next->encoded[0] != 0x30) return false;
  size_t q = 0;
  auto algorithm = tlv(next->content, q);
  auto curve = tlv(next->content, q);
  if (!algorithm || !curve || q != next->content.size() || !is_oid(*algorithm, der::oids::ec_public_key()) ||
      !is_oid(*curve, der::oids::prime256v1()))
    return false;
  auto key = tlv(content, p);
  if (!key || key->encoded[0] != 0x04) return false;
  return read_ec_private_key(key->content, out);
}

bool is_pem_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_pem_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_pem_space(s.back())) s.remove_suffix(1);
  return s;
}

// The label of a boundary line "-----<word> <label>-----", if it is one.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view word) {
  const std::string_view dashes = "-----";
  if (line.size() < dashes.size() * 2 + word.size() + 1) return std::nullopt;
  if (line.substr(0, 5) != dashes || line.substr(5, word.size()) != word || line[5 + word.size()] != ' ' ||
      line.substr(line.size() - 5) != dashes)
    return std::nullopt;
  return line.substr(6 + word.size(), line.size() - 11 - word.size());
}

// The first "EC PRIVATE KEY" or "PRIVATE KEY" block of a PEM text, decoded.
bool read_private_key_pem(std::string_view text, Scalar& out) {
  // The body of a block can be no longer than the text: reserving that much up
  // front keeps every copy of it in one buffer, which is wiped.
  SecretBytes body(text.size());
  size_t pos = 0;
  std::optional<std::string_view> label;
  size_t open_length = 0;
  size_t body_length = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (!label) {
      auto opened = boundary_label(line, "BEGIN");
      if (opened && line.size() >= 16) {
        label = *opened;
        open_length = line.size();
        body_length = 0;
      }
      continue;
    }
    if (auto closed = boundary_label(line, "END")) {
      if (*closed != *label || line.size() + 2 != open_length) return false;
      if (*label == "EC PRIVATE KEY" || *label == "PRIVATE KEY") {
        auto der = base64_decode_secret(as_text(body.span().first(body_length)));
        return der && read_private_key_der(der->span(), out);
      }
      label.reset();
      continue;
    }
    for (char c : line)
      if (!is_pem_space(c)) body.data()[body_length++] = static_cast<uint8_t>(c);
  }
  return false;
}

}  // namespace

Result<SigningKey, SigningError> load_signing_key(ByteSpan key, std::string_view certificate_url) {
  Scalar scalar;
  bool found = false;
  if (key.size() == 32) {
    found = take_scalar(key, scalar);
  } else if (!key.empty() && key[0] == 0x30) {
    found = read_private_key_der(key, scalar);
  } else if (is_utf8(as_text(key))) {
    found = read_private_key_pem(as_text(key), scalar);
  }
  if (!found) return make_unexpected(SigningError::NotP256Key);
  return SigningKey::create(scalar.span(), certificate_url);
}

}  // namespace tovrek::identity
