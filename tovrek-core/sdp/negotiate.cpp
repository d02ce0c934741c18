#include "tovrek-core/sdp/negotiate.hpp"

#include <algorithm>

#include "tovrek-core/sdp/number.hpp"
#include "tovrek-core/sdp/offer_answer.hpp"

namespace tovrek::core::sdp {
namespace {

bool is_dynamic(uint8_t pt) { return pt >= 96 && pt <= 127; }

bool same_format(const Rtpmap& a, const Rtpmap& b) {
  // An absent parameter (channel count) counts as 1 on both sides.
  std::string_view pa = a.parameters ? std::string_view(*a.parameters) : "1";
  std::string_view pb = b.parameters ? std::string_view(*b.parameters) : "1";
  return eq_ignore_ascii_case(a.encoding, b.encoding) && a.clock_rate == b.clock_rate && pa == pb;
}

// The peer's rtpmap for its number, else ours for that number, else the static table.
std::optional<Rtpmap> pair_rtpmap(const MediaDescription& ours, const MediaDescription& peer, uint8_t peer_pt) {
  if (auto m = peer.rtpmap(peer_pt)) return m;
  if (auto m = ours.rtpmap(peer_pt)) return m;
  return StaticPayloadType::name(peer_pt);
}

const std::optional<Connection>& effective_connection(const SessionDescription& s, const MediaDescription& m) {
  return m.connection ? m.connection : s.connection;
}

}  // namespace

std::vector<std::pair<uint8_t, uint8_t>> match_formats(const MediaDescription& ours, const MediaDescription& peer) {
  std::vector<uint8_t> our_types = payload_types(ours.formats);
  std::vector<bool> taken(our_types.size(), false);
  std::vector<std::pair<uint8_t, uint8_t>> pairs;
  for (const auto& f : peer.formats) {
    auto p = read_payload_type(f);
    if (!p) continue;
    auto same = std::find(our_types.begin(), our_types.end(), *p);
    if (same != our_types.end() && !taken[same - our_types.begin()]) {
      taken[same - our_types.begin()] = true;
      pairs.emplace_back(*p, *p);
      continue;
    }
    if (!is_dynamic(*p)) continue;
    auto theirs = peer.rtpmap(*p);
    if (!theirs) continue;
    for (size_t i = 0; i < our_types.size(); ++i) {
      if (taken[i] || !is_dynamic(our_types[i])) continue;
      auto mine = ours.rtpmap(our_types[i]);
      if (mine && same_format(*mine, *theirs)) {
        taken[i] = true;
        pairs.emplace_back(our_types[i], *p);
        break;
      }
    }
  }
  return pairs;
}

std::optional<FirstCodec> first_codec(const MediaDescription& ours, const MediaDescription& peer,
                                      const std::vector<std::pair<uint8_t, uint8_t>>& pairs) {
  for (const auto& [mine, theirs] : pairs) {
    auto map = pair_rtpmap(ours, peer, theirs);
    if (!map) continue;
    if (eq_ignore_ascii_case(map->encoding, "CN") || eq_ignore_ascii_case(map->encoding, "telephone-event")) continue;
    map->payload_type = theirs;
    FirstCodec c{std::move(*map), std::nullopt, mine};
    if (auto f = peer.fmtp(theirs)) {
      c.fmtp = std::string(*f);
    } else if (auto f = ours.fmtp(mine)) {
      c.fmtp = std::string(*f);
    }
    return c;
  }
  return std::nullopt;
}

std::optional<std::pair<uint8_t, uint8_t>> telephone_event_pair(const MediaDescription& ours,
                                                                const MediaDescription& peer,
                                                                const std::vector<std::pair<uint8_t, uint8_t>>& pairs,
                                                                uint32_t clock_rate) {
  std::optional<std::pair<uint8_t, uint8_t>> first;
  for (const auto& pair : pairs) {
    auto map = pair_rtpmap(ours, peer, pair.second);
    if (!map || !eq_ignore_ascii_case(map->encoding, "telephone-event")) continue;
    if (map->clock_rate == clock_rate) return pair;
    if (!first) first = pair;
  }
  return first;
}

Result<SocketAddress, SdpError> stream_address(const std::optional<Connection>& media_connection,
                                               const std::optional<Connection>& session_connection, uint16_t port,
                                               size_t index) {
  const std::optional<Connection>& c = media_connection ? media_connection : session_connection;
  if (!c) return make_unexpected(SdpError::in_stream(SdpErrorKind::NoAddress, index));
  auto ip = c->ip_addr();
  if (!ip) return make_unexpected(SdpError::in_stream(SdpErrorKind::NoAddress, index));
  return SocketAddress(*ip, port);
}

std::optional<SocketAddress> rtcp_address(const std::vector<Attribute>& attributes, const SocketAddress& rtp) {
  const Attribute* a = nullptr;
  for (const auto& x : attributes)
    if (x.name == "rtcp") {
      a = &x;
      break;
    }
  if (!a || !a->value) {
    if (rtp.port() == 65535) return std::nullopt;
    return SocketAddress(rtp.ip(), static_cast<uint16_t>(rtp.port() + 1));
  }
  auto fields = split_fields(*a->value);
  if (fields.empty()) return std::nullopt;
  auto port = read_unsigned<uint16_t>(fields[0]);
  if (!port) return std::nullopt;
  if (fields.size() >= 4) {
    std::string_view address = fields[3];
    auto ip = IpAddress::parse(address.substr(0, address.find('/')));
    if (!ip) return std::nullopt;
    return SocketAddress(*ip, *port);
  }
  return SocketAddress(rtp.ip(), *port);
}

RtcpPlan rtcp_plan(const SessionDescription& our_session, const MediaDescription& ours, const SocketAddress& our_rtp,
                   const SessionDescription& peer_session, const MediaDescription& peer,
                   const SocketAddress& peer_rtp) {
  if (rtcp_disabled(our_session.bandwidths, ours.bandwidths) || rtcp_disabled(peer_session.bandwidths, peer.bandwidths))
    return RtcpPlan{RtcpPlan::Off{}};
  if (ours.has_rtcp_mux() && peer.has_rtcp_mux()) return RtcpPlan{RtcpPlan::Muxed{}};
  auto local = rtcp_address(ours.attributes, our_rtp);
  auto remote = rtcp_address(peer.attributes, peer_rtp);
  if (!local || !remote) return RtcpPlan{RtcpPlan::Off{}};
  return RtcpPlan{RtcpPlan::Separate{*local, *remote}};
}

std::vector<CryptoAttribute> crypto_attributes(const MediaDescription& media) {
  std::vector<CryptoAttribute> out;
  for (const auto& a : media.attributes) {
    if (a.name != "crypto" || !a.value) continue;
    if (auto c = CryptoAttribute::read(*a.value)) out.push_back(std::move(*c));
  }
  return out;
}

std::vector<std::string> attribute_values(const std::vector<Attribute>& attributes, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& a : attributes)
    if (a.name == name && a.value) out.push_back(*a.value);
  return out;
}

Result<StreamKeys, SdpError> stream_keys(const MediaDescription& ours, const std::vector<Attribute>& peer_session,
                                         const MediaDescription& peer, size_t index) {
  std::vector<CryptoAttribute> mine = crypto_attributes(ours);
  std::vector<CryptoAttribute> theirs = crypto_attributes(peer);
  if (!theirs.empty()) {
    for (auto& t : theirs) {
      auto same_tag = std::find_if(mine.begin(), mine.end(), [&](const CryptoAttribute& m) { return m.tag == t.tag; });
      if (same_tag == mine.end() || same_tag->suite != t.suite) continue;
      for (const auto& tp : t.key_params)
        for (const auto& mp : same_tag->key_params)
          if (tp.key == mp.key) return make_unexpected(SdpError::in_stream(SdpErrorKind::CryptoKeyReused, index));
      return StreamKeys{StreamKeys::Sdes{std::move(*same_tag), std::move(t)}};
    }
    if (!mine.empty()) return make_unexpected(SdpError::in_stream(SdpErrorKind::CryptoNotOffered, index));
  }
  std::vector<std::string> fingerprints = attribute_values(peer.attributes, "fingerprint");
  if (fingerprints.empty()) fingerprints = attribute_values(peer_session, "fingerprint");
  if (!fingerprints.empty()) {
    std::optional<std::string> setup;
    const Attribute* s = peer.attribute("setup");
    if (!s)
      for (const auto& a : peer_session)
        if (a.name == "setup") {
          s = &a;
          break;
        }
    if (s && s->value) setup = *s->value;
    return StreamKeys{StreamKeys::Dtls{std::move(fingerprints), std::move(setup)}};
  }
  if (!ours.is_secure() && !peer.is_secure()) return StreamKeys{StreamKeys::Plain{}};
  return make_unexpected(SdpError::in_stream(SdpErrorKind::CryptoMissing, index));
}

Result<std::optional<NegotiatedStream>, SdpError> MediaDescription::negotiated(const SessionDescription& ours,
                                                                               const SessionDescription& peer,
                                                                               size_t index) {
  if (index >= ours.media.size() || index >= peer.media.size())
    return make_unexpected(SdpError::in_stream(SdpErrorKind::NoSuchStream, index));
  const MediaDescription& mine = ours.media[index];
  const MediaDescription& theirs = peer.media[index];
  if (mine.port == 0 || theirs.port == 0) return std::optional<NegotiatedStream>{};

  NegotiatedStream n;
  auto local = stream_address(mine.connection, ours.connection, mine.port, index);
  if (!local) return make_unexpected(local.error());
  auto remote = stream_address(theirs.connection, peer.connection, theirs.port, index);
  if (!remote) return make_unexpected(remote.error());
  n.local_address = *local;
  n.remote_address = *remote;

  auto pairs = match_formats(mine, theirs);
  auto codec = first_codec(mine, theirs, pairs);
  if (!codec) return make_unexpected(SdpError::in_stream(SdpErrorKind::NoCodec, index));
  n.codec = std::move(codec->codec);
  n.codec_fmtp = std::move(codec->fmtp);
  n.local_payload_type = codec->local_payload_type;

  if (auto events = telephone_event_pair(mine, theirs, pairs, n.codec.clock_rate)) {
    n.telephone_event_local = events->first;
    n.telephone_event_remote = events->second;
  }

  const auto& peer_connection = effective_connection(peer, theirs);
  bool on_hold = peer_connection && peer_connection->is_unspecified();
  Direction peer_direction = theirs.direction(peer);
  if (on_hold) {
    if (peer_direction == Direction::SendRecv) peer_direction = Direction::SendOnly;
    if (peer_direction == Direction::RecvOnly) peer_direction = Direction::Inactive;
  }
  n.direction = answer_direction(peer_direction, mine.direction(ours));

  n.rtcp = on_hold ? RtcpPlan{RtcpPlan::Off{}} : rtcp_plan(ours, mine, n.local_address, peer, theirs, n.remote_address);

  auto keys = stream_keys(mine, peer.attributes, theirs, index);
  if (!keys) return make_unexpected(keys.error());
  n.keys = std::move(*keys);
  n.xr_voip_metrics = xr_voip_metrics(peer, theirs);
  return std::optional<NegotiatedStream>(std::move(n));
}

}  // namespace tovrek::core::sdp
