#pragma once
// What an incoming INVITE claims about its calling and called parties, as
// the verifier and the verdict compare them with a PASSporT.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-identity/numbers/canonical_tn.hpp"
#include "tovrek-identity/numbers/passport_dest.hpp"

namespace tovrek::ua {

struct ClaimedParties {
  std::optional<std::string> calling;  // canonical number
  identity::PassportDest called;       // To, then the Request-URI
};

// The canonical number a tel URI, or the user part of a sip or sips URI,
// names (cut at its first ';'); none for other schemes and non-numbers.
std::optional<identity::CanonicalTn> tn_of_uri(std::string_view uri);

// `asserted`: the URIs of the caller's asserted identities, in order; the
// first that names a number is the calling number, else From's.
ClaimedParties claimed_parties(const core::RawMessage& invite, const std::vector<std::string_view>& asserted);

}  // namespace tovrek::ua
