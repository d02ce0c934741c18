// The signalling exports: what the stack transmits, and the datagrams and
// stream bytes the host received for it.
#include <cstring>
#include <string>

#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"
#include "tovrek-ffi/signalling/signalling_io.hpp"

namespace tovrek::ffi {
namespace {

// Copies `message` out; after a refusal it stays first in the stack's line.
Result<void, ApiError> hand_out_message(const core::OutboundMessage& message, TovrekTransmit& out) {
  std::memcpy(out.data, message.bytes->data(), message.bytes->size());
  out.len = message.bytes->size();
  out.transport = message.transport;
  out.protocol = stack::protocol_number(message.protocol);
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
                             stack::Stack& sip = stack.inner().stack;
                             const core::OutboundMessage* message = sip.poll_transmit();
                             if (message == nullptr) return {};
                             if (message->bytes->size() > out.capacity) {
                               out.len = message->bytes->size();
                               held_back = true;
                               return {};
                             }
                             if (auto given = hand_out_message(*message, out); !given) {
                               out.len = 0;
                               out.transport = 0;
                               out.protocol = 0;
                               out.destination_len = 0;
                               out.source_len = 0;
                               return given;
                             }
                             sip.transmit_sent(stack.clock().log_instant());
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
                       auto received = stack.inner().stack.receive_datagram(transport, *source, *local,
                                                                           ByteSpan(data, len), *frame.now);
                       if (!received) return make_unexpected(receive_error_status(received.error()));
                       return {};
                     });
}

Result<void, ApiError> receive_stream_body(TovrekHandle handle, uint32_t transport, const uint8_t* data, size_t len,
                                           uint64_t now_ms) {
  if (auto ok = check_signalling_bytes(data, len, "a read"); !ok) return ok;
  return enter_stack(api_stacks(), handle, StackCall{.now_ms = now_ms},
                     [&](ApiStack& stack, const StackFrameContext& frame) -> Result<void, ApiError> {
                       auto received = stack.inner().stack.receive_stream(transport, ByteSpan(data, len), *frame.now);
                       if (!received) return make_unexpected(receive_error_status(received.error()));
                       return {};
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
