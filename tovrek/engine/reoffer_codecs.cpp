// A new codec order offered on an established call. The audio section is
// written afresh from the new order, then renumbered so that every codec
// the call has already named keeps its number (a far end may have bound its
// decoder to it) and a new one takes the lowest dynamic number never used.
#include <algorithm>
#include <map>
#include <string>

#include "tovrek-base/text.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/engine/reoffer_send.hpp"
#include "tovrek/engine/reoffers.hpp"
#include "tovrek/session/media_settings.hpp"
#include "tovrek/session/offer_writer.hpp"

namespace tovrek::engine {

using session::MediaError;

namespace {

using K = MediaError::Kind;
using core::sdp::Attribute;
using core::sdp::MediaDescription;
using core::sdp::Rtpmap;

constexpr uint8_t kFirstDynamic = 96;
constexpr uint8_t kLastDynamic = 127;

// The payload number is left out on purpose: this asks whether two maps name one codec. Both sides
// need to have gone through comparable_rtpmap, since the encoding is compared byte for byte.
bool same_codec(const Rtpmap& a, const Rtpmap& b) {
  return a.encoding == b.encoding && a.clock_rate == b.clock_rate && a.parameters == b.parameters;
}

// Maps are normalised as they are collected, and values that do not parse are skipped. Duplicates
// may build up, which does no harm: lookups take the first match and the taken test only asks
// whether a number occurs.
void add_section_rtpmaps(const MediaDescription& m, std::vector<Rtpmap>& out) {
  for (const Attribute& a : m.attributes)
    if (a.name == "rtpmap" && a.value)
      if (auto map = Rtpmap::parse(*a.value)) out.push_back(comparable_rtpmap(*map));
}

void add_description_rtpmaps(const core::sdp::SessionDescription& d, std::vector<Rtpmap>& out) {
  for (const auto& m : d.media) add_section_rtpmaps(m, out);
}

// "96 opus/48000/2" with its number replaced; the text after it stays.
std::string renumbered_value(const std::string& value, const std::map<uint8_t, uint8_t>& numbers) {
  // With 111 mapped to 96, "111 minptime=10" becomes "96 minptime=10". A value without a space is
  // read whole, because substr with npos runs to the end. A value whose first word is no payload
  // type, or has no new number, comes back as it was.
  const size_t space = value.find(' ');
  const auto pt = core::sdp::read_payload_type(std::string_view(value).substr(0, space));
  if (!pt) return value;
  auto to = numbers.find(*pt);
  if (to == numbers.end()) return value;
  std::string out = std::to_string(to->second);
  if (space != std::string::npos) out.append(" ").append(std::string_view(value).substr(space + 1));
  return out;
}

// The names as listed, each trimmed; an empty one stays for the check to refuse.
std::vector<std::string_view> split_codec_names(std::string_view text) {
  // The views point into the caller's text and live no longer than it does. "opus, PCMU" gives
  // "opus" and "PCMU"; "a,,b" gives an empty name in the middle, and an empty text gives one empty
  // name.
  std::vector<std::string_view> out;
  for (;;) {
    const size_t comma = text.find(',');
    std::string_view name = text.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    out.push_back(name);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

// The payload type is carried over unchanged. "PCMU/8000/1" and "pcmu/8000" come out equal, as RTP
// maps leave out the channel count for one channel.
Rtpmap comparable_rtpmap(const Rtpmap& map) {
  Rtpmap out = map;
  out.encoding = ascii_lowercase(map.encoding);
  if (out.parameters && *out.parameters == "1") out.parameters.reset();
  return out;
}

// Numbers are chosen first and the section is rewritten last, so both failure returns come before
// the first write to the offer or to in_use. Keep new failure paths above the attribute edit.
Result<std::vector<std::string>, MediaError> renumber_audio_section(core::sdp::SessionDescription& offer,
                                                                    const MediaDescription& fresh,
                                                                    std::vector<Rtpmap>& in_use) {
  auto audio = std::find_if(offer.media.begin(), offer.media.end(),
                            [](const MediaDescription& m) { return m.media == "audio" && m.port != 0; });
  if (audio == offer.media.end()) return make_unexpected(MediaError::of(K::StreamRefused));

  // Maps the fresh section's number to the call's. With opus on 96 in use and a fresh list of a
  // new codec on 96 and opus on 97, the new codec gets 97 and opus gets 96. Both lookups go
  // through this table, so such a swap cannot overwrite itself.
  std::map<uint8_t, uint8_t> numbers;
  // Numbers handed out in this pass are not in in_use yet; without this list two new codecs would
  // get the same one.
  std::vector<uint8_t> given;
  const auto taken = [&](uint8_t pt) {
    return std::any_of(in_use.begin(), in_use.end(), [&](const Rtpmap& m) { return m.payload_type == pt; }) ||
           std::find(given.begin(), given.end(), pt) != given.end();
  };
  for (const std::string& format : fresh.formats) {
    const auto pt = core::sdp::read_payload_type(format);
    // Static numbers below 96 have a fixed meaning and stay out of the table, so the later lookups
    // leave them as written.
    if (!pt || *pt < kFirstDynamic || *pt > kLastDynamic) continue;
    const auto map = fresh.rtpmap(*pt);
    std::optional<uint8_t> number;
    if (map) {
      const Rtpmap wanted = comparable_rtpmap(*map);
      // The first match wins, so the order in which the caller filled in_use decides when one
      // codec is known under two numbers.
      auto known = std::find_if(in_use.begin(), in_use.end(), [&](const Rtpmap& m) { return same_codec(m, wanted); });
      if (known != in_use.end()) number = known->payload_type;
    }
    // A format without an rtpmap also ends up here, as there is no codec to match. Numbers in use
    // by codecs further down the list count as taken too, so a new codec cannot claim one before
    // its owner is reached.
    if (!number)
      for (unsigned n = kFirstDynamic; n <= kLastDynamic && !number; ++n)
        if (!taken(static_cast<uint8_t>(n))) number = static_cast<uint8_t>(n);
    if (!number) return make_unexpected(MediaError::of(K::NoPayloadType));
    numbers[*pt] = *number;
    given.push_back(*number);
  }

  std::vector<std::string> formats;
  for (const std::string& format : fresh.formats) {
    const auto pt = core::sdp::read_payload_type(format);
    auto to = pt ? numbers.find(*pt) : numbers.end();
    formats.push_back(to == numbers.end() ? format : std::to_string(to->second));
  }
  std::vector<Attribute> lines;
  for (const Attribute& a : fresh.attributes)
    if ((a.name == "rtpmap" || a.name == "fmtp") && a.value)
      lines.push_back(Attribute::make(a.name, renumbered_value(*a.value, numbers)));

  auto& attributes = audio->attributes;
  auto first = std::find_if(attributes.begin(), attributes.end(),
                            [](const Attribute& a) { return a.name == "rtpmap" || a.name == "fmtp"; });
  // An index is kept because the erase invalidates the iterator. Nothing before the first codec
  // line is erased, so the new lines go in where the old ones began, or at the end when there were
  // none.
  const size_t at = static_cast<size_t>(first - attributes.begin());
  std::erase_if(attributes, [](const Attribute& a) { return a.name == "rtpmap" || a.name == "fmtp"; });
  attributes.insert(attributes.begin() + static_cast<std::ptrdiff_t>(std::min(at, attributes.size())), lines.begin(),
                    lines.end());
  audio->formats = formats;
  // The sent numbers are added even for codecs already known, so that the next change still finds
  // them.
  add_section_rtpmaps(*audio, in_use);
  return formats;
}

Result<Reoffer, MediaError> change_codecs_offer(Engine& engine, uint32_t call, std::string_view codec_names) {
  auto it = engine.media.media_calls.find(call);
  if (it == engine.media.media_calls.end()) return make_unexpected(MediaError::of(K::NoSuchCall));
  session::CallEntry& entry = it->second;
  // Names are checked before the description is looked for, so a bad list is reported even on a
  // call that has none yet.
  auto parsed = session::parse_codec_names(engine.media_defaults, split_codec_names(codec_names));
  if (!parsed) return make_unexpected(parsed.error());
  session::MediaProfile profile = entry.profile;
  profile.codecs = parsed->codecs;
  if (!entry.local_description) return make_unexpected(MediaError::of(K::NoDescription));

  // The call's own map comes first, so its number is preferred over a different one for the same
  // codec in either description. This is a copy: the entry's map changes when the re-offer is
  // filed.
  std::vector<Rtpmap> in_use = entry.payload_map;
  if (entry.remote_description) add_description_rtpmaps(*entry.remote_description, in_use);
  add_description_rtpmaps(*entry.local_description, in_use);

  core::sdp::SessionDescription offer = *entry.local_description;
  auto audio = std::find_if(offer.media.begin(), offer.media.end(),
                            [](const MediaDescription& m) { return m.media == "audio" && m.port != 0; });
  if (audio == offer.media.end()) return make_unexpected(MediaError::of(K::StreamRefused));
  // Only the codec lines are taken from it: keying, direction and the rest stay the call's.
  session::MediaProfile plain = profile;
  plain.srtp_policy = session::SrtpPolicy::NotOffered;
  const auto written = session::build_sdp(plain, entry.media_address, 0, 0, std::nullopt, std::nullopt, std::nullopt);
  MediaDescription fresh = written.media.front();
  fresh.port = audio->port;
  auto formats = renumber_audio_section(offer, fresh, in_use);
  if (!formats) return make_unexpected(formats.error());
  offer.origin.session_version = session::next_session_version(entry.session_version);
  reoffer_setups(offer);
  // The profile filed here is the call's with its new codecs, not the plain one, whose SRTP policy
  // was changed just for writing the lines.
  return Reoffer{call, std::move(offer),
                 Reoffer::Codecs{std::move(in_use), session::PendingSettings{std::move(profile), std::move(*formats)}}};
}

}  // namespace tovrek::engine
