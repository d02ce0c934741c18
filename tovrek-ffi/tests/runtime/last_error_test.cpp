/*
 * Checks how the calling thread's last error text is set, read back and emptied. refuse_with and
 * succeed each run a small lambda through run_export, which stores a refusal's message or clears
 * the text on success, and the tests then read it with tovrek_last_error_message or the
 * last_error_text helper. The text belongs to one thread, so a read has to happen on the thread
 * that made the call, before another run_export there replaces it.
 */
#include "tovrek-ffi/runtime/last_error.hpp"

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/tests/support/test_support.hpp"

namespace tovrek::ffi {
namespace {

uint32_t refuse_with(std::string message) {
  return run_export([&]() -> Result<void, ApiError> {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument, message));
  });
}

uint32_t succeed() {
  return run_export([]() -> Result<void, ApiError> { return {}; });
}

TEST(LastErrorMessage, CopiesTheTextWithItsNulWhenItFits) {
  ASSERT_EQ(refuse_with("out_stack is null"), TOVREK_STATUS_INVALID_ARGUMENT);
  const size_t length = std::strlen("out_stack is null");

  size_t needed = 0;
  // The text has 17 characters, so 18 bytes with the NUL is the smallest buffer that succeeds.
  char exact[18];
  ASSERT_EQ(sizeof exact, length + 1);
  EXPECT_EQ(tovrek_last_error_message(exact, sizeof exact, &needed), TOVREK_STATUS_OK);
  EXPECT_EQ(needed, length + 1);
  EXPECT_STREQ(exact, "out_stack is null");

  // One byte short. The call reports the full 18 it needs and leaves all 17 bytes alone instead of
  // handing back a cut text.
  char short_buffer[17];
  std::memset(short_buffer, 'x', sizeof short_buffer);
  needed = 0;
  EXPECT_EQ(tovrek_last_error_message(short_buffer, sizeof short_buffer, &needed), TOVREK_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, length + 1);
  for (char c : short_buffer) EXPECT_EQ(c, 'x');

  // Reading does not change it.
  EXPECT_EQ(testing::last_error_text(), "out_stack is null");
}

TEST(LastErrorMessage, NullBufferWithCapacityIsRefusedAndWritesNothing) {
  ASSERT_EQ(refuse_with("something"), TOVREK_STATUS_INVALID_ARGUMENT);
  // An unlikely starting value, so the check below can tell "not written" from "written as zero".
  size_t needed = 12345;
  EXPECT_EQ(tovrek_last_error_message(nullptr, 10, &needed), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(needed, 12345u);
  // A null buffer with capacity 0 asks for the length.
  EXPECT_EQ(tovrek_last_error_message(nullptr, 0, &needed), TOVREK_STATUS_BUFFER_TOO_SMALL);
  // Nine characters of "something" plus the NUL.
  EXPECT_EQ(needed, 10u);
}

TEST(LastErrorMessage, SuccessEmptiesTheText) {
  ASSERT_EQ(refuse_with("a long refusal that does not fit in a small string buffer"), 1u);
  ASSERT_EQ(succeed(), TOVREK_STATUS_OK);
  size_t needed = 0;
  EXPECT_EQ(tovrek_last_error_message(nullptr, 0, &needed), TOVREK_STATUS_BUFFER_TOO_SMALL);
  // An empty text still needs room for its NUL, so asking for the length reports "too small" with
  // 1 even after a success.
  EXPECT_EQ(needed, 1u);
  char one = 'x';
  EXPECT_EQ(tovrek_last_error_message(&one, 1, nullptr), TOVREK_STATUS_OK);
  EXPECT_EQ(one, '\0');
}

TEST(LastErrorMessage, IsPerThread) {
  ASSERT_EQ(refuse_with("this thread's refusal"), 1u);
  std::string seen_there;
  std::thread([&] {
    seen_there = testing::last_error_text();
    refuse_with("the other thread's refusal");
  }).join();
  // A new thread starts with no text, and its own refusal must not replace the one held by the
  // thread that started it.
  EXPECT_EQ(seen_there, "");
  EXPECT_EQ(testing::last_error_text(), "this thread's refusal");
}

TEST(LastErrorMessage, LongMessagesAreNeverCut) {
  std::string message(70000, 'm');
  ASSERT_EQ(refuse_with(message), 1u);
  EXPECT_EQ(testing::last_error_text(), message);
}

// A thread-local whose destructor runs after the thread's last error has
// been destroyed calls exports from there.
struct CallsExportsAtTeardown {
  size_t* needed_out = nullptr;
  uint32_t* status_out = nullptr;
  ~CallsExportsAtTeardown() {
    if (needed_out == nullptr) return;
    refuse_with("set during teardown, after the text is gone");
    *status_out = tovrek_last_error_message(nullptr, 0, needed_out);
  }
};

TEST(LastErrorMessage, ReadsAsEmptyDuringThreadTeardown) {
  size_t needed = 0;
  uint32_t status = 0;
  std::thread([&] {
    // Constructed first, so destroyed after the last error's storage.
    thread_local CallsExportsAtTeardown late;
    late.needed_out = &needed;
    late.status_out = &status;
    refuse_with("a refusal long enough to live on the heap rather than inline");
  }).join();
  // Thread-local destructors have run by the time join returns, so both values are in place. The 1
  // counts only the NUL: the refusal made during teardown left no text behind, and reading at that
  // point still works.
  EXPECT_EQ(status, TOVREK_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 1u);
}

}  // namespace
}  // namespace tovrek::ffi
