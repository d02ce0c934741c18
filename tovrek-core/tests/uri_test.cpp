#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "printers.hpp"
#include "tovrek-core/message/quoted_string.hpp"
#include "tovrek-core/uri.hpp"

namespace tovrek::core {
namespace {

Uri read_uri(std::string_view text) {
  auto u = Uri::parse(text);
  EXPECT_TRUE(u) << text << ": " << (u ? "" : to_string(u.error()));
  return u ? *u : *Uri::parse("sip:invalid.test");
}

UriError uri_error_of(std::string_view text) {
  auto u = Uri::parse(text);
  EXPECT_FALSE(u) << text;
  return u ? UriError::NotSip : u.error();
}

TEST(Uri, ErrorTexts) {
  struct Case {
    UriError e;
    const char* text;
  };
  for (const Case& c : {Case{UriError::BadScheme, "missing or malformed scheme"},
                        {UriError::NoHost, "no host"},
                        {UriError::BadHost, "malformed host"},
                        {UriError::BadPort, "malformed port"},
                        {UriError::UnclosedIpv6, "unclosed IPv6 reference"},
                        {UriError::NotUtf8, "not UTF-8"},
                        {UriError::NotSip, "not a sip: or sips: URI"},
                        {UriError::TooLong, "URI too long to keep"},
                        {UriError::IllegalByte, "a space, a control byte, or a quote or angle bracket, unescaped"}})
    EXPECT_EQ(to_string(c.e), c.text);
}

TEST(Uri, KeepsTheTextAndSplitsTheParts) {
  Uri u = read_uri("SIP:Adm@PBX");
  EXPECT_EQ(u.scheme().kind, Scheme::Kind::Sip);
  EXPECT_EQ(to_string(u), "SIP:Adm@PBX");
  auto p = u.parts();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->user, "Adm");
  EXPECT_FALSE(p->password);
  EXPECT_EQ(p->host.kind, UriHost::Kind::Name);
  EXPECT_EQ(p->host.name, "PBX");
  EXPECT_FALSE(p->port);
  EXPECT_EQ(to_string(*p), "sip:Adm@PBX");

  Uri full = read_uri("sips:al%20ice:se:cret@Example.COM:5061;transport=tls;lr?Subject=hi&Priority=urgent");
  auto f = full.parts();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->sips);
  EXPECT_EQ(f->user, "al%20ice");
  EXPECT_EQ(f->password, "se:cret");
  EXPECT_EQ(f->host.name, "Example.COM");
  EXPECT_EQ(f->port, 5061);
  EXPECT_EQ(f->params, "transport=tls;lr");
  EXPECT_EQ(f->headers, "Subject=hi&Priority=urgent");
  EXPECT_TRUE(f->has_lr());
  EXPECT_TRUE(f->has_param("TRANSPORT"));
  EXPECT_FALSE(f->has_param("maddr"));
  EXPECT_EQ(to_string(full.split()), full.text());
  EXPECT_EQ(debug_string(full), "Uri(\"" + std::string(full.text()) + "\")");

  auto empty_user = read_uri("sip:@pbx").parts();
  ASSERT_TRUE(empty_user->user);
  EXPECT_EQ(*empty_user->user, "");
  EXPECT_FALSE(read_uri("sip:pbx").parts()->user);
}

TEST(Uri, HostsAndPorts) {
  EXPECT_EQ(uri_error_of("sip:adm@"), UriError::NoHost);
  EXPECT_EQ(uri_error_of("sip:"), UriError::NoHost);
  EXPECT_EQ(uri_error_of("sip::5060"), UriError::NoHost);
  EXPECT_EQ(uri_error_of("sip:pbx:"), UriError::BadPort);
  EXPECT_EQ(uri_error_of("sip:pbx:65536"), UriError::BadPort);
  EXPECT_EQ(uri_error_of("sip:pbx:5o60"), UriError::BadPort);
  EXPECT_EQ(read_uri("sip:pbx:0").parts()->port, 0);
  EXPECT_EQ(read_uri("sip:pbx:65535").parts()->port, 65535);

  EXPECT_EQ(uri_error_of("sip:[2001:db8::1"), UriError::UnclosedIpv6);
  auto v6 = read_uri("sip:[2001:db8::1]:5070").parts();
  EXPECT_EQ(v6->host.kind, UriHost::Kind::Ipv6);
  EXPECT_EQ(to_string(v6->host.address), "2001:db8::1");
  EXPECT_EQ(v6->port, 5070);
  auto legacy = read_uri("sip:[2001:db8:::192.0.2.1]").parts();
  EXPECT_EQ(to_string(legacy->host.address), "2001:db8::c000:201");
  EXPECT_EQ(to_string(read_uri("sip:[:::192.0.2.1]").parts()->host.address), "::c000:201");
  EXPECT_EQ(uri_error_of("sip:[1:2:3:4:5:6:::192.0.2.1]"), UriError::BadHost);
  EXPECT_EQ(uri_error_of("sip:[::1]x"), UriError::BadPort);
  EXPECT_EQ(uri_error_of("sip:[192.0.2.1]"), UriError::BadHost);
  EXPECT_EQ(uri_error_of("sip:[fe80::1%25eth0]"), UriError::BadHost);
  EXPECT_EQ(uri_error_of("sip:2001:db8::1"), UriError::BadHost);
  // The part form prints IPv6 in RFC 5952 form.
  EXPECT_EQ(to_string(read_uri("sip:u@[2001:DB8:0:0:0:0:0:1]:5060").split()), "sip:u@[2001:db8::1]:5060");
  EXPECT_EQ(to_string(read_uri("sip:[::ffff:192.0.2.1]").split()), "sip:[::ffff:192.0.2.1]");

  for (const char* bad : {"sip:-bad", "sip:a..b", "sip:a_b", "sip:.", "sip:bad-", "sip:a.-b", "sip:..", "sip:a.b.."})
    EXPECT_EQ(uri_error_of(bad), UriError::BadHost) << bad;
  EXPECT_EQ(read_uri("sip:pbx.lan.").parts()->host.name, "pbx.lan.");
  auto digits = read_uri("sip:1.2.3.256").parts();
  EXPECT_EQ(digits->host.kind, UriHost::Kind::Name);
  auto v4 = read_uri("sip:192.0.2.10:5060").parts();
  EXPECT_EQ(v4->host.kind, UriHost::Kind::Ipv4);
  EXPECT_EQ(to_string(v4->host.address), "192.0.2.10");
  EXPECT_EQ(read_uri("sip:01.2.3.4").parts()->host.kind, UriHost::Kind::Name);
}

TEST(Uri, IllegalBytesAreRefusedBeforeTheScheme) {
  using namespace std::string_view_literals;
  for (std::string_view s : {"sip:a b"sv, "sip:a\tb"sv, "sip:\"a\""sv, "sip:<a>"sv, "sip:a>"sv, "sip:a\x7f"sv,
                             "no colon\x01"sv, "sip:a\0b"sv})
    EXPECT_EQ(uri_error_of(s), UriError::IllegalByte) << s;
  EXPECT_EQ(uri_error_of("pbx"), UriError::BadScheme);
  EXPECT_EQ(uri_error_of(":pbx"), UriError::BadScheme);
  EXPECT_EQ(uri_error_of("s_p:pbx"), UriError::BadScheme);
  EXPECT_EQ(read_uri("1+x-.:anything").scheme().kind, Scheme::Kind::Other);
  // UTF-8 is allowed anywhere; other high bytes only where the text is not checked.
  EXPECT_TRUE(Uri::parse("sip:j\xc3\xb6rg@pbx"));
  std::string bad_utf8 = "sip:\xff@pbx";
  EXPECT_EQ(Uri::parse_bytes(as_bytes(bad_utf8)).error(), UriError::NotUtf8);
  std::string good = "sip:j\xc3\xb6rg@pbx";
  EXPECT_TRUE(Uri::parse_bytes(as_bytes(good)));
}

TEST(Uri, OpaqueSchemes) {
  Uri tel = read_uri("tel:+1-201-555-0123");
  EXPECT_EQ(tel.scheme().kind, Scheme::Kind::Tel);
  EXPECT_FALSE(tel.parts());
  auto split = std::get<OpaqueUri>(tel.split());
  EXPECT_EQ(split.rest, "+1-201-555-0123");
  EXPECT_EQ(to_string(tel.split()), "tel:+1-201-555-0123");
  EXPECT_EQ(std::get<OpaqueUri>(read_uri("tel:").split()).rest, "");
  Uri urn = read_uri("URN:service:sos");
  EXPECT_EQ(urn.scheme().kind, Scheme::Kind::Other);
  EXPECT_EQ(to_string(urn.scheme()), "URN");
  EXPECT_EQ(to_string(urn.split()), "URN:service:sos");
  EXPECT_EQ(to_string(read_uri("TEL:123").split()), "tel:123");
}

TEST(Uri, ParameterAndHeaderIterators) {
  auto it = Uri::params_iter("a;b=;c=d;;e=f=g;");
  std::vector<std::pair<std::string, std::string>> got;
  while (auto p = it.next()) got.emplace_back(std::string(p->name), p->value ? "=" + std::string(*p->value) : "-");
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "-"}, {"b", "="}, {"c", "=d"}, {"", "-"}, {"e", "=f=g"}}));
  EXPECT_FALSE(Uri::params_iter("").next());
  auto ht = Uri::headers_iter("Subject=a%20b&x&&y=");
  std::vector<std::pair<std::string, std::string>> hs;
  while (auto h = ht.next()) hs.emplace_back(std::string(h->name), std::string(h->value));
  EXPECT_EQ(hs, (std::vector<std::pair<std::string, std::string>>{{"Subject", "a%20b"}, {"x", ""}, {"", ""}, {"y", ""}}));
}

TEST(Uri, WithoutMethodAndHeaders) {
  EXPECT_EQ(read_uri("sip:ext@pbx;method=INVITE;lr?Replaces=x").without_method_and_headers().text(), "sip:ext@pbx;lr");
  Uri same = read_uri("sip:ext@[2001:DB8:0::1];maddr=x");
  Uri kept = same.without_method_and_headers();
  EXPECT_EQ(kept.text(), "sip:ext@[2001:DB8:0::1];maddr=x");
  EXPECT_EQ(kept.text().data(), same.text().data());  // the same shared text
  EXPECT_EQ(read_uri("SIP:ext@[2001:DB8::1]?a=b").without_method_and_headers().text(), "sip:ext@[2001:db8::1]");
  EXPECT_EQ(read_uri("sips:u:pw@10.0.0.1:5061;METHOD=BYE;x=;y").without_method_and_headers().text(),
            "sips:u:pw@10.0.0.1:5061;x=;y");
  // RFC 5952 text, where inet_ntop would print an IPv4 tail or a shorter run.
  EXPECT_EQ(read_uri("sip:[::c000:201]?a").without_method_and_headers().text(), "sip:[::c000:201]");
  EXPECT_EQ(read_uri("sip:[2001:db8:0:0:1:0:0:1];method=X").without_method_and_headers().text(),
            "sip:[2001:db8::1:0:0:1]");
  EXPECT_EQ(read_uri("sip:[2001:0:0:1:0:0:0:1]?a").without_method_and_headers().text(), "sip:[2001:0:0:1::1]");
  EXPECT_EQ(read_uri("sip:[2001:db8:0:1:1:1:1:1]?a").without_method_and_headers().text(), "sip:[2001:db8:0:1:1:1:1:1]");
  Uri tel = read_uri("tel:+1?x");
  EXPECT_EQ(tel.without_method_and_headers().text(), "tel:+1?x");
  auto rebuilt = read_uri("sip:a@pbx;method=REFER").without_method_and_headers();
  ASSERT_TRUE(rebuilt.parts());
  EXPECT_EQ(rebuilt.parts()->host.name, "pbx");
}

TEST(Uri, LookupHost) {
  Host v6 = read_uri("sip:pbx;maddr=[2001:db8::5]").parts()->lookup_host();
  EXPECT_EQ(v6.kind, Host::Kind::Ip);
  EXPECT_EQ(to_string(v6.ip), "2001:db8::5");
  EXPECT_EQ(to_string(v6), "[2001:db8::5]");
  Host name = read_uri("sip:pbx;maddr=proxy1").parts()->lookup_host();
  EXPECT_EQ(name.kind, Host::Kind::Name);
  EXPECT_EQ(name.name, "proxy1");
  EXPECT_EQ(read_uri("sip:pbx;MADDR=192.0.2.7").parts()->lookup_host().ip, *IpAddress::parse("192.0.2.7"));
  EXPECT_EQ(read_uri("sip:192.0.2.8").parts()->lookup_host().ip, *IpAddress::parse("192.0.2.8"));
  EXPECT_EQ(read_uri("sip:Pbx.Example").parts()->lookup_host().name, "Pbx.Example");
  EXPECT_EQ(read_uri("sip:pbx;maddr").parts()->maddr(), "");
  EXPECT_FALSE(read_uri("sip:pbx;lr").parts()->maddr());
}

TEST(Uri, ParameterNamesMatchWithEscapesRead) {
  struct Case {
    const char* uri;
    bool lr;
    std::optional<std::string_view> maddr;
  };
  for (const Case& c : {
           // The Contact URI of RFC 4475 esc01.
           Case{"sip:cal%6Cer@host5.example.net;%6C%72;n%61me=v%61lue%25%34%31", true, std::nullopt},
           {"sip:pbx;%4c%52", true, std::nullopt},
           {"sip:pbx;%6D%61ddr=192.0.2.9", false, "192.0.2.9"},
           {"sip:pbx;l%72x;%6C", false, std::nullopt},
           {"sip:pbx;lr%;%6C%7", false, std::nullopt},
           {"sip:pbx;l%2572", false, std::nullopt},
       }) {
    const Uri uri = read_uri(c.uri);
    auto p = uri.parts();
    ASSERT_TRUE(p) << c.uri;
    EXPECT_EQ(p->has_lr(), c.lr) << c.uri;
    EXPECT_EQ(p->maddr(), c.maddr) << c.uri;
  }
  const Uri esc01 = read_uri("sip:cal%6Cer@host5.example.net;%6C%72;n%61me=v%61lue%25%34%31");
  auto esc = esc01.parts();
  EXPECT_TRUE(esc->has_param("NAME"));
  EXPECT_EQ(esc->params, "%6C%72;n%61me=v%61lue%25%34%31");
  EXPECT_EQ(read_uri("sip:pbx;%4D%41DDR=pr%6Fxy1").parts()->maddr(), "pr%6Fxy1");
  EXPECT_EQ(read_uri("sip:a@pbx;%6Dethod=REFER;lr").without_method_and_headers().text(), "sip:a@pbx;lr");
}

TEST(Uri, HostPortForVia) {
  auto hp = parse_hostport("  client.example.com : 5070 ");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host.name, "client.example.com");
  EXPECT_EQ(hp->port, 5070);
  EXPECT_EQ(parse_hostport("   ").error(), UriError::NoHost);
}

TEST(QuotedString, ExactlyOneQuotedString) {
  EXPECT_TRUE(is_quoted_string("\"abc\""));
  EXPECT_TRUE(is_quoted_string(" \t\"a\\\"b\"\r\n"));
  EXPECT_TRUE(is_quoted_string("\"\""));
  EXPECT_FALSE(is_quoted_string("\"a\\\""));
  EXPECT_FALSE(is_quoted_string("\"a\"b\""));
  EXPECT_FALSE(is_quoted_string("\"abc"));
  EXPECT_FALSE(is_quoted_string("abc"));
  EXPECT_FALSE(is_quoted_string("\""));
}

}  // namespace
}  // namespace tovrek::core
