// Interoperation with libsrtp2: packets protected here are unprotected there
// and the reverse, for every suite libsrtp2 offers (it has no f8), with and
// without an MKI, across the sequence wrap at 65535, for SRTP and SRTCP.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/hex.hpp"
#include "tovrek-rtp/srtp/context.hpp"
#include "tovrek-rtp/srtp/receiver.hpp"
#include "tovrek-rtp/wire.hpp"

#if TOVREK_HAVE_LIBSRTP2
#include <srtp2/srtp.h>

#include "tovrek-rtp/tests/libsrtp_once.hpp"
#endif

namespace tovrek::rtp {
namespace {

struct Case {
  SrtpSuite suite;
  bool mki;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(core::srtp_suite_name(info.param.suite)) + (info.param.mki ? "_Mki" : "");
}

Bytes master_bytes(SrtpSuite suite, uint8_t seed) {
  Bytes b(core::srtp_key_salt_len(suite));
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
  return b;
}

SrtpMasterKey master_key(SrtpSuite suite, uint8_t seed) {
  const Bytes b = master_bytes(suite, seed);
  const size_t key_len = core::srtp_suite_info(suite).key_len;
  return SrtpMasterKey::make(ByteSpan(b).first(key_len), ByteSpan(b).subspan(key_len));
}

constexpr uint32_t kMkiValue = 0xA1B2C3D4;
constexpr uint32_t kSsrc = 0x5EED1234;

SrtpParams params_for(const Case& c) {
  SrtpParams p;
  p.suite = c.suite;
  if (c.mki) p.mki = SrtpMki::make(kMkiValue, 4);
  return p;
}

// RTP packets across the wrap, some with a CSRC and a header extension.
std::vector<Bytes> rtp_packets() {
  std::vector<Bytes> out;
  for (int i = 0; i < 12; ++i) {
    const uint16_t seq = static_cast<uint16_t>(65530 + i);
    Bytes payload(160);
    for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(i * 31 + k);
    const std::array<uint32_t, 1> csrc{0xC5C5C5C5};
    const Bytes ext{0x10, 0xAB, 0x00, 0x00};
    RtpPacket packet{};
    packet.payload = payload;
    packet.sequence = seq;
    packet.timestamp = 160u * static_cast<uint32_t>(i);
    packet.ssrc = kSsrc;
    packet.payload_type = 0;
    packet.marker = i == 0;
    if (i % 3 == 1) {
      packet.csrcs = csrc;
      packet.extension = RtpExtension{0xBEDE, ext};
    }
    Bytes bytes(rtp_packet_length(packet));
    EXPECT_TRUE(write_rtp_packet(packet, bytes));
    out.push_back(bytes);
  }
  return out;
}

// Sender reports of 28 bytes with distinct contents.
std::vector<Bytes> rtcp_packets() {
  std::vector<Bytes> out;
  for (int i = 0; i < 4; ++i) {
    Bytes p = tovrek::testing::hex("80c80006 5eed1234 00000000 00000000 00000000 00000000 00000000");
    for (size_t k = 8; k < p.size(); ++k) p[k] = static_cast<uint8_t>(i + 3 * k);
    out.push_back(p);
  }
  return out;
}

#if TOVREK_HAVE_LIBSRTP2

class Libsrtp {
 public:
  Libsrtp(const Case& c, bool outbound, uint8_t seed) : key_(master_bytes(c.suite, seed)) {
    EXPECT_TRUE(libsrtp_ready());
    srtp_policy_t policy{};
    switch (c.suite) {
      case SrtpSuite::AesCm80:
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        break;
      case SrtpSuite::AesCm32:
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        break;
      case SrtpSuite::Aes256Cm80:
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy.rtcp);
        break;
      case SrtpSuite::Aes256Cm32:
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy.rtcp);
        break;
      case SrtpSuite::AeadAes128Gcm:
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
        break;
      case SrtpSuite::AeadAes256Gcm:
        srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtcp);
        break;
      case SrtpSuite::AesF8:
        ADD_FAILURE() << "libsrtp2 has no f8";
        return;
    }
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.window_size = 128;
    policy.allow_repeat_tx = 0;
    mki_ = c.mki;
    if (c.mki) {
      store_be32(mki_id_.data(), kMkiValue);
      master_ = {key_.data(), mki_id_.data(), 4};
      keys_[0] = &master_;
      policy.keys = keys_.data();
      policy.num_master_keys = 1;
    } else {
      policy.key = key_.data();
    }
    ok_ = srtp_create(&session_, &policy) == srtp_err_status_ok;
    EXPECT_TRUE(ok_);
  }
  ~Libsrtp() {
    if (ok_) srtp_dealloc(session_);
  }
  Libsrtp(const Libsrtp&) = delete;
  Libsrtp& operator=(const Libsrtp&) = delete;

  std::optional<Bytes> protect(const Bytes& clear, bool rtcp) {
    Bytes buf(clear.size() + SRTP_MAX_TRAILER_LEN + 4);
    std::copy(clear.begin(), clear.end(), buf.begin());
    int len = static_cast<int>(clear.size());
    const srtp_err_status_t st = rtcp ? srtp_protect_rtcp_mki(session_, buf.data(), &len, mki_, 0)
                                      : srtp_protect_mki(session_, buf.data(), &len, mki_, 0);
    if (st != srtp_err_status_ok) return std::nullopt;
    buf.resize(static_cast<size_t>(len));
    return buf;
  }
  std::optional<Bytes> unprotect(const Bytes& packet, bool rtcp) {
    Bytes buf = packet;
    int len = static_cast<int>(buf.size());
    const srtp_err_status_t st = rtcp ? srtp_unprotect_rtcp_mki(session_, buf.data(), &len, mki_)
                                      : srtp_unprotect_mki(session_, buf.data(), &len, mki_);
    if (st != srtp_err_status_ok) return std::nullopt;
    buf.resize(static_cast<size_t>(len));
    return buf;
  }

 private:
  Bytes key_;
  std::array<uint8_t, 4> mki_id_{};
  srtp_master_key_t master_{};
  std::array<srtp_master_key_t*, 1> keys_{};
  srtp_t session_ = nullptr;
  bool ok_ = false;
  bool mki_ = false;
};

#endif

class WithLibsrtp : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
#if !TOVREK_HAVE_LIBSRTP2
    GTEST_SKIP() << "libsrtp2 was not found at configure time";
#endif
  }
};

Bytes protect_here(SrtpContext& ctx, const Bytes& clear, bool rtcp) {
  Bytes buf(clear.size() + 64);
  std::copy(clear.begin(), clear.end(), buf.begin());
  auto n = rtcp ? ctx.protect_rtcp(buf, clear.size()) : ctx.protect_rtp(buf, clear.size());
  EXPECT_TRUE(n) << (n ? "" : to_string(n.error()));
  buf.resize(n ? *n : 0);
  return buf;
}

std::optional<Bytes> unprotect_here(SrtpReceiver& rx, const Bytes& packet, bool rtcp) {
  Bytes buf = packet;
  auto n = rtcp ? rx.unprotect_rtcp(buf) : rx.unprotect_rtp(buf);
  if (!n) {
    ADD_FAILURE() << to_string(n.error());
    return std::nullopt;
  }
  buf.resize(*n);
  return buf;
}

TEST_P(WithLibsrtp, RtpBothWaysByteExactAcrossTheWrap) {
#if TOVREK_HAVE_LIBSRTP2
  const Case c = GetParam();
  SrtpContext ours_out(params_for(c), master_key(c.suite, 1));
  Libsrtp theirs_in(c, false, 1);
  Libsrtp theirs_out(c, true, 2);
  SrtpReceiver ours_in(params_for(c), master_key(c.suite, 2));
  for (const Bytes& clear : rtp_packets()) {
    const Bytes sent = protect_here(ours_out, clear, false);
    auto got = theirs_in.unprotect(sent, false);
    ASSERT_TRUE(got) << "libsrtp2 refused sequence " << load_be16(clear.data() + 2);
    EXPECT_EQ(*got, clear);

    auto theirs = theirs_out.protect(clear, false);
    ASSERT_TRUE(theirs);
    auto back = unprotect_here(ours_in, *theirs, false);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, clear);
  }
  EXPECT_EQ(ours_out.last_sent().roc, 1u);
#endif
}

TEST_P(WithLibsrtp, SameBytesAsLibsrtp) {
#if TOVREK_HAVE_LIBSRTP2
  const Case c = GetParam();
  SrtpContext ours(params_for(c), master_key(c.suite, 9));
  Libsrtp theirs(c, true, 9);
  for (const Bytes& clear : rtp_packets()) {
    auto expected = theirs.protect(clear, false);
    ASSERT_TRUE(expected);
    EXPECT_EQ(tovrek::testing::hex_of(protect_here(ours, clear, false)), tovrek::testing::hex_of(*expected));
  }
#endif
}

TEST_P(WithLibsrtp, RtcpBothWays) {
#if TOVREK_HAVE_LIBSRTP2
  const Case c = GetParam();
  SrtpContext ours_out(params_for(c), master_key(c.suite, 3));
  Libsrtp theirs_in(c, false, 3);
  Libsrtp theirs_out(c, true, 4);
  SrtpReceiver ours_in(params_for(c), master_key(c.suite, 4));
  // libsrtp2 2.5 looks for the MKI of an SRTCP packet behind the RTP tag
  // length, so under the _32 suites it refuses SRTCP with an MKI, its own
  // included; that direction is left out there.
  const bool peer_reads_mki = !(c.mki && core::srtp_suite_info(c.suite).srtp_tag_len == 4);
  if (!peer_reads_mki) {
    Libsrtp self_out(c, true, 6), self_in(c, false, 6);
    auto own = self_out.protect(rtcp_packets()[0], true);
    ASSERT_TRUE(own);
    EXPECT_FALSE(self_in.unprotect(*own, true)) << "libsrtp2 now reads SRTCP MKIs here: test that direction too";
  }
  for (const Bytes& clear : rtcp_packets()) {
    const Bytes sent = protect_here(ours_out, clear, true);
    if (peer_reads_mki) {
      auto got = theirs_in.unprotect(sent, true);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, clear);
    }

    auto theirs = theirs_out.protect(clear, true);
    ASSERT_TRUE(theirs);
    auto back = unprotect_here(ours_in, *theirs, true);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, clear);
  }
#endif
}

TEST_P(WithLibsrtp, TamperedAndReplayedRefusedByBoth) {
#if TOVREK_HAVE_LIBSRTP2
  const Case c = GetParam();
  Libsrtp theirs_out(c, true, 5);
  SrtpReceiver ours_in(params_for(c), master_key(c.suite, 5));
  const Bytes clear = rtp_packets()[0];
  auto sent = theirs_out.protect(clear, false);
  ASSERT_TRUE(sent);
  Bytes tampered = *sent;
  tampered[20] ^= 0x40;
  Bytes buf = tampered;
  EXPECT_EQ(ours_in.unprotect_rtp(buf).error(), SrtpError::of(SrtpError::Kind::AuthenticationFailed));
  buf = *sent;
  EXPECT_TRUE(ours_in.unprotect_rtp(buf));
  buf = *sent;
  EXPECT_EQ(ours_in.unprotect_rtp(buf).error(), SrtpError::of(SrtpError::Kind::Replayed));
#endif
}

INSTANTIATE_TEST_SUITE_P(Suites, WithLibsrtp,
                         ::testing::Values(Case{SrtpSuite::AesCm80, false}, Case{SrtpSuite::AesCm80, true},
                                         Case{SrtpSuite::AesCm32, false}, Case{SrtpSuite::AesCm32, true},
                                         Case{SrtpSuite::Aes256Cm80, false}, Case{SrtpSuite::Aes256Cm80, true},
                                         Case{SrtpSuite::Aes256Cm32, false}, Case{SrtpSuite::Aes256Cm32, true},
                                         Case{SrtpSuite::AeadAes128Gcm, false},
                                         Case{SrtpSuite::AeadAes128Gcm, true},
                                         Case{SrtpSuite::AeadAes256Gcm, false},
                                         Case{SrtpSuite::AeadAes256Gcm, true}),
                         case_name);

}  // namespace
}  // namespace tovrek::rtp
