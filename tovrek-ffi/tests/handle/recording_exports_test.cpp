// The recording of everything a stack receives and sends, through its
// exports: a produced recording is handed out whole or kept for the next
// stop, and one that could not be produced is refused once and dropped.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tovrek-ffi/tests/support/stack_fixture.hpp"

namespace tovrek::ffi {
namespace {

using testing::last_error_text;
using testing::StackFixture;

class RecordingExportsTest : public StackFixture {
 protected:
  ::TovrekStatus stop(char* buffer, size_t capacity, size_t* needed) {
    return tovrek_stack_recording_stop(handle, buffer, capacity, needed);
  }
};

TEST_F(RecordingExportsTest, ARecordingTooLongForTheBufferStaysUntilItIsReadWhole) {
  ASSERT_EQ(tovrek_stack_recording_start(handle, "one", 3), TOVREK_STATUS_OK) << last_error_text();
  char small[1];
  size_t needed = 0;
  ASSERT_EQ(stop(small, sizeof small, &needed), TOVREK_STATUS_BUFFER_TOO_SMALL);
  ASSERT_GT(needed, sizeof small);
  std::string text(needed, 'x');
  size_t written = 0;
  ASSERT_EQ(stop(text.data(), text.size(), &written), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(written, needed);
  EXPECT_EQ(text.back(), '\0');
  EXPECT_NE(text.find("one"), std::string::npos) << text;
  EXPECT_EQ(stop(text.data(), text.size(), nullptr), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "no recording is running on this stack");
}

TEST_F(RecordingExportsTest, ARecordingThatCannotBeProducedIsRefusedOnceAndDropped) {
  ASSERT_EQ(tovrek_stack_recording_start(handle, nullptr, 0), TOVREK_STATUS_OK) << last_error_text();
  // Bytes that are no text arrive: whatever the stack makes of them, they
  // cannot be recorded.
  const uint8_t binary[] = {0xff, 0xfe, 0xfd, 0xfc};
  const std::string from = "192.0.2.7:5060";
  (void)tovrek_stack_receive_datagram(handle, TOVREK_TRANSPORT_MAIN, binary, sizeof binary, from.data(), from.size(),
                                      nullptr, 0, host_ms);
  char buffer[4096];
  ASSERT_EQ(stop(buffer, sizeof buffer, nullptr), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "the recording could not be produced: frame 0 is not text, and a recording is text");
  EXPECT_EQ(stop(buffer, sizeof buffer, nullptr), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "no recording is running on this stack");
}

}  // namespace
}  // namespace tovrek::ffi
