// TURN over the host's TCP and TLS connections: one per relayed media
// socket, named by that socket. The host opens it when asked, says so, and
// feeds what it reads; a stream that breaks TURN framing is given up.
#include "tovrek-ffi/nat/socket_export.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/stack/api_stack.hpp"
#include "tovrek-ffi/stack/signalling_io.hpp"
#include "tovrek-ffi/stack/stack_nat.hpp"

namespace tovrek::ffi {
namespace {

Result<void, ApiError> turn_connected_body(StackInner& s, const SocketAddress& local, Instant now) {
  if (!s.core.nat()) return make_unexpected(no_stack_nat());
  if (!s.core.nat()->turn_asked.erase(local)) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                     "no connection to the TURN server was asked for {}: TOVREK_EVENT_KIND_TURN_STREAM "
                                     "says which, and only on a stack whose turn_transport is TCP or TLS",
                                     local));
  }
  engine::NetworkSide& network = s.core.engine().network;
  network.stack_turn_open.insert(local);
  if (network.turn) network.turn->allocate(local, now);
  drain_after_call(s);
  return {};
}

Result<void, ApiError> turn_closed_body(StackInner& s, const SocketAddress& local, Instant now) {
  if (!s.core.nat()) return make_unexpected(no_stack_nat());
  engine::NetworkSide& network = s.core.engine().network;
  if (s.core.nat()->turn_asked.erase(local)) {
    network.lost_relays.push_back(local);
    return {};
  }
  network.call_turn_connections.erase(local);
  if (!network.stack_turn_open.erase(local)) return {};
  if (network.turn) network.turn->stream_closed(local, now);
  std::erase_if(s.core.nat()->relay, [&](const stack::RelayDatagram& r) { return r.local == local; });
  s.core.engine().turn_stream_closed(local, now);
  return {};
}

ApiError turn_stream_broken(StackInner& s, const SocketAddress& local, const nat::TurnStreamError& error, Instant now) {
  s.core.engine().network.stack_turn_open.erase(local);
  s.core.engine().network.call_turn_connections.erase(local);
  s.core.engine().turn_stream_closed(local, now);
  return api_error(TovrekStatus::StreamBroken,
                   "the connection from {} to the TURN server carried {}, and no TURN message starts that way: close "
                   "it; its relay is lost",
                   local, to_string(error));
}

Result<void, ApiError> turn_receive_body(StackInner& s, const SocketAddress& local, ByteSpan bytes, Instant now) {
  if (!s.core.nat()) return make_unexpected(no_stack_nat());
  engine::NetworkSide& network = s.core.engine().network;
  if (!network.stack_turn_open.contains(local)) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                     "{} has no open connection to the TURN server: none was asked for, it was never "
                                     "said to be connected, or it has closed",
                                     local));
  }
  if (network.turn) {
    auto taken = network.turn->stream_receive(local, bytes, now);
    drain_after_call(s);
    if (!taken) return make_unexpected(turn_stream_broken(s, local, taken.error(), now));
    if (*taken == engine::StreamTaken::Taken) return {};
  } else {
    drain_after_call(s);
  }
  auto calls = s.core.engine().turn_stream_receive(local, bytes, now);
  if (!calls) return make_unexpected(turn_stream_broken(s, local, calls.error(), now));
  return {};
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_stack_turn_connected(TovrekHandle stack, const char* local,
                                                               size_t local_len, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::local_socket_export(stack, local, local_len, now_ms, tovrek::ffi::turn_connected_body);
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_turn_closed(TovrekHandle stack, const char* local, size_t local_len,
                                                            uint64_t now_ms) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::local_socket_export(stack, local, local_len, now_ms, tovrek::ffi::turn_closed_body);
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_turn_receive(TovrekHandle stack, const char* local, size_t local_len,
                                                             const uint8_t* data, size_t len, uint64_t now_ms) {
  return tovrek::ffi::run_export([&]() -> tovrek::Result<void, tovrek::ffi::ApiError> {
    if (auto ok = tovrek::ffi::check_signalling_bytes(data, len, "the bytes"); !ok) return ok;
    tovrek::ByteSpan bytes(data, len);
    return tovrek::ffi::local_socket_export(
        stack, local, local_len, now_ms,
        [&](tovrek::ffi::StackInner& s, const tovrek::SocketAddress& socket, tovrek::Instant now) {
          return tovrek::ffi::turn_receive_body(s, socket, bytes, now);
        });
  });
}
