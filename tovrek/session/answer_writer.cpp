/*
 * Builds an SDP answer by walking the offer's media sections in order and giving each a chosen
 * stream or an empty choice. Audio passes through format filtering, then keying, then attributes,
 * and is given up in the first two steps when no codec is shared or a needed key cannot be made.
 * Text is considered only when text_answerable accepts the call as a whole. The choices hold one
 * entry for each offered section, so a position in the offer is also the position in the answer.
 */
#include "tovrek/session/answer_writer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tovrek-core/sdp/offer_answer.hpp"
#include "tovrek-rtp/sdp_attributes.hpp"
#include "tovrek/session/offer_refusal.hpp"
#include "tovrek/session/sdes_policy.hpp"
#include "tovrek/session/text_formats.hpp"

namespace tovrek::session {
namespace {

using core::sdp::Attribute;
using core::sdp::MediaDescription;
using core::sdp::Rtpmap;
using core::sdp::StreamAnswer;
using core::sdp::eq_ignore_ascii_case;

// The section's rtpmap for the payload type, else the static table's.
std::optional<Rtpmap> answer_rtpmap_of(const MediaDescription& m, uint8_t pt) {
  // An offer may list a static type such as 0 without an rtpmap line; without the fallback that
  // format would count as unknown.
  if (auto map = m.rtpmap(pt)) return map;
  return core::sdp::StaticPayloadType::name(pt);
}

// Gives nothing for a format that is no payload type, has no mapping, or maps to an encoding
// codec_from_rtpmap does not know.
std::optional<Codec> codec_of_format(const MediaDescription& m, const std::string& format) {
  const auto pt = core::sdp::read_payload_type(format);
  if (!pt) return std::nullopt;
  const auto map = answer_rtpmap_of(m, *pt);
  if (!map) return std::nullopt;
  return codec_from_rtpmap(map->encoding, map->parameters, map->clock_rate);
}

// The first format whose encoding has this name.
std::optional<uint8_t> first_format_named(const MediaDescription& m, std::string_view encoding) {
  for (const auto& f : m.formats)
    if (auto pt = core::sdp::read_payload_type(f))
      if (auto map = answer_rtpmap_of(m, *pt); map && eq_ignore_ascii_case(map->encoding, encoding)) return pt;
  return std::nullopt;
}

// Strips spaces only; a tab stays part of the text and makes a comparison fail.
std::string_view answer_trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Annex B unless the offer's fmtp says annexb=no.
bool answer_annexb_allowed(const MediaDescription& m, uint8_t pt) {
  const auto fmtp = m.fmtp(pt);
  if (!fmtp) return true;
  // Items are cut at ';' and then at their first '='. From "x=1; annexb=no" come "x=1" and "
  // annexb=no", and the second matches once its leading space is trimmed.
  std::string_view rest = *fmtp;
  while (!rest.empty()) {
    const size_t end = rest.find(';');
    const std::string_view item = rest.substr(0, end);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos && eq_ignore_ascii_case(answer_trimmed(item.substr(0, eq)), "annexb") &&
        eq_ignore_ascii_case(answer_trimmed(item.substr(eq + 1)), "no"))
      return false;
    // The last item has no ';' behind it. Going on would remove npos + 1 characters, which wraps
    // to 0, and the loop would not end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

// RFC 5888 9.2: an answered section carries the identification its offer gave it.
void echo_mid(const MediaDescription& offered, StreamAnswer& answer) {
  if (const Attribute* mid = offered.attribute("mid"); mid && mid->value)
    answer.attributes.push_back(Attribute::make("mid", *mid->value));
}

bool offer_has_crypto(const MediaDescription& m) {
  return std::any_of(m.attributes.begin(), m.attributes.end(), [](const Attribute& a) { return a.name == "crypto"; });
}

// Gives nothing to refuse the section. Both grounds for refusal, no shared codec and no usable
// key, are settled before the answer is built, so no half-filled stream has to be undone.
std::optional<StreamAnswer> answer_audio(const MediaProfile& profile, const core::sdp::SessionDescription& offer,
                                         const MediaDescription& s, uint16_t port,
                                         const std::optional<core::sdp::SdesKeyMaterial>& answer_key,
                                         const std::optional<DtlsSetup>& dtls) {
  // Formats: events when offered here, CN always, and the codecs of the profile, in the offer's order.
  std::vector<std::string> kept;
  std::vector<uint8_t> kept_g729;
  // Telephone events and CN are kept without setting this, so an offer with nothing but those two
  // is refused: they cannot carry speech alone.
  bool common = false;
  for (const auto& f : s.formats) {
    const auto pt = core::sdp::read_payload_type(f);
    if (!pt) continue;
    const auto map = answer_rtpmap_of(s, *pt);
    if (!map) continue;
    if (eq_ignore_ascii_case(map->encoding, "telephone-event")) {
      if (profile.offer_dtmf) kept.push_back(f);
      continue;
    }
    if (eq_ignore_ascii_case(map->encoding, "CN")) {
      kept.push_back(f);
      continue;
    }
    const auto codec = codec_from_rtpmap(map->encoding, map->parameters, map->clock_rate);
    if (!codec || std::find(profile.codecs.begin(), profile.codecs.end(), *codec) == profile.codecs.end()) continue;
    common = true;
    kept.push_back(f);
    if (*codec == Codec::G729) kept_g729.push_back(*pt);
  }
  if (!common) return std::nullopt;

  // Keying. DTLS-SRTP here runs RTP and RTCP on one port, so an offer that
  // keeps RTCP apart is keyed by SDES or refused.
  const bool secure = s.is_secure();
  // DTLS needs this end's setup and a secure section. Under DtlsOrSdes the section must also bring
  // a fingerprint, otherwise the choice falls to SDES; the other policies do not test for one
  // here.
  const bool dtls_chosen = dtls && secure && !rtcp_kept_apart(offer, s) &&
                           (profile.srtp_policy != SrtpPolicy::DtlsOrSdes || s.has_attribute("fingerprint"));
  std::optional<core::sdp::CryptoFields> crypto;
  const bool sdes_needed = secure && !dtls_chosen;
  // BestEffort looks for a crypto line even on a section that is not marked secure, so such a
  // stream can still be encrypted.
  if (sdes_needed || profile.srtp_policy == SrtpPolicy::BestEffort) {
    const auto chosen = choose_crypto_attribute(s.attributes, profile.srtp_suites);
    if (chosen && answer_key) {
      crypto = sdes_answer_crypto_value(*chosen, *answer_key);
      if (!crypto) return std::nullopt;
    } else if (sdes_needed || offer_has_crypto(s)) {
      return std::nullopt;  // a line offered that this end cannot key
    }
  }

  StreamAnswer answer = MediaDescription::answer_with_formats(s, port, kept);
  echo_mid(s, answer);
  // A G.729 fmtp that is silent about annexb means yes, so a "no" has to be written out. If the
  // offer says annexb=no for type 18, the answer carries "18 annexb=no" even when the profile
  // allows Annex B.
  for (uint8_t pt : kept_g729) {
    const bool annex_b = profile.g729_annex_b && answer_annexb_allowed(s, pt);
    answer.attributes.push_back(Attribute::make("fmtp", fmt::format("{} annexb={}", pt, annex_b ? "yes" : "no")));
  }
  // rtcp-mux may be answered only where it was offered. With DTLS chosen it is echoed whatever the
  // profile wants, because both flows then share one port.
  if (s.has_attribute("rtcp-mux") && (dtls_chosen || profile.rtcp_mux_wanted()))
    answer.attributes.push_back(Attribute::flag("rtcp-mux"));
  if (profile.rtcp_xr) answer.attributes.push_back(Attribute::make("rtcp-xr", "voip-metrics"));
  if (profile.feedback) {
    // Payload types come from the answer, not the offer, so that feedback is not agreed for a
    // format dropped above.
    const auto pts = core::sdp::payload_types(answer.formats);
    for (auto& a : rtp::answer_rtcp_feedback(s, pts, true)) answer.attributes.push_back(std::move(a));
  }
  if (crypto) answer.attributes.push_back(core::sdp::CryptoAttribute::to_attribute(*crypto));
  if (dtls_chosen) {
    // dtls_chosen is true only when dtls holds a value, so it can be dereferenced here.
    answer.attributes.push_back(Attribute::make("fingerprint", dtls->fingerprint));
    answer.attributes.push_back(Attribute::make("setup", dtls->setup));
  }
  return answer;
}

// T.140 and, when its fmtp names only T.140, its redundancy; none without T.140.
std::optional<StreamAnswer> answer_text(const MediaDescription& t, uint16_t port) {
  const auto t140 = first_format_named(t, "t140");
  if (!t140) return std::nullopt;
  const auto red = first_format_named(t, "red");
  // A red format with no fmtp, or with one parse_red_fmtp refuses, is left out and T.140 is
  // answered alone.
  bool red_usable = false;
  if (red)
    if (auto fmtp = t.fmtp(*red)) red_usable = rtp::parse_red_fmtp(*fmtp, *t140).has_value();
  const auto kept = text_stream_formats(t.formats, *t140, red_usable ? red : std::nullopt);
  StreamAnswer answer = MediaDescription::answer_with_formats(t, port, kept);
  echo_mid(t, answer);
  return answer;
}

// Decides for the whole call, not for one text section: it takes a text address, ICE off, a policy
// that does not insist on encryption, and no secure section in use. A section offered with port 0
// is already declined and does not count.
bool text_answerable(const MediaProfile& profile, const core::sdp::SessionDescription& offer,
                     const std::optional<SocketAddress>& text_address) {
  if (!text_address || profile.ice_policy != IcePolicy::Off) return false;
  switch (profile.srtp_policy) {
    case SrtpPolicy::Required:
    case SrtpPolicy::DtlsRequired:
    case SrtpPolicy::DtlsOrSdes: return false;
    default: break;
  }
  // The text stream has no keys of its own.
  return std::none_of(offer.media.begin(), offer.media.end(),
                      [](const MediaDescription& m) { return m.port != 0 && m.is_secure(); });
}

}  // namespace

std::optional<core::sdp::CryptoFields> sdes_answer_crypto_value(const core::sdp::CryptoAttribute& remote,
                                                                const core::sdp::SdesKeyMaterial& key) {
  // The material is the key followed by its salt. For AES_CM_128_HMAC_SHA1_80 that is 16 + 14
  // bytes, so 30 - 16 must equal 14. The key length is compared first, and the subtraction runs
  // only when it fits.
  const auto info = core::srtp_suite_info(remote.suite);
  if (key.key_len() != info.key_len || key.bytes().size() - key.key_len() != info.salt_len) return std::nullopt;
  return core::sdp::CryptoAttribute::make(remote.tag, remote.suite, key).to_value();
}

std::optional<Codec> next_listed_codec(const MediaDescription& media, size_t& position) {
  // The position moves on before the format is decoded, so skipped formats are consumed too and
  // repeated calls make progress. At the end of the list the result is empty and the position
  // equals the list's size.
  while (position < media.formats.size())
    if (auto codec = codec_of_format(media, media.formats[position++])) return codec;
  return std::nullopt;
}

Result<core::sdp::SessionDescription, MediaError> build_sdp_answer(
    const MediaProfile& profile, const core::sdp::SessionDescription& offer, const SocketAddress& media_address,
    uint64_t session_id, uint64_t session_version, const std::optional<core::sdp::SdesKeyMaterial>& answer_key,
    const std::optional<DtlsSetup>& dtls, const std::optional<SocketAddress>& text_address) {
  bool text_open = text_answerable(profile, offer, text_address);
  bool audio_answered = false;
  std::optional<size_t> text_index;
  std::vector<std::optional<StreamAnswer>> choices;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const MediaDescription& m = offer.media[i];
    std::optional<StreamAnswer> choice;
    if (m.media == "text" && m.port != 0 && text_open) {
      text_open = false;  // one text stream at most; a refused one ends the search
      choice = answer_text(m, text_address->port());
      if (choice) text_index = i;
    } else if (m.media == "audio" && m.port != 0 && !audio_answered) {
      choice = answer_audio(profile, offer, m, media_address.port(), answer_key, dtls);
      // Unlike text, a refused audio section leaves the search open. If the first one cannot be
      // keyed, a second audio section can still be answered; once one is taken, later ones are
      // refused.
      audio_answered = choice.has_value();
    }
    choices.push_back(std::move(choice));
  }
  auto answer = core::sdp::SessionDescription::answer(
      offer, core::sdp::Origin::make(session_id, session_version, media_address.ip()),
      core::sdp::Connection::make(media_address.ip()), std::move(choices));
  if (!answer) return make_unexpected(MediaError::description(answer.error()));
  // The index was taken from the offer and is used on the answer, which relies on the sections
  // keeping their order.
  if (text_index) answer->media[*text_index].bandwidths = {"RS:0", "RR:0"};  // no RTCP for text
  return std::move(*answer);
}

}  // namespace tovrek::session
