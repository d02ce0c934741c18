#include <gtest/gtest.h>

#include <vector>

#include "client_fixture.hpp"
#include "tovrek-core/transaction/non_invite_server.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

RawMessage options_answer(int status) { return response_to(status, "OPTIONS", "ours", "z9hG4bKoptions1"); }

struct MadeNonInviteServer {
  TransactionTable<NonInviteServer> table;
  ServerIndex index;
  MergedIndex merged;
  SlotHandle handle;
  NonInviteServer& t() { return *table.get(handle); }
};

void make_non_invite_server(MadeNonInviteServer& m, Transport protocol = Transport::Udp) {
  auto r = non_invite_server_new(m.table, m.index, m.merged, options_request(), hop_on(protocol), {});
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_FALSE(r->trying);
  m.handle = r->handle;
}

TEST(NonInviteServer, CreatedInTryingWithNothingToSend) {
  MadeNonInviteServer m;
  make_non_invite_server(m);
  EXPECT_EQ(m.t().state, NonInviteServer::State::Trying);
  EXPECT_FALSE(m.t().last_response);
  EXPECT_FALSE(m.t().next_deadline());
  EXPECT_FALSE(m.t().answer_deadline);
  EXPECT_EQ(m.index.find(*transaction_key_of(options_request(), Method(Method::Tag::Options))),
            TransactionId(TransactionKind::NonInviteServer, m.handle.index, m.handle.generation));
  EXPECT_EQ(m.merged.size(), 1u);
  // A retransmission in Trying is absorbed without answer.
  auto again = m.t().on_request();
  EXPECT_FALSE(again.message);
  EXPECT_FALSE(again.retransmission);
}

TEST(NonInviteServer, ProvisionalThenFinalOverUdp) {
  MadeNonInviteServer m;
  make_non_invite_server(m);
  auto out = m.t().on_response(options_answer(100), ms(0));
  ASSERT_TRUE(out && out->message);
  EXPECT_EQ(m.t().state, NonInviteServer::State::Proceeding);
  auto again = m.t().on_request();
  ASSERT_TRUE(again.message);
  EXPECT_TRUE(again.retransmission);
  EXPECT_EQ(text(*again.message), text(options_answer(100)));

  out = m.t().on_response(options_answer(200), ms(1000));
  ASSERT_TRUE(out && out->message);
  EXPECT_EQ(text(*out->message), text(options_answer(200)));
  EXPECT_FALSE(out->ended);
  EXPECT_EQ(m.t().state, NonInviteServer::State::Completed);
  EXPECT_EQ(m.t().next_deadline(), ms(33'000));
  again = m.t().on_request();
  ASSERT_TRUE(again.message);
  EXPECT_EQ(text(*again.message), text(options_answer(200)));

  // A second final response is refused and changes nothing.
  EXPECT_FALSE(m.t().on_response(options_answer(500), ms(2000)));
  EXPECT_FALSE(m.t().on_response(options_answer(180), ms(2000)));
  EXPECT_EQ(text(*m.t().last_response), text(options_answer(200)));

  auto fired = run_timers(m.t(), ms(100'000));
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].at, ms(33'000));
  EXPECT_TRUE(fired[0].output.ended);
  EXPECT_EQ(fired[0].output.end_kind, EndKind::None);
  EXPECT_FALSE(fired[0].output.message);
  EXPECT_EQ(m.t().state, NonInviteServer::State::Terminated);
}

TEST(NonInviteServer, FinalOverAStreamEndsInTheSameStep) {
  for (Transport p : {Transport::Tcp, Transport::Tls, Transport::Ws, Transport::Wss}) {
    SCOPED_TRACE(to_string(p));
    MadeNonInviteServer m;
    make_non_invite_server(m, p);
    auto out = m.t().on_response(options_answer(200), ms(0));
    ASSERT_TRUE(out && out->message);
    EXPECT_TRUE(out->ended);
    EXPECT_EQ(out->end_kind, EndKind::None);
    EXPECT_EQ(m.t().state, NonInviteServer::State::Terminated);
    EXPECT_FALSE(m.t().next_deadline());
  }
}

}  // namespace
}  // namespace tovrek::core
