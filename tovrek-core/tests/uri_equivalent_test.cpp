#include <gtest/gtest.h>

#include "tovrek-core/uri.hpp"

namespace tovrek::core {
namespace {

bool equivalent(const char* a, const char* b) {
  auto x = Uri::parse(a);
  auto y = Uri::parse(b);
  EXPECT_TRUE(x && y) << a << " / " << b;
  if (!x || !y) return false;
  bool ab = Uri::equivalent(*x, *y);
  EXPECT_EQ(ab, Uri::equivalent(*y, *x)) << "not symmetric: " << a << " / " << b;
  return ab;
}

struct Pair {
  const char* a;
  const char* b;
};

TEST(UriEquivalent, Rfc3261ExamplesThatAreEqual) {
  for (const Pair& p : {
           Pair{"sip:%61lice@atlanta.com;transport=TCP", "sip:alice@AtLanTa.CoM;Transport=tcp"},
           {"sip:carol@chicago.com", "sip:carol@chicago.com;newparam=5"},
           {"sip:carol@chicago.com", "sip:carol@chicago.com;security=on"},
           {"sip:carol@chicago.com;newparam=5", "sip:carol@chicago.com;security=on"},
           {"sip:biloxi.com;transport=tcp;method=REGISTER?to=sip:bob%40biloxi.com",
            "sip:biloxi.com;method=REGISTER;transport=tcp?to=sip:bob%40biloxi.com"},
           {"sip:alice@atlanta.com?subject=project%20x&priority=urgent",
            "sip:alice@atlanta.com?priority=urgent&subject=project%20x"},
       })
    EXPECT_TRUE(equivalent(p.a, p.b)) << p.a << " / " << p.b;
}

TEST(UriEquivalent, Rfc3261ExamplesThatDiffer) {
  for (const Pair& p : {
           Pair{"SIP:ALICE@AtLanTa.CoM;Transport=udp", "sip:alice@AtLanTa.CoM;Transport=UDP"},
           {"sip:bob@biloxi.com", "sip:bob@biloxi.com:5060"},
           {"sip:bob@biloxi.com", "sip:bob@biloxi.com;transport=udp"},
           {"sip:bob@biloxi.com", "sip:bob@biloxi.com:6000;transport=tcp"},
           {"sip:carol@chicago.com", "sip:carol@chicago.com?Subject=next%20meeting"},
           {"sip:bob@phone21.boxesbybob.com", "sip:bob@192.0.2.4"},
           {"sip:carol@chicago.com;security=on", "sip:carol@chicago.com;security=off"},
       })
    EXPECT_FALSE(equivalent(p.a, p.b)) << p.a << " / " << p.b;
}

TEST(UriEquivalent, UserHostPortAndScheme) {
  EXPECT_TRUE(equivalent("sip:adm@pbx", "sip:adm@PBX"));
  EXPECT_FALSE(equivalent("sip:Adm@pbx", "sip:adm@pbx"));
  EXPECT_TRUE(equivalent("sip:%61dm@pbx", "sip:adm@pbx"));
  EXPECT_FALSE(equivalent("sip:%41dm@pbx", "sip:adm@pbx"));
  EXPECT_TRUE(equivalent("sip:a%2fb@pbx", "sip:a%2Fb@pbx"));
  EXPECT_FALSE(equivalent("sip:a%2fb@pbx", "sip:a/b@pbx"));
  EXPECT_FALSE(equivalent("sip:@pbx", "sip:pbx"));
  EXPECT_FALSE(equivalent("sip:u:a@pbx", "sip:u@pbx"));
  EXPECT_FALSE(equivalent("sip:u:a@pbx", "sip:u:A@pbx"));
  EXPECT_FALSE(equivalent("sip:pbx", "sip:pbx:5060"));
  EXPECT_TRUE(equivalent("sip:pbx:5060", "sip:pbx:05060"));
  EXPECT_FALSE(equivalent("sip:192.0.2.1", "sips:192.0.2.1"));
  EXPECT_TRUE(equivalent("SIP:192.0.2.1", "sip:192.0.2.1"));
  EXPECT_TRUE(equivalent("sip:[2001:db8::1]", "sip:[2001:DB8:0:0::1]"));
  EXPECT_FALSE(equivalent("sip:[::ffff:192.0.2.1]", "sip:192.0.2.1"));
  EXPECT_FALSE(equivalent("sip:pbx", "tel:pbx"));
}

TEST(UriEquivalent, Parameters) {
  EXPECT_FALSE(equivalent("sip:pbx;transport=tcp", "sip:pbx"));
  EXPECT_TRUE(equivalent("sip:pbx;foo=bar", "sip:pbx"));
  EXPECT_TRUE(equivalent("sip:pbx;foo=bar", "sip:pbx;foo=BAR"));
  EXPECT_FALSE(equivalent("sip:pbx;foo=bar", "sip:pbx;foo=baz"));
  for (const char* name : {"user", "ttl", "method", "maddr", "transport", "MAddr"})
    EXPECT_FALSE(equivalent((std::string("sip:pbx;") + name + "=x").c_str(), "sip:pbx")) << name;
  EXPECT_TRUE(equivalent("sip:pbx;lr", "sip:pbx;lr="));
  EXPECT_TRUE(equivalent("sip:pbx;%74ransport=tcp", "sip:pbx;transport=TCP"));
  EXPECT_TRUE(equivalent("sip:pbx;lr", "sip:pbx"));
}

TEST(UriEquivalent, Headers) {
  EXPECT_FALSE(equivalent("sip:pbx?subject=a", "sip:pbx"));
  EXPECT_FALSE(equivalent("sip:pbx?subject=a", "sip:pbx?subject=A"));
  EXPECT_TRUE(equivalent("sip:pbx?Subject=a", "sip:pbx?subject=a"));
  EXPECT_TRUE(equivalent("sip:pbx?x=1&x=2", "sip:pbx?x=1&x=2"));
  EXPECT_FALSE(equivalent("sip:pbx?x=1&x=2", "sip:pbx?x=2&x=1"));
  EXPECT_FALSE(equivalent("sip:pbx?x=1&x=1", "sip:pbx?x=1"));
  EXPECT_TRUE(equivalent("sip:pbx?x=%41", "sip:pbx?x=A"));
}

TEST(UriEquivalent, OpaqueSchemes) {
  EXPECT_TRUE(equivalent("tel:+1-201-555-0123", "TEL:+1-201-555-0123"));
  EXPECT_FALSE(equivalent("tel:+1-201-555-0123", "tel:+12015550123"));
  EXPECT_TRUE(equivalent("urn:service:sos", "URN:service:sos"));
  EXPECT_FALSE(equivalent("urn:service:sos", "urn:service:SOS"));
  EXPECT_FALSE(equivalent("urn:x", "tel:x"));
}

TEST(UriEquivalent, EscapeNormalForm) {
  EXPECT_EQ(normalize_escapes("%61%2f%2F%zz%4"), "a%2F%2F%25zz%254");
  EXPECT_EQ(normalize_escapes("%7e%20%"), "~%20%25");
  EXPECT_EQ(normalize_escapes("plain"), "plain");
}

}  // namespace
}  // namespace tovrek::core
