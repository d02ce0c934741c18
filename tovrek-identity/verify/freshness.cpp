#include "tovrek-identity/verify/freshness.hpp"

namespace tovrek::identity {
namespace {

uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

Result<void, VerifyError> check_freshness(uint64_t iat, std::optional<uint64_t> date, uint64_t now,
                                          uint64_t freshness_seconds) {
  if (distance(now, iat) > freshness_seconds)
    return make_unexpected(VerifyError::stale({StalenessKind::IatStale, iat, 0, now}));
  if (date) {
    if (distance(now, *date) > freshness_seconds)
      return make_unexpected(VerifyError::stale({StalenessKind::DateStale, 0, *date, now}));
    if (distance(iat, *date) > freshness_seconds)
      return make_unexpected(VerifyError::stale({StalenessKind::IatFarFromDate, iat, *date, 0}));
  }
  return {};
}

}  // namespace tovrek::identity
