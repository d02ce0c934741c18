#pragma once
// What an RTP stream is built from and what its packet operations answer.
#include <cstdint>
#include <string>

#include "tovrek-base/net.hpp"
#include "tovrek-rtp/playout/types.hpp"
#include "tovrek-rtp/srtp/error.hpp"
#include "tovrek-rtp/wire.hpp"

namespace tovrek::rtp {

// A set of the 128 payload type values.
class PayloadTypeSet {
 public:
  constexpr PayloadTypeSet() = default;
  constexpr PayloadTypeSet(uint64_t low, uint64_t high) : low_(low), high_(high) {}
  static constexpr PayloadTypeSet of(std::initializer_list<uint8_t> types) {
    PayloadTypeSet set;
    for (uint8_t t : types) set.insert(t);
    return set;
  }
  constexpr void insert(uint8_t pt) {
    if (pt < 64)
      low_ |= uint64_t{1} << pt;
    else if (pt < 128)
      high_ |= uint64_t{1} << (pt - 64);
  }
  constexpr bool contains(uint8_t pt) const {
    if (pt < 64) return (low_ >> pt) & 1;
    if (pt < 128) return (high_ >> (pt - 64)) & 1;
    return false;
  }
  constexpr uint64_t low() const { return low_; }
  constexpr uint64_t high() const { return high_; }
  constexpr bool operator==(const PayloadTypeSet&) const = default;

 private:
  uint64_t low_ = 0;   // types 0..63
  uint64_t high_ = 0;  // types 64..127
};

struct RtpStreamConfig {
  SocketAddress remote;
  PayloadTypeSet payload_types;
  std::string cname;
  double rtcp_bandwidth = 0.0;  // octets per second; negative counts as 0
  uint32_t local_ssrc = 0;
  uint32_t clock_rate = 8000;
  uint32_t initial_timestamp = 0;
  uint16_t initial_sequence = 0;
  PlayoutConfig playout;
  bool marker_enabled = true;
  bool xr_enabled = false;
  uint8_t payload_type = 0;
};

struct RtpStreamUpdate {
  SocketAddress remote;
  PayloadTypeSet payload_types;
  uint32_t clock_rate = 8000;
  PlayoutConfig playout;
  bool marker_enabled = true;
  uint8_t payload_type = 0;
};

// One RFC 4733 telephone-event packet to send.
struct EventPacket {
  uint32_t timestamp = 0;  // the event's start
  uint16_t duration = 0;   // timestamp units
  uint8_t event = 0;
  uint8_t volume = 0;  // 0..63
  bool end = false;
  bool marker = false;
};

struct RtpReceiveOutcome {
  enum class Kind : uint8_t {
    Accepted,
    Malformed,    // header: see `header`
    PayloadType,  // a type the stream does not accept: `value`
    WrongSource,
    ForeignSsrc,  // `value`
    Probation,
    SequenceJump,
    Duplicate,
    Late,
    Srtp,  // `srtp`
    NotKeyed,
  };
  Kind kind = Kind::Accepted;
  uint32_t value = 0;
  RtpHeaderError header;
  SrtpError srtp;

  static RtpReceiveOutcome of(Kind kind) { return RtpReceiveOutcome{kind, 0, {}, {}}; }
  bool operator==(const RtpReceiveOutcome&) const = default;
};

}  // namespace tovrek::rtp
