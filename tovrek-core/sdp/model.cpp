#include "tovrek-core/sdp/model.hpp"

#include <fmt/format.h>

#include "tovrek-base/text.hpp"
#include "tovrek-core/sdp/number.hpp"

namespace tovrek::core::sdp {

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for_each_field(text, [&](std::string_view f) {
    fields.push_back(f);
    return true;
  });
  return fields;
}

std::string_view direction_name(Direction d) {
  switch (d) {
    case Direction::SendRecv: return "sendrecv";
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::Inactive: return "inactive";
  }
  return "sendrecv";
}

namespace {

std::optional<Direction> direction_of_name(std::string_view name) {
  if (name == "sendrecv") return Direction::SendRecv;
  if (name == "sendonly") return Direction::SendOnly;
  if (name == "recvonly") return Direction::RecvOnly;
  if (name == "inactive") return Direction::Inactive;
  return std::nullopt;
}

const Attribute* first_named(const std::vector<Attribute>& attributes, std::string_view name) {
  for (const auto& a : attributes)
    if (a.name == name) return &a;
  return nullptr;
}

std::string_view addr_type_of(const IpAddress& ip) { return ip.is_v4() ? "IP4" : "IP6"; }

}  // namespace

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

std::optional<uint8_t> read_payload_type(std::string_view text) { return read_unsigned<uint8_t>(text); }

std::optional<Direction> Attribute::direction() const {
  if (value) return std::nullopt;
  return direction_of_name(name);
}

Origin Origin::make(uint64_t session_id, uint64_t session_version, const IpAddress& address) {
  return Origin{"-", session_id, session_version, "IN", std::string(addr_type_of(address)), tovrek::to_string(address)};
}

Connection Connection::make(const IpAddress& address) {
  return Connection{"IN", std::string(addr_type_of(address)), tovrek::to_string(address)};
}

std::optional<IpAddress> Connection::ip_addr() const {
  std::string_view text = address;
  return IpAddress::parse(text.substr(0, text.find('/')));
}

bool Connection::is_unspecified() const {
  auto ip = ip_addr();
  return ip && ip->is_unspecified();
}

std::optional<Rtpmap> Rtpmap::parse(std::string_view value) {
  size_t space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto pt = read_payload_type(value.substr(0, space));
  if (!pt) return std::nullopt;
  std::string_view rest = value.substr(space + 1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string_view encoding = rest.substr(0, slash);
  std::string_view after = rest.substr(slash + 1);
  size_t second = after.find('/');
  auto rate = read_unsigned<uint32_t>(after.substr(0, second));
  if (!rate) return std::nullopt;
  Rtpmap map{*pt, std::string(encoding), *rate, std::nullopt};
  if (second != std::string_view::npos) map.parameters = std::string(after.substr(second + 1));
  return map;
}

std::string Rtpmap::to_value() const {
  if (parameters) return fmt::format("{} {}/{}/{}", payload_type, encoding, clock_rate, *parameters);
  return fmt::format("{} {}/{}", payload_type, encoding, clock_rate);
}

std::optional<Rtpmap> StaticPayloadType::name(uint8_t pt) {
  struct Entry {
    uint8_t pt;
    const char* encoding;
    uint32_t rate;
  };
  static constexpr Entry kTable[] = {
      {0, "PCMU", 8000},    {3, "GSM", 8000},     {4, "G723", 8000},    {5, "DVI4", 8000},   {6, "DVI4", 16000},
      {7, "LPC", 8000},     {8, "PCMA", 8000},    {9, "G722", 8000},    {10, "L16", 44100},  {11, "L16", 44100},
      {12, "QCELP", 8000},  {13, "CN", 8000},     {14, "MPA", 90000},   {15, "G728", 8000},  {16, "DVI4", 11025},
      {17, "DVI4", 22050},  {18, "G729", 8000},   {25, "CelB", 90000},  {26, "JPEG", 90000}, {28, "nv", 90000},
      {31, "H261", 90000},  {32, "MPV", 90000},   {33, "MP2T", 90000},  {34, "H263", 90000},
  };
  for (const auto& e : kTable) {
    if (e.pt != pt) continue;
    Rtpmap map{pt, e.encoding, e.rate, std::nullopt};
    if (pt == 10) map.parameters = "2";  // the stereo L16 entry
    return map;
  }
  return std::nullopt;
}

MediaDescription MediaDescription::make(std::string_view media, uint16_t port, std::string_view protocol,
                                        std::vector<std::string> formats) {
  MediaDescription m;
  m.media = std::string(media);
  m.port = port;
  m.protocol = std::string(protocol);
  m.formats = std::move(formats);
  return m;
}

const Attribute* MediaDescription::attribute(std::string_view name) const { return first_named(attributes, name); }

std::pair<std::optional<std::string_view>, std::optional<std::string_view>> MediaDescription::attribute_or_session(
    const SessionDescription& session, std::string_view first, std::string_view second) const {
  auto one = [&](std::string_view name) -> std::optional<std::string_view> {
    const Attribute* a = attribute(name);
    if (!a) a = session.attribute(name);
    if (!a || !a->value) return std::nullopt;
    return std::string_view(*a->value);
  };
  return {one(first), one(second)};
}

Direction MediaDescription::direction(const SessionDescription& session) const {
  for (const auto& a : attributes)
    if (auto d = direction_of_name(a.name)) return *d;
  if (auto d = session.direction()) return *d;
  return Direction::SendRecv;
}

std::optional<std::string_view> MediaDescription::fmtp(uint8_t payload_type) const {
  for (const auto& a : attributes) {
    if (a.name != "fmtp" || !a.value) continue;
    std::string_view v = *a.value;
    size_t space = v.find(' ');
    if (space == std::string_view::npos) continue;
    auto pt = read_payload_type(v.substr(0, space));
    if (pt && *pt == payload_type) return v.substr(space + 1);
  }
  return std::nullopt;
}

std::optional<Rtpmap> MediaDescription::rtpmap(uint8_t payload_type) const {
  for (const auto& a : attributes) {
    if (a.name != "rtpmap" || !a.value) continue;
    auto map = Rtpmap::parse(*a.value);
    if (map && map->payload_type == payload_type) return map;
  }
  return std::nullopt;
}

bool MediaDescription::is_secure() const {
  std::string_view p = protocol;
  while (true) {
    size_t slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    if (eq_ignore_ascii_case(part, "SAVP") || eq_ignore_ascii_case(part, "SAVPF")) return true;
    if (slash == std::string_view::npos) return false;
    p.remove_prefix(slash + 1);
  }
}

void MediaDescription::reoffer_setup() {
  if (!has_attribute("fingerprint")) return;
  for (auto& a : attributes)
    if (a.name == "setup") a.value = "actpass";
}

SessionDescription SessionDescription::make(Origin origin, std::optional<Connection> connection) {
  SessionDescription s;
  s.origin = std::move(origin);
  s.session_name = "-";
  s.connection = std::move(connection);
  s.times.push_back(Time{});
  return s;
}

const Attribute* SessionDescription::attribute(std::string_view name) const { return first_named(attributes, name); }

std::optional<Direction> SessionDescription::direction() const {
  for (const auto& a : attributes)
    if (auto d = a.direction()) return d;
  return std::nullopt;
}

std::vector<const Attribute*> attributes_for_format(const std::vector<Attribute>& attributes, std::string_view name,
                                                    uint8_t payload_type) {
  std::vector<const Attribute*> found;
  for (const auto& a : attributes) {
    if (a.name != name || !a.value) continue;
    std::string_view v = *a.value;
    auto pt = read_payload_type(v.substr(0, v.find_first_of(" /")));
    if (pt && *pt == payload_type) found.push_back(&a);
  }
  return found;
}

bool xr_voip_metrics(const SessionDescription& session, const MediaDescription& media) {
  auto has_token = [](const Attribute& a) {
    if (!a.value) return false;
    bool found = false;
    for_each_field(*a.value, [&](std::string_view f) {
      found = f == "voip-metrics";
      return !found;
    });
    return found;
  };
  if (const Attribute* a = media.attribute("rtcp-xr")) return has_token(*a);
  for (const auto& a : session.attributes)
    if (a.name == "rtcp-xr" && has_token(a)) return true;
  return false;
}

std::optional<uint64_t> bandwidth_value(std::string_view modifier, std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(0, colon) != modifier) return std::nullopt;
  return read_unsigned<uint64_t>(text.substr(colon + 1));
}

bool rtcp_disabled(const std::vector<std::string>& session_bandwidths, const std::vector<std::string>& media_bandwidths) {
  auto first = [&](std::string_view modifier) -> std::optional<uint64_t> {
    for (const auto& b : media_bandwidths)
      if (auto v = bandwidth_value(modifier, b)) return v;
    for (const auto& b : session_bandwidths)
      if (auto v = bandwidth_value(modifier, b)) return v;
    return std::nullopt;
  };
  return first("RS") == uint64_t{0} && first("RR") == uint64_t{0};
}

}  // namespace tovrek::core::sdp
