#include "testing/rtcp_peer.hpp"

namespace tovrek::testing {

bool RtcpPeer::read(ByteSpan datagram, uint64_t ntp_now) {
  // V=2 and type 200, with room for the sender info.
  if (datagram.size() < 28 || (datagram[0] >> 6) != 2 || datagram[1] != 200) return false;
  lsr_ = static_cast<uint32_t>(load_be64(datagram.data() + 8) >> 16);
  sr_arrived_ = ntp_now;
  return true;
}

Bytes RtcpPeer::receiver_report(uint32_t source, uint64_t ntp_now) const {
  const uint32_t lsr = lsr_.value_or(0);
  const uint32_t dlsr = lsr_ ? static_cast<uint32_t>((ntp_now - sr_arrived_) >> 16) : 0;
  Bytes out(32, 0);
  out[0] = 0x81;  // V=2, one block
  out[1] = 201;
  store_be16(out.data() + 2, 7);
  store_be32(out.data() + 4, ssrc_);
  store_be32(out.data() + 8, source);
  // Fraction lost, cumulative lost, highest sequence and jitter stay 0.
  store_be32(out.data() + 24, lsr);
  store_be32(out.data() + 28, dlsr);
  return out;
}

}  // namespace tovrek::testing
