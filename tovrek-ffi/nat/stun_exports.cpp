// The STUN client's road across the ABI: the server list, the datagrams it
// (and the relays, and calls' ICE) wants sent from media sockets, what comes
// back from the servers, and the media sockets the host has mapped.
#include <cstring>

#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/nat/socket_export.hpp"
#include "tovrek-ffi/nat/stack_nat.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"
#include "tovrek-ffi/signalling/signalling_io.hpp"

namespace tovrek::ffi {
namespace {

// Replaces the whole server list. The text is parsed in full before the stack is entered, so one
// bad entry leaves the old list in use.
Result<void, ApiError> stun_servers_body(TovrekHandle handle, const char* servers, size_t servers_len,
                                         uint64_t now_ms) {
  auto text = read_text_argument(servers, servers_len, "servers");
  if (!text) return make_unexpected(std::move(text.error()));
  std::vector<SocketAddress> list;
  // When no text is given the list stays empty and is still handed to the stack, which decides
  // whether it may go without servers. With a TURN server in place the refusal below is the
  // answer.
  if (*text) {
    auto read = read_address_list(**text, "servers");
    if (!read) return make_unexpected(std::move(read.error()));
    list = std::move(*read);
  }
  return enter_stack(api_stacks(), handle, StackCall{.now_ms = now_ms},
                     [&](ApiStack& stack, const StackFrameContext& frame) -> Result<void, ApiError> {
                       auto replaced = stack.inner().stack.set_stun_servers(list, *frame.now);
                       if (replaced) return {};
                       return make_unexpected(ApiError(
                           TovrekStatus::InvalidArgument,
                           "this stack has a TURN server, and its relays are made on the media sockets STUN names: a "
                           "stack that relays keeps asking STUN"));
                     });
}

// Hands out one queued datagram in two steps: look at the next one and fill the local record, then
// tell the stack it was sent. Until that second step the datagram stays queued, so an early return
// loses nothing.
Result<void, ApiError> poll_stun_body(TovrekHandle handle, TovrekTransmit* transmit) {
  auto copy = read_transmit_record(transmit);
  if (!copy) return make_unexpected(std::move(copy.error()));
  TovrekTransmit& out = *copy;

  // Lack of room is remembered in a flag instead of being returned as an error from the body,
  // because an error there would skip the write-back and the host would never see the length it
  // needs.
  bool held_back = false;
  auto taken = enter_stack(
      api_stacks(), handle, StackCall{}, [&](ApiStack& stack, const StackFrameContext&) -> Result<void, ApiError> {
        stack::Stack& nat = stack.inner().stack;
        std::optional<stack::StunTransmit> next = nat.poll_stun_transmit();
        // Nothing waiting is a success, and the record is written back as read_transmit_record
        // prepared it.
        if (!next) return {};
        // With 120 bytes waiting and a capacity of 100, `len` becomes 120, nothing is copied and
        // the datagram stays. A later call with a capacity of 120 or more takes it; an exact fit
        // is enough.
        if (next->bytes->size() > out.capacity) {
          out.len = next->bytes->size();
          held_back = true;
          return {};
        }
        // Both addresses are written before the payload is copied and before the datagram is
        // marked as sent, so a failure here leaves it queued.
        auto destination = write_address_text(out.destination, next->destination, "the destination");
        if (!destination) return make_unexpected(std::move(destination.error()));
        auto source = write_address_text(out.source, next->local, "the socket to send from");
        if (!source) return make_unexpected(std::move(source.error()));
        // The guard matters because memcpy must not be given a null pointer even for zero bytes,
        // and an empty buffer may have one.
        if (!next->bytes->empty()) std::memcpy(out.data, next->bytes->data(), next->bytes->size());
        out.len = next->bytes->size();
        out.protocol = relay_protocol_of(next->transport);
        out.destination_len = *destination;
        out.source_len = *source;
        // Must stay the last step: it lets go of the datagram, so everything that can fail inside
        // this body has to come before it.
        nat.stun_transmit_sent();
        return {};
      });
  if (!taken) return taken;
  // Runs for both a taken and a held-back datagram; only the status that follows tells the host
  // which it was.
  if (auto written = write_back_versioned(versioned::kTransmit, transmit, out); !written) return written;
  if (held_back) {
    return make_unexpected(api_error(TovrekStatus::BufferTooSmall,
                                     "the request is {} bytes and there is room for {}; it is still here, and the next "
                                     "call with room for it takes it",
                                     out.len, out.capacity));
  }
  return {};
}

// Checks the bytes, then the sender, then the receiving socket, all before the stack is entered.
// The stack then decides by both addresses and the content whether the datagram belongs to it.
Result<void, ApiError> receive_stun_body(TovrekHandle handle, const uint8_t* data, size_t len, const char* from,
                                         size_t from_len, const char* to, size_t to_len, uint64_t now_ms) {
  if (auto ok = check_signalling_bytes(data, len, "a datagram"); !ok) return ok;
  auto source = read_address_argument(from, from_len, "from");
  if (!source) return make_unexpected(std::move(source.error()));
  // An empty `to` is caught before the address is read so that the refusal can say why it is
  // needed.
  if (to_len == 0) {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument,
                                    "to names the socket the datagram arrived on, and a media socket has no default"));
  }
  auto local = read_address_argument(to, to_len, "to");
  if (!local) return make_unexpected(std::move(local.error()));
  return enter_stack(api_stacks(), handle, StackCall{.now_ms = now_ms},
                     [&](ApiStack& stack, const StackFrameContext& frame) -> Result<void, ApiError> {
                       auto taken = stack.inner().stack.receive_stun(*source, *local, ByteSpan(data, len), *frame.now);
                       if (taken) return {};
                       // Without a NAT side the host gets WrongState, which says the stack was set
                       // up differently. Any other refusal is about this datagram and becomes
                       // InvalidArgument with both addresses.
                       if (taken.error().kind == stack::NatRefusal::Kind::NoNat) return make_unexpected(no_stack_nat());
                       return make_unexpected(api_error(
                           TovrekStatus::InvalidArgument,
                           "not an answer from the STUN or TURN server this stack asks, for a socket it asked about, "
                           "nor anything the call on that socket takes: from {}, on {}",
                           *source, *local));
                     });
}

// map_socket already has the signature local_socket_export expects of a body, so it is passed as
// it is; unmapping below works the same way.
Result<void, ApiError> map_socket_body(TovrekHandle handle, const char* local, size_t local_len, uint64_t now_ms) {
  return local_socket_export(handle, local, local_len, now_ms, map_socket);
}

Result<void, ApiError> unmap_socket_body(TovrekHandle handle, const char* local, size_t local_len, uint64_t now_ms) {
  return local_socket_export(handle, local, local_len, now_ms, unmap_socket);
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_stack_stun_servers(TovrekHandle stack, const char* servers,
                                                             size_t servers_len, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::stun_servers_body(stack, servers, servers_len, now_ms); });
}

// A BufferTooSmall answer still updates the record: its `len` is the room the next call needs.
extern "C" TOVREK_API TovrekStatus tovrek_stack_poll_stun(TovrekHandle stack, TovrekTransmit* transmit) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::poll_stun_body(stack, transmit); });
}

// `from` is the server or peer that sent the datagram and `to` the host's own socket it arrived
// on; swapping them makes the stack look up the wrong socket.
extern "C" TOVREK_API TovrekStatus tovrek_stack_receive_stun(TovrekHandle stack, const uint8_t* data, size_t len,
                                                             const char* from, size_t from_len, const char* to,
                                                             size_t to_len, uint64_t now_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::receive_stun_body(stack, data, len, from, from_len, to, to_len, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_nat_map(TovrekHandle stack, const char* local, size_t local_len,
                                                        uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::map_socket_body(stack, local, local_len, now_ms); });
}

// Takes the same `local` address that was given to tovrek_stack_nat_map.
extern "C" TOVREK_API TovrekStatus tovrek_stack_nat_unmap(TovrekHandle stack, const char* local, size_t local_len,
                                                          uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::unmap_socket_body(stack, local, local_len, now_ms); });
}
