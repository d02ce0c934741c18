/*
 * Works out the real-time text two descriptions agree on and brings a session's text state to it.
 * negotiated_text yields the parameters without their random start values, and apply_text_update
 * compares them with what the session last applied, then drops, recreates or adjusts the text
 * state. The session's state and params are set and cleared together, params recording what the
 * state was last told.
 */
#include "tovrek/session/text_params.hpp"

#include <string_view>

#include "tovrek-base/text.hpp"
#include "tovrek-rtp/sdp_attributes.hpp"

namespace tovrek::session {
namespace {

using core::sdp::Direction;
using core::sdp::MediaDescription;
using core::sdp::SessionDescription;

// The payload type an rtpmap of the section gives the encoding (any case).
std::optional<uint8_t> text_payload_type_of(const MediaDescription& m, std::string_view encoding) {
  // The first matching rtpmap wins; one that does not parse is passed over.
  for (const auto& a : m.attributes) {
    if (a.name != "rtpmap" || !a.value) continue;
    auto map = core::sdp::Rtpmap::parse(*a.value);
    if (map && ascii_iequals(map->encoding, encoding)) return map->payload_type;
  }
  return std::nullopt;
}

// The "red" payload type when its fmtp repeats the t140 payload type.
std::optional<uint8_t> text_red_of(const MediaDescription& m, uint8_t t140) {
  const auto red = text_payload_type_of(m, "red");
  if (!red) return std::nullopt;
  const auto fmtp = m.fmtp(*red);
  if (!fmtp) return std::nullopt;
  std::string_view rest = *fmtp;
  bool any = false;
  // Each part between slashes must be the t140 number in decimal: with t140 98, "98/98/98" passes
  // and "98/97" fails. An empty fmtp leaves any false and so gives no redundancy.
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part != std::to_string(t140)) return std::nullopt;
    any = true;
  }
  return any ? red : std::nullopt;
}

// The far end states its direction from its own side, so it is mirrored here: ours SendRecv
// against theirs SendOnly gives RecvOnly, while SendOnly against SendOnly gives Inactive, as
// neither would listen.
Direction combined_text_direction(Direction ours, Direction theirs) {
  switch (theirs) {
    case Direction::SendRecv:
      return ours;
    case Direction::SendOnly:
      return ours == Direction::SendRecv || ours == Direction::RecvOnly ? Direction::RecvOnly : Direction::Inactive;
    case Direction::RecvOnly:
      return ours == Direction::SendRecv || ours == Direction::SendOnly ? Direction::SendOnly : Direction::Inactive;
    case Direction::Inactive:
      break;
  }
  return Direction::Inactive;
}

bool same_sending(const rtp::TextSettings& a, const rtp::TextSettings& b) {
  return a.cps == b.cps && a.redundancy == b.redundancy && a.red_payload_type == b.red_payload_type &&
         a.t140_payload_type == b.t140_payload_type;
}

bool same_receiving(const rtp::TextReceiverConfig& a, const rtp::TextReceiverConfig& b) {
  return a.redundancy == b.redundancy && a.red_payload_type == b.red_payload_type &&
         a.t140_payload_type == b.t140_payload_type;
}

// Clears both halves, since apply_text_update takes either one missing as no running text. The
// event is pushed only for a refusal, not when the descriptions simply no longer agree on text.
void drop_text(MediaSession& s, bool refused) {
  s.text_stream.state.reset();
  s.text_stream.params.reset();
  if (refused) s.events.push(MediaEvent{MediaEvent::Failed{MediaError::of(MediaError::Kind::NoText)}});
}

}  // namespace

std::optional<rtp::TextState::Params> negotiated_text(const SessionDescription& local, const SessionDescription& remote) {
  size_t index = 0;
  while (index < local.media.size() && !(local.media[index].media == "text" && local.media[index].port != 0)) ++index;
  // Sections are paired by position, as SDP offer and answer keep them in the same order; a remote
  // description with fewer sections has no partner to offer.
  if (index >= local.media.size() || index >= remote.media.size()) return std::nullopt;
  const MediaDescription& ours = local.media[index];
  const MediaDescription& theirs = remote.media[index];
  if (theirs.media != "text" || theirs.port == 0) return std::nullopt;
  // A connection line in the section takes precedence over the session-wide one.
  const auto& connection = theirs.connection ? theirs.connection : remote.connection;
  const auto ip = connection ? connection->ip_addr() : std::nullopt;
  if (!ip) return std::nullopt;
  const auto our_t140 = text_payload_type_of(ours, "t140");
  const auto their_t140 = text_payload_type_of(theirs, "t140");
  if (!our_t140 || !their_t140) return std::nullopt;
  const auto our_red = text_red_of(ours, *our_t140);
  const auto their_red = text_red_of(theirs, *their_t140);
  const bool redundancy = our_red && their_red;
  const auto cps = theirs.fmtp(*their_t140) ? rtp::fmtp_cps(*theirs.fmtp(*their_t140)) : std::nullopt;
  const Direction direction = combined_text_direction(ours.direction(local), theirs.direction(remote));

  rtp::TextState::Params params;
  // Sending uses the payload types the far end assigned and receiving uses our own: with ours 98
  // and theirs 100, text goes out as 100 and is expected as 98.
  params.sending = rtp::TextSettings::for_call(cps.has_value(), cps.value_or(0), redundancy,
                                               redundancy ? *their_red : 0, *their_t140);
  params.receiving.redundancy = redundancy;
  params.receiving.red_payload_type = redundancy ? *our_red : 0;
  params.receiving.t140_payload_type = *our_t140;
  params.far_end = SocketAddress(*ip, theirs.port);
  params.may_send = direction == Direction::SendRecv || direction == Direction::SendOnly;
  return params;
}

void draw_text_start(rtp::TextState::Params& params, SplitMix64& rng) {
  params.ssrc = static_cast<uint32_t>(rng.next_u64());
  // Keeps the start within 0 to 32767, so at least 32768 packets go out before the 16-bit number
  // wraps.
  params.sequence = static_cast<uint16_t>(rng.next_u64() & 0x7FFF);
  params.timestamp_base = static_cast<uint32_t>(rng.next_u64());
}

void apply_text_update(MediaSession& s, const std::optional<rtp::TextState::Params>& params, Instant now) {
  if (!params) return drop_text(s, false);
  if (!s.text_stream.state || !s.text_stream.params || s.text_stream.params->may_send != params->may_send) {
    // The sending half cannot be told a new direction; it starts over.
    rtp::TextState::Params fresh = *params;
    // Drawn on this path only, so a change made in place keeps the SSRC, sequence and timestamp
    // base of the running stream.
    draw_text_start(fresh, s.rng);
    auto text = rtp::TextState::create(fresh, now);
    if (!text) return drop_text(s, true);
    s.text_stream.state = std::move(*text);
    s.text_stream.params = std::move(fresh);
    return;
  }
  rtp::TextState::Params& applied = *s.text_stream.params;
  if (!same_receiving(applied.receiving, params->receiving))
    if (!s.text_stream.state->replace_receiving(params->receiving)) return drop_text(s, true);
  // If this is refused, the receiving change accepted just before goes too, because the whole text
  // state is dropped.
  if (!same_sending(applied.sending, params->sending))
    if (!s.text_stream.state->reconfigure_sending(params->sending)) return drop_text(s, true);
  if (applied.far_end != params->far_end) s.text_stream.state->set_far_end(params->far_end);
  // Copied field by field because the drawn values in params are still zero, and assigning the
  // whole struct would wipe the recorded ones. may_send is already equal here.
  applied.sending = params->sending;
  applied.receiving = params->receiving;
  applied.far_end = params->far_end;
}

}  // namespace tovrek::session
