/*
 * Computes the numbers and labels that rank and group ICE candidates: priorities, local
 * preferences and foundations. Host bases are spaced by preference_step, and lower_preference
 * keeps each subtraction from wrapping. Foundation numbering depends on the table or counter that
 * the caller keeps between calls.
 */
#include "tovrek-nat/ice/full/candidate.hpp"

#include <algorithm>
#include <limits>

namespace tovrek::nat {

uint8_t type_preference(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return 126;
    case CandidateType::PeerReflexive: return 110;
    case CandidateType::ServerReflexive: return 100;
    case CandidateType::Relayed: return 0;
  }
  return 0;
}

uint32_t candidate_priority(CandidateType type, uint16_t local_preference, uint16_t component) {
  // A component above 256 would borrow from the local preference, as the
  // formula does in 32 bits.
  return (uint32_t{type_preference(type)} << 24) + (uint32_t{local_preference} << 8) + 256u - uint32_t{component};
}

uint16_t lower_preference(uint16_t preference, uint64_t subtrahend) {
  if (subtrahend > 65535 || subtrahend > preference) return 0;
  return static_cast<uint16_t>(preference - subtrahend);
}

uint64_t preference_step(size_t stun_servers, size_t turn_servers) {
  uint64_t step = uint64_t{stun_servers} + 2 * uint64_t{turn_servers} + 1;
  return std::min<uint64_t>(step, 65535);
}

uint16_t host_local_preference(size_t k, size_t stun_servers, size_t turn_servers) {
  uint64_t step = preference_step(stun_servers, turn_servers);
  // Checked before the product, which then stays below 2^32. With one STUN and one TURN server the
  // step is 4, so k = 1 gives 65531.
  if (k > 65535) return 0;
  return lower_preference(65535, uint64_t{k} * step);
}

std::string lookup_foundation(std::vector<FoundationKey>& table, const FoundationKey& key) {
  auto it = std::find(table.begin(), table.end(), key);
  size_t position = static_cast<size_t>(it - table.begin());
  if (it == table.end()) table.push_back(key);
  return std::to_string(position + 1);
}

std::string next_prflx_foundation(uint32_t& counter) {
  if (counter < std::numeric_limits<uint32_t>::max()) ++counter;
  return "~" + std::to_string(counter);
}

}  // namespace tovrek::nat
