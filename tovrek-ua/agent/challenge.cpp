// Whether an account's credentials may answer a challenge (RFC 3261
// section 22.1): only its own server, only the realms that server uses.
// And the re-keying of a usage after its request was resent.
#include <algorithm>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/agent_parts.hpp"
#include "tovrek-ua/agent/server_address.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"

namespace tovrek::ua {
namespace {

bool holds_realm(const std::vector<SharedText>& list, const std::string& realm) {
  return std::any_of(list.begin(), list.end(), [&](const SharedText& r) { return r && *r == realm; });
}

}  // namespace

std::shared_ptr<const core::Credentials> Agent::answer_challenge(std::optional<AccountId> id,
                                                                 core::TransactionId key) {
  if (!id) return nullptr;
  auto found = accounts_.find(*id);
  if (found == accounts_.end()) return nullptr;
  AccountConfig& account = found->second;
  std::shared_ptr<const core::Credentials> credentials = account.credentials;

  // Nothing held: nothing to check, so the credentials come back as they are.
  std::optional<core::ChallengeSummary> held = endpoint_.challenge_summary(key);
  if (!held) return credentials;
  if (!credentials && !endpoint_.pending_token_challenge(key, nullptr)) return nullptr;

  bool in_flight_register = false;
  if (auto in_flight = registrations_.in_flight(*id))
    in_flight_register = key.kind == core::TransactionKind::NonInviteClient && key.slot() == in_flight->slot();

  auto decline = [&](core::DeclineReason why) -> std::shared_ptr<const core::Credentials> {
    (void)endpoint_.decline_challenge(key);
    std::vector<std::string> realms;
    for (const SharedText& r : held->realms) realms.push_back(r ? *r : std::string());
    push_event(event::ChallengeDeclined{*id, held->server, std::move(realms), why});
    return nullptr;
  };

  if (!from_account_server(account, held->server)) return decline(core::DeclineReason::NotTheAccountsServer);

  const bool default_rule = account.realms.empty();
  const bool first_challenge = account.learned_realms.empty();
  if (!default_rule) {
    for (const SharedText& r : held->realms)
      if (r && !holds_realm(account.realms, *r)) return decline(core::DeclineReason::NotTheAccountsRealm);
  } else if (!in_flight_register && !first_challenge) {
    for (const SharedText& r : held->realms)
      if (r && !holds_realm(account.learned_realms, *r)) return decline(core::DeclineReason::NotTheAccountsRealm);
  }

  if (default_rule && (in_flight_register || first_challenge))
    for (const SharedText& r : held->realms)
      if (r && !holds_realm(account.learned_realms, *r)) account.learned_realms.push_back(r);
  if (auto bearer = endpoint_.pending_token_challenge(key, credentials.get()))
    push_event(event::TokenRequired{*id, held->server, std::move(*bearer)});
  return credentials;
}

Agent::Resent Agent::resend_challenged(std::optional<AccountId> account, core::TransactionId transaction, Instant now) {
  std::shared_ptr<const core::Credentials> credentials = answer_challenge(account, transaction);
  if (!credentials) return {};
  auto resent = endpoint_.answer_challenge(transaction, *credentials, now);
  if (resent) return {*resent, false};
  const bool held = resent.error().kind == core::AnswerError::Kind::Send &&
                    resent.error().send.kind == core::SendError::Kind::NeedsStreamTransport;
  return {std::nullopt, held};
}

}  // namespace tovrek::ua
