#pragma once
// Whether the far end can reach this end at the contact it advertises.
#include "tovrek-base/result.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/error.hpp"

namespace tovrek::ua {

// 127/8 and ::1, also as an IPv4-mapped address.
bool reaches_only_this_host(const IpAddress& address);
// 0.0.0.0 and ::, also as an IPv4-mapped address.
bool names_no_host(const IpAddress& address);

// A contact on an unspecified address, or on a loopback address while the
// destination is not loopback, fails with UnreachableAddress. A contact
// named by a host name passes.
Result<void, Error> check_contact_reachable(const core::Uri& contact, const SocketAddress& destination);

// The first loopback connection address (session level, then each line)
// while the destination is not loopback fails with UnreachableAddress.
// Host names and unspecified addresses pass: the latter is the old hold.
Result<void, Error> check_sdp_addresses(const core::sdp::SessionDescription& sdp, const SocketAddress& destination);

}  // namespace tovrek::ua
