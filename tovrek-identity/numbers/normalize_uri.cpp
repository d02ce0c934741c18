#include "tovrek-identity/numbers/normalize_uri.hpp"

#include "tovrek-base/hex.hpp"
#include "tovrek-base/text.hpp"
#include "tovrek-identity/numbers/unicode_case.hpp"

namespace tovrek::identity {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void normalize_component(std::string_view in, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] == '%' && i + 2 < in.size() && hex_digit_value(in[i + 1]) >= 0 &&
        hex_digit_value(in[i + 2]) >= 0) {
      const auto octet = static_cast<unsigned char>(hex_digit_value(in[i + 1]) << 4 | hex_digit_value(in[i + 2]));
      if (is_unreserved(octet)) {
        out += ascii_lower(static_cast<char>(octet));
      } else {
        out += '%';
        out += kHex[octet >> 4];
        out += kHex[octet & 15];
      }
      i += 3;
      continue;
    }
    auto c = decode_utf8_at(in, i);
    if (!c) {
      // A byte that is not UTF-8 is kept as it is.
      out += in[i];
      ++i;
      continue;
    }
    append_lower(out, c->cp);
    i += c->len;
  }
}

}  // namespace

std::string normalize_uri(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  const size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return std::string(trimmed);
  const std::string scheme = ascii_lowercase(trimmed.substr(0, colon));
  std::string_view rest = trimmed.substr(colon + 1);
  if (scheme != "sip" && scheme != "sips") return scheme + ":" + std::string(rest);

  rest = rest.substr(0, rest.find('?'));
  const size_t at = rest.rfind('@');
  std::string_view user;
  std::string_view host_part = rest;
  const bool has_user = at != std::string_view::npos;
  if (has_user) {
    std::string_view userinfo = rest.substr(0, at);
    user = userinfo.substr(0, userinfo.find(':'));
    host_part = rest.substr(at + 1);
  }
  host_part = host_part.substr(0, host_part.find(';'));
  std::string_view host;
  if (!host_part.empty() && host_part.front() == '[') {
    const size_t close = host_part.find(']');
    host = close == std::string_view::npos ? host_part : host_part.substr(0, close + 1);
  } else {
    host = host_part.substr(0, host_part.find(':'));
  }
  std::string out = scheme + ":";
  if (has_user) {
    normalize_component(user, out);
    out += '@';
  }
  normalize_component(host, out);
  return out;
}

}  // namespace tovrek::identity
