/*
 * Joins the chain check to the replay cache: an error from validate_chain is returned as it
 * stands, and otherwise the pending claims and raw signature become the entry the cache is asked
 * to admit.
 */
#include "tovrek-identity/verify/certificate_stage.hpp"

namespace tovrek::identity {

Result<VerifiedPassport, VerifyError> complete_verification(const PendingVerification& pending, ByteSpan chain,
                                                            const std::vector<TrustAnchor>& anchors, uint64_t now,
                                                            ReplayCache& cache,
                                                            std::optional<RequestKey> request_key) {
  auto verified = validate_chain(pending, chain, anchors, now);
  if (!verified) return verified;
  ReplayEntry entry;
  entry.orig = pending.claims.orig;
  entry.dest_tn = pending.claims.dest.tn;
  entry.dest_uri = pending.claims.dest.uri;
  entry.signature = pending.signature.raw();
  entry.iat = pending.claims.iat;
  entry.request_key = std::move(request_key);
  // A refusal here replaces the result already in hand, so the caller gets the passport only when
  // both steps succeed.
  if (auto admitted = cache.admit(std::move(entry), pending.settings.freshness_seconds, now); !admitted)
    return make_unexpected(admitted.error());
  return verified;
}

}  // namespace tovrek::identity
