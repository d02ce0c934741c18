#include <gtest/gtest.h>

#include "tovrek-identity/numbers/canonical_tn.hpp"
#include "tovrek-identity/numbers/normalize_uri.hpp"
#include "tovrek-identity/numbers/origination_id.hpp"
#include "tovrek-identity/numbers/passport_dest.hpp"

namespace tovrek::identity {
namespace {

TEST(CanonicalTn, CanonicalisesWrittenNumbers) {
  const std::pair<const char*, const char*> kept[] = {
      {"+1 (2) 3", "123"}, {"+4.5", "45"}, {"*67", "*67"}, {"#31#", "#31#"}, {"+1-215-555-1212", "12155551212"},
      {"123456789012345", "123456789012345"}};
  for (auto [in, out] : kept) {
    auto tn = canonical_tn(in);
    ASSERT_TRUE(tn) << in;
    EXPECT_EQ(tn->text(), out);
    EXPECT_EQ(to_string(*tn), out);
  }
  for (const char* bad : {"", "+", "12a3", "1+2", "++1", "1234567890123456", "*#", "()", "12\xC2\xA0" "3"})
    EXPECT_FALSE(canonical_tn(bad)) << bad;
}

TEST(CanonicalTn, ParseAcceptsOnlyCanonicalText) {
  EXPECT_TRUE(CanonicalTn::parse("*#"));
  EXPECT_TRUE(CanonicalTn::parse("123"));
  for (const char* bad : {"+123", "1 23", "1234567890123456", "", "12-3"}) EXPECT_FALSE(CanonicalTn::parse(bad)) << bad;
}

TEST(NormalizeUri, SipUrisKeepOnlyUserAndHost) {
  EXPECT_EQ(normalize_uri("  SIP:Sales@HOST:5060;transport=tcp?subject=x \t"), "sip:sales@host");
  EXPECT_EQ(normalize_uri("sips:[2001:DB8::1]:5061"), "sips:[2001:db8::1]");
  EXPECT_EQ(normalize_uri("sip:alice:secret@example.com"), "sip:alice@example.com");
  EXPECT_EQ(normalize_uri("sip:%7Edesk%2fx@h"), "sip:~desk%2Fx@h");
  EXPECT_EQ(normalize_uri("sip:a%4@h%zz"), "sip:a%4@h%zz");
  EXPECT_EQ(normalize_uri("sip:user@a@B.example"), "sip:user@a@b.example");
  EXPECT_EQ(normalize_uri("sip:[2001:db8::1"), "sip:[2001:db8::1");
  // Unicode lower case, including a letter whose lower case is two characters.
  EXPECT_EQ(normalize_uri("sip:\xC3\x89LISE@\xC4\xB0stanbul"), "sip:\xC3\xA9lise@i\xCC\x87stanbul");
  EXPECT_EQ(normalize_uri("\xE3\x80\x80sip:a@b\xE2\x80\xA8"), "sip:a@b");
}

TEST(NormalizeUri, OtherUrisLowerOnlyTheScheme) {
  EXPECT_EQ(normalize_uri("TEL:+1-555"), "tel:+1-555");
  EXPECT_EQ(normalize_uri("  no colon HERE "), "no colon HERE");
  EXPECT_EQ(normalize_uri("HTTPS://Example.COM/A"), "https://Example.COM/A");
}

TEST(PassportDest, MatchesNumbersAndNormalisedUris) {
  PassportDest dest = PassportDest::from_uri("sip:desk@host;user=phone");
  EXPECT_EQ(dest.uri, std::vector<std::string>{"sip:desk@host"});
  EXPECT_TRUE(dest.contains_uri("sip:Desk@HOST"));
  EXPECT_FALSE(dest.contains_uri("sip:desk@other"));
  PassportDest raw{{}, {"SIP:DESK@host;user=phone"}};
  EXPECT_TRUE(raw.contains_uri("sip:Desk@HOST"));
  PassportDest tn = PassportDest::from_tn(*canonical_tn("+1 215 555 1213"));
  EXPECT_TRUE(tn.contains_tn(*CanonicalTn::parse("12155551213")));
  EXPECT_FALSE(tn.contains_tn(*CanonicalTn::parse("2155551213")));
  EXPECT_TRUE(tn.uri.empty());
}

TEST(OriginationId, ParsesAndWritesLowerCase) {
  auto id = parse_origid("12AB34CD-56ef-78AB-90cd-EF12ab34CD56");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->octets[0], 0x12);
  EXPECT_EQ(id->octets[15], 0x56);
  EXPECT_EQ(to_string(*id), "12ab34cd-56ef-78ab-90cd-ef12ab34cd56");
  for (const char* bad : {"12AB34CD56ef78AB90cdEF12ab34CD56", "{12AB34CD-56ef-78AB-90cd-EF12ab34CD56}",
                          "12AB34CD-56ef-78AB-90cd-EF12ab34CD5g", "12AB34CD-56ef-78AB-90cd_EF12ab34CD56",
                          "12AB34CD-56ef-78AB-90cd-EF12ab34CD5"})
    EXPECT_FALSE(parse_origid(bad)) << bad;
}

}  // namespace
}  // namespace tovrek::identity
