/*
 * Checks the SDP a call offers, from the media profile down to single attribute lines, along with
 * the random values and the signalling rule that go with it. Most tests fill a profile, pass it to
 * build_sdp with optional keys, DTLS setup and text media, and compare the m= line and the
 * attributes in order. The session id and version in the o= line come from call_random_values and
 * next_session_version, so their ranges are tested here too, both alone and through a written
 * description. The last test feeds finished descriptions to check_sdes_signalling, which decides
 * whether an SDES key may travel in the signalling at hand.
 */
#include "tovrek/session/offer_writer.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tovrek/tests/negotiation_fixture.hpp"

namespace tovrek::engine {

using session::CallRandomValues;
using session::Codec;
using session::IcePolicy;
using session::MediaProfile;
using session::SrtpPolicy;
using session::build_sdp;
using session::check_sdes_signalling;

namespace {

using core::SrtpSuite;
using namespace testing;  // the negotiation helpers

// The generator starts from a fixed array, not from system randomness. The profile gives two keys,
// one for each SRTP suite offered, which is why the tests below expect crypto lines in pairs.
std::vector<session::SdesOfferKey> two_keys() {
  crypto::Entropy generator(std::array<uint8_t, 32>{9});
  return session::sdes_offer_keys(generator, profile_of({Codec::Pcmu}));
}

const session::DtlsSetup kOfferDtls{"sha-256 AB:CD", "actpass"};

TEST(BuildSdp, PcmuThenOpusWithEvents) {
  // PCMU has the fixed payload number 0, while Opus takes the first dynamic one, 96. Telephone
  // events follow with one number for each clock rate in use: 97 for 8000 and 98 for 48000.
  auto sdp = build_sdp(profile_of({Codec::Pcmu, Codec::Opus}), kOurMedia, 77, 1, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(sdp.media.size(), 1u);
  EXPECT_EQ(m_line(sdp.media[0]), "m=audio 4000 RTP/AVP 0 96 97 98");
  EXPECT_EQ(attribute_lines(sdp.media[0]),
            (V{"rtpmap:0 PCMU/8000", "rtpmap:96 opus/48000/2", "fmtp:96 useinbandfec=1", "rtpmap:97 telephone-event/8000",
               "fmtp:97 0-15", "rtpmap:98 telephone-event/48000", "fmtp:98 0-15", "sendrecv"}));
  const std::string text = sdp.to_string();
  // The 77 and 1 passed in come out as session id and version.
  EXPECT_NE(text.find("o=- 77 1 IN IP4 192.0.2.10\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("c=IN IP4 192.0.2.10\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("a=ptime"), std::string::npos);
}

TEST(BuildSdp, PayloadNumbersAndEventRates) {
  struct Case {
    std::vector<Codec> codecs;
    bool annex_b;
    std::string m;
    V rtpmaps_and_fmtps;
  };
  // Dynamic numbers are given to codecs first, in profile order, then to events, one for each
  // distinct clock rate in order of first use. In the first row Opus gets 96 and L16 gets 97, PCMU
  // keeps 0, and events at 48000, 16000 and 8000 get 98, 99 and 100. G722 is written with a clock
  // of 8000, so its events use that rate as well.
  const std::vector<Case> cases{
      {{Codec::Opus, Codec::L16Wideband, Codec::Pcmu},
       true,
       "m=audio 4000 RTP/AVP 96 97 0 98 99 100",
       {"rtpmap:96 opus/48000/2", "fmtp:96 useinbandfec=1", "rtpmap:97 L16/16000", "rtpmap:0 PCMU/8000",
        "rtpmap:98 telephone-event/48000", "fmtp:98 0-15", "rtpmap:99 telephone-event/16000", "fmtp:99 0-15",
        "rtpmap:100 telephone-event/8000", "fmtp:100 0-15"}},
      {{Codec::G722}, true, "m=audio 4000 RTP/AVP 9 96",
       {"rtpmap:9 G722/8000", "rtpmap:96 telephone-event/8000", "fmtp:96 0-15"}},
      {{Codec::G729}, false, "m=audio 4000 RTP/AVP 18 96",
       {"rtpmap:18 G729/8000", "fmtp:18 annexb=no", "rtpmap:96 telephone-event/8000", "fmtp:96 0-15"}},
      {{Codec::G729}, true, "m=audio 4000 RTP/AVP 18 96",
       {"rtpmap:18 G729/8000", "fmtp:18 annexb=yes", "rtpmap:96 telephone-event/8000", "fmtp:96 0-15"}},
  };
  for (const auto& c : cases) {
    MediaProfile p = profile_of(c.codecs);
    // Shows up just in the G729 rows, as annexb; the other codecs' lines do not change with it.
    p.g729_annex_b = c.annex_b;
    auto sdp = build_sdp(p, kOurMedia, 1, 1, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(m_line(sdp.media[0]), c.m);
    V lines = attribute_lines(sdp.media[0]);
    // The direction closes the list. It is checked and taken off here so that the table can hold
    // format lines alone.
    ASSERT_EQ(lines.back(), "sendrecv");
    lines.pop_back();
    EXPECT_EQ(lines, c.rtpmaps_and_fmtps) << c.m;
  }
}

TEST(BuildSdp, KeyingByPolicy) {
  struct Case {
    SrtpPolicy policy;
    // Whether keys and a DTLS setup are handed in is independent of the policy, so the rows also
    // show what the writer ignores or does without.
    bool keys;
    bool dtls;
    bool feedback;
    std::string protocol;
    V after_formats;  // attribute names past the rtpmap and fmtp lines
  };
  const V sdes{"crypto", "crypto", "sendrecv"};
  // The policy picks the profile, but missing material can lower it. NotOffered ignores keys it is
  // given; BestEffort puts crypto lines under plain RTP/AVP; Offered without keys falls back to
  // RTP/AVP. Dtls leaves out crypto lines even when keys are there. DtlsOrSdes needs keys for the
  // secure profile: without them it offers RTP/AVP and the fingerprint moves behind sendrecv.
  // Feedback adds the F to the profile and two rtcp lines before the direction.
  const std::vector<Case> cases{
      {SrtpPolicy::NotOffered, true, true, false, "RTP/AVP", {"sendrecv"}},
      {SrtpPolicy::BestEffort, true, false, false, "RTP/AVP", sdes},
      {SrtpPolicy::Offered, true, false, false, "RTP/SAVP", sdes},
      {SrtpPolicy::Required, true, false, false, "RTP/SAVP", sdes},
      {SrtpPolicy::BestEffort, true, false, true, "RTP/AVPF", {"crypto", "crypto", "rtcp-fb", "rtcp-rsize", "sendrecv"}},
      {SrtpPolicy::Offered, true, false, true, "RTP/SAVPF", {"crypto", "crypto", "rtcp-fb", "rtcp-rsize", "sendrecv"}},
      {SrtpPolicy::Offered, false, false, false, "RTP/AVP", {"sendrecv"}},
      {SrtpPolicy::Dtls, true, true, false, "UDP/TLS/RTP/SAVP", {"rtcp-mux", "fingerprint", "setup", "sendrecv"}},
      {SrtpPolicy::Dtls, false, true, true, "UDP/TLS/RTP/SAVPF",
       {"rtcp-mux", "fingerprint", "setup", "rtcp-fb", "rtcp-rsize", "sendrecv"}},
      {SrtpPolicy::DtlsOrSdes, true, true, false, "RTP/SAVP",
       {"rtcp-mux", "fingerprint", "setup", "crypto", "crypto", "sendrecv"}},
      {SrtpPolicy::DtlsOrSdes, false, true, false, "RTP/AVP", {"sendrecv", "fingerprint", "setup"}},
      {SrtpPolicy::DtlsOrSdes, true, false, false, "RTP/SAVP", {"rtcp-mux", "crypto", "crypto", "sendrecv"}},
  };
  for (const auto& c : cases) {
    MediaProfile p = profile_of({Codec::Pcmu}, c.policy);
    // With events off, PCMU leaves a single rtpmap line, so removing one name below clears all the
    // format lines.
    p.offer_dtmf = false;
    p.feedback = c.feedback;
    auto sdp = build_sdp(p, kOurMedia, 1, 1, c.keys ? std::optional{two_keys()} : std::nullopt,
                         c.dtls ? std::optional{kOfferDtls} : std::nullopt, std::nullopt);
    const auto& m = sdp.media[0];
    EXPECT_EQ(m.protocol, c.protocol);
    V names = attribute_names(m);
    names.erase(names.begin());  // the rtpmap
    EXPECT_EQ(names, c.after_formats) << static_cast<int>(c.policy) << " " << c.protocol;
    const std::map<std::string, std::string> values{
        {"fingerprint", kOfferDtls.fingerprint}, {"setup", "actpass"}, {"rtcp-fb", "* nack"}};
    // Names outside the map pass with whatever value they have; those in it must match exactly,
    // and a missing value counts as a mismatch.
    for (const auto& a : m.attributes) {
      auto want = values.find(a.name);
      EXPECT_TRUE(want == values.end() || a.value == want->second) << a.name;
    }
  }
}

TEST(BuildSdp, CryptoLinesAreTaggedInSuiteOrder) {
  const auto keys = two_keys();
  auto sdp = build_sdp(profile_of({Codec::Pcmu}, SrtpPolicy::Offered), kOurMedia, 1, 1, keys, std::nullopt, std::nullopt);
  std::vector<core::sdp::CryptoAttribute> lines;
  for (const auto& a : sdp.media[0].attributes)
    if (a.name == "crypto") lines.push_back(*core::sdp::CryptoAttribute::read(*a.value));
  ASSERT_EQ(lines.size(), 2u);
  // Tags count from 1 while the keys are indexed from 0: tag 1 carries keys[0] and tag 2 carries
  // keys[1]. The order of the key list is therefore the order of preference on the wire.
  EXPECT_EQ(lines[0].tag, 1u);
  EXPECT_EQ(lines[0].suite, SrtpSuite::AeadAes256Gcm);
  EXPECT_EQ(lines[0].key_params[0].key, keys[0].key);
  EXPECT_EQ(lines[1].tag, 2u);
  EXPECT_EQ(lines[1].suite, SrtpSuite::AesCm80);
  EXPECT_EQ(lines[1].key_params[0].key, keys[1].key);
  // Each suite has a key of its own; none is shared between lines.
  EXPECT_FALSE(lines[0].key_params[0].key == lines[1].key_params[0].key);

  // Present but empty: the secure profile without any line.
  sdp = build_sdp(profile_of({Codec::Pcmu}, SrtpPolicy::Required), kOurMedia, 1, 1,
                  std::vector<session::SdesOfferKey>{}, std::nullopt, std::nullopt);
  // An empty list is not the same as no list: in KeyingByPolicy, Offered without a list goes out
  // as RTP/AVP.
  EXPECT_EQ(sdp.media[0].protocol, "RTP/SAVP");
  EXPECT_FALSE(sdp.media[0].has_attribute("crypto"));
}

TEST(BuildSdp, RtcpOptions) {
  MediaProfile p = profile_of({Codec::Pcmu});
  p.offer_dtmf = false;
  p.rtcp_xr = true;
  p.ice_policy = IcePolicy::Offered;  // ICE multiplexes RTCP
  auto sdp = build_sdp(p, kOurMedia, 1, 1, std::nullopt, std::nullopt, std::nullopt);
  // The ICE policy shows here as rtcp-mux alone, placed after the format lines and before the XR
  // line.
  EXPECT_EQ(attribute_lines(sdp.media[0]), (V{"rtpmap:0 PCMU/8000", "rtcp-mux", "rtcp-xr:voip-metrics", "sendrecv"}));
}

TEST(BuildSdp, TextOnlyWithoutKeysOrIce) {
  struct Case {
    SrtpPolicy policy;
    IcePolicy ice;
    bool text;
  };
  // Text media is passed in each time, but the writer drops it as soon as the policy asks for SRTP
  // or ICE. In the second row no keys are given, so the policy alone is enough to drop it.
  for (const auto& c : {Case{SrtpPolicy::NotOffered, IcePolicy::Off, true},
                        Case{SrtpPolicy::Offered, IcePolicy::Off, false},
                        Case{SrtpPolicy::NotOffered, IcePolicy::Offered, false}}) {
    MediaProfile p = profile_of({Codec::Pcmu}, c.policy);
    p.ice_policy = c.ice;
    auto sdp = build_sdp(p, kOurMedia, 1, 1, std::nullopt, std::nullopt, kOurText);
    ASSERT_EQ(sdp.media.size(), c.text ? 2u : 1u);
    if (!c.text) continue;
    const auto& t = sdp.media[1];
    // The redundant format, 100, is listed first as the preferred one. Its fmtp line names plain
    // t140, 98, three times: the current text and two earlier generations. Zero RS and RR
    // bandwidth turns RTCP off for the stream.
    EXPECT_EQ(m_line(t), "m=text 4010 RTP/AVP 100 98");
    EXPECT_EQ(t.bandwidths, (V{"RS:0", "RR:0"}));
    EXPECT_EQ(attribute_lines(t), (V{"rtpmap:98 t140/1000", "rtpmap:100 red/1000", "fmtp:100 98/98/98", "sendrecv"}));
  }
}

TEST(CallRandomValues, FromTheEndpointsToken) {
  std::array<uint8_t, 32> seed{4, 5, 6};
  auto endpoint = core::Endpoint::create({}, ByteSpan(seed.data(), seed.size()));
  ASSERT_TRUE(endpoint);
  for (int i = 0; i < 8; ++i) {
    const CallRandomValues v = session::call_random_values(*endpoint);
    // The session id is built from two other values: the SSRC without its top bit in the upper
    // half, the initial timestamp in the lower half.
    EXPECT_EQ(v.ssrc & 0x7fffffff, v.session_id >> 32);
    EXPECT_EQ(v.initial_timestamp, static_cast<uint32_t>(v.session_id));
    // Starting in the lower half of the 16-bit range leaves at least 32768 packets before the
    // sequence number wraps.
    EXPECT_LT(v.initial_sequence, 32768);
    EXPECT_LT(v.rng_seed, uint64_t{1} << 48);
  }
}

// RFC 3264 section 5: the o= session id and version fit a signed 64-bit
// integer; a browser refuses a description whose id does not.
TEST(CallRandomValues, EveryDescriptionsSessionIdFitsASigned64BitInteger) {
  std::array<uint8_t, 32> seed{7, 1, 2};
  auto endpoint = core::Endpoint::create({}, ByteSpan(seed.data(), seed.size()));
  ASSERT_TRUE(endpoint);
  int over = 0;
  int ssrc_top_bit = 0;
  for (int i = 0; i < 1000; ++i) {
    const CallRandomValues v = session::call_random_values(*endpoint);
    // Counts how often the SSRC has its top bit set. Clearing that bit is right for the session id
    // but would halve the SSRC range if it were done to the shared value.
    ssrc_top_bit += (v.ssrc >> 31) != 0;
    const std::string text = build_sdp(profile_of({Codec::Pcmu}), kOurMedia, v.session_id,
                                       session::next_session_version(0), std::nullopt, std::nullopt, std::nullopt)
                                 .to_string();
    const size_t at = text.find("o=- ");
    ASSERT_NE(at, std::string::npos) << text;
    // Cuts out the text between "o=- " and the next space, so "o=- 77 1 IN" gives "77".
    const std::string id = text.substr(at + 4, text.find(' ', at + 4) - at - 4);
    // Read as unsigned, so that an id past the signed limit is counted here; a signed read would
    // throw instead.
    over += std::stoull(id) > uint64_t{INT64_MAX};
  }
  EXPECT_EQ(over, 0);
  // The SSRC keeps all of its 32 bits.
  EXPECT_GT(ssrc_top_bit, 400);
}

TEST(CallRandomValues, SessionVersionsStepByOneAndStayBelow2To63) {
  // The version stops at INT64_MAX and does not wrap, and a last value already above the limit is
  // brought down to it.
  const std::vector<std::pair<uint64_t, uint64_t>> cases{
      {0, 1}, {1, 2}, {41, 42}, {uint64_t{INT64_MAX} - 1, uint64_t{INT64_MAX}},
      {uint64_t{INT64_MAX}, uint64_t{INT64_MAX}}, {UINT64_MAX, uint64_t{INT64_MAX}}};
  for (const auto& [last, next] : cases) EXPECT_EQ(session::next_session_version(last), next) << last;
}

TEST(CallRandomValues, TokenDigits) {
  struct Case {
    std::string token;
    // Filled in the order session id, SSRC, initial timestamp, initial sequence, generator seed.
    CallRandomValues expected;
  };
  // The token is read as groups of 8, 8, 4 and 12 hex digits: SSRC, timestamp, sequence, seed. The
  // sequence loses its top bit, so FEDC becomes 0x7edc and 8000 becomes 0. A group that is cut
  // short gives 0, and without a full timestamp the session id is 0 too, though the SSRC stays.
  // Inside a full group a character that is no hex digit counts as 0, so zz012345 reads as
  // 0x00012345.
  const std::vector<Case> cases{
      {"0123456789abcdefFEDCba9876543210", {0x0123456789abcdef, 0x01234567, 0x89abcdef, 0x7edc, 0xba9876543210}},
      {"89abcdef", {0, 0x89abcdef, 0, 0, 0}},
      {"89abcdefzz01234", {0, 0x89abcdef, 0, 0, 0}},
      {"89abcdefzz012345", {0x09abcdef00012345, 0x89abcdef, 0x00012345, 0, 0}},
      {"89abcdefzz0123458000", {0x09abcdef00012345, 0x89abcdef, 0x00012345, 0, 0}},
      {"ffffffffffffffff", {0x7fffffffffffffff, 0xffffffff, 0xffffffff, 0, 0}},
      {"1234567", {}},
  };
  for (const auto& c : cases) {
    const CallRandomValues v = session::call_random_values_from_token(c.token);
    EXPECT_EQ(v.session_id, c.expected.session_id) << c.token;
    EXPECT_EQ(v.ssrc, c.expected.ssrc) << c.token;
    EXPECT_EQ(v.initial_timestamp, c.expected.initial_timestamp) << c.token;
    EXPECT_EQ(v.initial_sequence, c.expected.initial_sequence) << c.token;
    EXPECT_EQ(v.rng_seed, c.expected.rng_seed) << c.token;
  }
}

TEST(CheckSdesSignalling, TheFirstActiveCryptoLineDecides) {
  auto keyed = build_sdp(profile_of({Codec::Pcmu}, SrtpPolicy::Offered), kOurMedia, 1, 1, two_keys(), std::nullopt,
                         std::nullopt);
  auto plain = build_sdp(profile_of({Codec::Pcmu}), kOurMedia, 1, 1, std::nullopt, std::nullopt, std::nullopt);
  auto refused = keyed;
  // Port 0 marks a refused stream in SDP, so the crypto lines it still carries do not count as
  // active.
  refused.media[0].port = 0;

  // The first argument is the call's TLS-only rule, the last says whether the signalling is
  // encrypted. The value returned is true when a key travels in the clear and that is allowed;
  // when it is not allowed, an error comes back instead. Without an active crypto line the answer
  // is false, whatever the signalling.
  EXPECT_EQ(check_sdes_signalling(true, keyed.media, true).value(), false);
  EXPECT_EQ(check_sdes_signalling(false, keyed.media, false).value(), true);
  auto clear = check_sdes_signalling(true, keyed.media, false);
  ASSERT_FALSE(clear);
  EXPECT_EQ(to_string(clear.error()),
            "an SDES key would travel in signalling that is not encrypted, and this call takes SDES over TLS only");
  EXPECT_EQ(check_sdes_signalling(true, plain.media, false).value(), false);
  EXPECT_EQ(check_sdes_signalling(true, refused.media, false).value(), false);
}

}  // namespace
}  // namespace tovrek::engine
