#pragma once
// One SIP stack with its media: the user agent, the media engine and what
// binds them to the host's transports, NAT servers and network tests. It
// takes no lock and never calls the host; its owner calls it under the
// stack's mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/transport.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/engine/log.hpp"
#include "tovrek/engine/rtp_port_pool.hpp"
#include "tovrek/engine/settings.hpp"
#include "tovrek/stack/account_extras.hpp"
#include "tovrek/stack/nat_side.hpp"
#include "tovrek/stack/network_tests.hpp"
#include "tovrek/stack/transport_failures.hpp"

namespace tovrek::stack {

// The transport number of the main transport, bound when the stack is made.
inline constexpr uint32_t kMainTransport = 0;

// What a stack is made from, besides its user agent.
struct StackConfig {
  core::Transport transport = core::Transport::Udp;  // the main transport's
  SocketAddress bind_address;                        // the main transport's local address
  engine::MediaSettings media;
  ByteSpan media_seed;
  std::optional<engine::RtpPortRange> rtp_ports;
  engine::CallDefaults call_defaults;  // what every call's media starts from
  std::shared_ptr<engine::LogState> log;
};

class Stack {
 public:
  Stack(ua::Agent agent, StackConfig config);
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Marks the stack started; true only the first time.
  bool start();

  // The timers of what the stack runs, in this order: the agent's, the RTP
  // port pool's sweep, the NAT side's, the calls' media.
  void handle_timeout(Instant now);
  // The earliest of the agent's, the NAT side's, the network tests' and the
  // calls' media deadlines; none when nothing is scheduled.
  std::optional<Instant> next_deadline() const;

  // The parts themselves, for the ABI's exports until they call methods of
  // the stack instead.
  ua::Agent& agent() { return agent_; }
  const ua::Agent& agent() const { return agent_; }
  engine::Engine& engine() { return engine_; }
  const engine::Engine& engine() const { return engine_; }
  std::map<uint32_t, core::Transport>& transports() { return transports_; }
  const std::map<uint32_t, core::Transport>& transports() const { return transports_; }
  std::set<uint32_t>& connected_transports() { return connected_transports_; }
  SocketAddress& own_address() { return own_address_; }
  const SocketAddress& own_address() const { return own_address_; }
  std::optional<core::OutboundMessage>& held_transmit() { return held_transmit_; }
  std::vector<TransportFailureRecord>& transport_failures() { return transport_failures_; }
  std::set<uint32_t>& media_calls() { return media_calls_; }
  const std::set<uint32_t>& media_calls() const { return media_calls_; }
  std::optional<NatSide>& nat() { return nat_; }
  const std::optional<NatSide>& nat() const { return nat_; }
  NetworkTests& network_tests() { return network_tests_; }
  const NetworkTests& network_tests() const { return network_tests_; }
  std::map<uint32_t, AccountExtras>& account_extras() { return account_extras_; }
  const std::map<uint32_t, AccountExtras>& account_extras() const { return account_extras_; }

 private:
  ua::Agent agent_;
  engine::Engine engine_;
  // Transport number to protocol; number 0 is the main transport.
  std::map<uint32_t, core::Transport> transports_;
  // Bound numbers the host gave a remote address: connections.
  std::set<uint32_t> connected_transports_;
  // The main transport's local address: where datagrams given no `to` arrived.
  SocketAddress own_address_;
  // A message the host's buffer had no room for, offered before any other.
  std::optional<core::OutboundMessage> held_transmit_;
  // Closes and failures the host reported, raised by the next poll.
  std::vector<TransportFailureRecord> transport_failures_;
  // The calls whose media this stack runs (placed or answered with a media
  // address).
  std::set<uint32_t> media_calls_;
  // Present while the stack asks STUN servers.
  std::optional<NatSide> nat_;
  NetworkTests network_tests_;
  // Each account's SRTP mode and recording toggle, by account id.
  std::map<uint32_t, AccountExtras> account_extras_;
  bool started_ = false;
};

}  // namespace tovrek::stack
