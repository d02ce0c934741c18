#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "../transaction/client_fixture.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

Endpoint make_endpoint(EndpointConfig config = {}) {
  std::array<uint8_t, 32> e{};
  for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<uint8_t>(3 * i);
  auto ep = Endpoint::create(config, ByteSpan(e.data(), e.size()));
  if (!ep) throw std::runtime_error(to_string(ep.error()));
  return std::move(*ep);
}

TEST(SendError, Texts) {
  struct Case {
    SendError error;
    const char* text;
  };
  const std::vector<Case> cases = {
      {SendError::missing_field("From"), "no From"},
      {SendError::unknown_transport(), "no such transport"},
      {SendError::build_failed(BuildError::owned_field("Via")),
       "cannot build the request: Via is written here and is not taken by name"},
      {SendError::not_keyable(HeaderError::missing()), "cannot key the transaction: header field is absent"},
      {SendError::needs_stream_transport(), "too large for a datagram and no stream transport is open"},
      {SendError::no_such_dialog(), "no such dialog"},
      {SendError::wrong_method(), "that method does not go out on this call"},
      {SendError::invite_in_progress(), "an INVITE is already in progress in this dialog"},
      {SendError::limit_reached(2), "this end is at its limit on calls held at once (2)"},
      {SendError::sips_needs_tls(),
       "a sips: request goes over TLS only, and the transport it was given is not TLS"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

TEST(StartRequest, CreatesTheTransactionAndQueuesTheFirstCopy) {
  Endpoint ep = make_endpoint();
  Hop hop = hop_on(Transport::Udp);
  auto h = inside(ep).start_request(options_request(), hop, ms(1500));
  ASSERT_TRUE(h) << to_string(h.error());
  EXPECT_EQ(inside(ep).now(), ms(1500));
  EXPECT_TRUE(inside(ep).transaction_exists(*h));
  EXPECT_EQ(ep.next_deadline(), ms(2000));  // Timer E
  auto out = ep.poll_transmit();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->hop(), hop);
  EXPECT_EQ(std::string(as_text(out->view())), text(options_request()));
  EXPECT_FALSE(ep.poll_transmit());
  const auto* record = ep.decisions().find("c2");
  ASSERT_TRUE(record);
  ASSERT_EQ(record->decisions().size(), 1u);
  EXPECT_EQ(reason_text(record->decisions()[0].reason), "request.sent");
}

TEST(StartRequest, UnkeyableRequestLeavesNothing) {
  Endpoint ep = make_endpoint();
  auto no_branch = message("OPTIONS sip:bob@b.example SIP/2.0",
                           {"Via: SIP/2.0/UDP 192.0.2.1:5060", "From: <sip:a@a.example>;tag=1",
                            "To: <sip:b@b.example>", "Call-ID: x", "CSeq: 1 OPTIONS"});
  auto h = inside(ep).start_request(no_branch, hop_on(Transport::Udp), ms(0));
  ASSERT_FALSE(h);
  EXPECT_EQ(to_string(h.error()), "cannot key the transaction: malformed header field: Via has no branch to match on");
  EXPECT_EQ(inside(ep).non_invite_clients().live(), 0u);
  EXPECT_EQ(ep.pending_transmits(), 0u);
  auto i = inside(ep).start_invite(no_branch, hop_on(Transport::Udp), ms(0));
  ASSERT_FALSE(i);
  EXPECT_EQ(inside(ep).invite_clients().live(), 0u);
  EXPECT_EQ(ep.pending_transmits(), 0u);
}

TEST(StartInvite, ReliableHopArmsOnlyTimerB) {
  Endpoint ep = make_endpoint();
  auto h = inside(ep).start_invite(invite_request(), hop_on(Transport::Tcp), ms(0));
  ASSERT_TRUE(h);
  EXPECT_EQ(inside(ep).invite_client_state(h->slot()), InviteClient::State::Calling);
  EXPECT_EQ(ep.next_deadline(), ms(32'000));
  EXPECT_EQ(ep.pending_transmits(), 1u);
}

TEST(PlacedInvites, InProgressFollowsTheReinvite) {
  PlacedInvites placed;
  DialogHandle d{2, 0};
  InviteClientHandle invite{5, 1};
  EXPECT_FALSE(placed.in_progress(d));  // no record
  placed.insert(invite, d, invite_request());
  EXPECT_EQ(placed.in_progress(d), true);  // unanswered

  placed.find(invite)->final_seen = true;  // a 486
  EXPECT_EQ(placed.in_progress(d), false);

  placed.insert(invite, d, invite_request());
  placed.find(invite)->answered = true;  // a 200 not yet acknowledged
  placed.find(invite)->final_seen = true;
  EXPECT_EQ(placed.in_progress(d), true);
  placed.store_ack(invite, invite_request(), hop_on(Transport::Udp));
  EXPECT_EQ(placed.in_progress(d), false);
}

TEST(PlacedInvites, RemovalKeepsTheDialogOnItsNewerReinvite) {
  PlacedInvites placed;
  DialogHandle d{2, 0};
  placed.insert(InviteClientHandle{1, 0}, d, invite_request());
  placed.insert(InviteClientHandle{2, 0}, d, invite_request());
  placed.remove(InviteClientHandle{1, 0});
  ASSERT_TRUE(placed.of_dialog(d));
  placed.remove(InviteClientHandle{2, 0});
  EXPECT_FALSE(placed.of_dialog(d));
  EXPECT_EQ(placed.size(), 0u);
}

}  // namespace
}  // namespace tovrek::core
