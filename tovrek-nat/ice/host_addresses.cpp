#include "tovrek-nat/ice/host_addresses.hpp"

#include <algorithm>

namespace tovrek::nat {

namespace {

bool usable(const IpAddress& ip) {
  if (ip.is_v4()) {
    auto o = ip.v4_octets();
    if (o == std::array<uint8_t, 4>{0, 0, 0, 0} || o == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
    if (o[0] == 127 || (o[0] >= 224 && o[0] <= 239)) return false;
    return true;
  }
  const auto& b = ip.v6_octets();
  uint16_t first = static_cast<uint16_t>(b[0] << 8 | b[1]);
  if (first > 0xFEBF) return false;
  bool zero96 = std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; });
  if (zero96) return false;  // ::, ::1 and the IPv4-compatible forms
  bool zero80 = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; });
  if (zero80 && b[10] == 0xFF && b[11] == 0xFF) return false;
  return true;
}

}  // namespace

std::vector<HostAddress> usable_host_addresses(std::span<const HostAddress> entries) {
  std::vector<HostAddress> out;
  for (const HostAddress& e : entries)
    if (e.address.port() != 0 && usable(e.address.ip())) out.push_back(e);
  return out;
}

}  // namespace tovrek::nat
