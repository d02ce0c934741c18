// TURN over the host's TCP and TLS connections: one per relayed media
// socket, named by that socket. The host opens it when asked, says so, and
// feeds what it reads; a stream that breaks TURN framing is given up.
#include "tovrek-ffi/nat/socket_export.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/nat/stack_nat.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/signalling/signalling_io.hpp"

namespace tovrek::ffi {
namespace {

// Maps the stack's refusal to a status and a sentence for the host. NotAsked and NotOpen share
// InvalidArgument, so only the text tells them apart; StreamBroken has a status of its own, so a
// host can act on it without reading the text.
ApiError turn_refusal(const stack::NatRefusal& refusal, const SocketAddress& local) {
  switch (refusal.kind) {
    case stack::NatRefusal::Kind::NotAsked:
      return api_error(TovrekStatus::InvalidArgument,
                       "no connection to the TURN server was asked for {}: TOVREK_EVENT_KIND_TURN_STREAM says which, "
                       "and only on a stack whose turn_transport is TCP or TLS",
                       local);
    case stack::NatRefusal::Kind::NotOpen:
      return api_error(TovrekStatus::InvalidArgument,
                       "{} has no open connection to the TURN server: none was asked for, it was never said to be "
                       "connected, or it has closed",
                       local);
    case stack::NatRefusal::Kind::StreamBroken:
      return api_error(TovrekStatus::StreamBroken,
                       "the connection from {} to the TURN server carried {}, and no TURN message starts that way: "
                       "close it; its relay is lost",
                       local, to_string(refusal.stream));
    // Kinds without a case above get the error that no_stack_nat() builds, so a kind added to the
    // enum ends up here unless it is given a case.
    default: return no_stack_nat();
  }
}

// One TURN command on the socket, its refusal in the host's words.
template <class Command>
Result<void, ApiError> turn_command(Command&& command, const SocketAddress& local) {
  // Runs the command at once: the callers' lambdas hold references to their own locals, so the
  // command must not be kept past this call. Only an error is carried on; a success value would be
  // dropped.
  auto done = command();
  if (!done) return make_unexpected(turn_refusal(done.error(), local));
  return {};
}

Result<void, ApiError> turn_connected_body(TovrekHandle stack, const char* local, size_t local_len, uint64_t now_ms) {
  // local_socket_export hands the lambda the stack, the socket address and the instant. The socket
  // goes to turn_command as well, so that a refusal can name it.
  return local_socket_export(stack, local, local_len, now_ms,
                             [](stack::Stack& s, const SocketAddress& socket, Instant now) {
                               return turn_command([&] { return s.turn_connected(socket, now); }, socket);
                             });
}

Result<void, ApiError> turn_closed_body(TovrekHandle stack, const char* local, size_t local_len, uint64_t now_ms) {
  return local_socket_export(stack, local, local_len, now_ms,
                             [](stack::Stack& s, const SocketAddress& socket, Instant now) {
                               return turn_command([&] { return s.turn_closed(socket, now); }, socket);
                             });
}

Result<void, ApiError> turn_receive_body(TovrekHandle stack, const char* local, size_t local_len, const uint8_t* data,
                                         size_t len, uint64_t now_ms) {
  // Checked before the span is made and before local_socket_export runs, so bytes that fail here
  // never reach turn_receive, and their error is the one reported when other arguments are bad
  // too.
  if (auto ok = check_signalling_bytes(data, len, "the bytes"); !ok) return ok;
  // A view of the host's buffer, not a copy, so the buffer has to stay unchanged at least until
  // this call returns.
  ByteSpan bytes(data, len);
  return local_socket_export(stack, local, local_len, now_ms,
                             [&](stack::Stack& s, const SocketAddress& socket, Instant now) {
                               return turn_command([&] { return s.turn_receive(socket, bytes, now); }, socket);
                             });
}

}  // namespace
}  // namespace tovrek::ffi

// The bodies sit in an unnamed namespace, yet tovrek::ffi:: still reaches them from this
// translation unit. run_export turns the body's Result into the TovrekStatus a C caller gets.
extern "C" TOVREK_API TovrekStatus tovrek_stack_turn_connected(TovrekHandle stack, const char* local,
                                                               size_t local_len, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::turn_connected_body(stack, local, local_len, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_turn_closed(TovrekHandle stack, const char* local, size_t local_len,
                                                            uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::turn_closed_body(stack, local, local_len, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_turn_receive(TovrekHandle stack, const char* local, size_t local_len,
                                                             const uint8_t* data, size_t len, uint64_t now_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::turn_receive_body(stack, local, local_len, data, len, now_ms); });
}
