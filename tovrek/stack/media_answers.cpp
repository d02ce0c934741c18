/*
 * Answers a received call with media in one fixed sequence: settle the settings, let a CallAnswer
 * write itself from the call's entry, hand its description to the agent, then file it. The two
 * public functions differ in the last steps. A ring needs a description and files each time it is
 * sent, while a final answer may go without one and is filed only when it is new. A failure while
 * writing goes through refuse, which may also reject the call; a failure in the agent is only
 * reported.
 */
#include "tovrek/stack/media_answers.hpp"

#include <string_view>
#include <utility>

#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/stack/agent_call_facts.hpp"

namespace tovrek::stack {
namespace {

using engine::CallAnswer;

// Nothing answered; an offer that cannot be served is refused first.
session::MediaError refuse(ua::Agent& agent, ua::CallHandle call, CallAnswer::Refusal refusal, Instant now) {
  // Without the reject flag nothing goes to the caller and the call stays as it is; the error is
  // returned either way.
  if (refusal.reject) {
    // The reject's own result is dropped, so what comes back is why the answer failed, not how the
    // refusal went.
    const std::optional<std::string_view> why =
        refusal.warning ? std::optional<std::string_view>(*refusal.warning) : std::nullopt;
    (void)call_commands_of(agent).reject(call, core::StatusCode(488), now, why);
  }
  return std::move(refusal.why);
}

std::optional<session::CallMediaSettings> chosen_settings(const engine::Engine& engine, ua::CallHandle call,
                                                          std::optional<session::CallMediaSettings> settings) {
  // Given settings are taken whole, not merged with the defaults, so only the engine's lookup can
  // come back empty.
  return settings ? std::move(settings) : engine::answer_call_settings(engine, call);
}

}  // namespace

Result<void, session::MediaError> send_media_answer(engine::Engine& engine, ua::Agent& agent, ua::CallHandle call,
                                                    const SocketAddress& media,
                                                    std::optional<session::CallMediaSettings> settings, Instant now) {
  auto chosen = chosen_settings(engine, call, std::move(settings));
  if (!chosen) return make_unexpected(session::MediaError::of(session::MediaError::Kind::NoSuchCall));
  CallAnswer answer(engine, call, media, std::move(*chosen));
  // With the caller's own settings an unknown call has not been noticed yet; it first meets the
  // engine here.
  auto written = answer.write_final(AgentCallFacts(agent), now);
  if (!written) return make_unexpected(refuse(agent, call, std::move(written.error()), now));
  const core::sdp::SessionDescription* description = answer.description();
  auto sent = description ? call_commands_of(agent).answer(call, *description, now)
                          : call_commands_of(agent).answer(call, std::nullopt, now);
  if (!sent) return make_unexpected(engine::agent_refused(sent.error()));
  // A final answer of another kind is still sent, but the entry is left untouched.
  if (*written == CallAnswer::Final::New) answer.file(now);
  return {};
}

Result<void, session::MediaError> send_media_ring(engine::Engine& engine, ua::Agent& agent, ua::CallHandle call,
                                                  const SocketAddress& media,
                                                  std::optional<session::CallMediaSettings> settings, Instant now) {
  auto chosen = chosen_settings(engine, call, std::move(settings));
  if (!chosen) return make_unexpected(session::MediaError::of(session::MediaError::Kind::NoSuchCall));
  CallAnswer answer(engine, call, media, std::move(*chosen));
  if (auto written = answer.write_early(AgentCallFacts(agent), now); !written)
    return make_unexpected(refuse(agent, call, std::move(written.error()), now));
  if (auto sent = call_commands_of(agent).ring(call, *answer.description(), now); !sent)
    return make_unexpected(engine::agent_refused(sent.error()));
  answer.file(now);
  return {};
}

}  // namespace tovrek::stack
