#include "tovrek-core/sdp/offer_answer.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tovrek::core::sdp {

std::string_view OfferKeying::protocol() const {
  if (std::holds_alternative<Sdes>(value)) return "RTP/SAVP";
  if (std::holds_alternative<Dtls>(value)) return "UDP/TLS/RTP/SAVP";
  return "RTP/AVP";
}

std::vector<uint8_t> payload_types(const std::vector<std::string>& formats) {
  std::vector<uint8_t> out;
  for (const auto& f : formats)
    if (auto pt = read_payload_type(f)) out.push_back(*pt);
  return out;
}

std::vector<std::pair<uint8_t, uint32_t>> telephone_event_payloads(const MediaOffer& offer) {
  std::vector<std::pair<uint8_t, uint32_t>> out;
  if (!offer.telephone_events) return out;
  std::vector<uint32_t> rates;
  for (const auto& f : offer.formats)
    if (std::find(rates.begin(), rates.end(), f.clock_rate) == rates.end()) rates.push_back(f.clock_rate);
  if (offer.formats.empty()) rates.push_back(8000);
  auto used = [&](unsigned pt) {
    for (const auto& f : offer.formats)
      if (f.payload_type == pt) return true;
    return false;
  };
  unsigned next = 96;
  for (uint32_t rate : rates) {
    while (next <= 127 && used(next)) ++next;
    if (next > 127) break;
    out.emplace_back(static_cast<uint8_t>(next), rate);
    ++next;
  }
  return out;
}

Direction answer_direction(Direction offered, Direction wanted) {
  using D = Direction;
  if (offered == D::Inactive || wanted == D::Inactive) return D::Inactive;
  switch (offered) {
    case D::SendRecv: return wanted;
    case D::SendOnly: return wanted == D::SendOnly ? D::Inactive : D::RecvOnly;
    case D::RecvOnly: return wanted == D::RecvOnly ? D::Inactive : D::SendOnly;
    case D::Inactive: return D::Inactive;
  }
  return D::Inactive;
}

MediaDescription MediaDescription::offer(const MediaOffer& offer, std::string_view media, uint16_t port,
                                         Direction direction) {
  auto events = telephone_event_payloads(offer);
  std::vector<std::string> formats;
  for (const auto& f : offer.formats) formats.push_back(fmt::format("{}", f.payload_type));
  for (const auto& [pt, rate] : events) formats.push_back(fmt::format("{}", pt));
  MediaDescription m = make(media, port, offer.keying.protocol(), std::move(formats));
  for (const auto& f : offer.formats) {
    m.attributes.push_back(Attribute{"rtpmap", f.rtpmap().to_value()});
    if (f.fmtp) m.attributes.push_back(Attribute{"fmtp", fmt::format("{} {}", f.payload_type, *f.fmtp)});
  }
  for (const auto& [pt, rate] : events) {
    m.attributes.push_back(Attribute{"rtpmap", Rtpmap{pt, "telephone-event", rate, std::nullopt}.to_value()});
    m.attributes.push_back(Attribute{"fmtp", fmt::format("{} 0-15", pt)});
  }
  if (offer.rtcp_mux) m.attributes.push_back(Attribute::flag("rtcp-mux"));
  if (offer.rtcp_xr) m.attributes.push_back(Attribute::make("rtcp-xr", "voip-metrics"));
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, OfferKeying::Sdes> || std::is_same_v<K, OfferKeying::SdesBestEffort>) {
          for (const auto& fields : k.keys) m.attributes.push_back(CryptoAttribute::to_attribute(fields));
        } else if constexpr (std::is_same_v<K, OfferKeying::Dtls>) {
          m.attributes.push_back(Attribute::make("fingerprint", k.fingerprint));
          m.attributes.push_back(Attribute::make("setup", k.setup));
        }
      },
      offer.keying.value);
  m.attributes.push_back(Attribute::flag(direction_name(direction)));
  return m;
}

StreamAnswer MediaDescription::answer_with_formats(const MediaDescription& offered, uint16_t port,
                                                   const std::vector<std::string>& accepted) {
  StreamAnswer s;
  for (const auto& f : offered.formats)
    if (std::find(accepted.begin(), accepted.end(), f) != accepted.end()) s.formats.push_back(f);
  s.port = port;
  return s;
}

Result<SessionDescription, SdpError> SessionDescription::answer(const SessionDescription& offer, Origin origin,
                                                                std::optional<Connection> connection,
                                                                std::vector<std::optional<StreamAnswer>> streams) {
  if (streams.size() != offer.media.size())
    return make_unexpected(SdpError::stream_count(offer.media.size(), streams.size()));
  SessionDescription answer = make(std::move(origin), std::move(connection));
  answer.times = offer.times;
  for (size_t i = 0; i < streams.size(); ++i) {
    const MediaDescription& m = offer.media[i];
    if (!streams[i]) {
      std::vector<std::string> first;
      if (!m.formats.empty()) first.push_back(m.formats.front());
      answer.media.push_back(MediaDescription::make(m.media, 0, m.protocol, std::move(first)));
      continue;
    }
    StreamAnswer& s = *streams[i];
    bool common = false;
    for (const auto& f : s.formats)
      if (std::find(m.formats.begin(), m.formats.end(), f) != m.formats.end()) common = true;
    if (!common) return make_unexpected(SdpError::in_stream(SdpErrorKind::NoCommonFormat, i));

    MediaDescription a = MediaDescription::make(m.media, s.port, m.protocol, s.formats);
    a.connection = std::move(s.connection);
    for (uint8_t pt : payload_types(s.formats)) {
      if (attributes_for_format(s.attributes, "rtpmap", pt).empty())
        if (auto map = m.rtpmap(pt)) a.attributes.push_back(Attribute{"rtpmap", map->to_value()});
      if (attributes_for_format(s.attributes, "fmtp", pt).empty())
        if (auto params = m.fmtp(pt)) a.attributes.push_back(Attribute{"fmtp", fmt::format("{} {}", pt, *params)});
    }
    a.attributes.push_back(Attribute::flag(direction_name(answer_direction(m.direction(offer), s.direction))));
    for (auto& attr : s.attributes)
      if (!attr.direction()) a.attributes.push_back(std::move(attr));
    answer.media.push_back(std::move(a));
  }
  return answer;
}

}  // namespace tovrek::core::sdp
