#pragma once
// The engine's record of one call's media negotiation, with the ICE this end
// prepared for it: what a media session is built from.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/sdp/srtp_suite.hpp"
#include "tovrek-crypto/entropy.hpp"
#include "tovrek-nat/ice/credentials.hpp"
#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/ice/lite.hpp"
#include "tovrek-nat/ice/sdp_attributes.hpp"
#include "tovrek/session/media_profile.hpp"
#include "tovrek/session/turn_handoff.hpp"

namespace tovrek::session {

struct DtlsIdentity;


// Drawn once per call.
struct CallRandomValues {
  uint64_t session_id = 0;
  uint32_t ssrc = 0;
  uint32_t initial_timestamp = 0;
  uint16_t initial_sequence = 0;
  uint64_t rng_seed = 0;  // the RTCP randomisation
};

// This end's ICE parameters of one call.
struct IceDescription {
  std::string ufrag;
  SecretBytes password;
  std::vector<nat::SdpCandidate> candidates;
  std::optional<SocketAddress> mapped_address;  // the lite host address too
  uint64_t tie_breaker = 0;
  uint8_t controlled = 0;  // 1 controlled, 0 controlling
  uint8_t lite = 0;        // 1: this end answers checks only
};

// A call's ICE prepared before its media session exists.
struct IcePlan {
  struct Full {
    std::unique_ptr<nat::IceAgent> agent;
    crypto::Entropy generator;  // the agent's own: its STUN transaction ids
    size_t stream = 0;
    nat::IceCredentials credentials;
    std::optional<SocketAddress> relay_local;
  };
  struct Lite {
    std::unique_ptr<nat::IceLite> responder;
    SocketAddress local;
  };
  // The call's TURN client, not made the agent's relay; never filed.
  struct ParkedTurnClient {
    TurnRelayHandoff client;
  };
  std::variant<Full, Lite, ParkedTurnClient> value;
};

// One call operation's ICE: the plan it built, and the TURN client taken from
// the call's settings until the plan uses or parks it.
struct IceAttempt {
  std::optional<IcePlan> plan;
  std::optional<TurnRelayHandoff> turn;
};

// What one call's media is built from.
struct CallMediaSettings {
  MediaProfile profile;
  uint32_t frame_ms = 20;
  // SDES keys never go in signalling that is not encrypted.
  bool sdes_over_tls_only = false;
  std::optional<SocketAddress> mapped_address;
  std::optional<SocketAddress> text_address;
  std::optional<TurnRelayHandoff> turn;
};

// Settings a codec change left until an agreed description lists `formats`.
struct PendingSettings {
  MediaProfile profile;
  std::vector<std::string> formats;
};

struct CallEntry {
  // The media profile and defaults the session reads.
  uint32_t frame_ms = 20;
  Duration render_delay;
  std::optional<Duration> stall_after;
  bool silence_suppression = false;
  bool held_frames = false;  // the application's frames go to a held party
  MediaProfile profile;
  bool sdes_over_tls_only = false;
  std::optional<std::string> cname;
  double rtcp_bandwidth = 0.0;  // octets a second
  CallRandomValues random;
  uint64_t session_version = 0;  // the last one this end used
  std::optional<core::sdp::SessionDescription> remote_description;
  std::optional<core::sdp::SessionDescription> local_description;
  SocketAddress media_address;
  std::optional<SocketAddress> mapped_address;
  // The a=setup value this end sent, and whether it went in an answer.
  std::optional<std::string> setup_sent;
  bool setup_in_answer = false;
  // The DTLS certificate the call took; it keeps it for its whole life.
  std::shared_ptr<const DtlsIdentity> dtls_identity;
  std::optional<IceDescription> ice;
  std::optional<SocketAddress> text_address;
  bool answered = false;  // an early answer went out
  bool warned = false;    // the SDES-in-clear warning was logged
  std::optional<PendingSettings> pending_settings;
  std::optional<IceDescription> pending_ice;
  // Every rtpmap the call has used, comparable: a codec keeps its number.
  std::vector<core::sdp::Rtpmap> payload_map;
  bool forked = false;
  bool srtp_refused = false;  // the far end's answer failed the SRTP policy
};

}  // namespace tovrek::session
