#pragma once
// The client transaction an endpoint event about a request this end sent
// names: its challenges, response, failure and end.
#include <optional>

#include "tovrek-core/endpoint/event.hpp"

namespace tovrek::ua {

inline std::optional<core::TransactionId> client_transaction_of(const core::EndpointEvent& e) {
  namespace ee = core::endpoint_event;
  if (const auto* c = e.get<ee::Challenged>()) return c->transaction;
  if (const auto* t = e.get<ee::TokenChallenged>()) return t->transaction;
  if (const auto* r = e.get<ee::Response>()) return core::TransactionId(r->transaction);
  if (const auto* f = e.get<ee::RequestFailed>()) return core::TransactionId(f->transaction);
  if (const auto* t = e.get<ee::TransactionTerminated>()) return t->transaction;
  return std::nullopt;
}

}  // namespace tovrek::ua
