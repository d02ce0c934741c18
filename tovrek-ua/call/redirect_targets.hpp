#pragma once
// The targets a 3xx names for a placed call to try next.
#include <cstddef>
#include <vector>

#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/uri.hpp"

namespace tovrek::ua {

// The first target and eight redirections at most.
inline constexpr size_t kMaxRedirectTargets = 9;

// The response's Contact URIs, without their header part and any method
// parameter, that are neither in `tried` nor in `pending` (byte for byte),
// by q-value highest first and in Contact order between equals. A wildcard,
// an unreadable field or element, or a URI that does not read adds nothing.
std::vector<core::Uri> redirect_targets(const core::RawMessage& response, const std::vector<core::Uri>& tried,
                                        const std::vector<core::Uri>& pending);

}  // namespace tovrek::ua
