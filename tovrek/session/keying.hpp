#pragma once
// Keys from the negotiated description: an SDES crypto line as SRTP keys, and
// what a new agreement changes about how a running call is keyed.
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek-core/sdp/negotiate.hpp"
#include "tovrek-rtp/srtp/keys.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::session {

struct SdesKeys {
  rtp::SrtpParams params;
  rtp::SrtpMasterKey key;
};

// Counter mode with HMAC-SHA1 (0), F8 (1) and the AEAD suites (2): a key
// cannot move between them.
int srtp_suite_class(core::SrtpSuite suite);

// One key, no session parameters, and a lifetime and MKI SRTP can hold; else UnusableKeying.
Result<SdesKeys, MediaError> sdes_keys_from_crypto(const core::sdp::CryptoAttribute& crypto);

// New SDES keys of either end; both empty when nothing changed.
struct KeyingUpdate {
  std::optional<SdesKeys> ours;
  std::optional<SdesKeys> theirs;
};

// KeyingChanged between none, DTLS and SDES; DtlsFingerprintChanged for another
// certificate; UnusableKeying for the same key under another class of suite.
Result<KeyingUpdate, MediaError> check_keying_change(const core::sdp::StreamKeys& applied,
                                                     const core::sdp::StreamKeys& next);

}  // namespace tovrek::session
