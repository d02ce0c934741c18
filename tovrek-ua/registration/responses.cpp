// The registration's share of the event pump: responses to an account's
// REGISTER, its challenges, failures and the end of its transactions.
#include <algorithm>
#include <variant>

#include "tovrek-core/endpoint/record_decision.hpp"
#include "tovrek-ua/agent/client_transaction.hpp"
#include "tovrek-ua/agent/pending_failures.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/lifecycle/recovery_notes.hpp"
#include "tovrek-ua/locate/locate_usage.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/registration/response_fields.hpp"
#include "tovrek-ua/registration/register_request.hpp"
#include "tovrek-ua/registration/timing.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;

// A missing, malformed or overflowing value reads as none, so callers fall back as if the
// parameter had not been sent.
std::optional<uint32_t> delta_param(std::string_view params, std::string_view name) {
  std::optional<core::CowText> v = core::Params::find(params, name);
  if (!v) return std::nullopt;
  auto d = core::parse_delta_seconds(v->view());
  if (!d || !d->fits) return std::nullopt;
  return d->value;
}

// The lifetime the 2xx grants the account's own contact.
Duration granted_lifetime(const core::RawMessage& response, const AccountConfig& account, Duration requested) {
  // The nearest source wins: the expires parameter of the account's own Contact, then the Expires
  // header, then what was asked for. With 3600 requested, expires=600 on the Contact and Expires:
  // 1800, the grant is 600; without the parameter it is 1800.
  if (auto contacts = response.contacts(); contacts && !contacts->wildcard) {
    while (auto element = contacts->next()) {
      if (!*element || !core::Uri::equivalent((*element)->uri(), account.contact)) continue;
      if (auto e = delta_param((*element)->params_text(), "expires")) return Duration::from_secs(*e);
      break;
    }
  }
  if (auto expires = response.expires(); expires && expires->fits) return Duration::from_secs(expires->value);
  return requested;
}

struct Gruus {
  std::optional<core::Uri> public_gruu, temporary_gruu;
  bool unusable = false;
};

// Contacts are matched by instance rather than by URI. Only the first live match is read, and a
// GRUU that is absent leaves its slot empty without setting unusable.
Gruus read_gruus(const core::RawMessage& response, const std::string& instance_id) {
  Gruus out;
  auto contacts = response.contacts();
  if (!contacts || contacts->wildcard) return out;
  while (auto element = contacts->next()) {
    if (!*element) continue;
    std::string_view params = (*element)->params_text();
    std::optional<core::CowText> instance = core::Params::find(params, "+sip.instance");
    if (!instance || !same_instance(instance->view(), instance_id)) continue;
    // expires=0 marks a contact that is being removed, for instance an old address of the same
    // instance; a missing parameter is none, not 0, and passes.
    if (delta_param(params, "expires") == 0u) continue;
    auto take = [&](std::string_view name, std::optional<core::Uri>& into) {
      GruuParam g = read_gruu_param(params, name);
      if (std::holds_alternative<GruuUnusable>(g)) out.unusable = true;
      if (auto* uri = std::get_if<core::Uri>(&g)) into = std::move(*uri);
    };
    take("pub-gruu", out.public_gruu);
    take("temp-gruu", out.temporary_gruu);
    break;
  }
  return out;
}

}  // namespace

// A returned event is passed on; nullopt means it belonged to one of this usage's transactions and
// ends here. A failed flow is handed on as well, since other usages may have requests on that
// transport.
Passed RegistrationUsage::on_event(UsageContext& ctx, core::EndpointEvent event, Instant now) {
  if (const auto* flow = event.get<ee::FlowFailed>()) {
    std::vector<AccountId> registered;
    for (const auto& [id, account] : ctx.accounts()) {
      if (account.transport != flow->transport) continue;
      auto reg = state_->records.find(id);
      if (reg != state_->records.end() && reg->second.state == static_cast<uint8_t>(RegistrationState::Registered))
        registered.push_back(id);
    }
    for (AccountId id : registered) schedule_registration(ctx, id, std::nullopt, std::nullopt, std::nullopt, now);
    return event;
  }
  std::optional<core::TransactionId> transaction = client_transaction_of(event);
  if (!transaction) return event;
  auto owner = state_->transactions.find(*transaction);
  if (owner == state_->transactions.end()) return event;
  // Held by value, because the handlers below can erase the map entry owner points at, as
  // move_request does.
  const AccountId account = owner->second;

  if (event.get<ee::Challenged>() || event.get<ee::TokenChallenged>()) {
    answer_challenge(ctx, account, *transaction, now);
  } else if (auto* response = event.get<ee::Response>()) {
    on_status(ctx, account, response->status, std::move(response->response), now);
  } else if (event.get<ee::RequestFailed>()) {
    // The next located address is tried first; the failure is counted only when that does not get
    // a REGISTER out.
    if (!register_next_target(ctx, account, now))
      schedule_registration(ctx, account, std::nullopt, std::nullopt, std::nullopt, now);
  } else if (event.get<ee::TransactionTerminated>()) {
    // The end of an older transaction can arrive after a newer REGISTER went out; the comparison
    // keeps it from clearing the newer one.
    if (auto reg = state_->records.find(account); reg != state_->records.end() && reg->second.in_flight == *transaction)
      reg->second.in_flight.reset();
  }
  return std::nullopt;
}

void RegistrationUsage::answer_challenge(UsageContext& ctx, AccountId account, core::TransactionId transaction,
                                         Instant now) {
  std::shared_ptr<const core::Credentials> credentials = ctx.answer_challenge(account, transaction);
  if (!credentials) return;  // the kept challenge fails the registration after the pump
  // Three outcomes: a resend takes over as the request in flight and drops the kept challenge; one
  // that needs a stream transport is held, which keeps sweep from failing it; after any other
  // error a challenge kept by on_status stays on the record and sweep reports bad credentials.
  auto resent = ctx.endpoint().answer_challenge(transaction, *credentials, now);
  if (!state_->records.contains(account)) return;
  if (resent) {
    move_request(account, transaction, *resent);
  } else if (resent.error().kind == core::AnswerError::Kind::Send &&
             resent.error().send.kind == core::SendError::Kind::NeedsStreamTransport) {
    hold_retry(account, transaction);
  }
}

void RegistrationUsage::on_status(UsageContext& ctx, AccountId account, core::StatusCode status,
                                  core::RawMessage response, Instant now) {
  const uint16_t code = status.code();
  if (code < 200) return;
  if (code < 300) return on_success(ctx, account, std::move(response), now);
  if (code < 400) return registration_failed(ctx, account, RegistrationFailure::Redirected, status, std::move(response));
  if (code == 401 || code == 407) {
    // Not yet a failure, as the challenge may still be answered; sweep fails the registration if
    // it is still here afterwards.
    if (auto reg = state_->records.find(account); reg != state_->records.end()) {
      reg->second.challenge = std::move(response);
      state_->challenged.insert(account);
    }
    return;
  }
  if (code == 423) {
    auto reg = state_->records.find(account);
    std::optional<uint32_t> min = header_delta_seconds(response, core::KnownName::MinExpires);
    // With 600 requested and Min-Expires: 1800, requested_expiry becomes 1800 and another REGISTER
    // goes out. A second 423 while min_expires_retried is set is a rejection, so a registrar that
    // keeps raising the minimum cannot cause a loop.
    if (reg != state_->records.end() && min && !reg->second.min_expires_retried) {
      reg->second.requested_expiry = Duration::from_secs(*min);
      reg->second.min_expires_retried = true;
      if (!send_register(ctx, account, false, now))
        registration_failed(ctx, account, RegistrationFailure::Unreachable, std::nullopt, std::nullopt);
      return;
    }
    return registration_failed(ctx, account, RegistrationFailure::Rejected, status, std::move(response));
  }
  // A 503 speaks for one server, so another located address is tried before any back-off.
  if (code == 503 && register_next_target(ctx, account, now)) return;
  if (code >= 500 && code < 600) {
    std::optional<uint32_t> retry_after = header_delta_seconds(response, core::KnownName::RetryAfter);
    return schedule_registration(ctx, account, status, std::move(response), retry_after, now);
  }
  // The remaining 4xx answers and every 6xx are final: the registration stops instead of retrying.
  registration_failed(ctx, account, RegistrationFailure::Rejected, status, std::move(response));
}

void RegistrationUsage::on_success(UsageContext& ctx, AccountId id, core::RawMessage response, Instant now) {
  auto reg = state_->records.find(id);
  auto found = ctx.accounts().find(id);
  if (reg == state_->records.end() || found == ctx.accounts().end()) return;
  RegistrationRecord& r = reg->second;
  const AccountConfig& account = found->second;
  r.stale_contacts.clear();
  if (r.removing) {
    r.state = static_cast<uint8_t>(RegistrationState::Unregistered);
    r.removing = false;
    r.failures = 0;
    set_timer(ctx, id, std::nullopt);
    r.registrar_info.reset();
    ctx.push_event(event::Unregistered{id});
    return;
  }
  const Duration granted = granted_lifetime(response, account, r.requested_expiry);
  std::optional<PushEcho> echo;
  if (account.push) echo = read_push_echo(response, account.push->provider);
  // A 2xx that grants zero seconds leaves no binding, so it counts as a rejection with status 200.
  // The info is cleared so that GRUUs from the earlier binding are no longer offered.
  if (granted.is_zero()) {
    r.registrar_info.reset();
    registration_failed(ctx, id, RegistrationFailure::Rejected, core::StatusCode(200), std::move(response));
    return;
  }

  RegistrarInfo info;
  // A refused list or GRUU does not fail the registration: its part of info stays empty and a
  // decision is recorded further down, before response is moved into the event.
  std::optional<std::vector<Bytes>> routes = read_service_route(response);
  if (routes) info.service_route = std::move(*routes);
  bool gruu_unusable = false;
  if (account.instance_id) {
    Gruus gruus = read_gruus(response, *account.instance_id);
    info.public_gruu = std::move(gruus.public_gruu);
    info.temporary_gruu = std::move(gruus.temporary_gruu);
    gruu_unusable = gruus.unusable;
  }
  std::optional<std::vector<core::Uri>> associated = read_associated_uris(response);
  if (associated) info.associated = std::move(*associated);
  if (!routes) core::record_decision(ctx.endpoint(), response.view(), core::DecisionReason::RegistrationServiceRouteIgnored, now);
  if (gruu_unusable) core::record_decision(ctx.endpoint(), response.view(), core::DecisionReason::RegistrationGruuIgnored, now);
  if (!associated)
    core::record_decision(ctx.endpoint(), response.view(), core::DecisionReason::RegistrationAssociatedUriIgnored, now);

  if (account.push) r.push_echo = echo;
  r.expires_at = now + granted;
  // Measured once: a cold start at 10 s and the 2xx at 12 s give 2 s, and later refreshes leave it
  // alone. A mark that is not in the past gives zero instead of a negative duration.
  if (!r.time_to_ready && state_->cold_start) r.time_to_ready = now > *state_->cold_start ? now - *state_->cold_start : Duration::zero();
  r.registrar_info = info;
  r.state = static_cast<uint8_t>(RegistrationState::Registered);
  r.failures = 0;
  r.min_expires_retried = false;
  const Duration refresh = refresh_after(granted, r.push_echo ? r.push_echo->refresh_lead : std::nullopt);
  set_timer(ctx, id, now + refresh);
  ctx.push_event(event::Registered{id, granted, refresh, std::move(response), std::move(info)});
  ctx.recovery_notes().recovery_ended_by_register(ctx);
}

bool RegistrationUsage::register_next_target(UsageContext& ctx, AccountId id, Instant now) {
  if (!ctx.server_location().advance(ctx, id)) return false;
  auto reg = state_->records.find(id);
  // The removal flag is carried over; otherwise an unregister that fails over would turn into a
  // new registration at the next address.
  const bool removing = reg != state_->records.end() && reg->second.removing;
  return send_register(ctx, id, removing, now).has_value();
}

void RegistrationUsage::sweep(UsageContext& ctx, Instant /*now*/) {
  const std::vector<AccountId> failing = unanswered_challenges(
      state_->challenged, state_->records,
      [](const RegistrationRecord& r) { return r.challenge.has_value(); },
      [](const RegistrationRecord& r) { return r.held_challenge.has_value(); });
  for (AccountId id : failing) {
    auto reg = state_->records.find(id);
    // Looked up and tested again, so a record that went or changed while earlier ids were failed
    // is skipped.
    if (reg == state_->records.end() || !reg->second.challenge || reg->second.held_challenge) continue;
    core::RawMessage challenge = std::move(*reg->second.challenge);
    reg->second.challenge.reset();
    // Taken before the call, since its arguments are evaluated in no fixed order and one of them
    // moves challenge away.
    std::optional<core::StatusCode> status = challenge.status();
    registration_failed(ctx, id, RegistrationFailure::BadCredentials, status, std::move(challenge));
  }
}

void RegistrationUsage::sweep_reregistrations(UsageContext& ctx, Instant now) {
  std::vector<AccountId> due;
  for (AccountId id : state_->reregistrations) {
    auto reg = state_->records.find(id);
    if (reg == state_->records.end()) continue;
    const auto state = static_cast<RegistrationState>(reg->second.state);
    // Only live bindings with nothing in flight are due; the other ids are dropped, not kept for a
    // later sweep.
    if ((state == RegistrationState::Registered || state == RegistrationState::Refreshing ||
         state == RegistrationState::Restored) &&
        !reg->second.in_flight && !reg->second.removing)
      due.push_back(id);
  }
  // Cleared before sending, so an id that reregister_later adds during a send stays for the next
  // sweep and does not disturb a loop over the list.
  state_->reregistrations.clear();
  for (AccountId id : due)
    if (auto sent = send_register(ctx, id, false, now); !sent) register_send_failed(ctx, id, sent.error(), now);
}

}  // namespace tovrek::ua
