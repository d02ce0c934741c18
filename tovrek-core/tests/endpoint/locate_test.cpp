// Server location with the host's answers given as tables: which questions
// are asked in which order, and the addresses (or failure) that result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovrek-core/endpoint/locate/locator.hpp"
#include "tovrek-core/endpoint/locate/transport_param.hpp"

namespace tovrek::core {
namespace {

SocketAddress sa(std::string_view text) { return *SocketAddress::parse(text); }
IpAddress ip(std::string_view text) { return sa(std::string(text) + ":1").ip(); }
IpAddress ip6(std::string_view text) { return sa("[" + std::string(text) + "]:1").ip(); }
Duration secs(uint64_t s) { return Duration::from_secs(s); }

DnsRecord naptr(uint16_t order, uint16_t pref, std::string flags, std::string services, std::string replacement,
                uint64_t ttl = 300) {
  return NaptrRecord{secs(ttl), order, pref, std::move(flags), std::move(services), std::move(replacement)};
}
DnsRecord srv(uint16_t priority, uint16_t weight, uint16_t port, std::string target, uint64_t ttl = 300) {
  return SrvRecord{secs(ttl), priority, weight, port, std::move(target)};
}
DnsRecord a(std::string_view addr, uint64_t ttl = 300) { return AddressRecord{secs(ttl), ip(addr)}; }
DnsRecord aaaa(std::string_view addr, uint64_t ttl = 300) { return AddressRecord{secs(ttl), ip6(addr)}; }

Query q(std::string name, RecordType type) { return {std::move(name), type}; }

// A host whose resolver answers from a table; a question not in it has no
// records.
struct TableHost {
  TableHost() = default;
  explicit TableHost(std::vector<std::pair<Query, DnsAnswer>> answers) : table(std::move(answers)) {}

  std::vector<std::pair<Query, DnsAnswer>> table;
  std::vector<std::string> asked;

  void run(Locator& l) {
    while (auto query = l.next_query()) {
      asked.push_back(to_string(*query));
      DnsAnswer answer = DnsAnswer::nothing();
      for (const auto& [k, v] : table)
        if (k == *query) answer = v;
      EXPECT_TRUE(locate_server(l, *query, answer)) << to_string(*query);
    }
  }
};

std::vector<SocketAddress> addrs(std::initializer_list<std::string_view> list) {
  std::vector<SocketAddress> out;
  for (auto s : list) out.push_back(sa(s));
  return out;
}

TEST(Locator, NumericHostsAskNothing) {
  struct Case {
    std::string uri;
    Transport transport;
    bool ipv6;
    std::optional<std::string> address;
    std::optional<LocateFailure> failure;
  };
  const Case cases[] = {
      {"sip:192.0.2.5", Transport::Udp, false, "192.0.2.5:5060", {}},
      {"sip:192.0.2.5", Transport::Tcp, false, "192.0.2.5:5060", {}},
      {"sips:192.0.2.5", Transport::Tls, false, "192.0.2.5:5061", {}},
      {"sip:192.0.2.5:5080", Transport::Tls, false, "192.0.2.5:5080", {}},
      {"sip:192.0.2.5", Transport::Ws, false, {}, LocateFailure::Unsupported},
      {"sip:192.0.2.5:8443;transport=wss", Transport::Wss, false, "192.0.2.5:8443", {}},
      {"sip:[2001:db8::1]", Transport::Udp, false, {}, LocateFailure::NotFound},
      {"sip:[2001:db8::1]", Transport::Udp, true, "[2001:db8::1]:5060", {}},
      {"sip:192.0.2.5", Transport::Udp, true, {}, LocateFailure::NotFound},
      {"tel:+15551234", Transport::Udp, false, {}, LocateFailure::NotFound},
      {"not a uri", Transport::Udp, false, {}, LocateFailure::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    Locator l = Locator::create(c.uri, c.transport, c.ipv6, true, 7);
    EXPECT_FALSE(l.next_query());
    ASSERT_TRUE(l.done());
    if (c.address) {
      ASSERT_NE(l.targets(), nullptr);
      EXPECT_EQ(*l.targets(), (LocatedTargets{{sa(*c.address)}, std::nullopt}));
    } else {
      EXPECT_EQ(l.failure(), c.failure);
    }
  }
}

TEST(Locator, NameWithPortAsksOnlyForAddresses) {
  TableHost host{{{q("pbx.example", RecordType::A), DnsAnswer::of({a("192.0.2.7", 60), a("192.0.2.8", 30)})},
                  {q("pbx.example", RecordType::Aaaa), DnsAnswer::of({aaaa("2001:db8::7", 90)})}}};
  Locator v4 = Locator::create("sip:pbx.example:5070", Transport::Udp, false, true, 7);
  host.run(v4);
  EXPECT_EQ(host.asked, std::vector<std::string>{"A pbx.example"});
  ASSERT_NE(v4.targets(), nullptr);
  EXPECT_EQ(*v4.targets(), (LocatedTargets{addrs({"192.0.2.7:5070", "192.0.2.8:5070"}), secs(30)}));

  host.asked.clear();
  Locator v6 = Locator::create("sip:pbx.example:5070", Transport::Tcp, true, true, 7);
  host.run(v6);
  EXPECT_EQ(host.asked, std::vector<std::string>{"AAAA pbx.example"});
  ASSERT_NE(v6.targets(), nullptr);
  EXPECT_EQ(*v6.targets(), (LocatedTargets{addrs({"[2001:db8::7]:5070"}), secs(90)}));
}

TEST(Locator, NaptrForAnotherTransportFallsBackToTheDefaultSrvName) {
  TableHost host{{{q("example.com", RecordType::Naptr),
                   DnsAnswer::of({naptr(10, 10, "s", "SIP+D2T", "_sip._tcp.example.com")})},
                  {q("_sip._udp.example.com", RecordType::Srv), DnsAnswer::of({srv(0, 0, 5060, "sip1.example.com.")})},
                  {q("sip1.example.com.", RecordType::A), DnsAnswer::of({a("192.0.2.11")})}}};
  Locator l = Locator::create("sip:example.com", Transport::Udp, false, true, 7);
  host.run(l);
  EXPECT_EQ(host.asked, (std::vector<std::string>{"NAPTR example.com", "SRV _sip._udp.example.com",
                                                  "A sip1.example.com."}));
  ASSERT_NE(l.targets(), nullptr);
  EXPECT_EQ(l.targets()->addresses, addrs({"192.0.2.11:5060"}));
}

TEST(Locator, NaptrKeepsSFlagsAndTheServiceInOrderThenPreference) {
  // Order 10 before 20, then preference; "S" and "s" both count; "SS", "a"
  // and another service do not. Each SRV name without records leads to the
  // next.
  TableHost host{{{q("example.com", RecordType::Naptr),
                   DnsAnswer::of({naptr(20, 10, "s", "SIP+D2U", "_sip._udp.third.example"),
                                  naptr(10, 20, "S", "sip+d2u", "_sip._udp.second.example"),
                                  naptr(10, 10, "s", "SIP+D2U", "_sip._udp.first.example", 50),
                                  naptr(1, 1, "SS", "SIP+D2U", "_sip._udp.twoflags.example"),
                                  naptr(1, 1, "a", "SIP+D2U", "_sip._udp.aflag.example"),
                                  naptr(1, 1, "s", "SIP+D2UX", "_sip._udp.longer.example", 1),
                                  naptr(1, 1, "s", "SIPS+D2T", "_sips._tcp.example.com", 1)})},
                  {q("_sip._udp.third.example", RecordType::Srv), DnsAnswer::of({srv(0, 0, 5062, "host.third.")})},
                  {q("host.third.", RecordType::A), DnsAnswer::of({a("192.0.2.30")})}}};
  Locator l = Locator::create("sip:example.com", Transport::Udp, false, true, 7);
  host.run(l);
  EXPECT_EQ(host.asked, (std::vector<std::string>{"NAPTR example.com", "SRV _sip._udp.first.example",
                                                  "SRV _sip._udp.second.example", "SRV _sip._udp.third.example",
                                                  "A host.third."}));
  ASSERT_NE(l.targets(), nullptr);
  EXPECT_EQ(*l.targets(), (LocatedTargets{addrs({"192.0.2.30:5062"}), secs(50)}));
}

TEST(Locator, NaptrIsSkippedUnlessWanted) {
  TableHost host;
  Locator l = Locator::create("sip:example.com", Transport::Tcp, false, false, 7);
  host.run(l);
  // No SRV record: the host itself on the default port, which has no address.
  EXPECT_EQ(host.asked, (std::vector<std::string>{"SRV _sip._tcp.example.com", "A example.com"}));
  EXPECT_EQ(l.failure(), LocateFailure::NotFound);
}

TEST(Locator, SipsOverTlsUsesItsServiceNamesAndPort) {
  TableHost host{{{q("example.com", RecordType::Naptr),
                   DnsAnswer::of({naptr(10, 10, "s", "SIP+D2U", "_sip._udp.example.com"),
                                  naptr(20, 10, "s", "SIPS+D2T", "_sips._tcp.example.com")})},
                  {q("example.com", RecordType::A), DnsAnswer::of({a("192.0.2.40")})}}};
  Locator l = Locator::create("sips:example.com", Transport::Tls, false, true, 7);
  host.run(l);
  EXPECT_EQ(host.asked,
            (std::vector<std::string>{"NAPTR example.com", "SRV _sips._tcp.example.com", "A example.com"}));
  ASSERT_NE(l.targets(), nullptr);
  EXPECT_EQ(l.targets()->addresses, addrs({"192.0.2.40:5061"}));

  Locator without = Locator::create("sips:example.com", Transport::Tls, false, false, 7);
  EXPECT_EQ(without.next_query(), q("_sips._tcp.example.com", RecordType::Srv));
}

TEST(Locator, WebSocketsNeedAnExplicitPort) {
  for (Transport t : {Transport::Ws, Transport::Wss}) {
    Locator l = Locator::create("sip:example.com", t, false, true, 7);
    EXPECT_FALSE(l.next_query());
    EXPECT_EQ(l.failure(), LocateFailure::Unsupported);
  }
  Locator with_port = Locator::create("sip:example.com:443", Transport::Wss, false, true, 7);
  EXPECT_EQ(with_port.next_query(), q("example.com", RecordType::A));
}

TEST(Locator, RootSrvTargetMeansNoServiceAndAsksNoAddress) {
  TableHost host{{{q("_sip._udp.example.com", RecordType::Srv), DnsAnswer::of({srv(0, 0, 0, ".", 20)})}}};
  Locator l = Locator::create("sip:example.com", Transport::Udp, false, false, 7);
  host.run(l);
  EXPECT_EQ(host.asked, std::vector<std::string>{"SRV _sip._udp.example.com"});
  EXPECT_EQ(l.failure(), LocateFailure::NotFound);
}

TEST(Locator, SrvPriorityBeforeWeightAndWeightsFromTheSeed) {
  // Within priority 10 the weight-0 record goes in first and each place is
  // drawn from the generator; priority 20 always comes after.
  TableHost host{{{q("_sip._udp.example.com", RecordType::Srv),
                   DnsAnswer::of({srv(20, 50, 5060, "d."), srv(10, 10, 5060, "a."), srv(10, 20, 5060, "b."),
                                  srv(10, 70, 5060, "c."), srv(10, 0, 5060, "z."), srv(20, 50, 5060, "e.")})},
                  {q("a.", RecordType::A), DnsAnswer::of({a("192.0.2.1")})},
                  {q("b.", RecordType::A), DnsAnswer::of({a("192.0.2.2")})},
                  {q("c.", RecordType::A), DnsAnswer::of({a("192.0.2.3")})},
                  {q("d.", RecordType::A), DnsAnswer::of({a("192.0.2.4")})},
                  {q("e.", RecordType::A), DnsAnswer::of({a("192.0.2.5")})},
                  {q("z.", RecordType::A), DnsAnswer::of({a("192.0.2.26")})}}};
  struct Case {
    uint64_t seed;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {1, {"b.", "c.", "a.", "z.", "d.", "e."}},
      {2, {"c.", "b.", "a.", "z.", "d.", "e."}},  // the seed's lowest bit is set anyway: as 3
      {3, {"c.", "b.", "a.", "z.", "d.", "e."}},
      {0x1234567890abcdef, {"c.", "a.", "b.", "z.", "e.", "d."}},
      {42, {"b.", "a.", "c.", "z.", "e.", "d."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    host.asked.clear();
    Locator l = Locator::create("sip:example.com", Transport::Udp, false, false, c.seed);
    host.run(l);
    std::vector<std::string> expected = {"SRV _sip._udp.example.com"};
    for (const auto& name : c.order) expected.push_back("A " + name);
    EXPECT_EQ(host.asked, expected);
    ASSERT_NE(l.targets(), nullptr);
    EXPECT_EQ(l.targets()->addresses.size(), 6u);
  }
}

TEST(Locator, OneAddressQuestionPerTargetName) {
  // Same target and port: one question, each address once. Same target on
  // two ports: one question, each address once per port.
  TableHost host{{{q("_sip._udp.example.com", RecordType::Srv),
                   DnsAnswer::of({srv(10, 0, 5060, "sip.example.com"), srv(10, 0, 5060, "SIP.example.com"),
                                  srv(20, 0, 5070, "sip.example.com")})},
                  {q("sip.example.com", RecordType::A), DnsAnswer::of({a("192.0.2.1"), a("192.0.2.2")})}}};
  Locator l = Locator::create("sip:example.com", Transport::Udp, false, false, 7);
  host.run(l);
  EXPECT_EQ(host.asked, (std::vector<std::string>{"SRV _sip._udp.example.com", "A sip.example.com"}));
  ASSERT_NE(l.targets(), nullptr);
  EXPECT_EQ(l.targets()->addresses,
            addrs({"192.0.2.1:5060", "192.0.2.2:5060", "192.0.2.1:5070", "192.0.2.2:5070"}));
}

TEST(Locator, AddressesOfTheOtherFamilyCountForNothing) {
  TableHost host{{{q("pbx.example", RecordType::A), DnsAnswer::of({aaaa("2001:db8::1", 5), a("192.0.2.9", 80)})}}};
  Locator l = Locator::create("sip:pbx.example:5060", Transport::Udp, false, false, 7);
  host.run(l);
  ASSERT_NE(l.targets(), nullptr);
  EXPECT_EQ(*l.targets(), (LocatedTargets{addrs({"192.0.2.9:5060"}), secs(80)}));

  TableHost only_v6{{{q("pbx.example", RecordType::A), DnsAnswer::of({aaaa("2001:db8::1")})}}};
  Locator none = Locator::create("sip:pbx.example:5060", Transport::Udp, false, false, 7);
  only_v6.run(none);
  EXPECT_EQ(none.failure(), LocateFailure::NotFound);
}

TEST(Locator, ResolverFailuresMakeAnEmptyResultUnanswered) {
  // SRV fails in the resolver; the host's own A record still locates it.
  TableHost found{{{q("_sip._udp.example.com", RecordType::Srv), DnsAnswer::resolver_failed()},
                   {q("example.com", RecordType::A), DnsAnswer::of({a("192.0.2.50", 10)})}}};
  Locator l = Locator::create("sip:example.com", Transport::Udp, false, false, 7);
  found.run(l);
  EXPECT_EQ(found.asked, (std::vector<std::string>{"SRV _sip._udp.example.com", "A example.com"}));
  ASSERT_NE(l.targets(), nullptr);
  EXPECT_EQ(*l.targets(), (LocatedTargets{addrs({"192.0.2.50:5060"}), secs(10)}));

  TableHost empty{{{q("_sip._udp.example.com", RecordType::Srv), DnsAnswer::resolver_failed()}}};
  Locator u = Locator::create("sip:example.com", Transport::Udp, false, false, 7);
  empty.run(u);
  EXPECT_EQ(u.failure(), LocateFailure::Unanswered);

  TableHost a_failed{{{q("pbx.example", RecordType::A), DnsAnswer::resolver_failed()}}};
  Locator v = Locator::create("sip:pbx.example:5060", Transport::Udp, false, false, 7);
  a_failed.run(v);
  EXPECT_EQ(v.failure(), LocateFailure::Unanswered);

  // A resolver failure on the NAPTR question alone does not count.
  TableHost naptr_failed{{{q("example.com", RecordType::Naptr), DnsAnswer::resolver_failed()}}};
  Locator w = Locator::create("sip:example.com", Transport::Udp, false, true, 7);
  naptr_failed.run(w);
  EXPECT_EQ(naptr_failed.asked,
            (std::vector<std::string>{"NAPTR example.com", "SRV _sip._udp.example.com", "A example.com"}));
  EXPECT_EQ(w.failure(), LocateFailure::NotFound);
}

TEST(Locator, AnswersToQuestionsNotWaitingAreDropped) {
  Locator l = Locator::create("sip:example.com", Transport::Udp, false, true, 7);
  ASSERT_EQ(l.next_query(), q("example.com", RecordType::Naptr));
  const DnsAnswer some = DnsAnswer::of({a("192.0.2.1")});
  EXPECT_FALSE(locate_server(l, q("example.com", RecordType::A), some));
  EXPECT_FALSE(locate_server(l, q("Example.com", RecordType::Naptr), some));  // other bytes
  EXPECT_FALSE(locate_server(l, q("_sip._udp.example.com", RecordType::Srv), some));
  EXPECT_FALSE(l.done());
  EXPECT_FALSE(l.next_query());
  EXPECT_TRUE(locate_server(l, q("example.com", RecordType::Naptr), DnsAnswer::nothing()));
  EXPECT_EQ(l.next_query(), q("_sip._udp.example.com", RecordType::Srv));
  EXPECT_TRUE(locate_server(l, q("_sip._udp.example.com", RecordType::Srv),
                            DnsAnswer::of({srv(0, 0, 5060, "x.example")})));
  EXPECT_FALSE(locate_server(l, q("x.example", RecordType::Aaaa), some));  // the other family's question
  EXPECT_FALSE(locate_server(l, q("y.example", RecordType::A), some));
  EXPECT_TRUE(locate_server(l, q("X.EXAMPLE", RecordType::A), some));  // names compare in any case
  ASSERT_NE(l.targets(), nullptr);
  EXPECT_FALSE(locate_server(l, q("x.example", RecordType::A), some));  // after the result
}

TEST(Locator, WaitsForEveryAddressQuestion) {
  Locator l = Locator::create("sip:example.com", Transport::Udp, false, false, 7);
  ASSERT_TRUE(l.next_query());
  ASSERT_TRUE(locate_server(l, q("_sip._udp.example.com", RecordType::Srv),
                            DnsAnswer::of({srv(1, 0, 5060, "one.example", 200), srv(2, 0, 5060, "two.example", 100)})));
  EXPECT_EQ(l.next_query(), q("one.example", RecordType::A));
  EXPECT_EQ(l.next_query(), q("two.example", RecordType::A));
  // The second is answered first; the order of the result stays the SRV order.
  ASSERT_TRUE(locate_server(l, q("two.example", RecordType::A), DnsAnswer::of({a("192.0.2.2", 400)})));
  EXPECT_FALSE(l.done());
  ASSERT_TRUE(locate_server(l, q("one.example", RecordType::A), DnsAnswer::nothing()));
  ASSERT_NE(l.targets(), nullptr);
  EXPECT_EQ(*l.targets(), (LocatedTargets{addrs({"192.0.2.2:5060"}), secs(100)}));
}

TEST(Locator, Texts) {
  EXPECT_EQ(to_string(LocateFailure::NotFound), "not found");
  EXPECT_EQ(to_string(LocateFailure::Unanswered), "unanswered");
  EXPECT_EQ(to_string(LocateFailure::Unsupported), "unsupported");
  EXPECT_EQ(to_string(q("_sip._udp.example.com", RecordType::Srv)), "SRV _sip._udp.example.com");
}

TEST(TransportParam, KnownNamesInAnyCase) {
  EXPECT_EQ(transport_from_param("udp"), Transport::Udp);
  EXPECT_EQ(transport_from_param("TCP"), Transport::Tcp);
  EXPECT_EQ(transport_from_param("Tls"), Transport::Tls);
  EXPECT_EQ(transport_from_param("ws"), Transport::Ws);
  EXPECT_EQ(transport_from_param("WSS"), Transport::Wss);
  EXPECT_EQ(transport_from_param("sctp"), std::nullopt);
  EXPECT_EQ(transport_from_param(""), std::nullopt);
}

}  // namespace
}  // namespace tovrek::core
