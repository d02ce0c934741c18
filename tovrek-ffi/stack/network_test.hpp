#pragma once
// The network tests a stack runs: what each asks (a STUN socket, a relay, an
// OPTIONS to an account's server, an echo call), what it learnt so far, and
// the one "network test" event it ends with.
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ffi/events/event_outbox.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ua/agent/event.hpp"
#include "tovrek/engine/network_test.hpp"

namespace tovrek::ffi {

struct StackInner;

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
  TovrekHandle account = TOVREK_HANDLE_NONE;
  TovrekHandle echo_call = TOVREK_HANDLE_NONE;
};

struct NetworkTests {
  uint32_t counter = 0;
  std::vector<NetworkTestRecord> running;
};

// Advances every running test at `now`; each that is over adds its event.
void run_network_tests(TovrekHandle handle, StackInner& s, Instant now, std::vector<OutboxEntry>& entries);
// The earliest of the tests' deadlines and measurement ends.
std::optional<Instant> network_tests_due(const NetworkTests& tests);
// The answer to a test's OPTIONS; a probe no test is waiting for is dropped.
void network_test_probe_answered(NetworkTests& tests, const ua::event::ServerProbed& probed);

}  // namespace tovrek::ffi
