#include "tovrek-nat/stun/transaction.hpp"

#include <algorithm>

#include "tovrek-nat/stun/integrity.hpp"
#include "tovrek-nat/stun/message.hpp"
#include "tovrek-nat/stun/writer.hpp"

namespace tovrek::nat {

namespace {

constexpr Duration kMaxDelay = Duration::from_secs(600);

// rto × factor, capped at 600 s (an overflowing product is capped too).
Duration capped(Duration rto, uint64_t factor) {
  Duration d = rto.saturating_mul(factor);
  return d > kMaxDelay ? kMaxDelay : d;
}

TransactionOutcome failed(StunTransactionError e) { return {TransactionOutcome::Kind::Failed, {}, e}; }

}  // namespace

Bytes StunTransaction::build_request(const TransactionId& id) const {
  StunWriter w(StunClass::Request, kMethodBinding, id);
  if (fingerprint) (void)w.finish_fingerprint();
  return w.take();
}

TransactionStep StunTransaction::start(const TransactionId& id, Instant now) {
  mapped_address.reset();
  request = build_request(id);
  transaction_id = id;
  transmissions = 1;
  final_wait = false;
  state = State::Running;
  if (max_transmissions < 2) {
    final_wait = true;
    deadline = now + capped(rto, final_wait_factor);
  } else {
    deadline = now + capped(rto, 1);
  }
  return {TransactionStep::Kind::Retransmit, {}};
}

TransactionStep StunTransaction::handle_timeout(Instant now) {
  if (state != State::Running || !deadline || now < *deadline) return {};
  if (final_wait) {
    state = State::Done;
    deadline.reset();
    return {TransactionStep::Kind::Failed, StunTransactionError::of(StunTransactionError::Kind::NoResponse)};
  }
  uint32_t k = transmissions;
  transmissions += 1;
  if (transmissions >= max_transmissions) {
    final_wait = true;
    deadline = now + capped(rto, final_wait_factor);
  } else {
    deadline = now + capped(rto, uint64_t{1} << std::min<uint32_t>(k, 16));
  }
  return {TransactionStep::Kind::Retransmit, {}};
}

TransactionOutcome StunTransaction::receive(ByteSpan datagram) {
  using E = StunTransactionError;
  if (state != State::Running) return {};
  auto parsed = StunMessage::parse_whole(datagram);
  if (!parsed) return {};
  const StunMessage& m = *parsed;
  bool response = m.stun_class() == StunClass::SuccessResponse || m.stun_class() == StunClass::ErrorResponse;
  if (m.method() != kMethodBinding || !response || !transaction_id || m.transaction_id() != *transaction_id)
    return {};
  if (check_fingerprint(m) == IntegrityCheck::Invalid) return {};

  TransactionOutcome out = [&]() -> TransactionOutcome {
    if (m.unknown_required_attributes()) return failed(E::of(E::Kind::UnknownAttribute));
    auto ec = m.error_code();
    if (m.stun_class() == StunClass::ErrorResponse && ec && (ec->code == 401 || ec->code == 438))
      return failed(E::of(E::Kind::CredentialsRefused));
    if (m.stun_class() == StunClass::SuccessResponse) {
      auto addr = m.xor_mapped_address();
      if (!addr) addr = m.mapped_address();
      if (!addr) return failed(E::of(E::Kind::EmptySuccess));
      mapped_address = *addr;
      return {TransactionOutcome::Kind::Mapped, *addr, {}};
    }
    if (!ec) return failed(E::error_response(0));
    if (ec->code == 300) {
      if (auto alt = m.alternate_server()) return failed(E::redirected(*alt));
      return failed(E::error_response(300));
    }
    if (ec->code == 420) return failed(E::of(E::Kind::UnknownAttribute));
    return failed(E::error_response(ec->code));
  }();
  state = State::Done;
  deadline.reset();
  return out;
}

}  // namespace tovrek::nat
