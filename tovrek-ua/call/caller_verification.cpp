// Verifying a received call's caller before the host hears of the call: the
// Identity fields tried in turn, the wait for the certificate the host
// fetches, and the verdict that offers or refuses the call.
#include <fmt/format.h>

#include "tovrek-identity/verify/certificate_stage.hpp"
#include "tovrek-identity/verify/verify_identity.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/stir/date.hpp"

namespace tovrek::ua {
namespace {

// Which request a PASSporT came in: Call-ID, From tag and CSeq number.
std::string replay_key_text(const core::RawMessage& invite) {
  std::string out;
  if (auto id = invite.call_id()) out.append(*id);
  out += '\n';
  if (auto from = invite.from_header())
    if (auto tag = from->tag()) out.append(tag->view());
  out += '\n';
  if (auto cseq = invite.cseq()) out += std::to_string(cseq->number);
  return out;
}

}  // namespace

void Agent::verify_or_offer(CallHandle call, std::optional<AccountId> account, const core::RawMessage& invite,
                            Instant now) {
  const AccountConfig* config = account ? this->account(*account) : nullptr;
  const StirPolicy policy = config ? stir_policy(config->stir_verification) : StirPolicy::Report;
  const bool verify = policy == StirPolicy::Refuse ||
                      (policy == StirPolicy::Report && stir_trust_ && !stir_trust_->anchors.empty());
  auto found = calls_.state().calls.find(call);
  if (found == calls_.state().calls.end()) return;
  std::shared_ptr<const CallIdentity> identity = found->second.identity;
  if (!verify) {
    push_event(event::IncomingCall{call, account, invite,
                                   identity ? std::optional<CallIdentity>(*identity) : std::nullopt});
    return;
  }

  std::vector<std::string_view> asserted;
  if (identity)
    for (const Party& party : identity->caller.asserted) asserted.push_back(as_text(ByteSpan(party.uri)));
  VerificationRequest request{invite, account, claimed_parties(invite, asserted), policy};

  identity::VerifySettings settings;
  settings.schemes = {"https"};
  if (stir_trust_) {
    settings.freshness_seconds = stir_trust_->freshness_seconds;
    settings.accept_service_provider_codes = stir_trust_->accept_service_provider_codes;
  }
  std::optional<uint64_t> date;
  if (auto field = invite.header(core::KnownName::Date)) date = read_fixdate(*field);
  identity::Claims expected;
  expected.orig = request.claimed.calling.value_or(std::string());
  expected.dest = request.claimed.called;
  expected.iat = date ? *date : wall_clock_ ? wall_clock_->unix_at(now) : 0;

  std::optional<identity::VerifyError> kept;
  bool unsupported_only = false;
  core::FieldValues fields = invite.field_values(core::KnownName::Identity);
  while (auto value = fields.next()) {
    auto pending = identity::verify_identity(settings, core::trim_blank(*value), expected);
    if (pending) {
      pending->date = date;
      const Duration wait = stir_trust_ ? stir_trust_->certificate_wait : Duration::from_secs(4);
      std::string url = pending->certificate_url;
      add_verification(call, WaitingVerification{std::move(*pending), now + wait, std::move(request)});
      push_event(event::CertificateWanted{call, std::move(url)});
      return;
    }
    if (pending.error().kind == identity::VerifyErrorKind::UnsupportedPpt)
      unsupported_only = true;
    else if (!kept)
      kept = pending.error();
  }
  identity::VerifyError error = kept                ? *kept
                                : unsupported_only ? identity::VerifyError::of(identity::VerifyErrorKind::UnsupportedPpt)
                                                   : identity::VerifyError::of(identity::VerifyErrorKind::NoIdentity);
  CallerVerification verdict = CallerVerification::from_result(make_unexpected(error), request.claimed);
  conclude_verification(call, request, std::move(verdict), now);
}

Result<void, Error> Agent::set_stir_certificate(CallHandle call, std::optional<ByteSpan> chain, Instant now) {
  std::optional<WaitingVerification> waiting = take_verification(call);
  if (!waiting) return make_unexpected(Error(error::NoSuchCall{}));
  if (!chain) {
    verify_caller(call, std::move(*waiting), identity::VerificationFailure::CertificateUnavailable, now);
  } else {
    const uint64_t unix_now = wall_clock_ ? wall_clock_->unix_at(now) : 0;
    std::optional<identity::RequestKey> key;
    // The number tells accounts apart: one PASSporT may reach two of them.
    if (waiting->request.account)
      key = identity::RequestKey{replay_key_text(waiting->request.invite), *waiting->request.account};
    static const std::vector<identity::TrustAnchor> kNoAnchors;
    if (!replay_cache_) replay_cache_.emplace();
    auto result = identity::complete_verification(waiting->pending, *chain,
                                                  stir_trust_ ? stir_trust_->anchors : kNoAnchors, unix_now,
                                                  *replay_cache_, std::move(key));
    CallerVerification verdict = CallerVerification::from_result(result, waiting->request.claimed);
    conclude_verification(call, waiting->request, std::move(verdict), now);
  }
  drive(now);
  return {};
}

void Agent::verify_caller(CallHandle call, WaitingVerification verification, identity::VerificationFailure failure,
                          Instant now) {
  std::string detail = failure == identity::VerificationFailure::CertificateUnavailable
                           ? identity::to_string(identity::VerifyError::bad_info(identity::InfoReason::FetchFailed))
                           : identity::to_string(failure);
  CallerVerification verdict = CallerVerification::from_failure(failure, std::move(detail));
  // The host still learns which certificate could not be had.
  verdict.certificate_url = std::move(verification.pending.certificate_url);
  conclude_verification(call, verification.request, std::move(verdict), now);
}

void Agent::conclude_verification(CallHandle call, const VerificationRequest& request, CallerVerification verdict,
                                  Instant now) {
  verdict.refused = request.policy == StirPolicy::Refuse && verdict.response &&
                    verdict.outcome != VerificationOutcome::Valid && verdict.response->first >= 100 &&
                    verdict.response->first <= 699;
  auto found = calls_.state().calls.find(call);
  std::optional<CallIdentity> identity;
  if (found != calls_.state().calls.end() && found->second.identity) {
    identity = *found->second.identity;
    identity->caller.verification = verdict;
    found->second.identity = std::make_shared<const CallIdentity>(*identity);
  }
  const bool refused = verdict.refused;
  const std::optional<std::pair<uint16_t, std::string>> response = verdict.response;
  push_event(event::CallerVerified{call, request.account, std::move(verdict), request.invite});
  if (!refused) {
    push_event(event::IncomingCall{call, request.account, request.invite, std::move(identity)});
    return;
  }
  const core::StatusCode status(response->first);
  if (found != calls_.state().calls.end() && found->second.invite_transaction) {
    core::ResponseTemplate t{status};
    t.reason_text = response->second;
    (void)endpoint_.respond_invite(*found->second.invite_transaction, t, now);
  }
  end_call(call, CallEndReason::Refused, status, std::nullopt, now);
}

}  // namespace tovrek::ua
