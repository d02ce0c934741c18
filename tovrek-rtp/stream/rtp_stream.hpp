#pragma once
// One call's audio stream at the RTP level. It writes outgoing media and
// telephone-event packets into the caller's buffer and protects them; it takes
// received packets with their source and arrival time, checks where they come
// from, removes SRTP, validates header and sequence (RFC 3550 A.1), measures
// jitter (A.8) and stores them in its playout buffer. It holds what its RTCP
// side reports from. No socket, no clock: times are instants since the media
// session's base instant.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-rtp/playout/playout.hpp"
#include "tovrek-rtp/srtp/keys.hpp"
#include "tovrek-rtp/srtp/session.hpp"
#include "tovrek-rtp/stream/receive_statistics.hpp"
#include "tovrek-rtp/stream/rtcp_timing.hpp"
#include "tovrek-rtp/stream/types.hpp"
#include "tovrek-rtp/wire.hpp"

namespace tovrek::rtp {

// How the stream's packets are protected.
struct SrtpPlain {};
struct SrtpAwaitingKeys {
  SrtpParams params;  // agreed, unused until keys arrive
};
using SrtpSlot = std::variant<SrtpSession, SrtpPlain, SrtpAwaitingKeys>;

inline constexpr uint16_t kLatchBackPackets = 25;

struct SendState {
  uint32_t local_ssrc = 0;
  uint32_t clock_rate = 1;
  uint32_t timestamp = 0;     // of the next media packet
  uint32_t packets_sent = 0;  // wraps
  uint32_t octets_sent = 0;   // payload octets, wraps
  uint16_t sequence = 0;      // of the next packet, wraps
  bool marker_enabled = true;
  bool marker_pending = true;
  bool sent_since_report = false;
  uint8_t payload_type = 0;
};

class RtpStream {
 public:
  // `random` in [0, 1) randomises the first RTCP interval.
  static RtpStream new_plain(const RtpStreamConfig& config, double random);
  static RtpStream new_awaiting_keys(const RtpStreamConfig& config, SrtpParams agreed, double random);
  static RtpStream new_keyed(const RtpStreamConfig& config, SrtpSession session, double random);

  void reconfigure(const RtpStreamUpdate& update);
  void set_remote_address(const SocketAddress& address);

  Result<size_t, RtpWriteError> write_media_packet(ByteSpan payload, uint32_t samples, std::span<uint8_t> out);
  Result<size_t, RtpWriteError> write_event_packet(const EventPacket& event, uint8_t payload_type,
                                                   std::span<uint8_t> out);

  // The bytes are decrypted in place. With `header`, the packet's header
  // as read here, once it reads (its spans point into `packet`).
  RtpReceiveOutcome receive_rtp(std::span<uint8_t> packet, const SocketAddress& source, Instant now,
                                RtpHeader* header = nullptr);

  PlayoutFrame playout_pop(bool paused) { return playout_.pop(paused); }
  std::optional<PlayoutPacket> playout_peek() const { return playout_.peek(); }
  Quality playout_statistics() const { return playout_.statistics(); }
  // How long a frame of the buffer lasts, in timestamp units: one packet of
  // the far end's, as the buffer learnt it from the stream.
  uint32_t playout_frame_duration() const { return playout_.frame_duration(); }
  uint32_t playout_clock_rate() const { return playout_.clock_rate(); }

  // Forgets the far end's source.
  void reset_receive();

  void rekey_local(SrtpParams params, SrtpMasterKey master, bool keep);
  void rekey_remote(SrtpParams params, SrtpMasterKey master, bool keep);
  // True when the stream awaited keys; otherwise the session is dropped (its keys wiped).
  bool install_srtp(SrtpSession session);

  // What the capture path records each time it takes a frame; sender reports extrapolate from it.
  void set_timestamp_anchor(Instant at, uint32_t timestamp) { timestamp_anchor_ = std::pair{at, timestamp}; }
  void set_marker_pending() { send_.marker_pending = true; }

  // State read by the stream's RTCP side and the media session.
  const SrtpSlot& srtp() const { return srtp_; }
  SrtpSlot& srtp() { return srtp_; }
  const ReceiveStatistics& receive_statistics() const { return stats_; }
  ReceiveStatistics& receive_statistics() { return stats_; }
  const SourceState& source() const { return source_; }
  SourceState& source() { return source_; }
  const SendState& send_state() const { return send_; }
  SendState& send_state() { return send_; }
  const RtcpTiming& rtcp() const { return rtcp_; }
  RtcpTiming& rtcp() { return rtcp_; }
  const Playout& playout() const { return playout_; }
  Playout& playout() { return playout_; }

  const SocketAddress& remote() const { return remote_; }
  const std::optional<SocketAddress>& remote_rtp() const { return remote_rtp_; }
  const std::optional<SocketAddress>& remote_rtcp() const { return remote_rtcp_; }
  void set_remote_rtcp(std::optional<SocketAddress> address) { remote_rtcp_ = address; }
  const std::optional<SocketAddress>& previous_remote() const { return previous_remote_; }
  uint16_t previous_count() const { return previous_count_; }
  const PayloadTypeSet& payload_types() const { return payload_types_; }
  const std::string& cname() const { return cname_; }
  const std::optional<std::pair<Instant, uint32_t>>& timestamp_anchor() const { return timestamp_anchor_; }

  bool ssrc_from_previous() const { return ssrc_from_previous_; }
  bool counted_member() const { return counted_member_; }
  bool counted_sender() const { return counted_sender_; }
  void set_counted_member(bool v) { counted_member_ = v; }
  void set_counted_sender(bool v) { counted_sender_ = v; }
  bool bye_received() const { return bye_received_; }
  void set_bye_received(bool v) { bye_received_ = v; }
  bool xr_enabled() const { return xr_enabled_; }

  const std::optional<Duration>& round_trip() const { return round_trip_; }
  void set_round_trip(std::optional<Duration> rtt) { round_trip_ = rtt; }
  const std::optional<RemoteReport>& remote_report() const { return remote_report_; }
  void set_remote_report(std::optional<RemoteReport> report) { remote_report_ = report; }

  // Protection overhead of an outgoing RTP packet (0 in the clear).
  size_t rtp_overhead() const;

 private:
  RtpStream(const RtpStreamConfig& config, SrtpSlot srtp, double random);

  // Latching, SSRC lock and switch; none when the packet may go on.
  std::optional<RtpReceiveOutcome> check_source(const RtpHeader& header, const SocketAddress& source);
  // RFC 3550 A.1; none when the packet may go on.
  std::optional<RtpReceiveOutcome> check_sequence(uint16_t s);
  void update_jitter(uint32_t timestamp, Instant now);
  void adopt_ssrc(uint32_t ssrc);
  void change_remote(const SocketAddress& address);
  // The bookkeeping of a packet that was written and protected.
  void count_sent(size_t payload_octets);
  Result<size_t, RtpWriteError> finish_write(std::span<uint8_t> out, size_t length);

  // What every packet sent or received reads or writes comes first, together,
  // ahead of the large protection state and what only RTCP and signalling touch.
  SendState send_;
  SocketAddress remote_;
  std::optional<SocketAddress> remote_rtp_;
  PayloadTypeSet payload_types_;
  SourceState source_;
  ReceiveStatistics stats_;
  std::optional<SocketAddress> previous_remote_;
  uint16_t previous_count_ = 0;
  bool ssrc_from_previous_ = false;
  bool counted_member_ = false;
  bool counted_sender_ = false;
  bool bye_received_ = false;
  bool xr_enabled_ = false;
  Playout playout_;
  std::optional<SocketAddress> remote_rtcp_;
  // The variant's index, at its far end, shares a line with the RTCP timing
  // every frame reads.
  SrtpSlot srtp_;
  RtcpTiming rtcp_;
  std::optional<Duration> round_trip_;
  std::optional<RemoteReport> remote_report_;
  std::string cname_;
  std::optional<std::pair<Instant, uint32_t>> timestamp_anchor_;
};

}  // namespace tovrek::rtp
