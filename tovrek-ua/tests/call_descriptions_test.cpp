// What signalling reads from a call's descriptions: the far end's hold,
// repeated sessions, the call's own answer and its next offer.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tovrek-ua/call/descriptions.hpp"

namespace tovrek::ua {
namespace {

using core::sdp::Direction;
using core::sdp::SessionDescription;

// Bodies in these tests are written with bare newlines, and each becomes the CRLF that SDP lines
// end in. A body that doesn't parse fails the test with its text shown and gives back an empty
// description, so the caller can go on without dereferencing an empty result.
SessionDescription sdp_text(std::string body) {
  std::string text;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\n') text += "\r\n";
    else text += body[i];
  }
  auto parsed = SessionDescription::parse(text, core::sdp::SdpLimits{});
  EXPECT_TRUE(parsed) << body;
  return parsed ? std::move(*parsed) : SessionDescription{};
}

// The version goes into the o= line. The connection text must bring its own newline, or be empty
// to leave out the session's c= line. What a caller appends before its first m= line still belongs
// to the session.
std::string sdp_head(std::string_view version = "1", std::string_view connection = "c=IN IP4 192.0.2.5\n") {
  return "v=0\no=- 7 " + std::string(version) + " IN IP4 192.0.2.5\ns=-\n" + std::string(connection) + "t=0 0\n";
}

struct DescriptionHoldCase {
  std::string_view name;
  std::string body;
  bool held;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in a failure
// instead of the struct's raw bytes.
void PrintTo(const DescriptionHoldCase& c, std::ostream* os) { *os << c.name; }

class RemoteHold : public ::testing::TestWithParam<DescriptionHoldCase> {};

// Each case starts from a fresh call, so the flag comes from this one description. The description
// is kept whether or not it means hold.
TEST_P(RemoteHold, FollowsEveryLineWithAPort) {
  CallRecord call;
  apply_remote_description(call, sdp_text(GetParam().body));
  EXPECT_EQ(call.offer_answer.remote_held, GetParam().held);
  EXPECT_TRUE(call.offer_answer.remote_sdp);
}

// A line is on hold through an unspecified address, even beside a=sendrecv, or through a sendonly
// or inactive direction. One active line is enough to lift the hold: in OneOfTwo port 4000 is
// sendonly but 4002 is sendrecv, giving false. Lines with port 0 don't count, so AllPortsZero has
// nothing left to hold and is false in spite of a=inactive.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, RemoteHold,
    ::testing::Values(
        DescriptionHoldCase{"Unspecified", sdp_head("1", "c=IN IP4 0.0.0.0\n") + "m=audio 4000 RTP/AVP 0\na=sendrecv\n",
                            true},
        DescriptionHoldCase{"UnspecifiedWithTtl", sdp_head("1", "") + "m=audio 4000 RTP/AVP 0\nc=IN IP4 0.0.0.0/127\n",
                            true},
        DescriptionHoldCase{"UnspecifiedV6", sdp_head("1", "c=IN IP6 ::\n") + "m=audio 4000 RTP/AVP 0\n", true},
        DescriptionHoldCase{"SendOnly", sdp_head() + "m=audio 4000 RTP/AVP 0\na=sendonly\n", true},
        DescriptionHoldCase{
            "OneOfTwo", sdp_head() + "m=audio 4000 RTP/AVP 0\na=sendonly\nm=audio 4002 RTP/AVP 0\na=sendrecv\n", false},
        DescriptionHoldCase{"NoConnection", sdp_head("1", "") + "m=audio 4000 RTP/AVP 0\n", false},
        DescriptionHoldCase{"AllPortsZero", sdp_head() + "m=audio 0 RTP/AVP 0\na=inactive\n", false},
        DescriptionHoldCase{"PortZeroSkipped", sdp_head() + "m=audio 0 RTP/AVP 0\nm=audio 4000 RTP/AVP 0\na=inactive\n",
                            true}),
    [](const auto& info) { return std::string(info.param.name); });

// The ICE attributes stand before the m= line and so apply to the session. The text ends in a
// newline, so a case can append an attribute to the audio line or a further m= line.
const std::string kCurrent = sdp_head() +
                             "a=ice-ufrag:abcd\na=ice-pwd:0123456789abcdefghijkl\n"
                             "m=audio 4000 RTP/AVP 0 8 101\na=sendrecv\n";

struct SameCase {
  std::string_view name;
  std::string offer;
  bool same;
};
void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }

class SameSession : public ::testing::TestWithParam<SameCase> {};

// The comparison is with the far end's description stored on the call, so that one is applied
// first.
TEST_P(SameSession, OnlyARepeatOfTheStreams) {
  CallRecord call;
  apply_remote_description(call, sdp_text(kCurrent));
  EXPECT_EQ(same_session(call, sdp_text(GetParam().offer)), GetParam().same);
}

// Only the first match is replaced, in a copy of the text. The check catches a pattern that no
// longer occurs in kCurrent, where a case would otherwise not test the change it names.
std::string with(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// Direction and address may change because that is how a far end holds and resumes the same
// streams. New ICE credentials, another format order, another profile, a key line or one more m=
// line each make it a different session.
INSTANTIATE_TEST_SUITE_P(
    Offers, SameSession,
    ::testing::Values(
        SameCase{"Unchanged", kCurrent, true},
        SameCase{"OnlyDirection", with(kCurrent, "a=sendrecv", "a=sendonly"), true},
        SameCase{"OnlyAddress", with(kCurrent, "c=IN IP4 192.0.2.5", "c=IN IP4 0.0.0.0"), true},
        SameCase{"NewIcePassword", with(kCurrent, "ice-pwd:0123", "ice-pwd:9999"), false},
        SameCase{"ReorderedFormats", with(kCurrent, "0 8 101", "8 0 101"), false},
        SameCase{"SecureProfile", with(kCurrent, "RTP/AVP", "RTP/SAVP"), false},
        SameCase{"AddedCrypto",
                 kCurrent + "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\n",
                 false},
        SameCase{"ExtraLine", kCurrent + "m=audio 4002 RTP/AVP 0\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SameSessionWithout, NoRemoteDescriptionIsNever) {
  CallRecord call;
  EXPECT_FALSE(same_session(call, sdp_text(kCurrent)));
}

// The first local description fixes the initial directions: recvonly as written, and sendrecv for
// the line that names none. The second replaces the description, now with three lines, but neither
// adds its inactive line to those directions nor lowers the version from 7 to 3.
TEST(LocalSdp, DirectionsOnceAndTheHighestVersion) {
  CallRecord call;
  call.set_local_sdp(sdp_text(sdp_head("7") + "m=audio 4000 RTP/AVP 0\na=recvonly\nm=audio 4002 RTP/AVP 0\n"));
  call.set_local_sdp(sdp_text(sdp_head("3") + "m=audio 4000 RTP/AVP 0\nm=audio 4002 RTP/AVP 0\n"
                              "m=audio 4004 RTP/AVP 0\na=inactive\n"));
  EXPECT_EQ(call.offer_answer.initial_directions, (std::vector<Direction>{Direction::RecvOnly, Direction::SendRecv}));
  EXPECT_EQ(call.offer_answer.sdp_version, 7u);
  EXPECT_EQ(call.offer_answer.local_sdp->media.size(), 3u);
  ASSERT_TRUE(call.offer_answer.local_description);
  // The stored bytes must be the text of the latest description. The two dereferences go through
  // the optional and then the pointer in it.
  EXPECT_EQ(as_text(ByteSpan(**call.offer_answer.local_description)), call.offer_answer.local_sdp->to_string());
}

// The later description with version 5 doesn't lower the count, so the offer takes 7 + 1 = 8 and
// the call records it as used.
TEST(NextOffer, TakesTheVersionAfterTheHighestUsed) {
  CallRecord call;
  call.set_local_sdp(sdp_text(sdp_head("7") + "m=audio 4000 RTP/AVP 0\n"));
  call.set_local_sdp(sdp_text(sdp_head("5") + "m=audio 4000 RTP/AVP 0\n"));
  auto offer = next_local_offer(call, false);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->origin.session_version, 8u);
  EXPECT_EQ(call.offer_answer.sdp_version, 8u);

  // At the largest 64-bit version the count stays where it is; wrapping to 0 would make the offer
  // look older than the last one.
  CallRecord top;
  top.set_local_sdp(sdp_text(sdp_head("18446744073709551615") + "m=audio 4000 RTP/AVP 0\n"));
  EXPECT_EQ(next_local_offer(top, false)->origin.session_version, UINT64_MAX);
  EXPECT_EQ(top.offer_answer.sdp_version, UINT64_MAX);
  CallRecord empty;
  EXPECT_EQ(next_local_offer(empty, false), std::nullopt);
}

TEST(NextOffer, HoldRuleAndActpassOnDtlsLines) {
  CallRecord call;
  call.set_local_sdp(sdp_text(sdp_head() +
                              "m=audio 4000 UDP/TLS/RTP/SAVP 0\na=fingerprint:sha-256 AB:CD\na=setup:active\n"
                              "a=sendrecv\na=rtcp-mux\nm=audio 4002 RTP/AVP 0\na=recvonly\na=setup:active\n"));
  // On hold, sendrecv becomes sendonly and recvonly becomes inactive.
  auto held = next_local_offer(call, true);
  ASSERT_TRUE(held);
  std::string text = held->to_string();
  // The setup value is replaced in its place, while the direction moves to the end of its line's
  // attributes, here behind a=rtcp-mux.
  EXPECT_NE(text.find("a=fingerprint:sha-256 AB:CD\r\na=setup:actpass\r\na=rtcp-mux\r\na=sendonly\r\n"),
            std::string::npos)
      << text;
  // No fingerprint, no actpass; recvonly held becomes inactive.
  EXPECT_NE(text.find("m=audio 4002 RTP/AVP 0\r\na=setup:active\r\na=inactive\r\n"), std::string::npos) << text;
  // Resuming brings back the directions from before the hold, so the second line returns to
  // recvonly and isn't widened to sendrecv.
  auto resumed = next_local_offer(call, false);
  EXPECT_EQ(resumed->media[0].direction(*resumed), Direction::SendRecv);
  EXPECT_EQ(resumed->media[1].direction(*resumed), Direction::RecvOnly);
}

TEST(AutoAnswer, AnswersFromTheLocalLinesWithTheHoldRule) {
  CallRecord call;
  call.set_local_sdp(sdp_text(sdp_head("4") +
                              "m=audio 4000 RTP/AVP 8 0\na=sendrecv\na=ptime:20\na=rtcp-mux\na=rtcp-xr:voip-metrics\n"
                              "m=audio 4002 RTP/AVP 0\na=recvonly\n"));
  SessionDescription offer =
      sdp_text(sdp_head("9", "c=IN IP4 192.0.2.77\n") +
               "m=audio 5000 RTP/AVP 0 8\na=rtcp-mux\na=sendrecv\nm=audio 5002 RTP/AVP 0\na=sendrecv\n"
               "m=video 5004 RTP/AVP 96\n");
  auto answer = auto_answer(call, offer, true);
  ASSERT_TRUE(answer);
  // The version follows the call's own 4, not the offer's 9.
  EXPECT_EQ(answer->origin.session_version, 5u);
  ASSERT_EQ(answer->media.size(), 3u);
  // The formats take the offer's order, 0 before 8, though the local line has 8 first.
  EXPECT_EQ(answer->media[0].formats, (std::vector<std::string>{"0", "8"}));
  EXPECT_EQ(answer->media[0].port, 4000);
  EXPECT_EQ(answer->media[0].direction(*answer), Direction::SendOnly);
  EXPECT_TRUE(answer->media[0].has_attribute("rtcp-mux"));
  // Unlike rtcp-xr below, ptime is kept although the offer doesn't have it.
  EXPECT_TRUE(answer->media[0].has_attribute("ptime"));
  EXPECT_FALSE(answer->media[0].has_attribute("rtcp-xr"));  // not offered
  // The offer's sendrecv doesn't widen the local recvonly, and hold then turns that into inactive.
  EXPECT_EQ(answer->media[1].direction(*answer), Direction::Inactive);
  EXPECT_EQ(answer->media[2].port, 0);  // no local line: refused
  EXPECT_EQ(answer->connection->address, "192.0.2.5");
}

// Both ways of having no address are tried: no local description, then one with no c= line in the
// session or the media.
TEST(AutoAnswer, NoneWithoutALocalConnection) {
  CallRecord call;
  EXPECT_EQ(auto_answer(call, sdp_text(kCurrent), false), std::nullopt);
  call.set_local_sdp(sdp_text(sdp_head("1", "") + "m=audio 4000 RTP/AVP 0\n"));
  EXPECT_EQ(auto_answer(call, sdp_text(kCurrent), false), std::nullopt);
}

}  // namespace
}  // namespace tovrek::ua
