#pragma once
// The RTCP side of an RtpStream: when the next report is due (RFC 3550 6.3
// with timer reconsideration), the regular compound report (SR or RR with one
// report block, SDES CNAME, optionally an XR VoIP Metrics block), the farewell
// BYE, the reading of what the far end sends (report blocks, round trip,
// sender reports, BYE, XR), and RTP/AVPF feedback (RFC 4585): Generic NACKs
// for gaps, early packets, the trr-int limit and reduced-size packets
// (RFC 5506). Received NACKs are only counted: nothing is retransmitted.
//
// It works on the stream it is handed, whose RTCP timing, receive statistics
// and addresses it reads and moves on, and keeps what the stream does not: the
// feedback state and the far end's last VoIP Metrics block. Received RTP goes
// through StreamRtcp::receive_rtp so that feedback sees every accepted packet.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-rtp/rtcp/error.hpp"
#include "tovrek-rtp/rtcp/feedback.hpp"
#include "tovrek-rtp/rtcp/parse.hpp"
#include "tovrek-rtp/rtcp/voip_metrics.hpp"
#include "tovrek-rtp/stream/rtp_stream.hpp"

namespace tovrek::rtp {

struct RtcpReceiveOutcome {
  enum class Kind : uint8_t { Accepted, Bye, WrongSource, Malformed, Srtp, NotKeyed, FeedbackOnly };
  Kind kind = Kind::Accepted;
  std::string reason;  // Bye: empty when none was given
  RtcpError rtcp;      // Malformed
  SrtpError srtp;      // Srtp

  static RtcpReceiveOutcome of(Kind kind) { return RtcpReceiveOutcome{kind, {}, {}, {}}; }
  bool operator==(const RtcpReceiveOutcome&) const = default;
};

std::string to_string(const RtcpReceiveOutcome& outcome);

struct RtcpPoll {
  size_t length = 0;  // 0: nothing to send this time
  Instant next_deadline;
};

// The RFC 3550 interval T with the given minimum (seconds), randomised by
// random + 0.5 when it is finite and divided by e - 3/2.
Duration rtcp_interval(const RtcpTiming& timing, double tmin_seconds, double random);

// RtcpTiming after a regular report of `size` octets left at now.
void rtcp_on_sent(RtcpTiming& timing, Instant now, size_t size, double random);

class StreamRtcp {
 public:
  StreamRtcp() = default;

  // Starts RTP/AVPF on the stream, or replaces the agreement of a running one.
  void set_feedback(RtpStream& stream, const Negotiated& negotiated, Instant now, double random);

  // RtpStream::receive_rtp, then feedback's record of an accepted packet.
  RtpReceiveOutcome receive_rtp(RtpStream& stream, std::span<uint8_t> packet, const SocketAddress& source,
                                Instant now, RtpHeader* header = nullptr);

  // None: due now. The interval in force is reconsidered with the random
  // number it was drawn with, so no new one is drawn here.
  std::optional<Instant> rtcp_deadline(RtpStream& stream, Instant now);
  Instant next_deadline(const RtpStream& stream) const;

  // Called when rtcp_deadline said due. ntp_now is the wall clock as 32.32 NTP.
  Result<RtcpPoll, RtcpWriteError> poll_rtcp(RtpStream& stream, std::span<uint8_t> out, Instant now,
                                             uint64_t ntp_now, std::optional<CodecImpairment> impairment,
                                             double random);

  Result<size_t, RtcpWriteError> write_bye(RtpStream& stream, std::span<uint8_t> out, Instant now,
                                           std::string_view reason, double random);

  // The bytes are decrypted in place.
  RtcpReceiveOutcome receive_rtcp(RtpStream& stream, std::span<uint8_t> datagram, const SocketAddress& source,
                                  Instant now, uint64_t ntp_now);

  // The block this end reports about the far end's source; none before its SSRC is locked.
  std::optional<VoipMetricsBlock> quality_metrics(const RtpStream& stream,
                                                  std::optional<CodecImpairment> impairment) const;

  const FeedbackState* feedback() const { return feedback_.get(); }
  FeedbackState* feedback() { return feedback_.get(); }
  const std::optional<VoipMetricsBlock>& remote_voip_metrics() const { return remote_voip_metrics_; }

 private:
  bool check_rtcp_source(RtpStream& stream, const SocketAddress& source) const;
  // What one packet of an accepted compound datagram tells.
  void take_packet(const RtcpPacketView& view, RtpStream& stream, Instant now, uint64_t ntp_now,
                   RtcpReceiveOutcome& result);
  static void update_average(RtcpTiming& timing, size_t length);

  std::unique_ptr<FeedbackState> feedback_;
  std::optional<VoipMetricsBlock> remote_voip_metrics_;
};

}  // namespace tovrek::rtp
