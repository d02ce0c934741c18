#pragma once
// A far end's RTCP as WebRTC stacks send it: every receiver report a packet of
// its own (one report block, no SDES), answering the last sender report it
// read. Its bytes are written here by hand, not by the library's writer.
#include <cstdint>
#include <optional>

#include "tovrek-base/bytes.hpp"

namespace tovrek::testing {

class RtcpPeer {
 public:
  explicit RtcpPeer(uint32_t ssrc) : ssrc_(ssrc) {}

  // Reads the clear datagram that arrived at ntp_now (32.32 NTP); an SR first
  // in it becomes the one the next report answers. Whether it was one.
  bool read(ByteSpan datagram, uint64_t ntp_now);

  // The lone RR about `source`, sent at ntp_now: 32 bytes, with LSR and DLSR
  // of the last SR read (0 and 0 before any).
  Bytes receiver_report(uint32_t source, uint64_t ntp_now) const;

 private:
  uint32_t ssrc_;
  std::optional<uint32_t> lsr_;
  uint64_t sr_arrived_ = 0;
};

}  // namespace tovrek::testing
