#pragma once
// A call's media settings over the levels above it. The base is what the
// call's account gives (its codec list and suites, and its own SRTP mode
// when it has one, else the stack's), so that a call naming only ICE, or one
// whose socket has a public address, never offers less SRTP than its
// account requires.
#include <optional>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-ffi/call/call_config.hpp"
#include "tovrek-ffi/call/media_socket.hpp"
#include "tovrek-ffi/runtime/status.hpp"
#include "tovrek-ua/agent/ids.hpp"
#include "tovrek/session/call_entry.hpp"

namespace tovrek::ffi {

struct StackInner;

// The account's own SRTP mode; none when it leaves it to the stack.
std::optional<engine::SrtpPolicy> account_srtp_mode(const StackInner& inner, ua::AccountId account);

// Status 18 when the call names a mode below what its account requires.
Result<void, ApiError> check_call_srtp(std::optional<engine::SrtpPolicy> account_mode, const CallSettings& call);

// What the media side places or answers with a media address.
struct CallMediaRequest {
  std::optional<ua::AccountId> account;
  const CallSettings* settings = nullptr;
  const std::optional<std::vector<engine::Codec>>* codecs = nullptr;
  SocketAddress media_address;
  MediaSocketState socket;
  std::optional<SocketAddress> text_address;
};

// The per-call settings, or none when the defaults stand unchanged (the call
// names nothing, its socket has neither a public address nor a relay, it has
// no text address and its account no SRTP mode of its own). A relay the
// socket has is taken over by the settings here.
Result<std::optional<engine::CallMediaSettings>, ApiError> build_call_media_options(StackInner& inner,
                                                                                   const CallMediaRequest& request);

}  // namespace tovrek::ffi
