#include "tovrek-core/diag/record.hpp"

#include <array>

namespace tovrek::core {
namespace {

constexpr std::array<std::string_view, 30> kReasonTexts = {
    "transport.selected",
    "transport.promoted.size",
    "transport.refused.size",
    "transport.kept.datagram",
    "transport.compacted.size",
    "transport.lost",
    "transport.flow.dead",
    "request.sent",
    "request.retransmitted",
    "request.refused.overload",
    "request.refused.malformed",
    "request.refused.dialog",
    "request.refused.unreadable",
    "message.dropped.unreadable",
    "response.sent",
    "response.retransmitted",
    "transaction.unacknowledged",
    "request.answered.timeout",
    "dialog.fork.dropped",
    "auth.challenge.received",
    "auth.challenge.answered",
    "auth.challenge.declined",
    "dialog.created",
    "dialog.destroyed",
    "failure.refused",
    "failure.timeout",
    "failure.transport",
    "registration.service_route.ignored",
    "registration.gruu.ignored",
    "registration.associated_uri.ignored",
};

constexpr uint64_t saturating_inc(uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

}  // namespace

std::string_view reason_text(DecisionReason reason) {
  auto i = static_cast<size_t>(reason);
  return i < kReasonTexts.size() ? kReasonTexts[i] : std::string_view("unknown");
}

std::string to_string(DecisionReason reason) { return std::string(reason_text(reason)); }

std::string to_string(MessageDirection direction) { return direction == MessageDirection::In ? "in" : "out"; }

DecisionMessage DecisionMessage::of(const RawMessageView& message, MessageDirection direction) {
  DecisionMessage m;
  m.direction = direction;
  m.bytes = message.bytes().size();
  if (auto status = message.status()) {
    m.kind = *status;
  } else if (auto method = message.request_method()) {
    m.kind = *method;
  } else {
    m.kind = Method::extension(std::string(message.method_text()));
  }
  return m;
}

void DiagnosticRecord::push(Instant now, Decision decision) {
  if (capacity_ == 0) {
    dropped_ = saturating_inc(dropped_);
    return;
  }
  if (!base_) base_ = now;
  decision.at = now.duration_since(*base_);
  while (decisions_.size() >= capacity_) {
    decisions_.pop_front();
    dropped_ = saturating_inc(dropped_);
  }
  decisions_.push_back(std::move(decision));
}

DecisionLog::DecisionLog(DecisionLimits limits) : limits_(limits), stack_(nullptr, limits.decisions_per_record) {}

void DecisionLog::record(std::optional<std::string_view> call_id, Decision decision) {
  if (!now_) return;
  if (!call_id) {
    stack_.push(*now_, std::move(decision));
    return;
  }
  if (limits_.records == 0) {
    records_dropped_ = saturating_inc(records_dropped_);
    return;
  }
  auto it = records_.begin();
  for (; it != records_.end(); ++it)
    if (*it->call_id() == *call_id) break;
  if (it != records_.end()) {
    records_.splice(records_.end(), records_, it);
  } else {
    while (records_.size() >= limits_.records) {
      records_.pop_front();
      records_dropped_ = saturating_inc(records_dropped_);
    }
    records_.emplace_back(std::make_shared<const std::string>(*call_id), limits_.decisions_per_record);
  }
  records_.back().push(*now_, std::move(decision));
}

void DecisionLog::record_message(const RawMessageView& message, DecisionReason reason, MessageDirection direction,
                                 std::optional<SocketAddress> address, std::optional<Transport> protocol) {
  Decision d(reason);
  d.message = DecisionMessage::of(message, direction);
  d.address = address;
  d.protocol = protocol;
  record(decision_call_id(message), std::move(d));
}

void DecisionLog::record_failure(const RawMessageView& message, DecisionReason reason) {
  Decision d(reason);
  if (message.status()) d.message = DecisionMessage::of(message, MessageDirection::In);
  record(decision_call_id(message), std::move(d));
}

void DecisionLog::record_received(const RawMessageView& message, DecisionReason reason, Instant now) {
  set_now(now);
  record_message(message, reason, MessageDirection::In, std::nullopt, std::nullopt);
}

const DiagnosticRecord* DecisionLog::find(std::string_view call_id) const {
  for (const auto& r : records_)
    if (*r.call_id() == call_id) return &r;
  return nullptr;
}

std::optional<std::string_view> decision_call_id(const RawMessageView& message) {
  auto id = message.call_id();
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace tovrek::core
