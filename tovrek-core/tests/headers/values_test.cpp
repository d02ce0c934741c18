#include <gtest/gtest.h>

#include "message_fixture.hpp"

namespace tovrek::core {
namespace {

HeaderError values_malformed(std::string_view r) { return HeaderError::malformed(r); }

TEST(Via, ReadsItsParts) {
  auto v = Via::parse("SIP / 2.0 / UDP  [2001:db8::9]:5062 ;branch=z9hG4bK776;received=192.0.2.1").value();
  EXPECT_EQ(v.protocol, "SIP");
  EXPECT_EQ(v.version, "2.0");
  EXPECT_EQ(v.transport, "UDP");
  EXPECT_EQ(v.sent_by.port, 5062);
  EXPECT_EQ(v.branch()->view(), "z9hG4bK776");
  EXPECT_EQ(v.received()->view(), "192.0.2.1");
  EXPECT_FALSE(v.maddr().has_value());
}

TEST(Via, Refusals) {
  struct Case {
    std::string_view value, reason;
  } cases[] = {
      {"SIP", "Via has no sent-protocol"},
      {"", "Via has no sent-protocol"},
      {"SIP/", "Via has no transport"},
      {"SIP/2.0", "Via has no transport"},
      {"SIP/2.0/   ", "Via has no transport"},
      {"SIP/2.0/UDP", "Via has no sent-by"},
      {"SIP/2.0/UDP ;branch=z9hG4bK1", "Via has no sent-by"},
      {"SIP//UDP host", "Via sent-protocol is incomplete"},
      {"/2.0/UDP", "Via sent-protocol is incomplete"},
      {"SIP/2.0/UDP host:port", "Via sent-by"},
      {"SIP/2.0/UDP [::1", "Via sent-by"},
  };
  for (auto c : cases) EXPECT_EQ(Via::parse(c.value).error(), values_malformed(c.reason)) << c.value;
  EXPECT_EQ(Via::parse("SIP/2.0/U\xff host").error(), HeaderError::not_utf8());
}

TEST(Via, Rport) {
  auto rport = [](std::string_view v) { return Via::parse(v).value().rport(); };
  EXPECT_EQ(rport("SIP/2.0/UDP h").value(), Rport{});
  EXPECT_EQ(rport("SIP/2.0/UDP h;rport").value(), (Rport{Rport::Kind::Requested, 0}));
  EXPECT_EQ(rport("SIP/2.0/UDP h;rport;rport=5062").value(), (Rport{Rport::Kind::Port, 5062}));
  EXPECT_EQ(rport("SIP/2.0/UDP h;rport=0").value(), (Rport{Rport::Kind::Port, 0}));
  EXPECT_EQ(rport("SIP/2.0/UDP h;rport=70000").error(), values_malformed("rport does not fit"));
  EXPECT_EQ(rport("SIP/2.0/UDP h;rport=65535").value().port, 65535);
  EXPECT_EQ(rport("SIP/2.0/UDP h;rport=65536").error(), values_malformed("rport does not fit"));
  EXPECT_EQ(rport("SIP/2.0/UDP h;rport=x").error(), values_malformed("rport is not a port"));
  EXPECT_EQ(rport("SIP/2.0/UDP h;rport=").error(), values_malformed("rport is not a port"));
}

TEST(Via, ParseTopRoutesTheReply) {
  SocketAddress source(*IpAddress::parse("198.51.100.7"), 40000);
  auto top = [&](std::string_view via, bool stream = false) {
    std::string field = "Via: " + std::string(via);
    auto m = testing::request({field, "Via: SIP/2.0/UDP other:1"});
    return Via::parse_top(m, source, stream ? Transport::Tcp : Transport::Udp, stream).address;
  };
  EXPECT_EQ(top("SIP/2.0/UDP pc.example:5070;rport"), source);
  EXPECT_EQ(top("SIP/2.0/UDP pc.example:5070"), SocketAddress(source.ip(), 5070));
  EXPECT_EQ(top("SIP/2.0/UDP pc.example"), SocketAddress(source.ip(), 5060));
  EXPECT_EQ(top("SIP/2.0/UDP pc.example:5070;rport=x"), SocketAddress(source.ip(), 5070));
  EXPECT_EQ(top("SIP/2.0/UDP pc.example:5070;maddr=[2001:db8::1]"),
            SocketAddress(*IpAddress::parse("2001:db8::1"), 5070));
  EXPECT_EQ(top("SIP/2.0/UDP pc.example;maddr=proxy.example"), source);
  EXPECT_EQ(top("SIP/2.0/TCP pc.example:5070", true), source);
  EXPECT_EQ(top("garbage"), source);
  auto none = testing::request({});
  EXPECT_EQ(Via::parse_top(none, source, Transport::Udp, false).address, source);
}

TEST(NameAddr, QuotedDisplayName) {
  auto n = NameAddr::parse("\"Bob, \\\"the\\\"; B\" <sip:bob@b.example;transport=tcp>;tag=1").value();
  EXPECT_EQ(n.display_name().value(), "Bob, \"the\"; B");
  EXPECT_EQ(n.addr_spec(), "sip:bob@b.example;transport=tcp");
  EXPECT_TRUE(n.bracketed());
  EXPECT_EQ(n.params_text(), "tag=1");
  EXPECT_EQ(n.uri().parts()->host.name, "b.example");
}

TEST(NameAddr, TokenDisplayNameAndBareSpec) {
  auto n = NameAddr::parse("Bob  Smith <sip:bob@b>").value();
  EXPECT_EQ(n.display_name().value(), "Bob  Smith");
  auto bare = NameAddr::parse("sip:bob@b;tag=7").value();
  EXPECT_FALSE(bare.bracketed());
  EXPECT_EQ(bare.addr_spec(), "sip:bob@b");
  EXPECT_EQ(bare.tag()->view(), "7");
  EXPECT_TRUE(NameAddr::parse("<sip:bob@b?subject=x>").has_value());
}

TEST(NameAddr, Refusals) {
  struct Case {
    std::string_view value, reason;
  } cases[] = {
      {"", "empty address"},
      {" ;tag=1", "empty address"},
      {"\"a\rb\" <sip:a@b>", "bare CR or LF in a quoted string"},
      {"\"a\r\nb\" <sip:a@b>", "bare CR or LF in a quoted string"},
      {"\"a\x01\" <sip:a@b>", "control byte in a quoted string"},
      {"\"a\\", "quoted string ends in a backslash"},
      {"\"a\\\n\" <sip:a@b>", "CR and LF cannot be escaped"},
      {"\"abc <sip:a@b>", "unterminated quoted string"},
      {"\"abc\" sip:a@b", "a display name needs angle brackets"},
      {"B@b <sip:a@b>", "display name is neither a token run nor a quoted string"},
      {"sip:a@b?x=y", "an addr-spec with a comma or a question mark needs angle brackets"},
      {"sip:a@b,c", "an addr-spec with a comma or a question mark needs angle brackets"},
      {"<sip:a@b", "name-addr has no closing >"},
      {"<", "name-addr has no closing >"},
      {"<sip:a@b> x", "trailing bytes after the addr-spec"},
      {"<>", "no addr-spec"},
      {"<sip:a @b>", "whitespace inside the addr-spec"},
      {"<sip:\xff@b>", "addr-spec"},
      {"<nocolon>", "addr-spec"},
  };
  for (auto c : cases) EXPECT_EQ(NameAddr::parse(c.value).error(), values_malformed(c.reason)) << c.value;
  EXPECT_TRUE(NameAddr::parse("\"a\r\n b\" <sip:a@b>").has_value());
}

TEST(NameAddr, Qvalue) {
  auto q = [](std::string_view params) {
    return NameAddr::parse(std::string("<sip:a@b>;") + std::string(params)).value().qvalue();
  };
  for (auto [v, want] : {std::pair<std::string_view, int>{"q=1", 1000}, {"q=1.0", 1000}, {"q=1.000", 1000},
                         {"q=0.5", 500}, {"Q=0.001", 1}, {"q=0", 0}, {"q=\"0.25\"", 250}})
    EXPECT_EQ(q(v)->value(), want) << v;
  EXPECT_EQ(q("q=1.001")->error(), values_malformed("qvalue is at most 1.000"));
  EXPECT_EQ(q("q=0.1234")->error(), values_malformed("qvalue takes at most three decimals"));
  EXPECT_EQ(q("q=0.1a")->error(), values_malformed("qvalue takes at most three decimals"));
  EXPECT_EQ(q("q=2")->error(), values_malformed("qvalue is 0 or 1"));
  EXPECT_EQ(q("q=00.5")->error(), values_malformed("qvalue is 0 or 1"));
  EXPECT_EQ(q("q")->error(), values_malformed("qvalue is 0 or 1"));
  EXPECT_FALSE(q("tag=1").has_value());
}

TEST(NameAddr, Expires) {
  auto e = [](std::string_view params) {
    return NameAddr::parse(std::string("<sip:a@b>;") + std::string(params)).value().expires();
  };
  EXPECT_EQ(e("expires=3600")->value().value, 3600u);
  EXPECT_FALSE(e("expires=4294967296")->value().fits);
  EXPECT_EQ(e("expires")->error(), values_malformed("expected digits"));
  EXPECT_EQ(e("expires=\"\"")->error(), values_malformed("expected digits"));
  EXPECT_FALSE(e("q=1").has_value());
}

TEST(Route, EntriesNeedBrackets) {
  EXPECT_EQ(parse_route_entry("sip:p.example;lr").error(), values_malformed("a route entry has to be in angle brackets"));
  RouteUris uris("<sip:p1.example;lr>, <sip:p2.example;lr>,sip:p3");
  EXPECT_EQ(uris.next()->value().text(), "sip:p1.example;lr");
  EXPECT_EQ(uris.next()->value().text(), "sip:p2.example;lr");
  EXPECT_EQ(uris.next()->error(), values_malformed("a route entry has to be in angle brackets"));
  EXPECT_FALSE(uris.next().has_value());
}

TEST(Event, PackageIdAndMatching) {
  auto ev = [](std::string_view v) { return parse_event(v).value(); };
  EXPECT_TRUE(ev("dialog").matches(ev("dialog")));
  EXPECT_TRUE(ev("dialog;id=1").matches(ev("dialog ; id=\"1\"")));
  EXPECT_FALSE(ev("dialog;id=1").matches(ev("dialog")));
  EXPECT_FALSE(ev("Dialog").matches(ev("dialog")));
  EXPECT_EQ(ev("presence;id").id()->view(), "");
  EXPECT_EQ(parse_event(" ;id=1").error(), values_malformed("Event names no package"));
  EXPECT_EQ(parse_event("a/b").error(), values_malformed("Event is not an event-type"));
}

TEST(CSeqAndRAck, Grammar) {
  auto c = CSeq::parse(" 4711   INVITE ").value();
  EXPECT_EQ(c.number, 4711u);
  EXPECT_EQ(c.method, Method(Method::Tag::Invite));
  EXPECT_EQ(CSeq::parse("1 INVITE x").error(), values_malformed("CSeq is a number and a method"));
  EXPECT_EQ(CSeq::parse("1").error(), values_malformed("CSeq is a number and a method"));
  EXPECT_EQ(CSeq::parse("x INVITE").error(), values_malformed("expected digits"));
  EXPECT_EQ(CSeq::parse("4294967295 BYE").value().number, 4294967295u);
  EXPECT_EQ(CSeq::parse("4294967296 BYE").error(), HeaderError::out_of_range());
  EXPECT_EQ(CSeq::parse("1 IN/VITE").error(), values_malformed("CSeq method is not a token"));
  auto r = RAck::parse("776656 1 INVITE").value();
  EXPECT_EQ(r.rseq, 776656u);
  EXPECT_EQ(r.cseq, 1u);
  EXPECT_EQ(RAck::parse("1 INVITE").error(), values_malformed("RAck is two numbers and a method"));
  EXPECT_EQ(RAck::parse("1 99999999999 INVITE").error(), HeaderError::out_of_range());
  EXPECT_EQ(RAck::parse("1 2 <INVITE>").error(), values_malformed("RAck method is not a token"));
}

TEST(MediaType, Grammar) {
  auto m = MediaType::parse("application /sdp ; charset=utf-8").value();
  EXPECT_EQ(m.type, "application");
  EXPECT_EQ(m.subtype, "sdp");
  EXPECT_TRUE(m.is("Application", "SDP"));
  EXPECT_EQ(m.params_text, " charset=utf-8");
  EXPECT_EQ(MediaType::parse("text/pl ain").error(), values_malformed("whitespace inside a media type"));
  EXPECT_EQ(MediaType::parse("text/").error(), values_malformed("media type is type/subtype"));
  EXPECT_EQ(MediaType::parse("").error(), values_malformed("media type has no subtype"));
  EXPECT_EQ(MediaType::parse("text").error(), values_malformed("media type has no subtype"));
}

TEST(SubscriptionState, StatesAndParameters) {
  auto s = SubscriptionStateHeader::parse("TERMINATED;reason=\"timeout\";retry-after=30;expires=x").value();
  EXPECT_EQ(s.state, SubscriptionStateHeader::State::Terminated);
  EXPECT_EQ(s.reason()->view(), "timeout");
  EXPECT_EQ(s.retry_after()->value, 30u);
  EXPECT_FALSE(s.expires().has_value());
  auto o = SubscriptionStateHeader::parse("waiting").value();
  EXPECT_EQ(o.state, SubscriptionStateHeader::State::Other);
  EXPECT_EQ(o.state_text, "waiting");
  EXPECT_EQ(SubscriptionStateHeader::parse(" ").error(), values_malformed("Subscription-State names no state"));
}

}  // namespace
}  // namespace tovrek::core
