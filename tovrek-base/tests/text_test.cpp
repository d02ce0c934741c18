#include "tovrek-base/text.hpp"

#include <gtest/gtest.h>

#include "tovrek-base/format.hpp"
#include "tovrek-base/secret.hpp"

namespace tovrek {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"plain", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc3", false},              // truncated
      {"\x80", false},              // stray continuation
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.ok) << quoted(c.text);
}

TEST(Utf8, StepsGiveScalarsAndMaximalIllFormedSubparts) {
  struct Case {
    std::string text;
    std::optional<char32_t> scalar;
    size_t length;
  } cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9", U'\u00E9', 2},
      {"\xf4\x8f\xbf\xbf", U'\U0010FFFF', 4},
      {"\xe0\x80\xaf", std::nullopt, 1},  // overlong: the second byte is out of range
      {"\xed\xa0\x80", std::nullopt, 1},  // surrogate
      {"\xe2\x82", std::nullopt, 2},      // cut short at the end
      {"\xf0\x9f\x98"
       "a",
       std::nullopt, 3},
      {"\x80", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    Utf8Step step = decode_utf8_step(c.text, 0);
    EXPECT_EQ(step.scalar, c.scalar) << quoted(c.text);
    EXPECT_EQ(step.length, c.length) << quoted(c.text);
  }
}

TEST(Utf8, WalkReplacesAsTheUnicodeStandardExampleDoes) {
  // Unicode 15, section 3.9, table 3-8: each maximal subpart is one U+FFFD.
  const std::string text = "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64";
  std::u32string walked;
  for (size_t i = 0; i < text.size();) {
    Utf8Step step = decode_utf8_step(text, i);
    walked.push_back(step.scalar.value_or(U'\uFFFD'));
    i += step.length;
  }
  EXPECT_EQ(walked, U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd");
}

TEST(Utf8, EncodesEachLengthAndSaysHowLongItIs) {
  std::string text;
  Bytes bytes;
  for (char32_t c : {U'$', U'\u00A2', U'\u20AC', U'\U00010348'}) {
    append_utf8(text, c);
    append_utf8(bytes, c);
  }
  EXPECT_EQ(text, "$\xC2\xA2\xE2\x82\xAC\xF0\x90\x8D\x88");
  EXPECT_EQ(as_text(bytes), text);
  EXPECT_TRUE(is_utf8(text));
  EXPECT_EQ(utf8_length(U'$') + utf8_length(U'\u00A2') + utf8_length(U'\u20AC') + utf8_length(U'\U00010348'), 10u);
}

TEST(Text, FindsControlBytesAndQuotes) {
  EXPECT_EQ(first_control_byte("abc"), std::nullopt);
  EXPECT_EQ(first_control_byte("ab\tc"), 2u);
  EXPECT_EQ(first_control_byte(std::string("a\x7f", 2)), 1u);
  EXPECT_EQ(quoted("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
  EXPECT_TRUE(ascii_iequals("Via", "vIA"));
  EXPECT_FALSE(ascii_iequals("Via", "Vib"));
}

TEST(SecretBytes, HasNoTextFormAndComparesByContent) {
  SecretBytes key(std::string_view("hunter2"));
  EXPECT_EQ(fmt::format("{}", key), "REDACTED");
  EXPECT_EQ(key.text(), "hunter2");
  EXPECT_TRUE(key == SecretBytes(std::string_view("hunter2")));
  EXPECT_FALSE(key == SecretBytes(std::string_view("hunter3")));
  SecretBytes moved = std::move(key);
  EXPECT_TRUE(key.empty());
  moved.wipe();
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace tovrek
