#pragma once
// A stack made through tovrek_stack_create, with the ApiStack behind its
// handle for the checks no export reaches.
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"
#include "tovrek-ffi/tests/support/test_support.hpp"

namespace tovrek::ffi::testing {

struct StackEvents {
  std::vector<uint32_t> kinds;
};

inline void record_stack_event(const TovrekEvent* event, void* user_data) {
  static_cast<StackEvents*>(user_data)->kinds.push_back(event->kind);
}

class StackFixture : public ::testing::Test {
 protected:
  void SetUp() override { make(stack_test_config(record_stack_event, &events)); }
  void TearDown() override {
    if (handle != TOVREK_HANDLE_NONE) tovrek_stack_destroy(handle);
  }
  void make(const TovrekStackConfig& config) {
    ASSERT_EQ(tovrek_stack_create(&config, &handle), TOVREK_STATUS_OK) << last_error_text();
    auto found = api_stacks().lookup(handle);
    ASSERT_TRUE(found);
    stack = *found;
  }
  // A SIP datagram arrives from `from` on the main transport, and one poll
  // raises what it brought.
  void receive_and_poll(const std::string& message, const std::string& from) {
    EXPECT_EQ(tovrek_stack_receive_datagram(handle, TOVREK_TRANSPORT_MAIN,
                                            reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                            from.data(), from.size(), nullptr, 0, host_ms),
              TOVREK_STATUS_OK)
        << last_error_text();
    poll_stack();
  }
  void poll_stack() {
    TovrekPollResult result{};
    result.size = sizeof result;
    EXPECT_EQ(tovrek_stack_poll(handle, host_ms, &result), TOVREK_STATUS_OK) << last_error_text();
  }
  std::string state_text() {
    size_t needed = 0;
    tovrek_stack_state_text(handle, nullptr, 0, &needed);
    std::string text(needed, '\0');
    EXPECT_EQ(tovrek_stack_state_text(handle, text.data(), text.size(), nullptr), TOVREK_STATUS_OK);
    text.resize(needed - 1);
    return text;
  }

  StackEvents events;
  // The host's clock, as the helpers here read it.
  uint64_t host_ms = 0;
  TovrekHandle handle = TOVREK_HANDLE_NONE;
  std::shared_ptr<ApiStack> stack;
};

}  // namespace tovrek::ffi::testing
