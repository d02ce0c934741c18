// A dialog's next hop: ResolveNeeded when the URI its requests go to is not
// the destination in use, the host's resolution, and moving on to the
// alternatives when a hop fails.
#include <gtest/gtest.h>

#include <string>

#include "../headers/message_fixture.hpp"
#include "inbound_fixture.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

RawMessage hop_invite() {
  return message("INVITE sip:bob@192.0.2.9 SIP/2.0",
                 {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinv1;rport", "Max-Forwards: 70",
                  "From: <sip:alice@192.0.2.1>;tag=f1", "To: <sip:bob@192.0.2.9>", "Call-ID: call-1",
                  "CSeq: 1 INVITE", "Contact: <sip:alice@192.0.2.1>", "Content-Length: 0"});
}

std::string hop_response(int status, std::string_view contact, std::string_view record_route = {}) {
  std::string r = "SIP/2.0 " + std::to_string(status) + " Whatever\r\n";
  r += "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinv1;rport=5060\r\n";
  r += "From: <sip:alice@192.0.2.1>;tag=f1\r\nTo: <sip:bob@192.0.2.9>;tag=t1\r\n";
  r += "Call-ID: call-1\r\nCSeq: 1 INVITE\r\n";
  if (!record_route.empty()) r += "Record-Route: " + std::string(record_route) + "\r\n";
  r += "Contact: " + std::string(contact) + "\r\nContent-Length: 0\r\n\r\n";
  return r;
}

struct Call {
  Endpoint ep = make_endpoint();
  InviteClientHandle inv;
  Hop hop{sa("192.0.2.9:5060"), std::nullopt, 1, Transport::Udp};
  Call() {
    bind(ep, 1, Transport::Udp, "192.0.2.1:5060");
    inv = *inside(ep).start_invite(hop_invite(), hop, at_ms(0));
    drain(ep);
  }
  // The events of one response.
  std::vector<EndpointEvent> in(const std::string& bytes) {
    EXPECT_TRUE(datagram(ep, 1, bytes, "192.0.2.9:5060", "192.0.2.1:5060", at_ms(10)));
    return drain_events(ep);
  }
};

const endpoint_event::ResolveNeeded* resolve_needed(const std::vector<EndpointEvent>& ev) {
  for (const auto& e : ev)
    if (const auto* r = e.get<endpoint_event::ResolveNeeded>()) return r;
  return nullptr;
}

std::optional<DialogHandle> dialog_of(const std::vector<EndpointEvent>& ev) {
  for (const auto& e : ev) {
    if (const auto* p = e.get<endpoint_event::Provisional>()) return p->dialog;
    if (const auto* o = e.get<endpoint_event::Established>()) return o->dialog;
  }
  return std::nullopt;
}

TEST(NextHop, NewDialogAsksForItsNextHop) {
  struct Case {
    std::string contact;
    std::string record_route;
    std::optional<Host> host;  // none: nothing raised
    std::optional<uint16_t> port;
    std::optional<Transport> protocol;
  };
  Host name{Host::Kind::Name, "bob.example", {}};
  const Case cases[] = {
      {"<sip:bob@192.0.2.9>", "", {}, {}, {}},        // the address in use, default port
      {"<sip:bob@192.0.2.9:5060>", "", {}, {}, {}},   // the same, port written
      {"<sip:bob@bob.example>", "", name, {}, {}},
      {"<sip:bob@bob.example:5090;transport=TCP>", "", name, 5090, Transport::Tcp},
      {"<sips:bob@bob.example>", "", name, {}, Transport::Tls},
      {"<sips:bob@bob.example;transport=ws>", "", name, {}, Transport::Ws},
      {"<sip:bob@bob.example;transport=sctp>", "", name, {}, {}},
      {"<sip:bob@192.0.2.9:5070>", "", Host{Host::Kind::Ip, {}, *IpAddress::parse("192.0.2.9")}, 5070, {}},
      {"<sip:bob@192.0.2.10>", "", Host{Host::Kind::Ip, {}, *IpAddress::parse("192.0.2.10")}, {}, {}},
      // The first route entry goes before the remote target.
      {"<sip:bob@192.0.2.9>", "<sip:proxy.example;lr>", Host{Host::Kind::Name, "proxy.example", {}}, {}, {}},
      {"<sip:bob@bob.example>", "<sip:192.0.2.9;lr>", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contact + " " + c.record_route);
    Call call;
    auto ev = call.in(hop_response(180, c.contact, c.record_route));
    auto dialog = dialog_of(ev);
    ASSERT_TRUE(dialog);
    const auto* r = resolve_needed(ev);
    if (!c.host) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    // Asked before the provisional response is reported.
    EXPECT_NE(ev[0].get<endpoint_event::ResolveNeeded>(), nullptr);
    EXPECT_EQ(r->dialog, *dialog);
    EXPECT_EQ(r->host, *c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->protocol, c.protocol);
  }
}

TEST(NextHop, ResolutionTakesTheFirstReachableAddress) {
  Call call;
  bind(call.ep, 2, Transport::Tcp, "192.0.2.1:40000", "192.0.2.20:5060");
  auto dialog = dialog_of(call.in(hop_response(180, "<sip:bob@bob.example;transport=tcp>")));
  ASSERT_TRUE(dialog);
  const std::vector<SocketAddress> answer = {sa("192.0.2.10:5060"), sa("192.0.2.20:5060"), sa("192.0.2.30:5060")};
  call.ep.resolved(*dialog, answer, Transport::Tcp);
  const DialogEntry* entry = inside(call.ep).dialogs().entry(*dialog);
  ASSERT_TRUE(entry->next_hop);
  EXPECT_EQ(*entry->next_hop, (Hop{sa("192.0.2.20:5060"), std::nullopt, 2, Transport::Tcp}));
  EXPECT_EQ(entry->alternatives, std::vector<SocketAddress>{sa("192.0.2.30:5060")});

  // A resolution naming nothing reachable changes nothing.
  const std::vector<SocketAddress> unreachable = {sa("198.51.100.1:5060")};
  call.ep.resolved(*dialog, unreachable, Transport::Tls);
  EXPECT_EQ(*entry->next_hop, (Hop{sa("192.0.2.20:5060"), std::nullopt, 2, Transport::Tcp}));
  EXPECT_EQ(entry->alternatives.size(), 1u);

  // Without a transport the hop's kind stays: UDP reaches every address.
  Call udp;
  auto d2 = dialog_of(udp.in(hop_response(180, "<sip:bob@bob.example>")));
  ASSERT_TRUE(d2);
  udp.ep.resolved(*d2, answer, std::nullopt);
  const DialogEntry* e2 = inside(udp.ep).dialogs().entry(*d2);
  EXPECT_EQ(*e2->next_hop, (Hop{sa("192.0.2.10:5060"), std::nullopt, 1, Transport::Udp}));
  EXPECT_EQ(e2->alternatives, (std::vector<SocketAddress>{sa("192.0.2.20:5060"), sa("192.0.2.30:5060")}));

  // A stale dialog is ignored.
  udp.ep.resolved(DialogHandle{d2->index, d2->generation + 1}, unreachable, std::nullopt);
  EXPECT_EQ(e2->next_hop->destination, sa("192.0.2.10:5060"));
}

TEST(NextHop, FailedHopMovesToTheNextReachableAlternative) {
  Call call;
  bind(call.ep, 2, Transport::Tcp, "192.0.2.1:40000", "192.0.2.20:5060");
  bind(call.ep, 3, Transport::Tcp, "192.0.2.1:40001", "192.0.2.40:5060");
  auto dialog = dialog_of(call.in(hop_response(180, "<sip:bob@bob.example;transport=tcp>")));
  ASSERT_TRUE(dialog);
  const std::vector<SocketAddress> answer = {sa("192.0.2.20:5060"), sa("192.0.2.30:5060"), sa("192.0.2.40:5060"),
                                             sa("192.0.2.50:5060")};
  call.ep.resolved(*dialog, answer, Transport::Tcp);
  const DialogEntry* entry = inside(call.ep).dialogs().entry(*dialog);
  const Hop first = *entry->next_hop;

  // Another hop than the dialog's: nothing.
  call.ep.next_dialog_destination(*dialog, Hop{sa("192.0.2.30:5060"), std::nullopt, 2, Transport::Tcp});
  EXPECT_EQ(*entry->next_hop, first);
  EXPECT_EQ(entry->alternatives.size(), 3u);

  // .30 has no transport and is used up on the way to .40.
  call.ep.next_dialog_destination(*dialog, first);
  EXPECT_EQ(*entry->next_hop, (Hop{sa("192.0.2.40:5060"), std::nullopt, 3, Transport::Tcp}));
  EXPECT_EQ(entry->alternatives, std::vector<SocketAddress>{sa("192.0.2.50:5060")});

  // Run out: the hop stays.
  const Hop second = *entry->next_hop;
  call.ep.next_dialog_destination(*dialog, second);
  EXPECT_EQ(*entry->next_hop, second);
  EXPECT_TRUE(entry->alternatives.empty());
}

TEST(NextHop, TimedOutRequestOfTheDialogMovesItOn) {
  Call call;
  auto dialog = dialog_of(call.in(hop_response(180, "<sip:bob@bob.example>")));
  ASSERT_TRUE(dialog);
  const std::vector<SocketAddress> answer = {sa("192.0.2.20:5060"), sa("192.0.2.30:5060")};
  call.ep.resolved(*dialog, answer, std::nullopt);
  const Hop hop = *inside(call.ep).dialogs().entry(*dialog)->next_hop;
  // A request of the dialog on that hop that gets no answer.
  auto req = message("INFO sip:bob@bob.example SIP/2.0",
                     {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinfo1;rport", "Max-Forwards: 70",
                      "From: <sip:alice@192.0.2.1>;tag=f1", "To: <sip:bob@192.0.2.9>;tag=t1", "Call-ID: call-1",
                      "CSeq: 2 INFO", "Content-Length: 0"});
  auto info = inside(call.ep).start_request(req, hop, at_ms(20));
  ASSERT_TRUE(info);
  inside(call.ep).link_dialog(TransactionId(TransactionKind::NonInviteClient, info->index, info->generation), *dialog);
  call.ep.process_timers(at_ms(20 + 32'000));
  EXPECT_EQ(inside(call.ep).dialogs().entry(*dialog)->next_hop->destination, sa("192.0.2.30:5060"));
}

TEST(NextHop, LostTransportOfADialogRequestMovesItOn) {
  Call call;
  bind(call.ep, 2, Transport::Tcp, "192.0.2.1:40000", "192.0.2.20:5060");
  bind(call.ep, 3, Transport::Tcp, "192.0.2.1:40001", "192.0.2.30:5060");
  auto dialog = dialog_of(call.in(hop_response(180, "<sip:bob@bob.example;transport=tcp>")));
  ASSERT_TRUE(dialog);
  const std::vector<SocketAddress> answer = {sa("192.0.2.20:5060"), sa("192.0.2.30:5060")};
  call.ep.resolved(*dialog, answer, Transport::Tcp);
  const Hop hop = *inside(call.ep).dialogs().entry(*dialog)->next_hop;
  auto req = message("INFO sip:bob@bob.example;transport=tcp SIP/2.0",
                     {"Via: SIP/2.0/TCP 192.0.2.1:40000;branch=z9hG4bKinfo2", "Max-Forwards: 70",
                      "From: <sip:alice@192.0.2.1>;tag=f1", "To: <sip:bob@192.0.2.9>;tag=t1", "Call-ID: call-1",
                      "CSeq: 2 INFO", "Content-Length: 0"});
  auto info = inside(call.ep).start_request(req, hop, at_ms(20));
  ASSERT_TRUE(info);
  inside(call.ep).link_dialog(TransactionId(TransactionKind::NonInviteClient, info->index, info->generation), *dialog);
  ASSERT_TRUE(call.ep.receive_message(transport_input::StreamClosed{2}, at_ms(30)));
  EXPECT_EQ(*inside(call.ep).dialogs().entry(*dialog)->next_hop, (Hop{sa("192.0.2.30:5060"), std::nullopt, 3, Transport::Tcp}));
}

TEST(NextHop, RecheckOnlyWhenTheTargetChanged) {
  Call call;
  auto dialog = dialog_of(call.in(hop_response(180, "<sip:bob@bob.example>")));
  ASSERT_TRUE(dialog);
  inside(call.ep).recheck_next_hop(*dialog, std::string_view("sip:bob@bob.example"));
  EXPECT_TRUE(drain_events(call.ep).empty());
  inside(call.ep).recheck_next_hop(*dialog, std::string_view("sip:bob@old.example"));
  auto ev = drain_events(call.ep);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].get<endpoint_event::ResolveNeeded>(), nullptr);
}

}  // namespace
}  // namespace tovrek::core
