/*
 * SetUp builds a config whose callback appends each event's kind to the fixture's own StackEvents,
 * creates a stack from it and looks its handle up for the object behind it. A test can then go
 * through the handle or the shared pointer, and TearDown destroys the handle. The config holds
 * plain pointers, so the bytes and the address it points at are statics.
 */
#pragma once
// A stack made through tovrek_stack_create, with the ApiStack behind its
// handle for the checks no export reaches.
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-ffi/api_stack.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/test_support.hpp"

namespace tovrek::ffi::testing {

struct StackEvents {
  std::vector<uint32_t> kinds;
};

inline void record_stack_event(const TovrekEvent* event, void* user_data) {
  static_cast<StackEvents*>(user_data)->kinds.push_back(event->kind);
}

inline TovrekStackConfig stack_test_config(TovrekEventCallback callback, void* user_data) {
  static const std::array<uint8_t, 32> entropy{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  static const std::array<uint8_t, 32> media_seed{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                                  9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  static constexpr char bind[] = "127.0.0.1:5060";
  TovrekStackConfig config{};
  config.size = sizeof config;
  config.event_callback = callback;
  config.event_user_data = user_data;
  config.transport = TOVREK_TRANSPORT_UDP;
  config.bind_address = bind;
  // strlen leaves the closing zero out: 14 for this text, where sizeof would give 15.
  config.bind_address_len = std::strlen(bind);
  config.entropy = entropy.data();
  config.entropy_len = entropy.size();
  config.media_seed = media_seed.data();
  config.media_seed_len = media_seed.size();
  return config;
}

class StackFixture : public ::testing::Test {
 protected:
  void SetUp() override { make(stack_test_config(record_stack_event, &events)); }
  void TearDown() override {
    if (handle != TOVREK_HANDLE_NONE) tovrek_stack_destroy(handle);
  }
  // ASSERT_* returns from this function alone, but a fatal failure during SetUp also keeps the
  // test body from running on a null `stack`.
  void make(const TovrekStackConfig& config) {
    ASSERT_EQ(tovrek_stack_create(&config, &handle), TOVREK_STATUS_OK) << last_error_text();
    auto found = api_stacks().lookup(handle);
    ASSERT_TRUE(found);
    stack = *found;
  }
  // The first call, with no buffer, only asks for the size. That size counts the closing zero,
  // which the resize drops again.
  std::string state_text() {
    size_t needed = 0;
    tovrek_stack_state_text(handle, nullptr, 0, &needed);
    std::string text(needed, '\0');
    EXPECT_EQ(tovrek_stack_state_text(handle, text.data(), text.size(), nullptr), TOVREK_STATUS_OK);
    text.resize(needed - 1);
    return text;
  }

  // Declared before `stack`, so destroyed after it: the callback's user_data points here.
  StackEvents events;
  TovrekHandle handle = TOVREK_HANDLE_NONE;
  std::shared_ptr<ApiStack> stack;
};

}  // namespace tovrek::ffi::testing
