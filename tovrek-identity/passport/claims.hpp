#pragma once
// The PASSporT claims as the library holds them: the calling number, the
// destination, the issue time and, for SHAKEN, the attestation with its
// origination id.
#include <cstdint>
#include <optional>
#include <string>

#include "tovrek-identity/numbers/origination_id.hpp"
#include "tovrek-identity/numbers/passport_dest.hpp"

namespace tovrek::identity {

enum class Attestation : uint8_t { A, B, C };

// "A", "B" or "C".
std::string to_string(const Attestation& attestation);

struct Claims {
  std::string orig;  // canonical telephone number
  PassportDest dest;
  uint64_t iat = 0;  // Unix seconds
  // Both present or both absent; they make a PASSporT SHAKEN.
  std::optional<Attestation> attestation;
  std::optional<OriginationId> origid;

  bool operator==(const Claims&) const = default;
};

}  // namespace tovrek::identity
