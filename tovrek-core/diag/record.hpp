#pragma once
// The decision log: every choice of the SIP layer that an operator may later
// want explained, kept in bounded records, one per call (by Call-ID) plus one
// stack-wide record for decisions that belong to no call.
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/message/method.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/transport.hpp"

namespace tovrek::core {

enum class DecisionReason : uint8_t {
  TransportSelected,
  TransportPromotedSize,
  TransportRefusedSize,
  TransportKeptDatagram,
  TransportCompactedSize,
  TransportLost,
  TransportFlowDead,
  RequestSent,
  RequestRetransmitted,
  RequestRefusedOverload,
  RequestRefusedMalformed,
  RequestRefusedDialog,
  RequestRefusedUnreadable,
  MessageDroppedUnreadable,
  ResponseSent,
  ResponseRetransmitted,
  TransactionUnacknowledged,
  RequestAnsweredTimeout,
  DialogForkDropped,
  AuthChallengeReceived,
  AuthChallengeAnswered,
  AuthChallengeDeclined,
  DialogCreated,
  DialogDestroyed,
  FailureRefused,
  FailureTimeout,
  FailureTransport,
  RegistrationServiceRouteIgnored,
  RegistrationGruuIgnored,
  RegistrationAssociatedUriIgnored,
};

// "transport.selected", "failure.timeout", ...: the name written in the JSON
// and in the "decision" log lines.
std::string_view reason_text(DecisionReason reason);
std::string to_string(DecisionReason reason);

enum class MessageDirection : uint8_t { In, Out };

// "in", "out".
std::string to_string(MessageDirection direction);

// The message a decision is about: a request's method or a response's status,
// and its length.
struct DecisionMessage {
  MessageDirection direction = MessageDirection::Out;
  std::variant<Method, StatusCode> kind = Method(Method::Tag::Invite);
  uint64_t bytes = 0;

  // The message's method (ACK stays ACK) or status, with its whole length.
  static DecisionMessage of(const RawMessageView& message, MessageDirection direction);
};

struct SizeLimit {
  uint64_t size = 0;
  uint32_t limit = 0;
  bool operator==(const SizeLimit&) const = default;
};

struct Decision {
  Duration at;  // since the first decision of its record; set when filed
  DecisionReason reason = DecisionReason::TransportSelected;
  std::optional<DecisionMessage> message;
  std::optional<SocketAddress> address;
  std::optional<Transport> protocol;
  std::optional<SizeLimit> size;

  explicit Decision(DecisionReason r) : reason(r) {}
};

using SharedText = std::shared_ptr<const std::string>;

// The decisions of one call (or of the whole stack), oldest first, at most
// `capacity` of them; the oldest go first and are counted.
class DiagnosticRecord {
 public:
  DiagnosticRecord(SharedText call_id, uint64_t capacity) : call_id_(std::move(call_id)), capacity_(capacity) {}

  // Files the decision with its time since the record's first decision.
  void push(Instant now, Decision decision);

  // None for the stack-wide record.
  const SharedText& call_id() const { return call_id_; }
  const std::deque<Decision>& decisions() const { return decisions_; }
  uint64_t capacity() const { return capacity_; }
  std::optional<Instant> base() const { return base_; }
  uint64_t dropped() const { return dropped_; }

 private:
  SharedText call_id_;
  std::deque<Decision> decisions_;
  uint64_t capacity_ = 0;
  std::optional<Instant> base_;
  uint64_t dropped_ = 0;
};

struct DecisionLimits {
  uint64_t decisions_per_record = 64;  // diagnostic_decisions
  uint64_t records = 32;               // diagnostic_records
};

class DecisionLog {
 public:
  explicit DecisionLog(DecisionLimits limits = {});

  // The endpoint's current time; decisions before the first are discarded.
  void set_now(Instant now) { now_ = now; }
  std::optional<Instant> now() const { return now_; }

  // Files a decision under a Call-ID (byte for byte), or in the stack-wide
  // record without one. The call's record becomes the most recently used;
  // a new record evicts the least recently used one when the list is full.
  void record(std::optional<std::string_view> call_id, Decision decision);

  // A decision about a message sent or received: its method or status and
  // length, the peer and transport when given, filed under the message's
  // single Call-ID (trimmed), or stack-wide when it has none or several.
  void record_message(const RawMessageView& message, DecisionReason reason, MessageDirection direction,
                      std::optional<SocketAddress> address, std::optional<Transport> protocol);
  // A transaction's failure ("failure.timeout", "failure.transport",
  // "failure.refused"): a response carries its status and length (in), a
  // request no message part; filed under the message's Call-ID.
  void record_failure(const RawMessageView& message, DecisionReason reason);
  // A received message, at `now`, with no peer or transport.
  void record_received(const RawMessageView& message, DecisionReason reason, Instant now);

  const DiagnosticRecord& stack_record() const { return stack_; }
  DiagnosticRecord& stack_record() { return stack_; }
  // Least recently used first.
  const std::list<DiagnosticRecord>& records() const { return records_; }
  const DiagnosticRecord* find(std::string_view call_id) const;
  uint64_t records_dropped() const { return records_dropped_; }
  const DecisionLimits& limits() const { return limits_; }

 private:
  DecisionLimits limits_;
  DiagnosticRecord stack_;
  std::list<DiagnosticRecord> records_;
  std::optional<Instant> now_;
  uint64_t records_dropped_ = 0;
};

// The Call-ID a message's decisions are filed under: its single Call-ID field
// trimmed of blanks; none when the field is absent or repeated.
std::optional<std::string_view> decision_call_id(const RawMessageView& message);

}  // namespace tovrek::core
