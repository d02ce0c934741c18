#include "tovrek-diag/redact/pseudonym.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testing/process.hpp"
#include "tovrek-base/format.hpp"
#include "tovrek-base/hex.hpp"

namespace tovrek::diag {
namespace {

SecretBytes salted_key(uint8_t fill = 0x5a) {
  std::vector<uint8_t> salt(20, fill);
  return *pseudonym_key_material(salt);
}

TEST(PseudonymKey, SaltMustBeSixteenBytes) {
  std::vector<uint8_t> salt(16, 1);
  auto key = pseudonym_key_material(salt);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 16u + 31u);
  std::vector<uint8_t> short_salt(15, 1);
  auto refused = pseudonym_key_material(short_salt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{}", refused.error()), "a pseudonym salt of 15 bytes is under the 16 a salt needs");
  std::vector<uint8_t> seed(32, 9);
  EXPECT_EQ(derive_pseudonym_key(seed).size(), 32u);
}

TEST(Redactor, SameValueSamePseudonymOtherKeyOtherPseudonym) {
  Redactor a(salted_key()), b(salted_key()), c(salted_key(0x33));
  std::vector<uint8_t> seed1(32, 1), seed2(32, 2);
  Redactor d(derive_pseudonym_key(seed1)), e(derive_pseudonym_key(seed2));
  auto p = a.pseudonymize("alice");
  EXPECT_EQ(p.size(), 16u);
  EXPECT_EQ(p.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.pseudonymize("alice"), p) << "memoised";
  EXPECT_EQ(b.pseudonymize("alice"), p) << "same key";
  EXPECT_NE(c.pseudonymize("alice"), p);
  EXPECT_NE(d.pseudonymize("alice"), e.pseudonymize("alice"));
  EXPECT_NE(a.pseudonymize("Alice"), p) << "case-sensitive";
  EXPECT_EQ(a.pseudonymize("").size(), 16u);
}

// The pseudonyms of texts agree with Python's hmac module on the same key.
TEST(Redactor, AgreesWithAnIndependentHmac) {
  if (!tovrek::testing::find_program("python3")) GTEST_SKIP() << "python3 not installed";
  SecretBytes key = salted_key(0x71);
  Redactor r(key);
  std::vector<std::string> texts;
  uint64_t s = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 40; ++i) {
    std::string t;
    size_t len = (s >> 7) % 24;
    for (size_t k = 0; k < len; ++k) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      t.push_back(static_cast<char>(0x20 + (s >> 33) % 0x5f));
    }
    s = s * 6364136223846793005ull + 1;
    texts.push_back(t);
  }
  // Each text is prefixed with x, which Python strips.
  std::vector<std::string> argv = {"python3", "-c",
                                   "import hmac,hashlib,sys\nk=bytes.fromhex(sys.argv[1])\nfor h in sys.argv[2:]:\n"
                                   " print(hmac.new(k,bytes.fromhex(h[1:]),hashlib.sha256).hexdigest()[:16])\n",
                                   hex_lower(key.span())};
  for (const auto& t : texts) argv.push_back("x" + hex_lower(as_bytes(t)));
  tovrek::testing::RunResult python = tovrek::testing::run(argv);
  ASSERT_TRUE(python.ok()) << python.err;
  std::istringstream lines(python.out);
  std::string line;
  for (const auto& t : texts) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, r.pseudonymize(t)) << quoted(t);
  }
}

TEST(PseudonymizeAddresses, ScanRules) {
  Redactor r(salted_key());
  auto v4 = [&](const char* a) { return r.pseudonymize_ip(*IpAddress::parse(a)); };
  struct Case {
    std::string in, out;
  } cases[] = {
      {"to 192.0.2.7:5060 now", "to " + v4("192.0.2.7") + ":5060 now"},
      {"01.2.3.4", "0" + v4("1.2.3.4")},
      {"1.2.3.4.5", "1." + v4("2.3.4.5")},
      {"at 12:34:56 sharp", "at 12:34:56 sharp"},
      {"fe80::1%en0", v4("fe80::1") + "%en0"},
      {"a::beef word", v4("a::beef") + " word"},
      {"std::cout", "st" + v4("d::c") + "out"},
      {"no addresses here", "no addresses here"},
      {"", ""},
      {"[2001:db8::1]:5061", "[" + v4("2001:db8::1") + "]:5061"},
      {"2001:db8::/32", v4("2001:db8::") + "/32"},
  };
  for (const auto& c : cases) EXPECT_EQ(pseudonymize_addresses(c.in, r), c.out) << c.in;
}

// A run of hex groups that is no address is written whole: a fingerprint or
// a MAC keeps every group, while addresses beside them are still replaced.
TEST(PseudonymizeAddresses, RunsOfHexGroupsThatAreNoAddressStayWhole) {
  Redactor r(salted_key());
  auto ip = [&](const char* a) { return r.pseudonymize_ip(*IpAddress::parse(a)); };
  const std::string fingerprint =
      "a=fingerprint:sha-256 "
      "9C:1E:04:7B:55:0D:E2:31:8F:A6:3A:6A:11:FD:42:C8:07:B9:6E:D4:20:5F:93:AB:1C:E7:88:36:F0:4D:29:C5";
  struct Case {
    std::string in, out;
  } cases[] = {
      {fingerprint, fingerprint},
      {"a=fingerprint:sha-1 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB",
       "a=fingerprint:sha-1 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB"},
      {"hw 00:1a:2b:3c:4d:5e:6f:70:81:92 end", "hw 00:1a:2b:3c:4d:5e:6f:70:81:92 end"},
      {"1::2::3 and 12:34:56", "1::2::3 and 12:34:56"},
      {"c=IN IP6 2001:db8::7 " + fingerprint.substr(22), "c=IN IP6 " + ip("2001:db8::7") + " " + fingerprint.substr(22)},
      {"pid:2001:db8:1:2:3:4:5:6,addr:2001:db8::a", "pid:" + ip("2001:db8:1:2:3:4:5:6") + ",addr:" + ip("2001:db8::a")},
      {"via fe80::1%en0 from 10.1.2.3", "via " + ip("fe80::1") + "%en0 from " + ip("10.1.2.3")},
      {"ad:10.0.0.1", "ad:" + ip("10.0.0.1")},
  };
  for (const auto& c : cases) EXPECT_EQ(pseudonymize_addresses(c.in, r), c.out) << c.in;
}

TEST(PseudonymizeAddresses, IpvFourMappedLeavesNoOctetBehind) {
  Redactor r(salted_key());
  std::string out = pseudonymize_addresses("from ::ffff:192.0.2.1 ok", r);
  EXPECT_EQ(out, "from " + r.pseudonymize_ip(*IpAddress::parse("::ffff:192.0.2.1")) + " ok");
  EXPECT_EQ(out.find("192"), std::string::npos);
  EXPECT_EQ(out.find(".2.1"), std::string::npos);
}

TEST(RedactUri, SipTelAndOther) {
  Redactor r(salted_key());
  auto uri = [](const char* t) { return *core::Uri::parse(t); };
  EXPECT_EQ(redact_uri(uri("sip:alice@example.com"), r), "sip:" + r.pseudonymize("alice") + "@example.com");
  EXPECT_EQ(redact_uri(uri("SIPS:bob:secret@[2001:db8::5]:5061;transport=tls"), r),
            "sips:" + r.pseudonymize("bob") + "@[" + r.pseudonymize_ip(*IpAddress::parse("2001:db8::5")) +
                "]:5061;transport=tls");
  std::string with_password = redact_uri(uri("sip:carol:hunter2@10.0.0.1"), r);
  EXPECT_EQ(with_password.find("hunter2"), std::string::npos);
  EXPECT_EQ(with_password, "sip:" + r.pseudonymize("carol") + "@" + r.pseudonymize_ip(*IpAddress::parse("10.0.0.1")));
  EXPECT_EQ(redact_uri(uri("tel:+15551234567;phone-context=example.com"), r),
            "tel:" + r.pseudonymize("+15551234567") + ";phone-context=example.com");
  EXPECT_EQ(redact_uri(uri("mailto:dave@example.com"), r), "mailto:dave@example.com");
  EXPECT_EQ(redact_uri(uri("sip:example.com;maddr=192.0.2.9"), r),
            "sip:example.com;maddr=" + r.pseudonymize_ip(*IpAddress::parse("192.0.2.9")));
}

}  // namespace
}  // namespace tovrek::diag
