// Verifying a received call's caller before the host hears of the call: the
// Identity fields tried in turn, the wait for the certificate the host
// fetches, and the verdict that offers the call or has it refused.
#include "tovrek-ua/stir/verification_usage.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovrek-identity/verify/certificate_stage.hpp"
#include "tovrek-identity/verify/verify_identity.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/caller_verdicts.hpp"
#include "tovrek-ua/stir/date.hpp"
#include "tovrek-ua/stir/records.hpp"

namespace tovrek::ua {

// The constructor, destructor and moves are defined here because the header only declares State,
// and unique_ptr needs the complete type to destroy it. A moved-from usage holds no State, so
// nothing that reads it may be called until another usage is assigned to it.
VerificationUsage::VerificationUsage() : state_(std::make_unique<State>()) {}
VerificationUsage::~VerificationUsage() = default;
VerificationUsage::VerificationUsage(VerificationUsage&&) noexcept = default;
VerificationUsage& VerificationUsage::operator=(VerificationUsage&&) noexcept = default;

// Puts a new, empty table in place of the old one. Waits already held would be lost while their
// deadlines stayed, so this belongs before the first wait.
void VerificationUsage::rekey(const KeyedHash& waits) { state_->waits = decltype(state_->waits)(0, waits); }

const Table<CallHandle, WaitingVerification>& VerificationUsage::table() const { return state_->waits; }
const TimerIndex<CallHandle>& VerificationUsage::timers() const { return state_->deadlines; }
const std::optional<StirTrust>& VerificationUsage::stir_trust() const { return state_->trust; }
const std::optional<identity::ReplayCache>& VerificationUsage::replay_cache() const { return state_->replay_cache; }
bool VerificationUsage::waiting(CallHandle call) const { return state_->waits.contains(call); }
// Raises no event, and does nothing for a call that is not waiting.
void VerificationUsage::forget_call(CallHandle call) { (void)take(call); }
std::optional<Instant> VerificationUsage::next_deadline() const { return state_->deadlines.earliest(); }

// The deadline and the wait share the call as their key and are set together, as take clears them
// together. A second wait for the same call replaces the first.
void VerificationUsage::wait_for_certificate(CallHandle call, WaitingVerification waiting, Instant deadline) {
  state_->deadlines.arm(call, deadline);
  state_->waits.insert_or_assign(call, std::move(waiting));
}

// The host's answer, the deadline and the end of the call all claim a wait through here. Whichever
// comes first gets it and later ones find none, so one wait is not concluded twice.
std::optional<WaitingVerification> VerificationUsage::take(CallHandle call) {
  state_->deadlines.disarm(call);
  auto found = state_->waits.find(call);
  if (found == state_->waits.end()) return std::nullopt;
  // Moved out before the erase, which destroys the stored element.
  WaitingVerification waiting = std::move(found->second);
  state_->waits.erase(found);
  return waiting;
}

// A certificate that did not come in time ends like one the host reported it could not fetch. An
// id whose wait is already gone is passed over.
void VerificationUsage::handle_timeout(UsageContext& ctx, Instant now) {
  for (CallHandle id : state_->deadlines.due(now)) {
    std::optional<WaitingVerification> waiting = take(id);
    if (waiting)
      verify_caller(ctx, id, std::move(*waiting), identity::VerificationFailure::CertificateUnavailable, now);
  }
}

// Ends in one of three ways: the call is offered unchecked, a verdict is concluded at once, or a
// wait is stored and the host asked for a certificate. A call outside every account, or whose
// account has no configuration, is treated as Report.
void VerificationUsage::verify_or_offer(UsageContext& ctx, CallHandle call, std::optional<AccountId> account,
                                        const core::RawMessage& invite, Instant now) {
  const AccountConfig* config = account ? ctx.account(*account) : nullptr;
  const StirPolicy policy = config ? stir_policy(config->stir_verification) : StirPolicy::Report;
  const std::optional<StirTrust>& trust = state_->trust;
  // Without trust anchors nothing can verify, so Report skips the check and just offers the call.
  // Refuse checks even then, and Off never does.
  const bool verify =
      policy == StirPolicy::Refuse || (policy == StirPolicy::Report && trust && !trust->anchors.empty());
  // A call no longer held raises no event at all.
  if (!ctx.calls().contains(call)) return;
  std::optional<CallIdentity> identity = ctx.calls().call_identity(call);
  if (!verify) {
    ctx.push_event(event::IncomingCall{call, account, invite, std::move(identity), ctx.calls().remote_description(call)});
    return;
  }

  // These are views into identity, which has to stay unmoved until claimed_parties has read them.
  std::vector<std::string_view> asserted;
  if (identity)
    for (const Party& party : identity->caller.asserted) asserted.push_back(as_text(ByteSpan(party.uri)));
  // Holds its own copy of the INVITE, because a wait outlives the caller's reference.
  VerificationRequest request{invite, account, claimed_parties(invite, asserted), policy};

  identity::VerifySettings settings;
  settings.schemes = {"https"};
  if (trust) {
    settings.freshness_seconds = trust->freshness_seconds;
    settings.accept_service_provider_codes = trust->accept_service_provider_codes;
  }
  std::optional<uint64_t> date;
  if (auto field = invite.header(core::KnownName::Date)) date = read_fixdate(*field);
  identity::Claims expected;
  expected.orig = request.claimed.calling.value_or(std::string());
  expected.dest = request.claimed.called;
  const std::optional<WallClock>& wall_clock = ctx.wall_clock();
  // The time to judge against is the INVITE's Date, else the wall clock, else 0. A Date that does
  // not read counts as absent.
  expected.iat = date ? *date : wall_clock ? wall_clock->unix_at(now) : 0;

  // Holds the first error other than UnsupportedPpt. Fields failing with UnsupportedPpt, Stale and
  // Malformed, in that order, are reported as Stale.
  std::optional<identity::VerifyError> kept;
  bool unsupported_only = false;
  core::FieldValues fields = invite.field_values(core::KnownName::Identity);
  // The first field to pass this stage ends the search. Later fields are not tried, even if its
  // certificate then fails.
  while (auto value = fields.next()) {
    auto pending = identity::verify_identity(settings, core::trim_blank(*value), expected);
    if (pending) {
      pending->date = date;
      const Duration wait = trust ? trust->certificate_wait : Duration::from_secs(4);
      // Copied before pending is moved into the wait, as the event needs it too.
      std::string url = pending->certificate_url;
      // request is moved from here on, so this branch has to return before the verdict code below
      // uses it.
      wait_for_certificate(call, WaitingVerification{std::move(*pending), std::move(request)}, now + wait);
      ctx.push_event(event::CertificateWanted{call, std::move(url)});
      return;
    }
    if (pending.error().kind == identity::VerifyErrorKind::UnsupportedPpt)
      unsupported_only = true;
    else if (!kept)
      kept = pending.error();
  }
  // UnsupportedPpt is reported when every field failed that way, and NoIdentity when there was no
  // field.
  identity::VerifyError error = kept                ? *kept
                                : unsupported_only ? identity::VerifyError::of(identity::VerifyErrorKind::UnsupportedPpt)
                                                   : identity::VerifyError::of(identity::VerifyErrorKind::NoIdentity);
  CallerVerification verdict = CallerVerification::from_result(make_unexpected(error), request.claimed);
  conclude(ctx, call, request, std::move(verdict), now);
}

// Concludes a wait that got no certificate, whether the host said so or time ran out. The detail
// of CertificateUnavailable is worded as a failed fetch in both cases.
void VerificationUsage::verify_caller(UsageContext& ctx, CallHandle call, WaitingVerification verification,
                                      identity::VerificationFailure failure, Instant now) {
  std::string detail = failure == identity::VerificationFailure::CertificateUnavailable
                           ? identity::to_string(identity::VerifyError::bad_info(identity::InfoReason::FetchFailed))
                           : identity::to_string(failure);
  CallerVerification verdict = CallerVerification::from_failure(failure, std::move(detail));
  // The host still learns which certificate could not be had.
  verdict.certificate_url = std::move(verification.pending.certificate_url);
  conclude(ctx, call, verification.request, std::move(verdict), now);
}

void VerificationUsage::conclude(UsageContext& ctx, CallHandle call, const VerificationRequest& request,
                                 CallerVerification verdict, Instant now) {
  // Under Refuse, a 438 verdict is refused; under Report, the same verdict is only told to the
  // host and the call offered. The flag is set before the verdict is noted on the call, so the
  // record carries it.
  verdict.refused = request.policy == StirPolicy::Refuse && verdict.response &&
                    verdict.outcome != VerificationOutcome::Valid && verdict.response->first >= 100 &&
                    verdict.response->first <= 699;
  std::optional<CallIdentity> identity = ctx.caller_verdicts().note_caller_verification(call, verdict);
  // Both are copied out because the verdict is moved into the event next. CallerVerified is pushed
  // first, so the host has the verdict before the call it concerns.
  const bool refused = verdict.refused;
  const std::optional<std::pair<uint16_t, std::string>> response = verdict.response;
  ctx.push_event(event::CallerVerified{call, request.account, std::move(verdict), request.invite});
  if (!refused) {
    ctx.push_event(event::IncomingCall{call, request.account, request.invite, std::move(identity),
                                       ctx.calls().remote_description(call)});
    return;
  }
  // response is set here, since refused requires it, and its code lies within 100 to 699. A
  // refused call is never raised as IncomingCall.
  ctx.caller_verdicts().refuse_unverified_call(ctx, call, core::StatusCode(response->first), response->second, now);
}

// A method that no longer fits what Usage asks stops the build here.
static_assert(Usage<VerificationUsage>);

}  // namespace tovrek::ua
