#include "tovrek-audio/stack_link.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "tovrek-base/reentry_guard.hpp"

namespace tovrek::audio {
namespace {

class FakeSession final : public LinkedMediaSession {
 public:
  void lock() override { m.lock(); }
  void unlock() override { m.unlock(); }
  bool closed() const override { return is_closed; }
  MediaCodec codec() const override { return media_codec; }
  uint64_t codec_frame_samples() const override { return frame; }
  Duration render_delay() const override { return delay; }
  void set_render_delay(Duration d) override { delay = d; }
  bool has_far_end_history() const override { return history.has_value(); }
  void set_far_end_history_delay(uint64_t samples) override { history = samples; }
  void playout_pipeline(std::span<int16_t> buffer) override {
    ++playouts;
    std::fill(buffer.begin(), buffer.end(), int16_t{77});
  }
  Result<std::optional<SessionPacket>, CaptureEntryFailed> capture_entry(std::span<const int16_t> f,
                                                                          Instant now) override {
    last_frame.assign(f.begin(), f.end());
    last_now = now;
    if (fail) return make_unexpected(CaptureEntryFailed{});
    if (payload.empty()) return std::optional<SessionPacket>{};
    return std::optional<SessionPacket>{SessionPacket{payload, *SocketAddress::parse("[2001:db8::1]:5004"), 2}};
  }

  std::mutex m;
  bool is_closed = false;
  MediaCodec media_codec = MediaCodec::Pcmu;
  uint64_t frame = 160;
  Duration delay = Duration::from_millis(7);
  std::optional<uint64_t> history;
  int playouts = 0;
  bool fail = false;
  Bytes payload;
  std::vector<int16_t> last_frame;
  Instant last_now;
};

struct CheckingSink final : PacketSink {
  void deliver(uint64_t id, const OutgoingAudioPacket& p) override {
    // The session is unlocked and this thread is no longer inside it.
    bool free = session->m.try_lock();
    if (free) session->m.unlock();
    unlocked_during_call = free && !ReentryGuard::inside(session.get());
    calls.emplace_back(id, p);
  }
  std::shared_ptr<FakeSession> session;
  bool unlocked_during_call = false;
  std::vector<std::pair<uint64_t, OutgoingAudioPacket>> calls;
};

TEST(StackLink, RateFollowsTheCodecTable) {
  auto s = std::make_shared<FakeSession>();
  AudioStackLink link(s);
  const std::pair<MediaCodec, uint32_t> table[] = {
      {MediaCodec::Pcmu, 8000},  {MediaCodec::Pcma, 8000},        {MediaCodec::G722, 16000},
      {MediaCodec::G729, 8000},  {MediaCodec::Opus, 48000},       {MediaCodec::L16Mono8000, 8000},
      {MediaCodec::L16Mono16000, 16000}};
  for (auto [codec, rate] : table) {
    s->media_codec = codec;
    EXPECT_EQ(link.rate(), rate);
  }
  s->frame = 960;
  EXPECT_EQ(link.frame_samples(), 960u);
}

TEST(StackLink, DroppedClosedOrEmptySessionsAnswerGone) {
  AudioStackLink empty;
  EXPECT_EQ(empty.rate(), std::nullopt);
  std::vector<int16_t> buffer(160);
  EXPECT_TRUE(empty.fill_playback(buffer));

  auto s = std::make_shared<FakeSession>();
  AudioStackLink link(s);
  s->is_closed = true;
  std::vector<int16_t> frame(160);
  CheckingSink sink;
  EXPECT_EQ(link.rate(), std::nullopt);
  EXPECT_EQ(link.frame_samples(), std::nullopt);
  EXPECT_TRUE(link.fill_playback(frame));
  EXPECT_TRUE(link.capture(1, frame, Instant{}, sink));
  EXPECT_FALSE(link.capture_packet(frame, Instant{}).has_value());
  EXPECT_EQ(s->playouts, 0);
  EXPECT_FALSE(ReentryGuard::inside(s.get()));
  // The lock was released on the closed path.
  EXPECT_TRUE(s->m.try_lock());
  s->m.unlock();

  s.reset();
  EXPECT_EQ(link.rate(), std::nullopt);
}

TEST(StackLink, ReenteringTheSessionOnThisThreadAnswersGone) {
  auto s = std::make_shared<FakeSession>();
  AudioStackLink link(s);
  ASSERT_TRUE(ReentryGuard::enter(s.get()));
  EXPECT_EQ(link.rate(), std::nullopt);  // would otherwise lock twice
  ReentryGuard::leave(s.get());
  EXPECT_EQ(link.rate(), 8000u);
}

TEST(StackLink, FillPlaybackRunsThePlayoutPipeline) {
  auto s = std::make_shared<FakeSession>();
  AudioStackLink link(s);
  std::vector<int16_t> frame(160);
  EXPECT_FALSE(link.fill_playback(frame));
  EXPECT_EQ(frame, std::vector<int16_t>(160, 77));
}

TEST(StackLink, CaptureHandsALargePacketToTheSinkWholeAfterUnlocking) {
  auto s = std::make_shared<FakeSession>();
  s->payload.assign(2000, 0xAB);
  AudioStackLink link(s);
  CheckingSink sink;
  sink.session = s;
  std::vector<int16_t> frame(160, 5);
  EXPECT_FALSE(link.capture(42, frame, Instant::from_millis(1234), sink));
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0].first, 42u);
  EXPECT_EQ(sink.calls[0].second.payload, s->payload);
  EXPECT_EQ(to_string(sink.calls[0].second.destination), "[2001:db8::1]:5004");
  EXPECT_EQ(sink.calls[0].second.transport, 2);
  EXPECT_TRUE(sink.unlocked_during_call);
  EXPECT_EQ(s->last_frame, frame);
  EXPECT_EQ(s->last_now, Instant::from_millis(1234));

  // A shorter packet afterwards is not padded by the reused buffer.
  s->payload.assign(3, 0x01);
  EXPECT_FALSE(link.capture(42, frame, Instant{}, sink));
  EXPECT_EQ(sink.calls.back().second.payload, Bytes(3, 0x01));
}

TEST(StackLink, NoPacketOrAFailedSendPathCallsNoSink) {
  auto s = std::make_shared<FakeSession>();
  AudioStackLink link(s);
  CheckingSink sink;
  std::vector<int16_t> frame(160);
  EXPECT_FALSE(link.capture(1, frame, Instant{}, sink));
  s->fail = true;
  s->payload.assign(10, 1);
  EXPECT_FALSE(link.capture(1, frame, Instant{}, sink));
  EXPECT_TRUE(sink.calls.empty());
  auto answer = link.capture_packet(frame, Instant{});
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
}

TEST(StackLink, CapturePacketReturnsAnOwnedPacket) {
  auto s = std::make_shared<FakeSession>();
  s->payload = {1, 2, 3};
  AudioStackLink link(s);
  std::vector<int16_t> frame(160);
  auto answer = link.capture_packet(frame, Instant{});
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ((*answer)->payload, (Bytes{1, 2, 3}));
  EXPECT_EQ((*answer)->transport, 2);
}

TEST(StackLink, RenderDelayUpToHalfASecondIsStored) {
  auto s = std::make_shared<FakeSession>();
  AudioStackLink link(s);
  s->history = 0;
  s->media_codec = MediaCodec::G722;
  link.set_render_delay(Duration::from_millis(30));
  EXPECT_EQ(s->delay, Duration::from_millis(30));
  EXPECT_EQ(s->history, 480u);

  s->media_codec = MediaCodec::Opus;
  link.set_render_delay(Duration::from_millis(500));
  EXPECT_EQ(s->delay, Duration::from_millis(500));
  EXPECT_EQ(s->history, 24000u);

  link.set_render_delay(Duration::from_parts(0, 500'000'001));
  link.set_render_delay(Duration::from_millis(501));
  link.set_render_delay(Duration::from_parts(1, 0));
  EXPECT_EQ(s->delay, Duration::from_millis(500));
  EXPECT_EQ(s->history, 24000u);
}

TEST(StackLink, WithoutAFrameProcessorOnlyTheDurationIsStored) {
  auto s = std::make_shared<FakeSession>();
  AudioStackLink link(s);
  link.set_render_delay(Duration::from_millis(40));
  EXPECT_EQ(s->delay, Duration::from_millis(40));
  EXPECT_FALSE(s->history.has_value());
}

TEST(ReentryGuardTest, EnterLeaveAndUnknownKeys) {
  int a = 0, b = 0;
  EXPECT_TRUE(ReentryGuard::enter(&a));
  EXPECT_FALSE(ReentryGuard::enter(&a));
  EXPECT_TRUE(ReentryGuard::enter(&b));
  ReentryGuard::leave(&a);
  ReentryGuard::leave(&a);  // not listed: nothing changes
  EXPECT_FALSE(ReentryGuard::inside(&a));
  EXPECT_TRUE(ReentryGuard::inside(&b));
  {
    ReentryScope scope(&b);
    EXPECT_FALSE(scope.entered());
  }
  EXPECT_TRUE(ReentryGuard::inside(&b));
  ReentryGuard::leave(&b);
}

}  // namespace
}  // namespace tovrek::audio
