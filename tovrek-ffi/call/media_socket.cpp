/*
 * Turns the stack's refusal of a call's media into the error the host reads: a status to branch on
 * and a sentence that says what to do next. The reason inside the refusal picks the text, and
 * errors of the agent or the media engine go through the shared maps. The media address is used
 * only for wording, and nothing is checked or retried here.
 */
#include "tovrek-ffi/call/media_socket.hpp"

#include <variant>

#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/media/media_modes.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"

namespace tovrek::ffi {
namespace {

ApiError port_outside_range(uint16_t port, const engine::RtpPortRange& range) {
  // Words a decision already made. By its rule a range of 10000..10008 gives out 10006 but not
  // 10008, whose odd partner 10009 lies outside.
  return api_error(
      TovrekStatus::InvalidArgument,
      "the media address's port is {}, and this stack's RTP range {}..{} hands out only even ports with the odd port "
      "above them inside it; tovrek_stack_rtp_port_reserve gives one",
      port, range.first(), range.last());
}

}  // namespace

ApiError media_call_error(const stack::MediaCallRefusal& refusal, const SocketAddress& media_address) {
  using R = stack::MediaCallRefusal;
  struct Texts {
    // A reference is enough, as the visitor does not outlive the call to std::visit.
    const SocketAddress& media;
    ApiError operator()(const R::SrtpBelowAccount& srtp) const {
      return api_error(TovrekStatus::SecurityPolicy,
                       "this call asked for {}, and its account requires SRTP ({}): a call may ask for more than its "
                       "account and never for less",
                       srtp_mode_name(srtp.asked), srtp_mode_name(srtp.required));
    }
    ApiError operator()(const R::PortOutsideRange& outside) const {
      return port_outside_range(media.port(), outside.range);
    }
    // This and the two relay cases are WrongState, not InvalidArgument: the same address may be
    // accepted once the awaited event has come.
    ApiError operator()(const R::MappingPending&) const {
      return api_error(TovrekStatus::WrongState,
                       "the STUN server has not answered for {} yet: wait for TOVREK_EVENT_KIND_NAT_MAPPING about it, "
                       "which arrives within five and a half seconds either way",
                       media);
    }
    ApiError operator()(const R::RelayStreamOpening&) const {
      return api_error(TovrekStatus::WrongState,
                       "the connection to the TURN server for {} is not open yet: open the one "
                       "TOVREK_EVENT_KIND_TURN_STREAM asked for and say so with tovrek_stack_turn_connected, or "
                       "tovrek_stack_turn_closed if it cannot be",
                       media);
    }
    ApiError operator()(const R::RelayPending&) const {
      return api_error(TovrekStatus::WrongState,
                       "the TURN server has not answered for {} yet: wait for TOVREK_EVENT_KIND_NAT_RELAY about it",
                       media);
    }
    ApiError operator()(const ua::Error& agent) const { return agent_error_to_status(agent); }
    ApiError operator()(const session::MediaError& engine) const { return engine_error_to_status(engine); }
  };
  return std::visit(Texts{media_address}, refusal.why);
}

}  // namespace tovrek::ffi
