// Digits sent in a call's media reach a second stack: telephone events
// carried packet by packet from one stack's call to the other's, which
// raises one digit event per key, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovrek-ffi/tests/support/media_fixture.hpp"

namespace tovrek::ffi {
namespace {

using testing::last_error_text;
using testing::MediaPacketBuffers;

// This text follows the port on an audio line, so payload type 101 is offered beside audio type 0.
// Both calls get it for their local and remote sides, which makes 101 mean telephone events in
// each direction, and 0-15 covers the ten digits, *, # and A to D.
const std::string kEventLines = "RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";

// Both vectors grow together, one entry per digit event, so the same index in each belongs to the
// same key press.
struct HeardDigits {
  std::vector<uint32_t> digits;
  std::vector<uint32_t> sources;
};

// The kind is tested before payload.media is read, because this callback is registered for the far
// stack's events in general.
void record_digit(const TovrekEvent* event, void* user_data) {
  if (event->kind != TOVREK_EVENT_KIND_DIGIT_RECEIVED) return;
  auto* heard = static_cast<HeardDigits*>(user_data);
  heard->digits.push_back(event->payload.media.digit);
  heard->sources.push_back(event->payload.media.source);
}

class CallDtmfMediaTest : public testing::MediaStackFixture {
 protected:
  // The base fixture comes first, since add_media_call files the sender on its stack. The two
  // calls mirror each other's ports: 41000 to 41002 for the sender, 41002 to 41000 for the
  // receiver.
  void SetUp() override {
    MediaStackFixture::SetUp();
    TovrekStackConfig config = testing::stack_test_config(record_digit, &heard);
    ASSERT_EQ(tovrek_stack_create(&config, &far_handle), TOVREK_STATUS_OK) << last_error_text();
    auto found = api_stacks().lookup(far_handle);
    ASSERT_TRUE(found);
    far = *found;
    sender = add_media_call(1, 41000, 41002, kEventLines, kEventLines);
    auto receiver = testing::file_media_call(*far, 1, 41002, 41000, kEventLines, kEventLines);
    ASSERT_TRUE(receiver);
    ASSERT_EQ(tovrek_call_media(far_handle, *receiver, &far_media), TOVREK_STATUS_OK) << last_error_text();
    media = media_of(sender);
  }
  // The media handle and the shared reference are given up before the far stack is destroyed. The
  // handle checks let this run after a SetUp that stopped early.
  void TearDown() override {
    if (far_media != TOVREK_HANDLE_NONE) tovrek_media_release(far_media);
    far.reset();
    if (far_handle != TOVREK_HANDLE_NONE) tovrek_stack_destroy(far_handle);
    MediaStackFixture::TearDown();
  }
  // One 20 ms period: the sender captures silence and hands out what it
  // has, the far stack takes it and polls.
  void period(uint64_t now_ms) {
    // At 8000 samples a second, 160 samples last 20 ms, the step by which the test advances its
    // clock.
    const std::vector<int16_t> silence(160, 0);
    MediaPacketBuffers out;
    ASSERT_EQ(tovrek_media_capture(media, now_ms, silence.data(), silence.size(), &out.packet), TOVREK_STATUS_OK)
        << last_error_text();
    // The first pass delivers what the capture produced, and later passes drain the transmit queue
    // until a poll leaves the length at zero.
    for (;;) {
      if (out.packet.len > 0) {
        const std::string from = "127.0.0.1:41000";
        ASSERT_EQ(tovrek_media_receive(far_media, out.data.data(), out.packet.len, from.data(), from.size(), now_ms,
                                       nullptr),
                  TOVREK_STATUS_OK)
            << last_error_text();
      }
      // Clearing the length keeps the previous packet's size from being taken for a new packet.
      out.packet.len = 0;
      ASSERT_EQ(tovrek_media_poll_transmit(media, now_ms, &out.packet), TOVREK_STATUS_OK) << last_error_text();
      if (out.packet.len == 0) break;
    }
    TovrekPollResult result{};
    result.size = sizeof result;
    ASSERT_EQ(tovrek_stack_poll(far_handle, now_ms, &result), TOVREK_STATUS_OK) << last_error_text();
  }

  HeardDigits heard;
  TovrekHandle far_handle = TOVREK_HANDLE_NONE;
  std::shared_ptr<ApiStack> far;
  TovrekHandle sender = TOVREK_HANDLE_NONE;
  TovrekHandle media = TOVREK_HANDLE_NONE;
  TovrekHandle far_media = TOVREK_HANDLE_NONE;
};

TEST_F(CallDtmfMediaTest, KeysSentAsTelephoneEventsArriveAtTheFarStackInOrder) {
  const std::string digits = "12ab#";
  ASSERT_EQ(tovrek_call_send_dtmf(handle, sender, digits.data(), digits.size(), 1, 0, 0), TOVREK_STATUS_OK)
      << last_error_text();
  // At most 300 periods run (6000 / 20), and the loop ends as soon as five digits were heard.
  for (uint64_t now = 0; now < 6000 && heard.digits.size() < 5; now += 20) period(now);
  // The keys "a" and "b" were sent in lower case and are expected as 'A' and 'B'.
  EXPECT_EQ(heard.digits, (std::vector<uint32_t>{'1', '2', 'A', 'B', '#'}));
  EXPECT_EQ(heard.sources, std::vector<uint32_t>(heard.digits.size(), TOVREK_DIGIT_SOURCE_RTP));
}

}  // namespace
}  // namespace tovrek::ffi
