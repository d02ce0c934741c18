#include "tovrek-ua/agent/usage_context.hpp"

#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/agent_parts.hpp"
#include "tovrek-ua/announce/announce_usage.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/flow/flow_usage.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"
#include "tovrek-ua/lifecycle/lifecycle_usage.hpp"
#include "tovrek-ua/locate/locate_usage.hpp"
#include "tovrek-ua/publish/publication_usage.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/stir/verification_usage.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"
#include "tovrek-ua/transfer/transfer_usage.hpp"

namespace tovrek::ua {

core::Endpoint& UsageContext::endpoint() { return agent_.endpoint_; }
void UsageContext::push_event(Event event) { agent_.push_event(std::move(event)); }
Duration UsageContext::transaction_timeout() const { return agent_.transaction_timeout_; }
void UsageContext::pump(Instant now) { agent_.drive(now); }

const Table<AccountId, AccountConfig>& UsageContext::accounts() const { return agent_.accounts_; }
const AccountConfig* UsageContext::account(AccountId id) const { return std::as_const(agent_).account(id); }
std::optional<AccountId> UsageContext::account_for_request(const core::RawMessage& request) const {
  return std::as_const(agent_).account_for_request(request);
}
const CallUsage& UsageContext::calls() const { return agent_.calls_; }

const RegistrationUsage& UsageContext::registrations() const { return agent_.registrations_; }
const RequestAdmission& UsageContext::admission() const { return agent_.admission_; }
std::optional<core::StatusCode> UsageContext::admit(const core::RawMessage& request, Instant now) {
  return agent_.admission_.admit(agent_.admission_.source, request, now);
}
void UsageContext::count_replaces_refusal() {
  RequestAdmission& admission = agent_.admission_;
  if (admission.screened_refused_by_replaces != UINT64_MAX) ++admission.screened_refused_by_replaces;
}
const InputContext& UsageContext::input() const { return agent_.input_; }
LifecycleState UsageContext::lifecycle() const { return agent_.lifecycle_.state(); }
bool UsageContext::lifecycle_keeps_paths() const { return agent_.lifecycle_.keeps_paths(); }
const std::optional<WallClock>& UsageContext::wall_clock() const { return agent_.wall_clock_; }

CallHandle UsageContext::next_call_handle() { return agent_.next_call_handle(); }
SubscriptionHandle UsageContext::next_subscription_handle() { return agent_.next_subscription_handle(); }
PublicationHandle UsageContext::next_publication_handle() { return agent_.next_publication_handle(); }
MessageHandle UsageContext::next_message_handle() { return agent_.next_message_handle(); }
ProbeHandle UsageContext::next_probe_handle() { return agent_.next_probe_handle(); }
AnnouncementId UsageContext::next_announcement_id() { return agent_.next_announcement_id(); }

// The account lookup reads no destination, so it stays as it was.
void UsageContext::set_account_destination(AccountId id, SocketAddress destination) {
  auto account = agent_.accounts_.find(id);
  if (account != agent_.accounts_.end()) account->second.destination = destination;
  agent_.keepalives_.changed(id);
}

// Nor the transport.
void UsageContext::set_account_transport(AccountId id, core::TransportId transport) {
  auto account = agent_.accounts_.find(id);
  if (account == agent_.accounts_.end()) return;
  if (account->second.transport != transport) agent_.keepalives_.changed(id);
  account->second.transport = transport;
}

const core::sdp::SdpLimits& UsageContext::sdp_limits() const { return agent_.endpoint_.config().sdp_limits; }
void UsageContext::keep_for_quality_report(CallHandle call) {
  agent_.publications_.keep_for_quality_report(*this, call);
}
ReferProgress& UsageContext::refer_progress() { return agent_.transfers_; }
CallVerification& UsageContext::call_verification() { return agent_.verifications_; }
AnnouncedCalls& UsageContext::announced_calls() { return agent_.announcements_; }
CallSubscriptions& UsageContext::call_subscriptions() { return agent_.subscriptions_; }

void UsageContext::rewrite_link_contacts(core::TransportId transport, const WebSocketLink& link) {
  agent_.rewrite_websocket_contacts(transport, link);
}

// Transfers, caller verification and announced calls. The event queue's
// side of announced calls is with them, in host_announce.cpp.
CallPlacing& UsageContext::call_placing() { return agent_.calls(); }
CallDialogRequests& UsageContext::call_dialog_requests() { return agent_.calls(); }
CallerVerdicts& UsageContext::caller_verdicts() { return agent_.calls(); }
BindingRefresh& UsageContext::binding_refresh() { return agent_.registrations(); }
void UsageContext::respond_status(core::NonInviteServerHandle transaction, core::StatusCode status, Instant now) {
  agent_.respond_status(transaction, status, now);
}
std::shared_ptr<const core::Credentials> UsageContext::answer_challenge(std::optional<AccountId> account,
                                                                        core::TransactionId transaction) {
  return agent_.answer_challenge(account, transaction);
}
ChallengeResend UsageContext::resend_challenged(std::optional<AccountId> account, core::TransactionId transaction,
                                                Instant now) {
  return agent_.resend_challenged(account, transaction, now);
}

void UsageContext::keepalive_changed(AccountId account) { agent_.keepalives_.changed(account); }
Result<void, core::InputError> UsageContext::ingest(const core::TransportInput& input, Instant now) {
  return agent_.ingest(input, now);
}
void UsageContext::end_link(core::TransportId transport, std::string text, LinkEnd end, Instant now) {
  agent_.end_link(transport, std::move(text), end, now);
}

BindingControl& UsageContext::bindings() { return agent_.registrations_; }
ServerLocation& UsageContext::server_location() { return agent_.locations_; }
RecoveryNotes& UsageContext::recovery_notes() { return agent_.lifecycle_; }
FlowChecks& UsageContext::flow_checks() { return agent_.connection_flows_; }
KeepaliveSweep& UsageContext::keepalive_sweep() { return agent_.keepalives_; }
SubscriptionRecovery& UsageContext::subscription_recovery() { return agent_.subscriptions_; }

}  // namespace tovrek::ua
