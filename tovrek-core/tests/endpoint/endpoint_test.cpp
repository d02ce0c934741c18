#include <gtest/gtest.h>

#include <array>

#include "../headers/message_fixture.hpp"
#include "tovrek-base/hex.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-crypto/digest.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using testing::message;

std::array<uint8_t, 32> entropy_bytes(uint8_t fill) {
  std::array<uint8_t, 32> e{};
  for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<uint8_t>(fill + i);
  return e;
}

Endpoint make(const EndpointConfig& config = {}, uint8_t fill = 1) {
  auto e = entropy_bytes(fill);
  auto ep = Endpoint::create(config, ByteSpan(e.data(), e.size()));
  if (!ep) throw std::runtime_error(to_string(ep.error()));
  return std::move(*ep);
}

SocketAddress endpoint_addr(std::string_view text) { return *SocketAddress::parse(text); }

TransportRecord record(Transport kind, std::string_view local, std::optional<std::string_view> remote = {}) {
  TransportRecord r;
  r.kind = kind;
  r.local = endpoint_addr(local);
  if (remote) r.remote = endpoint_addr(*remote);
  return r;
}

TEST(EndpointConfig, ZeroTimerIsReportedBeforeZeroKeepalive) {
  auto e = entropy_bytes(0);
  EndpointConfig c;
  c.timers.t1 = Duration::zero();
  c.keepalive_interval = Duration::zero();
  auto r = Endpoint::create(c, ByteSpan(e.data(), e.size()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ConfigError::ZeroTimer);
  EXPECT_EQ(to_string(r.error()),
            "timers.t1 and timers.t2 must both be greater than zero, or a retransmit timer re-arms at the same "
            "instant forever");

  EndpointConfig t2;
  t2.timers.t2 = Duration::zero();
  EXPECT_EQ(Endpoint::create(t2, ByteSpan(e.data(), e.size())).error(), ConfigError::ZeroTimer);

  EndpointConfig k;
  k.keepalive_interval = Duration::zero();
  auto rk = Endpoint::create(k, ByteSpan(e.data(), e.size()));
  ASSERT_FALSE(rk);
  EXPECT_EQ(to_string(rk.error()),
            "keepalive_interval must be greater than zero, or None for no keep-alives, or a ping re-arms at the same "
            "instant forever");

  EndpointConfig t4;
  t4.timers.t4 = Duration::zero();
  EXPECT_TRUE(Endpoint::create(t4, ByteSpan(e.data(), e.size())));
}

TEST(EndpointConfig, DefaultsAndInitialState) {
  Endpoint ep = make();
  const EndpointConfig& c = ep.config();
  EXPECT_EQ(c.timers.t1, Duration::from_millis(500));
  EXPECT_EQ(c.timers.t2, Duration::from_secs(4));
  EXPECT_EQ(c.timers.t4, Duration::from_secs(5));
  EXPECT_EQ(c.keepalive_interval, Duration::from_secs(25));
  EXPECT_EQ(c.max_server_transactions, 256u);
  EXPECT_EQ(c.max_dialogs, 128u);
  EXPECT_EQ(c.diagnostic_decisions, 64u);
  EXPECT_EQ(c.diagnostic_records, 32u);
  EXPECT_EQ(c.message_limits, MessageLimits::defaults());
  EXPECT_EQ(c.sdp_limits, sdp::SdpLimits{});
  EXPECT_EQ(c.compact, CompactMode::WhenOversize);
  EXPECT_TRUE(c.rport);
  EXPECT_FALSE(c.strict_line_endings);
  EXPECT_EQ(inside(ep).now(), std::nullopt);
  EXPECT_EQ(ep.next_deadline(), std::nullopt);
  EXPECT_EQ(ep.poll_event(), std::nullopt);
  EXPECT_FALSE(ep.poll_transmit());
  EXPECT_EQ(inside(ep).trace_capture(), nullptr);
  EXPECT_EQ(ep.counters().requests_retransmitted, 0u);
  EXPECT_EQ(ep.decisions().limits().decisions_per_record, 64u);
}

TEST(EndpointConfig, DatagramLimit) {
  EndpointConfig c;
  EXPECT_TRUE(c.fits_datagram(1300));
  EXPECT_FALSE(c.fits_datagram(1301));
  c.path_mtu = 1500;
  EXPECT_EQ(c.datagram_limit(), 1299u);
  c.path_mtu = 576;
  EXPECT_EQ(c.datagram_limit(), 375u);
  c.path_mtu = 200;
  EXPECT_EQ(c.datagram_limit(), 0u);
}

TEST(EndpointErrors, InputErrorTexts) {
  EXPECT_EQ(to_string(InputError::no_such_transport()), "no such transport");
  EXPECT_EQ(to_string(InputError::wrong_transport()), "wrong kind of transport");
  EXPECT_EQ(to_string(InputError::malformed(ParseError{ParseError::Kind::Empty})), "malformed message: empty message");
}

TEST(EndpointTransports, LowestSuitableIdWins) {
  Endpoint ep = make();
  EXPECT_EQ(ep.first_transport_address(), std::nullopt);
  inside(ep).insert_transport(7, record(Transport::Tcp, "192.0.2.1:5060", "198.51.100.9:5060"));
  inside(ep).insert_transport(3, record(Transport::Tcp, "192.0.2.1:5061"));
  inside(ep).insert_transport(9, record(Transport::Udp, "192.0.2.1:5062"));
  EXPECT_EQ(ep.transport_for(Transport::Tcp, endpoint_addr("198.51.100.9:5060")), 3u);
  EXPECT_EQ(ep.transport_for(Transport::Udp, endpoint_addr("198.51.100.9:5060")), 9u);
  EXPECT_EQ(ep.transport_for(Transport::Tls, endpoint_addr("198.51.100.9:5060")), std::nullopt);
  EXPECT_EQ(ep.first_transport_address(), endpoint_addr("192.0.2.1:5061"));
  EXPECT_EQ(ep.transport(7), (TransportSummary{Transport::Tcp, endpoint_addr("192.0.2.1:5060")}));
  EXPECT_EQ(ep.transport(8), std::nullopt);

  inside(ep).remove_transport(3);
  EXPECT_EQ(ep.transport_for(Transport::Tcp, endpoint_addr("198.51.100.9:5060")), 7u);
  EXPECT_EQ(ep.transport_for(Transport::Tcp, endpoint_addr("198.51.100.9:5070")), std::nullopt);
}

TEST(EndpointTransports, ViaValue) {
  Endpoint ep = make();
  inside(ep).insert_transport(1, record(Transport::Udp, "192.0.2.1:5060"));
  EXPECT_EQ(inside(ep).via_value(1, Transport::Udp, endpoint_addr("192.0.2.1:5060"), "z9hG4bKx"),
            "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKx;rport");
  EXPECT_EQ(inside(ep).via_value(2, Transport::Tcp, endpoint_addr("[2001:db8::1]:5060"), "z9hG4bKx"),
            "SIP/2.0/TCP [2001:db8::1]:5060;branch=z9hG4bKx;rport");
  inside(ep).transport_record_mut(1)->advertised_sent_by = "pbx.example.com:5060";
  EXPECT_EQ(inside(ep).via_value(1, Transport::Udp, endpoint_addr("192.0.2.1:5060"), "z9hG4bKx"),
            "SIP/2.0/UDP pbx.example.com:5060;branch=z9hG4bKx;rport");

  EndpointConfig no_rport;
  no_rport.rport = false;
  Endpoint quiet = make(no_rport);
  EXPECT_EQ(inside(quiet).via_value(1, Transport::Udp, endpoint_addr("192.0.2.1:5060"), "z9hG4bKx"),
            "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKx");
}

TEST(EndpointKeepalive, StreamTransportsGetAPingAtEightyToHundredPercent) {
  Endpoint ep = make();
  inside(ep).insert_transport(1, record(Transport::Udp, "192.0.2.1:5060"));
  inside(ep).insert_transport(2, record(Transport::Tcp, "192.0.2.1:5060", "198.51.100.1:5060"));
  inside(ep).insert_transport(3, record(Transport::Ws, "192.0.2.1:5060", "198.51.100.1:443"));
  Instant now = Instant::from_millis(1000);
  inside(ep).schedule_keepalives(now);
  EXPECT_EQ(inside(ep).deadlines().size(), 1u);
  const TransportRecord* tcp = inside(ep).transport_record(2);
  ASSERT_TRUE(tcp->keepalive_wait);
  Duration wait = tcp->keepalive_wait->due - now;
  EXPECT_GE(wait, Duration::from_secs(20));
  EXPECT_LE(wait, Duration::from_secs(25));
  EXPECT_EQ(*inside(ep).deadlines().find(*tcp->keepalive_wait), (DeadlineEntry{DeadlineKind::Keepalive, 2, 0}));
  EXPECT_EQ(ep.next_deadline(), tcp->keepalive_wait->due);

  // Scheduling again leaves an armed wait alone.
  inside(ep).schedule_keepalives(now);
  EXPECT_EQ(inside(ep).deadlines().size(), 1u);
}

TEST(EndpointKeepalive, OverrideOnUdpIsStoredButSchedulesNothing) {
  EndpointConfig c;
  c.keepalive_interval.reset();
  Endpoint ep = make(c);
  inside(ep).insert_transport(1, record(Transport::Udp, "192.0.2.1:5060"));
  inside(ep).insert_transport(2, record(Transport::Tls, "192.0.2.1:5061", "198.51.100.1:5061"));
  Instant now = Instant::from_millis(0);
  inside(ep).schedule_keepalives(now);
  EXPECT_TRUE(inside(ep).deadlines().empty());  // no interval anywhere

  ASSERT_TRUE(ep.set_keepalive(1, Duration::from_secs(10), now));
  EXPECT_EQ(inside(ep).keepalive_interval_for(1), Duration::from_secs(10));
  EXPECT_TRUE(inside(ep).deadlines().empty());

  // An override for a transport bound later applies once it exists.
  ASSERT_TRUE(ep.set_keepalive(5, Duration::from_secs(10), now));
  EXPECT_TRUE(inside(ep).deadlines().empty());
  inside(ep).insert_transport(5, record(Transport::Tcp, "192.0.2.1:5062", "198.51.100.1:5062"));
  inside(ep).schedule_keepalives(now);
  EXPECT_EQ(inside(ep).deadlines().size(), 1u);
}

TEST(EndpointKeepalive, SetKeepaliveReplacesTheWaitAndRefusesZero) {
  Endpoint ep = make();
  inside(ep).insert_transport(2, record(Transport::Tcp, "192.0.2.1:5060", "198.51.100.1:5060"));
  Instant now = Instant::from_millis(0);
  inside(ep).schedule_keepalives(now);
  auto first = *inside(ep).transport_record(2)->keepalive_wait;

  auto zero = ep.set_keepalive(2, Duration::zero(), now);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), ConfigError::ZeroKeepalive);
  EXPECT_EQ(*inside(ep).transport_record(2)->keepalive_wait, first);

  ASSERT_TRUE(ep.set_keepalive(2, Duration::from_secs(2), now));
  auto second = *inside(ep).transport_record(2)->keepalive_wait;
  EXPECT_EQ(inside(ep).deadlines().size(), 1u);
  EXPECT_EQ(inside(ep).deadlines().find(first), nullptr);
  EXPECT_GE(second.due - now, Duration::from_millis(1600));
  EXPECT_LE(second.due - now, Duration::from_secs(2));
  EXPECT_EQ(inside(ep).now(), now);

  // Removing the override falls back to the configured 25 s.
  ASSERT_TRUE(ep.set_keepalive(2, std::nullopt, now));
  EXPECT_GE(inside(ep).transport_record(2)->keepalive_wait->due - now, Duration::from_secs(20));
}

TEST(EndpointKeepalive, JitterFollowsTheDrawnNumber) {
  // The wait is D - (D / 5) * r / 0xFFFFFFFF, with r the first four bytes of
  // the next token-generator draw.
  auto e = entropy_bytes(1);
  crypto::Entropy twin(ByteSpan(e.data(), e.size()));
  Endpoint ep = make();
  uint64_t r = twin.draw_u32();
  uint64_t d = Duration::from_secs(25).as_nanos();
  uint64_t expected = d - static_cast<uint64_t>(static_cast<unsigned __int128>(d / 5) * r / 0xFFFFFFFFu);
  EXPECT_EQ(inside(ep).jittered(Duration::from_secs(25)), Duration::from_nanos(expected));
}

TEST(EndpointStreams, RefusedWithoutFallbackForgetsTheWantedDestinations) {
  Endpoint ep = make();
  inside(ep).wanted_streams().insert(endpoint_addr("198.51.100.1:5060"));
  EXPECT_FALSE(ep.streams_refused());
  EXPECT_TRUE(inside(ep).wanted_streams().empty());
  EXPECT_TRUE(inside(ep).no_stream_destinations().empty());
  EXPECT_FALSE(ep.streams_refused());

  EndpointConfig c;
  c.datagram_without_stream_bytes = 4000;
  Endpoint fallback = make(c);
  EXPECT_FALSE(fallback.streams_refused());  // nothing was wanted
  inside(fallback).wanted_streams().insert(endpoint_addr("198.51.100.1:5060"));
  EXPECT_TRUE(fallback.streams_refused());
  EXPECT_TRUE(inside(fallback).wanted_streams().empty());
  EXPECT_EQ(inside(fallback).no_stream_destinations().count(endpoint_addr("198.51.100.1:5060")), 1u);
}

TEST(EndpointDeadline, MinimumOverTransactionTimersAndTheQueue) {
  Endpoint ep = make();
  NonInviteClient nic;
  nic.armed[NonInviteClient::Timer::F] = Instant::from_millis(32000);
  inside(ep).non_invite_clients().insert(nic);
  InviteServer is;
  is.armed[InviteServer::Timer::G] = Instant::from_millis(700);
  is.armed[InviteServer::Timer::H] = Instant::from_millis(32000);
  auto server = inside(ep).invite_servers().insert(is);
  inside(ep).invite_clients().insert(InviteClient{});  // nothing armed
  EXPECT_EQ(ep.next_deadline(), Instant::from_millis(700));

  inside(ep).deadlines().insert(Instant::from_millis(500), {DeadlineKind::AnswerDeadline, 0, 0});
  EXPECT_EQ(ep.next_deadline(), Instant::from_millis(500));

  inside(ep).deadlines().pop_due(Instant::from_millis(500));
  inside(ep).invite_servers().remove(server);  // a vacant slot counts for nothing
  EXPECT_EQ(ep.next_deadline(), Instant::from_millis(32000));
}

TEST(EndpointDeadline, EqualInstantsFireInInsertionOrder) {
  EndpointDeadlines q;
  Instant t = Instant::from_millis(10);
  q.insert(t, {DeadlineKind::Keepalive, 1, 0});
  q.insert(Instant::from_millis(5), {DeadlineKind::PongWait, 9, 0});
  q.insert(t, {DeadlineKind::Keepalive, 2, 0});
  EXPECT_EQ(q.pop_due(Instant::from_millis(4)), std::nullopt);
  EXPECT_EQ(q.pop_due(t)->second.id, 9u);
  EXPECT_EQ(q.pop_due(t)->second.id, 1u);
  EXPECT_EQ(q.pop_due(t)->second.id, 2u);
  EXPECT_TRUE(q.empty());
}

RawMessage options(std::string_view branch = "z9hG4bKq") {
  return message("OPTIONS sip:bob@b.example SIP/2.0",
                 {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=" + std::string(branch), "From: <sip:a@a>;tag=1",
                  "To: <sip:bob@b.example>", "Call-ID: call-1", "CSeq: 1 OPTIONS", "Content-Length: 0"});
}

TEST(EndpointTransactions, AccessorsOnLiveAndStaleHandles) {
  Endpoint ep = make();
  Hop hop{endpoint_addr("198.51.100.1:5060"), std::nullopt, 4, Transport::Tcp};
  InviteClient ic;
  ic.state = InviteClient::State::Accepted;
  ic.hop = hop;
  auto h = inside(ep).invite_clients().insert(ic);
  TransactionId id(TransactionKind::InviteClient, h.index, h.generation);
  EXPECT_EQ(inside(ep).invite_client_state(h), InviteClient::State::Accepted);
  EXPECT_EQ(inside(ep).transaction_destination(id), hop);
  EXPECT_EQ(inside(ep).transport_protocol(std::nullopt, id), Transport::Tcp);

  inside(ep).count_retransmission(true, id);
  inside(ep).count_retransmission(false, std::nullopt);
  EXPECT_EQ(ep.counters().requests_retransmitted, 1u);
  EXPECT_EQ(ep.counters().responses_retransmitted, 1u);
  EXPECT_EQ(inside(ep).invite_clients().slot(h)->retransmissions, 1u);

  inside(ep).invite_clients().remove(h);
  EXPECT_EQ(inside(ep).invite_client_state(h), std::nullopt);
  EXPECT_EQ(ep.non_invite_server_state({0, 0}), std::nullopt);
  Hop placeholder = inside(ep).transaction_destination(id);
  EXPECT_EQ(placeholder, Hop::placeholder());
  EXPECT_EQ(to_string(placeholder.destination), "192.0.2.0:0");
  EXPECT_EQ(placeholder.transport, 0xFFFFFFFFu);
  EXPECT_EQ(inside(ep).transport_protocol(std::nullopt, id), std::nullopt);
  EXPECT_EQ(inside(ep).transport_protocol(DialogHandle{0, 0}, std::nullopt), std::nullopt);
  inside(ep).count_retransmission(true, id);  // a stale handle only counts stack-wide
  EXPECT_EQ(ep.counters().requests_retransmitted, 2u);
}

TEST(EndpointTransactions, CancelFindsItsTarget) {
  Endpoint ep = make();
  auto add_server = [&](const RawMessage& request, const Method& method) {
    NonInviteServer s;
    s.key = *transaction_key_of(request, method);
    s.request = request;
    return inside(ep).non_invite_servers().insert(s);
  };
  auto cancel_of = [](std::string_view branch) {
    return message("CANCEL sip:bob@b.example SIP/2.0",
                   {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=" + std::string(branch), "From: <sip:a@a>;tag=1",
                    "To: <sip:bob@b.example>", "Call-ID: call-1", "CSeq: 1 CANCEL"});
  };
  auto opt = add_server(options("z9hG4bKopt"), Method::Tag::Options);
  add_server(cancel_of("z9hG4bKcan"), Method::Tag::Cancel);

  EXPECT_EQ(inside(ep).find_cancel_target(cancel_of("z9hG4bKopt").view()),
            TransactionId(TransactionKind::NonInviteServer, opt.index, opt.generation));
  // A CANCEL never targets another CANCEL.
  EXPECT_EQ(inside(ep).find_cancel_target(cancel_of("z9hG4bKcan").view()), std::nullopt);
  EXPECT_EQ(inside(ep).find_cancel_target(cancel_of("z9hG4bKnone").view()), std::nullopt);

  // The INVITE server found through the server index.
  auto invite = message("INVITE sip:bob@b.example SIP/2.0",
                        {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinv", "From: <sip:a@a>;tag=1",
                         "To: <sip:bob@b.example>", "Call-ID: call-1", "CSeq: 1 INVITE"});
  TransactionId target(TransactionKind::InviteServer, 0, 0);
  inside(ep).server_index().insert(*transaction_key_of(invite, Method::Tag::Invite), target);
  EXPECT_EQ(inside(ep).find_cancel_target(cancel_of("z9hG4bKinv").view()), target);
}

TEST(EndpointTables, SideTablesKeyedByHandles) {
  Endpoint ep = make();
  TransactionId server(TransactionKind::InviteServer, 1, 0);
  EXPECT_EQ(inside(ep).local_tag(server), std::nullopt);
  inside(ep).set_local_tag(server, "abc");
  EXPECT_EQ(inside(ep).local_tag(server), "abc");

  DialogHandle d{2, 0};
  inside(ep).link_dialog(server, d);
  inside(ep).link_dialog(server, DialogHandle{3, 0});
  EXPECT_EQ(inside(ep).dialog_of(server), (DialogHandle{3, 0}));

  EXPECT_EQ(inside(ep).set_pending_update(d, NonInviteServerHandle{4, 0}), std::nullopt);
  EXPECT_EQ(inside(ep).set_pending_update(d, NonInviteServerHandle{5, 0}), (NonInviteServerHandle{4, 0}));
  inside(ep).set_pending_reinvite(d, InviteServerHandle{1, 0});
  inside(ep).forget_pending(TransactionId(NonInviteServerHandle{5, 0}));
  EXPECT_EQ(inside(ep).pending_update(d), std::nullopt);
  EXPECT_EQ(inside(ep).pending_reinvite(d), (InviteServerHandle{1, 0}));
  inside(ep).forget_pending(TransactionId(TransactionKind::InviteClient, 1, 0));  // clients are ignored
  EXPECT_EQ(inside(ep).pending_reinvite(d), (InviteServerHandle{1, 0}));
  inside(ep).forget_pending(server);
  EXPECT_EQ(inside(ep).pending_reinvite(d), std::nullopt);

  DialogId id{"c", "l", "r"};
  EXPECT_EQ(inside(ep).index_dialog(id, d), std::nullopt);
  EXPECT_EQ(inside(ep).index_dialog(id, DialogHandle{9, 9}), d);
  EXPECT_EQ(inside(ep).find_dialog(id), (DialogHandle{9, 9}));

  // A stored ACK needs its placed re-INVITE record.
  Hop hop{endpoint_addr("198.51.100.1:5060"), std::nullopt, 1, Transport::Udp};
  inside(ep).placed_invites().store_ack(InviteClientHandle{0, 0}, options(), hop);
  EXPECT_EQ(inside(ep).placed_invites().size(), 0u);
  inside(ep).placed_invites().insert(InviteClientHandle{0, 0}, d, options());
  inside(ep).placed_invites().store_ack(InviteClientHandle{0, 0}, options(), hop);
  EXPECT_EQ(inside(ep).placed_invites().find(InviteClientHandle{0, 0})->ack_hop, hop);
}

TEST(EndpointQueues, QueueMessageSendsTheBytesAndRecordsTheDecision) {
  Endpoint ep = make();
  inside(ep).set_now(Instant::from_millis(5));
  Hop hop{endpoint_addr("198.51.100.1:5060"), endpoint_addr("192.0.2.1:5060"), 3, Transport::Udp};
  inside(ep).queue_message(std::nullopt, hop);
  EXPECT_FALSE(ep.poll_transmit());
  EXPECT_TRUE(ep.decisions().records().empty());
  EXPECT_TRUE(ep.decisions().stack_record().decisions().empty());

  RawMessage m = options();
  inside(ep).queue_message(m, hop);
  auto out = ep.poll_transmit();
  ASSERT_TRUE(out);
  EXPECT_EQ(as_text(out->view()), as_text(m.bytes()));
  EXPECT_EQ(out->hop(), hop);
  EXPECT_FALSE(ep.poll_transmit());

  const DiagnosticRecord* rec = ep.decisions().find("call-1");
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->decisions().size(), 1u);
  EXPECT_EQ(rec->decisions()[0].reason, DecisionReason::RequestSent);
  EXPECT_EQ(rec->decisions()[0].address, hop.destination);
  EXPECT_EQ(rec->decisions()[0].protocol, Transport::Udp);

  auto framed = std::move(*out).with_bytes(std::make_shared<const Bytes>(Bytes{1, 2, 3}));
  EXPECT_EQ(framed.view().size(), 3u);
  EXPECT_EQ(framed.hop(), hop);
}

TEST(EndpointQueues, EventsKeepTheirOrderAcrossGrowth) {
  Endpoint ep = make();
  for (uint64_t i = 0; i < 40; ++i) {
    inside(ep).push_event(endpoint_event::Overloaded{i});
    if (i % 3 == 0) {
      auto e = ep.poll_event();
      ASSERT_TRUE(e);
    }
  }
  // 14 were taken on the way (0, 1, ... in order); the rest follow in order.
  uint64_t expected = 14;
  while (auto e = ep.poll_event()) {
    ASSERT_NE(e->get<endpoint_event::Overloaded>(), nullptr);
    EXPECT_EQ(e->get<endpoint_event::Overloaded>()->refused, expected++);
  }
  EXPECT_EQ(expected, 40u);
  EXPECT_EQ(ep.poll_event(), std::nullopt);
}

TEST(FifoRing, WrapsAndGrowsInOrder) {
  FifoRing<int> r;
  for (int i = 0; i < 6; ++i) r.push(i);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.pop(), i);
  for (int i = 6; i < 30; ++i) r.push(i);  // wraps, then grows past 8
  for (int i = 5; i < 30; ++i) EXPECT_EQ(r.pop(), i);
  EXPECT_EQ(r.pop(), std::nullopt);
}

TEST(EndpointTrace, CaptureKeepsTheNewest1024) {
  Endpoint ep = make();
  inside(ep).set_trace_capture(true);
  for (uint32_t i = 0; i < 1030; ++i) inside(ep).trace_capture()->push(CapturedMessage{std::nullopt, nullptr, i});
  EXPECT_EQ(inside(ep).trace_capture()->size(), 1024u);
  EXPECT_EQ(inside(ep).trace_capture()->pop()->transport, 6u);
  inside(ep).set_trace_capture(false);
  EXPECT_EQ(inside(ep).trace_capture(), nullptr);
}

}  // namespace
}  // namespace tovrek::core
