// The host's side of SIP across its sockets: address texts, the checks of
// the buffers and bytes it passes, and the refusals it is answered with.
#include "tovrek-ffi/signalling/signalling_io.hpp"

#include <cstring>
#include <string>
#include <variant>

#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"

namespace tovrek::ffi {

// The return after the switch answers for a value outside the enum, so a caller gets a printable
// name whatever it holds.
std::string_view protocol_name(core::Transport protocol) {
  switch (protocol) {
    case core::Transport::Udp: return "UDP";
    case core::Transport::Tcp: return "TCP";
    case core::Transport::Tls: return "TLS";
    case core::Transport::Ws: return "WS";
    case core::Transport::Wss: return "WSS";
  }
  return "UDP";
}

// The cast works because the host's numbers are one above the enum's values: 1 becomes value 0 and
// 5 becomes value 4. A 0 gives nothing, like 6 does, so callers that let 0 mean "not named" have
// to tell the two apart themselves.
std::optional<core::Transport> protocol_from_number(uint32_t number) {
  if (number < 1 || number > 5) return std::nullopt;
  return static_cast<core::Transport>(number - 1);
}

Result<size_t, ApiError> write_address_text(char* buffer, const std::optional<SocketAddress>& address,
                                            std::string_view name) {
  if (buffer == nullptr) return size_t{0};
  if (!address) {
    buffer[0] = '\0';
    return size_t{0};
  }
  std::string text = to_string(*address);
  // The test is >= because the NUL needs a byte of its own: the longest text that fits is
  // TOVREK_ADDRESS_BYTES - 1 long. A refusal comes before the copy and leaves the buffer as it
  // was.
  if (text.size() >= TOVREK_ADDRESS_BYTES) {
    return make_unexpected(api_error(TovrekStatus::BufferTooSmall, "{} prints as {} bytes", name, text.size()));
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return text.size();
}

Result<std::optional<SocketAddress>, ApiError> read_optional_address(const char* pointer, size_t length,
                                                                     std::string_view name) {
  // The length alone decides, before the pointer is looked at, so a null pointer with length 0 is
  // a valid way to give no address.
  if (length == 0) return std::optional<SocketAddress>();
  auto read = read_address_argument(pointer, length, name);
  if (!read) return make_unexpected(std::move(read.error()));
  return std::optional<SocketAddress>(*read);
}

ApiError unknown_transport(uint32_t transport) {
  return api_error(TovrekStatus::InvalidArgument,
                   "transport {} is not one this stack has; tovrek_stack_transport_bind is what adds one, and 0 is "
                   "TOVREK_TRANSPORT_MAIN, which every stack has from its creation",
                   transport);
}

Result<core::Transport, ApiError> lookup_transport(const StackInner& stack, uint32_t transport) {
  if (auto protocol = stack.stack.transport_protocol(transport)) return *protocol;
  return make_unexpected(unknown_transport(transport));
}

// A retired transport is a matter of timing, so it answers WrongState and names the call that
// brings it back. Other refusals count as bad input and carry the agent's own text.
ApiError receive_error_status(const core::InputError& error) {
  if (error.kind == core::InputError::Kind::NoSuchTransport) {
    return ApiError(TovrekStatus::WrongState,
                    "this stack's transport has been retired, and nothing arrives on it until "
                    "tovrek_stack_transport_bind brings one back");
  }
  return ApiError(TovrekStatus::InvalidArgument, core::to_string(error));
}

// The unknown number is tested first because std::get throws when the variant holds something
// else; what remains goes to the overload above.
ApiError receive_error_status(const stack::ReceiveError& error) {
  if (const auto* unknown = std::get_if<stack::UnknownTransport>(&error)) return unknown_transport(unknown->transport);
  return receive_error_status(std::get<core::InputError>(error));
}

constexpr size_t kMaxSignallingRead = 65535;

namespace {

// A null buffer passes with any capacity, as that is how the host declines the text.
Result<void, ApiError> check_transmit_address_buffer(const char* buffer, size_t capacity, std::string_view name) {
  if (buffer != nullptr && capacity < TOVREK_ADDRESS_BYTES) {
    return make_unexpected(api_error(TovrekStatus::BufferTooSmall,
                                     "an address buffer is at least {} bytes and {} has room for {}",
                                     TOVREK_ADDRESS_BYTES, name, capacity));
  }
  return {};
}

}  // namespace

// Works on a copy and returns it, so the outputs cleared here are the copy's; the caller's struct
// is not written by this function.
Result<TovrekTransmit, ApiError> read_transmit_record(TovrekTransmit* transmit) {
  auto copy = read_versioned(versioned::kTransmit, transmit);
  if (!copy) return make_unexpected(std::move(copy.error()));
  TovrekTransmit& out = *copy;
  out.transport = 0;
  out.protocol = 0;
  out.len = 0;
  out.destination_len = 0;
  out.source_len = 0;
  // Null data with capacity 0 passes, while null data with a claimed capacity is refused before a
  // write could trust that number.
  if (out.data == nullptr && out.capacity != 0) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "data is null and says it has room for {}", out.capacity));
  }
  if (auto ok = check_transmit_address_buffer(out.destination, out.destination_capacity, "destination"); !ok) {
    return make_unexpected(std::move(ok.error()));
  }
  if (auto ok = check_transmit_address_buffer(out.source, out.source_capacity, "source"); !ok) {
    return make_unexpected(std::move(ok.error()));
  }
  return out;
}

// The null test comes first, so null data is refused as null even when its length is 0.
Result<void, ApiError> check_signalling_bytes(const uint8_t* data, size_t len, std::string_view what) {
  if (data == nullptr) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "data is null"));
  if (len < 1 || len > kMaxSignallingRead) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "data says it is {} bytes, and {} is 1 to {}", len,
                                     what, kMaxSignallingRead));
  }
  return {};
}

}  // namespace tovrek::ffi
