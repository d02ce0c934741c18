#include "tovrek-rtp/stream/rtp_stream.hpp"
#include "tovrek-rtp/saturating.hpp"

#include <algorithm>
#include <array>

#include "tovrek-rtp/srtp/transform.hpp"

namespace tovrek::rtp {
namespace {

using RK = RtpReceiveOutcome::Kind;

RtpWriteError buffer_too_small(size_t needed, size_t given) {
  return RtpWriteError{RtpWriteError::Kind::BufferTooSmall, needed, given, {}};
}

}  // namespace

RtpStream::RtpStream(const RtpStreamConfig& config, SrtpSlot srtp, double random)
    : remote_(config.remote),
      payload_types_(config.payload_types),
      xr_enabled_(config.xr_enabled),
      playout_(config.clock_rate, config.playout),
      srtp_(std::move(srtp)),
      rtcp_(RtcpTiming::initial_state(config.rtcp_bandwidth,
                                      static_cast<double>(empty_report_length(config.cname)), random)),
      cname_(config.cname) {
  send_.local_ssrc = config.local_ssrc;
  send_.clock_rate = config.clock_rate;
  send_.timestamp = config.initial_timestamp;
  send_.sequence = config.initial_sequence;
  send_.marker_enabled = config.marker_enabled;
  send_.marker_pending = true;
  send_.payload_type = config.payload_type;
}

RtpStream RtpStream::new_plain(const RtpStreamConfig& config, double random) {
  return RtpStream(config, SrtpPlain{}, random);
}

RtpStream RtpStream::new_awaiting_keys(const RtpStreamConfig& config, SrtpParams agreed, double random) {
  return RtpStream(config, SrtpAwaitingKeys{std::move(agreed)}, random);
}

RtpStream RtpStream::new_keyed(const RtpStreamConfig& config, SrtpSession session, double random) {
  return RtpStream(config, std::move(session), random);
}

size_t RtpStream::rtp_overhead() const {
  if (auto* session = std::get_if<SrtpSession>(&srtp_)) return srtp_overhead(session->send().params());
  return 0;
}

void RtpStream::count_sent(size_t payload_octets) {
  if (send_.packets_sent == 0) {
    rtcp_.we_sent = true;
    rtcp_.senders = sat_add32(rtcp_.senders, 1);
  }
  send_.packets_sent += 1;
  uint32_t octets = static_cast<uint32_t>(std::min<size_t>(payload_octets, UINT32_MAX));
  send_.octets_sent += octets;
  send_.sent_since_report = true;
}

Result<size_t, RtpWriteError> RtpStream::finish_write(std::span<uint8_t> out, size_t length) {
  if (auto* session = std::get_if<SrtpSession>(&srtp_)) {
    auto protected_length = session->protect_rtp(out, length);
    if (!protected_length) return tl::unexpected(RtpWriteError{RtpWriteError::Kind::Srtp, 0, 0, protected_length.error()});
    return *protected_length;
  }
  return length;
}

Result<size_t, RtpWriteError> RtpStream::write_media_packet(ByteSpan payload, uint32_t samples,
                                                            std::span<uint8_t> out) {
  if (std::holds_alternative<SrtpAwaitingKeys>(srtp_))
    return tl::unexpected(RtpWriteError{RtpWriteError::Kind::NotKeyed, 0, 0, {}});
  // The keys' lines come in while the packet is written.
  if (auto* session = std::get_if<SrtpSession>(&srtp_)) session->send().prefetch_rtp();
  size_t overhead = rtp_overhead();
  size_t needed = kRtpFixedHeader + payload.size() + overhead;
  if (out.size() < needed || out.size() < overhead) return tl::unexpected(buffer_too_small(needed, out.size()));

  RtpPacket packet;
  packet.payload = payload;
  packet.payload_type = send_.payload_type;
  packet.marker = send_.marker_enabled && send_.marker_pending;
  packet.sequence = send_.sequence;
  packet.timestamp = send_.timestamp;
  packet.ssrc = send_.local_ssrc;
  auto written = write_rtp_packet(packet, out.first(out.size() - overhead));
  if (!written) return tl::unexpected(written.error());
  auto length = finish_write(out, *written);
  if (!length) return length;

  send_.marker_pending = false;
  send_.sequence = static_cast<uint16_t>(send_.sequence + 1);
  send_.timestamp += samples;
  count_sent(payload.size());
  return length;
}

Result<size_t, RtpWriteError> RtpStream::write_event_packet(const EventPacket& event, uint8_t payload_type,
                                                            std::span<uint8_t> out) {
  if (std::holds_alternative<SrtpAwaitingKeys>(srtp_))
    return tl::unexpected(RtpWriteError{RtpWriteError::Kind::NotKeyed, 0, 0, {}});
  if (event.volume > 63) return tl::unexpected(RtpWriteError{RtpWriteError::Kind::Volume, event.volume, 0, {}});
  size_t overhead = rtp_overhead();
  size_t needed = kRtpFixedHeader + 4 + overhead;
  if (out.size() < needed) return tl::unexpected(buffer_too_small(needed, out.size()));

  std::array<uint8_t, 4> body{event.event, static_cast<uint8_t>((event.end ? 0x80 : 0) | event.volume),
                              static_cast<uint8_t>(event.duration >> 8), static_cast<uint8_t>(event.duration)};
  RtpPacket packet;
  packet.payload = ByteSpan(body.data(), body.size());
  packet.payload_type = payload_type;
  packet.marker = event.marker;
  packet.sequence = send_.sequence;
  packet.timestamp = event.timestamp;
  packet.ssrc = send_.local_ssrc;
  auto written = write_rtp_packet(packet, out.first(out.size() - overhead));
  if (!written) return tl::unexpected(written.error());
  auto length = finish_write(out, *written);
  if (!length) return length;

  send_.sequence = static_cast<uint16_t>(send_.sequence + 1);
  uint32_t event_end = event.timestamp + event.duration;
  if (static_cast<int32_t>(event_end - send_.timestamp) > 0) send_.timestamp = event_end;
  send_.marker_pending = true;
  count_sent(body.size());
  return length;
}

RtpReceiveOutcome RtpStream::receive_rtp(std::span<uint8_t> packet, const SocketAddress& source, Instant now,
                                         RtpHeader* read) {
  if (remote_rtp_ && source != *remote_rtp_) return RtpReceiveOutcome::of(RK::WrongSource);

  if (packet.size() >= 4) playout_.prefetch_insert(load_be16(packet.data() + 2));
  // The source, sequence and jitter state the checks after decryption read.
  __builtin_prefetch(&source_, 1);
  __builtin_prefetch(&stats_, 1);
  __builtin_prefetch(&counted_member_, 1);
  size_t length = packet.size();
  if (std::holds_alternative<SrtpAwaitingKeys>(srtp_)) return RtpReceiveOutcome::of(RK::NotKeyed);
  if (auto* session = std::get_if<SrtpSession>(&srtp_)) {
    auto clear = session->unprotect_rtp(packet);
    if (!clear) {
      RtpReceiveOutcome outcome = RtpReceiveOutcome::of(RK::Srtp);
      outcome.srtp = clear.error();
      return outcome;
    }
    length = *clear;
  }

  auto header = parse_rtp_header(ByteSpan(packet.data(), length));
  if (!header) {
    RtpReceiveOutcome outcome = RtpReceiveOutcome::of(RK::Malformed);
    outcome.header = header.error();
    return outcome;
  }
  if (read) *read = *header;
  if (!payload_types_.contains(header->payload_type)) {
    RtpReceiveOutcome outcome = RtpReceiveOutcome::of(RK::PayloadType);
    outcome.value = header->payload_type;
    return outcome;
  }

  if (auto refused = check_source(*header, source)) return *refused;
  if (auto refused = check_sequence(header->sequence)) return *refused;

  if (!counted_member_) {
    rtcp_.members = sat_add32(rtcp_.members, 1);
    counted_member_ = true;
  }
  if (!counted_sender_) {
    rtcp_.senders = sat_add32(rtcp_.senders, 1);
    counted_sender_ = true;
  }

  update_jitter(header->timestamp, now);

  InsertOutcome inserted = playout_.insert(*header, now.since_origin());
  if (inserted.kind == InsertOutcome::Kind::Duplicate) return RtpReceiveOutcome::of(RK::Duplicate);
  if (inserted.kind == InsertOutcome::Kind::Late) return RtpReceiveOutcome::of(RK::Late);
  return RtpReceiveOutcome::of(RK::Accepted);
}

std::optional<RtpReceiveOutcome> RtpStream::check_source(const RtpHeader& header, const SocketAddress& source) {
  bool unlatched_from_previous = false;
  if (!remote_rtp_) {
    if (previous_remote_ && source == *previous_remote_ && previous_count_ < UINT16_MAX &&
        ++previous_count_ < kLatchBackPackets) {
      unlatched_from_previous = true;
    } else {
      // A source learnt at the old address does not survive latching elsewhere.
      if (ssrc_from_previous_ && source_.ssrc && *source_.ssrc != header.ssrc) reset_receive();
      ssrc_from_previous_ = false;
      remote_rtp_ = source;
      previous_remote_.reset();
    }
  }

  if (!source_.ssrc) {
    source_.ssrc = header.ssrc;
    ssrc_from_previous_ = unlatched_from_previous;
    return std::nullopt;
  }
  if (header.ssrc == *source_.ssrc) {
    source_.candidate.reset();
    return std::nullopt;
  }
  RtpReceiveOutcome foreign = RtpReceiveOutcome::of(RK::ForeignSsrc);
  foreign.value = header.ssrc;
  if (!remote_rtp_ || source != *remote_rtp_) return foreign;
  auto& candidate = source_.candidate;
  if (candidate && candidate->ssrc == header.ssrc && candidate->next_sequence == header.sequence) {
    candidate->next_sequence = static_cast<uint16_t>(header.sequence + 1);
    if (candidate->count >= 2) {
      adopt_ssrc(header.ssrc);
      return std::nullopt;
    }
    candidate->count += 1;
    return foreign;
  }
  candidate = SsrcCandidate{header.ssrc, static_cast<uint16_t>(header.sequence + 1), 1};
  return foreign;
}

std::optional<RtpReceiveOutcome> RtpStream::check_sequence(uint16_t s) {
  SourceState& src = source_;
  if (!src.seq_initialised) {
    src.base_seq = src.max_seq = s;
    src.bad_seq.reset();
    src.cycles = 0;
    src.received = 0;
    src.probation = kMinSequential - 1;
    src.seq_initialised = true;
    return RtpReceiveOutcome::of(RK::Probation);
  }
  if (src.probation > 0) {
    if (s == static_cast<uint16_t>(src.max_seq + 1)) {
      src.probation -= 1;
      src.max_seq = s;
      if (src.probation == 0) {
        src.base_seq = s;
        src.bad_seq.reset();
        src.cycles = 0;
        src.received = 1;
        return std::nullopt;
      }
    } else {
      src.probation = kMinSequential - 1;
      src.max_seq = s;
    }
    return RtpReceiveOutcome::of(RK::Probation);
  }
  uint16_t delta = static_cast<uint16_t>(s - src.max_seq);
  if (delta < kMaxDropout) {
    if (s < src.max_seq && src.cycles < UINT32_MAX) src.cycles += 1;
    src.max_seq = s;
    src.received += 1;
  } else if (delta >= 65536 - kMaxMisorder + 1) {
    src.received += 1;  // a duplicate or reordered packet
  } else if (src.bad_seq && *src.bad_seq == s) {
    // Two packets in sequence after the jump: the far end restarted its numbering.
    src.base_seq = src.max_seq = s;
    src.bad_seq.reset();
    src.cycles = 0;
    src.received = 1;
    playout_.restart();
    stats_.last_sr.reset();
    stats_.expected_prior = 0;
    stats_.received_prior = 0;
  } else {
    src.bad_seq = static_cast<uint16_t>(s + 1);
    return RtpReceiveOutcome::of(RK::SequenceJump);
  }
  return std::nullopt;
}

void RtpStream::update_jitter(uint32_t timestamp, Instant now) {
  uint32_t transit = arrival_units(now.since_origin(), send_.clock_rate) - timestamp;
  if (stats_.has_transit) {
    int64_t d = static_cast<int32_t>(transit - stats_.last_transit);
    if (d < 0) d = -d;
    uint32_t grown = sat_add32(stats_.jitter, static_cast<uint32_t>(d));
    uint32_t decay = sat_add32(stats_.jitter, 8) >> 4;
    stats_.jitter = grown > decay ? grown - decay : 0;
  }
  stats_.has_transit = true;
  stats_.last_transit = transit;
}

void RtpStream::reset_receive() {
  SourceState fresh;
  source_ = fresh;
  playout_.restart();
  stats_ = ReceiveStatistics{};
  if (bye_received_) {
    counted_member_ = false;
    counted_sender_ = false;
    bye_received_ = false;
  }
}

void RtpStream::adopt_ssrc(uint32_t ssrc) {
  reset_receive();
  source_.ssrc = ssrc;
}

void RtpStream::change_remote(const SocketAddress& address) {
  SocketAddress before = remote_rtp_ ? *remote_rtp_ : remote_;
  if (before == address) {
    previous_remote_.reset();
  } else {
    previous_remote_ = before;
    previous_count_ = 0;
  }
  remote_ = address;
  remote_rtp_.reset();
  remote_rtcp_.reset();
}

void RtpStream::set_remote_address(const SocketAddress& address) { change_remote(address); }

void RtpStream::reconfigure(const RtpStreamUpdate& update) {
  send_.payload_type = update.payload_type;
  send_.clock_rate = update.clock_rate;
  send_.marker_enabled = update.marker_enabled;
  payload_types_ = update.payload_types;
  timestamp_anchor_.reset();
  send_.marker_pending = true;
  playout_.reconfigure(update.clock_rate, update.playout);
  if (update.remote == remote_) return;
  change_remote(update.remote);
  reset_receive();
}

void RtpStream::rekey_local(SrtpParams params, SrtpMasterKey master, bool keep) {
  if (auto* session = std::get_if<SrtpSession>(&srtp_)) session->send().rekey(std::move(params), std::move(master), keep);
  // Otherwise the key goes out of scope here and wipes itself.
}

void RtpStream::rekey_remote(SrtpParams params, SrtpMasterKey master, bool keep) {
  if (auto* session = std::get_if<SrtpSession>(&srtp_))
    session->rekey_receive(std::move(params), std::move(master), keep);
}

bool RtpStream::install_srtp(SrtpSession session) {
  if (!std::holds_alternative<SrtpAwaitingKeys>(srtp_)) return false;  // the offered session wipes itself
  srtp_.emplace<SrtpSession>(std::move(session));
  return true;
}

}  // namespace tovrek::rtp
