#include "tovrek-base/net.hpp"

#include <fmt/format.h>

#include "tovrek-base/hex.hpp"

namespace tovrek {
namespace {

std::optional<std::array<uint8_t, 4>> parse_v4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + unsigned(s[i++] - '0');
    size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(v);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> parse_v6(std::string_view s) {
  // Up to eight groups, one "::" for a run of zero groups, an optional dotted
  // quad in the last 32 bits.
  uint16_t head[8], tail[8];
  int nhead = 0, ntail = 0;
  bool gap = false;
  size_t i = 0;
  if (s.starts_with("::")) {
    gap = true;
    i = 2;
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  std::array<uint8_t, 16> out{};
  bool v4_tail = false;
  std::array<uint8_t, 4> v4{};
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && hex_digit_value(s[i]) >= 0) ++i;
    if (i < s.size() && s[i] == '.') {
      auto quad = parse_v4(s.substr(start));
      if (!quad) return std::nullopt;
      v4 = *quad;
      v4_tail = true;
      i = s.size();
      break;
    }
    size_t len = i - start;
    if (len == 0 || len > 4) return std::nullopt;
    unsigned v = 0;
    for (size_t k = start; k < i; ++k) v = v << 4 | unsigned(hex_digit_value(s[k]));
    if (nhead + ntail >= 8) return std::nullopt;
    (gap ? tail[ntail++] : head[nhead++]) = static_cast<uint16_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  int groups = nhead + ntail + (v4_tail ? 2 : 0);
  if (groups > 8 || (!gap && groups != 8) || (gap && groups == 8)) return std::nullopt;
  for (int k = 0; k < nhead; ++k) {
    out[2 * k] = static_cast<uint8_t>(head[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(head[k]);
  }
  int tail_start = 8 - ntail - (v4_tail ? 2 : 0);
  for (int k = 0; k < ntail; ++k) {
    out[2 * (tail_start + k)] = static_cast<uint8_t>(tail[k] >> 8);
    out[2 * (tail_start + k) + 1] = static_cast<uint8_t>(tail[k]);
  }
  if (v4_tail)
    for (int k = 0; k < 4; ++k) out[12 + k] = v4[k];
  return out;
}

}  // namespace

IpAddress IpAddress::v4(std::array<uint8_t, 4> octets) {
  IpAddress a;
  a.family_ = Family::V4;
  for (int i = 0; i < 4; ++i) a.bytes_[i] = octets[i];
  return a;
}

IpAddress IpAddress::v6(std::array<uint8_t, 16> octets) {
  IpAddress a;
  a.family_ = Family::V6;
  a.bytes_ = octets;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (auto q = parse_v4(text)) return v4(*q);
  if (text.find(':') != std::string_view::npos)
    if (auto g = parse_v6(text)) return v6(*g);
  return std::nullopt;
}

bool IpAddress::is_unspecified() const {
  for (size_t i = 0; i < size(); ++i)
    if (bytes_[i]) return false;
  return true;
}

bool IpAddress::is_loopback() const {
  if (is_v4()) return bytes_[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes_[i]) return false;
  return bytes_[15] == 1;
}

std::optional<IpAddress> IpAddress::to_v4_mapped() const {
  if (!is_v6()) return std::nullopt;
  for (int i = 0; i < 10; ++i)
    if (bytes_[i]) return std::nullopt;
  if (bytes_[10] != 0xff || bytes_[11] != 0xff) return std::nullopt;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::string to_string(const IpAddress& ip) {
  const uint8_t* b = ip.data();
  if (ip.is_v4()) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  if (auto mapped = ip.to_v4_mapped()) return "::ffff:" + to_string(*mapped);
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // RFC 5952: the longest run of two or more zero groups (the first on a tie) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    auto ip = IpAddress::parse(host);
    if (!ip || !ip->is_v6()) return std::nullopt;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + unsigned(c - '0');
  }
  if (p > 65535) return std::nullopt;
  auto ip = IpAddress::parse(host);
  if (!ip) return std::nullopt;
  return SocketAddress(*ip, static_cast<uint16_t>(p));
}

std::string to_string(const SocketAddress& addr) {
  if (addr.ip().is_v6()) return fmt::format("[{}]:{}", to_string(addr.ip()), addr.port());
  return fmt::format("{}:{}", to_string(addr.ip()), addr.port());
}

}  // namespace tovrek
