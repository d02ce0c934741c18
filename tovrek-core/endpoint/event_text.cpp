#include "tovrek-core/endpoint/event_text.hpp"

namespace tovrek::core {

void write_text_form(TextForm& f, const DialogHandle& dialog) { f.raw(to_string(dialog)); }
void write_text_form(TextForm& f, const ProvisionalId& id) { f.raw(to_string(id)); }

void write_text_form(TextForm& f, const Host& host) {
  if (host.kind == Host::Kind::Name)
    f.wrap("Name", host.name);
  else
    f.wrap("Ip", host.ip);
}

void write_text_form(TextForm& f, Transport transport) {
  write_variant_name(f, transport, std::array<std::string_view, 5>{"Udp", "Tcp", "Tls", "Ws", "Wss"});
}

void write_text_form(TextForm& f, DigestAlgorithm algorithm) {
  write_variant_name(
      f, algorithm,
      std::array<std::string_view, 6>{"Md5", "Md5Sess", "Sha256", "Sha256Sess", "Sha512_256", "Sha512_256Sess"});
}

void write_text_form(TextForm& f, const BearerError& error) {
  if (error.kind == BearerError::Kind::Other) {
    f.wrap("Other", error.text);
    return;
  }
  write_variant_name(
      f, error.kind,
      std::array<std::string_view, 4>{"InvalidRequest", "InvalidToken", "InsufficientScope", "InvalidScope"});
}

void write_text_form(TextForm& f, const BearerChallenge& c) {
  f.record("BearerChallenge")
      .field("realm", c.realm)
      .field("scope", c.scope)
      .field("authz_server", c.authz_server)
      .field("error", c.error)
      .field("proxy", c.proxy);
}

void write_text_form(TextForm& f, const Credentials&) { f.raw("REDACTED"); }

void write_text_form(TextForm& f, RequestFailure reason) { f.raw(to_string(reason)); }
void write_text_form(TextForm& f, TransactionEnd reason) { f.raw(to_string(reason)); }
void write_text_form(TextForm& f, DialogEnd reason) { f.raw(to_string(reason)); }

void write_text_form(TextForm& f, DeclineReason why) {
  write_variant_name(f, why, std::array<std::string_view, 2>{"NotTheAccountsServer", "NotTheAccountsRealm"});
}

namespace endpoint_event {

static void write_text_form(TextForm& f, const Provisional& e) {
  f.record("Provisional")
      .field("invite", e.invite)
      .field("dialog", e.dialog)
      .field("status", e.status)
      .field("response", e.response);
}
static void write_text_form(TextForm& f, const ReliableProvisional& e) {
  f.record("ReliableProvisional")
      .field("invite", e.invite)
      .field("dialog", e.dialog)
      .field("provisional", e.provisional)
      .field("status", e.status)
      .field("response", e.response);
}
static void write_text_form(TextForm& f, const Established& e) {
  f.record("Established")
      .field("invite", e.invite)
      .field("dialog", e.dialog)
      .field("status", e.status)
      .field("response", e.response);
}
static void write_text_form(TextForm& f, const Failed& e) {
  f.record("Failed")
      .field("invite", e.invite)
      .field("status", e.status)
      .field("reason", e.reason)
      .field("response", e.response);
}
static void write_text_form(TextForm& f, const ReinviteProgress& e) {
  f.record("ReinviteProgress")
      .field("invite", e.invite)
      .field("dialog", e.dialog)
      .field("status", e.status)
      .field("provisional", e.provisional)
      .field("response", e.response);
}
static void write_text_form(TextForm& f, const ReinviteAnswered& e) {
  f.record("ReinviteAnswered")
      .field("invite", e.invite)
      .field("dialog", e.dialog)
      .field("status", e.status)
      .field("response", e.response);
}
static void write_text_form(TextForm& f, const ReinviteFailed& e) {
  f.record("ReinviteFailed")
      .field("invite", e.invite)
      .field("dialog", e.dialog)
      .field("status", e.status)
      .field("reason", e.reason)
      .field("response", e.response);
}
static void write_text_form(TextForm& f, const ReinviteGlare& e) {
  f.record("ReinviteGlare")
      .field("invite", e.invite)
      .field("dialog", e.dialog)
      .field("retry_in", e.retry_in)
      .field("response", e.response);
}
static void write_text_form(TextForm& f, const CancelSent& e) {
  f.record("CancelSent").field("invite", e.invite).field("cancel", e.cancel);
}
static void write_text_form(TextForm& f, const Cancelled& e) { f.record("Cancelled").field("invite", e.invite); }
static void write_text_form(TextForm& f, const CancelLostRace& e) {
  f.record("CancelLostRace").field("invite", e.invite).field("dialog", e.dialog);
}
static void write_text_form(TextForm& f, const IncomingInvite& e) {
  f.record("IncomingInvite").field("transaction", e.transaction).field("request", e.request);
}
static void write_text_form(TextForm& f, const IncomingReinvite& e) {
  f.record("IncomingReinvite")
      .field("transaction", e.transaction)
      .field("dialog", e.dialog)
      .field("request", e.request);
}
static void write_text_form(TextForm& f, const IncomingCancel& e) {
  f.record("IncomingCancel").field("invite", e.invite).field("request", e.request);
}
static void write_text_form(TextForm& f, const IncomingAck& e) {
  f.record("IncomingAck").field("dialog", e.dialog).field("request", e.request);
}
static void write_text_form(TextForm& f, const IncomingPrack& e) {
  f.record("IncomingPrack")
      .field("transaction", e.transaction)
      .field("provisional", e.provisional)
      .field("request", e.request);
}
static void write_text_form(TextForm& f, const IncomingBye& e) {
  f.record("IncomingBye").field("transaction", e.transaction).field("dialog", e.dialog).field("request", e.request);
}
static void write_text_form(TextForm& f, const IncomingInDialog& e) {
  f.record("IncomingInDialog")
      .field("transaction", e.transaction)
      .field("dialog", e.dialog)
      .field("request", e.request);
}
static void write_text_form(TextForm& f, const Challenged& e) {
  f.record("Challenged")
      .field("transaction", e.transaction)
      .field("realm", e.realm)
      .field("proxy", e.proxy)
      .field("algorithm", e.algorithm)
      .field("stale", e.stale);
}
static void write_text_form(TextForm& f, const TokenChallenged& e) {
  f.record("TokenChallenged").field("transaction", e.transaction).field("challenge", e.challenge);
}
static void write_text_form(TextForm& f, const DialogTerminated& e) {
  f.record("DialogTerminated").field("dialog", e.dialog).field("reason", e.reason);
}
static void write_text_form(TextForm& f, const Response& e) {
  f.record("Response").field("transaction", e.transaction).field("status", e.status).field("response", e.response);
}
static void write_text_form(TextForm& f, const RequestFailed& e) {
  f.record("RequestFailed").field("transaction", e.transaction).field("reason", e.reason);
}
static void write_text_form(TextForm& f, const IncomingOutOfDialog& e) {
  f.record("IncomingOutOfDialog").field("transaction", e.transaction).field("request", e.request);
}
static void write_text_form(TextForm& f, const TransactionTerminated& e) {
  f.record("TransactionTerminated").field("transaction", e.transaction).field("reason", e.reason);
}
static void write_text_form(TextForm& f, const ResolveNeeded& e) { write_resolve_needed(f, e); }
static void write_text_form(TextForm& f, const FlowFailed& e) {
  f.record("FlowFailed").field("transport", named("TransportId", e.transport));
}
static void write_text_form(TextForm& f, const Overloaded& e) { f.record("Overloaded").field("refused", e.refused); }
static void write_text_form(TextForm& f, const TransportWanted& e) { write_transport_wanted(f, e); }

}  // namespace endpoint_event

void write_endpoint_event(TextForm& f, const EndpointEvent& event) { f.value(event.value); }

std::string to_string(const EndpointEvent& event) { return text_form(event); }

}  // namespace tovrek::core
