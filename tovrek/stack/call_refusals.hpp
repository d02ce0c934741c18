#pragma once
// What the stack tells the host back when it takes a received transfer or
// referral, and why it refuses a transfer answered with a call of the host's,
// the host's answer to the far end's change of session, or a new offer of
// this end's own.
#include <variant>

#include "tovrek-base/result.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek/engine/rtp_port_pool.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::stack {

// The call a received referral asked for, or the refusal; whether the
// referral is gone afterwards (the agent consumed it), placed or not.
template <class Refusal>
struct ReferralPlacement {
  Result<ua::CallHandle, Refusal> placed;
  bool referral_ended = false;
};

// Why the stack refused to answer a transfer with a call the host placed.
struct PlacedTransferRefusal {
  // The id names a referral: it asks this end to place the call it names.
  struct NamesReferral {};
  std::variant<NamesReferral, ua::Error> why;
};

// Why the stack refused the host's answer to the far end's change of
// session on a call the application describes.
struct SessionAnswerRefusal {
  // This stack writes the call's descriptions and has answered the change
  // itself.
  struct StackAnswers {};
  // The host gave nothing to send: no answer, or no refusal status.
  struct NothingToSend {};
  std::variant<StackAnswers, NothingToSend, ua::Error> why;
};

// Why the stack refused a new offer of this end's own on a call whose
// media it runs.
struct ReofferRefusal {
  // The stack writes no description for the call: the application does.
  struct NotStackMedia {};
  // A new media address whose port is not an even port of the RTP range.
  struct PortOutsideRange {
    engine::RtpPortRange range;
  };
  // A new media address on a call that runs ICE, whose candidates name the
  // old socket.
  struct MovesWithIce {};
  // An ICE restart on a call that runs no ICE agent.
  struct NoIce {};
  // The agent refused the change, or the media side did.
  std::variant<NotStackMedia, PortOutsideRange, MovesWithIce, NoIce, ua::Error, session::MediaError> why;
};

}  // namespace tovrek::stack
