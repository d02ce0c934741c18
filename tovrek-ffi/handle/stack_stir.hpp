#pragma once
// The verification settings of a TovrekStirConfig, checked and built.
#include <cstddef>

#include "tovrek-base/result.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/runtime/status.hpp"
#include "tovrek-ua/stir/trust.hpp"

namespace tovrek::ffi {

// The most anchor bytes one call hands in.
inline constexpr size_t kMaxAnchorBytes = 4194304;

// The anchors read (a refusal names "anchors"), then the toggle, then the
// defaults filled in; the wall clock is the caller's.
Result<ua::StirTrust, ApiError> read_stir_trust(const TovrekStirConfig& config);

}  // namespace tovrek::ffi
