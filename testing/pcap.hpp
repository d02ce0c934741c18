#pragma once
// A classic pcap capture of UDP datagrams over IPv4, written the way a
// capture on the wire would hold them, for dissectors to read back.
#include <cstdint>
#include <string>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"

namespace tovrek::testing {

class PcapWriter {
 public:
  enum class Link : uint32_t { Ethernet = 1, RawIp = 101 };
  explicit PcapWriter(Link link = Link::Ethernet);

  // One datagram from `source` to `destination` (IPv4), captured at
  // `at_us` microseconds; the UDP checksum is left out (zero).
  PcapWriter& udp(const SocketAddress& source, const SocketAddress& destination, ByteSpan payload, uint64_t at_us);
  const Bytes& bytes() const { return out_; }
  // Writes the capture; false when the file cannot be written.
  bool write(const std::string& path) const;

 private:
  Link link_;
  Bytes out_;
};

}  // namespace tovrek::testing
