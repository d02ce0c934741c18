// The host's caller-verification commands, run on the verification usage.
#include "tovrek-ua/stir/verification_commands.hpp"

#include <string>
#include <utility>
#include <vector>

#include "tovrek-identity/verify/certificate_stage.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/stir/records.hpp"
#include "tovrek-ua/stir/verification_usage.hpp"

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

void VerificationCommands::set_stir_trust(StirTrust trust) {
  VerificationUsage::State& s = *usage().state_;
  // A cache made before any settings came is replaced by one of their bound.
  if (!s.trust || !s.replay_cache || s.replay_cache->bound() != trust.replay_bound)
    s.replay_cache.emplace(trust.replay_bound);
  s.trust = std::move(trust);
}

Result<void, Error> VerificationCommands::set_stir_certificate(CallHandle call, std::optional<ByteSpan> chain,
                                                               Instant now) {
  UsageContext ctx = context();
  VerificationUsage& u = usage();
  std::optional<WaitingVerification> waiting = u.take(call);
  if (!waiting) return make_unexpected(Error(error::NoSuchCall{}));
  if (!chain) {
    u.verify_caller(ctx, call, std::move(*waiting), identity::VerificationFailure::CertificateUnavailable, now);
  } else {
    const std::optional<WallClock>& wall_clock = ctx.wall_clock();
    const uint64_t unix_now = wall_clock ? wall_clock->unix_at(now) : 0;
    std::optional<identity::RequestKey> key;
    // The number tells accounts apart: one PASSporT may reach two of them.
    if (waiting->request.account)
      key = identity::RequestKey{replay_key_text(waiting->request.invite),
                                 *waiting->request.account};
    static const std::vector<identity::TrustAnchor> kNoAnchors;
    VerificationUsage::State& s = *u.state_;
    if (!s.replay_cache) s.replay_cache.emplace();
    auto result = identity::complete_verification(waiting->pending, *chain, s.trust ? s.trust->anchors : kNoAnchors,
                                                  unix_now, *s.replay_cache, std::move(key));
    CallerVerification verdict = CallerVerification::from_result(result, waiting->request.claimed);
    u.conclude(ctx, call, waiting->request, std::move(verdict), now);
  }
  after_command(now);
  return {};
}

}  // namespace tovrek::ua
