#pragma once
// What the signalling exports share: address texts into the host's buffers,
// the transport lookup, and how the stack's refusals of an input reach the
// host.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/endpoint/config.hpp"
#include "tovrek-core/transport.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/runtime/status.hpp"
#include "tovrek/stack/transports.hpp"

namespace tovrek::ffi {

// "UDP", "TCP", "TLS", "WS", "WSS".
std::string_view protocol_name(core::Transport protocol);
// 1..5 as a protocol; none for anything else.
std::optional<core::Transport> protocol_from_number(uint32_t number);

// `address` as host:port with a NUL into a buffer of at least
// TOVREK_ADDRESS_BYTES; none writes an empty text. The bytes written, NUL
// not counted; nothing for a null buffer.
Result<size_t, ApiError> write_address_text(char* buffer, const std::optional<SocketAddress>& address,
                                            std::string_view name);

// An optional address argument: a length of 0 is none.
Result<std::optional<SocketAddress>, ApiError> read_optional_address(const char* pointer, size_t length,
                                                                     std::string_view name);

// The protocol the stack's `transport` speaks, or the refusal.
Result<core::Transport, ApiError> lookup_transport(const StackInner& stack, uint32_t transport);
// The refusal of a transport number the stack has not bound.
ApiError unknown_transport(uint32_t transport);

// The caller's TovrekTransmit read size-first, its outputs cleared and its
// buffers checked before anything is taken from a queue.
Result<TovrekTransmit, ApiError> read_transmit_record(TovrekTransmit* transmit);
// "data is null", or a length outside 1..65535 named as `what`.
Result<void, ApiError> check_signalling_bytes(const uint8_t* data, size_t len, std::string_view what);

// An agent's refusal of an input as the host sees it.
ApiError receive_error_status(const core::InputError& error);
ApiError receive_error_status(const stack::ReceiveError& error);

}  // namespace tovrek::ffi
