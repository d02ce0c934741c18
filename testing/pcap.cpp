/*
 * Builds a pcap capture in memory. The constructor writes the file header, each udp() call appends
 * one record with headers made up around the payload, and write() copies the accumulated bytes to
 * a file. The capture's own fields are little-endian, while the packet inside uses network byte
 * order, hence the two sets of helpers.
 */
#include "testing/pcap.hpp"

#include <fstream>
#include <stdexcept>

#include "tovrek-base/bytes.hpp"

namespace tovrek::testing {
namespace {

void le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void le16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void be16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// The header goes in once, here, so bytes() is a complete capture even before the first datagram.
// The link type written last must agree with the framing udp() chooses from link_.
PcapWriter::PcapWriter(Link link) : link_(link) {
  le32(out_, 0xA1B2C3D4);  // microsecond timestamps
  le16(out_, 2);
  le16(out_, 4);
  le32(out_, 0);
  le32(out_, 0);
  le32(out_, 65535);
  le32(out_, static_cast<uint32_t>(link));
}

PcapWriter& PcapWriter::udp(const SocketAddress& source, const SocketAddress& destination, ByteSpan payload,
                            uint64_t at_us) {
  // Both checks come before anything is appended, so a rejected datagram leaves the capture as it
  // was. The largest payload is 65535 - 28 = 65507 bytes, which keeps the 16-bit total length from
  // overflowing.
  if (!source.ip().is_v4() || !destination.ip().is_v4()) throw std::invalid_argument("the capture holds IPv4 only");
  if (payload.size() > 65535 - 28) throw std::invalid_argument("datagram too large for IPv4");
  Bytes ip;
  const auto total = static_cast<uint16_t>(20 + 8 + payload.size());
  ip.push_back(0x45);
  ip.push_back(0);
  be16(ip, total);
  be16(ip, 0);       // identification
  be16(ip, 0x4000);  // don't fragment
  ip.push_back(64);  // TTL
  ip.push_back(17);  // UDP
  be16(ip, 0);       // header checksum, below
  for (uint8_t o : source.ip().v4_octets()) ip.push_back(o);
  for (uint8_t o : destination.ip().v4_octets()) ip.push_back(o);
  // One's complement sum over the 20 header bytes, taken while the checksum field is still zero.
  // Carries are folded back in until 16 bits remain: 0x1234A becomes 0x234A + 1 = 0x234B, and its
  // complement 0xDCB4 is stored.
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = static_cast<uint8_t>(~sum >> 8);
  ip[11] = static_cast<uint8_t>(~sum);
  be16(ip, source.port());
  be16(ip, destination.port());
  // The UDP length counts its own 8-byte header: a payload of 100 bytes gives 108 here and 128 as
  // the IP total.
  be16(ip, static_cast<uint16_t>(8 + payload.size()));
  be16(ip, 0);
  ip.insert(ip.end(), payload.begin(), payload.end());

  Bytes frame;
  if (link_ == Link::Ethernet) {
    // Destination address, source address, then the EtherType of IPv4. A raw IP capture has no
    // such header, and its frame starts at the IP header.
    frame = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00};
  }
  frame.insert(frame.end(), ip.begin(), ip.end());
  // Seconds, then the microseconds left over: 2'500'000 is stored as 2 and 500'000.
  le32(out_, static_cast<uint32_t>(at_us / 1'000'000));
  le32(out_, static_cast<uint32_t>(at_us % 1'000'000));
  // The captured length and the original length are equal because no frame is cut short.
  le32(out_, static_cast<uint32_t>(frame.size()));
  le32(out_, static_cast<uint32_t>(frame.size()));
  out_.insert(out_.end(), frame.begin(), frame.end());
  return *this;
}

bool PcapWriter::write(const std::string& path) const {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(out_.data()), static_cast<std::streamsize>(out_.size()));
  return static_cast<bool>(f);
}

}  // namespace tovrek::testing
