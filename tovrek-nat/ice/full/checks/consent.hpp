#pragma once
// Consent loss on a path (a component's selected pair, or a previous path
// kept across a restart), shared by the timer step and the consent responses.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tovrek::nat {

class IceAgent;

// Marks the path consent-lost, drops its outstanding consent checks and
// queues ConsentLost.
void lose_consent(IceAgent& agent, size_t stream, uint16_t component, std::optional<size_t> previous);

}  // namespace tovrek::nat
