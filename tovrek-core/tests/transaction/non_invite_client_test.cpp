#include <gtest/gtest.h>

#include <vector>

#include "client_fixture.hpp"
#include "tovrek-core/transaction/non_invite_client.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

struct Made {
  TransactionTable<NonInviteClient> table;
  ClientIndex index;
  SlotHandle handle;
  NonInviteClient& t() { return *table.get(handle); }
};

void make(Made& m, Transport protocol = Transport::Udp, Timers timers = {}, Instant now = ms(0)) {
  auto r = non_invite_client_new(m.table, m.index, options_request(), hop_on(protocol), timers, now);
  ASSERT_TRUE(r) << to_string(r.error());
  m.handle = r->handle;
}

std::vector<uint64_t> sent_at(const std::vector<Fired>& fired) {
  std::vector<uint64_t> out;
  for (const auto& f : fired)
    if (f.output.message) out.push_back(f.at.since_origin().as_millis());
  return out;
}

RawMessage options_response(int status) { return response_to(status, "OPTIONS", "t9", "z9hG4bKoptions1"); }

TEST(NonInviteClient, RetransmitsCappedAtT2UntilTimerF) {
  Made m;
  make(m);
  auto fired = run_timers(m.t(), ms(100'000));
  EXPECT_EQ(sent_at(fired),
            (std::vector<uint64_t>{500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}));
  for (const auto& f : fired)
    if (f.output.message) {
      EXPECT_TRUE(f.output.retransmission);
      EXPECT_EQ(text(*f.output.message), text(options_request()));
    }
  EXPECT_EQ(fired.back().at, ms(32'000));
  EXPECT_TRUE(fired.back().output.ended);
  EXPECT_EQ(fired.back().output.end_kind, EndKind::TimedOut);
  EXPECT_EQ(m.t().state, NonInviteClient::State::Terminated);
}

TEST(NonInviteClient, FirstIntervalIsTheSmallerOfT1AndT2) {
  Made m;
  Timers t;
  t.t1 = Duration::from_secs(2);
  t.t2 = Duration::from_secs(1);
  make(m, Transport::Udp, t);
  EXPECT_EQ(m.t().armed[NonInviteClient::Timer::E], ms(1000));
  EXPECT_EQ(m.t().armed[NonInviteClient::Timer::F], ms(128'000));
}

TEST(NonInviteClient, ProvisionalMovesTimerEToT2Once) {
  Made m;
  make(m);
  auto step = m.t().on_response(options_response(100).view(), ms(200));
  EXPECT_TRUE(step.pass_up);
  EXPECT_EQ(m.t().state, NonInviteClient::State::Proceeding);
  EXPECT_EQ(m.t().armed[NonInviteClient::Timer::E], ms(4200));
  EXPECT_TRUE(m.t().on_response(options_response(180).view(), ms(1000)).pass_up);
  EXPECT_EQ(m.t().armed[NonInviteClient::Timer::E], ms(4200));
  auto fired = run_timers(m.t(), ms(13'000));
  EXPECT_EQ(sent_at(fired), (std::vector<uint64_t>{4200, 8200, 12200}));
  EXPECT_EQ(m.t().armed[NonInviteClient::Timer::F], ms(32'000));  // unmoved
}

TEST(NonInviteClient, ReliableHopEndsOnTheFinalResponse) {
  Made m;
  make(m, Transport::Tls);
  EXPECT_FALSE(m.t().armed[NonInviteClient::Timer::E]);
  EXPECT_TRUE(m.t().on_response(options_response(100).view(), ms(10)).pass_up);
  EXPECT_FALSE(m.t().armed[NonInviteClient::Timer::E]);  // still none
  auto step = m.t().on_response(options_response(200).view(), ms(20));
  EXPECT_TRUE(step.pass_up);
  EXPECT_TRUE(step.output.ended);
  EXPECT_EQ(step.output.end_kind, EndKind::None);
  EXPECT_FALSE(step.output.message);
  EXPECT_EQ(m.t().state, NonInviteClient::State::Terminated);

  Made silent;
  make(silent, Transport::Tcp);
  auto fired = run_timers(silent.t(), ms(100'000));
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].at, ms(32'000));
  EXPECT_EQ(fired[0].output.end_kind, EndKind::TimedOut);
}

TEST(NonInviteClient, CompletedLastsT4AndAbsorbs) {
  Made m;
  Timers t;
  t.t4 = Duration::from_secs(5);
  make(m, Transport::Udp, t);
  auto step = m.t().on_response(options_response(200).view(), ms(1000));
  EXPECT_TRUE(step.pass_up);
  EXPECT_FALSE(step.output.ended);
  EXPECT_EQ(m.t().state, NonInviteClient::State::Completed);
  EXPECT_EQ(m.t().next_deadline(), ms(6000));
  for (int s : {200, 100, 404}) {
    auto again = m.t().on_response(options_response(s).view(), ms(2000));
    EXPECT_FALSE(again.pass_up);
    EXPECT_FALSE(again.output.message);
  }
  auto fired = run_timers(m.t(), ms(100'000));
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].at, ms(6000));
  EXPECT_TRUE(fired[0].output.ended);
  EXPECT_EQ(fired[0].output.end_kind, EndKind::None);
}

TEST(NonInviteClient, ZeroT4EndsAtOnceOnUdp) {
  Made m;
  Timers t;
  t.t4 = Duration::zero();
  make(m, Transport::Udp, t);
  EXPECT_TRUE(m.t().on_response(options_response(404).view(), ms(10)).output.ended);
}

struct Row {
  const char* name;
  std::vector<int> before;
  int status;
  NonInviteClient::State state;
  bool pass_up;
};

TEST(NonInviteClient, ResponseTable) {
  const std::vector<Row> rows = {
      {"trying 100", {}, 100, NonInviteClient::State::Proceeding, true},
      {"trying 200", {}, 200, NonInviteClient::State::Completed, true},
      {"trying 699", {}, 699, NonInviteClient::State::Completed, true},
      {"proceeding 199", {100}, 199, NonInviteClient::State::Proceeding, true},
      {"proceeding 503", {100}, 503, NonInviteClient::State::Completed, true},
      {"completed 200", {200}, 200, NonInviteClient::State::Completed, false},
      {"completed 180", {404}, 180, NonInviteClient::State::Completed, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Made m;
    make(m);
    for (int s : row.before) m.t().on_response(options_response(s).view(), ms(100));
    auto step = m.t().on_response(options_response(row.status).view(), ms(200));
    EXPECT_EQ(m.t().state, row.state);
    EXPECT_EQ(step.pass_up, row.pass_up);
    EXPECT_FALSE(step.output.message);
    EXPECT_FALSE(step.output.ended);
    if (row.state == NonInviteClient::State::Completed) {
      EXPECT_FALSE(m.t().armed[NonInviteClient::Timer::E]);
      EXPECT_FALSE(m.t().armed[NonInviteClient::Timer::F]);
    }
  }
}

TEST(NonInviteClient, TerminatedAbsorbsEverything) {
  Made m;
  make(m, Transport::Tcp);
  m.t().on_response(options_response(200).view(), ms(1));
  EXPECT_FALSE(m.t().on_response(options_response(200).view(), ms(2)).pass_up);
}

TEST(NonInviteClient, CreationNeedsABranch) {
  TransactionTable<NonInviteClient> table;
  ClientIndex index;
  auto response = options_response(200);  // not a request
  auto r = non_invite_client_new(table, index, response, hop_on(Transport::Udp), {}, ms(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "malformed header field: not a request");
  EXPECT_EQ(table.live(), 0u);
}

}  // namespace
}  // namespace tovrek::core
