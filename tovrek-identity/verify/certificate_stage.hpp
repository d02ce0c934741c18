#pragma once
// The second stage of checking a caller's identity, run once the host has
// handed back the chain the first stage named: the chain checks, then the
// replay check, which remembers every PASSporT that passed.
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-identity/chain/trust_anchor.hpp"
#include "tovrek-identity/chain/validate_chain.hpp"
#include "tovrek-identity/verify/pending_verification.hpp"
#include "tovrek-identity/verify/replay_cache.hpp"

namespace tovrek::identity {

// The cache is left alone when the chain checks fail.
Result<VerifiedPassport, VerifyError> complete_verification(const PendingVerification& pending, ByteSpan chain,
                                                            const std::vector<TrustAnchor>& anchors, uint64_t now,
                                                            ReplayCache& cache,
                                                            std::optional<RequestKey> request_key = std::nullopt);

}  // namespace tovrek::identity
