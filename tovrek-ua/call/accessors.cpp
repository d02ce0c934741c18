// Reading a call for the engine, the exports and the media side: each a
// lookup that changes nothing and answers a fixed value for a missing call.
// Also the host's own header fields of a call, checked before they replace
// the old list.
#include <algorithm>

#include "tovrek-core/header/name_addr.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/descriptions.hpp"

namespace tovrek::ua {
namespace {

// The answer has three values: 1 for TLS or WSS, 0 for another known transport, 2 when the
// transport is not known. The callers below also return 2 themselves when they have nothing to
// look up, so 2 must stay distinct from a plain 0.
uint8_t protocol_secure(std::optional<core::Transport> kind) {
  if (!kind) return 2;
  return (*kind == core::Transport::Tls || *kind == core::Transport::Wss) ? 1 : 0;
}

// An id the endpoint has no summary for becomes an empty kind and so 2, which keeps "not known"
// from being reported as "not secure".
uint8_t transport_secure(const core::Endpoint& endpoint, core::TransportId id) {
  std::optional<core::TransportSummary> t = endpoint.transport(id);
  return protocol_secure(t ? std::optional(t->kind) : std::nullopt);
}

// A received call's signalling runs where its INVITE came from: the dialog's
// flow once it has one, else the INVITE's server transaction (the one still
// to answer, or the one its 2xx waits on for the ACK).
uint8_t received_call_secure(const core::Endpoint& endpoint, const CallRecord& c) {
  // The INVITE still to answer is preferred over the one whose 2xx waits for its ACK. With neither
  // present this stays empty and the lookup has the dialog alone to go by.
  std::optional<core::TransactionId> invite;
  if (c.signalling.invite_transaction)
    invite = core::TransactionId(*c.signalling.invite_transaction);
  else if (c.signalling.last_invite_2xx)
    invite = core::TransactionId(*c.signalling.last_invite_2xx);
  return protocol_secure(endpoint.transport_protocol(c.signalling.dialog, invite));
}

Bytes identity_text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

bool CallUsage::contains(CallHandle call) const { return state_->calls.contains(call); }
size_t CallUsage::size() const { return state_->calls.size(); }

std::vector<CallHandle> CallUsage::call_ids() const {
  std::vector<CallHandle> ids;
  ids.reserve(state_->calls.size());
  for (const auto& [id, record] : state_->calls) ids.push_back(id);
  // Sorting makes the result independent of the order in which the table is walked.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// An empty result has two meanings here: no such call, or a call that has no dialog yet.
std::optional<core::DialogHandle> CallUsage::call_dialog(CallHandle call) const {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return std::nullopt;
  return found->second.signalling.dialog;
}

std::optional<AccountId> CallUsage::call_account(CallHandle call) const {
  auto found = state_->calls.find(call);
  // An accountless record still has an account field, but its value is withheld here, so a caller
  // sees the same answer as for a missing call.
  if (found == state_->calls.end() || found->second.accountless) return std::nullopt;
  return found->second.account;
}

// Unlike call_account, this does not look at the accountless mark: the account is passed on as the
// record holds it, together with the direction.
std::optional<CallUsage::CallOrigin> CallUsage::call_origin(CallHandle call) const {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return std::nullopt;
  return CallOrigin{found->second.account, found->second.placed};
}

// False covers both a received call and a missing one; call_origin tells the two apart.
bool CallUsage::placed(CallHandle call) const {
  auto found = state_->calls.find(call);
  return found != state_->calls.end() && found->second.placed;
}

std::optional<SocketAddress> CallUsage::peer_address(CallHandle call) const {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return std::nullopt;
  return found->second.addressing.peer_address;
}

core::sdp::SharedDescription CallUsage::remote_description(CallHandle call) const {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return nullptr;
  return shared_description(found->second.offer_answer.remote_sdp);
}

// The key is the dialog's slot, not its whole handle. CallCommands::ring_with files its dialogs
// under dialog->slot() in this same table, so both sides must keep to that key.
std::optional<CallHandle> CallUsage::call_of_dialog(core::SlotHandle slot) const {
  auto bound = state_->dialogs.find(slot);
  if (bound == state_->dialogs.end()) return std::nullopt;
  return bound->second;
}

uint32_t CallUsage::cseq(CallHandle call) const {
  auto found = state_->calls.find(call);
  return found == state_->calls.end() ? 0 : found->second.signalling.cseq;
}

bool CallUsage::follows_address_change(CallHandle call) const {
  auto found = state_->calls.find(call);
  // Without a dialog the answer is no, whatever the state. This check also has to come before the
  // record is bound below, since it covers the missing call.
  if (found == state_->calls.end() || !found->second.signalling.dialog) return false;
  const CallRecord& c = found->second;
  // Once confirmed or consulting, a call follows unconditionally. Before that, state_flag decides:
  // a Ringing call with a dialog gives true with the flag set and false without it. States not
  // listed give false.
  switch (c.state) {
    case CallState::Confirmed:
    case CallState::Consulting: return true;
    case CallState::Calling:
    case CallState::Incoming:
    case CallState::Ringing:
    case CallState::EarlyMedia: return c.state_flag;
    default: return false;
  }
}

std::optional<CallIdentity> CallUsage::call_identity(CallHandle call) const {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return std::nullopt;
  const CallRecord& c = found->second;
  // A received call gives the identity its verification stored, or nothing when there is none.
  // Only a placed call has its identity put together from its own addressing below.
  if (!c.placed) {
    if (c.verification.identity) return *c.verification.identity;
    return std::nullopt;
  }
  // Both the request and the Call-ID are needed, and the local address must parse as well. If one
  // fails the whole identity is absent, so a caller does not get one that is half filled.
  if (!c.addressing.request || !c.addressing.call_id) return std::nullopt;
  auto from = core::NameAddr::parse(c.addressing.local_address);
  if (!from) return std::nullopt;
  CallIdentity identity;
  identity.from_uri = identity_text_bytes(from->uri().text());
  // A missing display name becomes an empty one and is no reason to give up the identity.
  identity.from_display = identity_text_bytes(from->display_name().value_or(std::string()));
  identity.to_uri = identity_text_bytes(c.addressing.request->target.text());
  identity.call_id = identity_text_bytes(*c.addressing.call_id);
  return identity;
}

bool CallUsage::call_has_local_sdp(CallHandle call) const {
  auto found = state_->calls.find(call);
  return found != state_->calls.end() && found->second.offer_answer.local_sdp.has_value();
}

// The list is returned by value, so a caller such as CallCommands::reject can append to it without
// changing the record. A missing call looks the same as a call without fields.
HeaderList CallUsage::call_app_headers(CallHandle call) const {
  auto found = state_->calls.find(call);
  return found == state_->calls.end() ? HeaderList() : found->second.addressing.app_headers;
}

// The cases are tried in order. A received call goes by its dialog or INVITE, a placed call with
// its own destination goes by its route's transport, and other placed calls go by the transport
// their account has now. If that account is gone the answer is 2.
uint8_t CallUsage::call_signalling_secure(const core::Endpoint& endpoint,
                                          const Table<AccountId, AccountConfig>& accounts, CallHandle call) const {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return 2;
  const CallRecord& c = found->second;
  if (!c.placed) return received_call_secure(endpoint, c);
  if (c.addressing.route.destination) return transport_secure(endpoint, c.addressing.route.transport);
  auto acc = accounts.find(c.account);
  return acc != accounts.end() ? transport_secure(endpoint, acc->second.transport) : 2;
}

uint8_t CallUsage::signalling_secure(const core::Endpoint& endpoint, const AccountConfig* acc,
                                     const CallRequest& request) {
  return route_secure(endpoint, acc, request.transport, request.destination);
}

// This answers for a request before there is a call. The account is required even when a
// destination is given, and without a destination of its own the request needs the account to have
// one; otherwise the answer is 2.
uint8_t CallUsage::route_secure(const core::Endpoint& endpoint, const AccountConfig* acc, core::TransportId transport,
                                const std::optional<SocketAddress>& destination) {
  if (!acc) return 2;
  if (destination) return transport_secure(endpoint, transport);
  if (!acc->destination) return 2;
  return transport_secure(endpoint, acc->transport);
}

}  // namespace tovrek::ua
