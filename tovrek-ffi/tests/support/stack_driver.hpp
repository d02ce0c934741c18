#pragma once
// A whole stack behind the loopback host's driver interface, through the C
// ABI alone: the host's UDP socket becomes the main transport (the stack is
// created when the host binds it), every connection it opens or accepts is
// bound by its number, and what it reads, closes or loses is handed in by
// the exports a host calls. Events are copied while their callback runs;
// every message handed out is kept with the transport it left on.
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "testing/loopback/driver.hpp"
#include "testing/stacks/host_event.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"
#include "tovrek-ffi/tests/support/test_support.hpp"

namespace tovrek::ffi::testing {

using tovrek::testing::HostEvent;

class StackDriver final : public tovrek::testing::EventDriver<HostEvent> {
 public:
  // The loopback host's own UDP socket, which becomes TOVREK_TRANSPORT_MAIN.
  static constexpr core::TransportId kHostMain = 1;

  StackDriver() = default;
  ~StackDriver() override {
    if (stack != TOVREK_HANDLE_NONE) tovrek_stack_destroy(stack);
  }
  StackDriver(const StackDriver&) = delete;
  StackDriver& operator=(const StackDriver&) = delete;

  static uint64_t ms(Instant at) { return at.since_origin().as_millis(); }

  bool receive(const core::TransportInput& input, Instant now) override {
    namespace in = core::transport_input;
    const uint64_t at = ms(now);
    ::TovrekStatus status = TOVREK_STATUS_OK;
    if (const auto* b = std::get_if<in::Bound>(&input)) {
      const std::string local = to_string(b->local);
      if (b->transport == kHostMain) return create(local);
      const std::string remote = b->remote ? to_string(*b->remote) : std::string();
      status = tovrek_stack_transport_bind(stack, b->transport, protocol_number(b->kind), local.data(), local.size(),
                                           remote.empty() ? nullptr : remote.data(), remote.size(), at, nullptr);
    } else if (const auto* d = std::get_if<in::Datagram>(&input)) {
      const std::string from = to_string(d->source);
      status = tovrek_stack_receive_datagram(stack, TOVREK_TRANSPORT_MAIN, d->bytes.data(), d->bytes.size(),
                                             from.data(), from.size(), nullptr, 0, at);
    } else if (const auto* s = std::get_if<in::StreamBytes>(&input)) {
      status = tovrek_stack_receive_stream(stack, s->transport, s->bytes.data(), s->bytes.size(), at);
    } else if (const auto* c = std::get_if<in::StreamClosed>(&input)) {
      status = tovrek_stack_stream_closed(stack, c->transport, at);
    } else if (const auto* f = std::get_if<in::Failed>(&input)) {
      status = tovrek_stack_transport_failed(stack, f->transport, TOVREK_TRANSPORT_ERROR_RESET, at);
    }
    return status == TOVREK_STATUS_OK;
  }

  void tick(Instant now) override {
    TovrekPollResult result{};
    result.size = sizeof result;
    EXPECT_EQ(tovrek_stack_poll(stack, ms(now), &result), TOVREK_STATUS_OK) << last_error_text();
    deadline_.reset();
    if (result.has_deadline) deadline_ = now + Duration::from_millis(result.next_poll_in_ms);
  }
  std::optional<Instant> next_deadline() const override { return deadline_; }

  std::optional<core::OutboundMessage> poll_transmit() override {
    std::vector<uint8_t> data(262144 + 64);
    char destination[TOVREK_ADDRESS_BYTES] = {};
    TovrekTransmit t = transmit_buffers(data.data(), data.size(), destination, sizeof destination);
    EXPECT_EQ(tovrek_stack_poll_transmit(stack, &t), TOVREK_STATUS_OK) << last_error_text();
    if (t.len == 0) return std::nullopt;
    auto to = SocketAddress::parse(std::string_view(destination, t.destination_len));
    data.resize(t.len);
    const core::TransportId transport = t.transport == TOVREK_TRANSPORT_MAIN ? kHostMain : t.transport;
    sent.push_back({std::string(data.begin(), data.end()), transport});
    return core::OutboundMessage{to.value_or(SocketAddress()), std::nullopt,
                                 std::make_shared<const Bytes>(std::move(data)), transport,
                                 static_cast<core::Transport>(t.protocol - 1)};
  }
  // Events arrive through the callback, inside the poll.
  void poll_events() override {}

  // The events of that kind, in order.
  std::vector<HostEvent> events_of(uint32_t kind) const {
    std::vector<HostEvent> out;
    for (const HostEvent& e : events_)
      if (e.kind == kind) out.push_back(e);
    return out;
  }

  struct Sent {
    std::string bytes;  // as handed out: a WebSocket frame on a WebSocket link
    core::TransportId transport = 0;
  };
  std::vector<Sent> sent;
  TovrekHandle stack = TOVREK_HANDLE_NONE;

 private:
  static uint32_t protocol_number(core::Transport kind) { return static_cast<uint32_t>(kind) + 1; }

  bool create(const std::string& bind) {
    TovrekStackConfig config = stack_test_config(&StackDriver::on_event, this);
    config.bind_address = bind.data();
    config.bind_address_len = bind.size();
    return tovrek_stack_create(&config, &stack) == TOVREK_STATUS_OK;
  }
  static void on_event(const TovrekEvent* event, void* user_data) {
    static_cast<StackDriver*>(user_data)->events_.push_back(tovrek::testing::host_event(*event));
  }

  std::optional<Instant> deadline_;
};

}  // namespace tovrek::ffi::testing
