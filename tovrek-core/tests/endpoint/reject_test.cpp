/*
 * Feeds unreadable SIP datagrams to an endpoint bound to one UDP address and checks what comes
 * out. A request that can still be answered gets one 400 or 513 whose phrase names the fault and
 * its limit, while other input is dropped without an answer. Requests start from one shared header
 * block and go in through a fixture that expects a malformed-input error and returns the drained
 * messages. The tests then compare the answer, its route and the newest entries in the stack's
 * decision record.
 */
#include <gtest/gtest.h>

#include <string>

#include "inbound_fixture.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

// Leaves the header section open: the caller must add any further fields, the blank line and the
// body. An empty via drops the Via line altogether, and method goes into both the request line and
// CSeq so the two agree.
std::string head(std::string_view via = "Via: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bKr1",
                 std::string_view to = "To: <sip:a@192.0.2.1>", std::string_view method = "INVITE") {
  std::string m = std::string(method) + " sip:a@192.0.2.1 SIP/2.0\r\n";
  if (!via.empty()) m += std::string(via) + "\r\n";
  m += "From: <sip:b@192.0.2.9>;tag=f1\r\n";
  m += std::string(to) + "\r\n";
  m += "Call-ID: r1\r\nCSeq: 1 " + std::string(method) + "\r\n";
  return m;
}

std::string status_line(const OutboundMessage& m) {
  std::string t = text(m);
  return t.substr(0, t.find("\r\n"));
}

// Searches from the line break before To, so the message must have a To line below its start line.
// Adding 2 to the match skips that line break, and the result ends before the next one.
std::string to_field(const OutboundMessage& m) {
  std::string t = text(m);
  auto at = t.find("\r\nTo: ");
  return t.substr(at + 2, t.find("\r\n", at + 2) - at - 2);
}

struct Fixture {
  Endpoint ep = make_endpoint();
  Fixture() { bind(ep, 1, Transport::Udp, "192.0.2.1:5060"); }
  // The one answer to a datagram that must be refused as malformed.
  std::vector<OutboundMessage> send(const std::string& bytes) {
    auto r = datagram(ep, 1, bytes);
    EXPECT_FALSE(r);
    // EXPECT_FALSE does not stop the test, so the error is read only after checking that there is
    // one.
    if (!r) {
      EXPECT_EQ(r.error().kind, InputError::Kind::Malformed);
    }
    return drain(ep);
  }
};

TEST(RejectUnreadable, PhrasesNameTheFault) {
  struct Case {
    std::string bytes;
    std::string status;
  };
  std::string many = head();
  // The shared head has five fields, so 5 + 123 + 1 gives 129, one above the limit of 128.
  for (int i = 0; i < 123; ++i) many += "X-F: " + std::to_string(i) + "\r\n";  // 129 fields with Content-Length
  many += "Content-Length: 0\r\n\r\n";
  std::string subject = head() + "Subject: " + std::string(20000, 's') + "\r\nContent-Length: 0\r\n\r\n";
  std::string odd_name = head() + "X%Y: " + std::string(20000, 's') + "\r\nContent-Length: 0\r\n\r\n";
  // Subject is named in its phrase, while the equally long X%Y field gets the generic word Header.
  // The Content-Length of 10 exceeds a body of three bytes.
  const Case cases[] = {
      {many, "SIP/2.0 400 Too Many Header Fields (limit 128)"},
      {subject, "SIP/2.0 400 Subject Too Long (limit 16384 bytes)"},
      {odd_name, "SIP/2.0 400 Header Too Long (limit 16384 bytes)"},
      {head() + "Content-Length: 10\r\n\r\nabc", "SIP/2.0 400 Content-Length Exceeds Message"},
      {head() + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", "SIP/2.0 400 Conflicting Content-Length"},
      {head() + "Bad line without colon\r\n\r\n", "SIP/2.0 400 Malformed Header Line"},
  };
  for (const auto& c : cases) {
    // A fresh endpoint for each case keeps the decision record down to the one reason checked
    // below.
    Fixture f;
    auto out = f.send(c.bytes);
    ASSERT_EQ(out.size(), 1u) << c.status;
    EXPECT_EQ(status_line(out[0]), c.status);
    EXPECT_EQ(out[0].destination, sa("192.0.2.9:5080"));
    EXPECT_EQ(out[0].source, sa("192.0.2.1:5060"));
    auto reasons = stack_reasons(f.ep);
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0], "request.refused.unreadable");
  }
}

TEST(RejectUnreadable, OverlongValueDecisionCarriesItsSizeAndLimit) {
  Fixture f;
  // The spaces around the value are not counted: the decision gives 20000 for the value alone,
  // while the message's own byte count covers the whole datagram.
  std::string subject = head() + "Subject:  " + std::string(20000, 's') + "  \r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(f.send(subject).size(), 1u);
  const Decision& d = f.ep.decisions().stack_record().decisions().back();
  ASSERT_TRUE(d.size);
  EXPECT_EQ(d.size->size, 20000u);
  EXPECT_EQ(d.size->limit, 16384u);
  ASSERT_TRUE(d.message);
  EXPECT_EQ(d.message->direction, MessageDirection::In);
  EXPECT_EQ(std::get<Method>(d.message->kind), Method(Method::Tag::Invite));
  EXPECT_EQ(d.message->bytes, subject.size());
  EXPECT_EQ(d.address, sa("192.0.2.9:5080"));
}

TEST(RejectUnreadable, OversizeDatagramGoesWhereTheViaSays) {
  Fixture f;
  // The Via names a different host and port from the datagram's source, so the destination shows
  // which of the two was used.
  std::string big = head("Via: SIP/2.0/UDP 198.51.100.4:5090;branch=z9hG4bKbig;rport") +
                    "Content-Length: 70000\r\n\r\n" + std::string(70000, 'b');
  auto out = f.send(big);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(status_line(out[0]), "SIP/2.0 513 Message Too Large (limit 65535 bytes)");
  // rport: the answer goes back to where the datagram came from.
  EXPECT_EQ(out[0].destination, sa("192.0.2.9:5080"));
  const Decision& d = f.ep.decisions().stack_record().decisions().back();
  ASSERT_TRUE(d.size);
  // For a 513 the recorded size is that of the whole datagram, headers included, not the 70000
  // bytes of body.
  EXPECT_EQ(d.size->size, big.size());
  EXPECT_EQ(d.size->limit, 65535u);

  Fixture g;
  std::string no_rport = head("Via: SIP/2.0/UDP 192.0.2.9:5090;branch=z9hG4bKbig") + "Content-Length: 70000\r\n\r\n" +
                         std::string(70000, 'b');
  out = g.send(no_rport);
  ASSERT_EQ(out.size(), 1u);
  // Without rport the answer goes to port 5090 from the Via, although the datagram came from port
  // 5080.
  EXPECT_EQ(out[0].destination, sa("192.0.2.9:5090"));
}

TEST(RejectUnreadable, WhatCannotBeAnsweredIsDropped) {
  std::string response =
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKx\r\nCall-ID: r\r\nSubject: " +
      std::string(20000, 's') + "\r\nContent-Length: 0\r\n\r\n";
  // SIP does not allow a response to an ACK, so even one with a readable Via is dropped.
  std::string ack = head("Via: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bKr1", "To: <sip:a@192.0.2.1>", "ACK") +
                    "Content-Length: 5\r\n\r\nab";
  std::string no_via = head("") + "Content-Length: 5\r\n\r\nab";
  std::string bad_via = head("Via: nonsense") + "Content-Length: 5\r\n\r\nab";
  // The length is consistent here; the fault is the Via value itself, which at over 17000 bytes
  // exceeds the 16384 limit, so no answer can be routed by it.
  std::string long_via = head("Via: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bK" + std::string(17000, 'v')) +
                         "Content-Length: 0\r\n\r\n";
  for (const std::string& bytes : {response, ack, no_via, bad_via, long_via, std::string("garbage\r\n\r\n")}) {
    Fixture f;
    EXPECT_TRUE(f.send(bytes).empty());
    EXPECT_EQ(stack_reasons(f.ep), std::vector<std::string>{"message.dropped.unreadable"});
    const Decision& d = f.ep.decisions().stack_record().decisions().back();
    // A dropped datagram leaves no message details in its decision, but the sender's address and
    // the transport are still recorded.
    EXPECT_FALSE(d.message);
    EXPECT_EQ(d.address, sa("192.0.2.9:5080"));
    EXPECT_EQ(d.protocol, Transport::Udp);
  }
}

TEST(RejectUnreadable, ToTagKeptOrDrawnAnewEachTime) {
  Fixture f;
  std::string tagged = head("Via: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bKr1", "To: <sip:a@192.0.2.1>;tag=theirs") +
                       "Content-Length: 9\r\n\r\nab";
  auto out = f.send(tagged);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(to_field(out[0]), "To: <sip:a@192.0.2.1>;tag=theirs");

  // Both sends use the same bytes, so any difference between the two To fields comes from the tag
  // the endpoint adds: 32 characters, drawn again for each answer.
  std::string untagged = head() + "Content-Length: 9\r\n\r\nab";
  auto first = f.send(untagged);
  auto second = f.send(untagged);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(status_line(first[0]), status_line(second[0]));
  EXPECT_NE(to_field(first[0]), to_field(second[0]));
  EXPECT_EQ(to_field(first[0]).size(), std::string("To: <sip:a@192.0.2.1>;tag=").size() + 32);
  // The answer copies Via, From, Call-ID and CSeq.
  std::string t = text(first[0]);
  EXPECT_NE(t.find("\r\nVia: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bKr1\r\n"), std::string::npos);
  EXPECT_NE(t.find("\r\nFrom: <sip:b@192.0.2.9>;tag=f1\r\n"), std::string::npos);
  EXPECT_NE(t.find("\r\nCall-ID: r1\r\n"), std::string::npos);
  EXPECT_NE(t.find("\r\nCSeq: 1 INVITE\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tovrek::core
