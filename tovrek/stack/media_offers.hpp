#pragma once
// A new call with media the engine runs: the engine writes the offer, the
// agent sends the INVITE that carries it, and only a call the agent made has
// its media entry filed; a refused INVITE leaves nothing behind. The Stack's
// calls on media and the tests that drive an engine and an agent of their
// own take the same steps here.
#include <optional>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ua/call/request.hpp"
#include "tovrek-ua/event.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/transfer/referral.hpp"
#include "tovrek/engine/call_media.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::engine {
struct Engine;
}  // namespace tovrek::engine

namespace tovrek::ua {
class Agent;
}  // namespace tovrek::ua

namespace tovrek::stack {

// A call placed from `account` with its offer on `media`. Settings none: the
// defaults with the account's codecs.
Result<ua::CallHandle, session::MediaError> send_media_offer(engine::Engine& engine, ua::Agent& agent,
                                                             ua::AccountId account, ua::CallRequest request,
                                                             const SocketAddress& media,
                                                             std::optional<session::CallMediaSettings> settings,
                                                             Instant now);
// The call a REFER received on `referring` (a call or a referral) asks for.
// Settings none: the defaults with the referring call's account's codecs.
Result<ua::CallHandle, session::MediaError> send_referred_media_offer(
    engine::Engine& engine, ua::Agent& agent, ua::CallHandle referring, const ua::ReferralCallOptions& options,
    const SocketAddress& media, std::optional<session::CallMediaSettings> settings, Instant now);

}  // namespace tovrek::stack
