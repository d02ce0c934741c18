// The decision log: bounds, eviction order, timing and where message
// decisions are filed; and its JSON.
#include <gtest/gtest.h>

#include <string>

#include "tovrek-core/diag/record.hpp"
#include "tovrek-core/diag/record_json.hpp"
#include "tovrek-core/tests/headers/message_fixture.hpp"

namespace tovrek::core {
namespace {

using testing::message;

Instant at_ms(uint64_t ms) { return Instant::from_millis(ms); }

TEST(DecisionLog, DecisionsBeforeAnyTimeAreDiscardedUncounted) {
  DecisionLog log;
  log.record(std::nullopt, Decision(DecisionReason::TransportLost));
  log.record("a", Decision(DecisionReason::TransportLost));
  EXPECT_TRUE(log.stack_record().decisions().empty());
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(log.records_dropped(), 0u);
  EXPECT_EQ(log.stack_record().dropped(), 0u);
}

TEST(DecisionLog, SixtyFifthDecisionDropsTheFirst) {
  DecisionLog log;
  for (uint64_t i = 0; i < 65; ++i) {
    log.set_now(at_ms(1000 + i));
    Decision d(DecisionReason::RequestSent);
    d.size = SizeLimit{i, 0};
    log.record("call-1", d);
  }
  const auto* r = log.find("call-1");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->decisions().size(), 64u);
  EXPECT_EQ(r->dropped(), 1u);
  EXPECT_EQ(r->decisions().front().size->size, 1u);
  // Times stay measured from the record's first decision, dropped or not.
  EXPECT_EQ(r->decisions().front().at, Duration::from_millis(1));
  EXPECT_EQ(r->decisions().back().at, Duration::from_millis(64));
}

TEST(DecisionLog, ThirtyThirdCallEvictsTheLeastRecentlyUsed) {
  DecisionLog log;
  log.set_now(at_ms(5));
  for (int i = 0; i < 32; ++i) log.record("c" + std::to_string(i), Decision(DecisionReason::RequestSent));
  log.record("c0", Decision(DecisionReason::ResponseSent));  // c0 becomes the most recent
  log.record("c32", Decision(DecisionReason::RequestSent));
  EXPECT_EQ(log.records_dropped(), 1u);
  ASSERT_EQ(log.records().size(), 32u);
  EXPECT_EQ(log.find("c1"), nullptr);
  EXPECT_EQ(*log.records().front().call_id(), "c2");
  auto last = std::prev(log.records().end());
  EXPECT_EQ(*last->call_id(), "c32");
  EXPECT_EQ(*std::prev(last)->call_id(), "c0");
  EXPECT_EQ(log.find("c0")->decisions().size(), 2u);
}

TEST(DecisionLog, ZeroLimitsCountWhatTheyDiscard) {
  DecisionLog log(DecisionLimits{0, 0});
  log.set_now(at_ms(1));
  log.record(std::nullopt, Decision(DecisionReason::TransportLost));
  log.record("x", Decision(DecisionReason::TransportLost));
  EXPECT_EQ(log.stack_record().dropped(), 1u);
  EXPECT_EQ(log.records_dropped(), 1u);
  EXPECT_TRUE(log.records().empty());
}

TEST(DecisionLog, FirstDecisionOfEachRecordIsAtZeroAndEarlierTimesClampToZero) {
  DecisionLog log;
  log.set_now(at_ms(2000));
  log.record("a", Decision(DecisionReason::RequestSent));
  log.set_now(at_ms(3500));
  log.record("b", Decision(DecisionReason::RequestSent));
  log.record("a", Decision(DecisionReason::RequestSent));
  log.set_now(at_ms(1000));
  log.record("a", Decision(DecisionReason::RequestSent));
  EXPECT_EQ(log.find("b")->decisions()[0].at, Duration::zero());
  const auto& a = log.find("a")->decisions();
  EXPECT_EQ(a[0].at, Duration::zero());
  EXPECT_EQ(a[1].at, Duration::from_millis(1500));
  EXPECT_EQ(a[2].at, Duration::zero());
}

TEST(DecisionLog, MessageDecisionsAreFiledByTheirCallId) {
  DecisionLog log;
  auto two = message("OPTIONS sip:a@b SIP/2.0", {"Call-ID: one", "Call-ID: two", "CSeq: 1 OPTIONS"});
  auto blank = message("SIP/2.0 180 Ringing", {"Call-ID:   ", "CSeq: 1 INVITE"});
  auto normal = message("FOO sip:a@b SIP/2.0", {"i:  abc@host \t", "CSeq: 1 FOO"});
  log.record_received(two.view(), DecisionReason::RequestRefusedMalformed, at_ms(10));
  log.record_message(blank.view(), DecisionReason::ResponseSent, MessageDirection::Out,
                     SocketAddress::parse("192.0.2.1:5060"), Transport::Udp);
  log.record_message(normal.view(), DecisionReason::RequestSent, MessageDirection::Out, std::nullopt, Transport::Tcp);

  ASSERT_EQ(log.stack_record().decisions().size(), 1u);
  const auto& d = log.stack_record().decisions()[0];
  EXPECT_EQ(std::get<Method>(d.message->kind).as_str(), "OPTIONS");
  EXPECT_EQ(d.message->direction, MessageDirection::In);
  EXPECT_EQ(d.message->bytes, two.bytes().size());
  EXPECT_FALSE(d.address);

  ASSERT_NE(log.find(""), nullptr);
  EXPECT_EQ(std::get<StatusCode>(log.find("")->decisions()[0].message->kind).code(), 180);
  ASSERT_NE(log.find("abc@host"), nullptr);
  EXPECT_EQ(std::get<Method>(log.find("abc@host")->decisions()[0].message->kind).as_str(), "FOO");
}

TEST(DecisionLog, FailuresCarryOnlyAResponse) {
  DecisionLog log;
  log.set_now(at_ms(1));
  auto req = message("INVITE sip:a@b SIP/2.0", {"Call-ID: k", "CSeq: 1 INVITE"});
  auto resp = message("SIP/2.0 486 Busy Here", {"Call-ID: k", "CSeq: 1 INVITE"});
  log.record_failure(req.view(), DecisionReason::FailureTimeout);
  log.record_failure(resp.view(), DecisionReason::FailureRefused);
  const auto& ds = log.find("k")->decisions();
  EXPECT_FALSE(ds[0].message);
  ASSERT_TRUE(ds[1].message);
  EXPECT_EQ(ds[1].message->direction, MessageDirection::In);
  EXPECT_EQ(std::get<StatusCode>(ds[1].message->kind).code(), 486);
}

TEST(DiagnosticsJson, FreshLogIsOneEmptyStackRecord) {
  DecisionLog log;
  EXPECT_EQ(diagnostics_json(log), R"({"records_dropped":0,"records":[{"call_id":null,"dropped":0,"decisions":[]}]})");
}

TEST(DiagnosticsJson, SampleComesOutByteForByte) {
  DecisionLog log;
  log.set_now(at_ms(100));
  Decision lost(DecisionReason::TransportLost);
  lost.address = SocketAddress::parse("192.0.2.1:5060");
  lost.protocol = Transport::Tcp;
  log.record(std::nullopt, lost);
  log.record("call-1", Decision(DecisionReason::FailureTransport));
  EXPECT_EQ(diagnostics_json(log),
            R"({"records_dropped":0,"records":[{"call_id":null,"dropped":0,"decisions":[{"at_us":0,"reason":"transport.lost","address":"192.0.2.1:5060","protocol":"TCP"}]},{"call_id":"call-1","dropped":0,"decisions":[{"at_us":0,"reason":"failure.transport"}]}]})");
}

TEST(DiagnosticsJson, EveryMemberInItsOrder) {
  DecisionLog log;
  log.set_now(Instant::from_parts(7, 0));
  auto resp = message("SIP/2.0 200 OK", {"Call-ID: c", "CSeq: 1 INVITE"});
  log.record_message(resp.view(), DecisionReason::ResponseSent, MessageDirection::Out,
                     SocketAddress::parse("[2001:db8::1]:5061"), Transport::Tls);
  log.set_now(Instant::from_parts(8, 2'345'999));
  Decision big(DecisionReason::TransportPromotedSize);
  big.message = DecisionMessage{MessageDirection::Out, Method::extension("X-\"Q"), 1500};
  big.size = SizeLimit{1500, 1300};
  log.record("c", big);
  EXPECT_EQ(record_json(*log.find("c")),
            "{\"call_id\":\"c\",\"dropped\":0,\"decisions\":["
            "{\"at_us\":0,\"reason\":\"response.sent\",\"direction\":\"out\",\"status\":200,\"bytes\":" +
                std::to_string(resp.bytes().size()) +
                ",\"address\":\"[2001:db8::1]:5061\",\"protocol\":\"TLS\"},"
                "{\"at_us\":1002345,\"reason\":\"transport.promoted.size\",\"direction\":\"out\","
                "\"method\":\"X-\\\"Q\",\"bytes\":1500,\"size\":1500,\"limit\":1300}]}");
}

TEST(DiagnosticsJson, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x1f\x00", 2), R"("\u001f\u0000")"},
      {"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
      {"x\xff" "y\xe2\x82", "\"x\xEF\xBF\xBDy\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(DecisionReason, TextsInOrder) {
  EXPECT_EQ(reason_text(DecisionReason::TransportSelected), "transport.selected");
  EXPECT_EQ(reason_text(DecisionReason::DialogForkDropped), "dialog.fork.dropped");
  EXPECT_EQ(reason_text(DecisionReason::FailureTransport), "failure.transport");
  EXPECT_EQ(reason_text(DecisionReason::RegistrationAssociatedUriIgnored), "registration.associated_uri.ignored");
  EXPECT_EQ(static_cast<int>(DecisionReason::RegistrationAssociatedUriIgnored), 29);
}

}  // namespace
}  // namespace tovrek::core
