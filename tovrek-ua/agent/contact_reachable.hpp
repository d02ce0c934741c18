#pragma once
// Whether the far end can reach this end at the contact it advertises.
#include "tovrek-base/result.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/agent/error.hpp"

namespace tovrek::ua {

// A contact on an unspecified address, or on a loopback address while the
// destination is not loopback, fails with UnreachableAddress. A contact
// named by a host name passes.
Result<void, Error> check_contact_reachable(const core::Uri& contact, const SocketAddress& destination);

}  // namespace tovrek::ua
