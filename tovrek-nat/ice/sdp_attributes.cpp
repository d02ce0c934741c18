#include "tovrek-nat/ice/sdp_attributes.hpp"

#include <algorithm>

#include "fmt/format.h"

namespace tovrek::nat {

using core::sdp::Attribute;
using core::sdp::Connection;
using core::sdp::MediaDescription;
using core::sdp::SessionDescription;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Decimal with an optional leading "+", at most `max`.
std::optional<uint64_t> read_number(std::string_view t, uint64_t max) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

std::optional<uint16_t> read_u16(std::string_view t) {
  auto v = read_number(t, 0xFFFF);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

bool eq_udp(std::string_view t) {
  return t.size() == 3 && (t[0] | 0x20) == 'u' && (t[1] | 0x20) == 'd' && (t[2] | 0x20) == 'p';
}

bool lists_ice2(const Attribute* a) {
  if (!a || !a->value) return false;
  auto ts = tokens(*a->value);
  return std::find(ts.begin(), ts.end(), "ice2") != ts.end();
}

bool matches(std::span<const SdpCandidate> candidates, uint16_t component, const SocketAddress& target) {
  return std::any_of(candidates.begin(), candidates.end(), [&](const SdpCandidate& c) {
    return c.component == component && c.address == target;
  });
}

// A bandwidth line "<modifier>:<value>" of exactly this modifier, media level first.
std::optional<std::string_view> bandwidth(const SessionDescription& s, const MediaDescription& m,
                                          std::string_view modifier) {
  auto look = [&](const std::vector<std::string>& lines) -> std::optional<std::string_view> {
    for (const std::string& line : lines) {
      std::string_view l = line;
      size_t colon = l.find(':');
      if (colon != std::string_view::npos && l.substr(0, colon) == modifier) return l.substr(colon + 1);
    }
    return std::nullopt;
  };
  if (auto v = look(m.bandwidths)) return v;
  return look(s.bandwidths);
}

bool is_zero_bandwidth(std::optional<std::string_view> v) {
  if (!v) return false;
  std::string_view t = *v;
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  return t == "0";
}

}  // namespace

std::string_view candidate_type_token(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relayed: return "relay";
  }
  return "host";
}

std::optional<CandidateType> parse_candidate_type(std::string_view text) {
  if (text == "host") return CandidateType::Host;
  if (text == "srflx") return CandidateType::ServerReflexive;
  if (text == "prflx") return CandidateType::PeerReflexive;
  if (text == "relay") return CandidateType::Relayed;
  return std::nullopt;
}

Attribute write_candidate_line(const SdpCandidate& c) {
  std::string v = fmt::format("{} {} UDP {} {} {} typ {}", c.foundation, c.component, c.priority,
                              to_string(c.address.ip()), c.address.port(), candidate_type_token(c.kind));
  if (c.related_address)
    v += fmt::format(" raddr {} rport {}", to_string(c.related_address->ip()), c.related_address->port());
  return Attribute::make("candidate", v);
}

std::optional<SdpCandidate> parse_candidate_line(std::string_view value) {
  auto t = tokens(value);
  if (t.size() < 8) return std::nullopt;
  SdpCandidate c;
  if (t[0].empty() || t[0].size() > 32 || !std::all_of(t[0].begin(), t[0].end(), is_ice_char)) return std::nullopt;
  c.foundation = std::string(t[0]);
  auto component = read_u16(t[1]);
  if (!component || *component == 0) return std::nullopt;
  c.component = *component;
  if (!eq_udp(t[2])) return std::nullopt;
  auto priority = read_number(t[3], 0xFFFFFFFFu);
  if (!priority || *priority == 0) return std::nullopt;
  c.priority = static_cast<uint32_t>(*priority);
  auto ip = IpAddress::parse(t[4]);
  auto port = read_u16(t[5]);
  if (!ip || !port || t[6] != "typ") return std::nullopt;
  c.address = SocketAddress(*ip, *port);
  auto kind = parse_candidate_type(t[7]);
  if (!kind) return std::nullopt;
  c.kind = *kind;
  if (t.size() >= 12 && t[8] == "raddr" && t[10] == "rport") {
    auto rip = IpAddress::parse(t[9]);
    auto rport = read_u16(t[11]);
    if (rip && rport) c.related_address = SocketAddress(*rip, *rport);
  }
  return c;
}

void write_ice_credentials(MediaDescription& media, const IceCredentials& credentials,
                           std::span<const SdpCandidate> candidates) {
  media.attributes.push_back(Attribute::make("ice-ufrag", credentials.ufrag));
  media.attributes.push_back(Attribute::make("ice-pwd", credentials.pwd.text()));
  media.attributes.push_back(Attribute::make("ice-options", "ice2"));
  for (const SdpCandidate& c : candidates) media.attributes.push_back(write_candidate_line(c));
}

void write_ice_pacing(SessionDescription& session, Duration pacing) {
  uint64_t ms = pacing.as_millis();
  session.attributes.push_back(Attribute::make("ice-pacing", std::to_string(ms)));
}

void write_ice_lite(SessionDescription& session) { session.attributes.push_back(Attribute::flag("ice-lite")); }

std::optional<RemoteIceDescription> parse_ice_session_attributes(const SessionDescription& session,
                                                                 const MediaDescription& media) {
  auto pick = [&](std::string_view name) -> const Attribute* {
    const Attribute* a = media.attribute(name);
    return a ? a : session.attribute(name);
  };
  const Attribute* ufrag = pick("ice-ufrag");
  const Attribute* pwd = pick("ice-pwd");
  if (!ufrag || !ufrag->value || !pwd || !pwd->value) return std::nullopt;

  RemoteIceDescription d;
  d.ufrag = *ufrag->value;
  d.pwd = SecretBytes(std::string_view(*pwd->value));
  d.lite = session.attribute("ice-lite") != nullptr;
  const Attribute* media_options = media.attribute("ice-options");
  if (media_options && media_options->value) {
    d.ice2 = lists_ice2(media_options);
  } else {
    d.ice2 = lists_ice2(session.attribute("ice-options"));
  }
  for (const Attribute& a : media.attributes) {
    if (a.name != "candidate" || !a.value) continue;
    if (auto c = parse_candidate_line(*a.value)) d.candidates.push_back(std::move(*c));
  }
  if (const Attribute* p = session.attribute("ice-pacing"); p && p->value) {
    std::string_view v = *p->value;
    if (!v.empty() && v.size() <= 10 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      uint64_t ms = 0;
      for (char c : v) ms = ms * 10 + static_cast<uint64_t>(c - '0');
      d.pacing = Duration::from_millis(ms);
    }
  }
  d.mismatch = media.has_attribute("ice-mismatch");
  return d;
}

bool check_default_destination(const SessionDescription& session, const MediaDescription& media,
                               std::span<const SdpCandidate> candidates, bool skip_rtcp) {
  const std::optional<Connection>& conn = media.connection ? media.connection : session.connection;
  if (!conn) return false;
  auto ip = conn->ip_addr();
  if (!ip) return false;

  uint16_t p = media.port;
  if (!(ip->is_unspecified() && p == 9)) {
    if (!matches(candidates, 1, SocketAddress(*ip, p))) return true;
  }
  if (skip_rtcp) return false;
  if (is_zero_bandwidth(bandwidth(session, media, "RS")) && is_zero_bandwidth(bandwidth(session, media, "RR")))
    return false;

  IpAddress rtcp_ip = *ip;
  uint16_t rtcp_port = 0;
  const Attribute* rtcp = media.attribute("rtcp");
  if (rtcp && rtcp->value) {
    auto t = tokens(*rtcp->value);
    if (t.empty()) return false;
    auto port = read_u16(t[0]);
    if (!port) return false;
    rtcp_port = *port;
    if (t.size() >= 4) {
      Connection c{std::string(t[1]), std::string(t[2]), std::string(t[3])};
      auto other = c.ip_addr();
      if (!other) return false;
      rtcp_ip = *other;
    }
  } else {
    if (p == 65535) return false;
    rtcp_port = static_cast<uint16_t>(p + 1);
  }
  if (rtcp_ip.is_unspecified() && rtcp_port == 9) return false;
  return !matches(candidates, 2, SocketAddress(rtcp_ip, rtcp_port));
}

}  // namespace tovrek::nat
