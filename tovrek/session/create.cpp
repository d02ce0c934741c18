/*
 * Sets up a call's media session from a negotiated stream, or fits a running session to new terms.
 * media_session_create looks up the call and chooses between create_session and rebuild_session,
 * which both get their codec state from codec_parts and so apply the same checks. Creation also
 * assembles ICE, DTLS and the RTP stream, while a rebuild changes the locked session in place. The
 * outcome is not returned but queued in media_events.
 */
#include "tovrek/session/create.hpp"

#include <variant>

#include "tovrek-audio/stack_link.hpp"
#include "tovrek-base/reentry_guard.hpp"
#include "tovrek-nat/ice/sdp_attributes.hpp"
#include "tovrek-rtp/srtp/keys.hpp"
#include "tovrek/session/dtls_flow.hpp"
#include "tovrek/session/dtls_setup.hpp"
#include "tovrek/session/keying.hpp"
#include "tovrek/session/line_aligned.hpp"
#include "tovrek/session/pipeline_taps.hpp"
#include "tovrek/session/text_params.hpp"

namespace tovrek::session {
namespace {

using K = MediaError::Kind;
using core::sdp::RtcpPlan;
using core::sdp::StreamKeys;

MediaError error_of(K kind) { return MediaError::of(kind); }

bool rtcp_on_own_port(const NegotiatedStream& n) { return std::holds_alternative<RtcpPlan::Separate>(n.rtcp.value); }

struct CodecParts {
  Codec codec;
  CodecState state;
};

// Codec, render-delay bound and codec state, as creation and re-building both check them.
Result<CodecParts, MediaError> codec_parts(const NegotiatedStream& negotiated, const CallEntry& entry, bool annex_b) {
  const auto codec =
      codec_from_rtpmap(negotiated.codec.encoding, negotiated.codec.parameters, negotiated.codec.clock_rate);
  if (!codec)
    return make_unexpected(MediaError::unknown_payload(negotiated.codec.encoding, negotiated.codec.payload_type));
  // A delay equal to the maximum passes. The check comes before the codec state is built, so a
  // refused call costs no encoder or decoder.
  if (entry.render_delay > audio::kMaxRenderDelay)
    return make_unexpected(MediaError::render_delay_too_long(entry.render_delay, audio::kMaxRenderDelay));
  auto state = CodecState::create(*codec, entry.frame_ms);
  if (!state) return make_unexpected(state.error());
  state->set_annex_b(annex_b);
  return CodecParts{*codec, std::move(*state)};
}

// ICE for a new session: none when either end described none it can use.
Result<SessionIce, MediaError> session_ice(MediaTables& tables, uint32_t call_id, const CallEntry& entry,
                                           const NegotiatedStream& negotiated, Instant now) {
  // The plan leaves the table before anything is checked, so it serves one attempt at most, even
  // if that attempt ends without ICE or with an error.
  std::optional<IcePlan> plan;
  if (auto it = tables.ice_plans.find(call_id); it != tables.ice_plans.end()) {
    plan = std::move(it->second);
    tables.ice_plans.erase(it);
  }
  std::optional<nat::RemoteIceDescription> peer;
  // The peer's ICE counts only when this end has ICE settings too. The fallback below relies on
  // this when it dereferences entry.ice without a test of its own.
  if (entry.ice && entry.remote_description)
    peer = usable_peer_ice(*entry.remote_description, entry.ice->lite, !rtcp_on_own_port(negotiated));
  if (!peer) {
    if (entry.profile.ice_policy == IcePolicy::Required) return make_unexpected(error_of(K::IceRequired));
    return SessionIce{};
  }
  // Reached only once the peer has usable ICE, so a stream without ICE may still keep RTCP on a
  // port of its own.
  if (rtcp_on_own_port(negotiated)) return make_unexpected(error_of(K::IceNeedsRtcpMux));

  SessionIce ice;
  if (plan) {
    if (auto* full = std::get_if<IcePlan::Full>(&plan->value))
      ice.value = SessionIce::Full{std::move(full->agent), std::move(full->generator), full->stream};
    else if (auto* lite = std::get_if<IcePlan::Lite>(&plan->value))
      ice = lite_session_ice(std::move(lite->responder), lite->local);
  } else {
    auto built = ice_agent_for_session(*entry.ice, entry.media_address, tables.media_entropy, now);
    if (!built) return make_unexpected(built.error());
    ice = std::move(*built);
  }
  // A prepared agent and one built just now meet here, and a full agent needs the peer's
  // description in both cases. A lite session passes by untouched.
  if (auto* full = std::get_if<SessionIce::Full>(&ice.value))
    if (auto r = full->agent->set_remote_description(full->stream, *peer, now); !r)
      return make_unexpected(MediaError::ice(r.error()));
  return ice;
}

// Chooses the stream's constructor by the kind of keys: plain, waiting for the DTLS handshake, or
// keyed at once from SDES. A stream that gets built takes one draw from rng, which the caller then
// hands on to the session, so later draws continue the same sequence.
Result<rtp::RtpStream, MediaError> build_stream(const rtp::RtpStreamConfig& config, const StreamKeys& keys,
                                                SplitMix64& rng) {
  if (std::holds_alternative<StreamKeys::Plain>(keys.value)) return rtp::RtpStream::new_plain(config, rng.next_unit());
  if (std::holds_alternative<StreamKeys::Dtls>(keys.value))
    return rtp::RtpStream::new_awaiting_keys(config, rtp::SrtpParams{}, rng.next_unit());
  const auto& sdes = std::get<StreamKeys::Sdes>(keys.value);
  // The peer's crypto is parsed first, so its error is the one returned when both are bad.
  auto theirs = sdes_keys_from_crypto(sdes.theirs);
  if (!theirs) return make_unexpected(theirs.error());
  auto ours = sdes_keys_from_crypto(sdes.ours);
  if (!ours) return make_unexpected(ours.error());
  rtp::SrtpSession session(ours->params, std::move(ours->key), theirs->params, std::move(theirs->key));
  return rtp::RtpStream::new_keyed(config, std::move(session), rng.next_unit());
}

std::optional<rtp::DtmfReceiver> dtmf_receiver_for(const NegotiatedStream& negotiated) {
  if (!negotiated.telephone_event_local) return std::nullopt;
  return rtp::DtmfReceiver(*negotiated.telephone_event_local);
}

// Durations in RTP timestamp units follow a new clock rate; 2^32 - 1 at most.
uint32_t rescale_ticks(uint32_t ticks, uint32_t from, uint32_t to) {
  // Multiplying before dividing keeps the precision, and 64 bits hold the product: 480 ticks at
  // 8000 become 480 * 48000 / 8000 = 2880. The caller must rule out a zero from.
  const uint64_t scaled = uint64_t{ticks} * to / from;
  return scaled > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(scaled);
}

void fail(MediaTables& tables, uint32_t call_id, MediaError error) {
  tables.media_events.push_back({call_id, MediaEvent{MediaEvent::Failed{std::move(error)}}});
}

// The parts that can refuse the call (DTLS flow, ICE, codec state, RTP stream) are made before the
// MediaSession, so an error returns with no session built and the candidates not yet moved. A
// stored ICE plan may already be spent by then. Text is the exception: its failure becomes an
// event on the finished session.
Result<std::shared_ptr<SharedMediaSession>, MediaError> create_session(
    MediaTables& tables, uint32_t call_id, const CallEntry& entry, const NegotiatedStream& negotiated,
    StartExtras& extras, std::vector<CodecCandidate>& candidates, Instant now,
    const std::optional<ua::WallClock>& wall_clock) {
  // Stays empty unless the keys come from DTLS, the same case in which build_stream makes a stream
  // that still awaits its keys.
  std::optional<DtlsFlow> flow;
  if (std::holds_alternative<StreamKeys::Dtls>(negotiated.keys.value)) {
    auto profiles = dtls_profiles(entry.profile.srtp_suites);
    if (!profiles) return make_unexpected(profiles.error());
    // The call keeps the certificate it took for its descriptions.
    auto identity = entry.dtls_identity ? entry.dtls_identity : tables.dtls_identity;
    auto created = dtls_flow_create(std::move(identity), negotiated.keys, entry.setup_sent, entry.setup_in_answer,
                                    std::move(*profiles), tables.media_entropy, now);
    if (!created) return make_unexpected(created.error());
    flow = std::move(*created);
  }
  auto ice = session_ice(tables, call_id, entry, negotiated, now);
  if (!ice) return make_unexpected(ice.error());
  auto parts = codec_parts(negotiated, entry, extras.annex_b);
  if (!parts) return make_unexpected(parts.error());

  const uint32_t ticks = frame_ticks(parts->codec, entry.frame_ms);
  // Read back from the state instead of extras, because set_annex_b ignores the wish for any codec
  // but G.729.
  const bool annex_b = parts->state.annex_b();
  SplitMix64 rng(entry.random.rng_seed);
  rtp::RtpStreamConfig config;
  config.remote = negotiated.remote_address;
  config.payload_types = accepted_payload_types(negotiated);
  config.cname = call_cname(entry);
  config.rtcp_bandwidth = entry.rtcp_bandwidth;
  config.local_ssrc = entry.random.ssrc;
  config.initial_timestamp = entry.random.initial_timestamp;
  config.initial_sequence = entry.random.initial_sequence;
  config.clock_rate = negotiated.codec.clock_rate;
  config.playout = rtp::call_playout_config(ticks);
  config.marker_enabled = entry.silence_suppression || annex_b;
  config.xr_enabled = negotiated.xr_voip_metrics;
  config.payload_type = negotiated.codec.payload_type;
  auto stream = build_stream(config, negotiated.keys, rng);
  if (!stream) return make_unexpected(stream.error());

  MediaSession session(std::move(*stream), std::move(parts->state), negotiated, rng);
  session.ice = std::move(*ice);
  session.keying.dtls = std::move(flow);
  session.route.local_address = entry.media_address;
  session.frame_room = frame_bytes(parts->codec, entry.frame_ms);
  session.codec_candidates = std::move(candidates);
  session.timers.started_at = session.timers.last_received_at = session.timers.watch_from = now;
  session.render_delay = entry.render_delay;
  session.timers.stall_after = entry.stall_after;
  // The window is a fifth of a second of PCM: 1600 samples at 8000 Hz, 9600 at 48000 Hz.
  session.detectors.activity = media::FrameClassifier(codec_info(parts->codec).sample_rate / 5);
  session.detectors.send_activity = media::FrameClassifier(codec_info(parts->codec).sample_rate / 5);
  session.signals.dialler = idle_dialler(codec_info(parts->codec).sample_rate);
  // 60 ms in RTP clock units, such as 480 at 8000. Being in ticks, it has to be rescaled when
  // rebuild_session changes the clock.
  session.dialling.sender.pause = negotiated.codec.clock_rate * 60 / 1000;
  session.cname = config.cname;
  session.detectors.dtmf_receiver = dtmf_receiver_for(negotiated);
  retarget_analysis(session, codec_info(parts->codec).sample_rate, negotiated.telephone_event_local.has_value());
  session.wall_clock = wall_clock;
  session.frame_ms = entry.frame_ms;
  session.frame_ticks = ticks;
  session.sending.held_frames = entry.held_frames;
  // Annex B brings its own silence handling to the G.729 encoder, so the session's suppression
  // stays off beside it. The marker setting above stays on for either of them.
  session.sending.silence_suppression = entry.silence_suppression && !annex_b;
  if (extras.text) {
    // Text its own checks refuse is reported; the audio goes on without it.
    draw_text_start(*extras.text, session.rng);
    if (auto text = rtp::TextState::create(*extras.text, now)) {
      session.text_stream.state = std::move(*text);
      session.text_stream.params = *extras.text;
    } else
      session.events.push(MediaEvent{MediaEvent::Failed{error_of(K::NoText)}});
  }
  // The RTP layer counts time from the session's creation.
  if (extras.feedback) session.rtcp.set_feedback(session.rtp, *extras.feedback, Instant{}, session.rng.next_unit());
  session.events.link(call_id, tables.wake_queue);
  return std::allocate_shared<SharedMediaSession>(LineAligned<SharedMediaSession>{}, std::move(session));
}

// A new codec on a running session; a failure leaves it as it was.
Result<void, MediaError> rebuild_session(MediaSession& s, const CallEntry& entry, const NegotiatedStream& negotiated,
                                         StartExtras& extras, std::vector<CodecCandidate>& candidates, Instant now) {
  // Both steps that can refuse come before the first write to s. A new step that may fail belongs
  // here too, above the reconfigure, or a refusal would leave the session half changed.
  auto parts = codec_parts(negotiated, entry, extras.annex_b);
  if (!parts) return make_unexpected(parts.error());
  auto keying = check_keying_change(s.negotiated.keys, negotiated.keys);
  if (!keying) return make_unexpected(keying.error());

  const Codec codec = parts->codec;
  const uint32_t ticks = frame_ticks(codec, entry.frame_ms);
  const bool annex_b = parts->state.annex_b();
  rtp::RtpStreamUpdate update;
  update.remote = negotiated.remote_address;
  update.payload_types = accepted_payload_types(negotiated);
  update.clock_rate = negotiated.codec.clock_rate;
  update.playout = rtp::call_playout_config(ticks);
  update.marker_enabled = entry.silence_suppression || annex_b;
  update.payload_type = negotiated.codec.payload_type;
  s.rtp.reconfigure(update);
  // Each direction is rekeyed only if its half is present, so an unchanged key carries on
  // undisturbed.
  if (keying->ours) s.rtp.rekey_local(keying->ours->params, std::move(keying->ours->key), false);
  if (keying->theirs) s.rtp.rekey_remote(keying->theirs->params, std::move(keying->theirs->key), false);

  // Taken while s.codec is still the old codec; the move further down replaces it.
  const uint32_t old_rate = codec_info(s.codec.codec()).sample_rate;
  const uint32_t new_rate = codec_info(codec).sample_rate;
  if (s.taps.processor) {
    // The history is sized by frame length and rate, so a change of either needs a new one, which
    // takes over the existing processor. The processor is reset and the history cleared even when
    // both stay the same.
    if (old_rate != new_rate || s.frame_ms != entry.frame_ms)
      s.taps.processor = FarEndHistory::create(std::move(s.taps.processor->processor), parts->state.frame_samples(),
                                               new_rate, s.render_delay);
    s.taps.processor->processor->reset();
    s.taps.processor->clear();
  }
  const uint32_t old_clock = s.negotiated.codec.clock_rate;
  const uint32_t new_clock = negotiated.codec.clock_rate;
  // The test for zero guards the division in rescale_ticks. Clock and PCM rate are separate
  // matters: going from G722 to PCMU, both negotiated at 8000, halves the sample rate but leaves
  // these durations alone.
  if (old_clock != 0 && old_clock != new_clock) {
    for (QueuedDigit& d : s.dialling.queued) d.duration = rescale_ticks(d.duration, old_clock, new_clock);
    s.dialling.sender.duration = rescale_ticks(s.dialling.sender.duration, old_clock, new_clock);
    s.dialling.sender.pause_left = rescale_ticks(s.dialling.sender.pause_left, old_clock, new_clock);
    s.dialling.sender.pause = rescale_ticks(s.dialling.sender.pause, old_clock, new_clock);
  }
  // The new encoder starts at the fixed figure from make_opus, so the call's current loss figure
  // is put back before the state is moved into the session. A refusal here does not stop the codec
  // change.
  if (auto* opus = std::get_if<OpusCodecState>(&parts->state.state()))
    (void)opus->codec->encoder.set_packet_loss_perc(s.sending.opus_loss_percent);

  s.codec = std::move(parts->state);
  s.carry.clear();
  s.frame_room = frame_bytes(codec, entry.frame_ms);
  s.frame_ms = entry.frame_ms;
  s.frame_ticks = ticks;
  recording_follows_codec(s, new_rate);
  retarget_analysis(s, new_rate, negotiated.telephone_event_local.has_value());
  s.detectors.activity = media::FrameClassifier(new_rate / 5);
  s.detectors.send_activity = media::FrameClassifier(new_rate / 5);
  s.comfort_noise = media::ComfortNoise{};
  s.timers.stall_after = entry.stall_after;
  s.detectors.dtmf_receiver = dtmf_receiver_for(negotiated);
  // Replaced this late because the keying check and old_clock above compare against the previous
  // negotiation.
  s.negotiated = negotiated;
  s.codec_candidates = std::move(candidates);
  s.timers.last_received_at = now;
  // In these directions no media is expected from the peer, so an earlier stall no longer means
  // anything.
  if (negotiated.direction == Direction::SendOnly || negotiated.direction == Direction::Inactive)
    s.timers.stalled = false;
  return {};
}

}  // namespace

// Returns null for an unknown call. Otherwise the pointer leads into media_calls itself and must
// not outlive the entry.
const CallEntry* MediaTables::call_entry(uint32_t call_id) const {
  auto it = media_calls.find(call_id);
  return it == media_calls.end() ? nullptr : &it->second;
}

rtp::PayloadTypeSet accepted_payload_types(const NegotiatedStream& negotiated) {
  rtp::PayloadTypeSet set;
  // The peer sends with our numbers: ours and the wire's, when they differ.
  set.insert(negotiated.codec.payload_type);
  set.insert(negotiated.local_payload_type);
  set.insert(13);  // comfort noise
  // An encoding that is not recognised gives an empty optional, which equals neither G.711 law, so
  // no extra payload type is added.
  const auto codec =
      codec_from_rtpmap(negotiated.codec.encoding, negotiated.codec.parameters, negotiated.codec.clock_rate);
  if (codec == Codec::Pcmu) set.insert(8);  // the other G.711 law decodes too
  if (codec == Codec::Pcma) set.insert(0);
  if (negotiated.telephone_event_remote) set.insert(*negotiated.telephone_event_remote);
  if (negotiated.telephone_event_local) set.insert(*negotiated.telephone_event_local);
  return set;
}

std::string call_cname(const CallEntry& entry) {
  if (entry.cname) return *entry.cname;
  return "tovrek@" + to_string(entry.media_address.ip());
}

// A call without an entry returns silently, with no event. An existing session ends in Changed or
// Failed and stays in the table either way; a new one ends in Started or Failed and enters the
// table only on success. The wall clock matters only for a new session.
void media_session_create(MediaTables& tables, uint32_t call_id, const NegotiatedStream& negotiated, StartExtras extras,
                          std::vector<CodecCandidate> candidates, Instant now,
                          const std::optional<ua::WallClock>& wall_clock) {
  const CallEntry* entry = tables.call_entry(call_id);
  if (!entry) return;
  if (auto it = tables.media_sessions.find(call_id); it != tables.media_sessions.end()) {
    // A reference of its own keeps the session alive until the lock is released, whatever happens
    // to the table's entry meanwhile.
    std::shared_ptr<SharedMediaSession> shared = it->second;
    // Declared outside the block so that the event is queued after the session lock and then the
    // reentry mark have been given up.
    std::optional<MediaEvent> outcome;
    {
      // Entered on this thread first: a processor's reset frame calls the
      // host from here, and a media entry point it calls back into refuses.
      ReentryScope entered(reentry_key(*shared));
      MediaSession::Guard session = MediaSession::lock(*shared);
      auto rebuilt = rebuild_session(*session, *entry, negotiated, extras, candidates, now);
      outcome = rebuilt ? MediaEvent{MediaEvent::Changed{session->codec.codec(), negotiated.direction}}
                        : MediaEvent{MediaEvent::Failed{rebuilt.error()}};
    }
    tables.media_events.push_back({call_id, std::move(*outcome)});
    return;
  }
  auto created = create_session(tables, call_id, *entry, negotiated, extras, candidates, now, wall_clock);
  if (!created) return fail(tables, call_id, created.error());
  // Read now because the pointer is moved into the table before the Started event is built.
  const Codec codec = (*created)->session().codec.codec();
  (*created)->attach_deadlines(tables.session_deadlines, call_id);
  tables.media_sessions.insert_or_assign(call_id, std::move(*created));
  tables.media_events.push_back({call_id, MediaEvent{MediaEvent::Started{codec, negotiated.direction}}});
}

}  // namespace tovrek::session
