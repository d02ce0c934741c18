/*
 * Sends three kinds of re-offer on a running call: an ICE restart, a codec change and a move of
 * the media address. Each public function only asks the engine for the matching offer;
 * send_written_reoffer then does the sending and filing they share.
 */
#include "tovrek/stack/media_reoffers.hpp"

#include <utility>

#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/engine/reoffers.hpp"
#include "tovrek/stack/agent_call_facts.hpp"

namespace tovrek::stack {
namespace {

// Takes the engine's result unopened, so a failure to write the offer is returned unchanged before
// the agent is involved.
Result<void, session::MediaError> send_written_reoffer(engine::Engine& engine, ua::Agent& agent,
                                                       Result<engine::Reoffer, session::MediaError> written,
                                                       Instant now) {
  if (!written) return make_unexpected(std::move(written.error()));
  auto sent = call_commands_of(agent).renegotiate_media(written->call, written->offer, now);
  if (!sent) return make_unexpected(session::MediaError::signalling(ua::to_string(sent.error())));
  // The offer is moved away here, so this must stay after the send, which still reads its call and
  // description.
  engine::file_reoffer(engine, std::move(*written));
  return {};
}

}  // namespace

Result<void, session::MediaError> send_ice_restart(engine::Engine& engine, ua::Agent& agent, uint32_t call,
                                                   Instant now) {
  return send_written_reoffer(engine, agent, engine::restart_ice_offer(engine, call), now);
}

// The names are not checked here; an error from the engine over them comes back before anything is
// sent.
Result<void, session::MediaError> send_codec_change(engine::Engine& engine, ua::Agent& agent, uint32_t call,
                                                    std::string_view codec_names, Instant now) {
  return send_written_reoffer(engine, agent, engine::change_codecs_offer(engine, call, codec_names), now);
}

Result<void, session::MediaError> send_media_readdress(engine::Engine& engine, ua::Agent& agent, uint32_t call,
                                                       const SocketAddress& media_address,
                                                       const std::optional<SocketAddress>& mapped_address,
                                                       Instant now) {
  return send_written_reoffer(engine, agent, engine::media_readdress_offer(engine, call, media_address, mapped_address),
                              now);
}

}  // namespace tovrek::stack
