// Server probes: one OPTIONS to the account's server, sent without
// credentials, its outcome reported as ServerProbed. A probe never answers
// a challenge: its 401 or 407 is the answer, and the retry the endpoint held
// for it is dropped.
#include <memory>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/registration/register_request.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;

// Sends an OPTIONS request and later turns its response or failure into one ServerProbed event.
// Each probe is kept under its handle, and a second index leads from the transaction to that
// handle, which is how an endpoint event finds its probe. A 401 or 407 also marks the transaction
// as declined, so the challenge event that follows for it is consumed here and the endpoint's
// pending retry dropped. Events of other transactions pass through unchanged.
std::optional<core::TransactionId> challenged_transaction(const core::EndpointEvent& event) {
  if (const auto* c = event.get<ee::Challenged>()) return c->transaction;
  if (const auto* c = event.get<ee::TokenChallenged>()) return c->transaction;
  return std::nullopt;
}

}  // namespace

Result<ProbeHandle, Error> Agent::probe_server(AccountId id, Instant now) {
  auto found = tables_.accounts.find(id);
  if (found == tables_.accounts.end()) return make_unexpected(Error(error::NoSuchAccount{}));
  const AccountConfig& account = found->second;
  if (!account.destination) return make_unexpected(Error(error::NotLocated{}));
  // The registrar is probed when one is set, otherwise the account's own address of record.
  const core::Uri& target = account.registrar ? *account.registrar : account.aor;

  core::RequestTemplate request(core::Method(core::Method::Tag::Options), target, account.transport,
                                *account.destination);
  request.to("<" + std::string(target.text()) + ">");
  request.from(from_value(account));
  request.call_id(std::make_shared<const std::string>(endpoint_.random_token()));
  auto sent = endpoint_.send_request(request, now);
  // No handle has been taken and nothing recorded at this point, so a failed send leaves nothing
  // to undo.
  if (!sent) return make_unexpected(Error(error::Send{sent.error()}));

  const ProbeHandle probe = next_probe_handle();
  // Both entries must be in place before drive, which may already deliver this transaction's
  // outcome.
  tables_.probes.insert_or_assign(probe, ProbeRecord{id, *sent, now});
  indexes_.probe_transactions.insert_or_assign(core::TransactionId(*sent), probe);
  drive(now);
  return probe;
}

Agent::Passed Agent::settle_probe_or_challenge(core::EndpointEvent event, Instant now) {
  if (auto challenged = challenged_transaction(event)) {
    // A challenge to a transaction not marked below belongs to another usage and goes on to the
    // later stages.
    if (!indexes_.declined_challenges.contains(*challenged)) return event;
    endpoint_.drop_pending_challenge(*challenged);
    return std::nullopt;
  }

  std::optional<core::TransactionId> transaction;
  if (const auto* r = event.get<ee::Response>()) transaction = core::TransactionId(r->transaction);
  else if (const auto* f = event.get<ee::RequestFailed>()) transaction = core::TransactionId(f->transaction);
  if (!transaction) return event;
  auto entry = indexes_.probe_transactions.find(*transaction);
  if (entry == indexes_.probe_transactions.end()) return event;
  const ProbeHandle probe = entry->second;

  ProbeOutcome outcome;
  if (const auto* r = event.get<ee::Response>()) {
    const uint16_t code = r->status.code();
    // A provisional response is consumed but the probe stays open: after a 100 and then a 200,
    // only the 200 is reported.
    if (code < 200) return std::nullopt;
    if (code == 401 || code == 407) indexes_.declined_challenges.insert(*transaction);
    auto record = tables_.probes.find(probe);
    const Instant sent_at = record != tables_.probes.end() ? record->second.sent_at : now;
    // A probe sent at 10.00 s and answered at 10.08 s reports 80 ms; without a record, sent_at is
    // now and the round trip is zero.
    outcome = probe_outcome::Answered{r->status, now - sent_at};
  } else if (event.get<ee::RequestFailed>()->reason == core::RequestFailure::TransportFailed) {
    outcome = probe_outcome::TransportFailed{};
  } else {
    // Any failure reason other than TransportFailed is reported as a timeout.
    outcome = probe_outcome::TimedOut{};
  }

  // Once the entry is gone, a later response on this transaction is no longer taken for a probe's.
  indexes_.probe_transactions.erase(entry);
  AccountId account = 0;
  if (auto record = tables_.probes.find(probe); record != tables_.probes.end()) {
    account = record->second.account;
    tables_.probes.erase(record);
  }
  push_event(event::ServerProbed{probe, account, outcome});
  return std::nullopt;
}

// Empties the whole set, so a challenge event that comes after this is no longer matched and
// passes on.
void Agent::sweep_declined_challenges(Instant /*now*/) { indexes_.declined_challenges.clear(); }

}  // namespace tovrek::ua
