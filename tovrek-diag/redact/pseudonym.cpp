#include "tovrek-diag/redact/pseudonym.hpp"

#include <fmt/format.h>

#include "tovrek-base/hex.hpp"
#include "tovrek-base/text.hpp"

namespace tovrek::diag {
namespace {

// Labels naming the two uses of the key material (31 and 43 bytes).
constexpr std::string_view kSaltLabel = "tovrek log and state pseudonyms";
constexpr std::string_view kDerivedLabel = "tovrek pseudonym key, derived from the seed";
static_assert(kSaltLabel.size() == 31);
static_assert(kDerivedLabel.size() == 43);

bool is_hex(char c) { return hex_digit_value(c) >= 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string to_string(const SaltTooShort& e) {
  return fmt::format("a pseudonym salt of {} bytes is under the {} a salt needs", e.length, kMinPseudonymSalt);
}

Result<SecretBytes, SaltTooShort> pseudonym_key_material(ByteSpan salt) {
  if (salt.size() < kMinPseudonymSalt) return make_unexpected(SaltTooShort{salt.size()});
  SecretBytes key(salt.size() + kSaltLabel.size());
  std::copy(salt.begin(), salt.end(), key.data());
  std::copy(kSaltLabel.begin(), kSaltLabel.end(), key.data() + salt.size());
  return key;
}

SecretBytes derive_pseudonym_key(ByteSpan media_seed) {
  auto derived = crypto::hmac_sha256(media_seed, as_bytes(kDerivedLabel));
  SecretBytes key(ByteSpan(derived.data(), derived.size()));
  secure_wipe(derived.data(), derived.size());
  return key;
}

Redactor::Redactor(const SecretBytes& key) : hmac_(key.span()) {}

crypto::Sha256Digest Redactor::mac(ByteSpan data) { return hmac_.mac(data); }

std::string Redactor::pseudonymize(std::string_view text) {
  if (auto it = text_memo_.find(std::string(text)); it != text_memo_.end()) return it->second;
  auto d = mac(as_bytes(text));
  std::string p = hex_lower(ByteSpan(d.data(), 8));
  text_memo_.emplace(std::string(text), p);
  return p;
}

std::array<uint8_t, 4> Redactor::pseudonymize_ipv4(const std::array<uint8_t, 4>& a) {
  uint32_t k = load_be32(a.data());
  if (auto it = v4_memo_.find(k); it != v4_memo_.end()) return it->second;
  auto d = mac(a);
  std::array<uint8_t, 4> p{d[0], d[1], d[2], d[3]};
  v4_memo_.emplace(k, p);
  return p;
}

std::array<uint8_t, 16> Redactor::pseudonymize_ipv6(const std::array<uint8_t, 16>& a) {
  std::string k(reinterpret_cast<const char*>(a.data()), a.size());
  if (auto it = v6_memo_.find(k); it != v6_memo_.end()) return it->second;
  auto d = mac(a);
  std::array<uint8_t, 16> p;
  std::copy_n(d.begin(), 16, p.begin());
  v6_memo_.emplace(std::move(k), p);
  return p;
}

std::string Redactor::pseudonymize_ip(const IpAddress& ip) {
  if (ip.is_v4()) return to_string(IpAddress::v4(pseudonymize_ipv4(ip.v4_octets())));
  return to_string(IpAddress::v6(pseudonymize_ipv6(ip.v6_octets())));
}

namespace {

// Inside a run of colons and hex digits that is no address, an address may
// start only where a word ends: right after the run's first colon, with
// hex digits alone before it ("id:2001:db8::1"). Never after a whole hex
// group and its colon, so the tail of a fingerprint or a MAC stays as written.
bool may_start_inside(std::string_view text, size_t run, size_t at) {
  if (at == run) return true;
  if (text[at - 1] != ':') return false;
  return text.substr(run, at - 1 - run).find(':') == std::string_view::npos;
}

}  // namespace

std::string pseudonymize_addresses(std::string_view text, Redactor& redactor) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  // The run of colons and hex digits that failed to parse, while the scan is inside it.
  size_t failed_from = 0;
  size_t failed_end = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ':' || is_hex(c)) {
      size_t end = i;
      bool colon = false;
      while (end < text.size() && (text[end] == ':' || is_hex(text[end]))) colon |= text[end++] == ':';
      const bool inside_failed = i < failed_end;
      if (colon && (!inside_failed || may_start_inside(text, failed_from, i))) {
        // An IPv6 address may end in a dotted quad (an IPv4-mapped address):
        // take the tail with it, so no octet of the embedded address is left.
        if (end < text.size() && text[end] == '.') {
          size_t tail = end;
          while (tail < text.size() && (text[tail] == '.' || is_digit(text[tail]))) ++tail;
          if (auto ip = IpAddress::parse(text.substr(i, tail - i)); ip && ip->is_v6()) {
            out += redactor.pseudonymize_ip(*ip);
            i = tail;
            continue;
          }
        }
        if (auto ip = IpAddress::parse(text.substr(i, end - i)); ip && ip->is_v6()) {
          out += redactor.pseudonymize_ip(*ip);
          i = end;
          continue;
        }
      }
      if (colon && !inside_failed) {
        failed_from = i;
        failed_end = end;
      }
    }
    if (is_digit(c)) {
      size_t end = i;
      bool dot = false;
      while (end < text.size() && (text[end] == '.' || is_digit(text[end]))) dot |= text[end++] == '.';
      if (dot) {
        if (auto ip = IpAddress::parse(text.substr(i, end - i)); ip && ip->is_v4()) {
          out += redactor.pseudonymize_ip(*ip);
          i = end;
          continue;
        }
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string redact_uri_params(std::string_view params, Redactor& redactor) {
  std::string out;
  size_t start = 0;
  while (start <= params.size()) {
    size_t semi = params.find(';', start);
    std::string_view param = params.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    size_t eq = param.find('=');
    // A push device token (RFC 8599 pn-prid) names the device as a user part
    // names its user.
    if (eq != std::string_view::npos && ascii_iequals(param.substr(0, eq), "pn-prid"))
      out += std::string(param.substr(0, eq + 1)) + redactor.pseudonymize(param.substr(eq + 1));
    else
      out += pseudonymize_addresses(param, redactor);
    if (semi == std::string_view::npos) break;
    out.push_back(';');
    start = semi + 1;
  }
  return out;
}

std::string redact_uri(const core::Uri& uri, Redactor& redactor) {
  const auto scheme = uri.scheme();
  if (auto sip = uri.parts()) {
    std::string out = sip->sips ? "sips:" : "sip:";
    if (sip->user) {
      out += redactor.pseudonymize(*sip->user);
      out.push_back('@');
    }
    switch (sip->host.kind) {
      case core::UriHost::Kind::Name: out += sip->host.name; break;
      case core::UriHost::Kind::Ipv4: out += redactor.pseudonymize_ip(sip->host.address); break;
      case core::UriHost::Kind::Ipv6: out += "[" + redactor.pseudonymize_ip(sip->host.address) + "]"; break;
    }
    if (sip->port) out += fmt::format(":{}", *sip->port);
    if (!sip->params.empty()) out += ";" + redact_uri_params(sip->params, redactor);
    if (!sip->headers.empty()) out += "?" + pseudonymize_addresses(sip->headers, redactor);
    return out;
  }
  const std::string_view text = uri.text();
  const size_t colon = text.find(':');
  if (scheme.kind == core::Scheme::Kind::Tel && colon != std::string_view::npos) {
    std::string_view body = text.substr(colon + 1);
    size_t semi = body.find(';');
    std::string out = "tel:" + redactor.pseudonymize(body.substr(0, semi));
    if (semi != std::string_view::npos) out += body.substr(semi);
    return out;
  }
  return std::string(text);
}

}  // namespace tovrek::diag
