// Calls placed with stack-run media on ports from the stack's pool, each
// left unanswered until its INVITE times out, leave nothing behind: the
// stack's heap after a soak of them is what it was after the first batch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/allocations.hpp"
#include "testing/stack_internals.hpp"
#include "tovrek-ffi/tests/support/stack_fixture.hpp"
#include "tovrek-ffi/tests/support/test_support.hpp"

using tovrek::stack::StackInternals;

namespace tovrek::ffi {
namespace {

using testing::last_error_text;

// The `user` pointer must address a uint64_t that outlives the stack; SetUp passes the fixture's
// `ended`. Events of other kinds are ignored.
void count_ended(const TovrekEvent* event, void* user) {
  if (event->kind == TOVREK_EVENT_KIND_CALL_ENDED) ++*static_cast<uint64_t*>(user);
}

class MediaCallSoakTest : public testing::StackFixture {
 protected:
  void SetUp() override {
    TovrekStackConfig config = testing::stack_test_config(count_ended, &ended);
    // These bounds give 500 port pairs, as the test's last check reads back. A batch reserves 100,
    // so if ended calls kept theirs, the sixth batch would find none left and its reservation
    // would fail.
    config.rtp_port_min = 41000;
    config.rtp_port_max = 41999;
    make(config);
    TovrekAccountConfig a{};
    a.size = sizeof a;
    a.aor = kAor;
    a.aor_len = std::strlen(kAor);
    a.contact = kContact;
    a.contact_len = std::strlen(kContact);
    a.registrar_address = kFar;
    a.registrar_address_len = std::strlen(kFar);
    ASSERT_EQ(tovrek_account_add(handle, &a, &account), TOVREK_STATUS_OK) << last_error_text();
  }

  // `count` calls on reserved ports, then a poll past their INVITEs' timeout.
  void batch(int count) {
    for (int i = 0; i < count; ++i) {
      uint32_t port = 0;
      ASSERT_EQ(tovrek_stack_rtp_port_reserve(handle, &port), TOVREK_STATUS_OK) << last_error_text();
      const std::string media = "127.0.0.1:" + std::to_string(port);
      TovrekCallConfig c{};
      c.size = sizeof c;
      c.target = kTarget;
      c.target_len = std::strlen(kTarget);
      c.destination = kFar;
      c.destination_len = std::strlen(kFar);
      c.media_address = media.data();
      c.media_address_len = media.size();
      TovrekHandle call = TOVREK_HANDLE_NONE;
      ASSERT_EQ(tovrek_call_place(handle, account, &c, &call, now_ms), TOVREK_STATUS_OK) << last_error_text();
    }
    // The INVITEs queued so far are taken out before the clock moves; the second drain takes
    // whatever the timeout poll queues, so no datagram is carried into the next batch.
    drain();
    // Time is only this counter, so no real waiting happens. At SIP's default T1 of 500 ms an
    // INVITE gives up after 64 * T1 = 32 s, which 40 s exceeds.
    now_ms += 40'000;
    ASSERT_EQ(tovrek_stack_poll(handle, now_ms, nullptr), TOVREK_STATUS_OK) << last_error_text();
    drain();
  }
  void drain() {
    // Each datagram is dropped, since the next pass reuses the same buffers. A zero length means
    // the queue is empty.
    for (;;) {
      TovrekTransmit t = testing::transmit_buffers(out.data(), out.size(), destination, sizeof destination);
      if (tovrek_stack_poll_transmit(handle, &t) != TOVREK_STATUS_OK || t.len == 0) break;
    }
  }
  size_t marked_calls() {
    auto guard = stack->stack_mutex().try_lock();
    return StackInternals::media_calls(stack->inner().stack).size();
  }

  static constexpr char kAor[] = "sip:alice@127.0.0.1";
  static constexpr char kContact[] = "sip:alice@127.0.0.1:5060";
  static constexpr char kTarget[] = "sip:bob@127.0.0.1:9";
  static constexpr char kFar[] = "127.0.0.1:9";
  uint64_t ended = 0;
  uint64_t now_ms = 0;
  TovrekHandle account = TOVREK_HANDLE_NONE;
  std::vector<uint8_t> out = std::vector<uint8_t>(65536);
  char destination[TOVREK_ADDRESS_BYTES] = {};
};

TEST_F(MediaCallSoakTest, EndedMediaCallsLeaveTheHeapAsItWas) {
  constexpr int kBatch = 100;
  constexpr int kCalls = 100'000;
  // The first 1,000 calls let containers and caches reach their working size before the baseline
  // is taken. The macro is needed because an ASSERT inside batch() returns only from batch().
  for (int b = 0; b < 10; ++b) ASSERT_NO_FATAL_FAILURE(batch(kBatch));
  const int64_t warm = tovrek::testing::live_allocation_bytes();
  for (int b = 10; b < kCalls / kBatch; ++b) ASSERT_NO_FATAL_FAILURE(batch(kBatch));
  EXPECT_EQ(ended, uint64_t{kCalls});
  EXPECT_EQ(marked_calls(), 0u);
  const int64_t grown = tovrek::testing::live_allocation_bytes() - warm;
  RecordProperty("heap_growth_bytes", std::to_string(grown));
  // The limit is 65,536 bytes over 99,000 calls, so even one byte kept per call would exceed it.
  EXPECT_LT(grown, 64 * 1024) << "heap grown over " << kCalls - 1000 << " calls";
  EXPECT_NE(state_text().find("rtp ports: 41000..41999, 500 pairs, 0 reserved"), std::string::npos) << state_text();
}

}  // namespace
}  // namespace tovrek::ffi
