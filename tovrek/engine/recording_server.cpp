#include "tovrek/engine/recording_server.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tovrek-base/base64.hpp"
#include "tovrek-base/hex.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/sdp/crypto.hpp"
#include "tovrek-ua/event.hpp"
#include "tovrek/engine/call_facts.hpp"
#include "tovrek/engine/call_media.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/engine/media_start.hpp"
#include "tovrek/session/keying.hpp"
#include "tovrek/session/media_settings.hpp"
#include "tovrek/session/offer_writer.hpp"

namespace tovrek::engine {

using session::MediaError;
using session::MediaSession;
using session::RecordingCopy;
using session::SdesOfferKey;

namespace {

using K = MediaError::Kind;
using core::SrtpSuite;
using core::sdp::Attribute;
using core::sdp::MediaDescription;
using core::sdp::SessionDescription;
using core::sdp::StreamKeys;
namespace ev = ua::event;

uint64_t token_bits(std::string_view token, size_t from, size_t digits) {
  uint64_t v = 0;
  for (size_t i = from; i < from + digits && i < token.size(); ++i) {
    const char c = token[i];
    const unsigned d = c >= '0' && c <= '9' ? unsigned(c - '0') : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10) : 0;
    v = (v << 4) | d;
  }
  return v;
}

// What the recordings read of the recorded call's session.
struct RecordedState {
  RecordedCodec codec;
  uint8_t received_payload_type = 0;  // the far end sends with this end's number
  bool encrypted = false;
  std::optional<SrtpSuite> suite;
  uint8_t hold = 0;
};

std::shared_ptr<session::SharedMediaSession> session_for(Engine& engine, uint32_t call) {
  auto found = engine.media.media_sessions.find(call);
  return found == engine.media.media_sessions.end() ? nullptr : found->second;
}

RecordedState recorded_state(const MediaSession& s, const std::optional<ua::Hold>& hold) {
  RecordedState out;
  out.codec.rtpmap = s.negotiated.codec;
  out.codec.fmtp = s.negotiated.codec_fmtp;
  out.received_payload_type = s.negotiated.local_payload_type;
  if (const auto* sdes = std::get_if<StreamKeys::Sdes>(&s.negotiated.keys.value)) {
    out.encrypted = true;
    out.suite = sdes->ours.suite;
  } else if (std::holds_alternative<StreamKeys::Dtls>(s.negotiated.keys.value)) {
    out.encrypted = true;
  }
  if (hold) out.hold = static_cast<uint8_t>((hold->local ? 1 : 0) | (hold->remote ? 2 : 0));
  return out;
}

ua::RecordingMetadata metadata_of(const RecordingSession& r) {
  ua::RecordedCallDescription d;
  d.session_id = r.metadata.session_id;
  for (size_t i = 0; i < 2; ++i) {
    const RecordingParty& p = r.metadata.parties[i];
    ua::RecordedParty party{p.participant_id, p.aor, {}, p.name};
    // A party on hold sends nothing.
    if (!(r.hold & (1u << i))) party.streams.push_back(ua::RecordedStream{r.metadata.streams[i], i == 0 ? "1" : "2"});
    d.parties.push_back(std::move(party));
  }
  return ua::RecordingMetadata::from_description(d);
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// This end and the far end of the call as the agent knows them.
std::optional<std::array<RecordingParty, 2>> parties_of(const CallFacts& facts, uint32_t call) {
  auto identity = facts.identity(call);
  if (!identity) return std::nullopt;
  const bool incoming = facts.incoming(call) == 1;
  std::array<RecordingParty, 2> out;
  out[0].aor = text_of(incoming ? identity->to_uri : identity->from_uri);
  out[1].aor = text_of(incoming ? identity->from_uri : identity->to_uri);
  const Bytes& display = identity->from_display;
  if (!display.empty()) (incoming ? out[1] : out[0]).name = text_of(display);
  return out;
}

std::optional<SocketAddress> answered_destination(const SessionDescription& d, size_t i) {
  if (i >= d.media.size() || d.media[i].port == 0) return std::nullopt;
  const auto& c = d.media[i].connection ? d.media[i].connection : d.connection;
  if (!c) return std::nullopt;
  auto ip = c->ip_addr();
  if (!ip) return std::nullopt;
  return SocketAddress(*ip, d.media[i].port);
}

// The sender context of the first crypto line that takes one of the keys offered for the stream.
std::optional<rtp::SrtpContext> copy_stream_srtp(const MediaDescription& m, const std::vector<SdesOfferKey>& offered) {
  for (const Attribute& a : m.attributes) {
    if (a.name != "crypto" || !a.value) continue;
    auto fields = core::sdp::CryptoAttribute::split(*a.value);
    if (!fields) continue;
    auto line = core::sdp::CryptoAttribute::parse(*fields);
    if (!line || line->tag == 0 || line->tag > offered.size()) continue;
    const SdesOfferKey& key = offered[line->tag - 1];
    if (line->suite != key.suite) continue;
    auto keys = session::sdes_keys_from_crypto(core::sdp::CryptoAttribute::make(line->tag, key.suite, key.key));
    if (!keys) continue;
    return rtp::SrtpContext(keys->params, std::move(keys->key));
  }
  return std::nullopt;
}

void install_recording_copy(Engine& engine, uint32_t dialog) {
  auto found = engine.recording_sessions.find(dialog);
  if (found == engine.recording_sessions.end()) return;
  RecordingSession& r = found->second;
  if (!r.answer.destinations[0] && !r.answer.destinations[1]) return;
  auto shared = session_for(engine, r.recorded_call);
  if (!shared) return;
  MediaSession::Guard s = MediaSession::lock(*shared);
  const bool encrypted_now = !std::holds_alternative<StreamKeys::Plain>(s->negotiated.keys.value);
  if (!r.offer_keys && !r.in_clear && encrypted_now) {
    // Keys were never offered for a call that was plain: its audio may not leave in the clear.
    if (s->taps.recording_copy) r.parked_copy = std::move(*s->taps.recording_copy);
    s->taps.recording_copy.reset();
    return;
  }
  if (!s->taps.recording_copy && r.parked_copy) {
    s->taps.recording_copy = std::move(r.parked_copy);
    r.parked_copy.reset();
  }
  if (!s->taps.recording_copy) {
    RecordingCopy copy;
    for (size_t i = 0; i < 2; ++i) {
      session::CopyStream& c = copy.streams[i];
      c.ssrc = r.starts[i].ssrc;
      c.base_sequence = r.starts[i].sequence;
      c.base_timestamp = r.starts[i].timestamp;
      c.copy_payload_type = r.payload_type;
      c.payload_type = i == 0 ? s->negotiated.codec.payload_type : s->negotiated.local_payload_type;
    }
    s->taps.recording_copy = std::move(copy);
  }
  for (size_t i = 0; i < 2; ++i) {
    session::CopyStream& c = s->taps.recording_copy->streams[i];
    if (!c.destination && r.answer.destinations[i]) {
      // Continues where the stream left off, or from its starting values.
      c.offsets_fixed = false;
      c.source.reset();
      if (c.forwarded) {
        c.base_sequence = c.next_sequence;
        c.base_timestamp = c.next_timestamp;
      }
    }
    c.destination = r.answer.destinations[i];
    if (r.offer_keys) c.srtp = std::move(r.answer.senders[i]);
    r.answer.senders[i].reset();
  }
}

void apply_recording_answer(Engine& engine, uint32_t dialog, const SessionDescription* answer) {
  auto found = engine.recording_sessions.find(dialog);
  if (found == engine.recording_sessions.end() || !answer) return;
  RecordingSession& r = found->second;
  for (size_t i = 0; i < 2; ++i) {
    r.answer.destinations[i] = answered_destination(*answer, i);
    r.answer.senders[i].reset();
    if (!r.offer_keys || !r.answer.destinations[i]) continue;
    r.answer.senders[i] = copy_stream_srtp(answer->media[i], (*r.offer_keys)[i]);
    // A stream the server will not take encrypted gets nothing.
    if (!r.answer.senders[i]) r.answer.destinations[i].reset();
  }
  install_recording_copy(engine, dialog);
}

// The re-INVITE for metadata that changed.
void recording_metadata_send(const Engine& engine, uint32_t dialog, std::vector<RecordingSend>& out) {
  auto found = engine.recording_sessions.find(dialog);
  if (found == engine.recording_sessions.end() || !found->second.metadata_changed) return;
  out.push_back(RecordingSend{dialog, RecordingSend::Metadata{metadata_of(found->second)}});
}

// The re-offer once the recorded call's codec changed.
void recording_reoffer_send(Engine& engine, uint32_t call, std::vector<RecordingSend>& out) {
  auto dialog = find_recording_for_call(engine, call);
  if (!dialog) return;
  const RecordingSession& r = engine.recording_sessions.at(*dialog);
  auto shared = session_for(engine, call);
  if (!shared) return;
  RecordedState state;
  {
    MediaSession::Guard s = MediaSession::lock(*shared);
    state = recorded_state(*s, std::nullopt);
  }
  if (state.codec.rtpmap.payload_type == r.payload_type) return;
  out.push_back(RecordingSend{
      *dialog, RecordingSend::Reoffer{call, recording_session_sdp(state.codec, r.config, r.origin_id, r.offer_keys),
                                      state.codec.rtpmap.payload_type, state.received_payload_type}});
}

void file_recording_reoffer(Engine& engine, uint32_t dialog, const RecordingSend::Reoffer& sent) {
  auto found = engine.recording_sessions.find(dialog);
  if (found == engine.recording_sessions.end()) return;
  RecordingSession& r = found->second;
  r.payload_type = sent.payload_type;
  auto shared = session_for(engine, sent.recorded_call);
  if (!shared) return;
  MediaSession::Guard s = MediaSession::lock(*shared);
  if (!s->taps.recording_copy) return;
  for (size_t i = 0; i < 2; ++i) {
    s->taps.recording_copy->streams[i].copy_payload_type = r.payload_type;
    s->taps.recording_copy->streams[i].payload_type = i == 0 ? sent.payload_type : sent.received_payload_type;
  }
}

std::optional<RecordingCopy> take_recording_copy(Engine& engine, uint32_t call) {
  auto shared = session_for(engine, call);
  if (!shared) return std::nullopt;
  MediaSession::Guard s = MediaSession::lock(*shared);
  std::optional<RecordingCopy> out;
  if (s->taps.recording_copy) out = std::move(*s->taps.recording_copy);
  s->taps.recording_copy.reset();
  return out;
}

void on_recorded_call_replaced(Engine& engine, const CallFacts& facts, core::Endpoint& endpoint,
                               const ev::CallReplaced& e, std::vector<RecordingSend>& out) {
  auto dialog = find_recording_for_call(engine, e.replaced);
  if (!dialog) return;
  RecordingSession& r = engine.recording_sessions.at(*dialog);
  r.recorded_call = e.call;
  r.metadata.parties[1].participant_id = new_metadata_id(endpoint);
  if (auto parties = parties_of(facts, e.call)) r.metadata.parties[1] = {r.metadata.parties[1].participant_id,
                                                                         (*parties)[1].aor, (*parties)[1].name};
  if (auto copy = take_recording_copy(engine, e.replaced)) r.parked_copy = std::move(copy);
  r.metadata_changed = true;
  install_recording_copy(engine, *dialog);
  recording_metadata_send(engine, *dialog, out);
  recording_reoffer_send(engine, e.call, out);
}

}  // namespace

std::vector<SrtpSuite> copy_stream_suites(const std::optional<std::vector<SrtpSuite>>& allowed,
                                          std::optional<SrtpSuite> call_suite) {
  const std::vector<SrtpSuite> start = allowed && !allowed->empty() ? *allowed : session::default_srtp_suite_order();
  if (!call_suite) return start;
  const auto tag_bytes = [](SrtpSuite s) {
    switch (s) {
      case SrtpSuite::AesCm32:
      case SrtpSuite::Aes256Cm32: return 4;
      case SrtpSuite::AeadAes128Gcm:
      case SrtpSuite::AeadAes256Gcm: return 16;
      default: return 10;
    }
  };
  const SrtpSuite s = *call_suite;
  const auto kept = [&](SrtpSuite c) {
    switch (s) {
      case SrtpSuite::AesCm80:
      case SrtpSuite::AesF8: return tag_bytes(c) >= 10 && c != SrtpSuite::Aes256Cm32;
      case SrtpSuite::AesCm32: return false;
      case SrtpSuite::AeadAes128Gcm: return c == SrtpSuite::AeadAes128Gcm || c == SrtpSuite::AeadAes256Gcm;
      default:
        return (c == SrtpSuite::Aes256Cm80 || c == SrtpSuite::Aes256Cm32 || c == SrtpSuite::AeadAes256Gcm) &&
               tag_bytes(c) >= tag_bytes(s);
    }
  };
  std::vector<SrtpSuite> out;
  for (SrtpSuite c : start)
    if (kept(c)) out.push_back(c);
  if (out.empty()) out.push_back(s);
  return out;
}

SessionDescription recording_session_sdp(const RecordedCodec& codec, const RecordConfig& config, uint64_t origin_id,
                                         const std::optional<std::array<std::vector<SdesOfferKey>, 2>>& keys) {
  SessionDescription d = SessionDescription::make(core::sdp::Origin::make(origin_id, 1, config.this_end.ip()),
                                                  core::sdp::Connection::make(config.this_end.ip()));
  const uint8_t pt = codec.rtpmap.payload_type;
  for (size_t i = 0; i < 2; ++i) {
    const SocketAddress& at = i == 0 ? config.this_end : config.far_end;
    MediaDescription m = MediaDescription::make("audio", at.port(), keys ? "RTP/SAVP" : "RTP/AVP", {std::to_string(pt)});
    if (!(at.ip() == config.this_end.ip())) m.connection = core::sdp::Connection::make(at.ip());
    m.attributes.push_back(Attribute::make("rtpmap", codec.rtpmap.to_value()));
    if (codec.fmtp) m.attributes.push_back(Attribute::make("fmtp", std::to_string(pt) + " " + *codec.fmtp));
    m.attributes.push_back(Attribute::flag("sendonly"));
    m.attributes.push_back(Attribute::make("label", i == 0 ? "1" : "2"));
    if (keys)
      for (const auto& value : session::sdes_crypto_values((*keys)[i]))
        m.attributes.push_back(core::sdp::CryptoAttribute::to_attribute(value));
    d.media.push_back(std::move(m));
  }
  return d;
}

std::string new_metadata_id(core::Endpoint& endpoint) {
  const std::string token = endpoint.random_token();
  Bytes raw;
  for (size_t i = 0; i + 1 < token.size() && raw.size() < 16; i += 2)
    raw.push_back(static_cast<uint8_t>(token_bits(token, i, 2)));
  return base64_encode(raw, Base64Alphabet::Standard, true);
}

std::optional<uint32_t> find_recording_for_call(const Engine& engine, uint32_t call) {
  for (const auto& [dialog, r] : engine.recording_sessions)
    if (r.recorded_call == call) return dialog;
  return std::nullopt;
}

RecordingOffer::RecordingOffer(Engine& engine, uint32_t call, RecordConfig config)
    : engine_(engine), call_(call), session_(std::move(config)) {}

Result<void, MediaError> RecordingOffer::write(const CallFacts& facts, core::Endpoint& endpoint) {
  Engine& engine = engine_;
  const uint32_t call = call_;
  if (find_recording_for_call(engine, call)) return make_unexpected(MediaError::of(K::AlreadyRecording));
  auto shared = session_for(engine, call);
  if (!shared) return make_unexpected(MediaError::of(K::NoDescription));
  RecordedState state;
  {
    MediaSession::Guard s = MediaSession::lock(*shared);
    state = recorded_state(*s, facts.hold(call));
  }
  const auto account = facts.account(call);
  if (!account) return make_unexpected(agent_refused(ua::Error(ua::error::NoSuchAccount{})));
  const AccountEntry* account_entry = engine.account_entry(*account);
  const bool account_in_clear = account_entry && account_entry->recording_in_clear;
  const session::CallEntry* entry = engine.call_entry(call);

  RecordingSession& r = session_;
  if (!state.encrypted || account_in_clear) {
    r.in_clear = account_in_clear;
  } else {
    const std::optional<std::vector<SrtpSuite>> allowed = entry ? entry->profile.srtp_suites : std::nullopt;
    const auto suites = copy_stream_suites(allowed, state.suite);
    std::array<std::vector<SdesOfferKey>, 2> keys;
    for (auto& list : keys)
      for (SrtpSuite suite : suites)
        list.push_back(SdesOfferKey{suite, session::draw_sdes_key(suite, engine.media.media_entropy)});
    r.offer_keys = std::move(keys);
  }
  auto parties = parties_of(facts, call);
  if (!parties) return make_unexpected(MediaError::of(K::NoSuchCall));
  r.metadata.session_id = new_metadata_id(endpoint);
  r.metadata.parties = *parties;
  r.metadata.parties[0].participant_id = new_metadata_id(endpoint);
  r.metadata.parties[1].participant_id = new_metadata_id(endpoint);
  r.metadata.streams[0] = new_metadata_id(endpoint);
  r.metadata.streams[1] = new_metadata_id(endpoint);
  r.hold = state.hold;
  const std::string first = endpoint.random_token();
  const std::string second = endpoint.random_token();
  r.origin_id = token_bits(first, 0, 16) >> 1;  // kept below 2^63 for peers that read it signed
  for (size_t i = 0; i < 2; ++i) {
    r.starts[i].ssrc = static_cast<uint32_t>(token_bits(first, 16 + 8 * i, 8));
    r.starts[i].sequence = static_cast<uint16_t>(token_bits(second, 12 * i, 4) & 0x7fff);
    r.starts[i].timestamp = static_cast<uint32_t>(token_bits(second, 12 * i + 4, 8));
  }

  const SessionDescription offer = recording_session_sdp(state.codec, r.config, r.origin_id, r.offer_keys);
  ua::CallRequest request(r.config.server);
  if (r.config.destination) {
    request.destination = r.config.destination;
    request.transport = r.config.transport;
  }
  auto with_metadata = ua::CallRequest::with_recording_metadata(std::move(request), metadata_of(r));
  if (!with_metadata) return make_unexpected(agent_refused(with_metadata.error()));
  *with_metadata = ua::CallRequest::with_offer(std::move(*with_metadata), ua::PlacedOffer::written(offer));
  if (r.offer_keys) {
    const bool secure = facts.signalling_secure(*account, *with_metadata) == 1;
    auto warn = session::check_sdes_signalling(entry && entry->sdes_over_tls_only, offer.media, secure);
    if (!warn) return make_unexpected(warn.error());
    r.insecure_keys = *warn;
  }
  account_ = *account;
  request_ = std::move(*with_metadata);
  payload_type_ = state.codec.rtpmap.payload_type;
  return {};
}

void RecordingOffer::file(uint32_t dialog, Instant now) {
  session_.recorded_call = call_;
  session_.payload_type = payload_type_;
  const bool warn = session_.insecure_keys;
  engine_.recording_sessions.insert_or_assign(dialog, std::move(session_));
  if (warn && engine_.log)
    engine_.log->emit(kLogWarn, "media", now, [&] {
      return fmt::format(
          "recording {} of call {}: its SDES keys travel in signalling that is not encrypted, readable on every hop "
          "that carries it (RFC 4568 8.3)",
          dialog, call_);
    });
}

Result<uint32_t, MediaError> end_recording_to_server(Engine& engine, uint32_t call) {
  auto dialog = find_recording_for_call(engine, call);
  if (!dialog) return make_unexpected(MediaError::of(K::NotRecording));
  (void)take_recording_copy(engine, call);
  engine.recording_sessions.erase(*dialog);
  return *dialog;
}

std::optional<RecordingDatagram> recording_poll(MediaSession& session) {
  if (!session.taps.recording_copy || session.taps.recording_copy->queue.empty()) return std::nullopt;
  RecordingCopy& copy = *session.taps.recording_copy;
  copy.handed_out = std::move(copy.queue.front());
  copy.queue.pop_front();
  return RecordingDatagram{copy.handed_out->destination, ByteSpan(copy.handed_out->bytes), copy.handed_out->leg == 1};
}

std::vector<RecordingSend> recording_sends(Engine& engine, const CallFacts& facts, core::Endpoint& endpoint,
                                           const ua::Event& event) {
  std::vector<RecordingSend> out;
  if (engine.recording_sessions.empty()) return out;
  if (const auto* e = event.get<ev::CallConfirmed>()) {
    if (engine.recording_sessions.contains(e->call)) apply_recording_answer(engine, e->call, e->sdp.get());
    return out;
  }
  if (const auto* e = event.get<ev::SessionChanged>()) {
    if (engine.recording_sessions.contains(e->call)) {
      const uint32_t recorded = engine.recording_sessions.at(e->call).recorded_call;
      apply_recording_answer(engine, e->call, e->remote_sdp.get());
      recording_metadata_send(engine, e->call, out);
      recording_reoffer_send(engine, recorded, out);
      return out;
    }
    recording_reoffer_send(engine, e->call, out);
    auto dialog = find_recording_for_call(engine, e->call);
    if (!dialog) return out;
    RecordingSession& r = engine.recording_sessions.at(*dialog);
    const uint8_t hold = static_cast<uint8_t>((e->hold.local ? 1 : 0) | (e->hold.remote ? 2 : 0));
    if (hold == r.hold) return out;
    r.hold = hold;
    r.metadata_changed = true;
    recording_metadata_send(engine, *dialog, out);
    return out;
  }
  if (const auto* e = event.get<ev::SessionChangeFailed>()) {
    if (!engine.recording_sessions.contains(e->call)) return out;
    recording_metadata_send(engine, e->call, out);
    recording_reoffer_send(engine, engine.recording_sessions.at(e->call).recorded_call, out);
    return out;
  }
  if (const auto* e = event.get<ev::CallReplaced>()) {
    on_recorded_call_replaced(engine, facts, endpoint, *e, out);
    return out;
  }
  if (const auto* e = event.get<ev::CallEnded>()) {
    if (auto found = engine.recording_sessions.find(e->call); found != engine.recording_sessions.end()) {
      // The server left: the call's audio stops going to it.
      (void)take_recording_copy(engine, found->second.recorded_call);
      engine.recording_sessions.erase(found);
      return out;
    }
    if (auto dialog = find_recording_for_call(engine, e->call)) {
      engine.recording_sessions.erase(*dialog);
      out.push_back(RecordingSend{*dialog, RecordingSend::Hangup{}});
    }
  }
  return out;
}

void file_recording_send(Engine& engine, const RecordingSend& send, const Result<void, ua::Error>& sent) {
  if (std::holds_alternative<RecordingSend::Metadata>(send.what)) {
    auto found = engine.recording_sessions.find(send.dialog);
    if (found != engine.recording_sessions.end())
      found->second.metadata_changed = !sent && sent.error().get<ua::error::ChangeInProgress>() != nullptr;
  } else if (const auto* reoffer = std::get_if<RecordingSend::Reoffer>(&send.what)) {
    if (sent) file_recording_reoffer(engine, send.dialog, *reoffer);
  }
}

}  // namespace tovrek::engine
