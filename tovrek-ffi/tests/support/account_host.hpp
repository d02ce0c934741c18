#pragma once
// A host for one stack through the C ABI alone: a real UDP socket on
// 127.0.0.1 as the main transport, the host's steady clock in milliseconds,
// every event and log line copied while its callback runs, and every
// datagram the stack sends kept beside being sent.
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/deadline.hpp"
#include "testing/stacks/host_event.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"
#include "tovrek-ffi/tests/support/test_support.hpp"

namespace tovrek::ffi::testing {

// Every event copied while its callback ran.
using tovrek::testing::HostEvent;

struct HostSent {
  std::string bytes;
  std::string destination;
};

class AccountHost {
 public:
  // `referrals`: out-of-dialog REFERs are taken; `path_mtu` 0 keeps the stack's datagram limit.
  explicit AccountHost(bool trace = false, bool referrals = false, uint32_t path_mtu = 0)
      : started_(std::chrono::steady_clock::now()) {
    bind_ = "127.0.0.1:" + std::to_string(socket_.port());
    TovrekStackConfig config = stack_test_config(&AccountHost::on_event, this);
    config.bind_address = bind_.data();
    config.bind_address_len = bind_.size();
    config.diagnostic_trace = trace ? 1 : 0;
    if (referrals) config.referrals = TOVREK_TOGGLE_ON;
    config.path_mtu = path_mtu;
    // Unhurried: a loaded machine must not see retransmissions a scripted
    // peer takes for new requests.
    config.timer_t1_ms = 4000;
    config.timer_t2_ms = 8000;
    EXPECT_EQ(tovrek_stack_create(&config, &stack), TOVREK_STATUS_OK) << last_error_text();
    EXPECT_EQ(tovrek_stack_log(stack, TOVREK_LOG_LEVEL_TRACE, &AccountHost::on_line, this), TOVREK_STATUS_OK);
  }
  ~AccountHost() {
    if (stack != TOVREK_HANDLE_NONE) tovrek_stack_destroy(stack);
  }
  AccountHost(const AccountHost&) = delete;
  AccountHost& operator=(const AccountHost&) = delete;

  uint64_t now() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
  }
  uint16_t port() const { return socket_.port(); }

  // Waits at most `wait_ms` for a datagram, feeds what came, polls and sends
  // what the stack has queued.
  void turn(int wait_ms = 10) {
    while (feed(wait_ms)) wait_ms = 0;
    TovrekPollResult result{};
    result.size = sizeof result;
    EXPECT_EQ(tovrek_stack_poll(stack, now(), &result), TOVREK_STATUS_OK) << last_error_text();
    drain();
  }
  // Waits at most `wait_ms` for one datagram and hands it to the stack,
  // without polling; false when none came.
  bool feed(int wait_ms) {
    auto datagram = socket_.receive(std::chrono::milliseconds(wait_ms));
    if (!datagram) return false;
    std::string from = to_string(datagram->from);
    EXPECT_EQ(tovrek_stack_receive_datagram(stack, TOVREK_TRANSPORT_MAIN, datagram->data.data(), datagram->data.size(),
                                            from.data(), from.size(), nullptr, 0, now()),
              TOVREK_STATUS_OK)
        << last_error_text();
    return true;
  }
  void drain() {
    for (;;) {
      std::vector<uint8_t> data(65536);
      char destination[TOVREK_ADDRESS_BYTES] = {};
      TovrekTransmit t = transmit_buffers(data.data(), data.size(), destination, sizeof destination);
      ASSERT_EQ(tovrek_stack_poll_transmit(stack, &t), TOVREK_STATUS_OK) << last_error_text();
      if (t.len == 0) return;
      HostSent sent{std::string(reinterpret_cast<const char*>(data.data()), t.len),
                    std::string(destination, t.destination_len)};
      auto to = SocketAddress::parse(sent.destination);
      if (to) socket_.send_to(*to, ByteSpan(data.data(), t.len));
      this->sent.push_back(std::move(sent));
    }
  }
  // Turns until `ready` holds; false when `limit` passed first.
  bool run_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = tovrek::testing::Deadline::in(limit);
    while (!ready()) {
      if (deadline.passed()) return false;
      turn(20);
    }
    return true;
  }

  // The registration events of `account`, in order.
  std::vector<TovrekRegistrationEvent> registrations(TovrekHandle account) const {
    std::vector<TovrekRegistrationEvent> out;
    for (const HostEvent& e : events) {
      if (e.kind == TOVREK_EVENT_KIND_REGISTRATION_CHANGED && e.account == account) out.push_back(e.registration);
    }
    return out;
  }
  bool reached_state(TovrekHandle account, uint32_t state) const {
    for (const auto& r : registrations(account)) {
      if (r.state == state) return true;
    }
    return false;
  }
  // The REGISTERs sent since message `from`.
  std::vector<std::string> registers(size_t from = 0) const {
    std::vector<std::string> out;
    for (size_t i = from; i < sent.size(); ++i) {
      if (sent[i].bytes.rfind("REGISTER ", 0) == 0) out.push_back(sent[i].bytes);
    }
    return out;
  }

  // The events of that kind, in order.
  std::vector<HostEvent> events_of(uint32_t kind) const {
    std::vector<HostEvent> out;
    for (const HostEvent& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  TovrekHandle stack = TOVREK_HANDLE_NONE;
  std::vector<HostEvent> events;
  std::vector<HostSent> sent;
  std::vector<std::string> lines;

 private:
  static void on_event(const TovrekEvent* event, void* user_data) {
    static_cast<AccountHost*>(user_data)->events.push_back(tovrek::testing::host_event(*event));
  }
  static void on_line(const TovrekLogRecord* record, void* user_data) {
    static_cast<AccountHost*>(user_data)->lines.emplace_back(record->message, record->message_len);
  }

  std::chrono::steady_clock::time_point started_;
  tovrek::testing::UdpSocket socket_;
  std::string bind_;
};

// The account texts a config points at, kept for the length of a test.
struct AccountTexts {
  std::vector<std::unique_ptr<std::string>> kept;
  const char* operator()(std::string s) {
    kept.push_back(std::make_unique<std::string>(std::move(s)));
    return kept.back()->c_str();
  }
};

#define ACCOUNT_TEXT(texts, config, field, value) \
  do {                                            \
    std::string account_text_{value};             \
    (config).field = (texts)(account_text_);      \
    (config).field##_len = account_text_.size();  \
  } while (0)

// alice@example.com, registering at sip:example.com through `registrar_address`,
// reached at sip:alice@127.0.0.1:5060.
inline TovrekAccountConfig alice_on_example_com(AccountTexts& texts, const std::string& registrar_address) {
  TovrekAccountConfig c{};
  c.size = sizeof c;
  ACCOUNT_TEXT(texts, c, aor, "sip:alice@example.com");
  ACCOUNT_TEXT(texts, c, registrar, "sip:example.com");
  ACCOUNT_TEXT(texts, c, contact, "sip:alice@127.0.0.1:5060");
  ACCOUNT_TEXT(texts, c, registrar_address, registrar_address);
  return c;
}

}  // namespace tovrek::ffi::testing
