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

namespace tovrek::engine {

struct DtlsIdentity;

// ABI `srtp` values 1, 2, 7, 3, 4, 5, 6 in this order.
enum class SrtpPolicy : uint8_t { NotOffered, Offered, BestEffort, Required, Dtls, DtlsRequired, DtlsOrSdes };
// ABI `ice` values 1 to 4.
enum class IcePolicy : uint8_t { Off, Offered, Required, Lite };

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
  std::variant<Full, Lite> value;
};

struct CallEntry {
  // The media profile and defaults the session reads.
  uint32_t frame_ms = 20;
  Duration render_delay;
  std::optional<Duration> stall_after;
  bool silence_suppression = false;
  bool held_frames = false;  // the application's frames go to a held party
  IcePolicy ice_policy = IcePolicy::Off;
  SrtpPolicy srtp_policy = SrtpPolicy::NotOffered;
  std::optional<std::vector<core::SrtpSuite>> srtp_suites;
  std::optional<std::string> cname;
  double rtcp_bandwidth = 0.0;  // octets a second
  CallRandomValues random;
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
};

}  // namespace tovrek::engine
