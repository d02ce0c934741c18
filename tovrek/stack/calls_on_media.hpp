#pragma once
// What a call placed, rung or answered with media this stack runs asks for,
// and why the stack may refuse it before the media side writes anything.
#include <optional>
#include <variant>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek/engine/rtp_port_pool.hpp"
#include "tovrek/session/codec.hpp"
#include "tovrek/session/media_error.hpp"
#include "tovrek/session/media_profile.hpp"

namespace tovrek::stack {

// The call's own media settings, over its account's and the stack's.
struct MediaCallRequest {
  // Where this end receives the call's media: a socket the host bound.
  SocketAddress media;
  std::optional<session::SrtpPolicy> srtp;
  std::optional<session::IcePolicy> ice;
  bool feedback = false;
  // The codec order the call offers; none keeps its account's.
  std::optional<std::vector<session::Codec>> codecs;
  std::optional<SocketAddress> text_address;
  // Rings and answers only: the call is marked a focus before its media is
  // checked. A placed call carries this in its request.
  bool focus = false;
};

// Why the stack refused such a call.
struct MediaCallRefusal {
  // The call asks for less SRTP than its account requires.
  struct SrtpBelowAccount {
    session::SrtpPolicy asked;
    session::SrtpPolicy required;
  };
  // The media port is not an even port of the stack's RTP range.
  struct PortOutsideRange {
    engine::RtpPortRange range;
  };
  // The STUN server has not answered for the media socket yet.
  struct MappingPending {};
  // The TURN connection for the media socket is not open yet.
  struct RelayStreamOpening {};
  // The TURN server has not answered for the media socket yet.
  struct RelayPending {};
  // The agent refused (marking the focus) or the media side did.
  std::variant<SrtpBelowAccount, PortOutsideRange, MappingPending, RelayStreamOpening, RelayPending, ua::Error,
               session::MediaError>
      why;
};

}  // namespace tovrek::stack
