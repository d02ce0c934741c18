#pragma once
// What the agent made of a datagram handed to it, and whose a datagram is.
#include <cstddef>
#include <cstdint>

namespace tovrek::nat {

struct ReceiveOutcome {
  enum class Kind : uint8_t {
    // DTLS, RTP or RTCP for the caller: the payload lies at [start, end) of
    // the bytes handed in (the peer's data inside the TURN framing for a relay).
    Media,
    // The agent took it (STUN, or a TURN message of one of its relays).
    Consumed,
    NotMine,
  };
  Kind kind = Kind::NotMine;
  size_t stream = 0;
  uint16_t component = 0;
  size_t start = 0;
  size_t end = 0;

  static ReceiveOutcome media(size_t stream, uint16_t component, size_t start, size_t end) {
    return {Kind::Media, stream, component, start, end};
  }
  static ReceiveOutcome consumed() { return {.kind = Kind::Consumed}; }
  static ReceiveOutcome not_mine() { return {.kind = Kind::NotMine}; }
  bool operator==(const ReceiveOutcome&) const = default;
};

enum class DatagramOwner : uint8_t {
  Agent,
  RelayClient,  // a TURN control message for one of the agent's relays
  Foreign,
};

}  // namespace tovrek::nat
