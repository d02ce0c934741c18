// Received datagrams into an RTP stream and its playout buffer: each record of
// the input is a control byte (source address, pops, pause), a 16-bit arrival
// step in 1/8 ms and a 16-bit length, then the datagram. Nothing may crash,
// and the buffer's counts must stay within its capacity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tovrek-rtp/stream/rtp_stream.hpp"

using namespace tovrek;
using namespace tovrek::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SocketAddress sources[2] = {*SocketAddress::parse("192.0.2.1:4000"),
                                           *SocketAddress::parse("198.51.100.2:5000")};
  RtpStreamConfig c;
  c.remote = sources[0];
  c.payload_types = PayloadTypeSet(~uint64_t{0}, ~uint64_t{0});
  c.cname = "fuzz";
  c.clock_rate = 8000;
  c.playout = PlayoutConfig{160, static_cast<uint16_t>(size > 0 ? data[0] * 3 : 100), 1, 2, 25};
  RtpStream stream = RtpStream::new_plain(c, 0.5);
  uint64_t now_units = 0;
  size_t at = size > 0 ? 1 : 0;
  std::vector<uint8_t> packet;
  while (at + 5 <= size) {
    uint8_t control = data[at];
    now_units += load_be16(data + at + 1);
    size_t len = load_be16(data + at + 3);
    at += 5;
    len = std::min(len, size - at);
    packet.assign(data + at, data + at + len);
    at += len;
    if (control & 0x80) stream.set_remote_address(sources[(control >> 5) & 1]);
    if (control & 0x10) stream.reset_receive();
    Instant now = Instant::from_parts(0, 0) + Duration::from_micros(now_units * 125);
    (void)stream.receive_rtp(packet, sources[control & 1], now);
    for (int i = 0; i < ((control >> 1) & 7); ++i) {
      auto frame = stream.playout_pop((control & 0x40) != 0);
      if (frame.kind == PlayoutFrame::Kind::Packet && frame.packet.payload.size() > len + 65536) std::abort();
    }
    (void)stream.playout_peek();
    const Playout& p = stream.playout();
    if (p.occupied() > p.capacity() || p.target() > p.max_depth() || p.target() < p.min_depth()) std::abort();
    (void)stream.playout_statistics();
  }
  return 0;
}
