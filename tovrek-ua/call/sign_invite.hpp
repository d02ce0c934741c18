#pragma once
// The PASSporT a signing account puts on the calls it places.
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/call/request.hpp"

namespace tovrek::ua {

struct WallClock;

// The Identity (and Date) a signing account's INVITE carries; none for an
// account that does not sign.
Result<std::optional<IdentityHeader>, Error> signed_identity(const std::optional<WallClock>& clock,
                                                             const AccountConfig& account, const core::Uri& target,
                                                             bool application_date, Instant now);

}  // namespace tovrek::ua
