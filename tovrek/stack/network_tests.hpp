#pragma once
// The network tests a stack runs: what each asks (a STUN socket, a relay, an
// OPTIONS to an account's server, an echo call) and what it learnt so far.
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ua/event.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek/engine/network_test.hpp"

namespace tovrek::stack {

struct NetworkTestRecord {
  enum class Server : uint8_t { Open, Answered, NoAnswer, TransportFailed };
  enum class Echo : uint8_t { None, Waiting, Measuring, Done };

  uint32_t number = 0;
  std::optional<ua::ProbeHandle> probe;
  Server server = Server::Open;
  uint16_t server_status = 0;
  Duration server_round_trip;
  Echo echo = Echo::None;
  uint32_t echo_call_id = 0;
  Instant measuring_since;
  std::optional<engine::EchoMeasurement> latest;
  std::optional<engine::EchoQuality> echo_result;
  Duration echo_duration;
  Instant deadline;
  std::optional<SocketAddress> probe_socket;
  std::optional<SocketAddress> stun_socket;
};

struct NetworkTests {
  uint32_t counter = 0;
  std::vector<NetworkTestRecord> running;

  // The earliest of the tests' deadlines and measurement ends.
  std::optional<Instant> next_deadline() const;
  // The answer to a test's OPTIONS; a probe no test is waiting for is dropped.
  void probe_answered(const ua::event::ServerProbed& probed);
};

}  // namespace tovrek::stack
