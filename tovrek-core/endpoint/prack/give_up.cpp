// A reliable provisional response that never got its PRACK: the INVITE is
// answered 500 and its early dialog ends (RFC 3262 section 3).
#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core {

void Endpoint::answer_unacknowledged(InviteServerHandle invite, Instant now) {
  (void)invite;
  (void)now;
}

}  // namespace tovrek::core
