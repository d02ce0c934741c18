#pragma once
// Shortening an offer that is too large for a datagram: a section that
// offers several SDES keys keeps only the AES_CM_128_HMAC_SHA1_80 one,
// which every SDES peer must accept.
#include <optional>
#include <string>
#include <string_view>

namespace tovrek::ua {

// The description with the surplus "a=crypto:" lines dropped; none when
// no section had one to drop. Every other line keeps its bytes and place.
std::optional<std::string> keep_preferred_crypto(std::string_view sdp);

}  // namespace tovrek::ua
