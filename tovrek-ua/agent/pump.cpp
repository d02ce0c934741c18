// The event pump: every endpoint event passes the stages in a fixed order
// until one consumes it; what none takes reaches the host. A handler may
// pump again: that pump runs to completion, so no stage keeps a position in
// a table across a handler call.
#include <tuple>
#include <utility>
#include <variant>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/agent_parts.hpp"
#include "tovrek-ua/call/call_dtmf.hpp"
#include "tovrek-ua/call/call_reoffers.hpp"
#include "tovrek-ua/call/call_session_changes.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/flow/flow_usage.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"
#include "tovrek-ua/locate/locate_usage.hpp"
#include "tovrek-ua/message/message_usage.hpp"
#include "tovrek-ua/probe/probe_usage.hpp"
#include "tovrek-ua/publish/publication_usage.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"
#include "tovrek-ua/transfer/transfer_usage.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;

// Drains the endpoint's event queue, offers each event to the stages and then runs the sweeps.
// drive polls, route walks the stage table, and an event that comes out the far end is turned by
// final_event into a host event, wrapped whole as Unclaimed when it has no host form of its own.
// usage_stage adapts a usage's member function to the agent's stage signature, so agent and usage
// stages can share one table. Stages and sweeps each get a fresh context, and both orders are
// fixed in the code.
Event final_event(core::EndpointEvent e) {
  if (const auto* r = e.get<ee::ResolveNeeded>()) return event::ResolveNeeded{r->dialog, r->host, r->port, r->protocol};
  if (const auto* f = e.get<ee::FlowFailed>()) return event::FlowFailed{f->transport};
  if (const auto* o = e.get<ee::Overloaded>()) return event::Overloaded{o->refused};
  if (const auto* t = e.get<ee::TransportWanted>())
    return event::TransportWanted{t->protocol, t->destination, t->request_bytes, t->limit_bytes};
  return event::Unclaimed{std::move(e)};
}

}  // namespace

void Agent::drive(Instant now) {
  while (auto e = endpoint_.poll_event()) {
    // The sizes are copied before the event is moved into route, which may consume it.
    if (const auto* t = e->get<ee::TransportWanted>()) last_transport_wanted_ = {t->request_bytes, t->limit_bytes};
    // The endpoint dropped a connection whose pong did not come.
    if (e->get<ee::FlowFailed>()) keepalives_.transports_changed();
    if (Passed left = route(std::move(*e), now)) push_event(final_event(std::move(*left)));
  }
  // The sweeps run once the queue is empty, and also when there was no event at all, so time-based
  // work moves on with each drive.
  run_sweeps(now);
}

// The usage a stage member belongs to, as the agent holds it; for a class a
// usage is split into (it names its Host), its view over that usage.
template <class Usage>
decltype(auto) Agent::held_usage() {
  // A split-off class is built by value around its Host, which is found by the same function; a
  // usage itself comes back by reference, hence decltype(auto).
  if constexpr (requires { typename Usage::Host; }) {
    return Usage(held_usage<typename Usage::Host>());
  } else {
    // Picked by type from a tuple of references, so a usage whose stages join the table must also
    // be listed here, or this does not compile.
    return std::get<Usage&>(
        std::tie(probes_, registrations_, calls_, transfers_, subscriptions_, messages_, publications_));
  }
}

// Left undefined on purpose of the match below: a stage whose signature differs has no type and is
// refused at compile time.
template <class Usage>
struct StageOf;
template <class Usage>
struct StageOf<Passed (Usage::*)(UsageContext&, core::EndpointEvent, Instant)> {
  using type = Usage;
};

template <auto Stage>
Agent::Passed Agent::usage_stage(core::EndpointEvent event, Instant now) {
  using Usage = typename StageOf<decltype(Stage)>::type;
  UsageContext ctx = context();
  // A view made by held_usage is a temporary that lasts until this call is done, so a stage must
  // not keep a pointer to it.
  return (held_usage<Usage>().*Stage)(ctx, std::move(event), now);
}

Agent::Passed Agent::route(core::EndpointEvent event, Instant now) {
  using Stage = Passed (Agent::*)(core::EndpointEvent, Instant);
  // Order decides who wins: an event consumed by one stage is never seen by those after it.
  // Admission and screening therefore come before the usages, fail_over can take a failure before
  // the usage that sent the request hears of it, and the default answer comes last, for what
  // nobody claimed. The cast on on_call_request selects the member with the stage signature.
  static constexpr Stage kStages[] = {
      &Agent::admit_stage,
      &Agent::screen_stage,
      &Agent::options_stage,
      &Agent::fail_over,
      &Agent::usage_stage<&ProbeUsage::on_event>,
      &Agent::usage_stage<&RegistrationUsage::on_event>,
      &Agent::usage_stage<&CallUsage::on_invite_response>,
      &Agent::usage_stage<&CallUsage::prack_stage>,
      &Agent::usage_stage<&TransferUsage::on_event>,
      &Agent::usage_stage<&CallDtmf::dtmf_info_stage>,
      &Agent::usage_stage<&SubscriptionUsage::on_event>,
      &Agent::usage_stage<&MessageUsage::on_event>,
      &Agent::usage_stage<&PublicationUsage::on_event>,
      &Agent::usage_stage<&CallUsage::session_change_stage>,
      &Agent::usage_stage<static_cast<Passed (CallSessionChanges::*)(UsageContext&, core::EndpointEvent, Instant)>(
          &CallSessionChanges::on_call_request)>,
      &Agent::default_answer_stage,
  };
  Passed left = std::move(event);
  for (Stage stage : kStages) {
    // Dereferencing left is sound on each round, because the loop ends as soon as a stage returns
    // empty.
    left = (this->*stage)(std::move(*left), now);
    if (!left) break;
  }
  // Empty here means consumed; otherwise it holds the event the last stage passed on, and drive
  // reports it to the host.
  return left;
}

// Gives each usage its turn after the events are handled, in a fixed order. Each context lives in
// its own block, so it is gone before the next sweep starts.
void Agent::run_sweeps(Instant now) {
  {
    UsageContext ctx = context();
    registrations_.sweep(ctx, now);
  }
  { UsageContext ctx = context(); calls_.sweep_held_invites(ctx, now); }
  {
    UsageContext ctx = context();
    calls_.sweep_held_in_dialog_requests(ctx, now);
  }
  {
    UsageContext ctx = context();
    calls_.reoffers().sweep_held_session_changes(ctx, now);
  }
  {
    UsageContext ctx = context();
    subscriptions_.sweep(ctx, now);
  }
  {
    UsageContext ctx = context();
    messages_.sweep(ctx, now);
  }
  {
    UsageContext ctx = context();
    probes_.sweep(ctx, now);
  }
  {
    UsageContext ctx = context();
    publications_.sweep(ctx, now);
  }
  // This sweep is the agent's own member, so it takes no context, as does sweep_stream_wait at the
  // end.
  sweep_announced_calls(now);
  {
    UsageContext ctx = context();
    calls_.session_changes().sweep_held_answers(ctx, now);
  }
  {
    UsageContext ctx = context();
    locations_.sweep(ctx, now);
  }
  {
    UsageContext ctx = context();
    connection_flows_.sweep(ctx, now);
  }
  {
    UsageContext ctx = context();
    // Registrations are swept a second time, for re-registrations, after the connection flows have
    // had their turn.
    registrations_.sweep_reregistrations(ctx, now);
  }
  {
    UsageContext ctx = context();
    keepalives_.sweep(ctx, now);
  }
  sweep_stream_wait(now);
}

// Answers with a bare status; the result of respond is discarded, so the caller learns nothing of
// a failure.
void Agent::respond_status(core::NonInviteServerHandle transaction, core::StatusCode status, Instant now) {
  (void)endpoint_.respond(transaction, core::ResponseTemplate(status), now);
}

}  // namespace tovrek::ua
