/*
 * Checks the SDP answers that session::build_sdp_answer writes, along with the SDES key check and
 * the codec walk it shares a header with. Most tests pass raw section strings through
 * answer_description, which parses them into an offer and builds the answer with fixed addresses
 * and origin numbers. The results are read back as m= lines and attributes, and a refused section
 * shows as port 0. Keys are drawn from a fixed seed, so a test can draw the same key again to
 * compare.
 */
#include "tovrek/session/answer_writer.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "tovrek/session/sdes_policy.hpp"
#include "tovrek/tests/negotiation_fixture.hpp"

namespace tovrek::engine {

using session::Codec;
using session::MediaProfile;
using session::SrtpPolicy;
using session::sdes_answer_crypto_value;

namespace {

using core::SrtpSuite;
using namespace testing;  // the negotiation helpers
// Keying expects tag 5 back in the answer, so the two change together. The inline part is 40
// base64 characters, which makes the 30 bytes this suite needs: a 16-byte key and a 14-byte salt.
const std::string kCrypto = "a=crypto:5 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
// Far shorter than a real SHA-256 digest of 32 bytes. The DTLS offers below are answered all the
// same, so these tests do not depend on its length.
const std::string kAnswerFingerprint = "a=fingerprint:sha-256 AB:CD\r\n";
// This end's own fingerprint and role; Keying looks for the "active" in the answer's setup line.
const session::DtlsSetup kAnswerDtls{"sha-256 01:02", "active"};

// A new generator with the same seed is made on each call, so two calls for one suite return the
// same key. Keying relies on this when it compares the key in the answer with a second draw.
session::SdesKeyMaterial answer_key(SrtpSuite suite = SrtpSuite::AesCm80) {
  crypto::Entropy generator(std::array<uint8_t, 32>{7});
  return session::draw_sdes_key(suite, generator);
}

// A build error is recorded as a test failure and an empty description is returned, since gtest's
// ASSERT macros cannot be used in a function that returns a value.
core::sdp::SessionDescription answer_description(const MediaProfile& p, const std::vector<std::string>& sections,
                                                 std::optional<session::SdesKeyMaterial> key = std::nullopt,
                                                 std::optional<session::DtlsSetup> dtls = std::nullopt,
                                                 std::optional<SocketAddress> text = std::nullopt) {
  // 9 and 2 are the session id and version, which show up in the answer's o= line.
  auto a = session::build_sdp_answer(p, offer_of(sections), kOurMedia, 9, 2, key, dtls, text);
  EXPECT_TRUE(a) << (a ? "" : to_string(a.error()));
  return a ? *a : core::sdp::SessionDescription{};
}

// PCMA (8) stands before PCMU (0), the reverse of the profile in the test below; 13 is comfort
// noise.
const std::string kAudio8_0_101 =
    "m=audio 5000 RTP/AVP 8 0 101 13\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";

// The profile lists PCMU first and the offer PCMA first; the answer's "8 0" shows that the offer's
// order wins.
TEST(BuildSdpAnswer, KeepsTheOfferersOrder) {
  MediaProfile p = profile_of({Codec::Pcmu, Codec::Pcma});
  auto a = answer_description(p, {kAudio8_0_101});
  ASSERT_EQ(a.media.size(), 1u);
  EXPECT_EQ(m_line(a.media[0]), "m=audio 4000 RTP/AVP 8 0 101 13");
  // Static payload types go without rtpmap, as offered.
  EXPECT_EQ(attribute_lines(a.media[0]), (V{"rtpmap:101 telephone-event/8000", "fmtp:101 0-15", "sendrecv"}));
  const std::string text = a.to_string();
  EXPECT_NE(text.find("o=- 9 2 IN IP4 192.0.2.10\r\n"), std::string::npos);

  // Without DTMF the telephone-event payload 101 goes, while comfort noise 13 stays.
  p.offer_dtmf = false;
  EXPECT_EQ(m_line(answer_description(p, {kAudio8_0_101}).media[0]), "m=audio 4000 RTP/AVP 8 0 13");
}

// Payload 9 is not in the profile, so the first section is refused and the second is answered. The
// third would suit as well, but one audio stream is already taken.
TEST(BuildSdpAnswer, WhichAudioSectionIsAnswered) {
  MediaProfile p = profile_of({Codec::Pcmu});
  auto a =
      answer_description(p, {"m=audio 5000 RTP/AVP 9\r\n", "m=audio 5002 RTP/AVP 0\r\n", "m=audio 5004 RTP/AVP 0\r\n",
                             "m=video 5006 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"});
  // Refused sections keep their place, because an SDP answer has one m= line for each one offered,
  // in the same order.
  ASSERT_EQ(a.media.size(), 4u);
  EXPECT_EQ(a.media[0].port, 0);
  EXPECT_EQ(a.media[1].port, 4000);
  EXPECT_EQ(a.media[2].port, 0);
  EXPECT_EQ(a.media[3].port, 0);
  // No common codec at all: refused, not an error.
  EXPECT_EQ(answer_description(p, {"m=audio 5000 RTP/AVP 9\r\n"}).media[0].port, 0);
}

TEST(BuildSdpAnswer, Keying) {
  // key and dtls say which keying material this end hands to the builder; answered means a port
  // other than 0.
  struct Case {
    std::string name;
    SrtpPolicy policy;
    std::string offer;
    bool key;
    bool dtls;
    bool answered;
    V keying;  // the keying attributes of the answer
  };
  // RTP/SAVP demands keying, so without a usable key the section is refused. RTP/AVP can still be
  // answered in the clear where the policy allows it.
  const std::string savp = "m=audio 5000 RTP/SAVP 0\r\n";
  const std::string avp = "m=audio 5000 RTP/AVP 0\r\n";
  // The same tag and key as kCrypto; the added session parameter KDR=1 is what makes the line
  // unusable.
  const std::string bad_crypto = "a=crypto:5 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz KDR=1\r\n";
  // Under best effort, an offer with no crypto line is answered plain, but one whose only line is
  // unusable is refused. Where both methods are allowed, DTLS wins if the offer has a fingerprint
  // and rtcp-mux; otherwise SDES is used. RS:0 and RR:0 switch RTCP off, so nothing is left to
  // keep apart and DTLS works without rtcp-mux.
  const std::vector<Case> cases{
      {"savp without crypto or dtls", SrtpPolicy::Offered, savp, true, false, false, {}},
      {"savp with crypto", SrtpPolicy::Offered, savp + kCrypto, true, false, true, {"crypto"}},
      {"savp without an answer key", SrtpPolicy::Offered, savp + kCrypto, false, false, false, {}},
      {"savp with only an unusable line", SrtpPolicy::Required, savp + bad_crypto, true, false, false, {}},
      {"best effort, one unusable line", SrtpPolicy::BestEffort, avp + bad_crypto, true, false, false, {}},
      {"best effort, no line", SrtpPolicy::BestEffort, avp, true, false, true, {}},
      {"best effort, a usable line", SrtpPolicy::BestEffort, avp + kCrypto, true, false, true, {"crypto"}},
      {"plain policy ignores plain crypto", SrtpPolicy::NotOffered, avp + kCrypto, true, false, true, {}},
      {"dtls or sdes without fingerprint", SrtpPolicy::DtlsOrSdes, savp + kCrypto, true, true, true, {"crypto"}},
      {"dtls or sdes with fingerprint", SrtpPolicy::DtlsOrSdes, savp + "a=rtcp-mux\r\n" + kCrypto + kAnswerFingerprint,
       true, true, true, {"fingerprint", "setup"}},
      {"dtls", SrtpPolicy::Dtls, "m=audio 5000 UDP/TLS/RTP/SAVP 0\r\na=rtcp-mux\r\n" + kAnswerFingerprint, false, true,
       true, {"fingerprint", "setup"}},
      // DTLS-SRTP here runs RTCP on the RTP port: an offer keeping it apart is keyed otherwise or refused.
      {"dtls or sdes with fingerprint, rtcp apart", SrtpPolicy::DtlsOrSdes, savp + kCrypto + kAnswerFingerprint, true,
       true, true, {"crypto"}},
      {"dtls, rtcp apart", SrtpPolicy::Dtls, "m=audio 5000 UDP/TLS/RTP/SAVP 0\r\n" + kAnswerFingerprint, false, true,
       false, {}},
      {"dtls, rtcp off", SrtpPolicy::Dtls, "m=audio 5000 UDP/TLS/RTP/SAVP 0\r\nb=RS:0\r\nb=RR:0\r\n" + kAnswerFingerprint,
       false, true, true, {"fingerprint", "setup"}},
  };
  for (const auto& c : cases) {
    auto a = answer_description(profile_of({Codec::Pcmu}, c.policy), {c.offer},
                                c.key ? std::optional{answer_key()} : std::nullopt,
                                c.dtls ? std::optional{kAnswerDtls} : std::nullopt);
    ASSERT_EQ(a.media.size(), 1u) << c.name;
    EXPECT_EQ(a.media[0].port != 0, c.answered) << c.name;
    // A refused section has no keying to compare, so the keying column of those cases is not read.
    if (!c.answered) continue;
    V keying;
    // Names are collected in the answer's order, so fingerprint standing before setup is part of
    // what is checked.
    for (const auto& name : attribute_names(a.media[0]))
      if (name == "crypto" || name == "fingerprint" || name == "setup") keying.push_back(name);
    EXPECT_EQ(keying, c.keying) << c.name;
    if (const auto* line = a.media[0].attribute("crypto")) {
      // The line is parsed back instead of compared as text, which also shows that the value
      // written can be read.
      auto read = core::sdp::CryptoAttribute::read(*line->value);
      ASSERT_TRUE(read) << c.name;
      EXPECT_EQ(read->tag, 5u);
      EXPECT_EQ(read->key_params[0].key, answer_key());
    }
    if (const auto* setup = a.media[0].attribute("setup")) {
      EXPECT_EQ(setup->value, "active");
    }
  }
}

TEST(BuildSdpAnswer, RtcpMuxXrAndFeedback) {
  const std::string offer = "m=audio 5000 RTP/AVPF 0\r\na=rtcp-mux\r\na=rtcp-fb:* nack\r\na=rtcp-rsize\r\n";
  MediaProfile p = profile_of({Codec::Pcmu});
  // The profile has none of these features switched on, so the answer leaves out all that the
  // offer asks for.
  EXPECT_EQ(attribute_names(answer_description(p, {offer}).media[0]), (V{"sendrecv"}));
  p.offer_rtcp_mux = true;
  // The offer has no rtcp-xr line, yet the answer below carries one: this attribute follows the
  // profile, whereas the others are also in the offer.
  p.rtcp_xr = true;
  p.feedback = true;
  EXPECT_EQ(attribute_lines(answer_description(p, {offer}).media[0]),
            (V{"sendrecv", "rtcp-mux", "rtcp-xr:voip-metrics", "rtcp-fb:* nack", "rtcp-rsize"}));
  // DTLS always multiplexes what the offer multiplexes.
  auto dtls = answer_description(profile_of({Codec::Pcmu}, SrtpPolicy::Dtls),
                                 {"m=audio 5000 UDP/TLS/RTP/SAVP 0\r\na=rtcp-mux\r\n" + kAnswerFingerprint},
                                 std::nullopt, kAnswerDtls);
  // This profile is not given offer_rtcp_mux, so the attribute comes from the use of DTLS.
  EXPECT_TRUE(dtls.media[0].has_rtcp_mux());
  // A WebRTC offer (DTLS-SRTP with feedback) is answered with the feedback it asks for.
  MediaProfile webrtc = profile_of({Codec::Pcmu}, SrtpPolicy::Dtls);
  webrtc.feedback = true;
  auto savpf = answer_description(
      webrtc, {"m=audio 5000 UDP/TLS/RTP/SAVPF 0\r\na=rtcp-mux\r\na=rtcp-fb:* nack\r\na=rtcp-rsize\r\n" + kAnswerFingerprint},
      std::nullopt, kAnswerDtls);
  const V names = attribute_names(savpf.media[0]);
  // Only these two names are looked for, since the answer also carries its keying and other
  // attributes.
  for (const char* name : {"rtcp-fb", "rtcp-rsize"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

// Annex B is on only if both ends allow it. An offer that doesn't mention it counts as yes, and a
// no from either side gives no. The second case shows that letter case and spaces around the
// equals sign do not matter.
TEST(BuildSdpAnswer, G729AnnexB) {
  struct Case {
    std::string fmtp;
    bool allowed;
    std::string expected;
  };
  for (const auto& c : {Case{"a=fmtp:18 annexb=no\r\n", true, "fmtp:18 annexb=no"},
                        Case{"a=fmtp:18 ANNEXB = No\r\n", true, "fmtp:18 annexb=no"},
                        Case{"", true, "fmtp:18 annexb=yes"},
                        Case{"a=fmtp:18 annexb=yes\r\n", false, "fmtp:18 annexb=no"}}) {
    MediaProfile p = profile_of({Codec::G729});
    p.g729_annex_b = c.allowed;
    auto lines = attribute_lines(answer_description(p, {"m=audio 5000 RTP/AVP 18\r\n" + c.fmtp}).media[0]);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.expected), 1) << c.fmtp;
    // Exactly one fmtp line in all, so the expected value cannot sit beside one that contradicts
    // it.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("fmtp"); }), 1);
  }
}

TEST(BuildSdpAnswer, RealTimeText) {
  const std::string text = "m=text 6000 RTP/AVP 98 100\r\na=rtpmap:98 t140/1000\r\na=rtpmap:100 red/1000\r\n";
  const std::string audio = "m=audio 5000 RTP/AVP 0\r\n";
  MediaProfile p = profile_of({Codec::Pcmu});
  // The red format is kept because each part of 98/98/98 names the T.140 payload offered in the
  // same section.
  auto a = answer_description(p, {audio, text + "a=fmtp:100 98/98/98\r\n", text}, std::nullopt, std::nullopt, kOurText);
  ASSERT_EQ(a.media.size(), 3u);
  EXPECT_EQ(m_line(a.media[1]), "m=text 4010 RTP/AVP 98 100");
  // Zero bandwidth for both senders and receivers turns RTCP off for the text stream; the audio
  // section gets no such lines.
  EXPECT_EQ(a.media[1].bandwidths, (V{"RS:0", "RR:0"}));
  EXPECT_EQ(a.media[2].port, 0);  // one text stream at most
  EXPECT_TRUE(a.media[0].bandwidths.empty());

  // Here red names 97, which this section does not offer, so 100 is dropped and plain T.140 on 98
  // remains.
  a = answer_description(p, {audio, text + "a=fmtp:100 97/98\r\n"}, std::nullopt, std::nullopt, kOurText);
  EXPECT_EQ(m_line(a.media[1]), "m=text 4010 RTP/AVP 98");

  // Not with a secure audio offer, a keying policy that insists, ICE, or no text address.
  a = answer_description(profile_of({Codec::Pcmu}, SrtpPolicy::Offered),
                         {"m=audio 5000 RTP/SAVP 0\r\n" + kCrypto, text}, answer_key(), std::nullopt, kOurText);
  EXPECT_EQ(a.media[1].port, 0);
  // The audio offer is plain this time, so it is the Required policy alone that rules text out.
  EXPECT_EQ(answer_description(profile_of({Codec::Pcmu}, SrtpPolicy::Required), {audio, text}, answer_key(),
                               std::nullopt, kOurText)
                .media[1]
                .port,
            0);
  p.ice_policy = session::IcePolicy::Offered;
  EXPECT_EQ(answer_description(p, {audio, text}, std::nullopt, std::nullopt, kOurText).media[1].port, 0);
  // The text address is left at its default of none, which is enough to refuse the section.
  EXPECT_EQ(answer_description(profile_of({Codec::Pcmu}), {audio, text}).media[1].port, 0);
}

TEST(BuildSdpAnswer, AnsweredSectionsCarryTheOfferedMid) {
  const std::string audio = "m=audio 5000 RTP/AVP 0\r\na=mid:a1\r\n";
  const std::string video = "m=video 5002 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=mid:v1\r\n";
  const std::string text = "m=text 6000 RTP/AVP 98\r\na=rtpmap:98 t140/1000\r\na=mid:t1\r\n";
  auto offer = offer_of({audio, video, text});
  offer.attributes.push_back(core::sdp::Attribute::make("group", "BUNDLE a1 v1 t1"));
  // Called directly because the group line belongs to the session, and answer_description takes
  // media sections alone.
  auto a = session::build_sdp_answer(profile_of({Codec::Pcmu}), offer, kOurMedia, 9, 2, std::nullopt, std::nullopt,
                                     kOurText);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->media.size(), 3u);
  EXPECT_EQ(attribute_lines(a->media[0]), (V{"sendrecv", "mid:a1"}));
  EXPECT_TRUE(attribute_lines(a->media[1]).empty());  // refused: port 0 and nothing else
  EXPECT_EQ(attribute_lines(a->media[2]), (V{"rtpmap:98 t140/1000", "sendrecv", "mid:t1"}));
  EXPECT_TRUE(a->attributes.empty());  // no grouping of its own
  // Without a mid nothing is added.
  EXPECT_EQ(attribute_lines(answer_description(profile_of({Codec::Pcmu}), {"m=audio 5000 RTP/AVP 0\r\n"}).media[0]),
            (V{"sendrecv"}));
}

// The suite in the remote line sets the lengths: 16 + 14 = 30 bytes. The other two keys come to 28
// and 46 bytes, and no value is made from either.
TEST(SdesAnswerCryptoValue, KeyLengthsMustSuitTheSuite) {
  auto remote = *core::sdp::CryptoAttribute::read("5 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz");
  auto value = sdes_answer_crypto_value(remote, answer_key());
  ASSERT_TRUE(value);
  EXPECT_EQ(value->tag, 5u);
  // The suite name and the tag both match the remote line, as an SDES answer must name the offered
  // line it accepts.
  EXPECT_EQ(value->suite, "AES_CM_128_HMAC_SHA1_80");
  EXPECT_FALSE(sdes_answer_crypto_value(remote, answer_key(SrtpSuite::AeadAes128Gcm)));  // 16 + 12
  EXPECT_FALSE(sdes_answer_crypto_value(remote, answer_key(SrtpSuite::Aes256Cm80)));     // 32 + 14
}

// Telephone events (101), comfort noise (13) and the non-numeric "abc" are passed over. 8 and 0
// are known without an rtpmap, while 96 is Opus only through its rtpmap line.
TEST(NextListedCodec, PassesOverWhatIsNoCodec) {
  auto offer = offer_of({"m=audio 5000 RTP/AVP 101 8 13 abc 96 0\r\na=rtpmap:101 telephone-event/8000\r\n"
                         "a=rtpmap:96 opus/48000/2\r\n"});
  // The cursor is moved on by each call, so it must start at 0 and be kept between calls. When no
  // codec is left it stands past the last format, here at 6.
  size_t at = 0;
  std::vector<Codec> listed;
  while (auto codec = session::next_listed_codec(offer.media[0], at)) listed.push_back(*codec);
  EXPECT_EQ(listed, (std::vector<Codec>{Codec::Pcma, Codec::Opus, Codec::Pcmu}));
  EXPECT_EQ(at, offer.media[0].formats.size());
}

}  // namespace
}  // namespace tovrek::engine
