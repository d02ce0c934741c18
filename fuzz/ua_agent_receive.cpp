// The agent's input entry fed binds, datagrams, stream chunks, closes,
// failures and link ends in an order and slicing the input chooses. Nothing
// the network or the host sends may crash it, every input leaves the
// endpoint's event queue drained, and what it queues stays bounded.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/websocket/link.hpp"

using namespace tovrek;
using namespace tovrek::ua;
namespace in = tovrek::core::transport_input;

namespace {

SocketAddress sa(std::string_view text) { return *SocketAddress::parse(text); }

const std::array<SocketAddress, 4> kPeers = {sa("192.0.2.9:5080"), sa("192.0.2.10:5060"), sa("[2001:db8::9]:5061"),
                                             sa("127.0.0.1:5062")};
constexpr std::array<core::Transport, 5> kKinds = {core::Transport::Udp, core::Transport::Tcp, core::Transport::Tls,
                                                   core::Transport::Ws, core::Transport::Wss};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<uint8_t, 32> entropy{};
  core::EndpointConfig config;
  if (size > 0 && (data[0] & 1)) config.message_limits = core::MessageLimits{2000, 300, 12};
  auto made = Agent::create(config, ByteSpan(entropy.data(), entropy.size()));
  if (!made) abort();
  Agent agent = std::move(*made);
  Instant now = Instant::from_millis(1000);
  if (size > 0 && (data[0] & 2)) agent.start_recording("fuzz");
  (void)agent.receive(in::Bound{sa("192.0.2.1:5060"), std::nullopt, 1, core::Transport::Udp}, now);

  // Records: an operation byte, a length byte, then that many bytes. The
  // operation's high bits pick the transport (1 to 8) and the peer.
  size_t at = size > 0 ? 1 : 0;
  while (at + 2 <= size) {
    uint8_t op = data[at];
    size_t len = std::min<size_t>(data[at + 1], size - at - 2);
    ByteSpan chunk(data + at + 2, len);
    at += 2 + len;
    core::TransportId transport = 1 + ((op >> 3) & 7);
    const SocketAddress& peer = kPeers[op >> 6];
    switch (op & 7) {
      case 0:
      case 1: (void)agent.receive(in::Datagram{peer, sa("192.0.2.1:5060"), chunk, transport}, now); break;
      case 2:
      case 3: (void)agent.receive(in::StreamBytes{chunk, transport}, now); break;
      case 4: {
        std::optional<SocketAddress> remote;
        if (len > 0 && (chunk[0] & 1)) remote = peer;
        core::Transport kind = kKinds[len > 0 ? chunk[0] % kKinds.size() : 0];
        (void)agent.receive(in::Bound{sa("192.0.2.1:5060"), remote, transport, kind}, now);
        break;
      }
      case 5: (void)agent.receive(in::StreamClosed{transport}, now); break;
      case 6: {
        auto reason = static_cast<core::TransportFailureReason>(len % 6);
        (void)agent.receive(in::Failed{transport, reason}, now);
        break;
      }
      case 7: {
        static constexpr std::array<LinkEnd, 3> kEnds = {LinkEnd::TimedOut, LinkEnd::Closed, LinkEnd::Failed};
        agent.end_link(transport, "link ended", kEnds[len % 3], now);
        agent.drive(now);
        now = now + Duration::from_millis(len * 37);
        agent.endpoint().process_timers(now);
        agent.drive(now);
        break;
      }
    }
    if (agent.endpoint().pending_events() != 0) abort();
    while (auto m = agent.endpoint().poll_transmit())
      if (m->view().size() > 70000) abort();
    while (agent.pop_event()) {
    }
  }
  (void)agent.stop_recording();
  return 0;
}
