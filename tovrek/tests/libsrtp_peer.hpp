/*
 * Wraps one libsrtp2 session so that tests can protect or unprotect packets as the far end would.
 * The constructor turns suite, key and direction into a policy, and the other methods work on
 * copies of the packet and return nothing on failure. One object serves one direction, so a
 * two-way stream needs two.
 */
#pragma once
// libsrtp2 as the far end's SRTP: one direction keyed with key || salt.
#if TOVREK_HAVE_LIBSRTP2
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <optional>

#include "tovrek-base/bytes.hpp"
#include "tovrek-core/sdp/srtp_suite.hpp"
#include "tovrek-rtp/tests/libsrtp_once.hpp"

namespace tovrek::engine::testing {

class LibsrtpPeer {
 public:
  LibsrtpPeer(core::SrtpSuite suite, ByteSpan key_and_salt, bool outbound)
      : key_(key_and_salt.begin(), key_and_salt.end()) {
    EXPECT_TRUE(rtp::libsrtp_ready());
    srtp_policy_t policy{};
    switch (suite) {
      case core::SrtpSuite::AeadAes128Gcm: srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp); break;
      case core::SrtpSuite::AeadAes256Gcm: srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtp); break;
      default: srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp); break;
    }
    // RTCP gets the same cipher and the full tag length of RTP.
    policy.rtcp = policy.rtp;
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.window_size = 128;
    // The policy only points at the key bytes, which is why they are copied into a member before
    // this body runs.
    policy.key = key_.data();
    ok_ = srtp_create(&session_, &policy) == srtp_err_status_ok;
    EXPECT_TRUE(ok_);
  }
  ~LibsrtpPeer() {
    // A session that was never created must not be freed.
    if (ok_) srtp_dealloc(session_);
  }
  // A copy would free the same session a second time.
  LibsrtpPeer(const LibsrtpPeer&) = delete;
  LibsrtpPeer& operator=(const LibsrtpPeer&) = delete;

  std::optional<Bytes> protect(Bytes packet) {
    int len = static_cast<int>(packet.size());
    // libsrtp writes the tag in place behind the packet, so room is made first and cut back to the
    // real length after. With an 80-bit tag, 172 bytes become 182.
    packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
    if (!ok_ || srtp_protect(session_, packet.data(), &len) != srtp_err_status_ok) return std::nullopt;
    packet.resize(static_cast<size_t>(len));
    return packet;
  }
  std::optional<Bytes> unprotect(Bytes packet, bool rtcp = false) {
    int len = static_cast<int>(packet.size());
    const auto st =
        rtcp ? srtp_unprotect_rtcp(session_, packet.data(), &len) : srtp_unprotect(session_, packet.data(), &len);
    if (!ok_ || st != srtp_err_status_ok) return std::nullopt;
    packet.resize(static_cast<size_t>(len));
    return packet;
  }

 private:
  Bytes key_;
  srtp_t session_ = nullptr;
  bool ok_ = false;
};

}  // namespace tovrek::engine::testing
#endif
