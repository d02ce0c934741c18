#pragma once
// This end's own re-offers on a call with media the engine runs: the engine
// writes the offer from the call's entry, the agent sends it, and only an
// offer the agent took has its change filed; a refused one leaves the entry
// as it was. The Stack's re-offer commands and the tests that drive an
// engine and an agent of their own take the same steps here.
#include <cstdint>
#include <optional>
#include <string_view>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ua/event.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::engine {
struct Engine;
}  // namespace tovrek::engine

namespace tovrek::ua {
class Agent;
}  // namespace tovrek::ua

namespace tovrek::stack {

// The agent's refusal comes back as Signalling.
Result<void, session::MediaError> send_ice_restart(engine::Engine& engine, ua::Agent& agent, uint32_t call,
                                                   Instant now);
// `codec_names` comma-separated, as a call's codec list is configured.
Result<void, session::MediaError> send_codec_change(engine::Engine& engine, ua::Agent& agent, uint32_t call,
                                                    std::string_view codec_names, Instant now);
Result<void, session::MediaError> send_media_readdress(engine::Engine& engine, ua::Agent& agent, uint32_t call,
                                                       const SocketAddress& media_address,
                                                       const std::optional<SocketAddress>& mapped_address, Instant now);

}  // namespace tovrek::stack
