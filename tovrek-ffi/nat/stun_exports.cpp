// The STUN client's road across the ABI: the server list, the datagrams it
// (and the relays, and calls' ICE) wants sent from media sockets, what comes
// back from the servers, and the media sockets the host has mapped.
#include <cstring>

#include "tovrek-ffi/nat/socket_export.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"
#include "tovrek-ffi/stack/api_stack.hpp"
#include "tovrek-ffi/stack/signalling_io.hpp"
#include "tovrek-ffi/stack/stack_nat.hpp"

namespace tovrek::ffi {
namespace {

Result<void, ApiError> replace_stun_servers(StackInner& s, const std::vector<SocketAddress>& list, Instant now) {
  if (!s.core.nat()) {
    if (list.empty()) return {};
    NatSettings settings;
    settings.stun_server = list.front();
    settings.stun_fallbacks.assign(list.begin() + 1, list.end());
    enable_stack_nat(s, settings, now);
    refresh_reachable_addresses(s, now);
    return {};
  }
  if (list.empty()) {
    if (s.core.engine().network.turn) {
      return make_unexpected(
          ApiError(TovrekStatus::InvalidArgument,
                   "this stack has a TURN server, and its relays are made on the media sockets STUN names: a stack "
                   "that relays keeps asking STUN"));
    }
    struct Moved {
      SocketAddress mapped;
      uint32_t transport;
      SocketAddress socket;
    };
    std::vector<Moved> moves;
    for (const auto& [socket, transport] : s.core.nat()->signalling_sockets)
      if (auto mapped = s.core.engine().network.nat->mapped_address(socket)) moves.push_back({*mapped, transport, socket});
    disable_stack_nat(s);
    for (const Moved& m : moves) apply_signalling_mapping(s, m.transport, m.mapped, m.socket, now);
    return {};
  }
  s.core.engine().network.nat->replace_servers(list, now);
  drain_after_call(s);
  return {};
}

Result<void, ApiError> stun_servers_body(TovrekHandle handle, const char* servers, size_t servers_len,
                                         uint64_t now_ms) {
  auto text = read_text_argument(servers, servers_len, "servers");
  if (!text) return make_unexpected(std::move(text.error()));
  std::vector<SocketAddress> list;
  if (*text) {
    auto read = read_address_list(**text, "servers");
    if (!read) return make_unexpected(std::move(read.error()));
    list = std::move(*read);
  }
  return enter_stack(api_stacks(), handle, StackCall{.now_ms = now_ms},
                     [&](ApiStack& stack, const StackFrameContext& frame) -> Result<void, ApiError> {
                       return replace_stun_servers(stack.inner(), list, *frame.now);
                     });
}

// The next datagram for a media socket: its mapping request first, then
// relay and ICE traffic. Left at the head when it does not fit.
struct MediaDatagram {
  const Bytes* bytes = nullptr;
  SocketAddress local;
  SocketAddress destination;
  uint32_t protocol = TOVREK_TRANSPORT_UDP;
  bool from_media_stun = false;
};

std::optional<MediaDatagram> next_media_datagram(stack::NatSide& nat) {
  if (!nat.media_stun.empty()) {
    const stack::MediaStun& m = nat.media_stun.front();
    return MediaDatagram{&m.bytes, m.local, m.destination, TOVREK_TRANSPORT_UDP, true};
  }
  if (!nat.relay.empty()) {
    const stack::RelayDatagram& r = nat.relay.front();
    return MediaDatagram{&r.bytes, r.local, r.destination, relay_protocol_of(r.transport), false};
  }
  return std::nullopt;
}

Result<void, ApiError> poll_stun_body(TovrekHandle handle, TovrekTransmit* transmit) {
  auto copy = read_transmit_record(transmit);
  if (!copy) return make_unexpected(std::move(copy.error()));
  TovrekTransmit& out = *copy;

  bool held_back = false;
  auto taken = enter_stack(
      api_stacks(), handle, StackCall{}, [&](ApiStack& stack, const StackFrameContext&) -> Result<void, ApiError> {
        StackInner& s = stack.inner();
        if (!s.core.nat()) return {};
        drain_after_call(s);
        while (auto pending = s.core.engine().poll_stun()) {
          s.core.nat()->relay.push_back(stack::RelayDatagram{std::move(pending->bytes), pending->local,
                                                             pending->destination, engine::TurnTransport::Udp});
        }
        std::optional<MediaDatagram> next = next_media_datagram(*s.core.nat());
        if (!next) return {};
        if (next->bytes->size() > out.capacity) {
          out.len = next->bytes->size();
          held_back = true;
          return {};
        }
        auto destination = write_address_text(out.destination, next->destination, "the destination");
        if (!destination) return make_unexpected(std::move(destination.error()));
        auto source = write_address_text(out.source, next->local, "the socket to send from");
        if (!source) return make_unexpected(std::move(source.error()));
        if (!next->bytes->empty()) std::memcpy(out.data, next->bytes->data(), next->bytes->size());
        out.len = next->bytes->size();
        out.protocol = next->protocol;
        out.destination_len = *destination;
        out.source_len = *source;
        if (next->from_media_stun)
          s.core.nat()->media_stun.pop_front();
        else
          s.core.nat()->relay.pop_front();
        return {};
      });
  if (!taken) return taken;
  if (auto written = write_back_versioned(versioned::kTransmit, transmit, out); !written) return written;
  if (held_back) {
    return make_unexpected(api_error(TovrekStatus::BufferTooSmall,
                                     "the request is {} bytes and there is room for {}; it is still here, and the next "
                                     "call with room for it takes it",
                                     out.len, out.capacity));
  }
  return {};
}

Result<void, ApiError> receive_stun_body(TovrekHandle handle, const uint8_t* data, size_t len, const char* from,
                                         size_t from_len, const char* to, size_t to_len, uint64_t now_ms) {
  if (auto ok = check_signalling_bytes(data, len, "a datagram"); !ok) return ok;
  auto source = read_address_argument(from, from_len, "from");
  if (!source) return make_unexpected(std::move(source.error()));
  if (to_len == 0) {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument,
                                    "to names the socket the datagram arrived on, and a media socket has no default"));
  }
  auto local = read_address_argument(to, to_len, "to");
  if (!local) return make_unexpected(std::move(local.error()));
  return enter_stack(api_stacks(), handle, StackCall{.now_ms = now_ms},
                     [&](ApiStack& stack, const StackFrameContext& frame) -> Result<void, ApiError> {
                       StackInner& s = stack.inner();
                       ByteSpan bytes(data, len);
                       if (nat_takes_datagram(s, *local, *source, bytes, *frame.now)) return {};
                       if (s.core.engine().receive_stun(*local, *source, bytes, *frame.now)) return {};
                       if (!s.core.nat()) return make_unexpected(no_stack_nat());
                       return make_unexpected(api_error(
                           TovrekStatus::InvalidArgument,
                           "not an answer from the STUN or TURN server this stack asks, for a socket it asked about, "
                           "nor anything the call on that socket takes: from {}, on {}",
                           *source, *local));
                     });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_stack_stun_servers(TovrekHandle stack, const char* servers,
                                                             size_t servers_len, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::stun_servers_body(stack, servers, servers_len, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_poll_stun(TovrekHandle stack, TovrekTransmit* transmit) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::poll_stun_body(stack, transmit); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_receive_stun(TovrekHandle stack, const uint8_t* data, size_t len,
                                                             const char* from, size_t from_len, const char* to,
                                                             size_t to_len, uint64_t now_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::receive_stun_body(stack, data, len, from, from_len, to, to_len, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_nat_map(TovrekHandle stack, const char* local, size_t local_len,
                                                        uint64_t now_ms) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::local_socket_export(stack, local, local_len, now_ms, tovrek::ffi::nat_map_body);
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_nat_unmap(TovrekHandle stack, const char* local, size_t local_len,
                                                          uint64_t now_ms) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::local_socket_export(stack, local, local_len, now_ms, tovrek::ffi::nat_unmap_body);
  });
}
