// Re-offers of established calls without a far end: the renumbering of a
// new codec order, the ICE lines a copied description loses, and the
// refusals that leave the call as it was.
#include <gtest/gtest.h>

#include <string>

#include "tovrek/engine/reoffers.hpp"
#include "tovrek/stack/media_reoffers.hpp"
#include "tovrek/tests/engine_fixture.hpp"

namespace tovrek::engine {
namespace {

using K = session::MediaError::Kind;
using stack::send_codec_change;
using stack::send_ice_restart;
using stack::send_media_readdress;
using core::sdp::MediaDescription;
using core::sdp::SessionDescription;

// Supplies the session lines, so `media` has to begin with an m= line or be empty, and its lines
// need CRLF endings.
SessionDescription reoffer_parsed(const std::string& media) {
  return *core::sdp::SdpLimits::default_parse("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n" +
                                              media);
}

struct RenumberCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  std::string in_use;  // sections whose rtpmaps the call used
  std::string fresh;   // the section written from the new order
  std::string want;    // the renumbered section, or empty for NoPayloadType
};

class Renumbering : public ::testing::TestWithParam<RenumberCase> {};

// Runs one case: the rtpmaps in use and a freshly written section go in, and the offer's audio
// section must come out renumbered as exactly the wanted text.
TEST_P(Renumbering, KnownCodecsKeepTheirNumbersAndNewOnesTakeTheLowestFree) {
  const RenumberCase& c = GetParam();
  std::vector<core::sdp::Rtpmap> in_use;
  // Numbers are gathered from every section's rtpmap lines and not from the m= format lists.
  // comparable_rtpmap brings both sides to one form, so a far end's "OPUS/48000/2" matches our
  // "opus/48000/2" and "L16/16000/1" matches "L16/16000".
  for (const auto& m : reoffer_parsed(c.in_use).media)
    for (const auto& a : m.attributes)
      if (a.name == "rtpmap") in_use.push_back(comparable_rtpmap(*core::sdp::Rtpmap::parse(*a.value)));
  // The sendonly and ptime lines stand either side of the old rtpmap. Both must survive, with the
  // new codec lines put in between them.
  SessionDescription offer = reoffer_parsed("m=audio 4000 RTP/AVP 0\r\na=sendonly\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\n");
  const SessionDescription before = offer;
  const MediaDescription fresh = reoffer_parsed(c.fresh).media.front();
  auto formats = renumber_audio_section(offer, fresh, in_use);
  // A refusal must leave the offer equal to the copy taken before the call, not half renumbered.
  if (c.want.empty()) {
    ASSERT_FALSE(formats);
    EXPECT_EQ(formats.error().kind, K::NoPayloadType);
    EXPECT_EQ(offer, before);
    return;
  }
  ASSERT_TRUE(formats) << to_string(formats.error());
  std::string section;
  // Comparing the whole section as text also checks the order of its lines and formats.
  offer.media.front().fmt(section);
  EXPECT_EQ(section, c.want);
}

// In the first case 96, 97 and 98 are in use. Fresh 96 is opus and stays. Fresh 97, L16, is new
// and takes 99; fresh 98, telephone-event/16000, takes 100; fresh 99, telephone-event/48000, goes
// back to its old 98. The fmtp lines follow their codecs, and 97 stays reserved for
// telephone-event/8000. In the third case the far end's own codec holds 96, so opus moves to 97
// while PCMU keeps its static 0.
INSTANTIATE_TEST_SUITE_P(
    Codecs, Renumbering,
    ::testing::Values(
        RenumberCase{"OpusKeptL16Fresh",
                     "m=audio 4000 RTP/AVP 0 96 97 98\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:96 opus/48000/2\r\n"
                     "a=rtpmap:97 telephone-event/8000\r\na=rtpmap:98 telephone-event/48000\r\n",
                     "m=audio 4000 RTP/AVP 96 97 98 99\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 useinbandfec=1\r\n"
                     "a=rtpmap:97 L16/16000\r\na=rtpmap:98 telephone-event/16000\r\na=fmtp:98 0-16\r\n"
                     "a=rtpmap:99 telephone-event/48000\r\na=fmtp:99 0-16\r\n",
                     "m=audio 4000 RTP/AVP 96 99 100 98\r\na=sendonly\r\na=rtpmap:96 opus/48000/2\r\n"
                     "a=fmtp:96 useinbandfec=1\r\na=rtpmap:99 L16/16000\r\na=rtpmap:100 telephone-event/16000\r\n"
                     "a=fmtp:100 0-16\r\na=rtpmap:98 telephone-event/48000\r\na=fmtp:98 0-16\r\na=ptime:20\r\n"},
        RenumberCase{"FarEndsNameCaseAndChannelOfOne",
                     "m=audio 4000 RTP/AVP 101 102\r\na=rtpmap:101 OPUS/48000/2\r\na=rtpmap:102 L16/16000/1\r\n",
                     "m=audio 4000 RTP/AVP 96 97\r\na=rtpmap:96 opus/48000/2\r\na=rtpmap:97 L16/16000\r\n",
                     "m=audio 4000 RTP/AVP 101 102\r\na=sendonly\r\na=rtpmap:101 opus/48000/2\r\n"
                     "a=rtpmap:102 L16/16000\r\na=ptime:20\r\n"},
        RenumberCase{"FarEndsOwnCodecAt96",
                     "m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 x-theirs/8000\r\n",
                     "m=audio 4000 RTP/AVP 0 96\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:96 opus/48000/2\r\n",
                     "m=audio 4000 RTP/AVP 0 97\r\na=sendonly\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:97 opus/48000/2\r\n"
                     "a=ptime:20\r\n"},
        RenumberCase{"EveryDynamicNumberTaken",
                     [] {
                       // The m= line lists only 96, while the rtpmap lines run from 96 to 127.
                       // That is enough to fill the range, because the test reads the rtpmaps
                       // alone. Opus then has no number left, while PCMU would not need one.
                       std::string s = "m=audio 4000 RTP/AVP 96\r\n";
                       for (int pt = 96; pt <= 127; ++pt)
                         s += "a=rtpmap:" + std::to_string(pt) + " x-" + std::to_string(pt) + "/8000\r\n";
                       return s;
                     }(),
                     "m=audio 4000 RTP/AVP 0 96\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:96 opus/48000/2\r\n", ""}),
    [](const ::testing::TestParamInfo<RenumberCase>& info) { return std::string(info.param.name); });

// Covers ICE lines at session level, in an active section and in one with port 0.
TEST(StripIceAttributes, EveryIceLineGoesAndTheRestKeepTheirOrder) {
  SessionDescription d = reoffer_parsed(
      "m=audio 4000 RTP/AVP 0\r\na=ice-ufrag:abcd\r\na=rtpmap:0 PCMU/8000\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n"
      "a=candidate:1 1 UDP 1 192.0.2.1 4000 typ host\r\na=ice-options:ice2\r\na=ice-mismatch\r\n"
      "a=remote-candidates:1 192.0.2.2 5000\r\na=end-of-candidates\r\na=rtcp-mux\r\n"
      "m=audio 0 RTP/AVP 0\r\na=ice-ufrag:efgh\r\n");
  // The value "x" is valid for none of the ICE names, so lines are removed by name alone. "tool"
  // is there to show that other session attributes stay.
  for (const char* name : {"ice-lite", "ice-pacing", "ice-options", "ice-ufrag", "ice-pwd", "tool"})
    d.attributes.push_back(core::sdp::Attribute::make(name, "x"));
  strip_ice_attributes(d);
  std::vector<std::string> left;
  for (const auto& a : d.attributes) left.push_back(a.name);
  for (const auto& m : d.media)
    for (const auto& a : m.attributes) left.push_back(a.name);
  // Names are collected from the session first and then section by section. rtcp-mux stays, as it
  // is no ICE attribute, and the port 0 section contributes nothing.
  EXPECT_EQ(left, (std::vector<std::string>{"tool", "rtpmap", "rtcp-mux"}));
}

class ReofferRefusals : public testing::EngineTest {};

TEST_F(ReofferRefusals, EachRefusalLeavesTheCallAsItWas) {
  const SocketAddress elsewhere(IpAddress::v4({192, 0, 2, 10}), 4010);
  // Call 9 is not in the engine's table, so all three functions stop with NoSuchCall.
  EXPECT_EQ(send_ice_restart(engine, agent, 9, now).error().kind, K::NoSuchCall);
  EXPECT_EQ(send_codec_change(engine, agent, 9, "PCMU", now).error().kind, K::NoSuchCall);
  EXPECT_EQ(send_media_readdress(engine, agent, 9, elsewhere, std::nullopt, now).error().kind, K::NoSuchCall);

  add_session(1);
  // A copy, since `after` below refers to the same table entry and would otherwise be compared
  // with itself.
  const session::CallEntry before = engine.media.media_calls.at(1);
  EXPECT_EQ(send_ice_restart(engine, agent, 1, now).error().kind, K::NoIce);
  // An empty name between two commas and a codec listed twice are both refused as
  // UnsupportedCodec, so the order is checked before the agent is asked.
  EXPECT_EQ(send_codec_change(engine, agent, 1, "PCMU,,opus", now).error().kind, K::UnsupportedCodec);
  EXPECT_EQ(send_codec_change(engine, agent, 1, "PCMU,PCMU", now).error().kind, K::UnsupportedCodec);
  // The agent has no such call: its refusal comes back, and nothing was kept.
  auto refused = send_codec_change(engine, agent, 1, "PCMA", now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::Signalling);
  EXPECT_EQ(to_string(refused.error()), "user agent: no such call");
  EXPECT_EQ(send_media_readdress(engine, agent, 1, elsewhere, std::nullopt, now).error().kind, K::Signalling);
  const session::CallEntry& after = engine.media.media_calls.at(1);
  // PCMA was a valid order, so that request got as far as the agent. Neither its numbers nor its
  // settings may stay behind after the refusal, and the refused readdress must not move
  // media_address.
  EXPECT_TRUE(after.payload_map.empty());
  EXPECT_FALSE(after.pending_settings.has_value());
  EXPECT_EQ(after.media_address, before.media_address);
  EXPECT_EQ(after.local_description, before.local_description);

  // The same kinds of request ended in Signalling above. Getting NoDescription now shows that the
  // missing description is noticed before the agent is asked.
  engine.media.media_calls.at(1).local_description.reset();
  EXPECT_EQ(send_codec_change(engine, agent, 1, "PCMU", now).error().kind, K::NoDescription);
  EXPECT_EQ(send_media_readdress(engine, agent, 1, elsewhere, std::nullopt, now).error().kind, K::NoDescription);
}

}  // namespace
}  // namespace tovrek::engine
