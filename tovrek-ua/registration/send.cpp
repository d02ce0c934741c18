// Sending an account's REGISTER: now, after its server is located, after
// its own connection is there, or not at all.
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/app_headers.hpp"
#include "tovrek-ua/agent/contact_reachable.hpp"
#include "tovrek-ua/registration/register_request.hpp"

namespace tovrek::ua {
namespace {

// Whether the account's transport can be told before anything is bound:
// a connection of its own, or a transport it was given.
bool transport_known(const AccountConfig& account) {
  return account.stream_protocol.has_value() || account.transport != AccountConfig::kUnsetTransport;
}

void forget_register_transactions(Table<core::TransactionId, AccountId>& map, AccountId account) {
  for (auto it = map.begin(); it != map.end();) it = it->second == account ? map.erase(it) : std::next(it);
}

}  // namespace

void Agent::prepare_register(AccountId account, bool removing) {
  auto reg = registrations_.table().find(account);
  if (reg == registrations_.table().end()) return;
  RegistrationRecord& r = reg->second;
  keepalive_changed(account);
  if (removing) {
    r.removing = true;
    r.state = static_cast<uint8_t>(RegistrationState::Unregistered);
    if (r.in_flight) forget_register_transactions(indexes_.register_transactions, account);
    r.in_flight.reset();
  } else if (!r.in_flight) {
    r.removing = false;
  }
}

Result<void, Error> Agent::send_register(AccountId id, bool remove, Instant now) {
  auto found = tables_.accounts.find(id);
  if (found == tables_.accounts.end()) return make_unexpected(Error(error::NoSuchAccount{}));
  if (!found->second.registrar) return make_unexpected(Error(error::NoRegistrar{}));
  for (const auto& [name, value] : found->second.headers)
    if (auto checked = check_app_headers(name, value, HeaderForm::Register); !checked)
      return make_unexpected(Error(error::Header{checked.error()}));

  // Waiting sets state 1 only when nothing is in flight, and never for a removal.
  auto wait_registering = [&](std::optional<Instant> until) {
    auto reg = registrations_.table().find(id);
    if (reg == registrations_.table().end() || reg->second.in_flight) return;
    set_registration_timer(id, until);
    if (!remove) reg->second.state = static_cast<uint8_t>(RegistrationState::Registering);
  };

  if (found->second.server_uri && transport_known(found->second)) {
    if (const std::optional<bool> running = locations_.hold_register(id, remove)) {
      prepare_register(id, remove);
      if (!*running) start_locate(id, now);
      wait_registering(std::nullopt);
      return {};
    }
  }

  FlowCheck flow = check_flow(id, now);
  if (flow.kind == FlowCheck::Kind::WaitUntil) {
    prepare_register(id, remove);
    wait_registering(flow.until);
    return {};
  }
  if (flow.kind == FlowCheck::Kind::GaveUp) return make_unexpected(Error(error::Send{core::SendError::needs_stream_transport()}));

  // The flow check may have moved the account's transport: look again.
  found = tables_.accounts.find(id);
  if (found == tables_.accounts.end()) return make_unexpected(Error(error::NoSuchAccount{}));
  const AccountConfig& account = found->second;
  const SocketAddress destination = account.destination.value_or(SocketAddress());
  if (auto reachable = check_contact_reachable(account.contact, destination); !reachable)
    return make_unexpected(reachable.error());

  auto reg = registrations_.table().find(id);
  if (reg == registrations_.table().end()) return make_unexpected(Error(error::NoSuchAccount{}));
  if (remove) prepare_register(id, true);
  RegistrationRecord& r = reg->second;
  core::RequestTemplate request =
      build_register(account, *account.registrar, r, remove ? Duration::zero() : r.requested_expiry);
  auto sent = account.credentials ? endpoint_.send_request_with(request, *account.credentials, now)
                                  : endpoint_.send_request(request, now);
  if (!sent) return make_unexpected(Error(error::Send{sent.error()}));

  const auto before = static_cast<RegistrationState>(r.state);
  const bool refresh = before == RegistrationState::Registered || before == RegistrationState::Refreshing;
  r.cseq = next_cseq(r.cseq);
  r.in_flight = core::TransactionId(*sent);
  r.removing = remove;
  r.challenge.reset();
  r.refresh_pending = false;
  set_registration_timer(id, std::nullopt);
  r.state = static_cast<uint8_t>(remove      ? RegistrationState::Unregistered
                                 : refresh   ? RegistrationState::Refreshing
                                             : RegistrationState::Registering);
  forget_register_transactions(indexes_.register_transactions, id);
  indexes_.register_transactions.insert_or_assign(core::TransactionId(*sent), id);
  if (!remove) {
    if (refresh)
      push_event(event::Refreshing{id});
    else
      push_event(event::Registering{id});
  }
  return {};
}

void Agent::register_send_failed(AccountId account, const Error& error, Instant now) {
  if (error.get<error::UnreachableAddress>())
    registration_failed(account, RegistrationFailure::UnreachableContact, std::nullopt, std::nullopt);
  else
    schedule_registration(account, std::nullopt, std::nullopt, std::nullopt, now);
}

}  // namespace tovrek::ua
