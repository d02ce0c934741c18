#pragma once
// How long a session change waits after a 491 (RFC 3261 section 14.1): the
// Call-ID's owner 2.1 to 4 s, the other end 0 to 2 s, in 10 ms steps, from
// the first eight hexadecimal digits of a random token.
#include <string_view>

#include "tovrek-base/time.hpp"

namespace tovrek::ua {

Duration glare_wait(std::string_view token, bool far_end_dialog);

}  // namespace tovrek::ua
