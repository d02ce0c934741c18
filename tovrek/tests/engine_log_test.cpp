#include <gtest/gtest.h>

#include <string>

#include "tovrek/engine/log.hpp"
#include "tovrek/tests/engine_log_fixture.hpp"

namespace tovrek::engine {
namespace {

using testing::drained;
using testing::kept_log;
using testing::KeepingSink;

const Instant kLogStart = Instant::from_millis(5'000);

void line(LogState& log, Instant at, uint8_t level = kLogWarn, std::string text = "a line") {
  log.emit(level, "call", at, [&] { return text; });
}

class LogPipeline : public ::testing::Test {
 protected:
  std::shared_ptr<KeepingSink> sink = std::make_shared<KeepingSink>();
  std::shared_ptr<LogState> log = kept_log(sink, kLogTrace);
};

TEST(LogLevels, OnlyLinesAtOrAboveTheLevelPassAndFilteredOnesAreNotCounted) {
  auto sink = std::make_shared<KeepingSink>();
  auto log = kept_log(sink, kLogInfo);
  bool built = false;
  log->emit(kLogDebug, "call", kLogStart, [&] {
    built = true;
    return std::string("debug");
  });
  line(*log, kLogStart, kLogTrace, "trace");
  line(*log, kLogStart, kLogWarn, "warn");
  line(*log, kLogStart, kLogError, "error");
  EXPECT_FALSE(built);
  EXPECT_EQ(drained(*log, *sink), (std::vector<std::string>{"warn", "error"}));
  EXPECT_EQ(log->suppressed_total(), 0u);
}

TEST(LogLevels, ALevelByteAboveTraceReadsAsOff) {
  auto log = LogState::create(testing::log_key());
  EXPECT_EQ(log->level(), kLogOff);
  log->set_sink(std::make_shared<KeepingSink>(), 6);
  EXPECT_EQ(log->level(), kLogOff);
  EXPECT_EQ(log->level_byte(), 6);
  log->set_sink(std::make_shared<KeepingSink>(), kLogDebug);
  EXPECT_EQ(log->level(), kLogDebug);
  EXPECT_EQ(log_level_name(log->level()), "debug");
}

TEST_F(LogPipeline, ABurstPassesTwoHundredAndTheNextRecordCarriesTheRest) {
  for (int i = 0; i < 250; ++i) line(*log, kLogStart);
  EXPECT_EQ(log->queued(), 200u);
  EXPECT_EQ(log->suppressed_total(), 50u);
  drain_log_records(*log);
  ASSERT_EQ(sink->records.size(), 200u);
  EXPECT_EQ(sink->records.front().suppressed, 0u);
  EXPECT_EQ(sink->records.back().suppressed, 0u);
  sink->records.clear();

  line(*log, kLogStart + Duration::from_millis(500), kLogWarn, "later");
  drain_log_records(*log);
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].message, "later");
  EXPECT_EQ(sink->records[0].suppressed, 50u);
  EXPECT_EQ(sink->records[0].target, "call");
  EXPECT_EQ(sink->records[0].level, kLogWarn);
}

TEST_F(LogPipeline, AFullQueueDropsALineThatGotATokenAndTheTokenIsSpent) {
  // One line every 10 ms keeps the bucket at 199 while the queue fills.
  Instant at = kLogStart;
  for (size_t i = 0; i < kLogQueueLimit; ++i, at = at + Duration::from_millis(10)) line(*log, at);
  at = at - Duration::from_millis(10);
  EXPECT_EQ(log->queued(), kLogQueueLimit);
  line(*log, at);
  EXPECT_EQ(log->queued(), kLogQueueLimit);
  EXPECT_EQ(log->suppressed_total(), 1u);

  drain_log_records(*log);
  sink->records.clear();
  // 198 tokens are left, not 199.
  for (int i = 0; i < 199; ++i) line(*log, at);
  EXPECT_EQ(log->queued(), 198u);
  EXPECT_EQ(log->suppressed_total(), 2u);
}

TEST_F(LogPipeline, AnEarlierInstantAddsNoTokensAndKeepsTheRefillInstant) {
  for (int i = 0; i < 200; ++i) line(*log, kLogStart);
  line(*log, kLogStart - Duration::from_millis(500));
  EXPECT_EQ(log->queued(), 200u);
  // 10 ms after the stored instant, one token: had the earlier instant been
  // stored, there would be 51.
  line(*log, kLogStart + Duration::from_millis(10));
  line(*log, kLogStart + Duration::from_millis(10));
  EXPECT_EQ(log->queued(), 201u);
  EXPECT_EQ(log->suppressed_total(), 2u);
}

TEST(LogRateLimiter, RefillsAtAHundredASecondUpToTwoHundred) {
  LogRateLimiter limiter;
  limiter.tokens = 0.0;
  EXPECT_FALSE(log_rate_limiter_take(limiter, kLogStart));
  EXPECT_TRUE(log_rate_limiter_take(limiter, kLogStart + Duration::from_millis(10)));
  EXPECT_FALSE(log_rate_limiter_take(limiter, kLogStart + Duration::from_millis(10)));
  EXPECT_TRUE(log_rate_limiter_take(limiter, kLogStart + Duration::from_secs(100)));
  EXPECT_DOUBLE_EQ(limiter.tokens, 199.0);
}

TEST_F(LogPipeline, TheRedactorStartsAfreshOnThe4097thLine) {
  Instant at = kLogStart;
  for (uint32_t i = 1; i <= kLinesPerRedactor; ++i, at = at + Duration::from_millis(10)) {
    line(*log, at, kLogWarn, "from 192.0.2.1");
    if (log->queued() == kLogQueueLimit) drain_log_records(*log);
  }
  EXPECT_EQ(log->lines_since_rebuild(), kLinesPerRedactor);
  const std::vector<std::string> before = drained(*log, *sink);
  line(*log, at, kLogWarn, "from 192.0.2.1");
  EXPECT_EQ(log->lines_since_rebuild(), 1u);
  // The same key gives the same pseudonym from the new memo.
  const std::vector<std::string> after = drained(*log, *sink);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], before.back());
  EXPECT_EQ(after[0].find("192.0.2.1"), std::string::npos);
}

TEST_F(LogPipeline, LinesAreRedactedUnlessTheDiagnosticTraceIsOn) {
  line(*log, kLogStart, kLogWarn, "peer 192.0.2.1:5060");
  const std::vector<std::string> hidden = drained(*log, *sink);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_TRUE(hidden[0].starts_with("peer ")) << hidden[0];
  EXPECT_EQ(hidden[0].find("192.0.2.1"), std::string::npos) << hidden[0];
  EXPECT_TRUE(hidden[0].ends_with(":5060")) << hidden[0];

  log->set_diagnostic_trace(true);
  EXPECT_TRUE(log->diagnostic_trace());
  line(*log, kLogStart, kLogWarn, "peer 192.0.2.1:5060");
  EXPECT_EQ(drained(*log, *sink), std::vector<std::string>{"peer 192.0.2.1:5060"});
}

// A sink that, like a host's callback, calls back into the stack.
class ReenteringSink : public LogSink {
 public:
  void deliver(const LogRecord& r) override {
    messages.push_back(r.message);
    if (!log) return;
    log->emit(kLogWarn, "api", kLogStart, [] { return std::string("from inside"); });
    inner_drained += drain_log_records(*log);
  }
  std::shared_ptr<LogState> log;
  std::vector<std::string> messages;
  size_t inner_drained = 0;
};

TEST(LogDrain, ALineLoggedFromInsideTheSinkIsDeliveredOnceByTheNextDrain) {
  auto sink = std::make_shared<ReenteringSink>();
  auto log = LogState::create(testing::log_key());
  log->set_sink(sink, kLogWarn);
  sink->log = log;
  line(*log, kLogStart, kLogWarn, "outer");
  EXPECT_EQ(drain_log_records(*log), 1u);
  EXPECT_EQ(sink->inner_drained, 0u);
  EXPECT_EQ(sink->messages, std::vector<std::string>{"outer"});
  EXPECT_EQ(log->queued(), 1u);

  sink->log.reset();
  EXPECT_EQ(drain_log_records(*log), 1u);
  EXPECT_EQ(drain_log_records(*log), 0u);
  EXPECT_EQ(sink->messages, (std::vector<std::string>{"outer", "from inside"}));
}

TEST(LogDrain, WithoutASinkTheQueueIsDroppedAndTheTotalKept) {
  auto sink = std::make_shared<KeepingSink>();
  auto log = kept_log(sink, kLogWarn);
  for (int i = 0; i < 201; ++i) line(*log, kLogStart);
  log->clear_sink();
  EXPECT_EQ(log->queued(), 0u);
  EXPECT_EQ(log->level(), kLogOff);
  EXPECT_EQ(log->suppressed_total(), 1u);
  line(*log, kLogStart);
  EXPECT_EQ(drain_log_records(*log), 0u);
  EXPECT_TRUE(sink->records.empty());

  // A new sink sees no stale count of the lines suppressed before.
  log->set_sink(sink, kLogWarn);
  line(*log, kLogStart + Duration::from_secs(1));
  drain_log_records(*log);
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].suppressed, 0u);
}

}  // namespace
}  // namespace tovrek::engine
