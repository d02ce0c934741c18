/*
 * Keeps the two session descriptions of a call and builds from them the answers and offers this
 * end can give without the media side. Storing a local description records its line directions the
 * first time, and hold_direction later reads them for both auto_answer and next_local_offer, so
 * that leaving hold restores what the call began with. Both builders take their origin version
 * from the counter on the call, which set_local_sdp also raises to that of any higher description.
 * Neither builder stores its result as the local description.
 */
#include "tovrek-ua/call/descriptions.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace tovrek::ua {
namespace {

using core::sdp::Attribute;
using core::sdp::Direction;
using core::sdp::MediaDescription;
using core::sdp::SessionDescription;

// Stops at the highest 64-bit value instead of wrapping to 0, since the origin version must not go
// down within a session.
uint64_t next_sdp_version(CallRecord& call) {
  if (call.offer_answer.sdp_version != UINT64_MAX) ++call.offer_answer.sdp_version;
  return call.offer_answer.sdp_version;
}

// In sendonly and inactive the describing end takes no media. A connection on the line overrides
// the session's, as SDP has it; with neither, the direction alone decides.
bool line_held(const SessionDescription& session, const MediaDescription& media) {
  Direction d = media.direction(session);
  if (d == Direction::SendOnly || d == Direction::Inactive) return true;
  const std::optional<core::sdp::Connection>& c = media.connection ? media.connection : session.connection;
  return c && c->is_unspecified();
}

// Missing on both sides counts as equal, missing on one side as a change.
bool same_ice_credential(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return *a == *b;
}

}  // namespace

core::SharedBytes written_bytes(const core::sdp::SessionDescription& description) {
  const std::string text = description.to_string();
  return std::make_shared<const Bytes>(text.begin(), text.end());
}

void CallRecord::set_local_sdp(core::sdp::SessionDescription sdp) {
  // Written out before the move: as two arguments of one call, the description could be moved from
  // before its text was made.
  core::SharedBytes written = written_bytes(sdp);
  set_local_sdp(std::move(sdp), std::move(written));
}

void CallRecord::set_local_sdp(core::sdp::SessionDescription sdp, core::SharedBytes written) {
  OfferAnswer& o = offer_answer;
  // Taken only while none are recorded. A later description written on hold would otherwise
  // replace the directions that the call must return to.
  if (o.initial_directions.empty())
    for (const MediaDescription& m : sdp.media) o.initial_directions.push_back(m.direction(sdp));
  // With the counter at 5, a description at version 3 leaves it at 5, and the next one built gets
  // 6.
  o.sdp_version = std::max(o.sdp_version, sdp.origin.session_version);
  o.local_description = std::move(written);
  o.local_sdp = std::move(sdp);
}

bool remote_hold(const SessionDescription& remote) {
  bool any = false;
  for (const MediaDescription& m : remote.media) {
    // A line with port 0 is not in use and says nothing about a hold. A sendonly line beside it
    // makes the call held, one more sendrecv line with a port and a usable address does not, and a
    // description with no line in use is never held.
    if (m.port == 0) continue;
    if (!line_held(remote, m)) return false;
    any = true;
  }
  return any;
}

void apply_remote_description(CallRecord& call, SessionDescription remote) {
  // Read before the description is moved from on the next line.
  call.offer_answer.remote_held = remote_hold(remote);
  call.offer_answer.remote_sdp = std::move(remote);
}

core::sdp::SharedDescription shared_description(const std::optional<SessionDescription>& description) {
  if (!description) return nullptr;
  return std::make_shared<const SessionDescription>(*description);
}

Direction hold_direction(const CallRecord& call, size_t index, bool hold) {
  const bool known = index < call.offer_answer.initial_directions.size();
  Direction first = known ? call.offer_answer.initial_directions[index] : Direction::SendRecv;
  if (!hold) return first;
  if (!known) return Direction::SendOnly;
  // A line that sent before goes on sending, so sendrecv and sendonly give sendonly. Recvonly and
  // inactive give inactive, as sendonly would open a direction the line did not have.
  return (first == Direction::SendRecv || first == Direction::SendOnly) ? Direction::SendOnly : Direction::Inactive;
}

bool same_session(const CallRecord& call, const SessionDescription& offer) {
  if (!call.offer_answer.remote_sdp || call.offer_answer.remote_sdp->media.size() != offer.media.size()) return false;
  const SessionDescription& old = *call.offer_answer.remote_sdp;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const MediaDescription& a = old.media[i];
    const MediaDescription& b = offer.media[i];
    // ICE credentials may stand on the line or once for the whole session. Changed ones ask for an
    // ICE restart, so such an offer is no mere repeat.
    auto [ufrag_a, pwd_a] = a.attribute_or_session(old, "ice-ufrag", "ice-pwd");
    auto [ufrag_b, pwd_b] = b.attribute_or_session(offer, "ice-ufrag", "ice-pwd");
    if (!same_ice_credential(ufrag_a, ufrag_b) || !same_ice_credential(pwd_a, pwd_b)) return false;
    if (a.media != b.media || a.formats != b.formats) return false;
    // Checking the new offer alone for a secure profile is enough, as the two protocols have just
    // been found equal.
    if (!core::sdp::eq_ignore_ascii_case(a.protocol, b.protocol) || b.is_secure()) return false;
    if (a.has_attribute("crypto") != b.has_attribute("crypto")) return false;
  }
  return true;
}

std::vector<Attribute> answer_attribute_copies(const MediaDescription& local, const MediaDescription& offered) {
  std::vector<Attribute> out;
  // These two go into the answer only if the offer has them as well; those in the second loop need
  // only the local line.
  for (std::string_view name : {"rtcp-mux", "rtcp-xr"})
    if (offered.has_attribute(name))
      if (const Attribute* a = local.attribute(name)) out.push_back(*a);
  for (std::string_view name : {"ptime", "maxptime", "ice-ufrag", "ice-pwd", "ice-options"})
    if (const Attribute* a = local.attribute(name)) out.push_back(*a);
  return out;
}

std::optional<SessionDescription> auto_answer(CallRecord& call, const SessionDescription& offer, bool local_hold) {
  if (!call.offer_answer.local_sdp) return std::nullopt;
  const SessionDescription& local = *call.offer_answer.local_sdp;
  std::optional<core::sdp::Connection> connection = local.connection;
  if (!connection)
    for (const MediaDescription& m : local.media)
      if (m.connection) {
        connection = m.connection;
        break;
      }
  if (!connection) return std::nullopt;
  std::vector<std::optional<core::sdp::StreamAnswer>> streams;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const MediaDescription& offered = offer.media[i];
    // An empty entry stands for a refused line and keeps streams in step with the offer, since an
    // answer must have as many media lines as the offer. With audio and video offered and only
    // audio held locally, the second entry is empty.
    if (i >= local.media.size() || local.media[i].media != offered.media || local.media[i].port == 0) {
      streams.emplace_back();
      continue;
    }
    const MediaDescription& mine = local.media[i];
    core::sdp::StreamAnswer s = MediaDescription::answer_with_formats(offered, mine.port, mine.formats);
    if (s.formats.empty()) {
      streams.emplace_back();
      continue;
    }
    s.attributes = answer_attribute_copies(mine, offered);
    s.direction = hold_direction(call, i, local_hold);
    streams.emplace_back(std::move(s));
  }
  core::sdp::Origin origin = local.origin;
  // Taken before the builder can refuse, so a refused answer still uses up a number and the
  // versions sent may skip one.
  origin.session_version = next_sdp_version(call);
  auto answer = SessionDescription::answer(offer, std::move(origin), std::move(connection), std::move(streams));
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

std::optional<SessionDescription> next_local_offer(CallRecord& call, bool hold) {
  if (!call.offer_answer.local_sdp) return std::nullopt;
  SessionDescription offer = *call.offer_answer.local_sdp;
  offer.origin.session_version = next_sdp_version(call);
  for (size_t i = 0; i < offer.media.size(); ++i) {
    set_direction_attribute(offer.media[i], hold_direction(call, i, hold));
    offer.media[i].reoffer_setup();
  }
  return offer;
}

void set_direction_attribute(MediaDescription& media, Direction direction) {
  // All four names are removed first because a line may state only one direction; the other
  // attributes keep their order.
  std::erase_if(media.attributes, [](const Attribute& a) {
    return a.name == "sendrecv" || a.name == "sendonly" || a.name == "recvonly" || a.name == "inactive";
  });
  media.attributes.push_back(Attribute::flag(core::sdp::direction_name(direction)));
}

}  // namespace tovrek::ua
