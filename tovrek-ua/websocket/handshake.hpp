#pragma once
// The opening handshake of SIP over WebSocket as the client runs it: the
// account's settings, the link's own random draws, the Upgrade request and
// the checks on the server's answer.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/uri.hpp"

namespace tovrek::ua {

enum class WebSocketConfigError : uint8_t { BadHost, BadResource };
std::string to_string(WebSocketConfigError error);

// The Host value and the request target of a handshake, checked.
struct WebSocketConfig {
  std::string host;
  std::string resource;

  static Result<WebSocketConfig, WebSocketConfigError> create(std::string_view host, std::string_view resource);
};

// A link's random source: SHA-1 over the seed and a counter, so a link
// never goes back to the endpoint's generator once it exists.
struct LinkRandom {
  std::string seed;  // a 32-character token
  uint64_t counter = 0;

  std::array<uint8_t, 20> draw();
};

// Twelve characters of [a-z0-9] from one draw, then ".invalid".
std::string invalid_host_name(LinkRandom& random);
// Sec-WebSocket-Accept for a key.
std::string websocket_accept(std::string_view key);
// The seven request lines and the blank line.
std::string upgrade_request(std::string_view resource, std::string_view host, std::string_view key);

// Field names lowered, each with every value in order.
using HandshakeFields = std::map<std::string, std::vector<std::string>, std::less<>>;
// A piece of some comma-separated value equal to `token`, ASCII case ignored.
bool header_has_token(const HandshakeFields& fields, std::string_view name, std::string_view token);

// The handshake answer's longest head without its blank line.
inline constexpr size_t kHandshakeAnswerLimit = 8192;

// Reading the answer: the head is `head` (through the blank line); what
// fails is the reason text that follows "the WebSocket handshake failed: ".
Result<void, std::string> check_handshake_answer(ByteSpan head, std::string_view expected_accept);

// Where the host and port lie in a sip or sips URI text: [begin, end).
struct HostPortSpan {
  size_t begin = 0;
  size_t end = 0;
};
std::optional<HostPortSpan> uri_hostport_span(std::string_view text);
// The URI's host is an IP literal equal to `address` with its port (5060
// for sip, 5061 for sips when none is written).
bool uri_names_address(const core::Uri& uri, const SocketAddress& address);

}  // namespace tovrek::ua
