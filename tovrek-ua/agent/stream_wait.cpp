// The wait for a stream transport, across every usage: what counts as
// waiting, the ten-second deadline armed once per waiting period, giving up
// the challenge answers held for one (what the endpoint now lets go over
// datagrams is sent first; each usage's remaining request fails with 513,
// except a placed INVITE, which the call usage first shortens and sends
// again), and the host's report that no stream transport will come.
#include <string>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/agent_parts.hpp"
#include "tovrek-ua/agent/pending_failures.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/message/message_usage.hpp"
#include "tovrek-ua/oversize/stream_wait.hpp"
#include "tovrek-ua/probe/probe_usage.hpp"
#include "tovrek-ua/publish/publication_usage.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"

namespace tovrek::ua {
namespace {

constexpr Duration kStreamWait = Duration::from_secs(10);

}  // namespace

// Only a usage noted as challenged can hold a resend: its note stays while
// the resend is held, so the notes are read, not every record.
bool Agent::has_held_retries() const {
  if (registrations_.has_held_retries()) return true;
  if (calls_.has_held_retries()) return true;
  return subscriptions_.has_held_retries() ||
         messages_.has_held_retries() ||
         publications_.has_held_retries();
}

bool Agent::has_stream_waits() const { return has_held_retries() || calls_.has_parked_sends(); }

void Agent::sweep_stream_wait(Instant now) {
  if (!has_held_retries())
    set_stream_wait_deadline(std::nullopt);
  else if (!flows_.stream_wait_deadline)
    set_stream_wait_deadline(now + kStreamWait);
}

bool Agent::has_requests_in_flight() const {
  if (flows_.stream_wait_deadline || has_stream_waits()) return true;
  if (registrations_.has_requests_in_flight()) return true;
  if (publications_.has_requests_in_flight()) return true;
  if (subscriptions_.has_requests_in_flight()) return true;
  return messages_.has_requests_in_flight() || probes_.has_requests_in_flight();
}

void Agent::give_up_held_requests(Instant now) {
  set_stream_wait_deadline(std::nullopt);
  // Destinations whose streams were asked for in vain may now take the
  // smaller requests over datagrams: send what fits before failing the rest.
  if (endpoint_.streams_refused()) retry_deferred_requests(now);
  const std::string failure = stream_failure_text(last_transport_wanted_);

  UsageContext ctx = context();
  calls_.give_up_held_invites(ctx, failure, now);
  registrations_.give_up_held(ctx, failure, now);
  calls_.give_up_held_in_dialog(ctx);
  subscriptions_.give_up_held(ctx, failure, now);
  messages_.give_up_held(ctx, failure, now);
  publications_.give_up_held(ctx, failure, now);
}

void Agent::transport_failed(Instant now) {
  give_up_held_requests(now);
  const std::string failure = stream_failure_text(last_transport_wanted_);
  {
    UsageContext ctx = context();
    calls_.fail_parked_sends(ctx, failure, now);
  }
  drive(now);
}

}  // namespace tovrek::ua
