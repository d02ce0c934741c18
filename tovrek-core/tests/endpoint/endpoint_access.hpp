#pragma once
// The test seam of the SIP endpoint: its transaction and dialog tables, the
// records beside them and the steps of its public operations, for tests that
// set up or read one state directly. `inside(endpoint).dialogs()` is the
// endpoint's own `dialogs()`.
#include <utility>

#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core {

struct EndpointTestAccess {
  // `E` is Endpoint or const Endpoint: the view passes the constness on.
  template <class E>
  class View {
   public:
    explicit View(E& endpoint) : e_(endpoint) {}

#define TOVREK_ENDPOINT_INSIDE(name)                    \
  template <class... A>                                 \
  decltype(auto) name(A&&... args) const {              \
    return e_.name(std::forward<A>(args)...);           \
  }
    TOVREK_ENDPOINT_INSIDE(answer_status)
    TOVREK_ENDPOINT_INSIDE(answer_with_template)
    TOVREK_ENDPOINT_INSIDE(arm_answer_deadline)
    TOVREK_ENDPOINT_INSIDE(at_dialog_limit)
    TOVREK_ENDPOINT_INSIDE(calls_held)
    TOVREK_ENDPOINT_INSIDE(cancel_reasons)
    TOVREK_ENDPOINT_INSIDE(cancelled_invites)
    TOVREK_ENDPOINT_INSIDE(challenge_cache)
    TOVREK_ENDPOINT_INSIDE(clear_incoming_offer)
    TOVREK_ENDPOINT_INSIDE(client_index)
    TOVREK_ENDPOINT_INSIDE(count_retransmission)
    TOVREK_ENDPOINT_INSIDE(deadlines)
    TOVREK_ENDPOINT_INSIDE(dialog)
    TOVREK_ENDPOINT_INSIDE(dialog_mut)
    TOVREK_ENDPOINT_INSIDE(dialog_of)
    TOVREK_ENDPOINT_INSIDE(dialog_of_invite)
    TOVREK_ENDPOINT_INSIDE(dialog_sets)
    TOVREK_ENDPOINT_INSIDE(dialogs)
    TOVREK_ENDPOINT_INSIDE(emit_output)
    TOVREK_ENDPOINT_INSIDE(end_transaction)
    TOVREK_ENDPOINT_INSIDE(failover)
    TOVREK_ENDPOINT_INSIDE(find_cancel_target)
    TOVREK_ENDPOINT_INSIDE(find_dialog)
    TOVREK_ENDPOINT_INSIDE(finish_dialog)
    TOVREK_ENDPOINT_INSIDE(forget_pending)
    TOVREK_ENDPOINT_INSIDE(index_dialog)
    TOVREK_ENDPOINT_INSIDE(insert_dialog)
    TOVREK_ENDPOINT_INSIDE(insert_fork)
    TOVREK_ENDPOINT_INSIDE(insert_transport)
    TOVREK_ENDPOINT_INSIDE(invite_client_state)
    TOVREK_ENDPOINT_INSIDE(invite_clients)
    TOVREK_ENDPOINT_INSIDE(invite_server_ack)
    TOVREK_ENDPOINT_INSIDE(invite_server_acknowledged)
    TOVREK_ENDPOINT_INSIDE(invite_server_new)
    TOVREK_ENDPOINT_INSIDE(invite_server_state)
    TOVREK_ENDPOINT_INSIDE(invite_servers)
    TOVREK_ENDPOINT_INSIDE(jittered)
    TOVREK_ENDPOINT_INSIDE(keepalive_interval_for)
    TOVREK_ENDPOINT_INSIDE(link_dialog)
    TOVREK_ENDPOINT_INSIDE(local_tag)
    TOVREK_ENDPOINT_INSIDE(match_prack)
    TOVREK_ENDPOINT_INSIDE(merged_index)
    TOVREK_ENDPOINT_INSIDE(new_branch)
    TOVREK_ENDPOINT_INSIDE(no_stream_destinations)
    TOVREK_ENDPOINT_INSIDE(non_invite_clients)
    TOVREK_ENDPOINT_INSIDE(non_invite_server_new)
    TOVREK_ENDPOINT_INSIDE(non_invite_servers)
    TOVREK_ENDPOINT_INSIDE(now)
    TOVREK_ENDPOINT_INSIDE(pending_reinvite)
    TOVREK_ENDPOINT_INSIDE(pending_update)
    TOVREK_ENDPOINT_INSIDE(placed_invites)
    TOVREK_ENDPOINT_INSIDE(push_event)
    TOVREK_ENDPOINT_INSIDE(queue_message)
    TOVREK_ENDPOINT_INSIDE(recheck_next_hop)
    TOVREK_ENDPOINT_INSIDE(reliable_provisionals)
    TOVREK_ENDPOINT_INSIDE(remove_transport)
    TOVREK_ENDPOINT_INSIDE(report_invite_failure)
    TOVREK_ENDPOINT_INSIDE(resend_request)
    TOVREK_ENDPOINT_INSIDE(retry_after_random)
    TOVREK_ENDPOINT_INSIDE(run_server_actions)
    TOVREK_ENDPOINT_INSIDE(schedule_keepalives)
    TOVREK_ENDPOINT_INSIDE(server_index)
    TOVREK_ENDPOINT_INSIDE(server_retransmission)
    TOVREK_ENDPOINT_INSIDE(set_incoming_offer)
    TOVREK_ENDPOINT_INSIDE(set_local_tag)
    TOVREK_ENDPOINT_INSIDE(set_now)
    TOVREK_ENDPOINT_INSIDE(set_pending_reinvite)
    TOVREK_ENDPOINT_INSIDE(set_pending_update)
    TOVREK_ENDPOINT_INSIDE(set_trace_capture)
    TOVREK_ENDPOINT_INSIDE(start_invite)
    TOVREK_ENDPOINT_INSIDE(start_request)
    TOVREK_ENDPOINT_INSIDE(trace_capture)
    TOVREK_ENDPOINT_INSIDE(transaction_destination)
    TOVREK_ENDPOINT_INSIDE(transaction_exists)
    TOVREK_ENDPOINT_INSIDE(transport_lost)
    TOVREK_ENDPOINT_INSIDE(transport_protocol)
    TOVREK_ENDPOINT_INSIDE(transport_record)
    TOVREK_ENDPOINT_INSIDE(transport_record_mut)
    TOVREK_ENDPOINT_INSIDE(uas_dialog)
    TOVREK_ENDPOINT_INSIDE(unanswered_invites)
    TOVREK_ENDPOINT_INSIDE(via_value)
    TOVREK_ENDPOINT_INSIDE(wanted_streams)
#undef TOVREK_ENDPOINT_INSIDE
    // The decision log itself, writable, for tests that plant decisions.
    auto& decision_log() const { return e_.decisions_; }

   private:
    E& e_;
  };
};

inline EndpointTestAccess::View<Endpoint> inside(Endpoint& endpoint) { return EndpointTestAccess::View<Endpoint>(endpoint); }
inline EndpointTestAccess::View<const Endpoint> inside(const Endpoint& endpoint) {
  return EndpointTestAccess::View<const Endpoint>(endpoint);
}

}  // namespace tovrek::core
