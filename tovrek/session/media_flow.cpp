/*
 * Moves one session's datagrams in and out. ICE, when the session runs it, takes its own traffic
 * or narrows a datagram to the media inside; the rest is sorted into DTLS, RTCP and RTP. Both
 * directions meet in the session's state: ICE events set the destination that later sends read, a
 * DTLS record sets the peer that replies go to, and loss reports steer the Opus encoder. On the
 * way out a poll function fills a packet buffer and send_packet picks its path.
 */
#include "tovrek/session/media_flow.hpp"

#include <algorithm>

#include "tovrek-nat/stun/message.hpp"
#include "tovrek-rtp/srtp/transform.hpp"
#include "tovrek-rtp/wire.hpp"
#include "tovrek/session/capture_pipeline.hpp"
#include "tovrek/session/dtls_flow.hpp"
#include "tovrek/session/lite_checks.hpp"
#include "tovrek/session/media_session.hpp"
#include "tovrek/session/packet_scratch.hpp"

namespace tovrek::session {
namespace {

using RK = rtp::RtpReceiveOutcome::Kind;
using OK = ReceiveOutcome::Kind;

constexpr uint8_t kDtlsHandshake = 22;
constexpr double kG711PacketLossRobustness = 25.1;

ReceiveOutcome wrong_source() { return ReceiveOutcome::refusal(rtp::RtpReceiveOutcome::of(RK::WrongSource)); }

// The stream's media clock counts from the session's creation.
Instant stream_time(const MediaSession& s, Instant now) { return Instant{} + (now - s.timers.started_at); }

SocketAddress effective_remote(const MediaSession& s) {
  return s.route.destination.value_or(s.negotiated.remote_address);
}

bool runs_ice(const MediaSession& s) { return !std::holds_alternative<SessionIce::None>(s.ice.value); }

// The lite responder's nominated pair of the call's one component.
std::optional<nat::LiteNomination> lite_pair(const SessionIce::Lite& lite) {
  if (!lite.responder) return std::nullopt;
  return lite.responder->component(1);
}

void queue_event(MediaSession& s, MediaEvent event) { s.events.push(std::move(event)); }

// RTCP's destination: an address of its own, where RTP goes, or nowhere.
std::optional<SocketAddress> rtcp_destination(const MediaSession& s) {
  if (const auto* own = std::get_if<core::sdp::RtcpPlan::Separate>(&s.negotiated.rtcp.value)) return own->remote;
  if (std::holds_alternative<core::sdp::RtcpPlan::Muxed>(s.negotiated.rtcp.value)) return effective_remote(s);
  return std::nullopt;
}

std::span<uint8_t> packet_buffer(MediaSession& s, PacketKind kind) {
  switch (kind) {
    case PacketKind::Rtp: return packet_scratch().rtp;
    case PacketKind::Rtcp: return packet_scratch().rtcp;
    // This span is exactly as long as the datagram last moved into the buffer, so it must be
    // filled before send_packet checks a length against it.
    case PacketKind::Dtls: return s.buffers.dtls_datagram;
  }
  return {};
}

// A received telephone event ends: the report, with its duration in time.
MediaEvent::DigitReceived digit_report(const MediaSession& s, const rtp::ReceivedEvent& event) {
  const uint64_t rate = std::max<uint32_t>(s.negotiated.codec.clock_rate, 1);
  // 1600 units at 8000 Hz give 1600 * 1,000,000 / 8000 = 200,000 microseconds, a fifth of a
  // second. The product needs 64 bits: 32 would overflow from 4295 units on.
  const Duration held = Duration::from_micros(uint64_t{event.duration} * 1'000'000 / rate);
  return MediaEvent::DigitReceived{dtmf_event_digit(event.event), event.event, held, DigitSource::Rtp};
}

// The telephone-event step of the RTP path, on the header the stream read; a
// late packet's digit ends without the playout delay.
void take_rtp_digit(MediaSession& s, const rtp::RtpHeader& header, bool late) {
  if (!s.detectors.dtmf_receiver) return;
  auto taken = s.detectors.dtmf_receiver->on_packet(header.payload, header.timestamp, header.payload_type);
  if (!taken || taken->kind != rtp::EventOutcome::Kind::Completed) return;
  MediaEvent::DigitReceived report = digit_report(s, taken->completed);
  if (!report.digit) return;
  // A packet in time belongs to audio still waiting in the playout buffer, so the suppression is
  // told how long that wait is; a late one's moment has already passed.
  const Duration playout_delay = late ? Duration{} : s.rtp.playout_statistics().delay;
  note_rtp_digit(s.signals.suppression, *report.digit, *report.held, playout_delay);
  queue_event(s, MediaEvent{std::move(report)});
}

ReceiveOutcome dispatch_rtp(MediaSession& s, std::span<uint8_t> datagram, const SocketAddress& source, Instant now) {
  // The stream reads the header once; an accepted or late packet passed it.
  rtp::RtpHeader header;
  const rtp::RtpReceiveOutcome got = s.rtcp.receive_rtp(s.rtp, datagram, source, stream_time(s, now), &header);
  switch (got.kind) {
    case RK::Accepted: {
      if (s.timers.stalled) {
        s.timers.stalled = false;
        // The gap is measured before last_received_at is overwritten below; the other way round it
        // would come out as zero.
        queue_event(s, MediaEvent{MediaEvent::Resumed{now - s.timers.last_received_at}});
      }
      s.timers.last_received_at = now;
      if (s.taps.recording_copy) recording_copy_forward(*s.taps.recording_copy, 1, header);
      take_rtp_digit(s, header, false);
      return ReceiveOutcome::of(OK::Rtp);
    }
    case RK::Late:
      // Too late to play, not too late to end a digit.
      take_rtp_digit(s, header, true);
      // A late packet leaves last_received_at and the stalled flag alone, so a stream of nothing
      // but late packets does not count as resumed.
      return ReceiveOutcome::refusal(got);
    case RK::NotKeyed: return ReceiveOutcome::of(OK::NotKeyed);
    default: return ReceiveOutcome::refusal(got);
  }
}

// Runs after each accepted RTCP packet but acts only when the count of report blocks differs from
// the one last used. Applying one report twice would smooth it twice: from 20 with a report of 10
// the figure becomes 15, and a repeat would pull it on to 12.
void take_loss_report(MediaSession& s) {
  const auto& report = s.rtp.remote_report();
  if (!report || (s.sending.loss_report && s.sending.loss_report->marker == report->blocks)) return;
  const std::optional<uint32_t> previous =
      s.sending.loss_report ? std::optional<uint32_t>(s.sending.loss_report->percent) : std::nullopt;
  const uint32_t percent = smoothed_loss_percent(previous, report->fraction_lost);
  s.sending.loss_report = LossReport{percent, report->blocks};
  s.sending.opus_loss_percent = percent;
  if (auto* opus = std::get_if<OpusCodecState>(&s.codec.state()))
    if (opus->codec) (void)opus->codec->encoder.set_packet_loss_perc(percent);
}

ReceiveOutcome dispatch_rtcp(MediaSession& s, std::span<uint8_t> datagram, const SocketAddress& source, Instant now) {
  using CK = rtp::RtcpReceiveOutcome::Kind;
  const rtp::RtcpReceiveOutcome got =
      s.rtcp.receive_rtcp(s.rtp, datagram, source, stream_time(s, now), ntp_at(s, now));
  switch (got.kind) {
    case CK::Accepted:
    case CK::FeedbackOnly:
      // Feedback without a report counts as a sign of life like a full one, while a BYE or a
      // refused packet leaves this time unchanged.
      s.timers.last_rtcp_at = now;
      take_loss_report(s);
      return ReceiveOutcome::of(OK::Rtcp);
    case CK::Bye: return ReceiveOutcome::of(OK::RtcpBye);
    case CK::NotKeyed: return ReceiveOutcome::of(OK::NotKeyed);
    default: return ReceiveOutcome{OK::RtcpRefused, {}, got};
  }
}

// Whether ICE has heard the far end, authenticated, at this address: one
// of its candidates (learnt ones too) or a source the lite end answered.
bool ice_knows_source(const MediaSession& s, const SocketAddress& source, ByteSpan datagram) {
  if (const auto* full = std::get_if<SessionIce::Full>(&s.ice.value)) {
    const SocketAddress local = s.route.local_address.value_or(s.negotiated.local_address);
    return full->agent->owns_datagram(local, source, datagram) == nat::DatagramOwner::Agent;
  }
  if (const auto* lite = std::get_if<SessionIce::Lite>(&s.ice.value))
    return std::find(lite->checked_sources.begin(), lite->checked_sources.end(), source) !=
           lite->checked_sources.end();
  return false;
}

// A record that begins with a ClientHello, in the clear.
bool is_client_hello(ByteSpan d) {
  // The length is tested first so that the indexes stay in range. Bytes 3 and 4 hold the record's
  // epoch, zero before encryption starts, and byte 13, just past the 13-byte record header, holds
  // the message type, 1 for ClientHello.
  return d.size() >= 14 && d[0] == kDtlsHandshake && d[3] == 0 && d[4] == 0 && d[13] == 1;
}

// A ClientHello that opens a handshake: epoch 0, message sequence 0.
bool starts_handshake(ByteSpan d) { return is_client_hello(d) && d.size() >= 19 && d[17] == 0 && d[18] == 0; }

// Admits a record by its source, then feeds it to the flow in charge. The first admitted handshake
// record fixes dtls_peer, and later records from elsewhere are refused unless ICE moves the peer
// or an unkeyed client hears from the address it sends to.
ReceiveOutcome dispatch_dtls(MediaSession& s, std::span<uint8_t> datagram, const SocketAddress& source,
                             Instant now) {
  if (!s.keying.dtls) return wrong_source();
  // A passive end without ICE picks its peer among the far end's sources.
  if (dtls_sources_apply(s)) {
    if (!dtls_sources_receive(s, datagram, source, effective_remote(s), now)) return wrong_source();
    install_srtp(s);
    return ReceiveOutcome::of(OK::Dtls);
  }
  const bool client_without_ice = !runs_ice(s) && s.keying.dtls->endpoint->role() == dtls::HandshakeRole::Client;
  // A client takes no hello: one is a stranger's, and would end its handshake.
  if (client_without_ice && is_client_hello(datagram)) return wrong_source();
  if (!s.keying.dtls_peer) {
    // The first record must open a handshake. Without ICE it comes from the
    // far end's address (any port). With ICE the far end's hello may beat
    // the pair's choice; it is taken from an address ICE has heard the far
    // end at, never a stranger's, and the chosen pair moves the peer.
    if (datagram.empty() || datagram[0] != kDtlsHandshake) return wrong_source();
    if (runs_ice(s) ? !ice_knows_source(s, source, datagram) : source.ip() != effective_remote(s).ip())
      return wrong_source();
    s.keying.dtls_peer = source;
  } else if (source != *s.keying.dtls_peer) {
    // Until keyed, the address the client sends to is preferred to another
    // port that spoke first.
    if (!client_without_ice || source != effective_remote(s) || s.keying.dtls->handshake_done() ||
        datagram.empty() || datagram[0] != kDtlsHandshake)
      return wrong_source();
    // Say the far end was signalled at port 5004 and port 5006 spoke first: the peer is 5006 until
    // a handshake record arrives from 5004, which then takes over and shuts 5006 out.
    s.keying.dtls_peer = source;
  }
  // A finished server that gets an opening hello builds a second flow beside the first instead of
  // resetting it. While one is pending, repeated hellos reach that flow and do not start a third.
  // A hello that answers a cookie request has message sequence 1 and does not qualify.
  if (!s.keying.dtls_next && s.keying.dtls->endpoint->role() == dtls::HandshakeRole::Server &&
      s.keying.dtls->handshake_done() && starts_handshake(datagram)) {
    std::array<uint8_t, 32> seed = s.keying.dtls->generator.draw();
    crypto::Entropy generator(seed);
    secure_wipe(seed.data(), seed.size());
    auto renewed = DtlsFlow::create(s.keying.dtls->identity, s.keying.dtls->peer_fingerprints,
                                    dtls::HandshakeRole::Server, s.keying.dtls->profiles, std::move(generator), now);
    // If the flow cannot be created, dtls_next stays empty and the hello goes to the existing flow
    // below.
    if (renewed) s.keying.dtls_next = std::move(*renewed);
  }
  // media_poll_transmit chooses the flow by the same test; the two must agree, or replies to a
  // renewal would stay in its queue.
  DtlsFlow& flow = s.keying.dtls_next ? *s.keying.dtls_next : *s.keying.dtls;
  flow.endpoint->receive(datagram, source, now);
  dtls_flow_step(flow);
  install_srtp(s);
  return ReceiveOutcome::of(OK::Dtls);
}

// What ICE makes of a datagram: the media range it passes on, or an outcome.
struct IcePass {
  std::optional<ReceiveOutcome> outcome;
  size_t start = 0;
  size_t end = 0;
};

IcePass ice_receive(MediaSession& s, std::span<uint8_t> datagram, const SocketAddress& source, Instant now) {
  if (auto* full = std::get_if<SessionIce::Full>(&s.ice.value)) {
    // The agent is refilled from the session's generator before it receives, sends, polls for a
    // datagram or releases relays; a new call of that sort needs the same step ahead of it.
    fill_transaction_ids(*full->agent, full->generator);
    const SocketAddress local = s.route.local_address.value_or(s.negotiated.local_address);
    const nat::ReceiveOutcome got = full->agent->receive(local, source, datagram, now);
    if (got.kind == nat::ReceiveOutcome::Kind::Consumed) return {ReceiveOutcome::of(OK::TakenByIce)};
    if (got.kind == nat::ReceiveOutcome::Kind::NotMine) return {wrong_source()};
    // Guards the subspan in media_receive: a range that is reversed or runs past the datagram
    // would reach outside it, so such a datagram ends here as ICE's own.
    if (got.start > got.end || got.end > datagram.size()) return {ReceiveOutcome::of(OK::TakenByIce)};
    return {std::nullopt, got.start, got.end};
  }
  if (nat::classify_datagram(datagram) != nat::DatagramKind::Stun) return {std::nullopt, 0, datagram.size()};
  lite_receive(s, datagram, source, now);
  return {ReceiveOutcome::of(OK::TakenByIce)};
}

}  // namespace

bool rtcp_has_destination(const MediaSession& s) {
  return !std::holds_alternative<core::sdp::RtcpPlan::Off>(s.negotiated.rtcp.value);
}

uint32_t smoothed_loss_percent(std::optional<uint32_t> previous, uint8_t fraction_lost) {
  // The fraction counts 256ths and is rounded up, so 1 gives 1 percent and not 0; 26 gives 2855 /
  // 256 = 11.
  const uint32_t p = (uint32_t{fraction_lost} * 100 + 255) / 256;
  uint32_t next = p;
  // A rise is taken at once, a fall goes half way: after 21 a report of 11 gives 16. The division
  // rounds down, so a line that stops losing packets does reach 0: 30, 15, 7, 3, 1, 0.
  if (previous && *previous > p) next = p + (*previous - p) / 2;
  return std::min<uint32_t>(next, 30);
}

uint64_t ntp_at(const MediaSession& s, Instant now) {
  return s.wall_clock ? ntp_timestamp(*s.wall_clock, now) : ntp_elapsed(s.timers.started_at, now);
}

ReceiveOutcome media_receive(MediaSession& s, std::span<uint8_t> datagram, const SocketAddress& source, Instant now) {
  if (!runs_ice(s)) return dispatch_datagram(s, datagram, source, now);
  const IcePass pass = ice_receive(s, datagram, source, now);
  // Applied before either return: a check that ICE consumed may have settled the path, and media
  // in this datagram must meet the new destination.
  apply_ice_events(s);
  if (pass.outcome) return *pass.outcome;
  return dispatch_datagram(s, datagram.subspan(pass.start, pass.end - pass.start), source, now);
}

ReceiveOutcome dispatch_datagram(MediaSession& s, std::span<uint8_t> datagram, const SocketAddress& source,
                                 Instant now) {
  if (nat::classify_datagram(datagram) == nat::DatagramKind::Dtls) return dispatch_dtls(s, datagram, source, now);
  // RTCP has to be recognised before RTP, since both can share one port and the last branch takes
  // whatever is left, bytes that are neither included; the stream's verdict on those is returned.
  if (rtp::is_rtcp_packet(datagram)) return dispatch_rtcp(s, datagram, source, now);
  return dispatch_rtp(s, datagram, source, now);
}

void apply_ice_events(MediaSession& s) {
  std::optional<std::pair<SocketAddress, SocketAddress>> chosen;
  bool failed = false;
  if (auto* full = std::get_if<SessionIce::Full>(&s.ice.value)) {
    // Drained to the end, so that the last selection wins and several failures raise one event.
    // Selections for other components are passed over.
    while (auto event = full->agent->poll_event()) {
      using IK = nat::IceEvent::Kind;
      if (event->kind == IK::PathSelected && event->component == 1) chosen = std::pair{event->local, event->remote};
      if (event->kind == IK::Failed || event->kind == IK::StreamFailed || event->kind == IK::ConsentLost)
        failed = true;
    }
  } else if (auto* lite = std::get_if<SessionIce::Lite>(&s.ice.value)) {
    // A pair nominated before the session took the responder is news too.
    if (const auto nominated = lite_pair(*lite); nominated && nominated != lite->chosen)
      lite_remember_pair(*lite, *nominated);
    if (lite->chosen_unreported && lite->chosen) {
      lite->chosen_unreported = false;
      chosen = std::pair{lite->chosen->local, lite->chosen->remote};
    }
  } else {
    return;
  }
  if (chosen) {
    s.rtp.set_remote_address(chosen->second);
    s.route.destination = chosen->second;
    // Without this, dispatch_dtls would measure records from the chosen address against the peer
    // learnt earlier and refuse them.
    if (s.keying.dtls) s.keying.dtls_peer = chosen->second;
    queue_event(s, MediaEvent{MediaEvent::PathChosen{chosen->first, chosen->second}});
  }
  if (failed) queue_event(s, MediaEvent{MediaEvent::Failed{MediaError::of(MediaError::Kind::IcePathLost)}});
}

std::optional<audio::SessionPacket> send_packet(MediaSession& s, PacketKind kind, size_t length,
                                                const SocketAddress& destination, Instant now) {
  const std::span<uint8_t> buffer = packet_buffer(s, kind);
  // A length past the buffer is a caller's slip: nothing goes, not an empty datagram.
  if (length > buffer.size()) return std::nullopt;
  const ByteSpan packet(buffer.data(), length);
  // Under ICE, full or lite, the destination argument is ignored and the selected path decides.
  if (auto* full = std::get_if<SessionIce::Full>(&s.ice.value)) {
    fill_transaction_ids(*full->agent, full->generator);
    // The buffer is reused from packet to packet, so bytes of the former one must not stay ahead
    // of what the agent writes.
    s.buffers.send_buffer.clear();
    auto path = full->agent->send(full->stream, 1, packet, s.buffers.send_buffer, now);
    if (!path) return std::nullopt;
    return audio::SessionPacket{s.buffers.send_buffer, path->destination,
                                path->via_stream ? kPacketTurnStream : kPacketUdp};
  }
  if (auto* lite = std::get_if<SessionIce::Lite>(&s.ice.value)) {
    const auto pair = lite_pair(*lite);
    if (!pair) return std::nullopt;
    return audio::SessionPacket{packet, pair->remote, kPacketUdp};
  }
  return audio::SessionPacket{packet, destination, kPacketUdp};
}

std::optional<audio::SessionPacket> media_poll_transmit(MediaSession& s, Instant now) {
  if (auto* full = std::get_if<SessionIce::Full>(&s.ice.value)) {
    fill_transaction_ids(*full->agent, full->generator);
    if (auto transmit = full->agent->poll_transmit()) {
      s.buffers.out_datagram = std::move(transmit->bytes);
      return audio::SessionPacket{s.buffers.out_datagram, transmit->destination,
                                  transmit->via_stream ? kPacketTurnStream : kPacketUdp};
    }
    // Without a pair the records stay queued in the flow. Going on would pop one below and lose
    // it, as send_packet returns nothing without a path.
    if (!full->agent->selected_pair(full->stream, 1)) return std::nullopt;
  } else if (auto* lite = std::get_if<SessionIce::Lite>(&s.ice.value)) {
    if (!lite->answers.empty()) {
      LiteAnswer answer = std::move(lite->answers.front());
      lite->answers.pop_front();
      s.buffers.out_datagram = std::move(answer.bytes);
      return audio::SessionPacket{s.buffers.out_datagram, answer.destination, kPacketUdp};
    }
    if (!lite_pair(*lite)) return std::nullopt;
  }
  if (!s.keying.dtls) return std::nullopt;
  if (auto reply = dtls_sources_poll(s)) {
    s.buffers.dtls_datagram = std::move(reply->bytes);
    return send_packet(s, PacketKind::Dtls, s.buffers.dtls_datagram.size(), reply->destination, now);
  }
  DtlsFlow& flow = s.keying.dtls_next ? *s.keying.dtls_next : *s.keying.dtls;
  if (flow.outgoing.empty()) return std::nullopt;
  s.buffers.dtls_datagram = std::move(flow.outgoing.front());
  flow.outgoing.pop_front();
  // A client writes to where it sent its hello until it is keyed: a port
  // that spoke to it first has proved nothing.
  const bool toward_description = flow.endpoint->role() == dtls::HandshakeRole::Client && !flow.handshake_done();
  // A destination set by ICE or the host outranks the rest. Servers and keyed clients otherwise
  // answer the learnt peer, or the signalled address while none is known.
  const SocketAddress to = s.route.destination ? *s.route.destination
                           : toward_description ? s.negotiated.remote_address
                                                : s.keying.dtls_peer.value_or(s.negotiated.remote_address);
  return send_packet(s, PacketKind::Dtls, s.buffers.dtls_datagram.size(), to, now);
}

std::optional<audio::SessionPacket> media_poll_rtcp(MediaSession& s, Instant now) {
  // Until SRTP has its keys a report could not be protected, so none is written and the RTCP
  // schedule is not touched.
  if (std::holds_alternative<rtp::SrtpAwaitingKeys>(s.rtp.srtp()) || !capture_path_ready(s)) return std::nullopt;
  if (!rtcp_has_destination(s)) return std::nullopt;
  const Instant at = stream_time(s, now);
  // A deadline comes back while the report still lies ahead; an empty result is what lets the
  // write go on.
  if (s.rtcp.rtcp_deadline(s.rtp, at)) return std::nullopt;
  // Only now, so a frame with no report due leaves the route's line alone.
  const auto to = rtcp_destination(s);
  if (!to) return std::nullopt;
  std::optional<rtp::CodecImpairment> impairment;
  if (s.codec.codec() == Codec::Pcmu || s.codec.codec() == Codec::Pcma)
    impairment = rtp::CodecImpairment{0, kG711PacketLossRobustness};
  auto written = s.rtcp.poll_rtcp(s.rtp, packet_scratch().rtcp, at, ntp_at(s, now), impairment, s.rng.next_unit());
  if (!written || written->length == 0) return std::nullopt;
  return send_packet(s, PacketKind::Rtcp, written->length, *to, now);
}

std::optional<audio::SessionPacket> flush_rtcp(MediaSession& s, Instant now) {
  // A digit whose end packet never came is closed here and reported with the duration heard so
  // far.
  if (s.detectors.dtmf_receiver)
    if (auto last = s.detectors.dtmf_receiver->finish()) {
      MediaEvent::DigitReceived report = digit_report(s, *last);
      if (report.digit) queue_event(s, MediaEvent{std::move(report)});
    }
  // Done before the destination is looked up, so waiting digits are dropped even in a call without
  // RTCP.
  s.stop_dialling();
  const auto to = rtcp_destination(s);
  if (!to) return std::nullopt;
  auto written = s.rtcp.write_bye(s.rtp, packet_scratch().rtcp, stream_time(s, now), "", s.rng.next_unit());
  if (!written || *written == 0) return std::nullopt;
  return send_packet(s, PacketKind::Rtcp, *written, *to, now);
}

std::vector<CallTransmit> media_ice_adopt_relays(SessionIce& ice, Instant now) {
  std::vector<CallTransmit> sent;
  auto* full = std::get_if<SessionIce::Full>(&ice.value);
  if (!full || !full->agent) return sent;
  fill_transaction_ids(*full->agent, full->generator);
  full->agent->release_relays(now);
  // This works on the ICE state alone, with no session buffers to lend, so each datagram takes its
  // bytes with it and the queue is emptied at once.
  while (auto transmit = full->agent->poll_transmit())
    sent.push_back(CallTransmit{transmit->destination, transmit->via_stream ? kPacketTurnStream : kPacketUdp,
                                std::move(transmit->bytes)});
  return sent;
}

}  // namespace tovrek::session
