#include <gtest/gtest.h>

#include <vector>

#include "client_fixture.hpp"
#include "tovrek-core/transaction/invite_client.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

struct MadeInviteClient {
  TransactionTable<InviteClient> table;
  ClientIndex index;
  SlotHandle handle;
  InviteClient& t() { return *table.get(handle); }
};

void make_invite_client(MadeInviteClient& m, Transport protocol = Transport::Udp, RawMessage request = invite_request(), Instant now = ms(0),
          Timers timers = {}) {
  auto r = invite_client_new(m.table, m.index, request, hop_on(protocol), timers, now);
  ASSERT_TRUE(r) << to_string(r.error());
  m.handle = r->handle;
  EXPECT_EQ(text(r->request), text(request));
}

std::vector<uint64_t> invite_client_sent_at(const std::vector<Fired>& fired) {
  std::vector<uint64_t> out;
  for (const auto& f : fired)
    if (f.output.message) out.push_back(f.at.since_origin().as_millis());
  return out;
}

TEST(InviteClient, RetransmitsOnUdpUntilTimerB) {
  MadeInviteClient m;
  make_invite_client(m);
  EXPECT_EQ(m.t().state, InviteClient::State::Calling);
  EXPECT_EQ(m.t().next_deadline(), ms(500));
  auto fired = run_timers(m.t(), ms(100'000));
  // The first copy leaves at 0 (the creator's); then 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s.
  EXPECT_EQ(invite_client_sent_at(fired), (std::vector<uint64_t>{500, 1500, 3500, 7500, 15500, 31500}));
  for (const auto& f : fired)
    if (f.output.message) {
      EXPECT_TRUE(f.output.retransmission);
      EXPECT_EQ(text(*f.output.message), text(invite_request()));
    }
  ASSERT_FALSE(fired.empty());
  EXPECT_EQ(fired.back().at, ms(32'000));
  EXPECT_TRUE(fired.back().output.ended);
  EXPECT_EQ(fired.back().output.end_kind, EndKind::TimedOut);
  EXPECT_FALSE(fired.back().output.message);
  EXPECT_EQ(m.t().state, InviteClient::State::Terminated);
  EXPECT_EQ(m.t().retransmissions, 6u);
  EXPECT_FALSE(m.t().next_deadline());
}

TEST(InviteClient, ReliableHopsNeverRetransmit) {
  for (Transport p : {Transport::Tcp, Transport::Tls, Transport::Ws, Transport::Wss}) {
    SCOPED_TRACE(to_string(p));
    MadeInviteClient m;
    make_invite_client(m, p, invite_request(), ms(1000));
    EXPECT_TRUE(m.t().reliable);
    auto fired = run_timers(m.t(), ms(100'000));
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].at, ms(33'000));
    EXPECT_TRUE(fired[0].output.ended);
    EXPECT_EQ(fired[0].output.end_kind, EndKind::TimedOut);
  }
}

TEST(InviteClient, TimerDoesNothingBeforeItIsDue) {
  MadeInviteClient m;
  make_invite_client(m);
  auto out = m.t().on_timer(ms(499));
  EXPECT_FALSE(out.message);
  EXPECT_FALSE(out.ended);
  EXPECT_EQ(m.t().retransmissions, 0u);
}

TEST(InviteClient, ProvisionalStopsRetransmissionsAndTimerB) {
  MadeInviteClient m;
  make_invite_client(m);
  auto step = m.t().on_response(response_to(180).view(), ms(700));
  EXPECT_TRUE(step.pass_up);
  EXPECT_FALSE(step.output.message);
  EXPECT_EQ(m.t().state, InviteClient::State::Proceeding);
  EXPECT_FALSE(m.t().next_deadline());  // Proceeding waits without limit
  EXPECT_FALSE(m.t().on_timer(ms(1'000'000)).ended);
}

// The response step, state by state: the responses that lead to the state,
// then the response under test.
struct InviteClientRow {
  const char* name;
  std::vector<int> before;
  int status;
  InviteClient::State state;
  bool pass_up;
  bool sends;  // the kept ACK
};

TEST(InviteClient, ResponseTable) {
  const std::vector<InviteClientRow> rows = {
      {"calling 100", {}, 100, InviteClient::State::Proceeding, true, false},
      {"calling 200", {}, 200, InviteClient::State::Accepted, true, false},
      {"calling 486", {}, 486, InviteClient::State::Completed, true, true},
      {"proceeding 183", {180}, 183, InviteClient::State::Proceeding, true, false},
      {"proceeding 299", {180}, 299, InviteClient::State::Accepted, true, false},
      {"proceeding 699", {180}, 699, InviteClient::State::Completed, true, true},
      {"accepted 200", {200}, 200, InviteClient::State::Accepted, true, false},
      {"accepted 180", {200}, 180, InviteClient::State::Accepted, false, false},
      {"accepted 486", {200}, 486, InviteClient::State::Accepted, false, false},
      {"completed 200", {486}, 200, InviteClient::State::Completed, true, false},
      {"completed 486", {486}, 486, InviteClient::State::Completed, false, true},
      {"completed 300", {486}, 300, InviteClient::State::Completed, false, true},
      {"completed 180", {486}, 180, InviteClient::State::Completed, false, false},
  };
  for (const InviteClientRow& row : rows) {
    SCOPED_TRACE(row.name);
    MadeInviteClient m;
    make_invite_client(m);
    for (int s : row.before) m.t().on_response(response_to(s).view(), ms(100));
    auto step = m.t().on_response(response_to(row.status).view(), ms(200));
    EXPECT_EQ(m.t().state, row.state);
    EXPECT_EQ(step.pass_up, row.pass_up);
    EXPECT_EQ(step.output.message.has_value(), row.sends);
    EXPECT_FALSE(step.output.ended);
    EXPECT_FALSE(step.output.retransmission);
  }
}

TEST(InviteClient, TerminatedDropsEverything) {
  MadeInviteClient m;
  make_invite_client(m, Transport::Tcp);
  EXPECT_TRUE(m.t().on_response(response_to(486).view(), ms(10)).output.ended);
  for (int s : {100, 200, 486}) {
    auto step = m.t().on_response(response_to(s).view(), ms(20));
    EXPECT_FALSE(step.pass_up);
    EXPECT_FALSE(step.output.message);
  }
}

constexpr std::string_view kClientAck =
    "ACK sip:bob@b.example SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinvite1;rport\r\n"
    "Route: <sip:p1.example;lr>\r\n"
    "Route: <sip:p2.example;lr>\r\n"
    "Max-Forwards: 69\r\n"
    "From: <sip:alice@a.example>;tag=f1\r\n"
    "To: <sip:bob@b.example>;tag=t9\r\n"
    "Call-ID: c1\r\n"
    "CSeq: 7 ACK\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

TEST(InviteClient, BusyOnUdpIsAcknowledgedAndItsRetransmissionsAbsorbed) {
  MadeInviteClient m;
  make_invite_client(m);
  auto step = m.t().on_response(response_to(486).view(), ms(2000));
  ASSERT_TRUE(step.output.message);
  EXPECT_EQ(text(*step.output.message), kClientAck);
  EXPECT_FALSE(step.output.ended);
  EXPECT_EQ(m.t().next_deadline(), ms(34'000));  // Timer D: 32 s
  for (uint64_t at : {3000, 20'000, 33'999}) {
    auto again = m.t().on_response(response_to(486).view(), ms(at));
    EXPECT_FALSE(again.pass_up);
    ASSERT_TRUE(again.output.message);
    EXPECT_EQ(text(*again.output.message), kClientAck);
    EXPECT_FALSE(again.output.retransmission);
  }
  auto fired = run_timers(m.t(), ms(100'000));
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].at, ms(34'000));
  EXPECT_TRUE(fired[0].output.ended);
  EXPECT_EQ(fired[0].output.end_kind, EndKind::None);
}

TEST(InviteClient, BusyOnTcpEndsInTheSameStep) {
  MadeInviteClient m;
  make_invite_client(m, Transport::Tcp);
  auto step = m.t().on_response(response_to(486).view(), ms(2000));
  ASSERT_TRUE(step.output.message);
  EXPECT_EQ(text(*step.output.message), kClientAck);
  EXPECT_TRUE(step.output.ended);
  EXPECT_EQ(step.output.end_kind, EndKind::None);
  EXPECT_TRUE(step.pass_up);
  EXPECT_EQ(m.t().state, InviteClient::State::Terminated);
  EXPECT_FALSE(m.t().next_deadline());
}

TEST(InviteClient, AcceptedWaitsTimerM) {
  MadeInviteClient m;
  make_invite_client(m);
  m.t().on_response(response_to(200).view(), ms(1000));
  EXPECT_EQ(m.t().next_deadline(), ms(33'000));
  EXPECT_TRUE(m.t().on_response(response_to(200, "INVITE", "other").view(), ms(2000)).pass_up);
  auto fired = run_timers(m.t(), ms(100'000));
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].at, ms(33'000));
  EXPECT_TRUE(fired[0].output.ended);
  EXPECT_EQ(fired[0].output.end_kind, EndKind::None);
  EXPECT_FALSE(fired[0].output.message);
}

TEST(InviteClient, AckWithoutMaxForwardsCarriesSeventy) {
  auto invite = message("INVITE sip:bob@b.example SIP/2.0",
                        {"Via: SIP/2.0/TCP 192.0.2.1:5060;branch=z9hG4bKnomf", "From: <sip:alice@a.example>;tag=f1",
                         "To: <sip:bob@b.example>", "Call-ID: c1", "CSeq: 7 INVITE", "Content-Length: 0"});
  auto ack = ack_for_final(invite.view(), response_to(603).view());
  ASSERT_TRUE(ack);
  EXPECT_EQ(text(*ack),
            "ACK sip:bob@b.example SIP/2.0\r\n"
            "Via: SIP/2.0/TCP 192.0.2.1:5060;branch=z9hG4bKnomf\r\n"
            "Max-Forwards: 70\r\n"
            "From: <sip:alice@a.example>;tag=f1\r\n"
            "To: <sip:bob@b.example>;tag=t9\r\n"
            "Call-ID: c1\r\n"
            "CSeq: 7 ACK\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST(InviteClient, NoAckWhenTheInviteOrResponseLacksAField) {
  auto two_cseq = message("INVITE sip:bob@b.example SIP/2.0",
                          {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKtwo", "From: <sip:alice@a.example>;tag=f1",
                           "To: <sip:bob@b.example>", "Call-ID: c1", "CSeq: 7 INVITE", "CSeq: 8 INVITE"});
  EXPECT_FALSE(ack_for_final(two_cseq.view(), response_to(486).view()));
  auto no_to = message("SIP/2.0 486 Busy Here", {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinvite1",
                                                  "From: <sip:alice@a.example>;tag=f1", "Call-ID: c1",
                                                  "CSeq: 7 INVITE"});
  EXPECT_FALSE(ack_for_final(invite_request().view(), no_to.view()));

  // The state still moves and Timer D still runs.
  MadeInviteClient m;
  make_invite_client(m, Transport::Udp, two_cseq);
  auto step = m.t().on_response(response_to(486, "INVITE", "t9", "z9hG4bKtwo").view(), ms(0));
  EXPECT_FALSE(step.output.message);
  EXPECT_EQ(m.t().state, InviteClient::State::Completed);
  EXPECT_EQ(m.t().next_deadline(), ms(32'000));
  EXPECT_FALSE(m.t().on_response(response_to(486).view(), ms(1)).output.message);
}

TEST(InviteClient, PendingCancelGoesWithTheFirstProvisional) {
  MadeInviteClient m;
  make_invite_client(m);
  m.t().cancel_pending = true;
  auto first = m.t().on_response(response_to(100).view(), ms(100));
  EXPECT_TRUE(first.send_cancel);
  EXPECT_FALSE(m.t().cancel_pending);
  EXPECT_FALSE(m.t().on_response(response_to(180).view(), ms(200)).send_cancel);

  MadeInviteClient b;
  make_invite_client(b);
  b.t().cancel_pending = true;
  auto out = run_timers(b.t(), ms(100'000));
  EXPECT_TRUE(out.back().output.ended);
  EXPECT_FALSE(b.t().cancel_pending);  // Timer B drops the wish
}

TEST(InviteClient, CreationNeedsABranch) {
  TransactionTable<InviteClient> table;
  ClientIndex index;
  auto no_branch = message("INVITE sip:bob@b.example SIP/2.0",
                           {"Via: SIP/2.0/UDP 192.0.2.1:5060", "From: <sip:a@a.example>;tag=1", "To: <sip:b@b.example>",
                            "Call-ID: x", "CSeq: 1 INVITE"});
  auto r = invite_client_new(table, index, no_branch, hop_on(Transport::Udp), {}, ms(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "malformed header field: Via has no branch to match on");
  EXPECT_EQ(table.live(), 0u);
  EXPECT_EQ(index.size(), 0u);
}

TEST(InviteClient, KeyEntersTheClientIndex) {
  MadeInviteClient m;
  make_invite_client(m);
  auto found = m.index.find(ClientKey{"z9hG4bKinvite1", "INVITE"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, TransactionId(TransactionKind::InviteClient, m.handle.index, m.handle.generation));
  // A second transaction under the same key takes the entry over.
  auto second = invite_client_new(m.table, m.index, invite_request(), hop_on(Transport::Udp), {}, ms(0));
  ASSERT_TRUE(second);
  EXPECT_EQ(m.index.size(), 1u);
  EXPECT_EQ(m.index.find(ClientKey{"z9hG4bKinvite1", "INVITE"})->index, second->handle.index);
}

TEST(InviteClient, BackoffCapsTheFactorAndSaturates) {
  Duration t1 = Duration::from_millis(500);
  EXPECT_EQ(backoff(t1, 0), t1);
  EXPECT_EQ(backoff(t1, 31), t1 * (uint64_t{1} << 31));
  EXPECT_EQ(backoff(t1, 32), t1 * 0xFFFFFFFFu);
  EXPECT_EQ(backoff(t1, 0xFFFFFFFF), t1 * 0xFFFFFFFFu);
  EXPECT_EQ(backoff(Duration::max(), 1), Duration::max());

  // A huge T1 puts Timer B at the end of the time line instead of wrapping.
  MadeInviteClient m;
  Timers huge;
  huge.t1 = Duration::max();
  make_invite_client(m, Transport::Udp, invite_request(), ms(5), huge);
  EXPECT_EQ(m.t().armed[InviteClient::Timer::B], Instant::max());
}

TEST(InviteClient, RetransmissionCountSaturates) {
  MadeInviteClient m;
  make_invite_client(m);
  m.t().retransmissions = UINT32_MAX;
  auto out = m.t().on_timer(ms(500));
  EXPECT_TRUE(out.message);
  EXPECT_EQ(m.t().retransmissions, UINT32_MAX);
  EXPECT_EQ(m.t().armed[InviteClient::Timer::A], ms(500) + Duration::from_millis(500) * 0xFFFFFFFFu);
}

}  // namespace
}  // namespace tovrek::core
