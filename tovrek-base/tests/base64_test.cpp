#include "tovrek-base/base64.hpp"

#include <gtest/gtest.h>

namespace tovrek {
namespace {

std::string text_of(const Bytes& b) { return std::string(as_text(b)); }

TEST(Base64, EncodesTheRfc4648Vectors) {
  const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto& v : vectors) {
    EXPECT_EQ(base64_encode(as_bytes(v[0])), v[1]);
    auto back = base64_decode(v[1]);
    ASSERT_TRUE(back) << v[1];
    EXPECT_EQ(text_of(*back), v[0]);
  }
  EXPECT_EQ(base64_encode(as_bytes("fo"), Base64Alphabet::Standard, false), "Zm8");
}

TEST(Base64, UrlAlphabetUsesDashAndUnderscore) {
  const uint8_t bytes[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64_encode(bytes, Base64Alphabet::Url), "-_-_");
  EXPECT_FALSE(base64_decode("-_-_"));
  EXPECT_FALSE(base64_decode("+/+/", Base64Alphabet::Url));
  auto back = base64_decode("-_-_", Base64Alphabet::Url);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Bytes(bytes, bytes + 3));
}

TEST(Base64, ReadsStrictly) {
  struct Case {
    const char* text;
    Base64Padding padding;
    bool ok;
  } cases[] = {
      {"Zm8=", Base64Padding::Required, true},   {"Zm8", Base64Padding::Required, false},
      {"Zm8", Base64Padding::Absent, true},      {"Zm8=", Base64Padding::Absent, false},
      {"Zm8", Base64Padding::Optional, true},    {"Zm8=", Base64Padding::Optional, true},
      {"Zm8==", Base64Padding::Optional, false}, {"Zg=", Base64Padding::Optional, false},
      {"Zm9v====", Base64Padding::Optional, false},
      {"Z", Base64Padding::Absent, false},       // one character carries no byte
      {"Zh==", Base64Padding::Required, false},  // unused bits not zero
      {"Zm9=", Base64Padding::Required, false},  // unused bits not zero
      {"Zm 9v", Base64Padding::Required, false}, {"Zm9v\n", Base64Padding::Required, false},
      {"=Zm9", Base64Padding::Required, false},  {"Zm=v", Base64Padding::Required, false},
      {"", Base64Padding::Required, true},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text, Base64Alphabet::Standard, c.padding).has_value(), c.ok) << c.text;
}

TEST(Base64, DecodesIntoACallerBufferOnlyWhenItFits) {
  uint8_t out[2];
  EXPECT_EQ(base64_decoded_size("Zm9v"), 3u);
  EXPECT_FALSE(base64_decode_into("Zm9v", out));
  EXPECT_EQ(base64_decode_into("Zm8=", out), 2u);
  EXPECT_EQ(out[0], 'f');
  EXPECT_EQ(out[1], 'o');
}

}  // namespace
}  // namespace tovrek
