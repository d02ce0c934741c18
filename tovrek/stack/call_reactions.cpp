/*
 * Carries out on the agent what the engine asks of a call's signalling, and tells the engine how
 * each request went. The two event functions hand the engine an empty list to fill along with the
 * agent's endpoint, then pass the list to send_call_reactions, which turns each entry into one
 * agent command. A refusal is not returned to the caller; it travels as text in the outcome filed
 * with the engine. One `now` serves the engine, the command and the filing.
 */
#include "tovrek/stack/call_reactions.hpp"

#include <string_view>
#include <utility>

#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/publish/publication_commands.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/stack/agent_call_facts.hpp"

namespace tovrek::stack {
namespace {

using engine::CallReaction;
using engine::ReactionOutcome;

// A default outcome stands for success; a refusal carries the error's text.
template <class T>
ReactionOutcome outcome_of(const Result<T, ua::Error>& sent) {
  if (!sent) return ReactionOutcome{ua::to_string(sent.error())};
  return {};
}

ReactionOutcome send(ua::Agent& agent, CallReaction& reaction, Instant now) {
  if (auto* r = std::get_if<CallReaction::Rekey>(&reaction.value))
    return outcome_of(call_commands_of(agent).renegotiate_media(r->call, r->offer, now));
  if (auto* r = std::get_if<CallReaction::HangUp>(&reaction.value))
    return outcome_of(call_commands_of(agent).hangup_for(r->call, r->reasons, now));
  if (auto* r = std::get_if<CallReaction::RefuseOffer>(&reaction.value)) {
    const std::optional<std::string_view> why = r->warning ? std::optional<std::string_view>(*r->warning) : std::nullopt;
    return outcome_of(call_commands_of(agent).reject_session_change(r->call, core::StatusCode(488), now, why));
  }
  if (auto* r = std::get_if<CallReaction::AnswerOffer>(&reaction.value))
    return outcome_of(call_commands_of(agent).accept_session_change(r->call, r->answer, now));
  // The last kind is taken without a test: std::get throws on any other, so a new kind needs its
  // own branch above.
  auto& report = std::get<CallReaction::PublishQualityReport>(reaction.value);
  auto published = publication_commands_of(agent).publish_quality_report(report.call, report.report, now);
  ReactionOutcome outcome = outcome_of(published);
  if (published) outcome.due = *published;
  return outcome;
}

}  // namespace

void send_call_reactions(engine::Engine& engine, ua::Agent& agent, std::vector<CallReaction>& reactions,
                         Instant now) {
  for (CallReaction& reaction : reactions) {
    ReactionOutcome outcome = send(agent, reaction, now);
    // The reaction is moved away here, so send must be done with it first.
    engine.file_reaction(std::move(reaction), outcome, now);
  }
  reactions.clear();
}

void handle_call_event(engine::Engine& engine, const ua::Event& event, ua::Agent& agent, Instant now) {
  std::vector<CallReaction> reactions;
  engine.handle_call_event(event, endpoint_of(agent), reactions, now);
  send_call_reactions(engine, agent, reactions, now);
}

bool take_agent_event(engine::Engine& engine, const ua::Event& event, ua::Agent& agent, Instant now) {
  std::vector<CallReaction> reactions;
  const bool for_host = engine::take_agent_event(engine, event, endpoint_of(agent), reactions, now);
  send_call_reactions(engine, agent, reactions, now);
  return for_host;
}

}  // namespace tovrek::stack
