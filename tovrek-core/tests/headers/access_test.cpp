#include <gtest/gtest.h>

#include "message_fixture.hpp"
#include "tovrek-core/header/text.hpp"

namespace tovrek::core {
namespace {

using testing::request;

HeaderError malformed(std::string_view r) { return HeaderError::malformed(r); }

TEST(HeaderErrorText, EveryVariant) {
  EXPECT_EQ(to_string(HeaderError::missing()), "header field is absent");
  EXPECT_EQ(to_string(malformed("expected digits")), "malformed header field: expected digits");
  EXPECT_EQ(to_string(HeaderError::unexpected_repeat()), "header field appears more than once");
  EXPECT_EQ(to_string(HeaderError::out_of_range()), "numeric value out of range");
  EXPECT_EQ(to_string(HeaderError::not_utf8()), "not UTF-8");
}

TEST(CallId, MissingRepeatedAndCompact) {
  EXPECT_EQ(request({}).call_id().error(), HeaderError::missing());
  EXPECT_EQ(request({"Call-ID: a", "Call-ID: b"}).call_id().error(), HeaderError::unexpected_repeat());
  EXPECT_EQ(request({"i:  abc@host  "}).call_id().value(), "abc@host");
  EXPECT_EQ(request({"call-id: a", "I: b"}).count(KnownName::CallId), 2u);
}

TEST(Expires, DecimalFitsAndRefusals) {
  auto big = request({"Expires: 4294967296"}).expires().value();
  EXPECT_FALSE(big.fits);
  EXPECT_EQ(big.digits, 10u);
  auto max = request({"Expires: 4294967295   "}).expires().value();
  EXPECT_TRUE(max.fits);
  EXPECT_EQ(max.value, 4294967295u);
  EXPECT_EQ(request({"Expires: 36 00"}).expires().error(), malformed("expected digits"));
  EXPECT_EQ(request({"Expires:"}).expires().error(), malformed("expected digits"));
  // A long run of digits is not misread as a small number.
  auto huge = request({"Max-Forwards: 100000000000000000070"}).max_forwards().value();
  EXPECT_FALSE(huge.fits);
}

TEST(RSeq, Range) {
  EXPECT_EQ(request({"RSeq: 0"}).rseq().error(), HeaderError::out_of_range());
  EXPECT_EQ(request({"RSeq: 4294967295"}).rseq().value(), 4294967295u);
  EXPECT_EQ(request({"RSeq: 4294967296"}).rseq().error(), HeaderError::out_of_range());
  EXPECT_EQ(request({"RSeq: 1x"}).rseq().error(), malformed("expected digits"));
}

TEST(ToTag, TagMustBeAToken) {
  EXPECT_EQ(request({"To: <sip:b@x>;tag="}).to_header().error(), malformed("a tag is a token"));
  EXPECT_EQ(request({"To: <sip:b@x>;tag"}).to_header().error(), malformed("a tag is a token"));
  EXPECT_TRUE(request({"To: <sip:b@x>"}).to_header().has_value());
  EXPECT_EQ(request({"From: <sip:a@x>;tag=88sja8x"}).from_header()->tag()->view(), "88sja8x");
}

TEST(Contacts, WildcardRule) {
  auto star = request({"Contact: *"}).contacts().value();
  EXPECT_TRUE(star.wildcard);
  EXPECT_EQ(request({"Contact: *, <sip:a@b>"}).contacts().error(),
            malformed("Contact: * is the whole field or nothing"));
  EXPECT_EQ(request({"Contact: <sip:a@b>", "m: *"}).contacts().error(),
            malformed("Contact: * is the whole field or nothing"));
  auto m = request({"Contact: \"A, B\" <sip:a@b>;q=0.5, <sip:c,x@d>", "m: sip:f@g"});
  auto list = m.contacts().value();
  std::vector<std::string> specs;
  while (auto e = list.next()) specs.emplace_back(e->value().addr_spec());
  EXPECT_EQ(specs, (std::vector<std::string>{"sip:a@b", "sip:c,x@d", "sip:f@g"}));
}

TEST(ListContains, OptionTagsFoldCase) {
  auto m = request({"Supported: timer, 100REL", "k: path"});
  EXPECT_TRUE(m.list_contains(KnownName::Supported, "100rel"));
  EXPECT_TRUE(m.list_contains(KnownName::Supported, "path"));
  EXPECT_FALSE(m.list_contains(KnownName::Supported, "replaces"));
}

TEST(HeaderValues, EmptyElementsAndTrimmed) {
  auto m = request({"Allow: INVITE,, ACK ,", "Allow: BYE"});
  HeaderValues all = m.header_values(KnownName::Allow);
  std::vector<std::string> got;
  while (auto e = all.next()) got.emplace_back(*e);
  EXPECT_EQ(got, (std::vector<std::string>{"INVITE", "", "ACK", "", "BYE"}));
  HeaderValues trimmed = m.header_values(KnownName::Allow);
  got.clear();
  while (auto e = trimmed.next_trimmed()) got.emplace_back(*e);
  EXPECT_EQ(got, (std::vector<std::string>{"INVITE", "ACK", "BYE"}));
}

TEST(ValuesOf, ByText) {
  auto m = request({"X-Custom: 1", "x-custom: 2", "Subject: s"});
  EXPECT_EQ(m.values_of("X-CUSTOM"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(m.first_value_of("s").value(), "s");
  EXPECT_TRUE(m.values_of("bad name").empty());
  EXPECT_FALSE(m.first_value_of("Date").has_value());
}

TEST(Method, AckIsMatchedAsInvite) {
  auto ack = request({"CSeq: 1 ACK"}, "ACK sip:b@x SIP/2.0");
  EXPECT_EQ(ack.method().value(), Method(Method::Tag::Invite));
  EXPECT_EQ(ack.request_method().value(), Method(Method::Tag::Ack));
  auto resp = testing::message("SIP/2.0 200 OK", {"CSeq: 4 BYE"});
  EXPECT_EQ(resp.method().value(), Method(Method::Tag::Bye));
  EXPECT_FALSE(resp.request_method().has_value());
  EXPECT_EQ(std::get<StatusCode>(resp.kind_of()), StatusCode(200));
  EXPECT_FALSE(resp.request_uri().value().has_value());
  EXPECT_EQ(testing::message("SIP/2.0 200 OK", {}).method().error(), HeaderError::missing());
}

TEST(TextFunctions, SplitParamsAndParams) {
  auto s = split_params(" <sip:a;lr>;tag=\"x;y\" ; q=1 ");
  EXPECT_EQ(s.main, "<sip:a;lr>");
  Params p(s.params);
  auto a = p.next().value();
  EXPECT_EQ(a.name, "tag");
  EXPECT_EQ(*a.value, "\"x;y\"");
  auto b = p.next().value();
  EXPECT_EQ(b.name, "q");
  EXPECT_FALSE(p.next().has_value());
  EXPECT_EQ(Params::find(";lr;Maddr=10.0.0.1", "maddr")->view(), "10.0.0.1");
  EXPECT_EQ(Params::find("lr", "LR")->view(), "");
  EXPECT_FALSE(Params::find("lr", "tag").has_value());
}

TEST(TextFunctions, UnquoteUnfoldPercent) {
  EXPECT_EQ(unquote(" \"a \\\"b\\\" c\" ").view(), "a \"b\" c");
  EXPECT_EQ(unquote("token").view(), "token");
  EXPECT_FALSE(unquote("\"plain\"").is_owned());
  EXPECT_EQ(unquote("\"ends\\\"").view(), "ends\\");
  EXPECT_EQ(unfold("a\r\n \t b").view(), "a b");
  EXPECT_EQ(unfold("a \r\n\tb").view(), "a  b");
  EXPECT_FALSE(unfold("no fold").is_owned());
  EXPECT_EQ(percent_decode("a%20b%zz%4").view(), "a b%zz%4");
  EXPECT_EQ(strip_brackets("[[::1]]"), "::1");
}

TEST(TextFunctions, SplitListQuotesAndBrackets) {
  ListSplitter l("\"a,b\" <sip:x,y>, c ,");
  EXPECT_EQ(l.next().value(), "\"a,b\" <sip:x,y>");
  EXPECT_EQ(l.next().value(), "c");
  EXPECT_EQ(l.next().value(), "");
  EXPECT_FALSE(l.next().has_value());
  ListSplitter empty("");
  EXPECT_EQ(empty.next().value(), "");
  EXPECT_FALSE(empty.next().has_value());
}

TEST(Date, ReadsAndNamesItsError) {
  EXPECT_EQ(request({"Date: Sat, 13 Nov 2010 23:29:00 GMT"}).date()->year, 2010);
  EXPECT_EQ(request({"Date: Sat, 13 Nov 2010 23:29:00 PST"}).date().error(), malformed("Date is GMT or nothing"));
}

}  // namespace
}  // namespace tovrek::core

namespace tovrek::core {
namespace {

TEST(UriInPlace, BorrowsTheText) {
  std::string text = "sip:alice@atlanta.example;transport=tcp";
  auto u = Uri::read_in_place(text).value();
  EXPECT_EQ(u.text().data(), text.data());
  EXPECT_EQ(u.parts()->host.name, "atlanta.example");
  EXPECT_EQ(Uri::read_in_place("sip:a b").error(), UriError::IllegalByte);
  std::string bad = "sip:\xff@x";
  EXPECT_EQ(Uri::read_in_place_bytes(as_bytes(bad)).error(), UriError::NotUtf8);
  EXPECT_EQ(Uri::read_in_place_bytes(as_bytes(text)).value().text(), text);
}

}  // namespace
}  // namespace tovrek::core
