// Reading a call for the engine, the exports and the media side: each a
// lookup that changes nothing and answers a fixed value for a missing call.
#include "tovrek-core/header/name_addr.hpp"
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {
namespace {

uint8_t transport_secure(const core::Endpoint& endpoint, core::TransportId id) {
  std::optional<core::TransportSummary> t = endpoint.transport(id);
  if (!t) return 2;
  return (t->kind == core::Transport::Tls || t->kind == core::Transport::Wss) ? 1 : 0;
}

Bytes identity_text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

uint8_t Agent::call_state(CallHandle call) const {
  auto found = tables_.calls.find(call);
  return found == tables_.calls.end() ? 255 : static_cast<uint8_t>(found->second.state);
}

std::optional<core::DialogHandle> Agent::call_dialog(CallHandle call) const {
  auto found = tables_.calls.find(call);
  if (found == tables_.calls.end()) return std::nullopt;
  return found->second.dialog;
}

std::optional<AccountId> Agent::call_account(CallHandle call) const {
  if (auto found = tables_.calls.find(call); found != tables_.calls.end()) {
    if (found->second.accountless) return std::nullopt;
    return found->second.account;
  }
  // A referral waiting for the application: the call it asks for goes out
  // on the referral's account, so that account's settings apply to it.
  if (auto referral = tables_.referrals.find(call); referral != tables_.referrals.end())
    return referral->second.account;
  return std::nullopt;
}

bool Agent::call_has_remote_offer(CallHandle call) const {
  auto found = tables_.calls.find(call);
  return found != tables_.calls.end() && found->second.pending_prack.has_value();
}

bool Agent::call_has_local_sdp(CallHandle call) const {
  auto found = tables_.calls.find(call);
  return found != tables_.calls.end() && found->second.local_sdp.has_value();
}

uint8_t Agent::call_is_incoming(CallHandle call) const {
  auto found = tables_.calls.find(call);
  if (found == tables_.calls.end()) return 2;
  return found->second.placed ? 0 : 1;
}

HeaderList Agent::call_app_headers(CallHandle call) const {
  auto found = tables_.calls.find(call);
  return found == tables_.calls.end() ? HeaderList() : found->second.app_headers;
}

uint8_t Agent::call_signalling_secure(CallHandle call) const {
  auto found = tables_.calls.find(call);
  if (found == tables_.calls.end() || !found->second.placed) return 2;
  const CallRecord& c = found->second;
  if (c.route.destination) return transport_secure(endpoint_, c.route.transport);
  const AccountConfig* acc = account(c.account);
  return acc ? transport_secure(endpoint_, acc->transport) : 2;
}

uint8_t Agent::signalling_secure(AccountId id, const CallRequest& request) const {
  const AccountConfig* acc = account(id);
  if (!acc) return 2;
  if (request.destination) return transport_secure(endpoint_, request.transport);
  if (!acc->destination) return 2;
  return transport_secure(endpoint_, acc->transport);
}

std::optional<CallIdentity> Agent::call_identity(CallHandle call) const {
  auto found = tables_.calls.find(call);
  if (found == tables_.calls.end()) return std::nullopt;
  const CallRecord& c = found->second;
  if (!c.placed) {
    if (c.identity) return *c.identity;
    return std::nullopt;
  }
  if (!c.request || !c.call_id) return std::nullopt;
  auto from = core::NameAddr::parse(c.local_address);
  if (!from) return std::nullopt;
  CallIdentity identity;
  identity.from_uri = identity_text_bytes(from->uri().text());
  identity.from_display = identity_text_bytes(from->display_name().value_or(std::string()));
  identity.to_uri = identity_text_bytes(c.request->target.text());
  identity.call_id = identity_text_bytes(*c.call_id);
  return identity;
}

}  // namespace tovrek::ua
