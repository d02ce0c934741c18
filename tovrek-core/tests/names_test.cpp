#include <gtest/gtest.h>

#include <string>

#include "tovrek-core/message/fold.hpp"
#include "tovrek-core/message/header_name.hpp"
#include "tovrek-core/message/method.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/message/token.hpp"

namespace tovrek::core {
namespace {

TEST(HeaderName, LooksUpFullAndCompactNamesInAnyCase) {
  struct Case {
    const char* text;
    int tag;
    const char* canonical;
  };
  for (const Case& c : {Case{"via", 40, "Via"}, {"VIA", 40, "Via"}, {"v", 40, "Via"}, {"V", 40, "Via"},
                        {"Content-length", 8, "Content-Length"}, {"l", 8, "Content-Length"},
                        {"L", 8, "Content-Length"}, {"o", 12, "Event"}, {"u", 3, "Allow-Events"},
                        {"y", 15, "Identity"}, {"x", 33, "Session-Expires"}, {"accept", 0, "Accept"},
                        {"www-authenticate", 42, "WWW-Authenticate"}, {"cseq", 10, "CSeq"},
                        {"min-se", 18, "Min-SE"}, {"i", 5, "Call-ID"}, {"m", 6, "Contact"}}) {
    auto n = HeaderName::lookup(c.text);
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->tag(), c.tag) << c.text;
    EXPECT_EQ(to_string(*n), c.canonical) << c.text;
  }
}

TEST(HeaderName, TableHoldsFortyThreeNamesInOrderWithNineteenCompactForms) {
  int compact = 0;
  std::string previous;
  for (uint8_t tag = 0; tag < kKnownHeaderNames; ++tag) {
    HeaderName n(static_cast<KnownName>(tag));
    std::string lower;
    for (char c : n.text()) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_LT(previous, lower);
    previous = lower;
    auto back = HeaderName::lookup(n.text());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->tag(), tag);
    if (n.compact()) {
      ++compact;
      EXPECT_EQ(HeaderName::lookup(std::string(1, n.compact()))->tag(), tag);
    }
  }
  EXPECT_EQ(compact, 19);
}

TEST(HeaderName, UnknownTokensAreOtherAndPrintAsWritten) {
  auto n = HeaderName::lookup("X-Custom");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->is_other());
  EXPECT_EQ(n->tag(), 43);
  EXPECT_EQ(to_string(*n), "X-Custom");
  EXPECT_EQ(*n, *HeaderName::lookup("x-CUSTOM"));
  EXPECT_FALSE(*n == *HeaderName::lookup("X-Other"));
  EXPECT_FALSE(*n == HeaderName(KnownName::Via));
  EXPECT_TRUE(HeaderName::lookup("z")->is_other());
  EXPECT_TRUE(HeaderName::lookup("n")->is_other());
  // Other names outlive their input once stored.
  HeaderName kept = [] {
    std::string s = "X-Temporary";
    return HeaderName::lookup(s)->to_owned();
  }();
  EXPECT_EQ(to_string(kept), "X-Temporary");
  EXPECT_EQ(to_string(HeaderName::other("P-Asserted-Identity")), "P-Asserted-Identity");
}

TEST(HeaderName, NamesThatAreNotTokensLookUpToNone) {
  for (const char* s : {"", "Via ", "Call ID", "Via:", "\tVia", "Vi\xc3\xa4"}) EXPECT_FALSE(HeaderName::lookup(s)) << s;
}

TEST(HeaderName, ContentLengthNameCheck) {
  EXPECT_TRUE(is_content_length_name("content-LENGTH"));
  EXPECT_TRUE(is_content_length_name("L"));
  EXPECT_FALSE(is_content_length_name("Content-Type"));
  EXPECT_FALSE(is_content_length_name("ll"));
}

TEST(Token, NonTokenBytes) {
  EXPECT_FALSE(has_non_token_byte("abcXYZ019-.!%*_+`'~"));
  for (const char* s : {" ", "a:b", "a\"", "a/b", "(", "a,b", "\x80"}) EXPECT_TRUE(has_non_token_byte(s)) << s;
}

TEST(Fold, ComparesLongTextsBlockWiseWithTheirTails) {
  std::string a = "Proxy-Authorization-With-A-Long-Name";
  std::string b = "proxy-authorization-with-a-long-NAME";
  EXPECT_TRUE(fold_equal(a, b));
  for (size_t i = 0; i < a.size(); ++i) {
    std::string c = b;
    c[i] = '#';
    EXPECT_FALSE(fold_equal(a, c)) << i;
  }
  EXPECT_TRUE(fold_equal("0123456789abcdef", "0123456789ABCDEF"));
  // Only A to Z fold: '@' and '`', '[' and '{' differ by 0x20 too.
  EXPECT_FALSE(fold_equal("@@@@@@@@@@@@@@@@@", "`````````````````"));
  EXPECT_FALSE(fold_equal("[", "{"));
  EXPECT_FALSE(fold_equal("ab", "abc"));
}

TEST(Method, ParsesKnownMethodsCaseSensitively) {
  EXPECT_EQ(Method::parse("INVITE")->tag(), Method::Tag::Invite);
  EXPECT_EQ(Method::parse("PUBLISH")->tag(), Method::Tag::Publish);
  EXPECT_EQ(Method::parse("ACK")->tag(), Method::Tag::Ack);
  auto lower = Method::parse("invite");
  ASSERT_TRUE(lower);
  EXPECT_TRUE(lower->is_extension());
  EXPECT_EQ(lower->as_str(), "invite");
  EXPECT_TRUE(Method::parse("Invite")->is_extension());
  EXPECT_FALSE(*Method::parse("Foo") == *Method::parse("FOO"));
  EXPECT_EQ(*Method::parse("FOO"), *Method::parse("FOO"));
  EXPECT_FALSE(Method::parse(""));
  EXPECT_FALSE(Method::parse("IN VITE"));
  EXPECT_EQ(to_string(Method(Method::Tag::Subscribe)), "SUBSCRIBE");
  EXPECT_EQ(debug_string(Method(Method::Tag::Prack)), "Prack");
  EXPECT_EQ(debug_string(*Method::parse("PING")), "Extension(\"PING\")");
}

TEST(StatusCode, DefaultReasonPhrases) {
  EXPECT_EQ(StatusCode(183).reason_phrase(), "Session Progress");
  EXPECT_EQ(StatusCode(202).reason_phrase(), "Accepted");
  EXPECT_EQ(StatusCode(481).reason_phrase(), "Call/Transaction Does Not Exist");
  EXPECT_EQ(StatusCode(606).reason_phrase(), "Not Acceptable");
  EXPECT_FALSE(StatusCode(489).reason_phrase());
  EXPECT_FALSE(StatusCode(607).reason_phrase());
  EXPECT_FALSE(StatusCode(99).reason_phrase());
  int with_phrase = 0;
  for (unsigned code = 0; code <= 65535; ++code)
    if (StatusCode::reason_phrase(static_cast<uint16_t>(code))) ++with_phrase;
  EXPECT_EQ(with_phrase, 52);
  EXPECT_EQ(to_string(StatusCode(486)), "486");
  EXPECT_EQ(debug_string(StatusCode(200)), "StatusCode(200)");
}

}  // namespace
}  // namespace tovrek::core
