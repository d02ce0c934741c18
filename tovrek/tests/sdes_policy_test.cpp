/*
 * Checks how SDES crypto lines are accepted, keyed, answered and renewed. Keys come from
 * generators with fixed seeds, so a second generator with the same seed can replay the draws and
 * predict the bytes. The answer test passes each returned key into the next call, because
 * sdes_answer_key decides from the key held so far whether to keep it or draw another. Renewal
 * depends on a session already standing in the fixture's tables, so that test creates one first.
 * Where libsrtp is built in, each offered line also goes through its text form and keys a packet
 * that libsrtp must decrypt.
 */
#include "tovrek/session/sdes_policy.hpp"

#include <gtest/gtest.h>

#include "tovrek-rtp/srtp/session.hpp"
#include "tovrek-rtp/wire.hpp"
#include "tovrek/session/offer_writer.hpp"
#include "tovrek/tests/negotiation_fixture.hpp"
#include "tovrek/tests/session_fixture.hpp"

#include "tovrek/tests/libsrtp_peer.hpp"

namespace tovrek::engine {

using session::Codec;
using session::MediaProfile;
using session::SrtpPolicy;
using session::best_effort_crypto_unusable;
using session::choose_crypto_attribute;
using session::crypto_session_params_known;
using session::draw_sdes_key;
using session::rekey_sdes_offer;
using session::sdes_answer_key;
using session::sdes_offer_keys;

namespace {

using core::SrtpSuite;
using core::sdp::Attribute;
using testing::profile_of;

// 40 base64 characters at 6 bits each give 30 bytes, the key and salt length of the AES_CM_128
// suites.
const std::string kKey30 = "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";  // 16 + 14 bytes

Attribute policy_crypto(const std::string& value) { return Attribute::make("crypto", value); }

TEST(ChooseCryptoAttribute, LinesThisEndWillNotBeHeldTo) {
  struct Case {
    std::string value;
    bool taken;
  };
  // Each row differs from the accepted first row in one respect. A leading dash marks a parameter
  // the reader may ignore, and 64 is the smallest window SDES allows, so 63 fails. In the MKI
  // part, written value:length, 4294967295 is the largest value 4 bytes can hold and passes, while
  // 256 needs more than the 1 byte it is given.
  const std::vector<Case> cases{
      {"1 AES_CM_128_HMAC_SHA1_80 " + kKey30, true},
      {"1 AES_CM_128_HMAC_SHA1_80 " + kKey30 + " UNENCRYPTED_SRTCP", false},
      {"1 AES_CM_128_HMAC_SHA1_80 " + kKey30 + " UNENCRYPTED_SRTP", false},
      {"1 AES_CM_128_HMAC_SHA1_80 " + kKey30 + " UNAUTHENTICATED_SRTP", false},
      {"1 AES_CM_128_HMAC_SHA1_80 " + kKey30 + " -x", true},  // optional, skipped
      {"1 AES_CM_128_HMAC_SHA1_80 " + kKey30 + " FEC_ORDER=FEC_SRTP", false},
      {"1 AES_CM_128_HMAC_SHA1_80 " + kKey30 + " KDR=1", false},
      {"1 AES_CM_128_HMAC_SHA1_80 " + kKey30 + " WSH=64", true},
      {"1 AES_CM_128_HMAC_SHA1_80 " + kKey30 + " WSH=63", false},
      {"1 AES_CM_128_HMAC_SHA1_80 " + kKey30 + ";" + kKey30, false},  // two keys
      {"1 AES_CM_128_HMAC_SHA1_80 " + kKey30 + "|2^20|1:4", true},
      {"1 AES_CM_128_HMAC_SHA1_80 " + kKey30 + "|2^20|4294967295:4", true},
      {"1 AES_CM_128_HMAC_SHA1_80 " + kKey30 + "|2^20|1:17", false},
      {"1 AES_CM_128_HMAC_SHA1_80 " + kKey30 + "|2^20|256:1", false},  // the value does not fit
      {"1 NO_SUCH_SUITE " + kKey30, false},
  };
  for (const auto& c : cases) {
    // Each line stands alone and no suite list is given, so the result depends on that line only.
    const std::vector<Attribute> attributes{policy_crypto(c.value)};
    EXPECT_EQ(choose_crypto_attribute(attributes, std::nullopt).has_value(), c.taken) << c.value;
  }
}

TEST(ChooseCryptoAttribute, AllowedSuites) {
  const std::vector<Attribute> attributes{Attribute::make("rtpmap", "0 PCMU/8000"),
                                          policy_crypto("1 AES_CM_128_HMAC_SHA1_32 " + kKey30),
                                          policy_crypto("2 AES_CM_128_HMAC_SHA1_80 " + kKey30)};
  // With a suite list, the first line is passed over and tag 2 is chosen; without one, the first
  // usable line wins, tag 1. An empty list is not the same as no list: it allows no suite at all.
  auto chosen = choose_crypto_attribute(attributes, std::vector{SrtpSuite::AesCm80});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->tag, 2u);
  EXPECT_EQ(choose_crypto_attribute(attributes, std::nullopt)->tag, 1u);
  EXPECT_FALSE(choose_crypto_attribute(attributes, std::vector<SrtpSuite>{}));
}

// Recognising a parameter is a separate question from accepting it: KDR is known here, yet a line
// with KDR=1 is refused above. Names match in either case and values are not checked, so "wsh=x"
// passes. "KDR" without a value is unknown, and one unknown entry fails the whole list.
TEST(CryptoSessionParams, KnownTokens) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(crypto_session_params_known(V{}));
  EXPECT_TRUE(crypto_session_params_known(V{"kdr=9", "wsh=x", "unencrypted_srtp", "-anything"}));
  EXPECT_FALSE(crypto_session_params_known(V{""}));
  EXPECT_FALSE(crypto_session_params_known(V{"KDR"}));
  EXPECT_FALSE(crypto_session_params_known(V{"WSH=64", "LIFETIME=3"}));
}

TEST(DrawSdesKey, LengthsPerSuite) {
  crypto::Entropy generator(std::array<uint8_t, 32>{1});
  crypto::Entropy replay(std::array<uint8_t, 32>{1});
  // A 16-byte key takes its salt from the same draw; 32-byte keys from a second.
  auto k = draw_sdes_key(SrtpSuite::AesCm80, generator);
  auto d = replay.draw();
  EXPECT_EQ(k.key_len(), 16u);
  EXPECT_EQ(Bytes(k.bytes().begin(), k.bytes().end()), Bytes(d.begin(), d.begin() + 30));
  // The 32-byte key uses up the first draw and its 12 bytes of salt open the second. The replay
  // matches only if the earlier key took exactly one draw.
  auto big = draw_sdes_key(SrtpSuite::AeadAes256Gcm, generator);
  auto d1 = replay.draw();
  auto d2 = replay.draw();
  Bytes expected(d1.begin(), d1.end());
  expected.insert(expected.end(), d2.begin(), d2.begin() + 12);
  EXPECT_EQ(big.key_len(), 32u);
  EXPECT_EQ(Bytes(big.bytes().begin(), big.bytes().end()), expected);
  // 28 is a 16-byte key with 12 bytes of salt, and 46 is a 32-byte key with 14.
  EXPECT_EQ(draw_sdes_key(SrtpSuite::AeadAes128Gcm, generator).bytes().size(), 28u);
  EXPECT_EQ(draw_sdes_key(SrtpSuite::Aes256Cm32, generator).bytes().size(), 46u);
}

TEST(SdesOfferKeys, DefaultAndConfiguredOrder) {
  crypto::Entropy generator(std::array<uint8_t, 32>{2});
  MediaProfile p = profile_of({Codec::Pcmu}, SrtpPolicy::Offered);
  auto keys = sdes_offer_keys(generator, p);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].suite, SrtpSuite::AeadAes256Gcm);
  EXPECT_EQ(keys[1].suite, SrtpSuite::AesCm80);
  // An empty suite list yields no keys, whereas leaving the list unset yields the two defaults
  // above.
  p.srtp_suites = std::vector<SrtpSuite>{};
  EXPECT_TRUE(sdes_offer_keys(generator, p).empty());
}

TEST(SdesAnswerKey, KeptForTheSameSuiteDrawnOtherwise) {
  crypto::Entropy generator(std::array<uint8_t, 32>{3});
  const auto offer = testing::offer_of({"m=audio 5000 RTP/SAVP 0\r\na=crypto:7 AES_CM_128_HMAC_SHA1_80 " + kKey30 +
                                        "\r\n"});
  MediaProfile p = profile_of({Codec::Pcmu}, SrtpPolicy::Offered);
  auto first = sdes_answer_key(generator, p, offer.media, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->suite, SrtpSuite::AesCm80);
  // Copied out first, because `first` is moved into the next call.
  const session::SdesKeyMaterial before = first->key;
  auto again = sdes_answer_key(generator, p, offer.media, std::move(first));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key, before);

  // The offer now allows only a GCM suite, so the held AES_CM key cannot serve and a new one of 16
  // + 12 bytes is drawn.
  const auto gcm = testing::offer_of(
      {"m=audio 5000 RTP/SAVP 0\r\na=crypto:1 AEAD_AES_128_GCM inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXA==\r\n"});
  auto other = sdes_answer_key(generator, p, gcm.media, std::move(again));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->suite, SrtpSuite::AeadAes128Gcm);
  EXPECT_EQ(other->key.bytes().size(), 28u);

  // No acceptable line, or no section at all: AES_CM_128_HMAC_SHA1_80.
  EXPECT_EQ(sdes_answer_key(generator, p, testing::offer_of({"m=audio 5000 RTP/AVP 0\r\n"}).media, std::nullopt)->suite,
            SrtpSuite::AesCm80);
  EXPECT_EQ(sdes_answer_key(generator, p, {}, std::nullopt)->suite, SrtpSuite::AesCm80);

  // NotOffered answers a plain offer without a key, a secure one with one.
  p.srtp_policy = SrtpPolicy::NotOffered;
  // Under NotOffered a key is returned only for a secure section in use. The RTP/SAVP section with
  // port 0 does not count, so it gets none.
  EXPECT_FALSE(sdes_answer_key(generator, p, testing::offer_of({"m=audio 5000 RTP/AVP 0\r\n"}).media, std::nullopt));
  EXPECT_FALSE(sdes_answer_key(generator, p, testing::offer_of({"m=audio 0 RTP/SAVP 0\r\n"}).media, std::nullopt));
  EXPECT_TRUE(sdes_answer_key(generator, p, offer.media, std::nullopt));
}

// True needs all of these together: the BestEffort policy, an offer that is present, a plain
// RTP/AVP section, and crypto lines of which none can be used. Each false case below takes one of
// them away; KDR=2 is what makes a line unusable.
TEST(BestEffortCryptoUnusable, OnlyAPlainOfferWithUnusableLines) {
  MediaProfile p = profile_of({Codec::Pcmu}, SrtpPolicy::BestEffort);
  const auto bad = testing::offer_of({"m=audio 5000 RTP/AVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + kKey30 +
                                      " KDR=2\r\n"});
  const auto good = testing::offer_of({"m=audio 5000 RTP/AVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + kKey30 +
                                       "\r\n"});
  const auto none = testing::offer_of({"m=audio 5000 RTP/AVP 0\r\n"});
  const auto secure = testing::offer_of({"m=audio 5000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + kKey30 +
                                         " KDR=2\r\n"});
  EXPECT_TRUE(best_effort_crypto_unusable(p, &bad));
  EXPECT_FALSE(best_effort_crypto_unusable(p, &good));
  EXPECT_FALSE(best_effort_crypto_unusable(p, &none));
  EXPECT_FALSE(best_effort_crypto_unusable(p, &secure));
  EXPECT_FALSE(best_effort_crypto_unusable(p, nullptr));
  p.srtp_policy = SrtpPolicy::Offered;
  EXPECT_FALSE(best_effort_crypto_unusable(p, &bad));
}

class RekeyTest : public testing::SessionTest {};

TEST_F(RekeyTest, OneFreshLineInTheFirstOnesPlace) {
  const std::string ours = "a=crypto:3 AES_CM_128_HMAC_SHA1_80 " + kKey30;
  const std::string peer = "a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk";
  // Both sides carry tag 3 with AES_CM_128_HMAC_SHA1_80, so that is the pair the running session
  // holds.
  create(negotiate(testing::description("192.0.2.10", 4000, "RTP/SAVP 0\r\n" + ours + "\r\n"),
                   testing::description("198.51.100.7", 5000, "RTP/SAVP 0\r\n" + peer + "\r\n")));
  ASSERT_EQ(failure(), "Started");

  // The port 0 section must stay untouched. In the second section the line with tag 3 names the
  // SHA1_32 suite, unlike the session's tag 3, so the checks below can tell that the new line's
  // suite comes from the session and not from this text.
  auto sent = testing::offer_of(
      {"m=audio 0 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + kKey30 + "\r\n",
       "m=audio 4000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\na=crypto:1 AEAD_AES_256_GCM x\r\na=crypto:2 "
       "AES_CM_128_HMAC_SHA1_80 " +
           kKey30 + "\r\na=crypto:3 AES_CM_128_HMAC_SHA1_32 " + kKey30 + "\r\na=sendrecv\r\n"});
  const auto refused_before = sent.media[0];
  ASSERT_TRUE(rekey_sdes_offer(tables, testing::kCall, sent.media));
  EXPECT_EQ(sent.media[0], refused_before);
  // Three crypto lines become one, standing where the first was, between rtpmap and sendrecv.
  EXPECT_EQ(testing::attribute_names(sent.media[1]), (std::vector<std::string>{"rtpmap", "crypto", "sendrecv"}));
  auto line = core::sdp::CryptoAttribute::read(*sent.media[1].attributes[1].value);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->tag, 3u);
  EXPECT_EQ(line->suite, SrtpSuite::AesCm80);
  EXPECT_EQ(sent.media[1].attributes[1].value->find(kKey30), std::string::npos);  // a fresh key

  // No session, or a call without SDES: nothing changes.
  const auto before = sent;
  EXPECT_FALSE(rekey_sdes_offer(tables, testing::kCall + 1, sent.media));
  // The first session has to go before a plain one is created for the same call. That session has
  // no SDES key to renew, so the function returns false.
  tables.media_sessions.clear();
  create(pcmu());
  EXPECT_FALSE(rekey_sdes_offer(tables, testing::kCall, sent.media));
  EXPECT_EQ(sent, before);
}

#if TOVREK_HAVE_LIBSRTP2

TEST(SdesOfferKeys, LibsrtpDecryptsWhatEachOfferedLineKeys) {
  crypto::Entropy generator(std::array<uint8_t, 32>{5});
  auto keys = sdes_offer_keys(generator, profile_of({Codec::Pcmu}, SrtpPolicy::Offered));
  // Turns the keys into the crypto lines an offer carries. Reading each back below means the test
  // uses the key as parsed from text, not the one drawn.
  const auto values = session::sdes_crypto_values(keys);
  ASSERT_EQ(values.size(), 2u);
  for (const auto& value : values) {
    // What the far end reads from the wire.
    auto line = core::sdp::CryptoAttribute::read(value.to_value());
    ASSERT_TRUE(line);
    const auto& key = line->key_params[0].key;
    testing::LibsrtpPeer peer(line->suite, key.bytes(), false);
    rtp::SrtpParams params;
    params.suite = line->suite;
    // The same parameters and key serve both directions, as only the protecting side is used here.
    rtp::SrtpSession ours(params, key, params, key);

    // 160 bytes are 20 ms of PCMU at 8000 Hz.
    const Bytes payload(160, 0x5a);
    rtp::RtpPacket packet{};
    packet.payload = payload;
    packet.sequence = 1000;
    packet.timestamp = 160;
    packet.ssrc = 0x1234abcd;
    Bytes plain(rtp::rtp_packet_length(packet));
    ASSERT_TRUE(rtp::write_rtp_packet(packet, plain));
    Bytes wire = plain;
    // Protection works in place and makes the packet longer, so 64 spare bytes are added for the
    // authentication tag. The returned length then trims the buffer to what would be sent.
    wire.resize(plain.size() + 64);
    auto protected_len = ours.protect_rtp(wire, plain.size());
    ASSERT_TRUE(protected_len) << core::srtp_suite_name(line->suite);
    wire.resize(*protected_len);
    // `plain` is the whole packet, so the header must come back unchanged as well as the payload.
    EXPECT_EQ(peer.unprotect(wire), plain) << core::srtp_suite_name(line->suite);
  }
}
#endif

}  // namespace
}  // namespace tovrek::engine
