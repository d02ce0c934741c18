#pragma once
// The host and port of a sip or sips URI, also the sent-by of a Via.
#include <cstdint>
#include <optional>
#include <string_view>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/uri_error.hpp"

namespace tovrek::core {

struct UriHost {
  enum class Kind : uint8_t { Name, Ipv4, Ipv6 };
  Kind kind = Kind::Name;
  std::string_view name;  // as written, a trailing dot included (Name)
  IpAddress address;      // Ipv4, Ipv6

  bool operator==(const UriHost&) const = default;
};

struct HostPort {
  UriHost host;
  std::optional<uint16_t> port;
  // Where the host lies in the text read (for a bracketed address, inside the brackets).
  size_t host_start = 0;
  size_t host_end = 0;
};

// Reads "host", "host:port", "[v6]" or "[v6]:port"; the host name borrows `text`.
Result<HostPort, UriError> parse_hostport(std::string_view text);

// Dotted decimal with no leading zeros (RFC 3986 IPv4address).
std::optional<IpAddress> parse_ipv4_text(std::string_view text);

}  // namespace tovrek::core
