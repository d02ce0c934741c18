#include "tovrek-core/uri_host.hpp"

#include <array>

#include "tovrek-base/hex.hpp"
#include "tovrek-core/message/scan.hpp"

namespace tovrek::core {
namespace {

constexpr bool is_alnum(char c) { return scan::is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && scan::is_value_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && scan::is_value_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Labels of letters, digits and "-", none empty, none beginning or ending
// with "-"; one trailing dot allowed.
bool is_host_name(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// RFC 5954 section 4.1: up to five groups, ":::", then a dotted quad.
std::optional<IpAddress> parse_legacy_v6(std::string_view s) {
  size_t triple = s.find(":::");
  if (triple == std::string_view::npos) return std::nullopt;
  auto v4 = parse_ipv4_text(s.substr(triple + 3));
  if (!v4) return std::nullopt;
  std::array<uint8_t, 16> out{};
  std::string_view groups = s.substr(0, triple);
  size_t word = 0;
  if (!groups.empty()) {
    size_t start = 0;
    for (;;) {
      size_t colon = groups.find(':', start);
      std::string_view g = groups.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
      if (g.empty() || g.size() > 4 || word >= 5) return std::nullopt;
      unsigned v = 0;
      for (char c : g) {
        int d = hex_digit_value(c);
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<unsigned>(d);
      }
      out[2 * word] = static_cast<uint8_t>(v >> 8);
      out[2 * word + 1] = static_cast<uint8_t>(v);
      ++word;
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  auto q = v4->v4_octets();
  for (int i = 0; i < 4; ++i) out[12 + i] = q[i];
  return IpAddress::v6(out);
}

std::optional<IpAddress> parse_v6_reference(std::string_view s) {
  if (s.find(':') != std::string_view::npos)
    if (auto ip = IpAddress::parse(s); ip && ip->is_v6()) return ip;
  return parse_legacy_v6(s);
}

// Empty, or ":" and digits up to 65535; false when malformed.
bool parse_port(std::string_view s, std::optional<uint16_t>& port) {
  port.reset();
  if (s.empty()) return true;
  if (s.size() < 2 || s[0] != ':') return false;
  s.remove_prefix(1);
  while (!s.empty() && scan::is_value_blank(s.front())) s.remove_prefix(1);
  if (s.empty()) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (!scan::is_digit(c)) return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

std::optional<IpAddress> parse_ipv4_text(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return std::nullopt;
  auto ip = IpAddress::parse(text);
  if (!ip || !ip->is_v4()) return std::nullopt;
  return ip;
}

Result<HostPort, UriError> parse_hostport(std::string_view text) {
  std::string_view hp = trim(text);
  if (hp.empty()) return make_unexpected(UriError::NoHost);
  const size_t base = static_cast<size_t>(hp.data() - text.data());
  HostPort out;
  if (hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return make_unexpected(UriError::UnclosedIpv6);
    auto ip = parse_v6_reference(hp.substr(1, close - 1));
    if (!ip) return make_unexpected(UriError::BadHost);
    if (!parse_port(hp.substr(close + 1), out.port)) return make_unexpected(UriError::BadPort);
    out.host = {UriHost::Kind::Ipv6, {}, *ip};
    out.host_start = base + 1;
    out.host_end = base + close;
    return out;
  }
  size_t colon = hp.rfind(':');
  std::string_view host = hp.substr(0, colon);
  while (!host.empty() && scan::is_value_blank(host.back())) host.remove_suffix(1);
  if (host.empty()) return make_unexpected(UriError::NoHost);
  if (auto v4 = parse_ipv4_text(host)) {
    out.host = {UriHost::Kind::Ipv4, {}, *v4};
  } else if (is_host_name(host)) {
    out.host = {UriHost::Kind::Name, host, {}};
  } else {
    return make_unexpected(UriError::BadHost);
  }
  if (!parse_port(colon == std::string_view::npos ? std::string_view{} : hp.substr(colon), out.port))
    return make_unexpected(UriError::BadPort);
  out.host_start = base;
  out.host_end = base + host.size();
  return out;
}

}  // namespace tovrek::core
