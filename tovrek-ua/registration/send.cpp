// Sending an account's REGISTER: now, after its server is located, after
// its own connection is there, or not at all.
#include "tovrek-ua/agent/app_headers.hpp"
#include "tovrek-ua/agent/contact_reachable.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/flow/flow_checks.hpp"
#include "tovrek-ua/locate/locate_usage.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/registration/register_request.hpp"

namespace tovrek::ua {
namespace {

// Whether the account's transport can be told before anything is bound:
// a connection of its own, or a transport it was given.
bool transport_known(const AccountConfig& account) {
  return account.stream_protocol.has_value() || account.transport != AccountConfig::kUnsetTransport;
}

// Erasing hands back the next iterator, so the walk goes on past a removed entry. Every
// transaction of the account goes, not just the newest.
void forget_register_transactions(Table<core::TransactionId, AccountId>& map, AccountId account) {
  for (auto it = map.begin(); it != map.end();) it = it->second == account ? map.erase(it) : std::next(it);
}

// A binding a newly bound transport lets go: nothing in flight, and a
// removal or a REGISTER that waited for the transport. A retrying binding
// waits for its retry time, connection or not, so a server that drops
// every connection at once still sees the back-off.
bool waits_to_register(const RegistrationRecord& r) {
  // An open request holds back even a removal here. Its transaction has to end or be forgotten
  // before a newly bound transport may trigger another send.
  if (r.in_flight) return false;
  return r.removing || r.state == static_cast<uint8_t>(RegistrationState::Registering);
}

// The old contacts one REGISTER removes, at most.
constexpr size_t kStaleContactsKept = 4;

}  // namespace

// Brings the record in line with a REGISTER that is about to wait, or with a removal about to be
// sent. A removal takes over at once: the state turns Unregistered and an open request is
// forgotten, so a late answer to it no longer finds this account through the transactions table.
// Otherwise the removal mark is cleared only when nothing is in flight, so a removal already sent
// keeps its mark.
void RegistrationUsage::prepare_register(UsageContext& ctx, AccountId account, bool removing) {
  auto reg = state_->records.find(account);
  if (reg == state_->records.end()) return;
  RegistrationRecord& r = reg->second;
  ctx.keepalive_changed(account);
  if (removing) {
    r.removing = true;
    r.state = static_cast<uint8_t>(RegistrationState::Unregistered);
    if (r.in_flight) forget_register_transactions(state_->transactions, account);
    r.in_flight.reset();
  } else if (!r.in_flight) {
    r.removing = false;
  }
}

// Success means sent or waiting, not that a request has left. The account, registrar and header
// checks come first and change nothing in the record when they fail. Then the server location may
// hold the REGISTER, then the flow check may, and only after both is a request built. A caller
// that gets an error is expected to pass it to register_send_failed or to schedule a retry itself.
Result<void, Error> RegistrationUsage::send_register(UsageContext& ctx, AccountId id, bool remove, Instant now) {
  const Table<AccountId, AccountConfig>& accounts = ctx.accounts();
  auto found = accounts.find(id);
  if (found == accounts.end()) return make_unexpected(Error(error::NoSuchAccount{}));
  if (!found->second.registrar) return make_unexpected(Error(error::NoRegistrar{}));
  for (const auto& [name, value] : found->second.headers)
    if (auto checked = check_app_headers(name, value, HeaderForm::Register); !checked)
      return make_unexpected(Error(error::Header{checked.error()}));

  // Waiting sets state 1 only when nothing is in flight, and never for a removal.
  auto wait_registering = [&](std::optional<Instant> until) {
    // The record is looked up here, not captured, because prepare_register and the location start
    // run before this. With a request in flight, its timer and state stay untouched.
    auto reg = state_->records.find(id);
    if (reg == state_->records.end() || reg->second.in_flight) return;
    set_timer(ctx, id, until);
    if (!remove) reg->second.state = static_cast<uint8_t>(RegistrationState::Registering);
  };

  if (found->second.server_uri && transport_known(found->second)) {
    // Empty means the location does not hold this REGISTER, and the code falls through to the flow
    // check. False means it is held but no location runs yet, so one is started here; true joins
    // the one under way.
    if (const std::optional<bool> running = ctx.server_location().hold_register(id, remove)) {
      prepare_register(ctx, id, remove);
      if (!*running) ctx.server_location().start(ctx, id, now);
      wait_registering(std::nullopt);
      return {};
    }
  }

  // Runs before the destination and contact are read, since both depend on the transport this may
  // settle.
  FlowCheck flow = ctx.flow_checks().check(ctx, id, now);
  if (flow.kind == FlowCheck::Kind::WaitUntil) {
    prepare_register(ctx, id, remove);
    wait_registering(flow.until);
    return {};
  }
  if (flow.kind == FlowCheck::Kind::GaveUp) return make_unexpected(Error(error::Send{core::SendError::needs_stream_transport()}));

  // The flow check may have moved the account's transport: look again.
  found = accounts.find(id);
  if (found == accounts.end()) return make_unexpected(Error(error::NoSuchAccount{}));
  const AccountConfig& account = found->second;
  const SocketAddress destination = account.destination.value_or(SocketAddress());
  if (auto reachable = check_contact_reachable(account.contact, destination); !reachable)
    return make_unexpected(reachable.error());

  auto reg = state_->records.find(id);
  if (reg == state_->records.end()) return make_unexpected(Error(error::NoSuchAccount{}));
  // Marked before the send so that a removal that fails to go out is still a removal:
  // handle_timeout reads the mark and retries with remove set, and schedule_registration leaves
  // the state Unregistered.
  if (remove) prepare_register(ctx, id, true);
  RegistrationRecord& r = reg->second;
  // A zero expiry is how a REGISTER asks for its binding to be removed.
  core::RequestTemplate request =
      build_register(account, *account.registrar, r, remove ? Duration::zero() : r.requested_expiry);
  auto sent = account.credentials ? ctx.endpoint().send_request_with(request, *account.credentials, now)
                                  : ctx.endpoint().send_request(request, now);
  if (!sent) return make_unexpected(Error(error::Send{sent.error()}));

  // Read before the state is overwritten below. A Registered binding becomes Refreshing, while a
  // Retrying or Restored one becomes Registering, and the event pushed follows the same choice.
  const auto before = static_cast<RegistrationState>(r.state);
  const bool refresh = before == RegistrationState::Registered || before == RegistrationState::Refreshing;
  // Moved on only once the send succeeded, so a failed attempt leaves the number as it was.
  r.cseq = next_cseq(r.cseq);
  r.in_flight = core::TransactionId(*sent);
  r.removing = remove;
  r.challenge.reset();
  r.refresh_pending = false;
  set_timer(ctx, id, std::nullopt);
  r.state = static_cast<uint8_t>(remove      ? RegistrationState::Unregistered
                                 : refresh   ? RegistrationState::Refreshing
                                             : RegistrationState::Registering);
  // The old entries must go before the new one is added; the other way round, this call would
  // erase the new transaction as well. Afterwards the account has exactly one entry.
  forget_register_transactions(state_->transactions, id);
  state_->transactions.insert_or_assign(core::TransactionId(*sent), id);
  if (!remove) {
    if (refresh)
      ctx.push_event(event::Refreshing{id});
    else
      ctx.push_event(event::Registering{id});
  }
  return {};
}

// Only an unreachable contact stops the registration. Every other error, a refused header
// included, goes to the jittered retry.
void RegistrationUsage::register_send_failed(UsageContext& ctx, AccountId account, const Error& error, Instant now) {
  if (error.get<error::UnreachableAddress>())
    registration_failed(ctx, account, RegistrationFailure::UnreachableContact, std::nullopt, std::nullopt);
  else
    schedule_registration(ctx, account, std::nullopt, std::nullopt, std::nullopt, now);
}

// Sends at once for a binding that is in use or being set up. A Retrying one goes too, without
// waiting out its back-off, because the new target has not failed yet. Idle, Unverified,
// Unregistered, Failed and NotRegistering bindings stay as they are unless a request is in flight.
void RegistrationUsage::reregister_on_new_target(UsageContext& ctx, AccountId id, Instant now) {
  auto reg = state_->records.find(id);
  if (reg == state_->records.end() || reg->second.removing) return;
  const auto state = static_cast<RegistrationState>(reg->second.state);
  const bool active = reg->second.in_flight || state == RegistrationState::Registering ||
                      state == RegistrationState::Registered || state == RegistrationState::Refreshing ||
                      state == RegistrationState::Retrying || state == RegistrationState::Restored;
  if (!active) return;
  if (auto sent = send_register(ctx, id, false, now); !sent) register_send_failed(ctx, id, sent.error(), now);
}

// Handlers may change the tables: each id is looked up again.
void RegistrationUsage::bind_followups(UsageContext& ctx, const std::vector<AccountId>& waiting,
                                       core::TransportId transport, Instant now) {
  // First pass: registrations and removals that waited for a transport. The flow is checked again
  // for each account, and one that is not Ready is passed over.
  for (AccountId id : waiting) {
    if (ctx.flow_checks().check(ctx, id, now).kind != FlowCheck::Kind::Ready) continue;
    auto reg = state_->records.find(id);
    if (reg == state_->records.end() || !waits_to_register(reg->second)) continue;
    bool remove = reg->second.removing;
    if (auto sent = send_register(ctx, id, remove, now); !sent) register_send_failed(ctx, id, sent.error(), now);
  }

  std::vector<AccountId> owed;
  // Second pass: refreshes put off until this transport was there. It runs after the first because
  // a successful send_register clears refresh_pending, so an account just served is not refreshed
  // twice. The ids are collected before any refresh, as refreshing inside the loop could change
  // the table being walked.
  for (const auto& [id, account] : ctx.accounts()) {
    if (account.transport != transport) continue;
    auto reg = state_->records.find(id);
    if (reg != state_->records.end() && reg->second.refresh_pending) owed.push_back(id);
  }
  for (AccountId id : owed) (void)refresh_binding(ctx, id, now);
}

void RegistrationUsage::contact_moved(UsageContext& ctx, AccountId id, const std::string& before,
                                      const std::string& after, Instant now) {
  auto reg = state_->records.find(id);
  if (reg == state_->records.end() || reg->second.removing) return;
  RegistrationRecord& r = reg->second;
  // With no request in flight and no timer armed there is no live binding to move, so nothing is
  // sent.
  if (!r.in_flight && !state_->timers.at(id)) return;
  // The new contact leaves the list because it is current again, and the old one so that it is not
  // listed twice. Moving from A to B with C, D, B, E listed gives C, D, E, A. With C, D, E, F
  // listed, the oldest, C, makes room and the result is D, E, F, A.
  std::erase_if(r.stale_contacts, [&](const std::string& s) { return s == before || s == after; });
  if (r.stale_contacts.size() >= kStaleContactsKept) r.stale_contacts.erase(r.stale_contacts.begin());
  if (before != after) r.stale_contacts.push_back(before);
  // An unreachable contact is retried here like any other failure, where register_send_failed
  // would stop.
  if (auto sent = send_register(ctx, id, false, now); !sent)
    schedule_registration(ctx, id, std::nullopt, std::nullopt, std::nullopt, now);
}

}  // namespace tovrek::ua
