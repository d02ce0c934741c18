#pragma once
// What caller verification and signing rely on: the trust anchors and the
// wall-clock reading handed in with them.
#include <cstdint>
#include <vector>

#include "tovrek-identity/chain/trust_anchor.hpp"

namespace tovrek::ua {

struct StirTrust {
  std::vector<identity::TrustAnchor> anchors;
  uint64_t unix_seconds = 0;  // the wall clock when the anchors were handed in
};

}  // namespace tovrek::ua
