// A MESSAGE that arrives, in a call's dialog or outside any: answered at
// once, before the host hears of it, and the host cannot choose the answer.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {
namespace {

// type/subtype of an account's extra content type, ASCII case-insensitive.
bool names_media_type(std::string_view declared, const core::MediaType& type) {
  const size_t slash = declared.find('/');
  if (slash == std::string_view::npos) return false;
  return type.is(declared.substr(0, slash), declared.substr(slash + 1));
}

}  // namespace

std::optional<AccountId> Agent::account_for_request(const core::RawMessage& request) const {
  std::optional<core::Uri> target;
  if (auto uri = request.request_uri(); uri && *uri) target = **uri;
  std::optional<core::Uri> to;
  if (auto header = request.to_header()) to = header->uri();

  std::optional<AccountId> first;
  auto keep_first = [&](AccountId id) {
    if (!first || id < *first) first = id;
  };
  account_lookup_.refresh(tables_.accounts);
  auto examine = [&](std::span<const AccountId> ids, const core::Uri& uri, core::Uri AccountConfig::*field) {
    for (AccountId id : ids)
      if (auto account = tables_.accounts.find(id);
          account != tables_.accounts.end() && core::Uri::equivalent(account->second.*field, uri))
        keep_first(id);
  };
  if (target) examine(account_lookup_.by_contact(*target), *target, &AccountConfig::contact);
  if (to) examine(account_lookup_.by_aor(*to), *to, &AccountConfig::aor);
  if (first || !target) return first;

  // A request to a contact this end no longer advertises: the same user on
  // the transport it came in on.
  std::optional<core::SipUri> parts = target->parts();
  if (!parts || !parts->user || !admission_.source_transport) return std::nullopt;
  for (AccountId id : account_lookup_.by_contact_user(*parts->user)) {
    auto account = tables_.accounts.find(id);
    if (account == tables_.accounts.end() || account->second.transport != *admission_.source_transport) continue;
    std::optional<core::SipUri> contact = account->second.contact.parts();
    if (contact && contact->user && *contact->user == *parts->user) keep_first(id);
  }
  return first;
}

void Agent::on_message(std::optional<CallHandle> call, core::NonInviteServerHandle transaction,
                       const core::RawMessage& request, Instant now) {
  if (request.body_bytes().size() > kReceivedMessageBody) {
    respond_status(transaction, core::StatusCode(413), now);
    return;
  }
  const std::optional<AccountId> account = account_for_request(request);
  const AccountConfig* config = account ? this->account(*account) : nullptr;

  bool accepted = true;
  if (auto type = request.content_type()) {
    accepted = type->is("text", "plain");
    if (!accepted && config)
      for (const std::string& declared : config->message_types) accepted = accepted || names_media_type(declared, *type);
  }
  if (!accepted) {
    std::string accept = "text/plain";
    if (config)
      for (const std::string& declared : config->message_types) accept += ", " + declared;
    core::ResponseTemplate answer{core::StatusCode(415)};
    answer.header(core::KnownName::Accept, accept);
    (void)endpoint_.respond(transaction, answer, now);
    return;
  }
  respond_status(transaction, core::StatusCode(200), now);
  push_event(event::MessageReceived{account, call, request});
}

}  // namespace tovrek::ua
