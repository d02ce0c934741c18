// The input path: every transport input the host hands in, with the
// agent's own transport bookkeeping kept in step with the endpoint's.
#include <algorithm>
#include <variant>
#include <vector>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/agent_parts.hpp"
#include "tovrek-ua/flow/flow_usage.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/websocket/websocket_usage.hpp"

namespace tovrek::ua {
namespace {

namespace in = core::transport_input;

}  // namespace

Result<void, core::InputError> Agent::receive(const core::TransportInput& input, Instant now) {
  if (recorder_) recorder_->input(input, now);
  UsageContext ctx = context();
  WebSocketOutcome taken = websocket_.receive(ctx, input, now);
  Result<void, core::InputError> result = taken.mine ? std::move(taken.result) : ingest(input, now);
  drive(now);
  // A chunk's messages are dispatched one by one, each after the last was
  // answered, so a peer that pipelines is admitted as one that sends datagrams.
  if (const auto* bytes = std::get_if<in::StreamBytes>(&input); bytes && !taken.mine)
    while (result && endpoint_.stream_paused(bytes->transport)) {
      result = ingest(in::StreamBytes{{}, bytes->transport}, now);
      drive(now);
    }
  return result;
}

Result<void, core::InputError> Agent::ingest(const core::TransportInput& input, Instant now) {
  if (const auto* d = std::get_if<in::Datagram>(&input)) {
    auto bound = input_.bound.find(d->transport);
    input_.local_side = BoundTransport{d->local, bound != input_.bound.end() ? bound->second.protocol : uint8_t{0}};
    admission_.source = d->source;
    admission_.source_transport = d->transport;
  } else if (const auto* s = std::get_if<in::StreamBytes>(&input)) {
    auto bound = input_.bound.find(s->transport);
    if (bound != input_.bound.end())
      input_.local_side = bound->second;
    else
      input_.local_side.reset();
    // A stream bound without naming its far end is known by its transport.
    auto far = input_.far_ends.find(s->transport);
    if (far != input_.far_ends.end())
      admission_.source = far->second;
    else
      admission_.source = s->transport;
    admission_.source_transport = s->transport;
  } else if (const auto* b = std::get_if<in::Bound>(&input)) {
    input_.bound[b->transport] = BoundTransport{b->local, static_cast<uint8_t>(b->kind)};
    input_.local_side.reset();
    if (b->remote) input_.far_ends[b->transport] = *b->remote;
    admission_.source.reset();
    admission_.source_transport.reset();
  } else {
    connection_lost(core::input_transport(input));
  }

  Result<void, core::InputError> result = endpoint_.receive_message(input, now);
  // A transport bound, closed or failed: every account's keep-alive is looked at again.
  if (!std::holds_alternative<in::Datagram>(input) && !std::holds_alternative<in::StreamBytes>(input))
    keepalives_.transports_changed();

  if (std::holds_alternative<in::StreamClosed>(input) || std::holds_alternative<in::Failed>(input))
    flows_lost(core::input_transport(input));
  if (const auto* b = std::get_if<in::Bound>(&input)) bind_followups(b->transport, now);
  return result;
}

void Agent::connection_lost(core::TransportId transport) {
  input_.bound.erase(transport);
  input_.far_ends.erase(transport);
  input_.local_side.reset();
  admission_.source.reset();
  admission_.source_transport.reset();
  std::erase_if(admission_.seats, [&](const AdmissionSeat& seat) {
    const auto* id = std::get_if<core::TransportId>(&seat.key);
    return id && *id == transport;
  });
}

// The accounts on the lost connection ask for a new one, and a binding
// that named it registers again over the new one: the registrar would
// otherwise send their calls to a connection that is gone.
void Agent::flows_lost(core::TransportId transport) {
  for (const auto& [id, account] : accounts_) {
    if (!account.stream_protocol || account.transport != transport) continue;
    connection_flows_.connection_lost(id);
    registrations_.reregister_later(id);
  }
}

void Agent::bind_followups(core::TransportId transport, Instant now) {
  if (const std::string* host = websocket_.host_name(transport))
    (void)endpoint_.set_transport_host(transport, *host);

  // Handlers may change the tables: collect the keys, then look each up again.
  std::vector<AccountId> waiting = connection_flows_.waiting();
  {
    UsageContext ctx = context();
    registrations_.bind_followups(ctx, waiting, transport, now);
  }

  retry_deferred_requests(now);
}

void Agent::end_link(core::TransportId transport, std::string text, LinkEnd end, Instant now) {
  websocket_.link_ended(transport, end, std::move(text));
  (void)ingest(link_end_input(transport, end), now);
  push_event(event::FlowFailed{transport});
}

}  // namespace tovrek::ua
