#pragma once
// libsrtp2 as the benchmarks' check of their peer SRTP: one session
// protecting (outbound) or unprotecting (inbound) with a master key and salt
// under AES_CM_128_HMAC_SHA1_80 or AEAD_AES_128_GCM, and the set-up check that
// PeerSrtp and libsrtp2 make the same packets and open each other's. Only
// where the build found libsrtp2.
#if TOVREK_HAVE_LIBSRTP2
#include <srtp2/srtp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdio>

#include "bench/peer_srtp.hpp"
#include "tovrek-base/bytes.hpp"
#include "tovrek-core/sdp/srtp_suite.hpp"

namespace tovrek::engine::bench {

struct LibsrtpSession {
  LibsrtpSession(core::SrtpSuite suite, Bytes master, bool outbound) : key(std::move(master)) {
    static const bool initialised = srtp_init() == srtp_err_status_ok;
    srtp_policy_t p{};
    if (suite == core::SrtpSuite::AeadAes128Gcm)
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtp);
    else
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
    p.rtcp = p.rtp;
    p.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    p.key = key.data();
    p.window_size = 128;
    ok = initialised && srtp_create(&session, &p) == srtp_err_status_ok;
  }
  ~LibsrtpSession() {
    if (ok) srtp_dealloc(session);
  }
  LibsrtpSession(const LibsrtpSession&) = delete;
  LibsrtpSession& operator=(const LibsrtpSession&) = delete;

  Bytes key;
  srtp_t session = nullptr;
  bool ok = false;
};

// Four packets across a sequence number wrap, each protected by PeerSrtp and
// by libsrtp2: the same bytes, each opens with the other's receiver, and a
// forged packet and a replay are refused. Aborts the benchmark otherwise, so
// its anchor is known right.
inline void check_peer_srtp(core::SrtpSuite suite) {
  Bytes master(core::srtp_key_salt_len(suite));
  for (size_t i = 0; i < master.size(); ++i) master[i] = static_cast<uint8_t>(0x31 + 11 * i);
  PeerSrtp ours_tx(suite, master), ours_rx(suite, master);
  LibsrtpSession lib_tx(suite, master, true), lib_rx(suite, master, false);
  bool same = lib_tx.ok && lib_rx.ok;
  for (uint16_t seq : {uint16_t{65534}, uint16_t{65535}, uint16_t{0}, uint16_t{1}}) {
    std::array<uint8_t, 256> clear{};
    clear[0] = 0x80;
    clear[2] = static_cast<uint8_t>(seq >> 8);
    clear[3] = static_cast<uint8_t>(seq);
    clear[7] = static_cast<uint8_t>(seq * 160);
    clear[8] = 0x12;
    clear[11] = 0x34;
    for (size_t i = 12; i < 172; ++i) clear[i] = static_cast<uint8_t>(i * 7 + seq);
    auto a = clear, b = clear;
    int a_len = 172, b_len = 172;
    same = same && ours_tx.protect(a.data(), &a_len) &&
           srtp_protect(lib_tx.session, b.data(), &b_len) == srtp_err_status_ok && a_len == b_len && a == b;
    auto replay = b, forged = b;
    int replay_len = b_len, forged_len = b_len;
    forged[20] ^= 1;
    same = same && !ours_rx.unprotect(forged.data(), &forged_len);
    same = same && srtp_unprotect(lib_rx.session, a.data(), &a_len) == srtp_err_status_ok &&
           ours_rx.unprotect(b.data(), &b_len) && a_len == 172 && b_len == 172 &&
           std::equal(clear.begin(), clear.begin() + 172, a.begin()) &&
           std::equal(clear.begin(), clear.begin() + 172, b.begin()) && !ours_rx.unprotect(replay.data(), &replay_len);
  }
  if (!same) {
    std::fputs("the peer SRTP and libsrtp2 disagree\n", stderr);
    std::abort();
  }
}

}  // namespace tovrek::engine::bench
#endif
