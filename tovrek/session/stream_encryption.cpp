/*
 * Reports how the call's one audio stream is protected. The key exchange comes from the negotiated
 * keys and the rest from the current SRTP state, so an exchange can be named while its keys are
 * still awaited.
 */
#include "tovrek/session/media_session.hpp"

namespace tovrek::session {

std::vector<StreamEncryption> MediaSession::encryption() const {
  using core::sdp::StreamKeys;
  StreamEncryption e;
  const bool dtls_keyed = std::holds_alternative<StreamKeys::Dtls>(negotiated.keys.value);
  if (std::holds_alternative<StreamKeys::Sdes>(negotiated.keys.value)) e.key_exchange = StreamEncryption::Sdes;
  else if (dtls_keyed) e.key_exchange = StreamEncryption::DtlsSrtp;
  if (const auto* keyed = std::get_if<rtp::SrtpSession>(&rtp.srtp())) {
    e.encrypted = 1;
    e.suite = static_cast<uint8_t>(keyed->send().params().suite);
    e.authenticated = dtls_keyed ? 1 : 0;  // the handshake matched the fingerprint
  } else if (std::holds_alternative<rtp::SrtpAwaitingKeys>(rtp.srtp())) {
    // In neither state the defaults stand: not encrypted, kNoSuite.
    e.awaiting_keys = 1;
  }
  return {e};
}

}  // namespace tovrek::session
