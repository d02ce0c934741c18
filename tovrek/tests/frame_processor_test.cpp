// The host's frame processor on a running call, and the stream score.
#include <cmath>
#include <limits>
#include <memory>

#include "tovrek/tests/pipeline_fixture.hpp"

namespace tovrek::engine::testing {
namespace {

// What happened to one processor; shared, since the session may outlive the test's body.
struct ProcessorLog {
  int processed = 0;
  int resets = 0;
  bool released = false;
  // The far-end samples of the latest process call, empty until the first one.
  std::vector<int16_t> last_far;
};

class LoggingProcessor : public session::FrameProcessor {
 public:
  explicit LoggingProcessor(std::shared_ptr<ProcessorLog> log) : log_(std::move(log)) {}
  // The session owns the processor through a unique_ptr, so its destructor is where a test sees
  // the session let go of it. The log stays readable afterwards because the test holds it too.
  ~LoggingProcessor() override { log_->released = true; }
  void process(std::span<int16_t>, std::span<const int16_t> far) override {
    ++log_->processed;
    log_->last_far.assign(far.begin(), far.end());
  }
  void reset() override { ++log_->resets; }

 private:
  std::shared_ptr<ProcessorLog> log_;
};

class FrameProcessorTest : public PipelineTest {};

TEST_F(FrameProcessorTest, AttachingAgainReleasesTheFirstAndStartsAnEmptyHistory) {
  session::MediaSession& s = start("0");
  auto first = std::make_shared<ProcessorLog>();
  auto second = std::make_shared<ProcessorLog>();
  s.attach_processor(std::make_unique<LoggingProcessor>(first));
  for (int i = 0; i < 3; ++i) {
    receive(0, std::vector<uint8_t>(160, 0x80));  // loud audio, played into the history
    play();
  }
  s.attach_processor(std::make_unique<LoggingProcessor>(second));
  // Checked before any capture, so the release has to come from the second attach itself and not
  // from later traffic.
  EXPECT_TRUE(first->released);
  capture_silence();
  // Receiving and playing alone do not run a processor. The three rounds passed while the first
  // was attached and left its count at 0; the one captured frame then goes to the second.
  EXPECT_EQ(first->processed, 0);
  EXPECT_EQ(second->processed, 1);
  EXPECT_EQ(second->last_far, std::vector<int16_t>(160, 0));
}

TEST_F(FrameProcessorTest, ResetAndDetachSayWhetherOneWasAttached) {
  session::MediaSession& s = start("0");
  EXPECT_FALSE(s.reset_processor());
  EXPECT_FALSE(s.detach_processor());
  EXPECT_FALSE(s.taps.processor);

  auto log = std::make_shared<ProcessorLog>();
  s.attach_processor(std::make_unique<LoggingProcessor>(log));
  // Puts loud audio in the history first, so that the empty ring checked below is the work of the
  // reset.
  receive(0, std::vector<uint8_t>(160, 0x80));
  play();
  EXPECT_TRUE(s.reset_processor());
  EXPECT_EQ(log->resets, 1);
  // A reset zeroes the samples as well as the fill count, and keeps the processor attached; it is
  // destroyed only by the detach further down.
  EXPECT_EQ(s.taps.processor->fill, 0u);
  EXPECT_EQ(s.taps.processor->ring, std::vector<int16_t>(s.taps.processor->ring.size(), 0));
  EXPECT_FALSE(log->released);
  EXPECT_TRUE(s.detach_processor());
  EXPECT_TRUE(log->released);
  EXPECT_FALSE(s.detach_processor());
}

TEST(StreamScore, LossRoundTripAndDelayEachCount) {
  struct Case {
    const char* what;
    float loss;
    std::optional<Duration> round_trip;
    Duration delay;
    float score;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The expected scores fit a straight fall from 100 to 0, reached at 20 % loss, 0.8 s of round
  // trip or 0.5 s of delay: 40 ms costs 40/500, leaving 92. The worst part decides and the parts
  // are not multiplied: 0.4 s gives 50, and beside 40 ms the score is still 50, not 46. A NaN loss
  // must not spread into the result, so that row scores as its delay alone.
  const std::vector<Case> cases{
      {"40 ms of delay only", 0, std::nullopt, Duration::from_millis(40), 92},
      {"flawless", 0, std::nullopt, Duration{}, 100},
      {"20 % loss", 0.2f, std::nullopt, Duration{}, 0},
      {"a round trip of 0.8 s", 0, Duration::from_millis(800), Duration{}, 0},
      {"half a second of delay", 0, std::nullopt, Duration::from_millis(500), 0},
      {"a round trip of 0.4 s beside 40 ms", 0, Duration::from_millis(400), Duration::from_millis(40), 50},
      {"a loss rate that is no number", nan, std::nullopt, Duration::from_millis(40), 92},
  };
  for (const Case& c : cases) {
    session::StreamStatistics stats;
    stats.quality.loss_rate = c.loss;
    stats.round_trip = c.round_trip;
    stats.quality.delay = c.delay;
    EXPECT_NEAR(stats.score(), c.score, 1e-3) << c.what;
  }
}

}  // namespace
}  // namespace tovrek::engine::testing
