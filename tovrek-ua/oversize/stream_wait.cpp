// The wait for a stream transport: what counts as waiting, the ten-second
// deadline armed once per waiting period, and the host's report that no
// stream transport will come.
#include "tovrek-ua/oversize/stream_wait.hpp"

#include "fmt/format.h"
#include <variant>
#include <vector>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/pending_failures.hpp"

namespace tovrek::ua {
namespace {

constexpr Duration kStreamWait = Duration::from_secs(10);

}  // namespace

std::string stream_failure_text(const std::optional<std::pair<uint64_t, uint32_t>>& sizes) {
  if (!sizes)
    return "request is over the datagram limit of RFC 3261 section 18.1.1, and no stream transport carried it";
  return fmt::format(
      "request of {} bytes is over the {}-byte datagram limit of RFC 3261 section 18.1.1, and no stream transport "
      "carried it",
      sizes->first, sizes->second);
}

// Only a usage noted as challenged can hold a resend: its note stays while
// the resend is held, so the notes are read, not every record.
bool Agent::has_held_retries() const {
  if (any_held(indexes_.challenged_registrations, tables_.registrations,
               [](const RegistrationRecord& r) { return r.held_challenge.has_value(); }))
    return true;
  for (const auto& [key, h] : calls_.state().held_invite_challenges)
    if (h.retrying) return true;
  for (const auto& [key, h] : calls_.state().held_request_challenges)
    if (h.retrying) return true;
  for (const auto& [key, h] : calls_.state().session_change_challenges)
    if (h.retrying) return true;
  const auto held = [](const auto& record) { return record.held_retry.has_value(); };
  return any_held(indexes_.challenged_subscriptions, tables_.subscriptions, held) ||
         messages_.has_held_retries() ||
         any_held(indexes_.challenged_publications, tables_.publications, held);
}

void Agent::hold_register_retry(AccountId account, core::TransactionId transaction) {
  auto reg = tables_.registrations.find(account);
  if (reg == tables_.registrations.end()) return;
  reg->second.held_challenge = transaction;
  indexes_.challenged_registrations.insert(account);
}

void Agent::hold_publication_retry(PublicationHandle publication, core::TransactionId transaction) {
  auto found = tables_.publications.find(publication);
  if (found == tables_.publications.end()) return;
  found->second.held_retry = transaction;
  indexes_.challenged_publications.insert(publication);
}

bool Agent::has_stream_waits() const { return has_held_retries() || !calls_.state().deferred_sends.empty(); }

void Agent::sweep_stream_wait(Instant now) {
  if (!has_held_retries())
    set_stream_wait_deadline(std::nullopt);
  else if (!flows_.stream_wait_deadline)
    set_stream_wait_deadline(now + kStreamWait);
}

void Agent::transport_failed(Instant now) {
  give_up_held_requests(now);
  const std::string failure = stream_failure_text(last_transport_wanted_);
  std::vector<DeferredSend> parked = std::exchange(calls_.state().deferred_sends, {});
  for (const DeferredSend& entry : parked) {
    if (const auto* bye = std::get_if<deferred::CallBye>(&entry)) {
      if (auto call = calls_.state().calls.find(bye->call); call != calls_.state().calls.end())
        call->second.causes = {Reason::sip(513, failure)};
      end_call(bye->call, CallEndReason::LocalHangup, core::StatusCode(513), std::nullopt, now);
    } else if (const auto* change = std::get_if<deferred::CallReoffer>(&entry)) {
      clear_session_change(change->call);
      push_event(event::SessionChangeFailed{change->call, core::StatusCode(513), std::nullopt, std::nullopt});
    }
    // Parked ACKs, PRACKs, NOTIFYs, session-timer BYEs and refreshes
    // have no one left to tell.
  }
  drive(now);
}

}  // namespace tovrek::ua
