#pragma once
// How far apart a PASSporT's iat, the request's Date and the wall clock may
// be. A distance equal to the allowed seconds passes.
#include <cstdint>
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek-identity/verify_error.hpp"

namespace tovrek::identity {

// Stale with IatStale (iat against now), then, when date is present,
// DateStale (date against now) or IatFarFromDate (iat against date).
Result<void, VerifyError> check_freshness(uint64_t iat, std::optional<uint64_t> date, uint64_t now,
                                          uint64_t freshness_seconds);

}  // namespace tovrek::identity
