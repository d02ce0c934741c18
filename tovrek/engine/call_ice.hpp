#pragma once
// A call's ICE before its media session exists: this end's credentials and
// candidates for its offers and answers, the agent prepared with the call's
// own TURN client as relay, and where that client goes when it is not used.
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek/session/call_entry.hpp"
#include "tovrek/session/media_error.hpp"
#include "tovrek/session/media_flow.hpp"

namespace tovrek::session {
struct MediaTables;
}  // namespace tovrek::session

namespace tovrek::engine {

struct Engine;

// None with ICE off; the call's own description once it has one, so every
// offer and answer of a call carries the same credentials until a restart.
Result<std::optional<session::IceDescription>, session::MediaError> ice_description_for_call(
    session::MediaTables& tables, bool existing_call, uint32_t call, session::IcePolicy policy,
    const SocketAddress& media_address, const std::optional<SocketAddress>& mapped, bool controlling, Instant now);

// As above; the attempt's TURN client becomes a new agent's relay when its
// relayed address fits the media address, else it is parked in the plan.
Result<std::optional<session::IceDescription>, session::MediaError> ice_prepare(
    session::MediaTables& tables, bool existing_call, uint32_t call, session::IcePolicy policy,
    const SocketAddress& media_address, const std::optional<SocketAddress>& mapped, session::IceAttempt& attempt,
    bool controlling, Instant now);

// Once the user agent took the message: a parked client gives its
// allocation back, an agent's plan is filed for the session to take.
void ice_plan_install(Engine& engine, uint32_t call, session::IceAttempt& attempt, Instant now);
// After a failure, and at the end of every attempt: what the attempt still
// holds goes to the stack's relay returns.
void ice_plan_release(session::MediaTables& tables, session::IceAttempt& attempt);
// Frees a plan a newer one replaced, sending what it still has to send.
void ice_plan_retire(Engine& engine, uint32_t call, session::IcePlan plan, Instant now);

// What a call's ICE or TURN still sends: datagrams, or bytes on a TURN stream.
void queue_call_transmits(Engine& engine, uint32_t call, std::vector<session::CallTransmit> sends);

// Keeps the latest 256.
void push_relay_return(session::MediaTables& tables, session::TurnRelayHandoff handoff);

// This end's credentials and candidates in the first active section, with
// ice-lite or ice-pacing; nothing without a description, nor for an offer
// that named no ICE.
void add_ice_answer_attributes(core::sdp::SessionDescription& description,
                               const std::optional<session::IceDescription>& ice,
                               const core::sdp::SessionDescription* offer);

}  // namespace tovrek::engine

namespace tovrek::engine {

// Answering the far end's re-offer: the call's own description, with new
// credentials when the far end changed both its ufrag and its password
// (a restart is mutual). Candidates stay those the running session has.
Result<std::optional<session::IceDescription>, session::MediaError> ice_description_for_reoffer(
    Engine& engine, uint32_t call, session::IcePolicy policy, const SocketAddress& media_address,
    const std::optional<SocketAddress>& mapped, const core::sdp::SessionDescription* previous_remote,
    const core::sdp::SessionDescription& new_remote, Instant now);

// New credentials; everything else kept, the candidates given or the old ones.
Result<session::IceDescription, session::MediaError> ice_description_restart(
    const session::IceDescription& description, crypto::Entropy& generator,
    std::optional<std::vector<nat::SdpCandidate>> candidates);

// The call's entry takes the description; when its credentials changed, the
// running session's ICE starts over under them.
void ice_description_store(Engine& engine, uint32_t call, std::optional<session::IceDescription> description);

// A forked branch's agent relaying through the TURN client of the call it
// forked from; none when that call has none or it does not fit.
Result<std::optional<session::IcePlan>, session::MediaError> ice_agent_with_shared_relay(Engine& engine, uint32_t call,
                                                                                         Instant now);

}  // namespace tovrek::engine
