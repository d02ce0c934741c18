// The signalling exports: what the stack transmits, and the datagrams and
// stream bytes the host received for it.
#include "tovrek-ffi/stack/signalling_io.hpp"
#include <cstring>
#include <string>
#include "tovrek-core/endpoint/transport_input.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"
#include "tovrek-ffi/stack/stack_nat.hpp"
#include "tovrek/engine/sip_trace.hpp"

namespace tovrek::ffi {
namespace {

// Copies `message` out; the refusal leaves it for the caller to hold again.
Result<void, ApiError> hand_out_message(const core::OutboundMessage& message, TovrekTransmit& out) {
  std::memcpy(out.data, message.bytes->data(), message.bytes->size());
  out.len = message.bytes->size();
  out.transport = message.transport;
  out.protocol = protocol_number(message.protocol);
  auto destination = write_address_text(out.destination, message.destination, "the destination");
  if (!destination) return make_unexpected(std::move(destination.error()));
  auto source = write_address_text(out.source, message.source, "the source address");
  if (!source) return make_unexpected(std::move(source.error()));
  out.destination_len = *destination;
  out.source_len = *source;
  return {};
}

Result<void, ApiError> poll_transmit_body(TovrekHandle handle, TovrekTransmit* transmit) {
  auto copy = read_transmit_record(transmit);
  if (!copy) return make_unexpected(std::move(copy.error()));
  TovrekTransmit& out = *copy;

  bool held_back = false;
  size_t capacity = out.capacity;
  auto taken = enter_stack(api_stacks(), handle, StackCall{},
                           [&](ApiStack& stack, const StackFrameContext&) -> Result<void, ApiError> {
                             StackInner& s = stack.inner();
                             std::optional<core::OutboundMessage> message = std::move(s.core.held_transmit());
                             s.core.held_transmit().reset();
                             if (!message) message = take_signalling_stun(s);
                             if (!message) message = s.core.agent().poll_transmit();
                             if (!message) return {};
                             if (message->bytes->size() > out.capacity) {
                               out.len = message->bytes->size();
                               s.core.held_transmit() = std::move(message);
                               held_back = true;
                               return {};
                             }
                             if (auto given = hand_out_message(*message, out); !given) {
                               out.len = 0;
                               out.transport = 0;
                               out.protocol = 0;
                               out.destination_len = 0;
                               out.source_len = 0;
                               s.core.held_transmit() = std::move(message);
                               return given;
                             }
                             engine::trace_sip_message(stack.log_state(), engine::TraceDirection::Sent,
                                                       message->destination, ByteSpan(*message->bytes),
                                                       stack.clock().log_instant());
                             return {};
                           });
  if (!taken) return taken;
  if (auto written = write_back_versioned(versioned::kTransmit, transmit, out); !written) return written;
  if (held_back) {
    return make_unexpected(api_error(TovrekStatus::BufferTooSmall,
                                     "the message is {} bytes and there is room for {}; it is still here, and the next "
                                     "call with room for it takes it",
                                     out.len, capacity));
  }
  return {};
}

Result<void, ApiError> receive_datagram_body(TovrekHandle handle, uint32_t transport, const uint8_t* data, size_t len,
                                        const char* from, size_t from_len, const char* to, size_t to_len,
                                        uint64_t now_ms) {
  if (auto ok = check_signalling_bytes(data, len, "a datagram"); !ok) return ok;
  auto source = read_address_argument(from, from_len, "from");
  if (!source) return make_unexpected(std::move(source.error()));
  auto local = read_optional_address(to, to_len, "to");
  if (!local) return make_unexpected(std::move(local.error()));
  return enter_stack(api_stacks(), handle, StackCall{.now_ms = now_ms},
                     [&](ApiStack& stack, const StackFrameContext& frame) -> Result<void, ApiError> {
                       StackInner& s = stack.inner();
                       if (auto known = lookup_transport(s, transport); !known) {
                         return make_unexpected(std::move(known.error()));
                       }
                       ByteSpan bytes(data, len);
                       SocketAddress arrived_on = local->value_or(s.core.own_address());
                       if (s.core.nat()) {
                         for (const auto& [socket, number] : s.core.nat()->signalling_sockets)
                           if (number == transport) arrived_on = socket;
                         if (nat_takes_datagram(s, arrived_on, *source, bytes, *frame.now)) return {};
                       }
                       engine::trace_sip_message(stack.log_state(), engine::TraceDirection::Received, *source, bytes,
                                                 *frame.now);
                       core::transport_input::Datagram input{*source, arrived_on, bytes, transport};
                       auto received = s.core.agent().receive(core::TransportInput(input), *frame.now);
                       if (!received) return make_unexpected(receive_error_status(received.error()));
                       return {};
                     });
}

Result<void, ApiError> receive_stream_body(TovrekHandle handle, uint32_t transport, const uint8_t* data, size_t len,
                                      uint64_t now_ms) {
  if (auto ok = check_signalling_bytes(data, len, "a read"); !ok) return ok;
  return enter_stack(
      api_stacks(), handle, StackCall{.now_ms = now_ms},
      [&](ApiStack& stack, const StackFrameContext& frame) -> Result<void, ApiError> {
        StackInner& s = stack.inner();
        auto protocol = lookup_transport(s, transport);
        if (!protocol) return make_unexpected(std::move(protocol.error()));
        core::Endpoint& endpoint = s.core.agent().endpoint();
        endpoint.capture_stream_messages(engine::log_level_enabled(stack.log_state(), TOVREK_LOG_LEVEL_TRACE));
        core::transport_input::StreamBytes input{ByteSpan(data, len), transport};
        auto received = s.core.agent().receive(core::TransportInput(input), *frame.now);
        for (const core::CapturedMessage& captured : endpoint.take_stream_messages()) {
          if (captured.remote) {
            engine::trace_sip_message(stack.log_state(), engine::TraceDirection::Received, *captured.remote,
                                      ByteSpan(*captured.bytes), *frame.now);
          } else {
            engine::trace_sip_stream(stack.log_state(), engine::TraceDirection::Received, ByteSpan(*captured.bytes),
                                     *frame.now);
          }
        }
        if (received) return {};
        if (received.error().kind == core::InputError::Kind::Malformed) {
          s.core.transport_failures().push_back(stack::TransportFailureRecord{
              .detail = fmt::format("the stream carried something no message starts with: {}",
                                    to_string(received.error().parse)),
              .tls = TOVREK_TLS_FAILURE_NONE,
              .error = TOVREK_TRANSPORT_ERROR_OTHER,
              .transport = transport,
              .protocol = protocol_number(*protocol),
          });
        }
        return make_unexpected(receive_error_status(received.error()));
      });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_stack_poll_transmit(TovrekHandle stack, TovrekTransmit* transmit) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::poll_transmit_body(stack, transmit); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_receive_datagram(TovrekHandle stack, uint32_t transport,
                                                                 const uint8_t* data, size_t len, const char* from,
                                                                 size_t from_len, const char* to, size_t to_len,
                                                                 uint64_t now_ms) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::receive_datagram_body(stack, transport, data, len, from, from_len, to, to_len, now_ms);
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_receive_stream(TovrekHandle stack, uint32_t transport,
                                                               const uint8_t* data, size_t len, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::receive_stream_body(stack, transport, data, len, now_ms); });
}
