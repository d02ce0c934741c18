#pragma once
// libsrtp2 as the benchmarks' reference: one session protecting (outbound) or
// unprotecting (inbound) with a master key and salt under AES_CM_128_HMAC_SHA1_80
// or AEAD_AES_128_GCM. Only where the build found libsrtp2.
#if TOVREK_HAVE_LIBSRTP2
#include <srtp2/srtp.h>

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

}  // namespace tovrek::engine::bench
#endif
