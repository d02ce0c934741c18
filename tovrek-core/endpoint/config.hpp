#pragma once
// The endpoint's fixed configuration with its defaults, and the errors of
// creating an endpoint and of handing it transport input.
#include <cstdint>
#include <optional>
#include <string>

#include "tovrek-base/time.hpp"
#include "tovrek-core/message/limits.hpp"
#include "tovrek-core/message/parse_error.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/transaction/timers.hpp"

namespace tovrek::core {

// When a request is rewritten with compact header names.
enum class CompactMode : uint8_t { Never, WhenOversize, Always };

struct EndpointConfig {
  sdp::SdpLimits sdp_limits;           // carried for the user agent; the endpoint reads no SDP
  uint64_t diagnostic_decisions = 64;  // decisions kept per diagnostic record
  uint64_t diagnostic_records = 32;    // diagnostic records kept at once
  // CRLF keep-alives on TCP and TLS (RFC 5626 section 4.4.1); absent: none.
  std::optional<Duration> keepalive_interval = Duration::from_secs(25);
  Timers timers;
  uint64_t max_server_transactions = 256;  // live server transactions before stateless answers
  uint64_t max_dialogs = 128;              // calls held at once, either direction
  MessageLimits message_limits;            // limits of received messages
  std::optional<uint32_t> path_mtu;        // when known
  // Largest request still sent over UDP when no stream can be had.
  std::optional<uint32_t> datagram_without_stream_bytes;
  uint32_t datagram_margin = 200;          // kept free below a known path MTU (RFC 3261 section 18.1.1)
  uint32_t datagram_default_limit = 1300;  // the limit when the path MTU is unknown
  CompactMode compact = CompactMode::WhenOversize;
  bool strict_line_endings = false;  // when set, every received line must end in CR LF
  bool rport = true;                 // every Via this end writes carries ";rport" (RFC 3581)

  // The largest request sent over UDP: path_mtu - margin - 1 when the MTU is
  // known (0 when it is not above the margin), else the default limit.
  uint32_t datagram_limit() const;
  bool fits_datagram(uint64_t request_bytes) const { return request_bytes <= datagram_limit(); }
};

enum class ConfigError : uint8_t { ZeroTimer, ZeroKeepalive };
std::string to_string(ConfigError error);

// Input handed to the endpoint for a transport was refused.
struct InputError {
  enum class Kind : uint8_t { Malformed, NoSuchTransport, WrongTransport };
  Kind kind = Kind::Malformed;
  ParseError parse;  // Malformed only

  static InputError malformed(ParseError e) { return {Kind::Malformed, e}; }
  static InputError no_such_transport() { return {Kind::NoSuchTransport, {}}; }
  static InputError wrong_transport() { return {Kind::WrongTransport, {}}; }
};
std::string to_string(const InputError& error);

}  // namespace tovrek::core
