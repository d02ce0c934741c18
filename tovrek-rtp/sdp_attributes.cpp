#include "tovrek-rtp/sdp_attributes.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "tovrek-base/text.hpp"

namespace tovrek::rtp {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits only, at most `max`.
std::optional<uint64_t> digits(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

// An optional "+" and then decimal digits, at most `max`.
std::optional<uint64_t> plus_digits(std::string_view s, uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return digits(s, max);
}

// The fields of a value split at single spaces (empty fields kept).
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<RtpProfile> parse_rtp_profile(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, RtpProfile>, 4> kNames{{
      {"RTP/AVP", RtpProfile::Avp},
      {"RTP/SAVP", RtpProfile::Savp},
      {"RTP/AVPF", RtpProfile::Avpf},
      {"RTP/SAVPF", RtpProfile::Savpf},
  }};
  for (const auto& [name, profile] : kNames)
    if (ascii_iequals(text, name)) return profile;
  return std::nullopt;
}

bool is_feedback_profile(std::string_view protocol) {
  const size_t slash = protocol.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? protocol : protocol.substr(slash + 1);
  return ascii_iequals(last, "AVPF") || ascii_iequals(last, "SAVPF");
}

std::optional<uint8_t> parse_payload_type(std::string_view text) {
  auto v = digits(text, 127);
  if (!v) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

core::sdp::Attribute RtcpFeedback::fmt() const {
  const std::string pt = payload_type ? fmt::format("{}", *payload_type) : std::string("*");
  if (kind == Kind::Nack) return core::sdp::Attribute::make("rtcp-fb", fmt::format("{} nack", pt));
  return core::sdp::Attribute::make("rtcp-fb", fmt::format("{} trr-int {}", pt, trr_int_ms));
}

std::optional<RtcpFeedback> parse_rtcp_fb(std::string_view value) {
  const std::vector<std::string_view> f = split(value, ' ');
  if (f.size() < 2) return std::nullopt;
  RtcpFeedback fb;
  if (f[0] != "*") {
    auto pt = parse_payload_type(f[0]);
    if (!pt) return std::nullopt;
    fb.payload_type = *pt;
  }
  if (f[1] == "nack") {
    if (f.size() != 2) return std::nullopt;
    fb.kind = RtcpFeedback::Kind::Nack;
    return fb;
  }
  if (f[1] == "trr-int") {
    if (f.size() != 3) return std::nullopt;
    auto ms = digits(f[2], UINT32_MAX);
    if (!ms) return std::nullopt;
    fb.kind = RtcpFeedback::Kind::TrrInt;
    fb.trr_int_ms = static_cast<uint32_t>(*ms);
    return fb;
  }
  return std::nullopt;
}

Negotiated negotiate_rtcp_feedback(const core::sdp::MediaDescription& media, uint8_t payload_type) {
  Negotiated n;
  std::optional<uint32_t> for_pt, for_any;
  for (const core::sdp::Attribute& a : media.attributes) {
    if (a.name != "rtcp-fb" || !a.value) continue;
    auto fb = parse_rtcp_fb(*a.value);
    if (!fb || (fb->payload_type && *fb->payload_type != payload_type)) continue;
    if (fb->kind == RtcpFeedback::Kind::Nack) {
      n.generic_nack = true;
    } else if (fb->payload_type) {
      if (!for_pt) for_pt = fb->trr_int_ms;
    } else if (!for_any) {
      for_any = fb->trr_int_ms;
    }
  }
  if (auto ms = for_pt ? for_pt : for_any) n.trr_interval = Duration::from_millis(*ms);
  return n;
}

bool has_rtcp_rsize(const core::sdp::MediaDescription& media) { return media.has_attribute("rtcp-rsize"); }

std::vector<core::sdp::Attribute> answer_rtcp_feedback(const core::sdp::MediaDescription& offer,
                                                       std::span<const uint8_t> payload_types,
                                                       bool reduced_size_wanted) {
  std::vector<core::sdp::Attribute> out;
  if (!is_feedback_profile(offer.protocol)) return out;
  for (const core::sdp::Attribute& a : offer.attributes) {
    if (a.name != "rtcp-fb" || !a.value) continue;
    auto fb = parse_rtcp_fb(*a.value);
    if (!fb) continue;
    if (fb->payload_type &&
        std::find(payload_types.begin(), payload_types.end(), *fb->payload_type) == payload_types.end())
      continue;
    out.push_back(fb->fmt());
  }
  if (reduced_size_wanted && has_rtcp_rsize(offer)) out.push_back(core::sdp::Attribute::flag("rtcp-rsize"));
  return out;
}

std::optional<uint8_t> parse_red_fmtp(std::string_view text, uint8_t payload_type) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  size_t entries = 0;
  for (std::string_view entry : split(text, '/')) {
    auto pt = plus_digits(trim(entry), 255);
    if (!pt || *pt != payload_type) return std::nullopt;
    ++entries;
  }
  return static_cast<uint8_t>(std::min<size_t>(entries - 1, 255));
}

std::optional<uint32_t> fmtp_cps(std::string_view text) {
  for (std::string_view part : split(text, ';')) {
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (!ascii_iequals(trim(part.substr(0, eq)), "cps")) continue;
    auto v = plus_digits(trim(part.substr(eq + 1)), UINT32_MAX);
    if (v && *v != 0) return static_cast<uint32_t>(*v);
  }
  return std::nullopt;
}

}  // namespace tovrek::rtp
