#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../transaction/client_fixture.hpp"
#include "build_fixture.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using testing::address;
using testing::invite_template;
using testing::kPeer;
using testing::kTls;
using testing::kUdp;
using testing::seeded_endpoint;
using testing::uri;

RequestTemplate message_template(size_t body_size = 0) {
  RequestTemplate t(Method::Tag::Message, uri("sip:bob@b.example"), kUdp, address(kPeer));
  t.to("<sip:bob@b.example>").from("<sip:alice@a.example>");
  if (body_size) t.body("text/plain", testing::shared(std::string(body_size, 'x')));
  return t;
}

// A response to a request as it went out: its Via, From, Call-ID and CSeq,
// its To with a tag, a Contact, in the names the request used.
RawMessage answer(const RawMessage& request, int status, std::string_view tag) {
  std::string out = "SIP/2.0 " + std::to_string(status) + " Whatever\r\n";
  for (size_t i = 0; i < request.header_count(); ++i) {
    std::string name(request.header_name(i));
    std::string value(request.header_value(i));
    if (name == "v" || name == "Via" || name == "f" || name == "From" || name == "i" || name == "Call-ID" ||
        name == "CSeq")
      out += name + ": " + value + "\r\n";
    if (name == "t" || name == "To") out += name + ": " + value + ";tag=" + std::string(tag) + "\r\n";
  }
  out += "Contact: <sip:bob@198.51.100.7>\r\nContent-Length: 0\r\n\r\n";
  std::vector<HeaderSpan> index;
  auto parsed = RawMessage::parse(as_bytes(out), index, false, MessageLimits::defaults());
  if (!parsed) throw std::runtime_error("answer does not parse: " + out);
  return RawMessage::to_shared(*parsed);
}

std::vector<EndpointEvent> drain_invite_events(Endpoint& ep) {
  std::vector<EndpointEvent> out;
  while (auto e = ep.poll_event()) out.push_back(std::move(*e));
  return out;
}

TEST(SendInvite, PlacesTheCallAndRetransmitsOnSchedule) {
  Endpoint ep = seeded_endpoint();
  auto h = ep.send_invite(invite_template(), testing::ms(0));
  ASSERT_TRUE(h) << to_string(h.error());
  EXPECT_EQ(ep.pending_transmits(), 1u);
  ASSERT_TRUE(inside(ep).dialog_sets().find(*h));
  EXPECT_FALSE(inside(ep).dialog_sets().get(*inside(ep).dialog_sets().find(*h))->secure_transport);
  EXPECT_EQ(inside(ep).calls_held(), 1u);

  std::vector<uint64_t> sent{0};
  std::optional<TransactionEnd> end;
  while (!end) {
    auto due = ep.next_deadline();
    ASSERT_TRUE(due);
    inside(ep).set_now(*due);
    InviteClient* t = inside(ep).invite_clients().get(h->slot());
    MachineOutput out = t->on_timer(*due);
    bool again = out.retransmission;
    if (out.message) sent.push_back(due->since_origin().as_millis());
    end = inside(ep).emit_output(std::move(out), t->hop, *h, again);
  }
  EXPECT_EQ(sent, (std::vector<uint64_t>{0, 500, 1500, 3500, 7500, 15500, 31500}));
  EXPECT_EQ(inside(ep).now(), testing::ms(32'000));
  EXPECT_EQ(*end, TransactionEnd::TimedOut);
  // Every copy carries the same bytes.
  auto first = ep.poll_transmit();
  while (auto next = ep.poll_transmit()) EXPECT_EQ(next->bytes, first->bytes);
}

TEST(SendInvite, OverTlsTheDialogSetIsSecure) {
  Endpoint ep = seeded_endpoint();
  auto h = ep.send_invite(invite_template(kTls), testing::ms(0));
  ASSERT_TRUE(h) << to_string(h.error());
  EXPECT_TRUE(inside(ep).dialog_sets().get(*inside(ep).dialog_sets().find(*h))->secure_transport);
  EXPECT_EQ(ep.next_deadline(), testing::ms(32'000));  // no Timer A on TLS
}

TEST(SendInvite, RefusedAtTheDialogLimitBeforeDrawingAnything) {
  EndpointConfig config;
  config.max_dialogs = 2;
  Endpoint ep = seeded_endpoint(config);
  Endpoint twin = seeded_endpoint(config);
  for (Endpoint* e : {&ep, &twin}) {
    // One established call and one placed INVITE still unanswered.
    auto first = e->send_invite(invite_template(), testing::ms(0));
    ASSERT_TRUE(first);
    auto set = *inside(*e).dialog_sets().find(*first);
    DialogSet* s = inside(*e).dialog_sets().get(set);
    auto update = dialog_from_response(*s, answer(s->request, 200, "b1").view(), true);
    ASSERT_TRUE(update && update->id);
    ASSERT_TRUE(inside(*e).insert_fork(set, *update->id, std::nullopt));
    EXPECT_EQ(inside(*e).calls_held(), 1u);
    ASSERT_TRUE(e->send_invite(invite_template(), testing::ms(0)));
    EXPECT_EQ(inside(*e).calls_held(), 2u);
  }
  auto refused = ep.send_invite(invite_template(), testing::ms(0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SendError::Kind::LimitReached);
  EXPECT_EQ(to_string(refused.error()), "this end is at its limit on calls held at once (2)");
  EXPECT_EQ(inside(ep).invite_clients().live(), 2u);
  EXPECT_EQ(ep.random_token(), twin.random_token());  // nothing was drawn
}

TEST(SendRequest, MissingFromCreatesNothing) {
  Endpoint ep = seeded_endpoint();
  RequestTemplate t = message_template();
  t.from_value.reset();
  auto r = ep.send_request(t, testing::ms(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "no From");
  EXPECT_EQ(inside(ep).non_invite_clients().live(), 0u);
  EXPECT_EQ(ep.pending_transmits(), 0u);
}

TEST(SendRequest, OversizeMessageWithoutStreamAsksForOneAndSendsNothing) {
  Endpoint ep = seeded_endpoint();
  auto r = ep.send_request(message_template(3000), testing::ms(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SendError::Kind::NeedsStreamTransport);
  auto events = drain_invite_events(ep);
  ASSERT_EQ(events.size(), 1u);
  const auto* wanted = events[0].get<endpoint_event::TransportWanted>();
  ASSERT_TRUE(wanted);
  EXPECT_EQ(wanted->protocol, Transport::Tcp);
  EXPECT_EQ(wanted->destination, address(kPeer));
  EXPECT_EQ(ep.pending_transmits(), 0u);
  EXPECT_EQ(inside(ep).non_invite_clients().live(), 0u);
}

TEST(SendRequest, OversizeMessageMovesToAnOpenStream) {
  Endpoint ep = seeded_endpoint({}, true);
  auto r = ep.send_request(message_template(3000), testing::ms(0));
  ASSERT_TRUE(r) << to_string(r.error());
  auto out = ep.poll_transmit();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->protocol, Transport::Tcp);
  EXPECT_EQ(out->transport, testing::kTcp);
  EXPECT_EQ(inside(ep).transaction_destination(*r).protocol, Transport::Tcp);
  EXPECT_EQ(ep.next_deadline(), testing::ms(32'000));  // reliable: only Timer F
}

TEST(SendRequest, SipsTargetNeedsTls) {
  Endpoint ep = seeded_endpoint();
  RequestTemplate t = message_template();
  t.target = uri("sips:bob@b.example");
  auto r = ep.send_request(t, testing::ms(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "a sips: request goes over TLS only, and the transport it was given is not TLS");
  EXPECT_EQ(ep.pending_transmits(), 0u);
  t.transport = kTls;
  EXPECT_TRUE(ep.send_request(t, testing::ms(0)));
}

TEST(EmitOutput, AckOfAFailureGoesOutCompactWhenAlwaysAsked) {
  EndpointConfig config;
  config.compact = CompactMode::Always;
  Endpoint ep = seeded_endpoint(config);
  auto h = ep.send_invite(invite_template(), testing::ms(0));
  ASSERT_TRUE(h) << to_string(h.error());
  auto sent = ep.poll_transmit();
  ASSERT_TRUE(sent);
  InviteClient* t = inside(ep).invite_clients().get(h->slot());
  RawMessage busy = answer(*t->request, 486, "b1");
  auto step = t->on_response(busy.view(), testing::ms(100));
  ASSERT_TRUE(step.output.message);
  EXPECT_FALSE(inside(ep).emit_output(std::move(step.output), t->hop, *h, false));
  auto ack = ep.poll_transmit();
  ASSERT_TRUE(ack);
  std::string text(as_text(ack->view()));
  EXPECT_EQ(text,
            "ACK sip:bob@b.example SIP/2.0\r\n"
            "v:SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK7365a07b4571dc929c3629031f2b3b81;rport\r\n"
            "Max-Forwards:70\r\n"
            "f:\"Alice\" <sip:alice@a.example>;tag=a9d6e500293a88bd38cbe213d07ab71f\r\n"
            "t:<sip:bob@b.example>;tag=b1\r\n"
            "i:6061c4386d7a1788ba52e2e8b2ee6fe6\r\n"
            "CSeq:1 ACK\r\n"
            "l:0\r\n\r\n");
  // The same ACK answers the 486 again, as it went out the first time.
  auto again = t->on_response(busy.view(), testing::ms(200));
  inside(ep).emit_output(std::move(again.output), t->hop, *h, false);
  EXPECT_EQ(std::string(as_text(ep.poll_transmit()->view())), text);
}

}  // namespace
}  // namespace tovrek::core
