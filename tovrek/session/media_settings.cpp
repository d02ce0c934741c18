/*
 * Keeps the media settings that calls start from and turns them into the formats of an offer. Each
 * setter checks its input and returns either a changed copy or a MediaError, so the caller's
 * settings are never half updated. New codec names also pass through the frame length check,
 * because one length has to suit the whole list. For an offer, the codec order becomes the format
 * order; in the other direction, SDP formats are mapped back to codecs to tell what both ends
 * share.
 */
#include "tovrek/session/media_settings.hpp"

#include <algorithm>

#include "tovrek-base/text.hpp"
#include "tovrek/session/packet_scratch.hpp"

namespace tovrek::session {
namespace {

bool contains(const std::vector<Codec>& codecs, Codec codec) {
  return std::find(codecs.begin(), codecs.end(), codec) != codecs.end();
}

// One frame length serves the whole list, so each codec can veto it. 30 ms passes the
// multiple-of-ten rule for G.729 alone but fails once Opus is listed; 5 ms does the reverse.
bool frame_fits(const std::vector<Codec>& codecs, uint32_t ms) {
  // Zero needs its own test: 0 % 10 is 0, so the G.729 rule would accept it.
  if (ms == 0) return false;
  if (contains(codecs, Codec::Opus) && ms != 5 && ms != 10 && ms != 20 && ms != 40 && ms != 60) return false;
  if (contains(codecs, Codec::G729) && ms % 10 != 0) return false;
  // Opus frames always fit in the largest payload.
  return std::all_of(codecs.begin(), codecs.end(), [&](Codec c) { return frame_bytes(c, ms) <= kMaxFramePayload; });
}

// The names codec lists print are the names they are configured by.
std::optional<Codec> codec_by_name(std::string_view name) {
  // The walk relies on the enumerators running from 0 without gaps and on L16Wideband being the
  // last; a codec added after it would not be found by name.
  for (uint8_t i = 0; i <= static_cast<uint8_t>(Codec::L16Wideband); ++i) {
    const auto codec = static_cast<Codec>(i);
    if (ascii_iequals(name, codec_info(codec).display_name)) return codec;
  }
  return std::nullopt;
}

bool is_dynamic(Codec codec) {
  return codec == Codec::Opus || codec == Codec::L16Narrowband || codec == Codec::L16Wideband;
}

// The 0 returned by default is also PCMU's number, so the result counts only for codecs that
// is_dynamic rejects; media_formats replaces it for the others.
uint8_t static_payload_type(Codec codec) {
  switch (codec) {
    case Codec::Pcmu:
      return 0;
    case Codec::Pcma:
      return 8;
    case Codec::G722:
      return 9;
    case Codec::G729:
      return 18;
    default:
      return 0;
  }
}

bool within(Duration d, Duration low, Duration high) { return d >= low && d <= high; }

}  // namespace

MediaSettings default_codec_catalogue() {
  MediaSettings s;
  s.codecs = {Codec::Opus, Codec::G722, Codec::Pcmu, Codec::Pcma};
  return s;
}

const std::vector<SrtpSuite>& default_srtp_suite_order() {
  // Built on the first call and kept until the program ends, so references to it stay valid.
  static const std::vector<SrtpSuite> kOrder{SrtpSuite::AeadAes256Gcm, SrtpSuite::AesCm80};
  return kOrder;
}

Result<MediaSettings, MediaError> parse_codec_names(const MediaSettings& settings,
                                                    const std::vector<std::string_view>& names) {
  if (names.empty()) return make_unexpected(MediaError::of(MediaError::Kind::NoCodecs));
  std::vector<Codec> order;
  for (std::string_view name : names) {
    const auto codec = codec_by_name(name);
    // A repeat gets the same error as an unknown name: "PCMU", "pcmu" is refused at the second
    // entry.
    if (!codec || contains(order, *codec)) return make_unexpected(MediaError::unsupported_codec(std::string(name)));
    order.push_back(*codec);
  }
  MediaSettings next = settings;
  next.codecs = std::move(order);
  // The old frame length meets the new order here: settings at 5 ms that switch to G.729 alone are
  // refused with bad_frame_length(5).
  return set_frame_ms(next, settings.frame_ms);
}

Result<MediaSettings, MediaError> codec_names_with_catalogue(const std::vector<std::string_view>& names) {
  return parse_codec_names(default_codec_catalogue(), names);
}

Result<MediaSettings, MediaError> set_frame_ms(const MediaSettings& settings, uint32_t frame_ms) {
  if (!frame_fits(settings.codecs, frame_ms)) return make_unexpected(MediaError::bad_frame_length(frame_ms));
  MediaSettings next = settings;
  next.frame_ms = frame_ms;
  return next;
}

Result<MediaSettings, MediaError> set_srtp_suite_order(const MediaSettings& settings,
                                                       const std::vector<SrtpSuite>& suites) {
  // Sorting a copy brings duplicates side by side for adjacent_find, while the caller's order,
  // which is the preference, is what gets stored.
  std::vector<SrtpSuite> sorted = suites;
  std::sort(sorted.begin(), sorted.end());
  if (suites.empty() || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    return make_unexpected(MediaError::of(MediaError::Kind::NoSrtpSuite));
  MediaSettings next = settings;
  next.srtp_suites = suites;
  return next;
}

// The reference may point into `settings`, so it must not outlive them.
const std::vector<SrtpSuite>& srtp_suite_order(const MediaSettings& settings) {
  return settings.srtp_suites ? *settings.srtp_suites : default_srtp_suite_order();
}

core::sdp::OfferedFormat codec_settings_entry(Codec codec, uint8_t payload_type) {
  const CodecInfo& info = codec_info(codec);
  core::sdp::OfferedFormat f;
  f.payload_type = payload_type;
  f.encoding = std::string(info.encoding);
  f.clock_rate = info.rtp_clock;
  if (codec == Codec::Opus) {
    f.parameters = "2";
    f.fmtp = "useinbandfec=1";
  }
  return f;
}

MediaFormats media_formats(const MediaSettings& settings) {
  MediaFormats out;
  // Only dynamic codecs use up a number: Opus, G722, L16Wideband become 96, 9, 97.
  unsigned next_dynamic = 96;
  for (Codec codec : settings.codecs) {
    uint8_t pt = static_payload_type(codec);
    if (is_dynamic(codec)) {
      pt = static_cast<uint8_t>(next_dynamic);
      if (next_dynamic < 255) ++next_dynamic;
    }
    core::sdp::OfferedFormat f = codec_settings_entry(codec, pt);
    if (codec == Codec::G729) f.fmtp = settings.annex_b ? "annexb=yes" : "annexb=no";
    out.formats.push_back(std::move(f));
  }
  out.telephone_event = settings.telephone_event;
  out.rtcp_mux = settings.rtcp_mux_asked();
  out.rtcp_xr_toggle = settings.rtcp_xr_toggle;
  return out;
}

// Formats that match no known codec are dropped, so positions in the result need not line up with
// those in `formats`.
std::vector<Codec> codecs_of_formats(const std::vector<core::sdp::OfferedFormat>& formats) {
  std::vector<Codec> out;
  for (const auto& f : formats)
    if (auto codec = codec_from_rtpmap(f.encoding, f.parameters, f.clock_rate)) out.push_back(*codec);
  return out;
}

std::vector<CodecCandidate> codec_candidates(const std::vector<Codec>& local,
                                             const std::vector<core::sdp::Rtpmap>& far_end, Codec chosen) {
  std::vector<CodecCandidate> out;
  for (Codec codec : local) {
    // A codec neither chosen nor offered keeps the outcome a new CodecCandidate starts with.
    CodecCandidate c;
    c.codec = codec;
    const bool offered = std::any_of(far_end.begin(), far_end.end(), [&](const core::sdp::Rtpmap& m) {
      return codec_from_rtpmap(m.encoding, m.parameters, m.clock_rate) == codec;
    });
    if (codec == chosen) {
      c.outcome = CodecCandidate::Outcome::Chosen;
    } else if (offered) {
      c.outcome = CodecCandidate::Outcome::Outranked;
      c.outranked_by = chosen;
    }
    out.push_back(c);
  }
  return out;
}

Result<void, MediaError> ConsentTone::validate() const { return check_consent_tone(*this); }

Result<void, MediaError> check_consent_tone(const ConsentTone& tone) {
  if (tone.frequency_hz < 300 || tone.frequency_hz > 3400)
    return make_unexpected(MediaError::consent_tone("frequency_hz is outside 300 to 3400"));
  if (tone.level_dbm0 < -40 || tone.level_dbm0 > -3)
    return make_unexpected(MediaError::consent_tone("level_dbm0 is outside -40 to -3"));
  if (!within(tone.length, Duration::from_millis(50), Duration::from_secs(2)))
    return make_unexpected(MediaError::consent_tone("length is outside 50 ms to 2 s"));
  // The interval must exceed the length, so 2 s with a 2 s beep is refused, while exactly 600 s
  // passes.
  if (tone.interval <= tone.length || tone.interval > Duration::from_secs(600))
    return make_unexpected(MediaError::consent_tone("interval is not longer than a beep and at most ten minutes"));
  return {};
}

}  // namespace tovrek::session
