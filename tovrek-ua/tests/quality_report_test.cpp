// The end-of-call quality report: its body text to the byte, and the one
// PUBLISH an ended call's report makes at most.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registrar_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/publish/publication_commands.hpp"
#include "tovrek-ua/publish/quality_report.hpp"
#include "tovrek-ua/publish/records.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;

// Compares quality report text with literals by calling VqReport directly, then drives an agent to
// see when that text leaves as a PUBLISH. In the agent tests a call is put in the tables, ended
// through the call usage, and only then named by handle to publish_quality_report, because ending
// it leaves the record of the parties which that command uses up. The command's result has two
// layers: the outer one says it ran, the inner bool whether a PUBLISH went out. Outgoing messages
// are read by draining the agent, so each look shows only what was queued since the last one.
CallIdentity parties(std::string_view caller, std::string_view callee, std::string_view call_id) {
  CallIdentity identity;
  identity.from_uri = Bytes(caller.begin(), caller.end());
  identity.to_uri = Bytes(callee.begin(), callee.end());
  identity.call_id = Bytes(call_id.begin(), call_id.end());
  return identity;
}

// What is left unset matters too: with no signal or noise level the local block has no Signal
// line, and JBR and JDR print as 0.
VqReport sample_report() {
  VqReport r;
  // One nanosecond short of the next second, yet the text must read 00:00:02: fractions are cut
  // off, not rounded.
  r.start = {1704067202, 999'999'999};
  r.stop = {1704067262, 0};
  r.local_addr = *SocketAddress::parse("192.0.2.1:4000");
  r.remote_addr = *SocketAddress::parse("[2001:db8::1]:5004");
  r.local_ssrc = 0x0000ABCD;
  r.remote_ssrc = 0x12345678;
  r.payload_type = 0;
  r.payload_description = "PCMU";
  r.sample_rate = 8000;
  r.local.jb_adaptive = 3;
  r.local.jb_nominal = 40;
  r.local.jb_maximum = 80;
  r.local.jb_abs_max = 200;
  // Rates and densities are in 256ths. 13 / 256 is 5.07 percent and prints as 5.0 because further
  // decimals are cut; 255 / 256 gives 99.6, so a full byte does not reach 100.
  r.local.loss_rate = 13;
  r.local.burst_density = 128;
  r.local.gap_density = 255;
  r.local.burst_duration = 120;
  r.local.gap_duration = 3000;
  r.local.gmin = 16;
  r.local.round_trip = 45;
  r.local.end_system_delay = 10;
  r.local.r_factor = 93;
  // MOS is held in tenths, so 45 prints as 4.5, while the same 45 in round_trip prints unchanged.
  r.local.mos_lq = 45;
  return r;
}

const std::string kLocalBlock =
    "Timestamps:START=2024-01-01T00:00:02Z STOP=2024-01-01T00:01:02Z\r\n"
    "SessionDesc:PT=0 PD=PCMU SR=8000\r\n"
    "JitterBuffer:JBA=3 JBR=0 JBN=40 JBM=80 JBX=200\r\n"
    "PacketLoss:NLR=5.0 JDR=0.0\r\n"
    "BurstGapLoss:BLD=50.0 BD=120 GLD=99.6 GD=3000 GMIN=16\r\n"
    "Delay:RTD=45 ESD=10\r\n"
    "QualityEst:RCQ=93 MOSLQ=4.5\r\n";

TEST(VqReportBody, MatchesTheGoldenText) {
  const CallIdentity identity = parties("sip:alice@example.com", "sip:bob@example.org", "c1@192.0.2.1");
  VqReport r = sample_report();
  const std::string head =
      "VQSessionReport: CallTerm\r\n"
      "CallID: c1@192.0.2.1\r\n";
  // The SSRC is lower-case hex without leading zeros, and the IPv6 address loses the brackets it
  // was parsed with.
  const std::string addresses =
      "LocalAddr: IP=192.0.2.1 PORT=4000 SSRC=0xabcd\r\n"
      "RemoteAddr: IP=2001:db8::1 PORT=5004 SSRC=0x12345678\r\n";
  EXPECT_EQ(VqReport::body(identity, true, r), head +
                                                   "LocalID: sip:alice@example.com\r\n"
                                                   "RemoteID: sip:bob@example.org\r\n"
                                                   "OrigID: sip:alice@example.com\r\n" +
                                                   addresses + "LocalMetrics:\r\n" + kLocalBlock);

  // Answered here, with the far end's figures.
  VqMetrics remote;
  // No R factor is set, so QualityEst starts at MOSLQ without RCQ. The plain counters have no such
  // absent state in the text and print as 0.
  remote.signal_level = -20;
  remote.noise_level = -70;
  remote.rerl = 30;
  remote.mos_lq = 40;
  remote.mos_cq = 38;
  r.remote = remote;
  // With false this end is the To URI, while OrigID stays the caller in both directions. The
  // remote block repeats the report's own times and session line, since none were set for the
  // remote metrics.
  EXPECT_EQ(VqReport::body(identity, false, r),
            head +
                "LocalID: sip:bob@example.org\r\n"
                "RemoteID: sip:alice@example.com\r\n"
                "OrigID: sip:alice@example.com\r\n" +
                addresses + "LocalMetrics:\r\n" + kLocalBlock +
                "RemoteMetrics:\r\n"
                "Timestamps:START=2024-01-01T00:00:02Z STOP=2024-01-01T00:01:02Z\r\n"
                "SessionDesc:PT=0 PD=PCMU SR=8000\r\n"
                "JitterBuffer:JBA=0 JBR=0 JBN=0 JBM=0 JBX=0\r\n"
                "PacketLoss:NLR=0.0 JDR=0.0\r\n"
                "BurstGapLoss:BLD=0.0 BD=0 GLD=0.0 GD=0 GMIN=0\r\n"
                "Delay:RTD=0 ESD=0\r\n"
                "Signal:SL=-20 NL=-70 RERL=30\r\n"
                "QualityEst:MOSLQ=4.0 MOSCQ=3.8\r\n");
}

TEST(VqReportBody, PercentagesPartiesAndTimestamps) {
  for (auto [fraction, text] : std::vector<std::pair<uint8_t, std::string>>{
           {0, "0.0"}, {13, "5.0"}, {128, "50.0"}, {255, "99.6"}}) {
    VqReport r = sample_report();
    r.local.loss_rate = fraction;
    std::string out;
    VqReport::metrics(r, r.local, out);
    EXPECT_NE(out.find("\r\nPacketLoss:NLR=" + text + " JDR=0.0\r\n"), std::string::npos) << out;
  }
  // No estimate: no QualityEst line.
  VqReport r = sample_report();
  // Both estimates have to go: one alone keeps the line, as the remote block above shows with MOS
  // figures and no R factor.
  r.local.r_factor.reset();
  r.local.mos_lq.reset();
  std::string out;
  VqReport::metrics(r, r.local, out);
  EXPECT_EQ(out.find("QualityEst"), std::string::npos) << out;

  // The literal is split because b is a hex digit and would be read as part of the \xff escape.
  // The byte 0xFF is not valid UTF-8, so the body carries U+FFFD (EF BF BD) in its place.
  const std::string bad = std::string("sip:a\xff") + "b@example.com";
  const CallIdentity odd = parties(bad, "sip:b@example.com", "x");
  EXPECT_NE(VqReport::body(odd, true, r).find("LocalID: sip:a\xEF\xBF\xBD" "b@example.com\r\n"), std::string::npos);

  // Times before 1970 are held at the epoch, 1709251199 is the last second of a leap day, and a
  // year past 9999 takes five digits. The 5 nanoseconds do not show.
  for (auto [secs, text] : std::vector<std::pair<int64_t, std::string>>{
           {0, "1970-01-01T00:00:00Z"},
           {-5, "1970-01-01T00:00:00Z"},
           {946684799, "1999-12-31T23:59:59Z"},
           {1709251199, "2024-02-29T23:59:59Z"},
           {253402300800, "10000-01-01T00:00:00Z"}})
    EXPECT_EQ(format_timestamp({secs, 5}), text) << secs;
}

struct QualityReportTest : RegistrarTest {
  const core::Uri collector = *core::Uri::parse("sip:collector@example.com");

  void SetUp() override {
    RegistrarTest::SetUp();
    add(std::move(account()).set_quality_report_uri(collector));
  }
  // Leaves the INVITE unanswered and drains it, so later reads start empty. If sending fails, the
  // test is marked failed but goes on with handle 0.
  CallHandle placed_call() {
    CallRequest request(*core::Uri::parse("sip:bob@example.org"));
    auto call = a.call_commands().send_invite(id, std::move(request), kStart);
    EXPECT_TRUE(call);
    (void)sent();
    return call.value_or(0);
  }
  // The call usage's own end of a call, as its timers and responses end one.
  void end_call(CallHandle call, CallEndReason reason, Instant now) {
    UsageContext ctx = a.context();
    AgentInternals::calls(a).end_call(ctx, call, reason, std::nullopt, std::nullopt, now);
  }
  // Empties the agent's send queue and throws away what is not a PUBLISH, so a second call returns
  // only newer ones.
  std::vector<std::string> publishes() {
    std::vector<std::string> out;
    for (std::string& m : sent())
      if (m.starts_with("PUBLISH ")) out.push_back(std::move(m));
    return out;
  }
};

TEST_F(QualityReportTest, AnEndedCallsReportGoesOutOnceWithoutCredentials) {
  const CallHandle call = placed_call();
  // Taken before the call ends, because ending removes it from the tables. The expected body below
  // needs the Call-ID, which the request did not set.
  const std::optional<CallIdentity> identity = AgentInternals::calls(a).call_identity(call);
  ASSERT_TRUE(identity);
  end_call(call, CallEndReason::LocalHangup, kStart);
  ASSERT_FALSE(AgentInternals::calls(a).tables().calls.contains(call));

  auto sent_now = a.publication_commands().publish_quality_report(call, sample_report(), kStart);
  ASSERT_TRUE(sent_now);
  EXPECT_TRUE(*sent_now);
  auto out = publishes();
  ASSERT_EQ(out.size(), 1u);
  const std::string& m = out[0];
  EXPECT_TRUE(m.starts_with("PUBLISH sip:collector@example.com SIP/2.0\r\n")) << m;
  EXPECT_EQ(field(m, "To"), "<sip:collector@example.com>");
  EXPECT_TRUE(field(m, "From")->starts_with("<sip:alice@example.com>;tag=")) << m;
  EXPECT_EQ(field(m, "Event"), "vq-rtcpxr");
  EXPECT_EQ(field(m, "Expires"), "0");
  EXPECT_LT(m.find("\r\nEvent: "), m.find("\r\nExpires: "));
  EXPECT_EQ(field(m, "Content-Type"), "application/vq-rtcpxr");
  EXPECT_EQ(m.substr(m.find("\r\n\r\n") + 4), VqReport::body(*identity, true, sample_report()));
  EXPECT_TRUE(m.find("LocalID: sip:alice@example.com\r\nRemoteID: sip:bob@example.org\r\n") != std::string::npos);
  EXPECT_TRUE(AgentInternals::publications(a).kept_reports().empty());

  // The second asks for a record that is gone.
  auto again = a.publication_commands().publish_quality_report(call, sample_report(), kStart);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(publishes().empty());
}

TEST_F(QualityReportTest, AReceivedCallReportsTheCalledPartyAsThisEnd) {
  // The record goes straight into the call table, with no INVITE received. With placed false and
  // the peer as From, the agent's To URI must come out as LocalID while OrigID stays the peer.
  CallRecord received;
  received.account = id;
  received.placed = false;
  received.verification.identity =
      std::make_shared<const CallIdentity>(parties("sip:peer@192.0.2.9", "sip:agent@127.0.0.1", "in-q1"));
  auto ctx = a.context();
  const CallHandle call = AgentInternals::calls(a).insert_call(ctx, std::move(received));
  end_call(call, CallEndReason::RemoteHangup, kStart);
  ASSERT_TRUE(*a.publication_commands().publish_quality_report(call, sample_report(), kStart));
  auto out = publishes();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("\r\nCallID: in-q1\r\nLocalID: sip:agent@127.0.0.1\r\nRemoteID: sip:peer@192.0.2.9\r\n"
                        "OrigID: sip:peer@192.0.2.9\r\n"),
            std::string::npos)
      << out[0];
}

TEST_F(QualityReportTest, NothingIsDueWithoutACollectorAnAddressOrAKeptCall) {
  // An account without a report URI keeps nothing.
  AccountConfig plain = account();
  add(std::move(plain));
  CallHandle call = placed_call();
  end_call(call, CallEndReason::LocalHangup, kStart);
  EXPECT_FALSE(*a.publication_commands().publish_quality_report(call, sample_report(), kStart));
  // No call here has handle 99: an unknown handle gives a plain false, not an error.
  EXPECT_FALSE(*a.publication_commands().publish_quality_report(99, sample_report(), kStart));

  // A server still being located: the report is dropped for good.
  a = agent();
  // The new agent knows none of the earlier accounts or calls, so the base set-up and the account
  // with the collector are done again.
  RegistrarTest::SetUp();
  add(std::move(account()).set_quality_report_uri(collector));
  call = placed_call();
  end_call(call, CallEndReason::LocalHangup, kStart);
  a.accounts().at(id).destination.reset();
  EXPECT_FALSE(*a.publication_commands().publish_quality_report(call, sample_report(), kStart));
  a.accounts().at(id).destination = far;
  // The address is back, so only a missing record explains this false: the try without an address
  // already used it up.
  EXPECT_FALSE(*a.publication_commands().publish_quality_report(call, sample_report(), kStart));
  EXPECT_TRUE(publishes().empty());
}

TEST_F(QualityReportTest, Only32EndedCallsAreKept) {
  std::vector<CallHandle> calls;
  // One more than the limit, so exactly one record has to go. The checks below show it is the
  // oldest: the front handle gets false, the back one still sends.
  for (int i = 0; i < 33; ++i) {
    calls.push_back(placed_call());
    end_call(calls.back(), CallEndReason::LocalHangup, kStart);
  }
  EXPECT_EQ(AgentInternals::publications(a).kept_reports().size(), 32u);
  EXPECT_FALSE(*a.publication_commands().publish_quality_report(calls.front(), sample_report(), kStart));
  EXPECT_TRUE(*a.publication_commands().publish_quality_report(calls.back(), sample_report(), kStart));
}

}  // namespace
}  // namespace tovrek::ua
