#pragma once
// A call filed straight into a stack's tables with its media session
// negotiated from two descriptions, as the engine would after an offer and
// an answer: for tests and fuzz targets that need a live call's media before
// any signalling.
#include <cstdint>
#include <optional>
#include <string>

#include "testing/stack_internals.hpp"
#include "tovrek-ffi/call/call_frame.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/session/create.hpp"
#include "tovrek/session/dtls_identity.hpp"

namespace tovrek::ffi::testing {

inline std::string media_call_description(uint16_t port, const std::string& media_lines) {
  return fmt::format("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio {} {}", port,
                     media_lines);
}

// Call `id` between 127.0.0.1:`port` and 127.0.0.1:`peer_port`, negotiated
// from `ours` and `theirs` (the m= line from the transport on); its handle,
// or none when the stack is busy or the two do not agree. With `dtls_setup`
// this end sent that a=setup and keys DTLS-SRTP with the stack's certificate.
// Takes the stack mutex.
inline std::optional<TovrekHandle> file_media_call(ApiStack& stack, uint32_t id, uint16_t port, uint16_t peer_port,
                                                   const std::string& ours, const std::string& theirs,
                                                   std::optional<std::string> dtls_setup = std::nullopt) {
  auto guard = stack.stack_mutex().try_lock();
  if (!guard) return std::nullopt;
  StackInner& inner = stack.inner();
  auto local = core::sdp::SdpLimits::default_parse(media_call_description(port, ours));
  auto remote = core::sdp::SdpLimits::default_parse(media_call_description(peer_port, theirs));
  if (!local || !remote) return std::nullopt;
  auto negotiated = core::sdp::MediaDescription::negotiated(*local, *remote, 0);
  if (!negotiated || !*negotiated) return std::nullopt;
  auto handle = inner.calls.handle_slot_allocate(id, kNoRoomForCall);
  if (!handle) return std::nullopt;
  session::CallEntry entry;
  entry.media_address = *SocketAddress::parse(fmt::format("127.0.0.1:{}", port));
  entry.local_description = *local;
  entry.remote_description = *remote;
  entry.random = session::CallRandomValues{id, 0x11223344u + id, 1000 * id, static_cast<uint16_t>(2000 + id), id};
  if (dtls_setup) {
    // A wall clock in 2026, well inside a new certificate's validity.
    const ua::WallClock wall{stack.clock().base, 3'975'000'000 - session::kNtpUnixOffset};
    auto identity = session::dtls_identity_create(tovrek::stack::StackInternals::engine(inner.stack).media, false, id,
                                                  stack.clock().base, wall);
    if (!identity) return std::nullopt;
    entry.dtls_identity = *identity;
    entry.setup_sent = std::move(dtls_setup);
  }
  tovrek::stack::StackInternals::engine(inner.stack).media.media_calls.insert_or_assign(id, std::move(entry));
  tovrek::stack::StackInternals::media_calls(inner.stack).insert(id);
  session::media_session_create(tovrek::stack::StackInternals::engine(inner.stack).media, id, **negotiated, {}, {},
                                stack.clock().base, std::nullopt);
  if (!tovrek::stack::StackInternals::engine(inner.stack).media.media_sessions.contains(id)) return std::nullopt;
  return *handle;
}

}  // namespace tovrek::ffi::testing
