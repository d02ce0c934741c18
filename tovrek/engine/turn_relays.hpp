#pragma once
// The stack's own TURN relays (RFC 8656): one client per media socket the
// host names, allocated before any call needs it, kept alive towards the
// server by a Binding indication every 25 s, handed to a call's ICE agent and
// taken back. A client released while its Allocate is in flight is parked
// until the server's answer shows whether an allocation exists, so that none
// is left behind on the server.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <variant>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-crypto/entropy.hpp"
#include "tovrek-nat/turn/client.hpp"
#include "tovrek/session/turn_handoff.hpp"

namespace tovrek::engine {

enum class TurnTransport : uint8_t { Udp, Tcp, Tls };

struct RelayOutcome {
  struct Allocated {
    SocketAddress socket;
    SocketAddress relayed;
    std::optional<SocketAddress> mapped;  // over UDP, when the server gave one
    bool operator==(const Allocated&) const = default;
  };
  struct Failed {
    SocketAddress socket;
    nat::TurnClientError error;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Allocated, Failed> value;
  bool operator==(const RelayOutcome&) const = default;
};

// One message for the host: a datagram from `socket`, or bytes on the
// socket's TURN connection.
struct OutgoingTurn {
  Bytes bytes;
  SocketAddress socket;
  SocketAddress server;
  TurnTransport transport = TurnTransport::Udp;
};

struct ActiveRelay {
  nat::TurnClient client;
  std::optional<Instant> keepalive_at;
};

// What bytes of a TURN connection came to.
enum class StreamTaken : uint8_t { NotTaken, Taken };

class TurnRelays {
 public:
  static constexpr size_t kMaxOutcomes = 256;
  static constexpr Duration kKeepaliveInterval = Duration::from_secs(25);

  TurnRelays(const SocketAddress& server, SecretBytes username, SecretBytes password, TurnTransport transport,
             crypto::Entropy& engine_generator);

  void allocate(const SocketAddress& socket, Instant now);
  bool receive_datagram(const SocketAddress& local, const SocketAddress& from, ByteSpan bytes, Instant now);
  // The framing error is final: the caller asks the host to close the connection.
  Result<StreamTaken, nat::TurnStreamError> stream_receive(const SocketAddress& socket, ByteSpan bytes, Instant now);
  void stream_closed(const SocketAddress& socket, Instant now);
  void release(const SocketAddress& socket, Instant now);
  std::optional<session::TurnRelayHandoff> take_for_call(const SocketAddress& socket);
  void take_back(session::TurnRelayHandoff handoff, Instant now);
  bool has_client(const SocketAddress& socket) const;
  bool allocation_pending(const SocketAddress& socket) const;
  void poll(Instant now);
  std::optional<Instant> next_deadline() const;
  std::optional<RelayOutcome> pop_outcome();
  std::optional<OutgoingTurn> pop_outgoing();

  const SocketAddress& server() const { return server_; }
  TurnTransport transport() const { return transport_; }
  bool stream() const { return transport_ != TurnTransport::Udp; }
  const std::map<SocketAddress, ActiveRelay>& active() const { return active_; }
  bool parked(const SocketAddress& socket) const { return parked_.contains(socket); }

 private:
  nat::TurnSettings settings() const;
  void top_up(nat::TurnClient& client);
  void queue_sends(nat::TurnClient& client, const SocketAddress& socket);
  void push_outcome(RelayOutcome outcome);
  void after_input(const SocketAddress& socket, Instant now);
  void settle_parked(const SocketAddress& socket, Instant now);
  // Gives the allocation back (a Refresh with LIFETIME 0) and drops the client.
  void deallocate(nat::TurnClient client, const SocketAddress& socket, Instant now);
  template <class OnMessage>
  Result<StreamTaken, nat::TurnStreamError> drain_stream(nat::TurnClient& client, ByteSpan bytes, Instant now,
                                                        OnMessage on_message);

  SecretBytes username_;
  SecretBytes password_;
  std::deque<OutgoingTurn> outgoing_;
  std::deque<RelayOutcome> outcomes_;
  SocketAddress server_;
  crypto::Entropy generator_;
  std::map<SocketAddress, ActiveRelay> active_;
  std::map<SocketAddress, nat::TurnClient> parked_;
  TurnTransport transport_ = TurnTransport::Udp;
};

}  // namespace tovrek::engine
