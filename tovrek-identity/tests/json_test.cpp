#include <gtest/gtest.h>

#include <string>

#include "tovrek-identity/base64url.hpp"
#include "tovrek-identity/json/reader.hpp"
#include "tovrek-identity/json/writer.hpp"

namespace tovrek::identity {
namespace {

std::optional<JsonValue> doc(std::string_view text) { return parse_json_document(as_bytes(text)); }

TEST(Json, NestingLimitIsSixteenLevels) {
  EXPECT_TRUE(doc(std::string(16, '[') + std::string(16, ']')));
  EXPECT_FALSE(doc(std::string(17, '[') + std::string(17, ']')));
  std::string objects;
  for (int i = 0; i < 15; ++i) objects += "{\"a\":";
  objects += "{}" + std::string(15, '}');
  EXPECT_TRUE(doc(objects));
  EXPECT_FALSE(doc("{\"a\":" + objects + "}"));
}

TEST(Json, NumbersAreCheckedAndKeptAsText) {
  for (const char* bad : {"01", "1.", ".5", "+1", "1e", "-", "1e+", "--1", "0x1"}) EXPECT_FALSE(doc(bad)) << bad;
  for (const char* good : {"-0", "0.5", "1E+9", "12", "1e-7", "-12.50e3"}) {
    auto v = doc(good);
    ASSERT_TRUE(v) << good;
    ASSERT_NE(v->as_number(), nullptr);
    EXPECT_EQ(v->as_number()->text, good);
    EXPECT_EQ(to_json(*v), good);
  }
}

TEST(Json, ObjectsRefuseDuplicatesAndKeepInputOrder) {
  EXPECT_FALSE(doc(R"({"a":1,"a":2})"));
  auto v = doc(" {\"b\" : 1 ,\t\"a\":[true,false,null] }\r\n");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->as_object()->size(), 2u);
  EXPECT_EQ((*v->as_object())[0].name, "b");
  EXPECT_EQ((*v->as_object())[1].name, "a");
  EXPECT_EQ(to_json(*v), R"({"a":[true,false,null],"b":1})");
  EXPECT_EQ(v->member("b")->as_number()->text, "1");
  EXPECT_EQ(v->member("c"), nullptr);
}

TEST(Json, WriterSortsMembersBytewiseWithPrefixesFirst) {
  auto v = doc(R"({"ab":1,"a":2,"B":3,"\u00e9":4,"":5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json(*v), "{\"\":5,\"B\":3,\"a\":2,\"ab\":1,\"\xC3\xA9\":4}");
}

TEST(Json, StructuralRefusals) {
  for (const char* bad : {"", " ", "[1,]", "[1 2]", "{\"a\"}", "{\"a\":}", "{a:1}", "{\"a\":1,}", "nul", "True",
                          "[", "{", "\"abc", "1 2", "[]]", "{\"a\":1}x"})
    EXPECT_FALSE(doc(bad)) << bad;
}

TEST(Json, StringEscapesAndUtf8) {
  auto v = doc(R"("a\"b\\c\/d\b\f\n\r\t\u0041\u00e9")");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->as_string(), "a\"b\\c/d\b\f\n\r\tA\xC3\xA9");
  auto emoji = doc(R"("\ud83D\uDE00")");
  ASSERT_TRUE(emoji);
  EXPECT_EQ(*emoji->as_string(), "\xF0\x9F\x98\x80");
  for (const char* bad : {"\"a\nb\"", R"("\ud83d")", R"("\ud83dx")", R"("\ude00")", R"("\ud83d\u0041")", R"("\u12")",
                          R"("\x")", "\"\xC3\x28\"", "\"\xED\xA0\x80\""})
    EXPECT_FALSE(doc(bad)) << bad;
}

TEST(Json, WriterEscapesOnlyWhatItMust) {
  std::string out;
  write_json_string(std::string("\x01/\"\\\b\t\n\f\r\x1f\xC3\xA9", 12), out);
  EXPECT_EQ(out, "\"\\u0001/\\\"\\\\\\b\\t\\n\\f\\r\\u001f\xC3\xA9\"");
}

TEST(Json, ParsePositionAdvancesOnlyOnSuccess) {
  const std::string text = "[1] tail";
  size_t pos = 0;
  ASSERT_TRUE(parse_json(as_bytes(text), pos));
  EXPECT_EQ(pos, 3u);
  pos = 4;
  EXPECT_FALSE(parse_json(as_bytes(text), pos));
  EXPECT_EQ(pos, 4u);
}

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},           {"f", "Zg=="},
                                                         {"fo", "Zm8="},     {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : vectors) {
    auto standard = base64_decode(encoded);
    ASSERT_TRUE(standard) << encoded;
    EXPECT_EQ(as_text(*standard), plain);
    std::string unpadded(encoded);
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64url_encode(as_bytes(plain)), unpadded);
    auto url = base64url_decode(unpadded);
    ASSERT_TRUE(url) << unpadded;
    EXPECT_EQ(as_text(*url), plain);
  }
}

TEST(Base64, UrlAlphabetAndStrictness) {
  const uint8_t bytes[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64url_decode("-_-_"), Bytes(std::begin(bytes), std::end(bytes)));
  EXPECT_EQ(base64url_decode(""), Bytes{});
  for (const char* bad : {"Zm9vY", "Zg==", "Zm8=", "Zh", "Zm9", "+/+/", "Zm 9v", "Zm9v\n"})
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  EXPECT_TRUE(base64url_decode("Zg"));
  EXPECT_TRUE(base64url_decode("Zm8"));
}

TEST(Base64, StandardPaddingRules) {
  EXPECT_FALSE(base64_decode("Zm9vYg"));  // length 6
  EXPECT_FALSE(base64_decode("Zg=a"));
  EXPECT_FALSE(base64_decode("Z==="));
  EXPECT_FALSE(base64_decode("Zh=="));  // low bits set
  EXPECT_FALSE(base64_decode("-_-_"));
  EXPECT_EQ(base64_decode("+/+/"), base64url_decode("-_-_"));
  EXPECT_EQ(base64_decode("Zm8=")->size(), 2u);
  EXPECT_EQ(base64_decode("Zg==")->size(), 1u);
  auto secret = base64_decode_secret("Zm9vYmFy");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->text(), "foobar");
  EXPECT_FALSE(base64_decode_secret("Zm9vYmF!"));
}

}  // namespace
}  // namespace tovrek::identity
