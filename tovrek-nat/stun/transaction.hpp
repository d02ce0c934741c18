#pragma once
// One STUN Binding request towards a STUN server with the retransmission
// schedule of RFC 8489 (RTO, Rc, Rm), matched to its response. The owner hands
// in transaction IDs and the time, sends `request` when asked, and feeds the
// datagrams that arrive.
#include <cstdint>
#include <optional>
#include <variant>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-nat/stun/attributes.hpp"

namespace tovrek::nat {

// Why a transaction ended without a mapped address. No text: owners map it.
struct StunTransactionError {
  enum class Kind : uint8_t { NoResponse, CredentialsRefused, UnknownAttribute, Redirected, ErrorResponse, EmptySuccess };
  Kind kind = Kind::NoResponse;
  SocketAddress alternate;  // Redirected
  uint16_t code = 0;        // ErrorResponse (0: no ERROR-CODE)

  static StunTransactionError of(Kind kind) { return {kind, {}, 0}; }
  static StunTransactionError redirected(SocketAddress to) { return {Kind::Redirected, to, 0}; }
  static StunTransactionError error_response(uint16_t code) { return {Kind::ErrorResponse, {}, code}; }
  bool operator==(const StunTransactionError&) const = default;
};

// What a start or a timer step asks of the caller.
struct TransactionStep {
  enum class Kind : uint8_t { Idle, Retransmit, Failed };
  Kind kind = Kind::Idle;
  StunTransactionError error;  // Failed
  bool operator==(const TransactionStep&) const = default;
};

// What a received datagram did.
struct TransactionOutcome {
  enum class Kind : uint8_t { Ignored, Mapped, Failed };
  Kind kind = Kind::Ignored;
  SocketAddress mapped;        // Mapped
  StunTransactionError error;  // Failed
  bool operator==(const TransactionOutcome&) const = default;
};

struct StunTransaction {
  enum class State : uint8_t { Idle, Running, Done };

  Bytes request;
  Duration rto = Duration::from_millis(500);
  uint32_t max_transmissions = 7;  // Rc
  uint32_t final_wait_factor = 16;  // Rm
  bool fingerprint = true;
  uint32_t transmissions = 0;
  bool final_wait = false;
  std::optional<Instant> deadline;
  std::optional<TransactionId> transaction_id;
  std::optional<SocketAddress> mapped_address;
  State state = State::Idle;

  StunTransaction() = default;
  StunTransaction(Duration rto, uint32_t rc, uint32_t rm, bool fingerprint)
      : rto(rto), max_transmissions(rc), final_wait_factor(rm), fingerprint(fingerprint) {}

  // A new round: the caller sends `request` at once (the step is Retransmit).
  TransactionStep start(const TransactionId& id, Instant now);
  TransactionStep handle_timeout(Instant now);
  TransactionOutcome receive(ByteSpan datagram);
  // A Binding request without attributes, with FINGERPRINT when `fingerprint` is set.
  Bytes build_request(const TransactionId& id) const;
};

}  // namespace tovrek::nat
