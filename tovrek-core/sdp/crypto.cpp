#include "tovrek-core/sdp/crypto.hpp"

#include <fmt/format.h>

#include "tovrek-base/base64.hpp"
#include "tovrek-base/text.hpp"
#include "tovrek-core/sdp/number.hpp"

namespace tovrek::core::sdp {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits only, no leading zero unless the number is a single digit.
bool canonical_digits(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::optional<uint64_t> read_lifetime(std::string_view text) {
  if (text.starts_with("2^")) {
    std::string_view exponent = text.substr(2);
    if (!canonical_digits(exponent) || exponent.size() > 2) return std::nullopt;
    auto n = read_unsigned<uint8_t>(exponent);
    if (!n || *n > 31) return std::nullopt;
    return uint64_t{1} << *n;
  }
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (!all_digits(text) || text[0] == '0') return std::nullopt;
  auto v = read_unsigned<uint64_t>(text);
  if (!v || *v > (uint64_t{1} << 31)) return std::nullopt;
  return v;
}

std::optional<Mki> read_mki(std::string_view text) {
  size_t colon = text.find(':');
  std::string_view value = text.substr(0, colon), length = text.substr(colon + 1);
  if (!canonical_digits(value) || !canonical_digits(length)) return std::nullopt;
  Uint128 v = 0;
  const Uint128 max = ~Uint128{0};
  for (char c : value) {
    auto d = static_cast<unsigned>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  auto len = read_unsigned<uint8_t>(length);
  if (!len || *len < 1 || *len > 128) return std::nullopt;
  return Mki{v, *len};
}

std::optional<KeyParam> read_key_param(std::string_view text, SrtpSuite suite) {
  if (!starts_with_ignore_case(text, "inline:")) return std::nullopt;
  text.remove_prefix(7);
  size_t bar = text.find('|');
  std::string_view key_text = text.substr(0, bar);
  while (!key_text.empty() && key_text.back() == '=') key_text.remove_suffix(1);
  auto size = base64_decoded_size(key_text, Base64Padding::Absent);
  if (!size || *size != srtp_key_salt_len(suite)) return std::nullopt;
  SecretBytes joined(*size);
  if (!base64_decode_into(key_text, joined.mutable_span(), Base64Alphabet::Standard, Base64Padding::Absent))
    return std::nullopt;  // joined is wiped as it goes
  KeyParam param;
  param.key = SdesKey::from_joined(std::move(joined), srtp_suite_info(suite).key_len);
  while (bar != std::string_view::npos) {
    text.remove_prefix(bar + 1);
    bar = text.find('|');
    std::string_view field = text.substr(0, bar);
    if (field.empty()) return std::nullopt;
    if (field.find(':') != std::string_view::npos) {
      if (param.mki) return std::nullopt;
      param.mki = read_mki(field);
      if (!param.mki) return std::nullopt;
    } else {
      if (param.lifetime || param.mki) return std::nullopt;
      param.lifetime = read_lifetime(field);
      if (!param.lifetime) return std::nullopt;
    }
  }
  return param;
}

bool read_session_param(std::string_view token, SessionParams& params) {
  if (token.starts_with('-')) return true;
  if (ascii_iequals(token, "UNENCRYPTED_SRTP")) {
    params.unencrypted_srtp = true;
  } else if (ascii_iequals(token, "UNENCRYPTED_SRTCP")) {
    params.unencrypted_srtcp = true;
  } else if (ascii_iequals(token, "UNAUTHENTICATED_SRTP")) {
    params.unauthenticated_srtp = true;
  } else if (starts_with_ignore_case(token, "KDR=")) {
    auto v = read_unsigned<uint8_t>(token.substr(4));
    if (!v || *v > 24) return false;
    params.kdr = *v;
  } else if (starts_with_ignore_case(token, "WSH=")) {
    auto v = read_unsigned<uint32_t>(token.substr(4));
    if (!v || *v < 64) return false;
    params.wsh = *v;
  } else {
    return false;
  }
  return true;
}

std::string lifetime_text(uint64_t lifetime) {
  if (lifetime != 0 && (lifetime & (lifetime - 1)) == 0) {
    int n = 0;
    while ((uint64_t{1} << n) != lifetime) ++n;
    return fmt::format("2^{}", n);
  }
  return fmt::format("{}", lifetime);
}

// The key-params text; with_keys false writes REDACTED in place of each key.
std::string key_params_text(const std::vector<KeyParam>& params, bool with_keys) {
  std::string out;
  for (size_t i = 0; i < params.size(); ++i) {
    const KeyParam& p = params[i];
    if (i > 0) out += ';';
    out += "inline:";
    if (with_keys) {
      std::string key = base64_encode(p.key.bytes());
      out += key;
      secure_wipe(key.data(), key.size());
    } else {
      out += "REDACTED";
    }
    if (p.lifetime) out += "|" + lifetime_text(*p.lifetime);
    if (p.mki) out += "|" + to_decimal(p.mki->value) + ":" + std::to_string(p.mki->length);
  }
  return out;
}

std::vector<std::string> session_tokens(const SessionParams& p) {
  std::vector<std::string> tokens;
  if (p.kdr) tokens.push_back(fmt::format("KDR={}", *p.kdr));
  if (p.unencrypted_srtp) tokens.emplace_back("UNENCRYPTED_SRTP");
  if (p.unencrypted_srtcp) tokens.emplace_back("UNENCRYPTED_SRTCP");
  if (p.unauthenticated_srtp) tokens.emplace_back("UNAUTHENTICATED_SRTP");
  if (p.wsh) tokens.push_back(fmt::format("WSH={}", *p.wsh));
  return tokens;
}

std::string joined_value(uint32_t tag, std::string_view suite, std::string_view key_params,
                         const std::vector<std::string>& tokens) {
  std::string out = fmt::format("{} {} {}", tag, suite, key_params);
  for (const auto& t : tokens) {
    out += ' ';
    out += t;
  }
  return out;
}

}  // namespace

std::string to_decimal(Uint128 value) {
  if (value == 0) return "0";
  char digits[40];
  size_t n = 0;
  while (value != 0) {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  std::string out;
  while (n > 0) out += digits[--n];
  return out;
}

SdesKey SdesKey::make(ByteSpan key, ByteSpan salt) {
  SecretBytes joined(key.size() + salt.size());
  std::copy(key.begin(), key.end(), joined.data());
  std::copy(salt.begin(), salt.end(), joined.data() + key.size());
  return from_joined(std::move(joined), key.size());
}

SdesKey SdesKey::from_joined(SecretBytes key_and_salt, size_t key_len) {
  SdesKey k;
  k.key_len_ = key_len <= key_and_salt.size() ? key_len : key_and_salt.size();
  k.bytes_ = std::move(key_and_salt);
  return k;
}

std::string CryptoFields::to_value() const {
  return joined_value(tag, suite, key_params_text(), session_params);
}

std::string to_string(const CryptoFields& fields) {
  // Keep the structure, hide every inline key.
  std::string redacted;
  std::string_view text = fields.key_params_text();
  size_t pos = 0;
  bool first = true;
  while (true) {
    size_t semi = text.find(';', pos);
    std::string_view piece = text.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    if (!first) redacted += ';';
    first = false;
    size_t colon = piece.find(':');
    size_t bar = piece.find('|');
    redacted += piece.substr(0, colon == std::string_view::npos ? 0 : colon + 1);
    redacted += "REDACTED";
    if (bar != std::string_view::npos) redacted += piece.substr(bar);
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return joined_value(fields.tag, fields.suite, redacted, fields.session_params);
}

std::optional<CryptoFields> CryptoAttribute::split(std::string_view value) {
  CryptoFields fields;
  size_t n = 0;
  bool ok = true;
  for_each_field(value, [&](std::string_view f) {
    switch (n++) {
      case 0:
        if (!canonical_digits(f)) {
          ok = false;
        } else if (auto tag = read_unsigned<uint32_t>(f)) {
          fields.tag = *tag;
        } else {
          ok = false;
        }
        break;
      case 1: fields.suite = std::string(f); break;
      case 2: fields.key_params = SecretBytes(f); break;
      default: fields.session_params.emplace_back(f);
    }
    return ok;
  });
  if (!ok || n < 3) return std::nullopt;
  return fields;
}

std::optional<CryptoAttribute> CryptoAttribute::parse(const CryptoFields& fields) {
  auto suite = srtp_suite_from_name(fields.suite);
  if (!suite) return std::nullopt;
  CryptoAttribute a;
  a.tag = fields.tag;
  a.suite = *suite;
  std::string_view text = fields.key_params_text();
  size_t pos = 0;
  while (true) {
    size_t semi = text.find(';', pos);
    auto param = read_key_param(text.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos),
                                *suite);
    if (!param) return std::nullopt;  // keys read so far are wiped with `a`
    a.key_params.push_back(std::move(*param));
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  if (a.key_params.size() > 1)
    for (const auto& p : a.key_params)
      if (!p.mki) return std::nullopt;
  for (const auto& token : fields.session_params)
    if (!read_session_param(token, a.session_params)) return std::nullopt;
  return a;
}

std::optional<CryptoAttribute> CryptoAttribute::read(std::string_view value) {
  auto fields = split(value);
  if (!fields) return std::nullopt;
  return parse(*fields);
}

CryptoAttribute CryptoAttribute::make(uint32_t tag, SrtpSuite suite, SdesKey key) {
  CryptoAttribute a;
  a.tag = tag;
  a.suite = suite;
  a.key_params.push_back(KeyParam{std::nullopt, std::nullopt, std::move(key)});
  return a;
}

CryptoFields CryptoAttribute::to_value() const {
  CryptoFields f;
  f.suite = std::string(srtp_suite_name(suite));
  std::string text = key_params_text(key_params, true);
  f.key_params = SecretBytes(std::string_view(text));
  secure_wipe(text.data(), text.size());
  f.session_params = session_tokens(session_params);
  f.tag = tag;
  return f;
}

Attribute CryptoAttribute::to_attribute(const CryptoFields& fields) { return Attribute{"crypto", fields.to_value()}; }

std::string to_string(const CryptoAttribute& a) {
  return joined_value(a.tag, srtp_suite_name(a.suite), key_params_text(a.key_params, false),
                      session_tokens(a.session_params));
}

}  // namespace tovrek::core::sdp
