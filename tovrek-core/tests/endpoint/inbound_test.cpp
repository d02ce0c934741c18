#include <gtest/gtest.h>

#include <string>

#include "inbound_fixture.hpp"
#include "tovrek-core/diag/recording.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

const std::string kOptions =
    "OPTIONS sip:a@192.0.2.1 SIP/2.0\r\n"
    "Via: SIP/2.0/TCP 192.0.2.9:5080;branch=z9hG4bKone\r\n"
    "From: <sip:b@192.0.2.9>;tag=1\r\n"
    "To: <sip:a@192.0.2.1>\r\n"
    "Call-ID: c1\r\n"
    "CSeq: 1 OPTIONS\r\n"
    "Content-Length: 4\r\n"
    "\r\n"
    "body";

std::string options_with_call_id(std::string_view id) {
  std::string m = kOptions;
  m.replace(m.find("c1"), 2, id);
  return m;
}

std::vector<std::string> captured(Endpoint& ep) {
  std::vector<std::string> out;
  for (const auto& m : ep.take_stream_messages()) out.emplace_back(as_text(ByteSpan(*m.bytes)));
  return out;
}

TEST(Inbound, RefusesUnknownTransportsAndWrongKinds) {
  Endpoint ep = make_endpoint();
  bind(ep, 1, Transport::Udp, "192.0.2.1:5060");
  bind(ep, 2, Transport::Tcp, "192.0.2.1:5060", "192.0.2.9:5080");

  auto none = datagram(ep, 9, kOptions);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, InputError::Kind::NoSuchTransport);
  EXPECT_EQ(stream(ep, 9, kOptions).error().kind, InputError::Kind::NoSuchTransport);
  EXPECT_EQ(datagram(ep, 2, kOptions).error().kind, InputError::Kind::WrongTransport);
  EXPECT_EQ(stream(ep, 1, kOptions).error().kind, InputError::Kind::WrongTransport);
  EXPECT_TRUE(drain(ep).empty());
  // Closing and failing unknown transports is no error.
  EXPECT_TRUE(ep.receive_message(transport_input::StreamClosed{9}, at_ms(1)));
  EXPECT_TRUE(ep.receive_message(transport_input::Failed{9, TransportFailureReason::Reset}, at_ms(1)));
  EXPECT_EQ(inside(ep).now(), at_ms(1));
}

TEST(Inbound, DoubleCrlfDatagramIsMalformedAndUnanswered) {
  Endpoint ep = make_endpoint();
  bind(ep, 1, Transport::Udp, "192.0.2.1:5060");
  auto r = datagram(ep, 1, "\r\n\r\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, InputError::Kind::Malformed);
  EXPECT_TRUE(drain(ep).empty());
}

TEST(Inbound, PingsAreAnsweredWithOneCrlfEach) {
  Endpoint ep = make_endpoint();
  bind(ep, 2, Transport::Tcp, "192.0.2.1:5060", "192.0.2.9:5080");
  ASSERT_TRUE(stream(ep, 2, "\r\n\r\n"));
  auto out = drain(ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text(out[0]), "\r\n");
  EXPECT_EQ(out[0].destination, sa("192.0.2.9:5080"));
  EXPECT_FALSE(out[0].source);
  EXPECT_EQ(out[0].transport, 2u);
  EXPECT_EQ(out[0].protocol, Transport::Tcp);

  ASSERT_TRUE(stream(ep, 2, "\r\n\r\n\r\n\r\n"));
  out = drain(ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text(out[0]), "\r\n\r\n");

  // A ping split across reads is still one ping.
  ASSERT_TRUE(stream(ep, 2, "\r\n"));
  EXPECT_TRUE(drain(ep).empty());
  ASSERT_TRUE(stream(ep, 2, "\r\n"));
  out = drain(ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text(out[0]), "\r\n");
}

TEST(Inbound, PongMarksTheTransportAndClearsItsWait) {
  Endpoint ep = make_endpoint();
  bind(ep, 2, Transport::Tcp, "192.0.2.1:5060", "192.0.2.9:5080");
  TransportRecord* r = inside(ep).transport_record_mut(2);
  r->pong_wait = inside(ep).deadlines().insert(at_ms(10'000), DeadlineEntry{DeadlineKind::PongWait, 2, 0});
  size_t before = inside(ep).deadlines().size();
  ASSERT_TRUE(stream(ep, 2, "\r\n"));
  EXPECT_TRUE(drain(ep).empty());
  r = inside(ep).transport_record_mut(2);
  EXPECT_TRUE(r->pong_seen);
  EXPECT_FALSE(r->pong_wait);
  EXPECT_EQ(inside(ep).deadlines().size(), before - 1);
}

TEST(Inbound, StreamSplitAtEveryByteFramesEachMessageOnce) {
  const std::string two = kOptions + "\r\n\r\n" + options_with_call_id("c2");
  for (size_t cut = 0; cut <= two.size(); ++cut) {
    Endpoint ep = make_endpoint();
    bind(ep, 2, Transport::Tcp, "192.0.2.1:5060", "192.0.2.9:5080");
    ep.capture_stream_messages(true);
    std::vector<std::string> seen;
    // First everything up to the cut, then the rest byte by byte.
    ASSERT_TRUE(stream(ep, 2, std::string_view(two).substr(0, cut)));
    for (auto& m : captured(ep)) seen.push_back(m);
    for (size_t i = cut; i < two.size(); ++i) {
      ASSERT_TRUE(stream(ep, 2, std::string_view(two).substr(i, 1))) << "cut " << cut << " byte " << i;
      for (auto& m : captured(ep)) {
        seen.push_back(m);
        // A message is framed when its last byte arrives, not before.
        EXPECT_TRUE(i + 1 == kOptions.size() || i + 1 == two.size()) << "cut " << cut << " byte " << i;
      }
    }
    ASSERT_EQ(seen.size(), 2u) << "cut " << cut;
    EXPECT_EQ(seen[0], kOptions);
    EXPECT_EQ(seen[1], options_with_call_id("c2"));
    // The ping between them is answered once.
    auto out = drain(ep);
    ASSERT_EQ(out.size(), 1u) << "cut " << cut;
    EXPECT_EQ(text(out[0]), "\r\n");
  }
}

TEST(Inbound, TwoMessagesInOneReadAreBothTakenInOrder) {
  Endpoint ep = make_endpoint();
  bind(ep, 2, Transport::Tcp, "192.0.2.1:5060", "192.0.2.9:5080");
  ep.capture_stream_messages(true);
  ASSERT_TRUE(stream(ep, 2, kOptions + options_with_call_id("c2")));
  auto msgs = ep.take_stream_messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(as_text(ByteSpan(*msgs[0].bytes)), kOptions);
  EXPECT_EQ(as_text(ByteSpan(*msgs[1].bytes)), options_with_call_id("c2"));
  EXPECT_EQ(msgs[0].remote, sa("192.0.2.9:5080"));
  EXPECT_EQ(msgs[0].transport, 2u);
  // Taking leaves the capture on and empty.
  EXPECT_TRUE(ep.take_stream_messages().empty());
  ASSERT_TRUE(stream(ep, 2, kOptions));
  EXPECT_EQ(ep.take_stream_messages().size(), 1u);
  ep.capture_stream_messages(false);
  ASSERT_TRUE(stream(ep, 2, kOptions));
  EXPECT_TRUE(ep.take_stream_messages().empty());
}

TEST(Inbound, CaptureDropsTheOldestBeyond1024) {
  Endpoint ep = make_endpoint();
  bind(ep, 2, Transport::Tcp, "192.0.2.1:5060", "192.0.2.9:5080");
  ep.capture_stream_messages(true);
  std::string all;
  for (int i = 0; i < 1025; ++i) all += options_with_call_id("k" + std::to_string(i));
  ASSERT_TRUE(stream(ep, 2, all));
  auto msgs = captured(ep);
  ASSERT_EQ(msgs.size(), 1024u);
  EXPECT_EQ(msgs.front(), options_with_call_id("k1"));
  EXPECT_EQ(msgs.back(), options_with_call_id("k1024"));
}

TEST(Inbound, OversizeStreamRequestIsAnsweredBeforeItsBodyAndSkipped) {
  Endpoint ep = make_endpoint();
  bind(ep, 2, Transport::Tcp, "192.0.2.1:5060", "192.0.2.9:5080");
  ep.capture_stream_messages(true);
  std::string head =
      "INVITE sip:a@192.0.2.1 SIP/2.0\r\n"
      "Via: SIP/2.0/TCP 192.0.2.9:5080;branch=z9hG4bKbig\r\n"
      "From: <sip:b@192.0.2.9>;tag=1\r\n"
      "To: <sip:a@192.0.2.1>\r\n"
      "Call-ID: big\r\n"
      "CSeq: 1 INVITE\r\n";
  std::string cl_line = "Content-Length: ";
  size_t fixed = head.size() + cl_line.size() + 5 + 4;  // five digits, CRLF and the blank line
  size_t body = 70000 - fixed;
  head += cl_line + std::to_string(body) + "\r\n\r\n";
  ASSERT_EQ(head.size() + body, 70000u);

  ASSERT_TRUE(stream(ep, 2, head));
  auto out = drain(ep);
  ASSERT_EQ(out.size(), 1u);
  std::string answer = text(out[0]);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "SIP/2.0 513 Message Too Large (limit 65535 bytes)");
  EXPECT_EQ(out[0].destination, sa("192.0.2.9:5080"));
  EXPECT_FALSE(out[0].source);
  EXPECT_EQ(out[0].protocol, Transport::Tcp);
  auto to_at = answer.find("To: <sip:a@192.0.2.1>;tag=");
  ASSERT_NE(to_at, std::string::npos);
  std::string tag = answer.substr(to_at + 26, answer.find("\r\n", to_at) - to_at - 26);
  EXPECT_EQ(tag.size(), 32u);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The body is thrown away as it comes, in pieces; then a normal message.
  std::string filler(body, 'x');
  for (size_t i = 0; i < filler.size(); i += 16384)
    ASSERT_TRUE(stream(ep, 2, std::string_view(filler).substr(i, 16384)));
  EXPECT_TRUE(ep.take_stream_messages().empty());
  ASSERT_TRUE(stream(ep, 2, kOptions));
  auto msgs = captured(ep);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], kOptions);
  EXPECT_TRUE(drain(ep).empty());
  ASSERT_NE(inside(ep).transport_record(2), nullptr);
  auto reasons = stack_reasons(ep);
  ASSERT_FALSE(reasons.empty());
  EXPECT_EQ(reasons.back(), "request.refused.unreadable");
  const Decision& d = ep.decisions().stack_record().decisions().back();
  ASSERT_TRUE(d.size);
  EXPECT_EQ(d.size->size, 70000u);
  EXPECT_EQ(d.size->limit, 65535u);
}

TEST(Inbound, MissingContentLengthBreaksTheStream) {
  Endpoint ep = make_endpoint();
  bind(ep, 2, Transport::Tcp, "192.0.2.1:5060", "192.0.2.9:5080");
  std::string no_length = kOptions.substr(0, kOptions.find("Content-Length")) + "\r\n";
  auto r = stream(ep, 2, "\r\n\r\n" + no_length);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, InputError::Kind::Malformed);
  EXPECT_EQ(r.error().parse.kind, ParseError::Kind::MissingContentLength);
  EXPECT_EQ(inside(ep).transport_record(2), nullptr);
  // The ping before the failure is still answered.
  auto out = drain(ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text(out[0]), "\r\n");
  EXPECT_EQ(stack_reasons(ep), (std::vector<std::string>{"message.dropped.unreadable", "transport.lost"}));
  EXPECT_EQ(ep.decisions().stack_record().decisions().back().address, sa("192.0.2.9:5080"));
  EXPECT_EQ(stream(ep, 2, kOptions).error().kind, InputError::Kind::NoSuchTransport);
}

TEST(Inbound, HeadOverTheLimitBreaksTheStream) {
  EndpointConfig c;
  c.message_limits.message_bytes = 1000;
  Endpoint ep = make_endpoint(c);
  bind(ep, 2, Transport::Tcp, "192.0.2.1:5060", "192.0.2.9:5080");
  auto r = stream(ep, 2, std::string(1200, 'A'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().parse.kind, ParseError::Kind::MessageTooLarge);
  EXPECT_EQ(inside(ep).transport_record(2), nullptr);
  const Decision& d = ep.decisions().stack_record().decisions().front();
  EXPECT_EQ(reason_text(d.reason), "message.dropped.unreadable");
  ASSERT_TRUE(d.size);
  EXPECT_EQ(d.size->size, 1200u);
  EXPECT_EQ(d.size->limit, 1000u);
  EXPECT_EQ(d.protocol, Transport::Tcp);
}

TEST(Inbound, RebindingReplacesTheRecordWithoutStaleDeadlines) {
  Endpoint ep = make_endpoint();
  bind(ep, 2, Transport::Tcp, "192.0.2.1:5060", "192.0.2.9:5080");
  ASSERT_TRUE(inside(ep).transport_record(2)->keepalive_wait);
  EXPECT_EQ(inside(ep).deadlines().size(), 1u);
  ASSERT_TRUE(stream(ep, 2, "OPTIONS sip:x SIP/2.0\r\n"));  // half a message buffered
  bind(ep, 2, Transport::Tcp, "192.0.2.1:5062", "192.0.2.9:5090", at_ms(5));
  EXPECT_EQ(inside(ep).deadlines().size(), 1u);
  const TransportRecord* r = inside(ep).transport_record(2);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->local, sa("192.0.2.1:5062"));
  ASSERT_TRUE(r->framer);
  EXPECT_EQ(r->framer->unread(), 0u);
  ASSERT_TRUE(r->keepalive_wait);
  EXPECT_NE(inside(ep).deadlines().find(*r->keepalive_wait), nullptr);
  // UDP gets no framer and no keep-alive.
  bind(ep, 3, Transport::Udp, "192.0.2.1:5060");
  EXPECT_FALSE(inside(ep).transport_record(3)->framer);
  EXPECT_FALSE(inside(ep).transport_record(3)->keepalive_wait);
}

TEST(Inbound, BindingStreamsClearsTheDestinationSets) {
  Endpoint ep = make_endpoint();
  auto fill = [&] {
    inside(ep).wanted_streams() = {sa("192.0.2.7:5060"), sa("192.0.2.8:5060")};
    inside(ep).no_stream_destinations() = {sa("192.0.2.7:5060"), sa("192.0.2.8:5060")};
  };
  fill();
  bind(ep, 1, Transport::Udp, "192.0.2.1:5060");
  EXPECT_EQ(inside(ep).wanted_streams().size(), 2u);
  bind(ep, 2, Transport::Tcp, "192.0.2.1:5060", "192.0.2.7:5060");
  EXPECT_EQ(inside(ep).wanted_streams(), std::set<SocketAddress>{sa("192.0.2.8:5060")});
  EXPECT_EQ(inside(ep).no_stream_destinations(), std::set<SocketAddress>{sa("192.0.2.8:5060")});
  fill();
  bind(ep, 3, Transport::Tcp, "192.0.2.1:5070");
  EXPECT_TRUE(inside(ep).wanted_streams().empty());
  EXPECT_TRUE(inside(ep).no_stream_destinations().empty());
}

TEST(Inbound, ClosingRemovesTheTransportAndItsWaits) {
  Endpoint ep = make_endpoint();
  bind(ep, 2, Transport::Tls, "192.0.2.1:5061", "192.0.2.9:5061");
  EXPECT_EQ(inside(ep).deadlines().size(), 1u);
  ASSERT_TRUE(ep.receive_message(transport_input::StreamClosed{2}, at_ms(3)));
  EXPECT_EQ(inside(ep).transport_record(2), nullptr);
  EXPECT_TRUE(inside(ep).deadlines().empty());
  EXPECT_EQ(stack_reasons(ep), std::vector<std::string>{"transport.lost"});
  const Decision& d = ep.decisions().stack_record().decisions().front();
  EXPECT_EQ(d.address, sa("192.0.2.9:5061"));
  EXPECT_EQ(d.protocol, Transport::Tls);

  bind(ep, 1, Transport::Udp, "192.0.2.1:5060");
  ASSERT_TRUE(ep.receive_message(transport_input::Failed{1, TransportFailureReason::Other}, at_ms(4)));
  EXPECT_EQ(inside(ep).transport_record(1), nullptr);
  EXPECT_EQ(ep.decisions().stack_record().decisions().back().address, sa("192.0.2.1:5060"));
}

TEST(Inbound, TransportHostTakesHostTextsOnly) {
  Endpoint ep = make_endpoint();
  bind(ep, 1, Transport::Udp, "192.0.2.1:5060");
  EXPECT_TRUE(ep.set_transport_host(1, "Edge-1.example.com"));
  EXPECT_EQ(inside(ep).transport_record(1)->advertised_sent_by, "Edge-1.example.com");
  EXPECT_FALSE(ep.set_transport_host(1, ""));
  EXPECT_FALSE(ep.set_transport_host(1, "a b"));
  EXPECT_FALSE(ep.set_transport_host(1, "a:5060"));
  EXPECT_FALSE(ep.set_transport_host(1, std::string(254, 'a')));
  EXPECT_TRUE(ep.set_transport_host(1, std::string(253, 'a')));
  EXPECT_FALSE(ep.set_transport_host(7, "a.example"));
  EXPECT_EQ(inside(ep).transport_record(1)->advertised_sent_by, std::string(253, 'a'));
}

TEST(Inbound, RecordingTakesEveryKindOfInput) {
  auto seed = std::array<uint8_t, 32>{};
  auto rec = StackRecording::start(ByteSpan(seed.data(), seed.size()), std::nullopt);
  rec.input(transport_input::Bound{sa("192.0.2.1:5060"), std::nullopt, 0, Transport::Udp}, at_ms(100));
  rec.input(transport_input::Datagram{sa("192.0.2.9:5060"), sa("192.0.2.1:5060"), as_bytes(kOptions), 0},
            at_ms(150));
  rec.input(transport_input::StreamBytes{as_bytes(std::string_view("\r\n\r\n")), 2}, at_ms(200));
  rec.input(transport_input::StreamClosed{2}, at_ms(250));
  rec.input(transport_input::Failed{0, TransportFailureReason::TimedOut}, at_ms(300));
  const auto& frames = rec.frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<RecordingFrame::Bound>(frames[0].what));
  EXPECT_EQ(std::get<RecordingFrame::Datagram>(frames[1].what).text, kOptions);
  EXPECT_EQ(frames[1].offset, Duration::from_millis(50));
  EXPECT_EQ(std::get<RecordingFrame::Stream>(frames[2].what).transport, 2u);
  EXPECT_TRUE(std::holds_alternative<RecordingFrame::Closed>(frames[3].what));
  EXPECT_EQ(std::get<RecordingFrame::Failed>(frames[4].what).reason, TransportFailureReason::TimedOut);
  EXPECT_EQ(input_transport(TransportInput(transport_input::StreamClosed{2})), 2u);
}

}  // namespace
}  // namespace tovrek::core
