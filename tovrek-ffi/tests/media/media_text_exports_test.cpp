// Real-time text between two calls' text sockets through the media exports,
// and the state of the digits a call dials.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/stack_internals.hpp"
#include "tovrek-ffi/tests/support/media_pair_fixture.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/session/dtmf_queue.hpp"
#include "tovrek/session/text_params.hpp"

using tovrek::stack::StackInternals;

namespace tovrek::ffi {
namespace {

using testing::last_error_text;
using testing::MediaPacketBuffers;

// Audio, then a text stream with redundancy on the port given.
std::string text_call_lines(uint16_t text_port) {
  // The string opens with the tail of an audio m= line, so whoever takes it must already have
  // written that line's start; the text m= line is complete. Payload 98 is plain T.140, and 100
  // wraps it as RED with 98 three times: the new text and two older generations.
  return fmt::format(
      "RTP/AVP 0\r\nm=text {} RTP/AVP 98 100\r\na=rtpmap:98 t140/1000\r\na=rtpmap:100 red/1000\r\n"
      "a=fmtp:100 98/98/98\r\n",
      text_port);
}

// face_with_text has to run before queued, which reads the text stream's state without asking
// whether there is one.
class MediaTextTest : public testing::MediaPairFixture {
 protected:
  // A's text at 41100, B's at 41102, each the other's far end, as the engine
  // brings a negotiated text stream into a running session.
  void face_with_text() {
    // Calls 1 and 2 must exist before the loop, which looks both up by id.
    face(text_call_lines(41100), text_call_lines(41102));
    for (uint32_t id : {1u, 2u}) {
      auto shared = session_of(id);
      auto guard = stack->stack_mutex().try_lock();
      const session::CallEntry& entry = StackInternals::engine(stack->inner().stack).media.media_calls.at(id);
      // Each side's parameters come from its own local and remote descriptions, so the loop sets
      // up A and B separately.
      auto params = session::negotiated_text(*entry.local_description, *entry.remote_description);
      // A failed ASSERT_TRUE returns from the function it stands in, which is why this helper
      // returns void.
      ASSERT_TRUE(params);
      session::MediaSession::Guard s = session::MediaSession::lock(*shared);
      session::apply_text_update(*s, params, stack->clock().base);
      ASSERT_TRUE(s->text_stream.state);
    }
  }

  // Characters the call still holds unsent. The session's guard is a temporary, so the lock lasts
  // until the return value has been read and no longer.
  size_t queued(uint32_t id) {
    auto shared = session_of(id);
    return session::MediaSession::lock(*shared)->text_stream.state->stream().queued();
  }

  // What A's text poll hands out at `now_ms`, fed to B as from `from`; B's take.
  uint32_t text_a_to_b(uint64_t now_ms, std::string_view from, MediaPacketBuffers& out) {
    // The return is B's own 1 or 0 for taken or not, and 9 when A had nothing to send. The source
    // is whatever the caller names, which lets a test pose as another sender, and `out` keeps the
    // datagram for the caller to look into.
    EXPECT_EQ(tovrek_media_poll_text(media_a, now_ms, &out.packet), TOVREK_STATUS_OK) << last_error_text();
    if (out.packet.len == 0) return 9;
    uint32_t taken = 9;
    EXPECT_EQ(tovrek_media_receive_text(media_b, out.data.data(), out.packet.len, from.data(), from.size(), now_ms,
                                        &taken),
              TOVREK_STATUS_OK)
        << last_error_text();
    return taken;
  }
};

// One session state runs through the whole test: the address B learns from the first datagram
// decides the stray's fate, and the queue arithmetic at the end starts from what the earlier sends
// left.
TEST_F(MediaTextTest, TextIsCheckedQueuedWholeAndCarried) {
  face_with_text();
  struct Case {
    const char* what;
    const char* text;
    size_t len;
  };
  // A null pointer that claims 3 bytes and a real pointer with none get the same answer.
  for (const Case& c : {Case{"null with a length", nullptr, 3}, Case{"empty", "", 0}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tovrek_media_send_text(media_a, c.text, c.len), TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), "text is empty");
  }
  // The byte 0xff occurs nowhere in UTF-8, so this fails whatever might follow it.
  EXPECT_EQ(tovrek_media_send_text(media_a, "\xff", 1), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "text is not UTF-8");

  // The refused texts left nothing in the queue, and having nothing to send is a success with a
  // length of 0.
  MediaPacketBuffers nothing;
  ASSERT_EQ(tovrek_media_poll_text(media_a, 0, &nothing.packet), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(nothing.packet.len, 0u);

  // CR LF is one line separator: three characters.
  ASSERT_EQ(tovrek_media_send_text(media_a, "a\r\nb", 4), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(queued(1), 3u);
  MediaPacketBuffers out;
  EXPECT_EQ(text_a_to_b(1000, "127.0.0.1:41100", out), 1u);
  EXPECT_EQ(out.where(), "127.0.0.1:41102");
  const std::string sent(out.data.begin(), out.data.begin() + static_cast<ptrdiff_t>(out.packet.len));
  // CR LF has become U+2028, the bytes e2 80 a8. The literal is split before the b because b is a
  // hex digit and would otherwise be read into the \xa8 escape. The text is searched for, since
  // RTP headers come before it in the datagram.
  EXPECT_NE(sent.find("a\xe2\x80\xa8" "b"), std::string::npos);
  poll(1000);
  const auto texts = heard_of(TOVREK_EVENT_KIND_TEXT_RECEIVED);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "a\xe2\x80\xa8" "b");
  // The event names the call's handle, not the media handle the exports take.
  EXPECT_EQ(texts[0].call, call_b);

  // B learnt A's address from that datagram: another source is not taken.
  ASSERT_EQ(tovrek_media_send_text(media_a, "c", 1), TOVREK_STATUS_OK);
  MediaPacketBuffers stray;
  // A 0 rather than 9 shows that a datagram did leave A and that B turned it down.
  EXPECT_EQ(text_a_to_b(2000, "127.0.0.1:41999", stray), 0u);

  // The queue holds 4096 characters unsent, and takes a text whole or not at all.
  const std::string many(4000 - queued(1), 'x');
  // The padding brings the queue to exactly 4000 whatever was left in it, so 96 places remain: 97
  // more would make 4097, one too many, while 96 fill it to the limit.
  ASSERT_EQ(tovrek_media_send_text(media_a, many.data(), many.size()), TOVREK_STATUS_OK);
  const std::string more(97, 'y');
  EXPECT_EQ(tovrek_media_send_text(media_a, more.data(), more.size()), TOVREK_STATUS_EXHAUSTED);
  EXPECT_EQ(last_error_text(), "the text does not fit: there is room for 96 more characters unsent");
  // Still 4000: no part of the refused 97 was kept.
  EXPECT_EQ(queued(1), 4000u);
  EXPECT_EQ(tovrek_media_send_text(media_a, more.data(), 96), TOVREK_STATUS_OK);
  EXPECT_EQ(queued(1), 4096u);

  // One byte over the largest datagram. This is an error status, unlike the stray above, which was
  // received with success and merely not taken.
  const std::vector<uint8_t> big(1501, 0x80);
  EXPECT_EQ(tovrek_media_receive_text(media_b, big.data(), big.size(), "127.0.0.1:41100", 15, 0, nullptr),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "data says it is 1501 bytes, and a datagram is 1 to 1500");
}

// Without a text stream only sending is an error; polling and receiving succeed and do nothing, so
// a host may run the same loop for each call.
TEST_F(MediaTextTest, ACallWithoutTextRefusesToSendAndHasNothingToPoll) {
  face("RTP/AVP 0\r\n");
  EXPECT_EQ(tovrek_media_send_text(media_a, "hi", 2), TOVREK_STATUS_NOT_NEGOTIATED);
  EXPECT_EQ(last_error_text(), "the call negotiated no real-time text stream");
  MediaPacketBuffers out;
  ASSERT_EQ(tovrek_media_poll_text(media_a, 0, &out.packet), TOVREK_STATUS_OK);
  EXPECT_EQ(out.packet.len, 0u);
  const uint8_t byte = 0x80;
  // Starting at 9 shows that the export itself wrote the 0.
  uint32_t taken = 9;
  ASSERT_EQ(tovrek_media_receive_text(media_a, &byte, 1, "127.0.0.1:41102", 15, 0, &taken), TOVREK_STATUS_OK);
  EXPECT_EQ(taken, 0u);
}

// The name becomes the end of the test's name, where googletest takes only letters, digits and
// underscores; the lines go to face.
struct DiallingCase {
  const char* name;
  std::string lines;
};

class MediaDiallingTest : public testing::MediaPairFixture, public ::testing::WithParamInterface<DiallingCase> {
 protected:
  // Returns whether dialling is active and how many digits wait. Both start at 9, so a value the
  // export failed to write would show.
  std::pair<uint32_t, uint64_t> dialling() {
    uint32_t active = 9;
    uint64_t waiting = 9;
    EXPECT_EQ(tovrek_media_dialling(media_a, &active, &waiting), TOVREK_STATUS_OK) << last_error_text();
    return {active, waiting};
  }
};

TEST_P(MediaDiallingTest, DigitsWaitThenPlayOneByOneUntilStopped) {
  face(GetParam().lines);
  using State = std::pair<uint32_t, uint64_t>;
  EXPECT_EQ(dialling(), (State{0, 0}));
  // Stopping when nothing is being dialled is a success.
  EXPECT_EQ(tovrek_media_stop_dialling(media_a), TOVREK_STATUS_OK);
  {
    // The scope gives up the session's lock before the exports are called again on this thread.
    auto shared = session_of(1);
    session::MediaSession::Guard s = session::MediaSession::lock(*shared);
    ASSERT_EQ(session::call_send_dtmf_body(*s, "123", Duration::from_millis(100)), size_t{3});
  }
  // Dialling counts as active as soon as digits are queued, before any audio has run.
  EXPECT_EQ(dialling(), (State{1, 3}));
  const std::vector<int16_t> quiet(160, 0);
  // 160 samples at 8000 Hz are 20 ms, so the 100 ms digit is still playing afterwards. It has left
  // the waiting count, 3 to 2, while active stays 1.
  period(0, quiet, quiet);
  EXPECT_EQ(dialling(), (State{1, 2}));  // the first digit is playing
  EXPECT_EQ(tovrek_media_stop_dialling(media_a), TOVREK_STATUS_OK);
  // The stop ended the digit in play and also threw away the two still waiting.
  EXPECT_EQ(dialling(), (State{0, 0}));
  // Both out pointers may be null.
  EXPECT_EQ(tovrek_media_dialling(media_a, nullptr, nullptr), TOVREK_STATUS_OK);
  // Digits queued after a stop play as usual.
  {
    auto shared = session_of(1);
    session::MediaSession::Guard s = session::MediaSession::lock(*shared);
    ASSERT_EQ(session::call_send_dtmf_body(*s, "4", Duration::from_millis(100)), size_t{1});
  }
  EXPECT_EQ(dialling(), (State{1, 1}));
}

// Only the second case negotiates telephone-event, as payload 101; the counts the test expects are
// the same either way.
INSTANTIATE_TEST_SUITE_P(
    BothWays, MediaDiallingTest,
    ::testing::Values(DiallingCase{"tones", "RTP/AVP 0\r\n"},
                      DiallingCase{"events", "RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"}),
    [](const ::testing::TestParamInfo<DiallingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrek::ffi
