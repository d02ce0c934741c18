/*
 * Starts a network test for the host and later turns the finished test into one event. On the way
 * in, the config is checked and copied outside the stack, then its handles are resolved, the probe
 * socket is mapped and the test is started inside enter_stack. The test's number links the two
 * halves: the host's handles are stored under it in network_test_handles at the start and taken
 * out again when the event is built. The event holds a result for each probe and one overall
 * verdict, where a higher number is worse.
 */
#include "tovrek-ffi/network/network_test.hpp"

#include <algorithm>
#include <limits>

#include "tovrek-ffi/events/event_numbers.hpp"
#include "tovrek-ffi/events/poll_event_builders.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/nat/stack_nat.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"

namespace tovrek::ffi {
namespace {

constexpr uint32_t kDefaultEchoMs = 8000;
constexpr uint32_t kDefaultTimeoutMs = 30000;
// The order of these values matters: the verdict is built with std::max, so silent has to rank
// above answered, and answered above not tested.
constexpr uint32_t kProbeNotTested = 0;
constexpr uint32_t kProbeAnswered = 1;
constexpr uint32_t kProbeSilent = 2;

// Clamps before narrowing, since a plain cast would wrap: 4294967296 ms would come out as 0, but
// here gives 4294967295.
uint32_t saturated_millis(Duration d) {
  return static_cast<uint32_t>(std::min<uint64_t>(d.as_millis(), std::numeric_limits<uint32_t>::max()));
}

OutboxEntry network_test_event(TovrekHandle handle, const stack::NetworkTestRecord& t,
                               const NetworkTestHandles& handles, const stack::SocketNatStatus& status) {
  OutboxEntry entry;
  entry.event = poll_step_event(handle, TOVREK_EVENT_KIND_NETWORK_TEST);
  entry.event.account = handles.account;
  entry.event.call = handles.echo_call;
  TovrekNetworkTestEvent& e = entry.event.payload.network_test;
  e.test = t.number;
  std::array<std::string, 2> parts;  // local, mapped
  if (t.stun_socket) parts[0] = to_string(*t.stun_socket);
  // Without a STUN socket, or with no mapping, the STUN and NAT fields stay as poll_step_event
  // left them. A mapping still pending when the test ends counts as silent, just like an
  // unanswered one.
  if (t.stun_socket) {
    switch (status.mapping) {
      case stack::SocketNatStatus::Mapping::None: break;
      case stack::SocketNatStatus::Mapping::Pending:
      case stack::SocketNatStatus::Mapping::Unanswered: e.stun = kProbeSilent; break;
      case stack::SocketNatStatus::Mapping::Mapped:
        e.stun = kProbeAnswered;
        parts[1] = to_string(status.mapped);
        // Compares the socket with its mapped address. Equal means no NAT. With a socket on port
        // 4000, another IP on port 4000 gives ADDRESS, while port 4001 gives ADDRESS_AND_PORT,
        // even if the IP is the same.
        e.nat = status.mapped == *t.stun_socket                  ? TOVREK_NAT_KIND_NONE
                : status.mapped.port() == t.stun_socket->port() ? TOVREK_NAT_KIND_ADDRESS
                                                                : TOVREK_NAT_KIND_ADDRESS_AND_PORT;
        break;
    }
  }
  if (t.probe_socket && status.relay != stack::SocketNatStatus::Relay::NoRelayServer) {
    e.turn = status.relay == stack::SocketNatStatus::Relay::Present ? kProbeAnswered : kProbeSilent;
    e.turn_protocol = status.relay_transport ? relay_protocol_of(*status.relay_transport) : 0;
  }
  // From here on the verdict only rises. It starts between 0 and 2, the worse of STUN and TURN.
  uint32_t verdict = std::max(e.stun, e.turn);
  if (t.probe) {
    switch (t.server) {
      case stack::NetworkTestRecord::Server::Answered:
        e.server = TOVREK_SERVER_REACH_ANSWERED;
        e.server_status = t.server_status;
        e.server_round_trip_ms = saturated_millis(t.server_round_trip);
        // An answering server lifts an untested 0 to 1 but does not hide a silent probe: a 2 stays
        // 2.
        verdict = std::max<uint32_t>(verdict, 1);
        break;
      case stack::NetworkTestRecord::Server::Open:
      case stack::NetworkTestRecord::Server::NoAnswer:
        e.server = TOVREK_SERVER_REACH_NO_ANSWER;
        // A plain assignment is enough, as the value so far is at most 2.
        verdict = 3;
        break;
      case stack::NetworkTestRecord::Server::TransportFailed:
        e.server = TOVREK_SERVER_REACH_TRANSPORT_FAILED;
        verdict = 3;
        break;
    }
  }
  if (t.echo != stack::NetworkTestRecord::Echo::None) {
    engine::EchoQuality q;
    // The final result comes first, then the latest measurement if the echo is still being
    // measured. With neither, an empty measurement is rated, so the echo fields are filled in
    // every case.
    if (t.echo_result)
      q = *t.echo_result;
    else if (t.echo == stack::NetworkTestRecord::Echo::Measuring && t.latest)
      q = engine::network_test_echo_quality(*t.latest);
    else
      q = engine::network_test_echo_quality(engine::EchoMeasurement{});
    e.echo = q.loss_percent < 100.0 ? kProbeAnswered : kProbeSilent;
    e.echo_verdict = q.verdict;
    e.loss_percent = static_cast<float>(q.loss_percent);
    e.jitter_ms = static_cast<float>(q.jitter.as_micros()) / 1000.0f;
    // Tells a missing round trip from one that rounds down to 0 ms, since round_trip_ms is 0 for
    // both.
    e.has_round_trip = q.round_trip ? 1 : 0;
    e.round_trip_ms = q.round_trip ? saturated_millis(*q.round_trip) : 0;
    e.one_way_delay_ms = saturated_millis(q.one_way_delay);
    e.r_factor = q.r_factor;
    e.mos = q.mos;
    verdict = std::max<uint32_t>(verdict, q.verdict);
  }
  e.verdict = verdict;
  // parts dies when this function returns, so the event's texts are set from the slices own_slices
  // gives for the entry, in the order of parts: local, then mapped.
  auto slices = own_slices(entry, parts);
  set_event_text(e.local, e.local_len, slices[0]);
  set_event_text(e.mapped, e.mapped_len, slices[1]);
  return entry;
}

ApiError clock_overflow(uint64_t now_ms) {
  return api_error(TovrekStatus::InvalidArgument, "now_ms is {}, which is further ahead than a clock reaches", now_ms);
}

// The config's handles as the stack's ids, then the probe socket mapped,
// then the test itself.
Result<uint32_t, ApiError> start_network_test(StackInner& s, const TovrekNetworkTestConfig& c,
                                              const std::optional<SocketAddress>& probe_socket, Instant now,
                                              uint64_t now_ms) {
  stack::Stack::NetworkTestRequest request;
  request.echo_duration = Duration::from_millis(c.echo_ms != 0 ? c.echo_ms : kDefaultEchoMs);
  // A zero in the config selects the default. With both times zero, the deadline is now + 30000
  // ms, and the check below also needs now + 38000 ms to fit the clock.
  auto deadline = now.checked_add(Duration::from_millis(c.timeout_ms != 0 ? c.timeout_ms : kDefaultTimeoutMs));
  // A measurement starts no earlier than now and ends within the clock too.
  if (!deadline || !deadline->checked_add(request.echo_duration)) return make_unexpected(clock_overflow(now_ms));
  request.deadline = *deadline;
  // Both handles are resolved before the socket is mapped or the test started, so an unknown
  // handle is refused while the stack is still unchanged.
  if (c.account != TOVREK_HANDLE_NONE) {
    auto id = s.accounts.lookup(c.account);
    if (!id) return make_unexpected(std::move(id.error()));
    request.account = *id;
  }
  if (c.echo_call != TOVREK_HANDLE_NONE) {
    auto id = s.calls.lookup(c.echo_call);
    if (!id) return make_unexpected(std::move(id.error()));
    request.echo_call = *id;
  }
  if (probe_socket) {
    if (auto mapped = map_socket(s.stack, *probe_socket, now); !mapped) return make_unexpected(std::move(mapped.error()));
    request.probe_socket = probe_socket;
  }
  auto number = s.stack.start_network_test(request, now);
  if (!number) return make_unexpected(agent_error_to_status(number.error()));
  // The request carries the stack's ids, but the event must name the host's handles, so these are
  // kept under the test's number. This comes after the start, because the number does not exist
  // before it.
  s.network_test_handles[*number] = NetworkTestHandles{.account = c.account, .echo_call = c.echo_call};
  return *number;
}

Result<void, ApiError> network_test_body(TovrekHandle handle, const TovrekNetworkTestConfig* config, uint64_t now_ms,
                                         uint32_t* out_test) {
  // Checked before anything starts, so no test runs whose number could not be handed back.
  if (out_test == nullptr) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "out_test is null"));
  auto copy = read_versioned(versioned::kNetworkTestConfig, config);
  if (!copy) return make_unexpected(std::move(copy.error()));
  const TovrekNetworkTestConfig& c = *copy;
  std::optional<SocketAddress> probe_socket;
  // Only a null pointer with length 0 means no probe socket. If just one of the two is set,
  // read_address_argument refuses the pair.
  if (c.probe_socket != nullptr || c.probe_socket_len != 0) {
    auto read = read_address_argument(c.probe_socket, c.probe_socket_len, "probe_socket");
    if (!read) return make_unexpected(std::move(read.error()));
    probe_socket = *read;
  }
  uint32_t number = 0;
  auto started = enter_stack(api_stacks(), handle, StackCall{.now_ms = now_ms},
                             [&](ApiStack& stack, const StackFrameContext& frame) -> Result<void, ApiError> {
                               auto n = start_network_test(stack.inner(), c, probe_socket, *frame.now, now_ms);
                               if (!n) return make_unexpected(std::move(n.error()));
                               number = *n;
                               return {};
                             });
  if (!started) return started;
  *out_test = number;
  return {};
}

}  // namespace

OutboxEntry network_test_entry(TovrekHandle handle, StackInner& s, const stack::FinishedNetworkTest& done) {
  // extract removes the entry as it reads it, so the map does not grow with finished tests. A
  // number that is not in the map gives default handles.
  auto handles = s.network_test_handles.extract(done.test.number);
  return network_test_event(handle, done.test, handles ? handles.mapped() : NetworkTestHandles{}, done.status);
}

}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_stack_network_test(TovrekHandle stack, const TovrekNetworkTestConfig* config,
                                                             uint64_t now_ms, uint32_t* out_test) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::network_test_body(stack, config, now_ms, out_test); });
}
