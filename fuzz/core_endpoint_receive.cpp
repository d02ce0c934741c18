// The endpoint's input entry fed datagrams, stream chunks, closes and timer
// passes in an order and slicing the input chooses. Nothing the network sends
// may crash it, and after a timer pass nothing is left due.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tovrek-core/endpoint/endpoint.hpp"

using namespace tovrek;
using namespace tovrek::core;

namespace {

SocketAddress sa(std::string_view text) { return *SocketAddress::parse(text); }

void bind_all(Endpoint& ep, Instant now) {
  (void)ep.receive_message(transport_input::Bound{sa("192.0.2.1:5060"), std::nullopt, 1, Transport::Udp}, now);
  (void)ep.receive_message(transport_input::Bound{sa("192.0.2.1:5060"), sa("192.0.2.9:5080"), 2, Transport::Tcp}, now);
  (void)ep.receive_message(transport_input::Bound{sa("[2001:db8::1]:5061"), sa("[2001:db8::9]:5061"), 3, Transport::Tls},
                           now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<uint8_t, 32> entropy{};
  EndpointConfig config;
  if (size > 0 && (data[0] & 1)) config.message_limits = MessageLimits{2000, 300, 12};
  if (size > 0 && (data[0] & 2)) config.strict_line_endings = true;
  auto made = Endpoint::create(config, ByteSpan(entropy.data(), entropy.size()));
  if (!made) abort();
  Endpoint ep = std::move(*made);
  Instant now = Instant::from_millis(1000);
  bind_all(ep, now);

  // Records: an operation byte, a length byte, then that many bytes.
  size_t at = size > 0 ? 1 : 0;
  while (at + 2 <= size) {
    uint8_t op = data[at];
    size_t len = std::min<size_t>(data[at + 1] * 16u + (op >> 4), size - at - 2);
    ByteSpan chunk(data + at + 2, len);
    at += 2 + len;
    switch (op & 7) {
      case 0:
      case 1:
        (void)ep.receive_message(transport_input::Datagram{sa("192.0.2.9:5080"), sa("192.0.2.1:5060"), chunk, 1}, now);
        break;
      case 2:
      case 3: (void)ep.receive_message(transport_input::StreamBytes{chunk, 2}, now); break;
      case 4: (void)ep.receive_message(transport_input::StreamBytes{chunk, 3}, now); break;
      case 5: (void)ep.receive_message(transport_input::StreamClosed{op & 8 ? 2u : 3u}, now); break;
      case 6: bind_all(ep, now); break;
      case 7: {
        now = now + Duration::from_millis(static_cast<uint64_t>(op >> 3) * 997);
        ep.process_timers(now);
        auto next = ep.next_deadline();
        if (next && *next <= now) abort();
        break;
      }
    }
    while (auto m = ep.poll_transmit())
      if (m->view().size() > 70000) abort();
    while (ep.poll_event()) {
    }
  }
  return 0;
}
