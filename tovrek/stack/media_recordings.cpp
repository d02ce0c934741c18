/*
 * Carries a call's recording between the engine and the agent: an INVITE starts it, a hangup stops
 * it, and agent events in between produce further sends. Starting and stopping return the first
 * error they meet. The event path returns nothing; each send's outcome goes back to the engine
 * instead.
 */
#include "tovrek/stack/media_recordings.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek/engine/call_media.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/stack/agent_call_facts.hpp"

namespace tovrek::stack {

Result<uint32_t, session::MediaError> send_recording_offer(engine::Engine& engine, ua::Agent& agent, uint32_t call,
                                                           engine::RecordConfig config, Instant now) {
  engine::RecordingOffer offer(engine, call, std::move(config));
  if (auto written = offer.write(AgentCallFacts(agent), endpoint_of(agent)); !written)
    return make_unexpected(std::move(written.error()));
  auto dialog = call_commands_of(agent).send_invite(offer.account(), offer.take_request(), now);
  if (!dialog) return make_unexpected(engine::agent_refused(dialog.error()));
  // Filing needs the dialog the agent has just handed out, so it cannot come before the INVITE.
  offer.file(*dialog, now);
  return *dialog;
}

Result<void, session::MediaError> send_recording_stop(engine::Engine& engine, ua::Agent& agent, uint32_t call,
                                                      Instant now) {
  // The engine ends its side first and names the dialog to hang up. If the agent then refuses the
  // hangup, the error is reported but the engine's side has already ended.
  auto dialog = engine::end_recording_to_server(engine, call);
  if (!dialog) return make_unexpected(std::move(dialog.error()));
  if (auto ended = call_commands_of(agent).hangup(*dialog, now); !ended)
    return make_unexpected(engine::agent_refused(ended.error()));
  return {};
}

void send_recording_changes(engine::Engine& engine, ua::Agent& agent, const ua::Event& event, Instant now) {
  const AgentCallFacts facts(agent);
  for (const engine::RecordingSend& send : engine::recording_sends(engine, facts, endpoint_of(agent), event)) {
    Result<void, ua::Error> sent =
        std::visit(
            [&](const auto& what) -> Result<void, ua::Error> {
              using What = std::decay_t<decltype(what)>;
              // Metadata and Reoffer are matched by type and whatever else the variant holds is
              // hung up. A new alternative would therefore compile and end the dialog unless it
              // gets its own branch.
              if constexpr (std::is_same_v<What, engine::RecordingSend::Metadata>)
                return call_commands_of(agent).reinvite_for_recording(send.dialog, what.metadata, now);
              else if constexpr (std::is_same_v<What, engine::RecordingSend::Reoffer>)
                return call_commands_of(agent).reoffer_recording(send.dialog, what.offer, now);
              else
                return call_commands_of(agent).hangup(send.dialog, now);
            },
            send.what);
    // Failures are filed as well as successes; this is the only place where the error of a send is
    // passed on.
    engine::file_recording_send(engine, send, sent);
  }
}

}  // namespace tovrek::stack
