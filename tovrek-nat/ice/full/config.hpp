#pragma once
// The settings of a call's full ICE agent and the limits they are held to.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-base/time.hpp"

namespace tovrek::nat {

// How a TURN server is reached: UDP directly, or over a TCP or TLS connection
// that the host carries.
enum class IceTurnTransport : uint8_t { Udp, Tcp, Tls };

struct IceTurnServer {
  SocketAddress address{};
  IceTurnTransport transport = IceTurnTransport::Udp;
  // Without a user name the server's challenge cannot be answered. Both wipe.
  std::optional<SecretBytes> username{};
  SecretBytes password{};
};

struct IceConfig {
  static constexpr size_t kMaxStunServers = 8;
  static constexpr size_t kMaxTurnServers = 8;
  static constexpr Duration kMinTa = Duration::from_millis(5);
  static constexpr Duration kMaxTa = Duration::from_secs(10);
  static constexpr Duration kMinKeepaliveInterval = Duration::from_secs(15);

  std::vector<SocketAddress> stun_servers{};
  std::vector<IceTurnServer> turn_servers{};
  Duration ta = Duration::from_millis(50);
  Duration gathering_timeout = Duration::from_secs(5);
  Duration nomination_wait = Duration::from_secs(1);
  Duration keepalive_interval = Duration::from_secs(15);
  Duration consent_interval = Duration::from_secs(5);
  // A stream is not declared failed sooner than this after its check list was
  // formed: the whole life of a check at RTO 500 ms, Rc 7 and Rm 16.
  Duration check_life = Duration::from_millis(39500);
  uint64_t max_pairs = 100;
  uint64_t max_remote_candidates = 32;
};

// A pacing interval held to 5 ms .. 10 s.
inline Duration clamp_pacing(Duration ta) {
  if (ta < IceConfig::kMinTa) return IceConfig::kMinTa;
  if (ta > IceConfig::kMaxTa) return IceConfig::kMaxTa;
  return ta;
}

}  // namespace tovrek::nat
