#pragma once
// Small helpers for tests of offers and answers: a profile, the lines of a
// media section, and descriptions read from text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tovrek-base/net.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek/session/media_profile.hpp"

namespace tovrek::engine::testing {

using V = std::vector<std::string>;

// Where this end receives audio and text.
inline const SocketAddress kOurMedia = *SocketAddress::parse("192.0.2.10:4000");
inline const SocketAddress kOurText = *SocketAddress::parse("192.0.2.10:4010");

inline session::MediaProfile profile_of(std::vector<session::Codec> codecs,
                                        session::SrtpPolicy policy = session::SrtpPolicy::NotOffered) {
  session::MediaProfile p;
  p.codecs = std::move(codecs);
  p.srtp_policy = policy;
  return p;
}

// "name" or "name:value" for each attribute, in order.
inline std::vector<std::string> attribute_lines(const core::sdp::MediaDescription& m) {
  std::vector<std::string> out;
  for (const auto& a : m.attributes) out.push_back(a.value ? a.name + ":" + *a.value : a.name);
  return out;
}

// The attribute names only.
inline std::vector<std::string> attribute_names(const core::sdp::MediaDescription& m) {
  std::vector<std::string> out;
  for (const auto& a : m.attributes) out.push_back(a.name);
  return out;
}

inline std::string m_line(const core::sdp::MediaDescription& m) {
  std::string text;
  m.fmt(text);
  return text.substr(0, text.find("\r\n"));
}

inline core::sdp::SessionDescription parse_sdp(const std::string& text) {
  auto parsed = core::sdp::SdpLimits::default_parse(text);
  EXPECT_TRUE(parsed) << (parsed ? "" : to_string(parsed.error())) << "\n" << text;
  return parsed ? *parsed : core::sdp::SessionDescription{};
}

// An offer from 198.51.100.7 whose sections are given whole, each starting with its m= line.
inline core::sdp::SessionDescription offer_of(const std::vector<std::string>& sections) {
  std::string text = "v=0\r\no=- 5 5 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\n";
  for (const auto& s : sections) text += s;
  return parse_sdp(text);
}

}  // namespace tovrek::engine::testing
