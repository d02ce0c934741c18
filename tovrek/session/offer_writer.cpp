/*
 * Builds the session description of an offer from the call's profile and keys, and the random
 * numbers a call starts with. build_sdp settles formats, then keying, before the audio section is
 * written, because keying can force RTCP multiplexing; feedback and fingerprint lines are put into
 * the finished section. check_sdes_signalling decides from a list of sections whether their keys
 * may go out over the signalling in use.
 */
#include "tovrek/session/offer_writer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tovrek-core/sdp/offer_answer.hpp"
#include "tovrek-rtp/sdp_attributes.hpp"
#include "tovrek/session/media_settings.hpp"

namespace tovrek::session {
namespace {

using core::sdp::Attribute;
using core::sdp::MediaDescription;
using core::sdp::OfferKeying;

core::sdp::MediaOffer offer_formats_of(const MediaProfile& profile) {
  MediaSettings settings;
  settings.codecs = profile.codecs;
  settings.telephone_event = profile.offer_dtmf;
  settings.rtcp_mux = profile.offer_rtcp_mux;
  settings.annex_b = profile.g729_annex_b;
  settings.rtcp_xr_toggle = profile.rtcp_xr ? 1 : 0;
  MediaFormats made = media_formats(settings);
  core::sdp::MediaOffer offer;
  offer.formats = std::move(made.formats);
  offer.telephone_events = made.telephone_event;
  offer.rtcp_mux = profile.rtcp_mux_wanted();
  offer.rtcp_xr = made.rtcp_xr_toggle == 1;
  return offer;
}

// The keying the policy asks for and whether it forces RTCP multiplexing.
std::pair<OfferKeying, bool> offer_keying_for(SrtpPolicy policy, const std::optional<std::vector<SdesOfferKey>>& keys,
                                              const std::optional<DtlsSetup>& dtls) {
  switch (policy) {
    case SrtpPolicy::NotOffered:
      return {OfferKeying{OfferKeying::Plain{}}, false};
    case SrtpPolicy::DtlsOrSdes:
      // build_sdp adds the fingerprint beside these SDES lines. Multiplexing is forced because the
      // peer may choose DTLS-SRTP, which here runs RTP and RTCP on one port.
      if (keys) return {OfferKeying{OfferKeying::Sdes{sdes_crypto_values(*keys)}}, true};
      return {OfferKeying{OfferKeying::Plain{}}, false};
    default:
      break;
  }
  // Under the remaining policies a DTLS set-up wins over SDES keys, and with neither the offer is
  // plain. Of these, DTLS alone forces multiplexing.
  if (dtls) return {OfferKeying{OfferKeying::Dtls{dtls->fingerprint, dtls->setup}}, true};
  if (!keys) return {OfferKeying{OfferKeying::Plain{}}, false};
  if (policy == SrtpPolicy::BestEffort) return {OfferKeying{OfferKeying::SdesBestEffort{sdes_crypto_values(*keys)}}, false};
  return {OfferKeying{OfferKeying::Sdes{sdes_crypto_values(*keys)}}, false};
}

bool is_direction_flag(const Attribute& a) { return a.direction().has_value(); }

void insert_before(std::vector<Attribute>& attributes, std::vector<Attribute>::iterator at,
                   std::initializer_list<Attribute> lines) {
  attributes.insert(at, lines);
}

void offer_feedback(MediaDescription& m) {
  // RTP/SAVP becomes RTP/SAVPF; a protocol that already is a feedback profile must not get a
  // second F.
  if (!rtp::is_feedback_profile(m.protocol)) m.protocol += "F";
  const rtp::RtcpFeedback nack{std::nullopt, rtp::RtcpFeedback::Kind::Nack, 0};
  // Without a direction attribute the new lines go to the end.
  auto at = std::find_if(m.attributes.begin(), m.attributes.end(), is_direction_flag);
  insert_before(m.attributes, at, {nack.fmt(), Attribute::flag("rtcp-rsize")});
}

// The caller makes sure that the digits lie within the token. Each one shifts the value by four
// bits, so "1aF" gives 431; a character that is no hex digit counts as 0.
uint64_t hex_digits_value(std::string_view token, size_t from, size_t count) {
  uint64_t v = 0;
  for (size_t i = from; i < from + count; ++i) {
    const char c = token[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    v = (v << 4) | digit;
  }
  return v;
}

MediaDescription text_offer_section(uint16_t port) {
  // Payload type 100 comes first, so redundancy is preferred to bare T.140; its fmtp names 98
  // three times, for the current text and two earlier generations.
  MediaDescription t = MediaDescription::make("text", port, "RTP/AVP", {"100", "98"});
  t.bandwidths = {"RS:0", "RR:0"};  // no RTCP for the text stream
  t.attributes = {Attribute::make("rtpmap", "98 t140/1000"), Attribute::make("rtpmap", "100 red/1000"),
                  Attribute::make("fmtp", "100 98/98/98"), Attribute::flag("sendrecv")};
  return t;
}

}  // namespace

std::vector<core::sdp::CryptoFields> sdes_crypto_values(const std::vector<SdesOfferKey>& keys) {
  std::vector<core::sdp::CryptoFields> values;
  uint32_t tag = 1;
  for (const SdesOfferKey& k : keys) values.push_back(core::sdp::CryptoAttribute::make(tag++, k.suite, k.key).to_value());
  return values;
}

core::sdp::SessionDescription build_sdp(const MediaProfile& profile, const SocketAddress& media_address,
                                        uint64_t session_id, uint64_t session_version,
                                        const std::optional<std::vector<SdesOfferKey>>& sdes_keys,
                                        const std::optional<DtlsSetup>& dtls,
                                        const std::optional<SocketAddress>& text_address) {
  auto session = core::sdp::SessionDescription::make(
      core::sdp::Origin::make(session_id, session_version, media_address.ip()),
      core::sdp::Connection::make(media_address.ip()));
  core::sdp::MediaOffer offer = offer_formats_of(profile);
  auto [keying, force_mux] = offer_keying_for(profile.srtp_policy, sdes_keys, dtls);
  offer = std::move(offer).with_keying(std::move(keying));
  offer.rtcp_mux = offer.rtcp_mux || force_mux;
  MediaDescription audio =
      MediaDescription::offer(offer, "audio", media_address.port(), core::sdp::Direction::SendRecv);
  if (profile.feedback) offer_feedback(audio);
  if (profile.srtp_policy == SrtpPolicy::DtlsOrSdes && dtls) {
    // Both ways offered: SDES lines on the secure profile and a fingerprint to answer with DTLS-SRTP.
    auto at = std::find_if(audio.attributes.begin(), audio.attributes.end(),
                           [](const Attribute& a) { return a.name == "crypto"; });
    insert_before(audio.attributes, at,
                  {Attribute::make("fingerprint", dtls->fingerprint), Attribute::make("setup", dtls->setup)});
  }
  session.media.push_back(std::move(audio));
  // The text section is plain RTP/AVP with no keys or candidates, so it joins only an offer that
  // uses neither SRTP nor ICE.
  if (text_address && profile.srtp_policy == SrtpPolicy::NotOffered && profile.ice_policy == IcePolicy::Off)
    session.media.push_back(text_offer_section(text_address->port()));
  return session;
}

CallRandomValues call_random_values_from_token(std::string_view token) {
  CallRandomValues v;
  // Each length test guards the digits read after it: 16 digits give SSRC, timestamp and session
  // id, but no sequence number or seed.
  if (token.size() < 8) return v;
  v.ssrc = static_cast<uint32_t>(hex_digits_value(token, 0, 8));
  if (token.size() < 16) return v;
  // SSRC ffffffff with timestamp 00000001 makes the session id 7fffffff00000001; the mask touches
  // the id alone, so the SSRC keeps its top bit.
  v.initial_timestamp = static_cast<uint32_t>(hex_digits_value(token, 8, 8));
  // An o= session id must fit a signed 64-bit integer (RFC 3264 section 5).
  v.session_id = ((uint64_t{v.ssrc} << 32) | v.initial_timestamp) & kMaxSessionNumber;
  if (token.size() < 20) return v;
  // The mask turns ffff into 7fff, and a start in the lower half keeps the number from wrapping
  // early in the call.
  v.initial_sequence = static_cast<uint16_t>(hex_digits_value(token, 16, 4) & 0x7fff);
  if (token.size() < 32) return v;
  v.rng_seed = hex_digits_value(token, 20, 12);
  return v;
}

// Testing before adding keeps UINT64_MAX from wrapping to 0, and a last value above the limit
// comes back to it.
uint64_t next_session_version(uint64_t last) { return last >= kMaxSessionNumber ? kMaxSessionNumber : last + 1; }

CallRandomValues call_random_values(core::Endpoint& endpoint) {
  return call_random_values_from_token(endpoint.random_token());
}

Result<bool, MediaError> check_sdes_signalling(bool sdes_over_tls_only, const std::vector<MediaDescription>& media,
                                               bool signalling_secure) {
  for (const MediaDescription& m : media) {
    // Port 0 marks a section that is not in use, so its keys do not count.
    if (m.port == 0) continue;
    const bool keyed = std::any_of(m.attributes.begin(), m.attributes.end(), [](const Attribute& a) {
      return core::sdp::eq_ignore_ascii_case(a.name, "crypto");
    });
    if (!keyed) continue;
    // The first live section with a crypto line settles the result, since the signalling is the
    // same for all of them.
    if (signalling_secure) return false;
    if (sdes_over_tls_only) return make_unexpected(MediaError::of(MediaError::Kind::KeysWouldTravelInClear));
    return true;
  }
  return false;
}

}  // namespace tovrek::session
