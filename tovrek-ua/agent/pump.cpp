// The event pump: every endpoint event passes the stages in a fixed order
// until one consumes it; what none takes reaches the host. A handler may
// pump again: that pump runs to completion, so no stage keeps a position in
// a table across a handler call.
#include <variant>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/flow/flow_usage.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"
#include "tovrek-ua/locate/locate_usage.hpp"
#include "tovrek-ua/message/message_usage.hpp"
#include "tovrek-ua/publish/publication_usage.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;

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
    if (const auto* t = e->get<ee::TransportWanted>()) last_transport_wanted_ = {t->request_bytes, t->limit_bytes};
    // The endpoint dropped a connection whose pong did not come.
    if (e->get<ee::FlowFailed>()) keepalive_transports_changed();
    if (Passed left = route(std::move(*e), now)) push_event(final_event(std::move(*left)));
  }
  run_sweeps(now);
}

Agent::Passed Agent::route(core::EndpointEvent event, Instant now) {
  using Stage = Passed (Agent::*)(core::EndpointEvent, Instant);
  static constexpr Stage kStages[] = {
      &Agent::admit_stage,
      &Agent::screen_stage,
      &Agent::options_stage,
      &Agent::fail_over,
      &Agent::settle_probe_or_challenge,
      &Agent::on_register_response,
      &Agent::on_invite_response,
      &Agent::prack_stage,
      &Agent::on_transfer_request,
      &Agent::dtmf_info_stage,
      &Agent::on_subscription_event,
      &Agent::message_stage,
      &Agent::on_publication_event,
      &Agent::session_change_stage,
      &Agent::on_call_request,
      &Agent::default_answer_stage,
  };
  Passed left = std::move(event);
  for (Stage stage : kStages) {
    left = (this->*stage)(std::move(*left), now);
    if (!left) break;
  }
  return left;
}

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
    calls_.sweep_held_session_changes(ctx, now);
  }
  {
    UsageContext ctx = context();
    subscriptions_.sweep(ctx, now);
  }
  {
    UsageContext ctx = context();
    messages_.sweep(ctx, now);
  }
  sweep_declined_challenges(now);
  {
    UsageContext ctx = context();
    publications_.sweep(ctx, now);
  }
  sweep_announced_calls(now);
  {
    UsageContext ctx = context();
    calls_.sweep_held_answers(ctx, now);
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
    registrations_.sweep_reregistrations(ctx, now);
  }
  {
    UsageContext ctx = context();
    keepalives_.sweep(ctx, now);
  }
  sweep_stream_wait(now);
}

void Agent::respond_status(core::NonInviteServerHandle transaction, core::StatusCode status, Instant now) {
  (void)endpoint_.respond(transaction, core::ResponseTemplate(status), now);
}

}  // namespace tovrek::ua
