// The server side against SIPp as the far end (a UAC), over UDP and TCP on
// 127.0.0.1 with real sockets and the real clock.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

// SIPp running one scenario as a UAC towards `target`.
struct SippClient {
  SippClient(const std::string& file, const SocketAddress& target, bool tcp)
      : sipp(file, free_udp_port(), {to_string(target), "-t", tcp ? "t1" : "u1"}) {}
  // The exit status once SIPp ended by itself, checked while `host` keeps
  // running; -1 when it did not end within `limit`.
  int finish(EndpointHost& host, std::chrono::milliseconds limit) {
    int status = -1;
    return host.run_until([&] { return sipp.ended(status); }, limit) ? status : -1;
  }
  bool started() const { return sipp.started(); }

  Sipp sipp;
};

// The INVITE and, for its non-2xx final response, the ACK with the same
// branch (RFC 3261 section 17.1.1.3).
const std::string kSippInvite = scenario::send(scenario::Request{.method = "INVITE", .branch = "inv", .contact = true});
const std::string kSippAck = scenario::send(scenario::Request{.method = "ACK", .branch = "inv", .last_to = true});

// The busy call: SIPp acknowledges the 486 only after `ack_after` ms.
std::string busy_scenario(int ack_after) {
  return scenario::file("uac", kSippInvite + scenario::recv_response(100) + scenario::recv_response(486) +
                                   scenario::pause(ack_after) + kSippAck + scenario::pause(500));
}

Endpoint server_endpoint(Timers timers) {
  std::array<uint8_t, 32> e{};
  e[0] = 9;
  EndpointConfig c;
  c.timers = timers;
  return std::move(*Endpoint::create(c, ByteSpan(e.data(), e.size())));
}

std::string_view to_line(std::string_view message) {
  size_t at = message.find("\r\nTo: ");
  if (at == std::string_view::npos) return {};
  return message.substr(at + 2, message.find("\r\n", at + 2) - at - 2);
}

// Runs until an INVITE was raised; checks that the first thing sent was
// its 100 Trying, without a To tag.
InviteServerHandle incoming_invite(EndpointHost& host) {
  EXPECT_TRUE(host.run_until([&] { return first_event<endpoint_event::IncomingInvite>(host) != nullptr; },
                             std::chrono::seconds(10)));
  const auto* invite = first_event<endpoint_event::IncomingInvite>(host);
  if (!invite) return {};
  EXPECT_FALSE(host.sent().empty());
  if (!host.sent().empty()) {
    EXPECT_TRUE(host.sent_text(0).starts_with("SIP/2.0 100 Trying\r\n"));
    EXPECT_TRUE(to_line(host.sent_text(0)).starts_with("To: "));
    EXPECT_EQ(to_line(host.sent_text(0)).find(";tag="), std::string_view::npos);
  }
  return invite->transaction;
}

TEST(SippUac, Busy486OverUdpIsResentOnScheduleUntilTheAck) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  Timers timers;
  timers.t1 = Duration::from_millis(100);
  timers.t2 = Duration::from_millis(400);
  timers.t4 = Duration::from_millis(200);
  Endpoint ep = server_endpoint(timers);
  EndpointHost host(ep);
  SippClient sipp(busy_scenario(1000), host.local(), false);
  ASSERT_TRUE(sipp.started());
  InviteServerHandle invite = incoming_invite(host);
  const Instant answered = host.now();
  ASSERT_TRUE(ep.respond_invite(invite, ResponseTemplate(StatusCode(486)), answered));

  // The ACK ends the resending: the transaction moves on (Confirmed, then
  // gone after T4).
  ASSERT_TRUE(host.run_until([&] { return inside(ep).invite_server_state(invite.slot()) != InviteServer::State::Completed; },
                             std::chrono::seconds(10)));
  std::vector<size_t> busy = host.sent_with("SIP/2.0 486 Busy Here\r\n");
  ASSERT_GE(busy.size(), 3u);
  for (size_t i : busy) EXPECT_EQ(host.sent_text(i), host.sent_text(busy[0]));
  // Each wait is T1 doubled per resend, capped at T2. No resend leaves
  // before the waits up to it have passed since the answer (the host notes
  // a send a little after the timer pass that made it, and a busy machine
  // can note one late, which shortens only the gap after it).
  Duration due = Duration::from_millis(0);
  for (size_t k = 1; k < busy.size(); ++k) {
    Duration want = std::min(timers.t1 * (uint64_t{1} << (k - 1)), timers.t2);
    due = due + want;
    // The first copy left at the next flush; its timer runs from the answer.
    Instant previous = k == 1 ? answered : host.sent_at()[busy[k - 1]];
    Duration gap = host.sent_at()[busy[k]] - previous;
    Duration since_answer = host.sent_at()[busy[k]] - answered;
    EXPECT_TRUE(since_answer + Duration::from_millis(5) >= due && gap < want + Duration::from_millis(300))
        << "resend " << k << ": " << gap.as_millis() << " ms after the previous one, expected " << want.as_millis()
        << "; " << since_answer.as_millis() << " ms after the answer, due at " << due.as_millis();
  }
  EXPECT_EQ(ep.counters().responses_retransmitted, busy.size() - 1);

  EXPECT_EQ(sipp.finish(host, std::chrono::seconds(10)), 0);
  EXPECT_EQ(host.sent_with("SIP/2.0 486 ").size(), busy.size());
  const auto* ended = first_event<endpoint_event::TransactionTerminated>(host);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->transaction, TransactionId(invite));
  EXPECT_EQ(ended->reason, TransactionEnd::Completed);
}

TEST(SippUac, Busy486OverTcpIsSentOnce) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  Timers timers;
  timers.t1 = Duration::from_millis(100);
  timers.t2 = Duration::from_millis(400);
  Endpoint ep = server_endpoint(timers);
  EndpointHost host(ep);
  SocketAddress tcp = host.listen_tcp();
  SippClient sipp(busy_scenario(1000), tcp, true);
  ASSERT_TRUE(sipp.started());
  InviteServerHandle invite = incoming_invite(host);
  EXPECT_NE(host.sent_text(0).find("Via: SIP/2.0/TCP "), std::string_view::npos);
  ASSERT_TRUE(ep.respond_invite(invite, ResponseTemplate(StatusCode(486)), host.now()));

  // On a stream the ACK ends the transaction at once.
  ASSERT_TRUE(host.run_until([&] { return first_event<endpoint_event::TransactionTerminated>(host) != nullptr; },
                             std::chrono::seconds(10)));
  EXPECT_EQ(host.sent_with("SIP/2.0 486 Busy Here\r\n").size(), 1u);
  EXPECT_EQ(ep.counters().responses_retransmitted, 0u);
  EXPECT_EQ(first_event<endpoint_event::TransactionTerminated>(host)->reason, TransactionEnd::Completed);
  EXPECT_EQ(sipp.finish(host, std::chrono::seconds(10)), 0);
  EXPECT_EQ(host.sent_with("SIP/2.0 486 ").size(), 1u);
}

TEST(SippUac, CancelGets200Then487) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  Endpoint ep = server_endpoint(Timers{});
  EndpointHost host(ep);
  SippClient sipp(scenario::file("uac", kSippInvite + scenario::recv_response(100) + scenario::pause(300) +
                                            scenario::send(scenario::Request{.method = "CANCEL", .branch = "inv"}) +
                                            scenario::recv_response(200) + scenario::recv_response(487) + kSippAck +
                                            scenario::pause(200)),
                  host.local(), false);
  ASSERT_TRUE(sipp.started());
  InviteServerHandle invite = incoming_invite(host);
  ASSERT_TRUE(host.run_until([&] { return first_event<endpoint_event::IncomingCancel>(host) != nullptr; },
                             std::chrono::seconds(10)));
  EXPECT_EQ(first_event<endpoint_event::IncomingCancel>(host)->invite, invite);
  std::vector<size_t> ok = host.sent_with("SIP/2.0 200 OK\r\n");
  std::vector<size_t> terminated = host.sent_with("SIP/2.0 487 Request Terminated\r\n");
  ASSERT_EQ(ok.size(), 1u);
  ASSERT_EQ(terminated.size(), 1u);
  EXPECT_LT(ok[0], terminated[0]);
  EXPECT_NE(host.sent_text(ok[0]).find("CSeq: 1 CANCEL\r\n"), std::string_view::npos);
  // The 200 and the 487 carry the same To tag.
  EXPECT_NE(to_line(host.sent_text(ok[0])).find(";tag="), std::string_view::npos);
  EXPECT_EQ(to_line(host.sent_text(ok[0])), to_line(host.sent_text(terminated[0])));
  EXPECT_EQ(sipp.finish(host, std::chrono::seconds(10)), 0);
  // The answer is final: the user agent can no longer answer the INVITE.
  EXPECT_FALSE(ep.respond_invite(invite, ResponseTemplate(StatusCode(200)), host.now()));
}

TEST(SippUac, UnansweredOptionsGets408At64T1) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  Timers timers;
  timers.t1 = Duration::from_millis(40);
  timers.t2 = Duration::from_millis(160);
  Endpoint ep = server_endpoint(timers);
  EndpointHost host(ep);
  SippClient sipp(
      scenario::file("uac", scenario::send(scenario::Request{.method = "OPTIONS", .branch = "opt", .retrans_ms = 500}) +
                                scenario::recv_response(408, 10000)),
      host.local(), false);
  ASSERT_TRUE(sipp.started());
  ASSERT_TRUE(host.run_until([&] { return first_event<endpoint_event::IncomingOutOfDialog>(host) != nullptr; },
                             std::chrono::seconds(10)));
  Instant raised = host.now();
  // Nothing is sent while the request waits for the user agent.
  EXPECT_TRUE(host.sent().empty());
  EXPECT_EQ(sipp.finish(host, std::chrono::seconds(15)), 0);
  std::vector<size_t> timeout = host.sent_with("SIP/2.0 408 Request Timeout\r\n");
  ASSERT_FALSE(timeout.empty());
  EXPECT_EQ(timeout[0], 0u);
  // `raised` is read after the loop saw the event, so on a busy machine it can
  // trail the request's arrival; the slack still tells 64 T1 from 32 T1.
  EXPECT_TRUE(host.sent_at()[0] - raised + Duration::from_millis(400) >= timers.t1 * 64)
      << (host.sent_at()[0] - raised).as_millis() << " ms";
  EXPECT_NE(to_line(host.sent_text(0)).find(";tag="), std::string_view::npos);
}

}  // namespace
}  // namespace tovrek::core
