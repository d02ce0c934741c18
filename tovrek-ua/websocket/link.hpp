#pragma once
// A SIP-over-WebSocket link on a bound transport, the WebSocket layer's
// state across links, and what it answers when offered a transport input.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/config.hpp"
#include "tovrek-core/endpoint/ring.hpp"
#include "tovrek-core/endpoint/transport_input.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/transport.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/websocket/frame.hpp"
#include "tovrek-ua/websocket/handshake.hpp"

namespace tovrek::ua {

// How a link ended; the number is the failure code the transport gets.
enum class LinkEnd : uint8_t { TimedOut = 3, Closed = 4, Failed = 5 };

inline constexpr Duration kWebSocketHandshakeWait = Duration::from_secs(10);
inline constexpr Duration kWebSocketPingIdle = Duration::from_secs(25);
inline constexpr Duration kWebSocketPongWait = Duration::from_secs(10);

struct WebSocketLink {
  struct Handshaking {
    std::string expected_accept;
  };
  struct Open {};

  std::string host_name;  // the server's .invalid name, also this transport's sent-by
  Bytes answer;           // the handshake answer so far
  FrameDecoder decoder;
  std::vector<core::SharedBytes> held;  // SIP messages waiting for the handshake
  std::variant<Handshaking, Open> state;
  Instant handshake_deadline;
  Instant next_ping;
  std::optional<Instant> pong_deadline;
  SocketAddress remote;
  SocketAddress local;
  LinkRandom random;
  core::Transport protocol = core::Transport::Ws;

  bool open() const { return std::holds_alternative<Open>(state); }
  // While handshaking its deadline; while open the next ping or the pong's.
  Instant deadline() const;
};

// The failure note of a transport whose link ended: why, for the host.
struct LinkFailure {
  LinkEnd end = LinkEnd::Failed;
  std::string text;
};

struct WebSocketState {
  std::map<core::TransportId, WebSocketLink> links;
  core::FifoRing<core::OutboundMessage> frames;  // what the link layer sends by itself
  std::optional<Instant> now;                    // the latest input's or tick's
  Table<core::TransportId, LinkFailure> failures;
  // Each server's .invalid name, kept for the agent's lifetime.
  std::map<SocketAddress, std::string> host_names;

  void queue_raw(core::TransportId transport, const SocketAddress& remote, core::Transport protocol, Bytes bytes);
  // The earliest deadline over every link; none without links.
  std::optional<Instant> next_deadline() const;
};

// What the endpoint is told when a link ends: a close for Closed, else a
// failure whose reason is the end's number.
core::TransportInput link_end_input(core::TransportId transport, LinkEnd end);

// A message for an open link, framed: text when it is UTF-8, else binary,
// masked from a fresh draw of the link.
Bytes frame_outbound(WebSocketLink& link, ByteSpan message);

// NotMine: the input is not for a link and goes to the endpoint; otherwise
// the link layer took it, with the result it carries.
struct WebSocketOutcome {
  bool mine = false;
  Result<void, core::InputError> result;

  static WebSocketOutcome not_mine() { return {false, {}}; }
  static WebSocketOutcome handled(Result<void, core::InputError> result) { return {true, std::move(result)}; }
};

}  // namespace tovrek::ua
