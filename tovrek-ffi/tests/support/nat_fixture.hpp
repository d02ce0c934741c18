/*
 * Lets a test drive one stack by hand: create builds a config from the options, registers the two
 * recorders with the fixture's own record as user data, and time moves only by the values a test
 * passes in. Input goes in through the receive and map calls, poll runs the stack and its
 * callbacks append to seen, and the take calls remove what the stack wants sent. There is no
 * SetUp, so a test calls create before anything that uses the handle. The remaining helpers
 * prepare options and build a STUN server's answer.
 */
#pragma once
// A stack created with STUN (and, when asked, a TURN server) driven on a
// virtual clock: the host's side of the STUN exports, with the NAT, relay,
// TURN-stream, STUN-server and network-test events its polls raise.
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testing/stun_answer.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"
#include "tovrek-ffi/tests/support/test_support.hpp"
#include "tovrek-nat/stun/attributes.hpp"

namespace tovrek::ffi::testing {

// Copies by length, so the text needs no terminator, and turns a null pointer into an empty
// string.
inline std::string event_text(const char* p, size_t n) { return p == nullptr ? std::string() : std::string(p, n); }

// One flat record for several event kinds. Fields that the kind does not fill keep their zero or
// empty defaults, so check kind before reading state, whose meaning changes with it.
struct NatSeen {
  uint32_t kind = 0;
  uint64_t at = 0;
  uint32_t state = 0;  // mapping, relay outcome, stream or server state
  uint32_t signalling = 0;
  uint32_t transport = 0;
  uint32_t accounts = 0;
  uint32_t code = 0;
  uint32_t protocol = 0;
  std::string local, mapped, previous, relayed, reason, server;
  // Copied as a struct, so its text members are still the event's own pointers; local and mapped
  // above hold the copied text.
  TovrekNetworkTestEvent test{};
};

// Shared by both callbacks through user_data. The stack keeps its address, so it must outlive the
// stack.
struct NatRecorder {
  uint64_t now = 0;
  std::vector<NatSeen> events;
  std::vector<std::string> log;
};

// Copies what the event points to while the callback runs, reading just the payload member that
// matches the kind.
inline void record_nat_event(const TovrekEvent* event, void* user_data) {
  auto* r = static_cast<NatRecorder*>(user_data);
  NatSeen s;
  s.kind = event->kind;
  // The time given to the latest poll. The receive and map helpers pass their own time to the
  // stack but do not change this one.
  s.at = r->now;
  const TovrekEventPayload& p = event->payload;
  switch (event->kind) {
    case TOVREK_EVENT_KIND_NAT_MAPPING:
      s.state = p.nat.mapping;
      s.signalling = p.nat.signalling;
      s.transport = p.nat.transport;
      s.accounts = p.nat.accounts;
      s.local = event_text(p.nat.local, p.nat.local_len);
      s.mapped = event_text(p.nat.mapped, p.nat.mapped_len);
      s.previous = event_text(p.nat.previous, p.nat.previous_len);
      break;
    case TOVREK_EVENT_KIND_NAT_RELAY:
      s.state = p.relay.outcome;
      s.code = p.relay.code;
      s.local = event_text(p.relay.local, p.relay.local_len);
      s.relayed = event_text(p.relay.relayed, p.relay.relayed_len);
      s.mapped = event_text(p.relay.mapped, p.relay.mapped_len);
      s.reason = event_text(p.relay.reason, p.relay.reason_len);
      break;
    case TOVREK_EVENT_KIND_TURN_STREAM:
      s.state = p.turn_stream.state;
      s.protocol = p.turn_stream.protocol;
      s.local = event_text(p.turn_stream.local, p.turn_stream.local_len);
      s.server = event_text(p.turn_stream.server, p.turn_stream.server_len);
      break;
    case TOVREK_EVENT_KIND_STUN_SERVER:
      s.state = p.stun_server.state;
      s.server = event_text(p.stun_server.server, p.stun_server.server_len);
      s.previous = event_text(p.stun_server.previous, p.stun_server.previous_len);
      break;
    case TOVREK_EVENT_KIND_NETWORK_TEST:
      s.test = p.network_test;
      s.local = event_text(p.network_test.local, p.network_test.local_len);
      s.mapped = event_text(p.network_test.mapped, p.network_test.mapped_len);
      break;
    // Other kinds are still recorded, with kind and time alone.
    default: break;
  }
  r->events.push_back(std::move(s));
}

inline void record_nat_line(const TovrekLogRecord* record, void* user_data) {
  static_cast<NatRecorder*>(user_data)->log.emplace_back(record->message, record->message_len);
}

using Handed = HandedOut;

// The defaults give STUN without TURN: an empty turn_server leaves the TURN fields of the config
// unset, username and password included.
struct NatStackOptions {
  std::string stun_server = "192.0.2.1:3478";
  std::string stun_fallbacks;
  std::string turn_server;
  uint32_t turn_transport = 0;
  std::string turn_username = "alice";
  std::string turn_password = "secret";
  bool stun = true;
  std::string bind;  // the main socket; empty for the test config's
  std::function<void(TovrekStackConfig&)> adjust;  // any other field
};

// Leaves config.nat and the STUN fields as stack_test_config made them.
inline NatStackOptions without_stun() {
  NatStackOptions o;
  o.stun = false;
  return o;
}

// STUN stays on beside TURN, since only the turn fields differ from the defaults.
inline NatStackOptions with_turn(uint32_t transport, std::string password = "secret",
                                 std::string server = "192.0.2.9:3478") {
  NatStackOptions o;
  o.turn_server = std::move(server);
  o.turn_transport = transport;
  o.turn_password = std::move(password);
  return o;
}

class NatFixture : public ::testing::Test {
 public:
  void TearDown() override { destroy(); }
  // Resetting the handle makes a second call do nothing, so create and TearDown can both call it.
  void destroy() {
    if (stack != TOVREK_HANDLE_NONE) tovrek_stack_destroy(stack);
    stack = TOVREK_HANDLE_NONE;
  }
  // Replaces a stack made earlier. Events and log lines already in seen stay there, so a test that
  // creates twice finds both stacks' records together.
  void create(NatStackOptions o = {}) {
    destroy();
    // Moved into the member before the config is filled, because the config takes pointers into
    // these strings, not copies.
    options = std::move(o);
    TovrekStackConfig config = stack_test_config(record_nat_event, &seen);
    if (!options.bind.empty()) {
      config.bind_address = options.bind.data();
      config.bind_address_len = options.bind.size();
    }
    if (options.stun) {
      config.nat = TOVREK_NAT_STUN;
      config.stun_server = options.stun_server.data();
      config.stun_server_len = options.stun_server.size();
      config.stun_fallbacks = options.stun_fallbacks.data();
      config.stun_fallbacks_len = options.stun_fallbacks.size();
    }
    if (!options.turn_server.empty()) {
      config.turn_server = options.turn_server.data();
      config.turn_server_len = options.turn_server.size();
      config.turn_username = options.turn_username.data();
      config.turn_username_len = options.turn_username.size();
      config.turn_password = reinterpret_cast<const uint8_t*>(options.turn_password.data());
      config.turn_password_len = options.turn_password.size();
      config.turn_transport = options.turn_transport;
    }
    // Runs last, so it can override what was set above. Text it points the config at must still
    // exist when the stack is created below.
    if (options.adjust) options.adjust(config);
    ASSERT_EQ(tovrek_stack_create(&config, &stack), TOVREK_STATUS_OK) << last_error_text();
    // Needs the handle, so it comes after creation; lines logged while the stack was being created
    // are not in seen.log.
    ASSERT_EQ(tovrek_stack_log(stack, TOVREK_LOG_LEVEL_TRACE, record_nat_line, &seen), TOVREK_STATUS_OK);
  }
  // Polls at `now`; the milliseconds until the next deadline, if any.
  std::optional<uint64_t> poll(uint64_t now) {
    // Set before the poll because the callbacks run inside it and stamp events with this value.
    seen.now = now;
    TovrekPollResult result{};
    result.size = sizeof result;
    EXPECT_EQ(tovrek_stack_poll(stack, now, &result), TOVREK_STATUS_OK) << last_error_text();
    // No deadline is distinct from a deadline of 0 ms. The value is relative to now: poll(1000)
    // returning 500 means the next poll is due at 1500.
    if (!result.has_deadline) return std::nullopt;
    return result.next_poll_in_ms;
  }
  template <class Export>
  Handed take(Export out) {
    ::TovrekStatus status = TOVREK_STATUS_OK;
    // Takes one message per call; empty bytes mean none waited, which ends a draining loop.
    Handed handed = hand_out(out, stack, status);
    EXPECT_EQ(status, TOVREK_STATUS_OK) << last_error_text();
    return handed;
  }
  Handed take_transmit() { return take(tovrek_stack_poll_transmit); }
  Handed take_stun() { return take(tovrek_stack_poll_stun); }
  ::TovrekStatus receive_stun(const Bytes& bytes, std::string_view from, std::string_view to, uint64_t now) {
    // The status is returned unchecked, as in the helpers below, so a test can expect a refusal as
    // well as success.
    return tovrek_stack_receive_stun(stack, bytes.data(), bytes.size(), from.data(), from.size(), to.data(), to.size(),
                                     now);
  }
  ::TovrekStatus receive_datagram(const Bytes& bytes, std::string_view from, uint64_t now) {
    return tovrek_stack_receive_datagram(stack, TOVREK_TRANSPORT_MAIN, bytes.data(), bytes.size(), from.data(),
                                         from.size(), nullptr, 0, now);
  }
  ::TovrekStatus map(std::string_view local, uint64_t now = 0) {
    return tovrek_stack_nat_map(stack, local.data(), local.size(), now);
  }
  ::TovrekStatus unmap(std::string_view local, uint64_t now = 0) {
    return tovrek_stack_nat_unmap(stack, local.data(), local.size(), now);
  }
  // Returns copies in the order raised, so a later poll does not change a result already held.
  std::vector<NatSeen> of_kind(uint32_t kind) const {
    std::vector<NatSeen> out;
    for (const NatSeen& e : seen.events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }

  NatStackOptions options;
  NatRecorder seen;
  TovrekHandle stack = TOVREK_HANDLE_NONE;
};

// A server's Binding success to `request` seeing the socket at `mapped`.
inline Bytes binding_success(std::string_view request, const SocketAddress& mapped) {
  // Built from the request's bytes because a STUN response must repeat the transaction ID of the
  // request it answers.
  return tovrek::testing::stun_answer(as_bytes(request), nat::StunClass::SuccessResponse, [&](nat::StunWriter& w) {
    (void)w.add_xor_address(nat::attr::XorMappedAddress, mapped);
  });
}

// The text must be a valid address, since the parse result is dereferenced without a check.
inline SocketAddress address(std::string_view text) { return *SocketAddress::parse(text); }

}  // namespace tovrek::ffi::testing
