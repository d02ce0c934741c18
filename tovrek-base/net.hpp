#pragma once
// IP addresses and socket addresses as texts cross the library: parsed
// strictly (no names are ever resolved) and printed in one canonical form
// (dotted quad; RFC 5952 for IPv6; "[v6]:port" with brackets).
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrek {

class IpAddress {
 public:
  enum class Family : uint8_t { V4, V6 };

  IpAddress() = default;
  static IpAddress v4(std::array<uint8_t, 4> octets);
  static IpAddress v6(std::array<uint8_t, 16> octets);
  static IpAddress v4_unspecified() { return v4({0, 0, 0, 0}); }
  // A dotted quad or an IPv6 text (no brackets, no zone).
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  bool is_v6() const { return family_ == Family::V6; }
  // 4 bytes for IPv4, 16 for IPv6.
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return is_v4() ? 4 : 16; }
  std::array<uint8_t, 4> v4_octets() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }
  const std::array<uint8_t, 16>& v6_octets() const { return bytes_; }
  bool is_unspecified() const;
  bool is_loopback() const;
  // The IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
  std::optional<IpAddress> to_v4_mapped() const;

  auto operator<=>(const IpAddress&) const = default;
  bool operator==(const IpAddress&) const = default;

 private:
  Family family_ = Family::V4;
  std::array<uint8_t, 16> bytes_{};
};

std::string to_string(const IpAddress& ip);

class SocketAddress {
 public:
  SocketAddress() = default;
  SocketAddress(IpAddress ip, uint16_t port) : ip_(ip), port_(port) {}
  // "a.b.c.d:port" or "[v6]:port"; the port must be given, 0..65535.
  static std::optional<SocketAddress> parse(std::string_view text);

  const IpAddress& ip() const { return ip_; }
  uint16_t port() const { return port_; }
  void set_port(uint16_t port) { port_ = port; }

  auto operator<=>(const SocketAddress&) const = default;
  bool operator==(const SocketAddress&) const = default;

 private:
  IpAddress ip_;
  uint16_t port_ = 0;
};

std::string to_string(const SocketAddress& addr);

}  // namespace tovrek
