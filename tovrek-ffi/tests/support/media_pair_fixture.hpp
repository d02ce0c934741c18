#pragma once
// Two calls of one stack facing each other on loopback addresses (1 at 41000,
// 2 at 41002), the audio carried between their media handles frame by frame
// on a virtual clock, and the events the stack's poll raises for them kept
// with what their payloads said.
#include <optional>
#include <string>
#include <vector>

#include "tovrek-ffi/tests/support/media_fixture.hpp"

namespace tovrek::ffi::testing {

// What one event said, copied while the callback ran.
struct HeardEvent {
  uint32_t kind = 0;
  TovrekHandle call = TOVREK_HANDLE_NONE;
  TovrekProgressEvent progress{};
  TovrekMediaEvent media{};
  std::string text;
};

inline void keep_heard_event(const TovrekEvent* event, void* user_data) {
  HeardEvent heard;
  heard.kind = event->kind;
  heard.call = event->call;
  if (event->kind == TOVREK_EVENT_KIND_PROGRESS_DETECTED) heard.progress = event->payload.progress;
  if (event->kind == TOVREK_EVENT_KIND_TEXT_RECEIVED && event->payload.text.text != nullptr)
    heard.text.assign(event->payload.text.text, event->payload.text.text_len);
  if (event->kind == TOVREK_EVENT_KIND_IN_BAND_DIGIT || event->kind == TOVREK_EVENT_KIND_DIGIT_RECEIVED)
    heard.media = event->payload.media;
  static_cast<std::vector<HeardEvent>*>(user_data)->push_back(std::move(heard));
}

class MediaPairFixture : public MediaStackFixture {
 protected:
  void SetUp() override { make(stack_test_config(keep_heard_event, &heard)); }

  void face(const std::string& lines) { face(lines, lines); }
  // A's description `ours`, B's `theirs`, each the other's far end.
  void face(const std::string& ours, const std::string& theirs) {
    call_a = add_media_call(1, 41000, 41002, ours, theirs);
    call_b = add_media_call(2, 41002, 41000, theirs, ours);
    media_a = media_of(call_a);
    media_b = media_of(call_b);
  }

  // One 20 ms period at `now_ms`: each end captures its frame (a frame of
  // zeros when none is given) and the other takes the datagram, then each
  // plays one frame, which `played_a` and `played_b` keep.
  void period(uint64_t now_ms, const std::vector<int16_t>& from_a, const std::vector<int16_t>& from_b) {
    carry(media_a, from_a, media_b, "127.0.0.1:41000", now_ms);
    carry(media_b, from_b, media_a, "127.0.0.1:41002", now_ms);
    played_a.assign(from_a.size(), 0);
    played_b.assign(from_b.size(), 0);
    ASSERT_EQ(tovrek_media_playback(media_a, played_a.data(), played_a.size(), nullptr, nullptr), TOVREK_STATUS_OK)
        << last_error_text();
    ASSERT_EQ(tovrek_media_playback(media_b, played_b.data(), played_b.size(), nullptr, nullptr), TOVREK_STATUS_OK)
        << last_error_text();
  }

  void carry(TovrekHandle from, const std::vector<int16_t>& frame, TovrekHandle to, std::string_view source,
             uint64_t now_ms) {
    MediaPacketBuffers out;
    ASSERT_EQ(tovrek_media_capture(from, now_ms, frame.data(), frame.size(), &out.packet), TOVREK_STATUS_OK)
        << last_error_text();
    if (out.packet.len == 0) return;
    ASSERT_EQ(tovrek_media_receive(to, out.data.data(), out.packet.len, source.data(), source.size(), now_ms, nullptr),
              TOVREK_STATUS_OK)
        << last_error_text();
  }

  // Raises what the sessions queued.
  void poll(uint64_t now_ms) {
    TovrekPollResult result{};
    result.size = sizeof result;
    ASSERT_EQ(tovrek_stack_poll(handle, now_ms, &result), TOVREK_STATUS_OK) << last_error_text();
  }

  std::vector<HeardEvent> heard_of(uint32_t kind) const {
    std::vector<HeardEvent> out;
    for (const HeardEvent& e : heard)
      if (e.kind == kind) out.push_back(e);
    return out;
  }

  std::vector<HeardEvent> heard;
  std::vector<int16_t> played_a, played_b;
  TovrekHandle call_a = TOVREK_HANDLE_NONE, call_b = TOVREK_HANDLE_NONE;
  TovrekHandle media_a = TOVREK_HANDLE_NONE, media_b = TOVREK_HANDLE_NONE;
};

}  // namespace tovrek::ffi::testing
