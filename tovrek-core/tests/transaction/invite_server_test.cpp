#include <gtest/gtest.h>

#include <vector>

#include "client_fixture.hpp"
#include "tovrek-core/transaction/invite_server.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

// The INVITE as this end receives it: no To tag yet.
RawMessage received_invite(std::string_view branch = "z9hG4bKinvite1") { return invite_request(branch); }

// A response of this end to it, with its To tag.
RawMessage invite_answer(int status) { return response_to(status, "INVITE", "ours"); }

struct MadeInviteServer {
  TransactionTable<InviteServer> table;
  ServerIndex index;
  MergedIndex merged;
  SlotHandle handle;
  std::optional<RawMessage> trying;
  InviteServer& t() { return *table.get(handle); }
};

void make_invite_server(MadeInviteServer& m, Transport protocol = Transport::Udp, RawMessage request = received_invite(), Timers timers = {}) {
  auto r = invite_server_new(m.table, m.index, m.merged, request, hop_on(protocol), timers);
  ASSERT_TRUE(r) << to_string(r.error());
  m.handle = r->handle;
  m.trying = r->trying;
}

std::vector<uint64_t> invite_server_sent_at(const std::vector<Fired>& fired) {
  std::vector<uint64_t> out;
  for (const auto& f : fired)
    if (f.output.message) out.push_back(f.at.since_origin().as_millis());
  return out;
}

TEST(InviteServer, CreationAnswersTryingAtOnceWithoutATagOfOurs) {
  MadeInviteServer m;
  make_invite_server(m);
  ASSERT_TRUE(m.trying);
  EXPECT_EQ(text(*m.trying),
            "SIP/2.0 100 Trying\r\n"
            "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinvite1;rport\r\n"
            "From: <sip:alice@a.example>;tag=f1\r\n"
            "To: <sip:bob@b.example>\r\n"
            "Call-ID: c1\r\n"
            "CSeq: 7 INVITE\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
  InviteServer& t = m.t();
  EXPECT_EQ(t.state, InviteServer::State::Proceeding);
  ASSERT_TRUE(t.last_response);
  EXPECT_EQ(text(*t.last_response), text(*m.trying));
  EXPECT_FALSE(t.next_deadline());
  EXPECT_FALSE(t.reliable);
  EXPECT_FALSE(t.acknowledged);
  EXPECT_EQ(t.retransmissions, 0u);
  EXPECT_EQ(t.hop, hop_on(Transport::Udp));
  // Found by its server key, and by an ACK's (matched under INVITE).
  EXPECT_EQ(m.index.find(*transaction_key_of(received_invite(), Method(Method::Tag::Invite))),
            TransactionId(TransactionKind::InviteServer, m.handle.index, m.handle.generation));
  EXPECT_EQ(m.merged.size(), 1u);
}

TEST(InviteServer, UnkeyableRequestCreatesNothing) {
  MadeInviteServer m;
  RawMessage no_via = message("INVITE sip:bob@b.example SIP/2.0",
                              {"From: <sip:alice@a.example>;tag=f1", "To: <sip:bob@b.example>", "Call-ID: c1",
                               "CSeq: 7 INVITE", "Content-Length: 0"});
  auto r = invite_server_new(m.table, m.index, m.merged, no_via, hop_on(Transport::Udp), {});
  EXPECT_FALSE(r);
  EXPECT_EQ(m.table.live(), 0u);
  EXPECT_EQ(m.index.size(), 0u);
  EXPECT_EQ(m.merged.size(), 0u);
}

// Which responses each state takes, and where they lead.
TEST(InviteServer, ResponseTable) {
  struct Case {
    const char* name;
    std::vector<int> before;  // taken first, in order
    int status;
    bool taken;
    InviteServer::State state_after;
  };
  const std::vector<Case> cases = {
      {"180 in Proceeding", {}, 180, true, InviteServer::State::Proceeding},
      {"200 in Proceeding", {180}, 200, true, InviteServer::State::Accepted},
      {"486 in Proceeding", {}, 486, true, InviteServer::State::Completed},
      {"second 200 in Accepted", {200}, 200, true, InviteServer::State::Accepted},
      {"486 in Accepted", {200}, 486, false, InviteServer::State::Accepted},
      {"180 in Accepted", {200}, 180, false, InviteServer::State::Accepted},
      {"200 in Completed", {486}, 200, false, InviteServer::State::Completed},
      {"603 in Completed", {486}, 603, false, InviteServer::State::Completed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MadeInviteServer m;
    make_invite_server(m);
    for (int s : c.before) ASSERT_TRUE(m.t().on_response(invite_answer(s), ms(0)));
    auto last_before = text(*m.t().last_response);
    auto armed_before = m.t().armed.at;
    auto out = m.t().on_response(invite_answer(c.status), ms(100));
    EXPECT_EQ(out.has_value(), c.taken);
    EXPECT_EQ(m.t().state, c.state_after);
    if (!out) {
      // Refused: nothing sent, nothing changed.
      EXPECT_EQ(text(*m.t().last_response), last_before);
      EXPECT_EQ(m.t().armed.at, armed_before);
      continue;
    }
    ASSERT_TRUE(out->message);
    EXPECT_EQ(text(*out->message), text(invite_answer(c.status)));
    EXPECT_FALSE(out->retransmission);
    EXPECT_FALSE(out->ended);
  }
}

TEST(InviteServer, SecondTwoHundredInAcceptedIsSentButNotStored) {
  MadeInviteServer m;
  make_invite_server(m);
  RawMessage first = response_to(200, "INVITE", "first");
  RawMessage second = response_to(200, "INVITE", "second");
  ASSERT_TRUE(m.t().on_response(first, ms(0)));
  auto armed = m.t().armed.at;
  auto out = m.t().on_response(second, ms(200));
  ASSERT_TRUE(out && out->message);
  EXPECT_EQ(text(*out->message), text(second));
  EXPECT_EQ(text(*m.t().last_response), text(first));
  EXPECT_EQ(m.t().armed.at, armed);  // the timers are not touched
  // Timer G keeps resending the first.
  auto g = m.t().on_timer(ms(500));
  ASSERT_TRUE(g.message);
  EXPECT_EQ(text(*g.message), text(first));
}

TEST(InviteServer, FinalFailureOverUdpResentDoublingToT2UntilTimerH) {
  MadeInviteServer m;
  make_invite_server(m);
  ASSERT_TRUE(m.t().on_response(invite_answer(486), ms(0)));
  EXPECT_EQ(m.t().armed[InviteServer::Timer::G], ms(500));
  EXPECT_EQ(m.t().armed[InviteServer::Timer::H], ms(32'000));
  auto fired = run_timers(m.t(), ms(100'000));
  // T1, then doubling, each interval capped at T2 = 4 s.
  EXPECT_EQ(invite_server_sent_at(fired),
            (std::vector<uint64_t>{500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}));
  for (const auto& f : fired)
    if (f.output.message) {
      EXPECT_TRUE(f.output.retransmission);
      EXPECT_EQ(text(*f.output.message), text(invite_answer(486)));
    }
  ASSERT_FALSE(fired.empty());
  EXPECT_EQ(fired.back().at, ms(32'000));
  EXPECT_TRUE(fired.back().output.ended);
  EXPECT_EQ(fired.back().output.end_kind, EndKind::TimedOut);
  EXPECT_FALSE(fired.back().output.message);
  EXPECT_EQ(m.t().state, InviteServer::State::Terminated);
  EXPECT_EQ(m.t().retransmissions, 10u);
  EXPECT_FALSE(m.t().next_deadline());
}

TEST(InviteServer, ReliableHopsNeverResend) {
  for (Transport p : {Transport::Tcp, Transport::Tls, Transport::Ws, Transport::Wss}) {
    SCOPED_TRACE(to_string(p));
    for (int status : {486, 200}) {
      MadeInviteServer m;
      make_invite_server(m, p);
      EXPECT_TRUE(m.t().reliable);
      ASSERT_TRUE(m.t().on_response(invite_answer(status), ms(0)));
      EXPECT_FALSE(m.t().armed[InviteServer::Timer::G]);
      auto fired = run_timers(m.t(), ms(100'000));
      ASSERT_EQ(fired.size(), 1u);
      EXPECT_EQ(fired[0].at, ms(32'000));
      EXPECT_FALSE(fired[0].output.message);
      EXPECT_TRUE(fired[0].output.ended);
      EXPECT_EQ(fired[0].output.end_kind, EndKind::TimedOut);
    }
  }
}

TEST(InviteServer, AckInCompletedConfirmsAndWaitsT4) {
  MadeInviteServer m;
  make_invite_server(m);
  ASSERT_TRUE(m.t().on_response(invite_answer(486), ms(0)));
  (void)m.t().on_timer(ms(500));
  auto step = m.t().on_ack(ms(800));
  EXPECT_FALSE(step.to_dialog);
  EXPECT_FALSE(step.output.message);
  EXPECT_FALSE(step.output.ended);
  EXPECT_EQ(m.t().state, InviteServer::State::Confirmed);
  EXPECT_FALSE(m.t().armed[InviteServer::Timer::G]);
  EXPECT_FALSE(m.t().armed[InviteServer::Timer::H]);
  EXPECT_EQ(m.t().next_deadline(), ms(5800));
  // Retransmitted ACKs and INVITEs are absorbed now.
  EXPECT_FALSE(m.t().on_ack(ms(900)).output.message);
  EXPECT_FALSE(m.t().on_request().message);
  auto fired = run_timers(m.t(), ms(100'000));
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].at, ms(5800));
  EXPECT_TRUE(fired[0].output.ended);
  EXPECT_EQ(fired[0].output.end_kind, EndKind::None);
}

TEST(InviteServer, AckOverAStreamEndsAtOnce) {
  MadeInviteServer m;
  make_invite_server(m, Transport::Tcp);
  ASSERT_TRUE(m.t().on_response(invite_answer(486), ms(0)));
  auto step = m.t().on_ack(ms(10));
  EXPECT_TRUE(step.output.ended);
  EXPECT_EQ(step.output.end_kind, EndKind::None);
  EXPECT_EQ(m.t().state, InviteServer::State::Terminated);
  EXPECT_FALSE(m.t().next_deadline());
}

TEST(InviteServer, TwoHundredResentUntilItsAckThenLEndsCompleted) {
  MadeInviteServer m;
  make_invite_server(m);
  ASSERT_TRUE(m.t().on_response(invite_answer(200), ms(0)));
  EXPECT_EQ(m.t().armed[InviteServer::Timer::G], ms(500));
  EXPECT_EQ(m.t().armed[InviteServer::Timer::L], ms(32'000));
  auto fired = run_timers(m.t(), ms(4000));
  EXPECT_EQ(invite_server_sent_at(fired), (std::vector<uint64_t>{500, 1500, 3500}));
  // A retransmitted INVITE in Accepted gets nothing.
  EXPECT_FALSE(m.t().on_request().message);
  auto step = m.t().on_ack(ms(4000));
  EXPECT_TRUE(step.to_dialog);
  EXPECT_FALSE(step.output.message);
  EXPECT_TRUE(m.t().acknowledged);
  EXPECT_EQ(m.t().state, InviteServer::State::Accepted);
  EXPECT_FALSE(m.t().armed[InviteServer::Timer::G]);
  fired = run_timers(m.t(), ms(100'000));
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].at, ms(32'000));
  EXPECT_TRUE(fired[0].output.ended);
  EXPECT_EQ(fired[0].output.end_kind, EndKind::None);
}

TEST(InviteServer, TwoHundredWithoutAckTimesOutAtL) {
  MadeInviteServer m;
  make_invite_server(m);
  ASSERT_TRUE(m.t().on_response(invite_answer(200), ms(0)));
  auto fired = run_timers(m.t(), ms(100'000));
  EXPECT_EQ(invite_server_sent_at(fired),
            (std::vector<uint64_t>{500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}));
  ASSERT_FALSE(fired.empty());
  EXPECT_EQ(fired.back().at, ms(32'000));
  EXPECT_TRUE(fired.back().output.ended);
  EXPECT_EQ(fired.back().output.end_kind, EndKind::TimedOut);
  EXPECT_EQ(m.t().state, InviteServer::State::Terminated);
}

TEST(InviteServer, AckSeenThroughTheDialogStopsTheResending) {
  MadeInviteServer m;
  make_invite_server(m);
  EXPECT_FALSE(m.t().ack_seen());  // nothing to acknowledge in Proceeding
  EXPECT_FALSE(m.t().acknowledged);
  ASSERT_TRUE(m.t().on_response(invite_answer(200), ms(0)));
  EXPECT_TRUE(m.t().ack_seen());
  EXPECT_TRUE(m.t().acknowledged);
  EXPECT_EQ(m.t().next_deadline(), ms(32'000));
}

TEST(InviteServer, RetransmittedInviteGetsTheLatestProvisional) {
  MadeInviteServer m;
  make_invite_server(m);
  auto again = m.t().on_request();
  ASSERT_TRUE(again.message);
  EXPECT_TRUE(again.retransmission);
  EXPECT_EQ(text(*again.message), text(*m.trying));

  ASSERT_TRUE(m.t().on_response(invite_answer(180), ms(0)));
  again = m.t().on_request();
  ASSERT_TRUE(again.message);
  EXPECT_EQ(text(*again.message), text(invite_answer(180)));

  ASSERT_TRUE(m.t().on_response(invite_answer(486), ms(0)));
  again = m.t().on_request();
  ASSERT_TRUE(again.message);
  EXPECT_EQ(text(*again.message), text(invite_answer(486)));
  // An ACK in Proceeding is absorbed.
  MadeInviteServer p;
  make_invite_server(p);
  auto ack = p.t().on_ack(ms(0));
  EXPECT_FALSE(ack.output.message);
  EXPECT_FALSE(ack.to_dialog);
  EXPECT_EQ(p.t().state, InviteServer::State::Proceeding);
}

TEST(InviteServer, TimerGCapsAtT2WhenT1IsLarger) {
  MadeInviteServer m;
  make_invite_server(m, Transport::Udp, received_invite(), Timers{Duration::from_secs(8), Duration::from_secs(4), Duration::from_secs(5)});
  ASSERT_TRUE(m.t().on_response(invite_answer(486), ms(0)));
  EXPECT_EQ(m.t().armed[InviteServer::Timer::G], ms(4000));
  EXPECT_EQ(m.t().armed[InviteServer::Timer::H], ms(512'000));
  (void)m.t().on_timer(ms(4000));
  EXPECT_EQ(m.t().armed[InviteServer::Timer::G], ms(8000));
}

}  // namespace
}  // namespace tovrek::core
