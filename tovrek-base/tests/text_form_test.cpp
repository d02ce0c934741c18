#include "tovrek-base/text_form.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovrek {
namespace {

TEST(TextForm, DurationsTakeTheLargestWholeUnit) {
  struct Case {
    Duration d;
    const char* form;
  };
  const Case cases[] = {
      {Duration::from_secs(3), "3s"},
      {Duration::from_millis(1500), "1.5s"},
      {Duration::from_millis(20), "20ms"},
      {Duration::zero(), "0ns"},
      {Duration::from_parts(1, 1000), "1.000001s"},
      {Duration::from_micros(250), "250µs"},
      {Duration::from_nanos(17), "17ns"},
      {Duration::from_nanos(1'500), "1.5µs"},
      {Duration::from_nanos(999'999'999), "999.999999ms"},
      {Duration::from_parts(2, 1), "2.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_form(c.d), c.form);
}

TEST(TextForm, FloatsPrintTheShortestDigitsThatReadBack) {
  struct Case {
    double v;
    const char* form;
  };
  const Case cases[] = {
      {0.5, "0.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1e-5, "1e-5"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {-2.5e-7, "-2.5e-7"},
      {0.0001, "0.0001"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123.456, "123.456"},
      {100.0, "100.0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_form(c.v), c.form) << c.form;
  // Single precision keeps its own shortest digits.
  EXPECT_EQ(text_form(0.1f), "0.1");
  EXPECT_EQ(text_form(0.5f), "0.5");
  EXPECT_EQ(text_form(16777216.0f), "16777216.0");
}

TEST(TextForm, TextAndCharactersEscapeTheirOwnQuotes) {
  EXPECT_EQ(text_form(std::string("say \"hi\"")), R"("say \"hi\"")");
  EXPECT_EQ(text_form(std::string("it's")), R"("it's")");
  EXPECT_EQ(text_form(std::string("a\\b\n\r\t")), R"("a\\b\n\r\t")");
  EXPECT_EQ(text_form(std::string("\x1b[0m", 4)), R"("\u{1b}[0m")");
  EXPECT_EQ(text_form(std::string("nul\0!", 5)), R"("nul\0!")");
  EXPECT_EQ(text_form(std::string("caf\xc3\xa9 \xc2\x85")), "\"caf\xc3\xa9 \\u{85}\"");
  EXPECT_EQ(text_form(std::string("bad\xff")), "\"bad\xef\xbf\xbd\"");
  EXPECT_EQ(text_form('\''), R"('\'')");
  EXPECT_EQ(text_form('"'), R"('"')");
  EXPECT_EQ(text_form('5'), "'5'");
  EXPECT_EQ(text_form('\x1b'), R"('\u{1b}')");
  EXPECT_EQ(text_form(U'\u00e9'), "'\xc3\xa9'");
  EXPECT_EQ(text_form(U'\u0085'), R"('\u{85}')");
}

TEST(TextForm, NumbersBytesListsAndOptionals) {
  EXPECT_EQ(text_form(Bytes{'s', 'i', 'p'}), "[115, 105, 112]");
  EXPECT_EQ(text_form(Bytes{}), "[]");
  EXPECT_EQ(text_form(std::array<double, 3>{950.0, 1400.0, 1800.0}), "[950.0, 1400.0, 1800.0]");
  EXPECT_EQ(text_form(int8_t{-20}), "-20");
  EXPECT_EQ(text_form(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(text_form(true), "true");
  EXPECT_EQ(text_form(std::optional<uint32_t>{}), "None");
  EXPECT_EQ(text_form(std::optional<uint32_t>{7}), "Some(7)");
  EXPECT_EQ(text_form(named("CallHandle", std::optional<uint32_t>{4})), "Some(CallHandle(4))");
  EXPECT_EQ(text_form(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(text_form(std::optional<std::pair<uint16_t, std::string>>{{403, "Forbidden"}}),
            R"(Some((403, "Forbidden")))");
  EXPECT_EQ(text_form(std::shared_ptr<const std::string>{}), R"("")");
}

TEST(TextForm, AddressesAndInstants) {
  EXPECT_EQ(text_form(*SocketAddress::parse("[2001:db8::1]:5060")), "[2001:db8::1]:5060");
  EXPECT_EQ(text_form(*SocketAddress::parse("192.0.2.1:5060")), "192.0.2.1:5060");
  EXPECT_EQ(text_form(*IpAddress::parse("2001:db8:0:0:1:0:0:1")), "2001:db8::1:0:0:1");
  EXPECT_EQ(text_form(Instant::from_parts(12, 500)), "Instant { tv_sec: 12, tv_nsec: 500 }");
}

struct Keyed {
  std::string user;
  SecretBytes password;
  SecretArray<16> key;
};
void write_text_form(TextForm& f, const Keyed& k) {
  f.record("Keyed").field("user", k.user).field("password", k.password).field("key", k.key);
}
struct Empty {};
void write_text_form(TextForm& f, const Empty&) { f.record("Empty"); }

TEST(TextForm, RecordsNestAndSecretsAreRedacted) {
  Keyed k{"alice", SecretBytes(std::string_view("hunter2")), SecretArray<16>(as_bytes("0123456789abcdef"))};
  EXPECT_EQ(text_form(k), R"(Keyed { user: "alice", password: REDACTED, key: REDACTED })");
  EXPECT_EQ(text_form(std::optional<Keyed>(k)), R"(Some(Keyed { user: "alice", password: REDACTED, key: REDACTED }))");
  EXPECT_EQ(text_form(Empty{}), "Empty");
  EXPECT_EQ(text_form(std::vector<Empty>(2)), "[Empty, Empty]");
}

TEST(TextForm, KindNamesAndIdentifierDigits) {
  EXPECT_EQ(kind_name_of("CallForked { call: CallHandle(3) }"), "CallForked");
  EXPECT_EQ(kind_name_of("Unclaimed(Provisional { })"), "Unclaimed");
  EXPECT_EQ(kind_name_of("Unjoined"), "Unjoined");
  EXPECT_EQ(digits_of(text_form(named("CallHandle", 7))), "7");
  EXPECT_EQ(digits_of(text_form(named("AccountId", 10))), "10");
}

}  // namespace
}  // namespace tovrek
