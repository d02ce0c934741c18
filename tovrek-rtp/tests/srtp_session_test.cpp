// The per-packet behaviour of SRTP contexts, receivers and sessions: indexes,
// rollover, the replay window, per-source states, lifetimes, MKIs, rekeying
// and every refusal.
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/hex.hpp"
#include "tovrek-rtp/srtp/session.hpp"
#include "tovrek-rtp/srtp/transform.hpp"
#include "tovrek-rtp/wire.hpp"

namespace tovrek::rtp {
namespace {

using K = SrtpError::Kind;

}  // namespace

void PrintTo(const SrtpError& error, std::ostream* os) { *os << to_string(error); }

namespace {

constexpr SrtpSuite kAllSuites[] = {SrtpSuite::AesCm80,    SrtpSuite::AesCm32,       SrtpSuite::AesF8,
                                    SrtpSuite::Aes256Cm80, SrtpSuite::Aes256Cm32,    SrtpSuite::AeadAes128Gcm,
                                    SrtpSuite::AeadAes256Gcm};

SrtpMasterKey key_for(SrtpSuite suite, uint8_t seed = 1) {
  const core::SrtpSuiteInfo info = core::srtp_suite_info(suite);
  Bytes key(info.key_len), salt(info.salt_len);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 13 + i);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(seed * 29 + 3 * i);
  return SrtpMasterKey::make(key, salt);
}

SrtpParams params_for(SrtpSuite suite) {
  SrtpParams p;
  p.suite = suite;
  return p;
}

Bytes plain_rtp(uint16_t seq, uint32_t ssrc = 0x11223344, size_t payload = 160) {
  Bytes p(12 + payload);
  p[0] = 0x80;
  p[1] = 0;
  store_be16(p.data() + 2, seq);
  store_be32(p.data() + 4, seq * 160u);
  store_be32(p.data() + 8, ssrc);
  for (size_t i = 12; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seq + i);
  return p;
}

Bytes rtcp(uint32_t ssrc = 0x11223344) {
  Bytes p = tovrek::testing::hex("80c80006 00000000 0102030405060708090a0b0c0d0e0f101112131415161718");
  store_be32(p.data() + 4, ssrc);
  return p;
}

Bytes protect(SrtpContext& ctx, const Bytes& clear, bool is_rtcp = false) {
  Bytes buf(clear.size() + 64);
  std::copy(clear.begin(), clear.end(), buf.begin());
  auto n = is_rtcp ? ctx.protect_rtcp(buf, clear.size()) : ctx.protect_rtp(buf, clear.size());
  EXPECT_TRUE(n) << (n ? "" : to_string(n.error()));
  buf.resize(n ? *n : 0);
  return buf;
}

template <class Rx>
Result<Bytes, SrtpError> unprotect(Rx& rx, Bytes packet, bool is_rtcp = false) {
  auto n = is_rtcp ? rx.unprotect_rtcp(packet) : rx.unprotect_rtp(packet);
  if (!n) return make_unexpected(n.error());
  packet.resize(*n);
  return packet;
}

TEST(SrtpRoundTrip, EverySuiteWithAndWithoutMki) {
  for (SrtpSuite suite : kAllSuites) {
    for (bool with_mki : {false, true}) {
      SCOPED_TRACE(fmt::format("{} mki {}", suite, with_mki));
      SrtpParams params = params_for(suite);
      if (with_mki) params.mki = SrtpMki::make(0x0102, 2);
      SrtpContext tx(params, key_for(suite));
      SrtpReceiver rx(params, key_for(suite));
      const core::SrtpSuiteInfo info = core::srtp_suite_info(suite);
      for (uint16_t seq : {uint16_t{65534}, uint16_t{65535}, uint16_t{0}, uint16_t{1}}) {
        const Bytes clear = plain_rtp(seq);
        const Bytes sent = protect(tx, clear);
        EXPECT_EQ(sent.size(), clear.size() + info.srtp_tag_len + params.mki_len());
        EXPECT_NE(Bytes(sent.begin() + 12, sent.begin() + 28), Bytes(clear.begin() + 12, clear.begin() + 28));
        EXPECT_EQ(unprotect(rx, sent), clear);
      }
      const Bytes clear = rtcp();
      const Bytes sent = protect(tx, clear, true);
      EXPECT_EQ(sent.size(), clear.size() + 4 + info.srtcp_tag_len + params.mki_len());
      EXPECT_EQ(unprotect(rx, sent, true), clear);
      EXPECT_EQ(unprotect(rx, sent, true).error(), SrtpError::of(K::Replayed));
    }
  }
}

TEST(SrtpOverhead, TagsAndMki) {
  SrtpParams p = params_for(SrtpSuite::AesCm32);
  EXPECT_EQ(srtp_overhead(p), 4u);
  EXPECT_EQ(srtcp_overhead(p), 14u);
  p.authenticate_rtp = false;
  EXPECT_EQ(srtp_overhead(p), 0u);
  p = params_for(SrtpSuite::AeadAes128Gcm);
  p.authenticate_rtp = false;  // AEAD always authenticates
  p.mki = SrtpMki::make(1, 3);
  EXPECT_EQ(srtp_overhead(p), 19u);
  EXPECT_EQ(srtcp_overhead(p), 23u);
}

TEST(SrtpSend, SequenceMustAdvanceAndRollsOver) {
  SrtpContext tx(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80));
  protect(tx, plain_rtp(65535));
  EXPECT_EQ(tx.last_sent().roc, 0u);
  Bytes same = plain_rtp(65535);
  same.resize(same.size() + 64);
  EXPECT_EQ(tx.protect_rtp(same, 172).error(), SrtpError::of(K::IndexNotAdvancing));
  Bytes older = plain_rtp(65000);
  older.resize(older.size() + 64);
  EXPECT_EQ(tx.protect_rtp(older, 172).error(), SrtpError::of(K::IndexNotAdvancing));
  protect(tx, plain_rtp(0));
  EXPECT_EQ(tx.last_sent().roc, 1u);
  EXPECT_EQ(tx.last_sent().sequence, 0);
  EXPECT_EQ(tx.rtp_sent(), 2u);
}

TEST(SrtpSend, RefusalsOfTheClearPacket) {
  SrtpContext tx(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80));
  Bytes buf = plain_rtp(1);
  EXPECT_EQ(tx.protect_rtp(buf, 0).error(), SrtpError::bad_length(0));
  EXPECT_EQ(tx.protect_rtp(buf, buf.size() + 1).error(), SrtpError::bad_length(buf.size() + 1));
  // The buffer holds exactly the clear packet: no room for the tag.
  EXPECT_EQ(tx.protect_rtp(buf, buf.size()).error(), SrtpError::buffer_too_small(buf.size() + 10, buf.size()));
  Bytes v1 = plain_rtp(1);
  v1[0] = 0x40;
  v1.resize(v1.size() + 10);
  EXPECT_EQ(tx.protect_rtp(v1, 172).error(), SrtpError::of(K::Malformed));
  // CC 15 needs 60 bytes of CSRCs; 11 bytes long is short of the fixed header.
  Bytes csrcs = plain_rtp(1, 1, 59);
  csrcs[0] = 0x8F;
  csrcs.resize(csrcs.size() + 10);
  EXPECT_EQ(tx.protect_rtp(csrcs, 71).error(), SrtpError::of(K::Malformed));
  EXPECT_EQ(tx.protect_rtp(csrcs, 11).error(), SrtpError::of(K::Malformed));
  // An extension header that itself runs past the end.
  Bytes ext = plain_rtp(1, 1, 3);
  ext[0] = 0x90;
  ext.resize(ext.size() + 10);
  EXPECT_EQ(tx.protect_rtp(ext, 15).error(), SrtpError::of(K::Malformed));
  Bytes short_rtcp = rtcp();
  EXPECT_EQ(tx.protect_rtcp(short_rtcp, 7).error(), SrtpError::bad_length(7));
  EXPECT_EQ(tx.protect_rtcp(short_rtcp, short_rtcp.size()).error(),
            SrtpError::buffer_too_small(short_rtcp.size() + 14, short_rtcp.size()));
  // Nothing refused counted or moved the index.
  EXPECT_EQ(tx.rtp_sent(), 0u);
  EXPECT_FALSE(tx.last_sent().valid);
  EXPECT_EQ(tx.rtcp_index(), 0u);
}

TEST(SrtpReceive, ReplayWindow) {
  SrtpContext tx(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80));
  SrtpReceiver rx(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80));
  std::vector<Bytes> sent;
  for (uint16_t seq = 0; seq <= 200; ++seq) sent.push_back(protect(tx, plain_rtp(seq)));
  ASSERT_TRUE(unprotect(rx, sent[200]));
  EXPECT_EQ(unprotect(rx, sent[200]).error(), SrtpError::of(K::Replayed));
  ASSERT_TRUE(unprotect(rx, sent[73]));  // 127 behind
  EXPECT_EQ(unprotect(rx, sent[73]).error(), SrtpError::of(K::Replayed));
  EXPECT_EQ(unprotect(rx, sent[72]).error(), SrtpError::of(K::Replayed));  // 128 behind
  ASSERT_TRUE(unprotect(rx, sent[150]));
  EXPECT_EQ(rx.rtp_received(), 3u);
}

TEST(SrtpReceive, EstimatesTheRolloverAcrossTheWrap) {
  SrtpContext tx(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80));
  SrtpReceiver rx(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80));
  const Bytes a = protect(tx, plain_rtp(65500));
  const Bytes b = protect(tx, plain_rtp(10));
  const Bytes c = protect(tx, plain_rtp(20));
  EXPECT_EQ(tx.last_sent().roc, 1u);
  ASSERT_TRUE(unprotect(rx, a));
  ASSERT_TRUE(unprotect(rx, c));  // ROC 1 is estimated and authenticates
  ASSERT_TRUE(unprotect(rx, b));  // late, behind the new highest, still in the window
}

TEST(SrtpReceive, LateFromBeforeAWrapUsesThePreviousRollover) {
  SrtpContext tx(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80));
  SrtpReceiver rx(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80));
  const Bytes before = protect(tx, plain_rtp(65530));
  const Bytes late = protect(tx, plain_rtp(65535));
  const Bytes after = protect(tx, plain_rtp(5));
  ASSERT_TRUE(unprotect(rx, before));
  ASSERT_TRUE(unprotect(rx, after));
  ASSERT_TRUE(unprotect(rx, late));  // estimated with ROC 0 while the source is at ROC 1
  const Bytes next = protect(tx, plain_rtp(6));
  ASSERT_TRUE(unprotect(rx, next));
}

TEST(SrtpReceive, PacketFromBeforeTheStreamStartDoesNotMoveTheWindow) {
  // Without authentication nothing else would catch it: an estimate below ROC 0
  // is refused instead of becoming an index near 2^48 that would make every
  // later packet look old.
  SrtpParams params = params_for(SrtpSuite::AesCm80);
  params.authenticate_rtp = false;
  SrtpContext tx(params, key_for(SrtpSuite::AesCm80));
  SrtpReceiver rx(params, key_for(SrtpSuite::AesCm80));
  const Bytes first = protect(tx, plain_rtp(100));
  const Bytes later = protect(tx, plain_rtp(20000));
  protect(tx, plain_rtp(40000));
  const Bytes far = protect(tx, plain_rtp(65000));
  ASSERT_TRUE(unprotect(rx, first));
  EXPECT_EQ(unprotect(rx, far).error(), SrtpError::of(K::Replayed));
  EXPECT_EQ(unprotect(rx, later), plain_rtp(20000));
}

TEST(SrtpReceive, NinthSourceEvictsTheLeastRecentlyUsed) {
  const SrtpParams params = params_for(SrtpSuite::AesCm80);
  SrtpReceiver rx(params, key_for(SrtpSuite::AesCm80));
  SrtpContext first(params, key_for(SrtpSuite::AesCm80));
  const Bytes old5 = protect(first, plain_rtp(5, 100));
  const Bytes at10 = protect(first, plain_rtp(10, 100));
  const Bytes at11 = protect(first, plain_rtp(11, 100));
  ASSERT_TRUE(unprotect(rx, at10));
  for (uint32_t ssrc = 101; ssrc <= 108; ++ssrc) {
    SrtpContext other(params, key_for(SrtpSuite::AesCm80));
    ASSERT_TRUE(unprotect(rx, protect(other, plain_rtp(1000, ssrc))));
  }
  // Source 100 was evicted with its highest index 10 saved: everything up to it
  // counts as received, what comes after is accepted.
  EXPECT_EQ(unprotect(rx, old5).error(), SrtpError::of(K::Replayed));
  EXPECT_EQ(unprotect(rx, at10).error(), SrtpError::of(K::Replayed));
  ASSERT_TRUE(unprotect(rx, at11));
}

TEST(SrtpReceive, RefusedPacketChangesNothing) {
  SrtpContext tx(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80));
  SrtpReceiver rx(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80));
  const Bytes good = protect(tx, plain_rtp(7));
  Bytes bad = good;
  bad[30] ^= 1;
  Bytes buf = bad;
  EXPECT_EQ(rx.unprotect_rtp(buf).error(), SrtpError::of(K::AuthenticationFailed));
  EXPECT_EQ(buf, bad);  // authenticated before decryption
  EXPECT_EQ(rx.rtp_received(), 0u);
  ASSERT_TRUE(unprotect(rx, good));
  Bytes bad_rtcp = protect(tx, rtcp(), true);
  bad_rtcp[9] ^= 1;
  EXPECT_EQ(unprotect(rx, bad_rtcp, true).error(), SrtpError::of(K::AuthenticationFailed));
  EXPECT_EQ(rx.rtcp_received(), 0u);
}

TEST(SrtpReceive, ShortAndMalformed) {
  SrtpReceiver rx(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80));
  Bytes ten(10, 0x80);
  EXPECT_EQ(unprotect(rx, ten).error(), SrtpError::bad_length(10));
  Bytes v1 = plain_rtp(1);
  v1[0] = 0x40;
  EXPECT_EQ(unprotect(rx, v1).error(), SrtpError::of(K::Malformed));
  // The header must end before the tag.
  Bytes header_only = plain_rtp(1, 1, 0);
  header_only[0] = 0x81;
  header_only.resize(12 + 10);
  EXPECT_EQ(unprotect(rx, header_only).error(), SrtpError::of(K::Malformed));
  Bytes rtcp_short(8 + 4 + 9, 0x80);
  EXPECT_EQ(unprotect(rx, rtcp_short, true).error(), SrtpError::bad_length(21));
  SrtpReceiver gcm(params_for(SrtpSuite::AeadAes128Gcm), key_for(SrtpSuite::AeadAes128Gcm));
  Bytes gcm_short(8 + 16 + 3, 0x80);
  EXPECT_EQ(unprotect(gcm, gcm_short, true).error(), SrtpError::bad_length(27));
}

TEST(SrtpMkiTest, Representable) {
  EXPECT_FALSE(SrtpMki::make(65536, 2));
  EXPECT_FALSE(SrtpMki::make(0, 0));
  EXPECT_FALSE(SrtpMki::make(0, 17));
  EXPECT_TRUE(SrtpMki::make(65535, 2));
  EXPECT_TRUE(SrtpMki::make(~Uint128{0}, 16));
  auto mki = SrtpMki::make(0x010203, 4);
  ASSERT_TRUE(mki);
  std::array<uint8_t, 4> wire{};
  mki->write(wire.data());
  EXPECT_EQ(tovrek::testing::hex_of(wire), "00010203");
}

TEST(SrtpMkiTest, MismatchRefused) {
  for (SrtpSuite suite : {SrtpSuite::AesCm80, SrtpSuite::AeadAes128Gcm}) {
    SrtpParams ours = params_for(suite), theirs = params_for(suite);
    ours.mki = SrtpMki::make(1, 4);
    theirs.mki = SrtpMki::make(2, 4);
    SrtpContext tx(ours, key_for(suite));
    SrtpReceiver rx(theirs, key_for(suite));
    const Bytes sent = protect(tx, plain_rtp(1));
    EXPECT_EQ(tovrek::testing::hex_of(ByteSpan(sent).subspan(172 + (suite == SrtpSuite::AesCm80 ? 0 : 16), 4)), "00000001");
    EXPECT_EQ(unprotect(rx, sent).error(), SrtpError::of(K::MkiMismatch));
    EXPECT_EQ(unprotect(rx, protect(tx, rtcp(), true), true).error(), SrtpError::of(K::MkiMismatch));
  }
}

TEST(SrtpLifetime, AllowanceOfPackets) {
  EXPECT_EQ(srtp_packet_limit(std::nullopt, kSrtpMaxPackets), kSrtpMaxPackets);
  EXPECT_EQ(srtp_packet_limit(0, kSrtpMaxPackets), 0u);
  EXPECT_EQ(srtp_packet_limit(1, kSrtpMaxPackets), 0u);
  EXPECT_EQ(srtp_packet_limit(uint64_t{1} << 60, kSrtcpMaxPackets), kSrtcpMaxPackets);
  SrtpParams one = params_for(SrtpSuite::AesCm80);
  one.lifetime = 1;
  SrtpContext tx1(one, key_for(SrtpSuite::AesCm80));
  Bytes buf = plain_rtp(1);
  buf.resize(buf.size() + 10);
  EXPECT_EQ(tx1.protect_rtp(buf, 172).error(), SrtpError::of(K::KeyLifetimeReached));
  SrtpParams three = params_for(SrtpSuite::AesCm80);
  three.lifetime = 3;
  SrtpContext tx(three, key_for(SrtpSuite::AesCm80));
  SrtpReceiver rx(three, key_for(SrtpSuite::AesCm80));
  const Bytes a = protect(tx, plain_rtp(1)), b = protect(tx, plain_rtp(2));
  Bytes c = plain_rtp(3);
  c.resize(c.size() + 10);
  EXPECT_EQ(tx.protect_rtp(c, 172).error(), SrtpError::of(K::KeyLifetimeReached));
  ASSERT_TRUE(unprotect(rx, a));
  ASSERT_TRUE(unprotect(rx, b));
  SrtpContext other(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80));
  protect(other, plain_rtp(1));
  protect(other, plain_rtp(2));
  EXPECT_EQ(unprotect(rx, protect(other, plain_rtp(3))).error(), SrtpError::of(K::KeyLifetimeReached));
  // A new master key starts the count again.
  tx.rekey(three, key_for(SrtpSuite::AesCm80, 2), false);
  EXPECT_EQ(tx.rtp_sent(), 0u);
  protect(tx, plain_rtp(9));
}

TEST(SrtpKeysTest, KeyThatDoesNotFitAnswersNoKeys) {
  const SrtpMasterKey short_key = SrtpMasterKey::make(Bytes(16, 1), Bytes(12, 2));
  SrtpContext tx(params_for(SrtpSuite::AeadAes256Gcm), short_key);
  EXPECT_FALSE(tx.has_keys());
  Bytes buf = plain_rtp(1);
  buf.resize(buf.size() + 64);
  EXPECT_EQ(tx.protect_rtp(buf, 172).error(), SrtpError::of(K::NoKeys));
  EXPECT_EQ(tx.protect_rtcp(buf, 28).error(), SrtpError::of(K::NoKeys));
  SrtpReceiver rx(params_for(SrtpSuite::AeadAes256Gcm), short_key);
  EXPECT_EQ(rx.unprotect_rtp(buf).error(), SrtpError::of(K::NoKeys));
  EXPECT_EQ(rx.unprotect_rtcp(buf).error(), SrtpError::of(K::NoKeys));
  // A 14-byte salt with a GCM suite does not fit either.
  SrtpContext salty(params_for(SrtpSuite::AeadAes128Gcm), SrtpMasterKey::make(Bytes(16, 1), Bytes(14, 2)));
  EXPECT_FALSE(salty.has_keys());
}

TEST(SrtpKeysTest, DerivationRateChangesKeysBetween15And16) {
  SrtpParams rated = params_for(SrtpSuite::AesCm80);
  rated.kdr = 4;
  SrtpContext with_rate(rated, key_for(SrtpSuite::AesCm80));
  SrtpContext without(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80));
  SrtpReceiver rx(rated, key_for(SrtpSuite::AesCm80));
  for (uint16_t seq = 14; seq <= 33; ++seq) {
    const Bytes a = protect(with_rate, plain_rtp(seq));
    const Bytes b = protect(without, plain_rtp(seq));
    if (seq <= 15)
      EXPECT_EQ(a, b) << seq;
    else
      EXPECT_NE(a, b) << seq;
    ASSERT_TRUE(unprotect(rx, a)) << seq;
  }
  const Bytes r0 = protect(with_rate, rtcp(), true);
  ASSERT_TRUE(unprotect(rx, r0, true));
}

TEST(SrtpRekey, SendingSideKeepsOrRestartsItsIndex) {
  SrtpContext tx(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80));
  protect(tx, plain_rtp(500));
  protect(tx, rtcp(), true);
  tx.rekey(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80), false);  // same key and salt
  Bytes buf = plain_rtp(500);
  buf.resize(buf.size() + 10);
  EXPECT_EQ(tx.protect_rtp(buf, 172).error(), SrtpError::of(K::IndexNotAdvancing));
  EXPECT_EQ(tx.rtcp_index(), 1u);
  tx.rekey(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80, 3), true);  // kept on request
  EXPECT_EQ(tx.protect_rtp(buf, 172).error(), SrtpError::of(K::IndexNotAdvancing));
  tx.rekey(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80, 4), false);  // a new key restarts
  EXPECT_EQ(tx.rtcp_index(), 0u);
  EXPECT_TRUE(tx.protect_rtp(buf, 172));
}

SrtpSession session(uint8_t remote_seed) {
  return SrtpSession(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80, 50),
                     params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80, remote_seed));
}

TEST(SrtpRekey, GraceUntilTheNewKeyIsSeen) {
  SrtpSession s = session(1);
  SrtpContext old_far(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80, 1));
  SrtpContext new_far(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80, 2));
  ASSERT_TRUE(unprotect(s, protect(old_far, plain_rtp(1))));
  s.rekey_receive(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80, 2), false);
  EXPECT_TRUE(s.has_previous());
  EXPECT_EQ(s.previous_budget(), 250u);
  ASSERT_TRUE(unprotect(s, protect(old_far, plain_rtp(2))));  // still under the old key
  ASSERT_TRUE(unprotect(s, protect(old_far, rtcp(), true), true));
  EXPECT_EQ(s.previous_budget(), 249u);  // SRTCP used none of it
  ASSERT_TRUE(unprotect(s, protect(new_far, plain_rtp(3))));
  EXPECT_FALSE(s.has_previous());
  EXPECT_EQ(unprotect(s, protect(old_far, plain_rtp(4))).error(), SrtpError::of(K::AuthenticationFailed));
}

TEST(SrtpRekey, GraceEndsAfter250Refusals) {
  SrtpSession s = session(1);
  SrtpContext old_far(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80, 1));
  s.rekey_receive(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80, 2), false);
  for (int i = 0; i < 249; ++i) ASSERT_TRUE(unprotect(s, protect(old_far, plain_rtp(static_cast<uint16_t>(i)))));
  EXPECT_TRUE(s.has_previous());
  ASSERT_TRUE(unprotect(s, protect(old_far, plain_rtp(249))));  // the 250th: accepted, and the grace ends
  EXPECT_FALSE(s.has_previous());
  EXPECT_EQ(unprotect(s, protect(old_far, plain_rtp(250))).error(), SrtpError::of(K::AuthenticationFailed));
}

TEST(SrtpRekey, SameKeyKeepsTheReceiveState) {
  SrtpSession s = session(1);
  SrtpContext far(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80, 1));
  const Bytes p = protect(far, plain_rtp(1));
  ASSERT_TRUE(unprotect(s, p));
  s.rekey_receive(params_for(SrtpSuite::AesCm80), key_for(SrtpSuite::AesCm80, 1), false);
  EXPECT_FALSE(s.has_previous());
  EXPECT_EQ(unprotect(s, p).error(), SrtpError::of(K::Replayed));
  EXPECT_EQ(s.receive().rtp_received(), 1u);
}

TEST(SrtcpGcm, ClearPayloadStillAuthenticated) {
  SrtpParams params = params_for(SrtpSuite::AeadAes128Gcm);
  params.encrypt_rtcp = false;
  SrtpContext tx(params, key_for(SrtpSuite::AeadAes128Gcm));
  SrtpReceiver rx(params, key_for(SrtpSuite::AeadAes128Gcm));
  const Bytes clear = rtcp();
  Bytes sent = protect(tx, clear, true);
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + clear.size()), clear);
  EXPECT_EQ(tovrek::testing::hex_of(ByteSpan(sent).last(4)), "00000000");
  Bytes forged = sent;
  forged[10] ^= 1;
  EXPECT_EQ(unprotect(rx, forged, true).error(), SrtpError::of(K::AuthenticationFailed));
  EXPECT_EQ(unprotect(rx, sent, true), clear);
}

TEST(SrtpTexts, EveryError) {
  const std::vector<std::pair<SrtpError, std::string>> cases = {
      {SrtpError::bad_length(3), "a packet of 3 bytes is shorter than its layout needs or longer than its buffer"},
      {SrtpError::of(K::Malformed), "not an rtp version 2 packet, or its csrcs or header extension run past its end"},
      {SrtpError::buffer_too_small(182, 172), "the protected packet needs 182 bytes and the buffer holds 172"},
      {SrtpError::of(K::Replayed), "the packet's index was already accepted or lies 128 or more behind the highest"},
      {SrtpError::of(K::AuthenticationFailed), "the packet's authentication tag does not match"},
      {SrtpError::of(K::MkiMismatch), "the packet's master key identifier is not the key's"},
      {SrtpError::of(K::KeyLifetimeReached), "the master key's allowance of packets is used up"},
      {SrtpError::of(K::CipherRefused), "the cipher refused the packet's length"},
      {SrtpError::of(K::IndexNotAdvancing),
       "the sequence number does not advance past the last one sent, or the rollover counter would pass 4294967295"},
      {SrtpError::of(K::NoKeys), "no usable keys: the master key or salt does not fit the suite"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(fmt::format("{}", error), text);
}

}  // namespace
}  // namespace tovrek::rtp
