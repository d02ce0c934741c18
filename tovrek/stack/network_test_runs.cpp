// The network tests the host starts, as the poll advances them.
#include <memory>
#include <utility>

#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/probe/probe_commands.hpp"
#include "tovrek/engine/guarded.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {
namespace {

// The echo call's statistics, when its session runs and this thread is not
// already inside it.
std::optional<engine::EchoMeasurement> echo_statistics(const Stack& stack, uint32_t call, Instant now) {
  std::shared_ptr<session::SharedMediaSession> shared = stack.media_session(call);
  if (!shared) return std::nullopt;
  engine::HeldSession held(std::move(shared));
  if (!held.entered() || held.was_poisoned()) return std::nullopt;
  const session::StreamStatistics stats = held.session().statistics(now);
  engine::EchoMeasurement m;
  m.received = stats.quality.received;
  m.lost = stats.quality.lost + stats.quality.discarded_late;
  m.round_trip = stats.round_trip;
  m.jitter = stats.quality.jitter;
  m.playout_delay = stats.quality.delay;
  return m;
}

// Waits for the echo call's media, then measures it for the test's echo
// duration and hangs the call up; a test past its deadline stops waiting.
void advance_echo(Stack& stack, NetworkTestRecord& t, Instant now) {
  if (t.echo != NetworkTestRecord::Echo::Waiting && t.echo != NetworkTestRecord::Echo::Measuring) return;
  std::optional<engine::EchoMeasurement> stats = echo_statistics(stack, t.echo_call_id, now);
  if (t.echo == NetworkTestRecord::Echo::Waiting) {
    if (stats) {
      t.echo = NetworkTestRecord::Echo::Measuring;
      t.measuring_since = now;
      t.latest = stats;
    } else if (now >= t.deadline) {
      t.echo = NetworkTestRecord::Echo::Done;
    }
    return;
  }
  if (!stats) {
    // The call's media is gone: what it measured last stands.
    t.echo_result = engine::network_test_echo_quality(t.latest.value_or(engine::EchoMeasurement{}));
    t.echo = NetworkTestRecord::Echo::Done;
    return;
  }
  t.latest = stats;
  if (now >= t.measuring_since + t.echo_duration || now >= t.deadline) {
    (void)stack.call_commands().hangup(t.echo_call_id, now);
    t.echo_result = engine::network_test_echo_quality(*t.latest);
    t.echo = NetworkTestRecord::Echo::Done;
  }
}

// Whether a test still waits for its echo, its server's answer, its STUN
// socket's mapping or its relay.
bool test_pending(const NetworkTestRecord& t, const SocketNatStatus& status) {
  if (t.echo == NetworkTestRecord::Echo::Waiting || t.echo == NetworkTestRecord::Echo::Measuring) return true;
  if (t.probe && t.server == NetworkTestRecord::Server::Open) return true;
  if (t.stun_socket && status.mapping == SocketNatStatus::Mapping::Pending) return true;
  return t.probe_socket && status.relay == SocketNatStatus::Relay::Pending;
}

}  // namespace

Result<uint32_t, ua::Error> Stack::start_network_test(const NetworkTestRequest& request, Instant now) {
  NetworkTestRecord t;
  t.echo_duration = request.echo_duration;
  t.deadline = request.deadline;
  if (request.echo_call) {
    t.echo_call_id = *request.echo_call;
    t.echo = NetworkTestRecord::Echo::Waiting;
  }
  if (request.probe_socket) {
    t.probe_socket = request.probe_socket;
    t.stun_socket = request.probe_socket;
  } else if (nat_) {
    for (const auto& [socket, transport] : nat_->signalling_sockets) {
      if (transport != kMainTransport) continue;
      if (socket_nat_status(socket).mapping != SocketNatStatus::Mapping::None) t.stun_socket = socket;
      break;
    }
  }
  if (request.account) {
    auto probe = probe_commands().probe_server(*request.account, now);
    if (!probe) {
      if (request.probe_socket) (void)nat_unmap(*request.probe_socket, now);
      return make_unexpected(std::move(probe.error()));
    }
    t.probe = *probe;
  }
  t.number = network_tests_.counter++;
  network_tests_.running.push_back(std::move(t));
  return network_tests_.running.back().number;
}

std::vector<FinishedNetworkTest> Stack::step_network_tests(Instant now) {
  std::vector<FinishedNetworkTest> finished;
  if (network_tests_.running.empty()) return finished;
  // Taken out while they advance: a hangup or an unmap on the way reaches
  // the rest of the stack, never the list.
  std::vector<NetworkTestRecord> running = std::move(network_tests_.running);
  network_tests_.running.clear();
  std::vector<NetworkTestRecord> still;
  for (NetworkTestRecord& t : running) {
    advance_echo(*this, t, now);
    const SocketNatStatus status = t.stun_socket ? socket_nat_status(*t.stun_socket) : SocketNatStatus{};
    if (now < t.deadline && test_pending(t, status)) {
      still.push_back(std::move(t));
      continue;
    }
    if (t.probe_socket) (void)nat_unmap(*t.probe_socket, now);
    finished.push_back(FinishedNetworkTest{std::move(t), status});
  }
  network_tests_.running = std::move(still);
  return finished;
}

}  // namespace tovrek::stack
